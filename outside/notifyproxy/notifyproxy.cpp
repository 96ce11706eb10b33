/*
 * Receives events for this process, hands them to registered callbacks and sends events out. The
 * messaging layer calls onEventMessage, which checks sender and size, copies the payload and
 * queues it; dispatchLoop takes events off the queue on its own thread, decodes them and runs the
 * matching callbacks. Raised events go through sendToService, which uses the test function if one
 * is set and otherwise sendWire, while sendEventProxyEvent encodes a record and calls sendWire
 * directly. One mutex guards the queue, the registrations and the run flags, and it is released
 * while callbacks run.
 */
#include "outside/notifyproxy/notifyproxy.h"

#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "outside/nodefabric/nodefabric.h"
#include "outside/notifyproxy/event_codec.h"
#include "outside/notifyproxy/notifyproxy_seam.h"
#include "platform/log.h"

#pragma weak DBG_Log

namespace {

constexpr u32 kLogPid = 622;
// When callbacks are slower than the arrivals, the queue stops growing here: the newest event is
// dropped and the queued ones stay.
constexpr size_t kMaxQueued = 1024;
constexpr size_t kMaxRegistrations = 256;

void proxyLog(u32 level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void proxyLog(u32 level, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The symbol is weak, so its address is null when no logger is linked in; calling it unchecked
    // would then crash.
    if (&DBG_Log != nullptr) {
        DBG_Log(kLogPid, level, "notifyproxy", __LINE__, 0, "%s", text);
    } else if (level <= DBG_LOG_WARNING) {
        fprintf(stderr, "notifyproxy: %s\n", text);
    }
}

struct QueuedEvent {
    u32 eventId;
    // Still in wire form; decoding is left to the dispatch thread.
    std::vector<u8> wire;
};

// Process-wide state; never destroyed, so the dispatch thread may outlive
// static destruction without harm.
struct Proxy {
    std::mutex mu;
    std::condition_variable cv;
    // Kept in registration order, which is also the order in which the callbacks of one event run.
    std::vector<std::pair<u32, EVENT_PROXY_NOTIFY_FUNC>> registrations;
    std::deque<QueuedEvent> queue;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    u32 localSid = 0;
};

Proxy &proxy()
{
    static Proxy *p = new Proxy();
    return *p;
}

void dispatchLoop()
{
    Proxy &p = proxy();
    std::unique_lock<std::mutex> lock(p.mu);
    for (;;) {
        // The condition is tested before sleeping, so events queued while callbacks were running
        // are not missed.
        p.cv.wait(lock, [&] { return p.stopping || !p.queue.empty(); });
        // A stop drains the queue first: with three events waiting, all three are delivered before
        // the loop ends.
        if (p.queue.empty()) {
            return; // stopping and nothing left
        }
        QueuedEvent ev = std::move(p.queue.front());
        p.queue.pop_front();
        // Copied under the lock, because the registrations may change once it is released. A
        // callback removed after this point can still get this one event.
        std::vector<EVENT_PROXY_NOTIFY_FUNC> targets;
        for (const auto &r : p.registrations) {
            if (r.first == ev.eventId) {
                targets.push_back(r.second);
            }
        }
        // Callbacks may call regEventProxyNotify or unRegEventProxyNotify, which take the same
        // non-recursive mutex, so holding it here would deadlock. Messages can also be queued
        // meanwhile.
        lock.unlock();
        std::vector<u8> param = notifyproxy::decodeEventParam(ev.eventId, ev.wire.data(), ev.wire.size());
        for (EVENT_PROXY_NOTIFY_FUNC fn : targets) {
            // Every callback gets its own copy: one may not spoil the next one's.
            std::vector<u8> copy = param;
            // An empty payload arrives as a null pointer with length 0. The buffer dies with this
            // iteration, so a callback must copy what it wants to keep.
            fn(ev.eventId, copy.empty() ? nullptr : copy.data(), static_cast<u32>(copy.size()));
        }
        lock.lock();
    }
}

// Events come from the event service only; the service itself takes raised
// events from every process of the cluster.
bool senderAllowed(const RPM_INFO_S &info)
{
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        return false;
    }
    u16 monitorNode = ep->config()->monitorNode;
    // Node and sid must both match: another process on the monitor node is not the service.
    bool iAmService = ep->nodeId() == monitorNode && ep->sid() == SPACE_ID_EVENT_SERVICE;
    return iAmService || (info.sNid == monitorNode && info.sSid == SPACE_ID_EVENT_SERVICE);
}

// Owns msg and frees it on every path, the early returns included.
void onEventMessage(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        freeRemoteProcessMsg(msg);
        return;
    }
    if (!senderAllowed(info)) {
        proxyLog(DBG_LOG_WARNING, "event %llu from node %u sid %u dropped: not the event service.",
                 static_cast<unsigned long long>(info.rpmOpCode), info.sNid, info.sSid);
        freeRemoteProcessMsg(msg);
        return;
    }
    // The opcode is wider than an event id. Without this check 0x100000016 would be cut to 0x16
    // and delivered as event 22.
    if (info.rpmOpCode > 0xFFFFFFFFull || info.rpmLen > EVENT_PROXY_MAX_PARAM_LEN) {
        proxyLog(DBG_LOG_WARNING, "event %llu of %u bytes dropped: out of range.",
                 static_cast<unsigned long long>(info.rpmOpCode), info.rpmLen);
        freeRemoteProcessMsg(msg);
        return;
    }
    QueuedEvent ev{static_cast<u32>(info.rpmOpCode), {}};
    const u8 *bytes = static_cast<const u8 *>(msg);
    ev.wire.assign(bytes, bytes + info.rpmLen);
    // The payload has been copied, so the message can go before the lock is taken.
    freeRemoteProcessMsg(msg);
    Proxy &p = proxy();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (!p.running || p.queue.size() >= kMaxQueued) {
            proxyLog(DBG_LOG_WARNING, "event %u dropped: the proxy is %s.", ev.eventId,
                     p.running ? "full" : "not running");
            return;
        }
        p.queue.push_back(std::move(ev));
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    p.cv.notify_one();
}

