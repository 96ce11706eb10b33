// The worker threads of an endpoint. Three of them share the inbound loop,
// the handlers and the acknowledgement call backs. The one that reads a
// request while no handler runs handles it itself, and the one that reads an
// answer while no call back runs calls back itself, so neither waits for a
// thread to wake. Meanwhile the loop is free: another worker stands by and
// drives it when the handler or call back runs longer than kSlowHandler, so a
// slow one never holds up answers or other traffic for longer than that.
// Handlers run one at a time in arrival order, and so do call backs; with at
// most one of each running, a third worker is always left to drive the loop
// (a call back may wait for a handler that waits for an answer).
// A node message's receive function only queues the message for the
// consensus library's own threads and returns, so the worker starting one
// wakes no standby for it: that wake would cost a system call and two
// switches on the path of every consensus round, for a loop given back a
// moment later anyway.
#include <cstring>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "platform/log.h"

namespace {

// The longest turn of the inbound loop (it ends earlier on any event).
constexpr int kTurnMs = 250;
// A handler or call back running longer than this has another worker drive
// the inbound loop.
constexpr std::chrono::microseconds kSlowHandler{1000};

}  // namespace

void FabricEndpoint::Impl::queueAcks(const AckItem *items, size_t count, bool wake)
{
    if (count == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(reqMu);
        ackQueue.insert(ackQueue.end(), items, items + count);
    }
    if (wake) {
        reqCv.notify_one();
    }
}

void FabricEndpoint::Impl::handleInbound(const Inbound &in)
{
    if (in.kind == FRAME_CONTROL) {
        if (in.rec->head.opCode == RPM_CONTROL_RELOAD) {
            self->reload();
        }
        msgRelease(in.rec);
    } else if (in.kind == FRAME_KELT) {
        std::shared_ptr<RawReceiveFunc> fn;
        {
            std::lock_guard<std::mutex> hl(handlerMu);
            u16 pid = 0;
            memcpy(&pid, static_cast<u8 *>(msgPayload(in.rec)) + 10, sizeof(pid));
            auto it = raws.find(pid);
            if (it != raws.end()) fn = it->second;
        }
        if (fn) {
            (*fn)(msgPayload(in.rec));
        } else {
            ++requestsDropped;
            msgRelease(in.rec);
        }
    } else {
        RPM_HANDLE_FUNC fn = nullptr;
        {
            std::lock_guard<std::mutex> hl(handlerMu);
            auto it = handlers.find(in.rec->head.dPid);
            if (it != handlers.end()) fn = it->second;
        }
        if (fn != nullptr) {
            fn(msgPayload(in.rec));
        } else {
            // Nobody serves the module: no answer, the sender times out.
            ++requestsDropped;
            FABRIC_LOG(DBG_LOG_DEBUG, "no handler for module %u, opcode %llu dropped", in.rec->head.dPid,
                       static_cast<unsigned long long>(in.rec->head.opCode));
            msgRelease(in.rec);
        }
    }
}

void FabricEndpoint::Impl::runAcks(std::unique_lock<std::mutex> &lock, bool wakeStandby)
{
    while (!ackQueue.empty()) {
        AckItem item = ackQueue.front();
        ackQueue.pop_front();
        lock.unlock();
        if (wakeStandby) {
            reqCv.notify_one();  // with the lock free, the woken standby need not wait for it
            wakeStandby = false;
        }
        item.ctx.handleMsgAckFunc(item.result, item.rec != nullptr ? msgPayload(item.rec) : nullptr,
                                  item.ctx.pAsynContext);
        lock.lock();
    }
}

void FabricEndpoint::Impl::workerLoop()
{
    ScopedFabric scope(self);
    std::unique_lock<std::mutex> lock(reqMu);
    // A worker leaving the loop for a handler or call backs makes sure a
    // standby will look at it once it would be slow: one watching already
    // looks then anyway (so a stream of requests pays no wake-up per
    // request), any other is woken.
    auto unwatched = [this] { return !polling && !standbyWatching; };
    // When this worker last went to sleep as a standby.
    FabricClock::time_point lastLook{};
    for (;;) {
        FabricClock::time_point now = FabricClock::now();
        if (!handling && !reqQueue.empty()) {
            handling = true;
            handlingSince = now;
            lastTraffic = now;
            Inbound in = reqQueue.front();
            reqQueue.pop_front();
            bool wake = in.kind != FRAME_KELT && unwatched();
            lock.unlock();
            if (wake) {
                reqCv.notify_one();
            }
            handleInbound(in);
            lock.lock();
            handling = false;
            continue;
        }
        if (!acking && !ackQueue.empty()) {
            acking = true;
            ackingSince = now;
            lastTraffic = now;
            runAcks(lock, unwatched());
            acking = false;
            continue;
        }
        if (reqStop) {
            return;  // the queues are empty or other workers are emptying them
        }
        // A handler or call back that started a moment ago gives its worker
        // back soon: the loop waits for it rather than wake another.
        FabricClock::duration untilSlow = FabricClock::duration::max();
        const std::pair<bool, FabricClock::time_point> busy[] = {{handling, handlingSince}, {acking, ackingSince}};
        for (const auto &task : busy) {
            FabricClock::duration left = kSlowHandler - (now - task.second);
            if (task.first && left > FabricClock::duration::zero()) {
                untilSlow = std::min(untilSlow, left);
            }
        }
        bool comesBack = untilSlow != FabricClock::duration::max();
        if (!polling && !pollStop && inbound && !comesBack) {
            polling = true;
            lock.unlock();
            bool more = inbound->turn(kTurnMs);
            lock.lock();
            polling = false;
            pollStop = pollStop || !more;
            if (pollStop) {
                reqCv.notify_all();  // the end waits for the turn to be over
            }
            continue;
        }
        // Standby: one standby watches while handlers or call backs run or
        // keep starting. It sleeps until the one running would be slow, or,
        // when another started since it last looked, for kSlowHandler and
        // looks again. Once none started since it last looked, it sleeps
        // until woken like every other standby: an idle endpoint sleeps in
        // the loop's wait for its descriptors, not on a clock.
        bool started = lastTraffic > lastLook;
        lastLook = now;
        if (!standbyWatching && ((comesBack && !polling) || started)) {
            standbyWatching = true;
            reqCv.wait_for(lock, comesBack ? untilSlow : FabricClock::duration(kSlowHandler));
            standbyWatching = false;
        } else {
            reqCv.wait(lock);
        }
    }
}
