/*
 * Keeps the node a stream sends to, under one mutex: outcome() marks that node lost, and the next
 * target() runs the search and stores what it found. A search that finds no master is final,
 * because gaveUp_ makes target() return -1 from then on.
 */
#include "tools/vornc/vornc_follow.h"

#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_db.h"

namespace vornc {

MasterFollower::MasterFollower(u16 first, bool follows, Find find)
    : follows_(follows), find_(std::move(find)), node_(first)
{
}

int MasterFollower::target()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!lost_ || !follows_ || gaveUp_) {
            return gaveUp_ ? -1 : node_;
        }
        searches_++;
    }
    // Searched without the lock: answers of requests still in flight are
    // taken meanwhile.
    int found = find_();
    std::lock_guard<std::mutex> lock(mu_);
    node_ = found;
    lost_ = found < 0;
    gaveUp_ = found < 0;
    return found;
}

namespace {

// Certainly not applied: never sent, or refused before any step.
bool notApplied(const Outcome &o)
{
    s32 code = 0;
    return o.result == VORNC_ERROR || (o.result == 0 && errorOfAnswer(o.reply, &code) &&
                                       (code == VORN_ERR_NOT_MASTER || code == VORN_ERR_NOT_WORKING));
}

}  // namespace

// A timeout marks the node lost, but again() leaves it out: the request may have been applied, and
// sending it twice could apply it twice.
bool MasterFollower::notServed(const Outcome &o) { return o.result == VORNC_TIMEOUT || notApplied(o); }

bool MasterFollower::again(const Outcome &o) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return follows_ && !gaveUp_ && notApplied(o);
}

void MasterFollower::outcome(u16 to, const Outcome &o)
{
    if (!notServed(o)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Late timeouts of node 0 no longer match once node_ is 2.
    if (node_ == static_cast<int>(to)) {
        lost_ = true;
    }
}

unsigned MasterFollower::searches() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return searches_;
}

}  // namespace vornc