s32 sendWire(u16 nid, u16 sid, u32 eventId, const std::vector<u8> &wire)
{
    void *msg = allocRemoteProcessMsg(static_cast<u32>(wire.size()));
    if (msg == nullptr) {
        return -1;
    }
    // An empty vector may have a null data pointer, which must not reach memcpy.
    if (!wire.empty()) {
        memcpy(msg, wire.data(), wire.size());
    }
    RPM_HEAD_INFO_S head{};
    head.sPid = EVENT_PROXY_PID;
    head.dNid = nid;
    head.dSid = sid;
    head.dPid = EVENT_PROXY_PID;
    head.opCode = eventId;
    head.msglen = static_cast<u32>(wire.size());
    // Events are one-way: nobody waits for an answer.
    return sendRemoteProcessMsg(&head, msg, nullptr) == 0 ? 0 : -1;
}

std::atomic<EventProxyRaiseFunc> s_raiseForTest{nullptr};

s32 sendToService(u32 eventId, const std::vector<u8> &wire)
{
    // Asked before the endpoint is looked up, so a test needs no messaging at all.
    if (EventProxyRaiseFunc raise = s_raiseForTest.load()) {
        return raise(eventId, wire.data(), static_cast<u32>(wire.size()));
    }
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        return -1;
    }
    return sendWire(ep->config()->monitorNode, SPACE_ID_EVENT_SERVICE, eventId, wire);
}

} // namespace

void setEventProxyRaiseForTest(EventProxyRaiseFunc func) { s_raiseForTest.store(func); }

