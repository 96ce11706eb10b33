// The requests of an endpoint awaiting their answers: each is ended by its
// answer or, at its time-out, by the time-out thread, which also ends every
// request left when the endpoint stops.
#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include "outside/nodefabric/transport_endpoint_impl.h"
#include "outside/nodefabric/transport_reply_wait.h"
#include "outside/nodefabric/transport_seam.h"

namespace {

std::atomic<u32> g_timeUnitMs{1000};

u64 firstRequestId()
{
    u64 seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
        // No entropy yet: the clock and the process id still differ between
        // processes that follow one another on one sid.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        seed = (static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec)) ^
               (static_cast<u64>(getpid()) << 40);
    }
    return seed != 0 ? seed : 1;
}

}  // namespace

void fabricSetTimeUnitMs(u32 ms)
{
    g_timeUnitMs = ms == 0 ? 1000 : ms;
}

u32 fabricTimeUnitMs()
{
    return g_timeUnitMs;
}

FabricEndpoint::Impl::Impl() : nextRequestId(firstRequestId()) {}

u64 FabricEndpoint::Impl::expectAnswer(const ASYNC_RPM_CONTEXT_S *context, FabricClock::time_point deadline,
                                       const RPM_HEAD_INFO_S &head, std::shared_ptr<ReplyWait> waiter)
{
    u64 rid = nextRequestId++;
    if (rid == 0) {
        rid = nextRequestId++;  // 0 marks a message that awaits no answer
    }
    std::lock_guard<std::mutex> lock(ackMu);
    pending[rid] = Pending{context != nullptr ? *context : ASYNC_RPM_CONTEXT_S{}, deadline, head, std::move(waiter)};
    if (deadline < ackWakeAt) {
        ackCv.notify_one();
    }
    return rid;
}

bool FabricEndpoint::Impl::forgetAnswer(u64 rid)
{
    std::lock_guard<std::mutex> lock(ackMu);
    return pending.erase(rid) == 1;
}

bool FabricEndpoint::Impl::takeAnswered(u64 rid, u16 nid, u16 dsid, Pending &out)
{
    std::lock_guard<std::mutex> lock(ackMu);
    auto it = pending.find(rid);
    // Only the process the request went to may answer it.
    if (it == pending.end() || it->second.head.dNid != nid || it->second.head.dSid != dsid) {
        return false;
    }
    out = std::move(it->second);
    pending.erase(it);
    return true;
}

// Ends the requests whose time has come: a waiting caller is woken, a call
// back is queued for the workers.
void FabricEndpoint::Impl::timedOut(std::vector<std::pair<Pending, MsgRecord *>> &due)
{
    std::vector<AckItem> acks;
    for (auto &entry : due) {
        if (entry.first.waiter == nullptr) {
            acks.push_back(AckItem{RPM_ACK_TIMEOUT, entry.second, entry.first.ctx});
        }
    }
    queueAcks(acks.data(), acks.size(), true);
    for (auto &entry : due) {
        if (entry.first.waiter != nullptr) {
            entry.first.waiter->complete(RPM_ACK_TIMEOUT, entry.second);
        }
    }
    due.clear();
}

void FabricEndpoint::Impl::ackLoop()
{
    ScopedFabric scope(self);
    std::vector<std::pair<Pending, MsgRecord *>> due;
    std::unique_lock<std::mutex> lock(ackMu);
    for (;;) {
        FabricClock::time_point now = FabricClock::now();
        FabricClock::time_point next = FabricClock::time_point::max();
        for (auto it = pending.begin(); it != pending.end();) {
            if (ackStop || it->second.deadline <= now) {
                MsgRecord *rec = msgAllocate(MsgKind::RPM, 0);
                if (rec != nullptr) {
                    rec->head = it->second.head;
                    rec->head.msglen = 0;
                }
                due.emplace_back(std::move(it->second), rec);
                it = pending.erase(it);
            } else {
                next = std::min(next, it->second.deadline);
                ++it;
            }
        }
        if (!due.empty()) {
            lock.unlock();
            timedOut(due);
            lock.lock();
            continue;
        }
        if (ackStop) {
            break;
        }
        if (next == FabricClock::time_point::max()) {
            // Nothing pending: look again after one time unit. A request sent
            // meanwhile cannot expire before that, so sending never has to
            // wake this thread.
            next = now + std::chrono::milliseconds(fabricTimeUnitMs());
        }
        ackWakeAt = next;
        ackCv.wait_until(lock, next);
        ackWakeAt = FabricClock::time_point::min();
    }
    lock.unlock();
    // The workers are gone: what is left is called back here.
    std::unique_lock<std::mutex> reqLock(reqMu);
    runAcks(reqLock, false);
}
