/*
 * Sends one request and waits for its answer while probing the node's status, so the wait can end
 * early when the node stops serving. The callbacks of the request and the probes write to a shared
 * WatchBoard under its mutex. The waiting thread moves the probe outcomes from there into its own
 * LivenessWatch, which needs no lock.
 */
#include "tools/vornc/vornc_watch.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "tools/vornc/vornc_master.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {

// The start counts as a serving moment, so a node silent from the beginning still gets the whole
// of lostAfter.
LivenessWatch::LivenessWatch(Clock::duration lostAfter, Clock::time_point start)
    : lostAfter_(lostAfter), lastServing_(start)
{
}

// A probe without an answer changes nothing: time alone makes the node lost. Last serving at 2 s
// with a limit of 5 s, it is lost at 7 s.
void LivenessWatch::heard(Clock::time_point now, int state)
{
    if (state < 0) {
        return;
    }
    lastState_ = state;
    if (servingState(static_cast<u16>(state)) && now > lastServing_) {
        lastServing_ = now;
    }
}

bool LivenessWatch::lost(Clock::time_point now) const { return now - lastServing_ >= lostAfter_; }

std::string LivenessWatch::why(Clock::time_point now) const
{
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastServing_).count();
    // The last state answered is kept through later silence, so a node that left service and then
    // went quiet is still described by that state.
    if (lastState_ >= 0 && !servingState(static_cast<u16>(lastState_))) {
        return "it answers " + describeStatusAnswer(static_cast<u16>(lastState_)) + ", no serving state for " +
               std::to_string(seconds) + " s";
    }
    return "it answered no status request for " + std::to_string(seconds) + " s";
}

namespace {

// What the request's answer and the status probes report to the waiting
// caller; each callback holds a share, so one that comes after the caller
// has gone still finds it.
struct WatchBoard {
    // Guards answered, result, reply and heard.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    s32 result = VORNC_TIMEOUT;
    Reply reply;
    std::vector<std::pair<LivenessWatch::Clock::time_point, int>> heard;
};

constexpr auto kProbeEvery = std::chrono::seconds(1);
// Longer than the probe interval, so a new probe can go out while an earlier one still waits.
constexpr u32 kProbeTimeoutSec = 2;

}  // namespace

Watched callWatchingMaster(u16 node, u64 opcode, const std::vector<u8> &body, u32 waitSec)
{
    using Clock = LivenessWatch::Clock;
    Watched w;
    auto board = std::make_shared<WatchBoard>();
    // The callback takes a plain pointer, so its share travels in a heap-allocated shared_ptr.
    // onAck deletes it, or the failed send below does; this relies on a failed send not calling
    // onAck.
    auto *context = new std::shared_ptr<WatchBoard>(board);
    auto onAck = [](s32 result, void *ackMsg, void *ctx) {
        std::unique_ptr<std::shared_ptr<WatchBoard>> b(static_cast<std::shared_ptr<WatchBoard> *>(ctx));
        Reply reply;
        s32 r = Client::takeAnswer(result, ackMsg, &reply);
        std::lock_guard<std::mutex> lock((*b)->mu);
        (*b)->answered = true;
        (*b)->result = r;
        (*b)->reply = std::move(reply);
        (*b)->cv.notify_all();
    };
    if (Client::send(node, opcode, body.data(), (u32)body.size(), waitSec, onAck, context) != 0) {
        delete context;
        return w;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(waitSec);
    LivenessWatch watch(kMasterLostAfter, start);
    Clock::time_point nextProbe = start + kProbeEvery;
    std::unique_lock<std::mutex> lock(board->mu);
    for (;;) {
        // Only the request's answer ends this wait early. A probe's outcome stays in heard until
        // the next probe time or the end.
        board->cv.wait_until(lock, std::min(nextProbe, end), [&] { return board->answered; });
        if (board->answered) {
            w.end = board->result == 0 ? WatchEnd::ANSWERED : WatchEnd::TIMED_OUT;
            w.reply = std::move(board->reply);
            return w;
        }
        const Clock::time_point now = Clock::now();
        for (const auto &[when, state] : board->heard) {
            watch.heard(when, state);
        }
        board->heard.clear();
        // Tested before the deadline: a node silent through a 5 s wait is reported as MASTER_LOST,
        // not TIMED_OUT.
        if (watch.lost(now)) {
            w.end = WatchEnd::MASTER_LOST;
            w.why = watch.why(now);
            return w;
        }
        if (now >= end) {
            w.end = WatchEnd::TIMED_OUT;
            return w;
        }
        if (now >= nextProbe) {
            nextProbe = now + kProbeEvery;
            // The probe's callback locks the same mutex, so holding it here would deadlock if
            // askStatus called back before returning.
            lock.unlock();
            (void)askStatus(node, kProbeTimeoutSec, [board](int state) {
                std::lock_guard<std::mutex> l(board->mu);
                board->heard.emplace_back(Clock::now(), state);
                board->cv.notify_all();
            });
            lock.lock();
        }
    }
}

}  // namespace vornc