extern "C" {

s32 initEventProxy(u32 localSid)
{
    Proxy &p = proxy();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.running) {
        return 0;
    }
    // Done before any state changes, so a failure leaves the proxy stopped and init can be tried
    // again. A message arriving at once waits in onEventMessage for the mutex and then finds
    // running set.
    if (registerRPMHandleFuncByPID(EVENT_PROXY_PID, onEventMessage) != 0) {
        proxyLog(DBG_LOG_ERROR, "cannot receive events: messaging is not started.");
        return -1;
    }
    p.localSid = localSid;
    // Left set by an earlier exit; the new thread would otherwise return as soon as it found the
    // queue empty.
    p.stopping = false;
    p.running = true;
    p.thread = std::thread(dispatchLoop);
    return 0;
}

s32 exitEventProxy(void)
{
    Proxy &p = proxy();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (!p.running) {
            return 0;
        }
        p.running = false;
        p.stopping = true;
    }
    unRegisterRPMHandleFuncByPID(EVENT_PROXY_PID);
    p.cv.notify_all();
    // Joined without the mutex, which dispatchLoop needs in order to finish. A thread cannot join
    // itself, hence the id check.
    if (p.thread.joinable() && p.thread.get_id() != std::this_thread::get_id()) {
        p.thread.join();
    } else if (p.thread.joinable()) {
        p.thread.detach(); // called from a callback: the loop ends after it
    }
    return 0;
}

s32 regEventProxyNotify(u32 eventId, EVENT_PROXY_NOTIFY_FUNC func)
{
    if (func == nullptr) {
        return -1;
    }
    Proxy &p = proxy();
    std::lock_guard<std::mutex> lock(p.mu);
    for (const auto &r : p.registrations) {
        if (r.first == eventId && r.second == func) {
            return -1;
        }
    }
    // The limit counts pairs over all events together, not per event.
    if (p.registrations.size() >= kMaxRegistrations) {
        return -1;
    }
    p.registrations.emplace_back(eventId, func);
    return 0;
}

s32 unRegEventProxyNotify(u32 eventId, EVENT_PROXY_NOTIFY_FUNC func)
{
    Proxy &p = proxy();
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto it = p.registrations.begin(); it != p.registrations.end(); ++it) {
        if (it->first == eventId && it->second == func) {
            // Pairs are unique, so one erase is enough, and the order of the others is kept.
            p.registrations.erase(it);
            return 0;
        }
    }
    return -1;
}

s32 sendVornClusterSysEvent(u32 eventId)
{
    s32 rc = sendToService(eventId, {});
    proxyLog(rc == 0 ? DBG_LOG_INFO : DBG_LOG_ERROR, "raise system event %u: %s.", eventId,
             rc == 0 ? "sent" : "failed");
    return rc;
}

s32 sendVornErrorCodeEvent(u32 errorCode, const void *data, u32 dataLen)
{
    if ((data == nullptr && dataLen != 0) || dataLen > EVENT_PROXY_ERROR_DATA_MAX) {
        return -1;
    }
    // Four bytes of code, then the data: code 0x01020304 goes out as 04 03 02 01.
    std::vector<u8> wire(4 + dataLen);
    for (u32 i = 0; i < 4; ++i) {
        wire[i] = static_cast<u8>(errorCode >> (8 * i));
    }
    if (dataLen != 0) {
        memcpy(wire.data() + 4, data, dataLen);
    }
    s32 rc = sendToService(EVENT_PROXY_ID_VORN_ERROR_CODE, wire);
    proxyLog(rc == 0 ? DBG_LOG_INFO : DBG_LOG_ERROR, "raise error code event %u: %s.", errorCode,
             rc == 0 ? "sent" : "failed");
    return rc;
}

s32 sendEventProxyEvent(u16 nid, u16 sid, u32 eventId, const void *param, u32 paramLen)
{
    std::vector<u8> wire;
    // The length is checked before encoding, so an oversized parameter is refused without being
    // read.
    if (paramLen > EVENT_PROXY_MAX_PARAM_LEN || !notifyproxy::encodeEventParam(eventId, param, paramLen, &wire)) {
        return -1;
    }
    return sendWire(nid, sid, eventId, wire);
}

} // extern "C"
