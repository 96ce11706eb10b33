#include "outside/nodefabric/transport_endpoint.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/fault_rules.h"
#include "outside/nodefabric/fault_trace.h"
#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_inbound.h"
#include "outside/nodefabric/transport_peer.h"
#include "outside/nodefabric/transport_peer_check.h"
#include "outside/nodefabric/transport_seam.h"
#include "outside/nodefabric/transport_socket.h"
#include "platform/log.h"

namespace {

std::atomic<u32> g_timeUnitMs{1000};
std::atomic<u64> g_nextEndpointId{1};
thread_local FabricEndpoint *t_current = nullptr;
// Set while a waiting caller reads a connection it borrowed: what it hands
// to the workers must wake one, since none is reading for it.
thread_local bool t_lentReader = false;

// A waiting caller's own wake-up while it waits in poll() on a borrowed
// connection: one per thread, kept for the thread's life.
struct ThreadWakeFd {
    int fd = eventfd(0, EFD_CLOEXEC);
    ~ThreadWakeFd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
thread_local ThreadWakeFd t_wake;

std::mutex &registryMutex()
{
    static std::mutex *mu = new std::mutex();
    return *mu;
}

std::map<u64, FabricEndpoint *> &registry()
{
    static auto *map = new std::map<u64, FabricEndpoint *>();
    return *map;
}

constexpr u16 kFirstClientSid = 100;
constexpr std::chrono::milliseconds kDrainLimit{1000};
// The longest turn of the inbound loop (it ends earlier on any event).
constexpr int kTurnMs = 250;
// A handler running longer than this has the other worker drive the inbound
// loop; while requests came within the quiet spell, the standby worker looks
// that often. The spell spans the gaps of a stream of requests (a write's
// round trips and its gathering pause), not those of an idle cluster's
// heartbeats (a tenth of a second apart): a longer one keeps an idle node
// waking every millisecond for nothing.
constexpr std::chrono::microseconds kSlowHandler{1000};
constexpr std::chrono::milliseconds kQuietSpell{10};
// A caller reading its borrowed connection looks at its state at least this
// often (its wake-up descriptor normally ends the wait sooner).
constexpr int kLentWaitMs = 100;

void writeNodeHeader(u8 *p, const FrameHeader &h)
{
    const u16 fields[6] = {h.sNid, h.sSid, h.sPid, h.dNid, h.dSid, h.dPid};
    memcpy(p, fields, sizeof(fields));
}

// A second copy of a frame (a duplicate rule), with a payload of its own;
// false without memory for it.
bool duplicateFrame(const OutFrame &frame, OutFrame &copy)
{
    copy.header = frame.header;
    copy.sendAt = frame.sendAt;
    copy.expires = frame.expires;
    if (!frame.owner) {
        return true;
    }
    MsgRecord *src = frame.owner.get();
    MsgPtr dup(msgAllocate(src->kind, src->capacity, false));
    if (!dup) {
        return false;
    }
    memcpy(msgPayload(dup.get()), msgPayload(src), src->capacity);
    ptrdiff_t offset = frame.body - static_cast<const u8 *>(msgPayload(src));
    copy.body = static_cast<const u8 *>(msgPayload(dup.get())) + offset;
    copy.owner = std::move(dup);
    return true;
}

// Reads a fault rule file: not following links, not world-writable.
int readRuleFile(const std::string &path, std::string &text, std::string &error)
{
    bool absent = false;
    return readPrivateTextFile(path, false, text, absent, error);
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

static u64 firstRequestId()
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

bool fabricSiteIsLocal(const NodeConfig &config, const char *site)
{
    if (site == nullptr) {
        return true;
    }
    size_t n = strnlen(site, sizeof(SITE_NAME_S::arraySn));
    std::string_view s(site, n);
    return s.empty() || s == config.site || s == FABRIC_LOCAL_SITE_LITERAL;
}

// A caller waiting for the answer to its own request. Where it can, the
// caller reads the connection the answer comes on itself (see
// InboundLoop::lend), waiting in poll(); otherwise it sleeps on a futex word.
// The thread that reads the answer, or finds its time-out, hands it over and
// wakes the caller directly: through the futex, or through the caller's
// wake-up descriptor while it polls. A mutex and condition variable would
// cost the woken caller another system call to let the mutex go, and an
// answer that comes before the caller sleeps costs no wake-up at all.
class ReplyWait {
public:
    // Exactly one completion per wait. The completing thread holds a share of
    // the object, so the word outlives the wake-up.
    void complete(s32 result, MsgRecord *rec)
    {
        result_ = result;
        rec_ = rec;
        u32 was = state_.exchange(kDone, std::memory_order_acq_rel);
        if (was == kSleeping) {
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        } else if (was == kPolling) {
            u64 one = 1;
            (void)!write(pollFd_, &one, sizeof(one));
        }
    }
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // The caller is about to wait in poll() with wakeFd among its
    // descriptors; false when the wait is over already.
    bool beginPoll(int wakeFd)
    {
        pollFd_ = wakeFd;
        u32 expected = kWaiting;
        return state_.compare_exchange_strong(expected, kPolling, std::memory_order_acq_rel);
    }
    // The poll() is over; false when the wait was completed meanwhile (the
    // completion's signal on wakeFd is consumed, so the next wait of the
    // thread does not see it).
    bool endPoll()
    {
        u32 expected = kPolling;
        if (state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
            return true;
        }
        u64 count = 0;
        (void)!read(pollFd_, &count, sizeof(count));
        return false;
    }
    s32 await(MsgRecord *&rec)
    {
        u32 expected = kWaiting;
        if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
            while (state_.load(std::memory_order_acquire) == kSleeping) {
                syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
            }
        }
        rec = rec_;
        return result_;
    }

private:
    static constexpr u32 kWaiting = 0;
    static constexpr u32 kSleeping = 1;
    static constexpr u32 kDone = 2;
    static constexpr u32 kPolling = 3;
    std::atomic<u32> state_{kWaiting};
    int pollFd_ = -1;
    s32 result_ = RPM_ACK_TIMEOUT;
    MsgRecord *rec_ = nullptr;
};

struct FabricEndpoint::Impl : InboundSink {
    struct Inbound {
        u8 kind;
        MsgRecord *rec;
    };
    struct Pending {
        ASYNC_RPM_CONTEXT_S ctx;
        FabricClock::time_point deadline;
        RPM_HEAD_INFO_S head;
        std::shared_ptr<ReplyWait> waiter;  // a caller waiting itself instead of a call back
    };
    struct AckItem {
        s32 result;
        MsgRecord *rec;
        ASYNC_RPM_CONTEXT_S ctx;
    };

    FabricEndpoint *self = nullptr;
    EndpointOptions options;
    u64 id = 0;
    u16 nodeId = 0;
    u16 sid = 0;
    NodeEndpoint own;

    mutable std::mutex cfgMu;
    std::shared_ptr<const NodeConfig> cfg;

    UniqueFd listenFd;
    std::unique_ptr<InboundLoop> inbound;
    // Outgoing links ask the loop to watch their connections until it stops.
    std::mutex watchMu;
    bool watchOff = false;

    std::mutex handlerMu;
    std::map<u16, RPM_HANDLE_FUNC> handlers;
    std::map<u16, std::shared_ptr<RawReceiveFunc>> raws;

    std::mutex reqMu;
    std::condition_variable reqCv;
    // Three worker threads share the inbound loop, the handlers and the
    // acknowledgement call backs. The one that reads a request while no
    // handler runs handles it itself, and the one that reads an answer while
    // no call back runs calls back itself, so neither waits for a thread to
    // wake. Meanwhile the loop is free: another worker stands by and drives
    // it when the handler or call back runs longer than kSlowHandler, so a
    // slow one never holds up answers or other traffic for longer than that.
    // Handlers run one at a time in arrival order, and so do call backs; with
    // at most one of each running, a third worker is always left to drive
    // the loop (a call back may wait for a handler that waits for an answer).
    bool polling = false;    // a worker drives the inbound loop
    bool handling = false;   // a worker runs a handler
    FabricClock::time_point handlingSince{};
    bool acking = false;     // a worker runs call backs
    FabricClock::time_point ackingSince{};
    bool standbyWatching = false;  // a standby wakes by itself to look
    FabricClock::time_point lastTraffic{};
    bool pollStop = false;   // no more turns of the inbound loop
    std::deque<Inbound> reqQueue;
    std::deque<AckItem> ackQueue;  // call backs due, in the order they became due
    bool reqStop = false;
    std::thread workers[3];

    // The requests awaiting answers, and the thread that ends them at their
    // time-outs (and, once the workers are gone, calls back what is left).
    std::mutex ackMu;
    std::condition_variable ackCv;
    std::map<u64, Pending> pending;
    bool ackStop = false;
    // What the time-out thread sleeps until; a new request wakes it only when
    // its deadline comes earlier (min while it is awake: it looks again anyway).
    FabricClock::time_point ackWakeAt = FabricClock::time_point::min();
    std::thread ackThread;
    // Request ids start at a random point: a process that reuses the node,
    // sid and module of one before it must not take that one's late answers
    // for answers to its own requests.
    std::atomic<u64> nextRequestId{firstRequestId()};

    std::mutex peerMu;
    std::map<u32, std::shared_ptr<PeerLink>> peers;
    bool peersClosed = false;

    std::mutex faultMu;
    FaultRules faults;
    FaultTrace trace;

    std::atomic<u64> framesIn{0}, framesRefused{0}, requestsDropped{0}, faultDrops{0}, callerReads{0},
        repliesToClosed{0};
    int reloadHook = 0;

    std::shared_ptr<const NodeConfig> config() const
    {
        std::lock_guard<std::mutex> lock(cfgMu);
        return cfg;
    }

    void applyConfig(std::shared_ptr<const NodeConfig> fresh);
    void loadFaultFile(const NodeConfig &c);
    std::shared_ptr<PeerLink> peerLink(u16 nid, u16 dsid, bool create);
    bool watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone);
    bool queueFrame(u16 nid, u16 dsid, OutFrame &&frame, bool applyFaults);
    bool admit(const sockaddr_storage &peer) override;
    bool acceptHello(int fd, int decode, const FrameHeader &hello) override;
    bool acceptFrame(const FrameHeader &hello, int decode, const FrameHeader &h) override;
    MsgRecord *begin(const FrameHeader &h, u8 *&body) override;
    void deliver(const FrameHeader &h, MsgRecord *rec) override;
    void pushInbound(u8 kind, MsgRecord *rec);
    void deliverReply(const FrameHeader &h, MsgRecord *rec);
    s32 sendRequest(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                    const ASYNC_RPM_CONTEXT_S *context, std::shared_ptr<ReplyWait> waiter);
    void awaitReply(ReplyWait &wait, u16 nid, u16 dsid);
    void workerLoop();
    void handleInbound(const Inbound &in);
    void runAcks(std::unique_lock<std::mutex> &lock);
    void timedOut(std::vector<std::pair<Pending, MsgRecord *>> &due);
    void ackLoop();
    void shutdown();
};

void FabricEndpoint::Impl::loadFaultFile(const NodeConfig &c)
{
    trace.open(c.tracePath);
    if (c.faultRulesPath.empty()) {
        return;
    }
    std::string text;
    std::string error;
    FaultRules parsed;
    if (readRuleFile(c.faultRulesPath, text, error) != 0 || FaultRules::parse(text, parsed, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "fault rules refused: %s", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(faultMu);
    faults = std::move(parsed);
}

void FabricEndpoint::Impl::applyConfig(std::shared_ptr<const NodeConfig> fresh)
{
    if (fresh->nodeId != nodeId) {
        FABRIC_LOG(DBG_LOG_WARNING, "node id changed from %u to %u: takes effect at restart", nodeId, fresh->nodeId);
    }
    {
        std::lock_guard<std::mutex> lock(cfgMu);
        cfg = fresh;
    }
    loadFaultFile(*fresh);
}

std::shared_ptr<PeerLink> FabricEndpoint::Impl::peerLink(u16 nid, u16 dsid, bool create)
{
    std::lock_guard<std::mutex> lock(peerMu);
    if (peersClosed) {
        return nullptr;
    }
    u32 key = static_cast<u32>(nid) * NODE_CONFIG_MAX_SID + dsid;
    auto it = peers.find(key);
    if (it != peers.end()) {
        return it->second;
    }
    NodeEndpoint ep;
    if (!create || !nodeConfigEndpoint(*config(), nid, ep)) {
        return nullptr;
    }
    FrameHeader hello;
    hello.kind = FRAME_HELLO;
    hello.sNid = nodeId;
    hello.sSid = sid;
    hello.dNid = nid;
    hello.dSid = dsid;
    auto link = std::make_shared<PeerLink>(ep, dsid, hello, options.queueSize,
                                           [this](int fd, std::shared_ptr<std::atomic<bool>> gone) {
                                               return watchHangUp(fd, std::move(gone));
                                           });
    peers.emplace(key, link);
    return link;
}

bool FabricEndpoint::Impl::watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone)
{
    std::lock_guard<std::mutex> lock(watchMu);
    return !watchOff && inbound && inbound->watchHangUp(fd, std::move(gone));
}

bool FabricEndpoint::Impl::queueFrame(u16 nid, u16 dsid, OutFrame &&frame, bool applyFaults)
{
    FaultDecision d;
    if (applyFaults) {
        std::lock_guard<std::mutex> lock(faultMu);
        d = faults.decide(FaultFrame{nodeId, nid, frame.header.dPid, frame.header.kind, frame.header.opCode});
        trace.line(nodeId, nid, frame.header.dPid, frame.header.opCode, frame.header.length, faultActionText(d));
    }
    std::shared_ptr<PeerLink> link = peerLink(nid, dsid, true);
    if (!link) {
        return false;
    }
    if (d.drop) {
        ++faultDrops;
        return true;  // accepted and lost on the way, as a real fault would
    }
    if (d.delayMs > 0) {
        frame.sendAt = FabricClock::now() + std::chrono::milliseconds(d.delayMs);
    }
    frame.reorder = d.reorder;
    OutFrame copy;
    bool duplicate = d.copies > 1 && duplicateFrame(frame, copy);
    if (!link->enqueue(std::move(frame))) {
        return false;
    }
    if (duplicate) {
        link->enqueue(std::move(copy));
    }
    return true;
}

void FabricEndpoint::Impl::pushInbound(u8 kind, MsgRecord *rec)
{
    {
        // Called by the worker driving the inbound loop: it takes the request
        // itself after its turn, or leaves it to the worker handling one.
        std::unique_lock<std::mutex> lock(reqMu);
        if (!reqStop && reqQueue.size() < options.queueSize) {
            reqQueue.push_back(Inbound{kind, rec});
            lock.unlock();
            if (t_lentReader) {
                reqCv.notify_one();
            }
            return;
        }
    }
    ++requestsDropped;
    FABRIC_LOG(DBG_LOG_WARNING, "request queue full, message for module %u dropped", rec->head.dPid);
    msgRelease(rec);
}

void FabricEndpoint::Impl::deliverReply(const FrameHeader &h, MsgRecord *rec)
{
    std::unique_lock<std::mutex> lock(ackMu);
    auto it = pending.find(h.requestId);
    // Only the process the request went to may answer it.
    if (it == pending.end() || it->second.head.dNid != h.sNid || it->second.head.dSid != h.sSid) {
        lock.unlock();
        msgRelease(rec);  // late (already timed out) or not ours
        return;
    }
    std::shared_ptr<ReplyWait> waiter = std::move(it->second.waiter);
    ASYNC_RPM_CONTEXT_S ctx = it->second.ctx;
    pending.erase(it);
    lock.unlock();
    if (waiter != nullptr) {
        // The caller waits for this answer itself: it is woken here.
        waiter->complete(RPM_ACK_OK, rec);
        return;
    }
    // Called by the worker driving the loop: it calls back after its turn,
    // unless another worker is calling back already.
    {
        std::lock_guard<std::mutex> reqLock(reqMu);
        ackQueue.push_back(AckItem{RPM_ACK_OK, rec, ctx});
    }
    if (t_lentReader) {
        reqCv.notify_one();
    }
}

bool FabricEndpoint::Impl::admit(const sockaddr_storage &peer)
{
    // Over TCP only the configured nodes' addresses are served.
    if (peer.ss_family != AF_UNIX && !tcpPeerIsKnown(*config(), peer)) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection from an address of no configured node refused");
        return false;
    }
    return true;
}

bool FabricEndpoint::Impl::acceptHello(int fd, int rc, const FrameHeader &hello)
{
    if (rc != FRAME_OK || hello.kind != FRAME_HELLO || hello.dNid != nodeId || hello.dSid != sid) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection refused: %s", rc != FRAME_OK ? frameDecodeText(rc) : "bad hello");
        return false;
    }
    // The hello names the sending node; the connection must back that claim,
    // since every frame on it is then taken as coming from that node.
    std::string why;
    if (!connectionMayClaim(fd, *config(), hello.sNid, why)) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "connection claiming node %u refused: %s", hello.sNid, why.c_str());
        return false;
    }
    return true;
}

bool FabricEndpoint::Impl::acceptFrame(const FrameHeader &hello, int rc, const FrameHeader &h)
{
    if (rc != FRAME_OK) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "frame from node %u sid %u refused: %s", hello.sNid, hello.sSid,
                   frameDecodeText(rc));
        return false;
    }
    if (h.kind == FRAME_HELLO || h.sNid != hello.sNid || h.sSid != hello.sSid || h.dNid != nodeId || h.dSid != sid) {
        ++framesRefused;
        FABRIC_LOG(DBG_LOG_WARNING, "frame with a foreign address from node %u sid %u refused", hello.sNid,
                   hello.sSid);
        return false;
    }
    return true;
}

MsgRecord *FabricEndpoint::Impl::begin(const FrameHeader &h, u8 *&body)
{
    bool node = h.kind == FRAME_KELT;
    // The node header and the body read from the wire fill the payload whole.
    MsgRecord *rec = msgAllocate(node ? MsgKind::KELT : MsgKind::RPM, node ? h.length + 12u : h.length, false);
    if (rec == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "no memory for a frame of %u bytes", h.length);
        return nullptr;
    }
    body = static_cast<u8 *>(msgPayload(rec));
    if (node) {
        writeNodeHeader(body, h);
        body += 12;
    }
    return rec;
}

void FabricEndpoint::Impl::deliver(const FrameHeader &h, MsgRecord *rec)
{
    bool node = h.kind == FRAME_KELT;
    ++framesIn;
    rec->endpointId = id;
    rec->requestId = h.requestId;
    RPM_HEAD_INFO_S &head = rec->head;
    head.sNid = h.sNid;
    head.sSid = h.sSid;
    head.sPid = h.sPid;
    head.dNid = h.dNid;
    head.dSid = h.dSid;
    head.dPid = h.dPid;
    head.msgTimeOut = h.msgTimeOut;
    head.opCode = h.opCode;
    head.msglen = node ? 0 : h.length;
    head.priority = h.priAttr & 0xFFu;
    head.attr = h.priAttr >> 8;
    head.epoch = h.epoch;
    head.msgVersion = h.msgVersion;
    rec->keltPriority = h.priAttr & 0xFFu;
    memcpy(rec->site, h.site, sizeof(rec->site));
    rec->site[sizeof(rec->site) - 1] = '\0';
    if (h.kind == FRAME_REPLY) {
        deliverReply(h, rec);
    } else {
        pushInbound(h.kind, rec);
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

void FabricEndpoint::Impl::runAcks(std::unique_lock<std::mutex> &lock)
{
    while (!ackQueue.empty()) {
        AckItem item = ackQueue.front();
        ackQueue.pop_front();
        lock.unlock();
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
    // standby watches it (only the first after a quiet spell pays this
    // wake-up, and not on its way).
    auto watched = [this] {
        if (!polling && !standbyWatching) {
            reqCv.notify_one();
        }
    };
    for (;;) {
        FabricClock::time_point now = FabricClock::now();
        if (!handling && !reqQueue.empty()) {
            handling = true;
            handlingSince = now;
            lastTraffic = now;
            Inbound in = reqQueue.front();
            reqQueue.pop_front();
            watched();
            lock.unlock();
            handleInbound(in);
            lock.lock();
            handling = false;
            continue;
        }
        if (!acking && !ackQueue.empty()) {
            acking = true;
            ackingSince = now;
            lastTraffic = now;
            watched();
            runAcks(lock);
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
        // Standby: while traffic flows, one standby looks every kSlowHandler
        // whether the handler or call back running is slow; after a quiet
        // spell, and for any other standby, sleep until woken.
        if (!standbyWatching && now - lastTraffic < kQuietSpell) {
            standbyWatching = true;
            reqCv.wait_for(lock, comesBack ? untilSlow : FabricClock::duration(kSlowHandler));
            standbyWatching = false;
        } else {
            reqCv.wait(lock);
        }
    }
}

// Reads the connection from the process asked, when the loop can lend it,
// until the answer comes (read here, or by another thread), the connection
// fails or the endpoint stops; the rest of the wait, if any, is on the futex.
void FabricEndpoint::Impl::awaitReply(ReplyWait &wait, u16 nid, u16 dsid)
{
    if (t_wake.fd < 0 || wait.done()) {
        return;
    }
    InboundLoop *loop = nullptr;
    InboundLoop::Conn *conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(watchMu);
        if (!watchOff && inbound) {
            loop = inbound.get();
            conn = loop->lend(nid, dsid);
        }
    }
    if (conn == nullptr) {
        return;
    }
    for (;;) {
        if (!wait.beginPoll(t_wake.fd)) {
            break;
        }
        int r = loop->waitLent(conn, t_wake.fd, kLentWaitMs);
        if (!wait.endPoll()) {
            break;  // answered on another connection, or timed out
        }
        if (r == LENT_READABLE) {
            t_lentReader = true;
            bool usable = loop->serveLent(conn);
            t_lentReader = false;
            if (wait.done()) {
                ++callerReads;
                break;
            }
            if (!usable) {
                break;
            }
        } else if (r == LENT_WOKEN) {
            u64 stale = 0;  // a signal no completion of this wait sent
            (void)!read(t_wake.fd, &stale, sizeof(stale));
        } else if (r != LENT_TIMEOUT) {
            break;
        }
    }
    loop->giveBack(conn);
}

// Ends the requests whose time has come: a waiting caller is woken, a call
// back is queued for the workers.
void FabricEndpoint::Impl::timedOut(std::vector<std::pair<Pending, MsgRecord *>> &due)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(reqMu);
        for (auto &entry : due) {
            if (entry.first.waiter == nullptr) {
                ackQueue.push_back(AckItem{RPM_ACK_TIMEOUT, entry.second, entry.first.ctx});
                queued = true;
            }
        }
    }
    for (auto &entry : due) {
        if (entry.first.waiter != nullptr) {
            entry.first.waiter->complete(RPM_ACK_TIMEOUT, entry.second);
        }
    }
    due.clear();
    if (queued) {
        reqCv.notify_one();
    }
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
    runAcks(reqLock);
}

void FabricEndpoint::Impl::shutdown()
{
    {
        // Links connecting from now on look for their peer's end themselves.
        std::lock_guard<std::mutex> lock(watchMu);
        watchOff = true;
    }
    {
        // No more turns of the inbound loop; the one in progress ends at once.
        std::unique_lock<std::mutex> lock(reqMu);
        pollStop = true;
        if (inbound) {
            inbound->interrupt();
        }
        reqCv.notify_all();
        reqCv.wait(lock, [this] { return !polling; });
    }
    inbound.reset();
    {
        std::map<u32, std::shared_ptr<PeerLink>> closing;
        {
            std::lock_guard<std::mutex> lock(peerMu);
            peersClosed = true;
            closing.swap(peers);
        }
        // What was accepted before the end still goes out, within a bound.
        FabricClock::time_point deadline = FabricClock::now() + kDrainLimit;
        for (auto &peer : closing) {
            peer.second->drain(deadline);
        }
    }
    {
        std::lock_guard<std::mutex> lock(reqMu);
        reqStop = true;
    }
    reqCv.notify_all();
    for (std::thread &worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    for (auto &in : reqQueue) {
        msgRelease(in.rec);
    }
    reqQueue.clear();
    {
        // Requests still waiting end in their time-out acknowledgement.
        std::lock_guard<std::mutex> lock(ackMu);
        ackStop = true;
    }
    ackCv.notify_all();
    if (ackThread.joinable()) {
        ackThread.join();
    }
    if (listenFd.get() >= 0) {
        listenFd.reset();
        removeEndpointSocket(own, sid);
    }
}

// ---------------------------------------------------------------------------

FabricEndpoint::FabricEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FabricEndpoint> FabricEndpoint::start(const EndpointOptions &options, std::string &error)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (impl->options.queueSize == 0) {
        impl->options.queueSize = 20480;
    }
    impl->cfg = std::make_shared<const NodeConfig>(options.config);
    impl->nodeId = options.config.nodeId;
    if (!nodeConfigEndpoint(options.config, impl->nodeId, impl->own)) {
        error = "no endpoint for the local node";
        return nullptr;
    }
    if (options.sid >= static_cast<int>(NODE_CONFIG_MAX_SID)) {
        error = "sid out of range";
        return nullptr;
    }
    if (options.sid >= 0) {
        impl->sid = static_cast<u16>(options.sid);
        if (listenOnEndpoint(impl->own, impl->sid, impl->listenFd, error) != ListenResult::OK) {
            if (error.empty()) error = "sid " + std::to_string(options.sid) + " is in use";
            return nullptr;
        }
    } else {
        bool bound = false;
        for (u16 s = kFirstClientSid; s < NODE_CONFIG_MAX_SID && !bound; ++s) {
            ListenResult r = listenOnEndpoint(impl->own, s, impl->listenFd, error);
            if (r == ListenResult::FAILED) {
                return nullptr;
            }
            if (r == ListenResult::OK) {
                impl->sid = s;
                bound = true;
            }
        }
        if (!bound) {
            error = "no free sid";
            return nullptr;
        }
    }
    impl->id = g_nextEndpointId++;
    impl->loadFaultFile(options.config);

    std::unique_ptr<FabricEndpoint> ep(new FabricEndpoint(std::move(impl)));
    Impl *p = ep->impl_.get();
    p->self = ep.get();
    p->ackThread = std::thread([p] { p->ackLoop(); });
    InboundLimits limits;
    limits.maxConnections = options.maxConnections;
    limits.maxPerPeer = options.maxConnectionsPerPeer;
    p->inbound = InboundLoop::start(p->listenFd.get(), *p, limits, error);
    if (!p->inbound) {
        return nullptr;  // the destructor stops what did start
    }
    for (std::thread &worker : p->workers) {
        worker = std::thread([p] { p->workerLoop(); });
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry()[p->id] = ep.get();
    }
    if (options.processConfig) {
        p->reloadHook = addNodeConfigReloadHook([p] { p->applyConfig(currentNodeConfig()); });
    }
    return ep;
}

FabricEndpoint::~FabricEndpoint()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry().erase(impl_->id);
    }
    if (impl_->reloadHook != 0) {
        removeNodeConfigReloadHook(impl_->reloadHook);
    }
    impl_->shutdown();
}

u64 FabricEndpoint::id() const { return impl_->id; }
u16 FabricEndpoint::nodeId() const { return impl_->nodeId; }
u16 FabricEndpoint::sid() const { return impl_->sid; }
std::shared_ptr<const NodeConfig> FabricEndpoint::config() const { return impl_->config(); }

s32 FabricEndpoint::registerHandler(u16 pid, RPM_HANDLE_FUNC func)
{
    if (func == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    impl_->handlers[pid] = func;
    return 0;
}

s32 FabricEndpoint::unregisterHandler(u16 pid)
{
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    return impl_->handlers.erase(pid) == 1 ? 0 : -1;
}

s32 FabricEndpoint::registerRaw(u16 pid, RawReceiveFunc func)
{
    if (!func) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    impl_->raws[pid] = std::make_shared<RawReceiveFunc>(std::move(func));
    return 0;
}

s32 FabricEndpoint::unregisterRaw(u16 pid)
{
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    return impl_->raws.erase(pid) == 1 ? 0 : -1;
}

s32 FabricEndpoint::send(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                         const ASYNC_RPM_CONTEXT_S *context)
{
    return impl_->sendRequest(site, head, msg, context, nullptr);
}

s32 FabricEndpoint::call(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg, s32 *result,
                         void **ackMsg)
{
    if (result == nullptr || ackMsg == nullptr) {
        MsgPtr own(msgFromPayload(msg, MsgKind::RPM));
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: nowhere to put the answer");
        return -1;
    }
    auto wait = std::make_shared<ReplyWait>();
    if (impl_->sendRequest(site, head, msg, nullptr, wait) != 0) {
        return -1;
    }
    impl_->awaitReply(*wait, head->dNid, head->dSid);
    MsgRecord *rec = nullptr;
    *result = wait->await(rec);
    *ackMsg = rec != nullptr ? msgPayload(rec) : nullptr;
    return 0;
}

s32 FabricEndpoint::Impl::sendRequest(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                                      const ASYNC_RPM_CONTEXT_S *context, std::shared_ptr<ReplyWait> waiter)
{
    MsgRecord *rec = msgFromPayload(msg, MsgKind::RPM);
    if (rec == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: not a message");
        return -1;
    }
    MsgPtr own(rec);
    if (head == nullptr) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: no head");
        return -1;
    }
    std::shared_ptr<const NodeConfig> c = config();
    NodeEndpoint ep;
    if (site != nullptr && !fabricSiteIsLocal(*c, site->arraySn)) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: unknown site");
        return -1;
    }
    if (head->dSid >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*c, head->dNid, ep) ||
        head->msglen > rec->capacity) {
        FABRIC_LOG(DBG_LOG_ERROR, "send refused: bad destination %u/%u or length %u", head->dNid, head->dSid,
                   head->msglen);
        return -1;
    }
    bool wantsAck = waiter != nullptr || (context != nullptr && context->handleMsgAckFunc != nullptr);
    RPM_HEAD_INFO_S sent = *head;
    sent.sNid = nodeId;
    sent.sSid = sid;
    rec->head = sent;

    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = wantsAck ? FRAME_REQUEST : FRAME_ONEWAY;
    h.length = sent.msglen;
    h.sNid = sent.sNid;
    h.sSid = sent.sSid;
    h.sPid = sent.sPid;
    h.dNid = sent.dNid;
    h.dSid = sent.dSid;
    h.dPid = sent.dPid;
    h.msgTimeOut = sent.msgTimeOut;
    h.opCode = sent.opCode;
    h.priAttr = static_cast<u32>(sent.priority) | (static_cast<u32>(sent.attr) << 8);
    h.epoch = sent.epoch;
    h.msgVersion = sent.msgVersion;
    snprintf(h.site, sizeof(h.site), "%s", c->site.c_str());
    frame.body = static_cast<const u8 *>(msgPayload(rec));
    frame.owner = std::move(own);

    u64 rid = 0;
    if (wantsAck) {
        rid = nextRequestId++;
        if (rid == 0) {
            rid = nextRequestId++;  // 0 marks a message that awaits no answer
        }
        h.requestId = rid;
        u32 units = sent.msgTimeOut == 0 ? RPM_DEFAULT_TIMEOUT : sent.msgTimeOut;
        frame.expires = FabricClock::now() + std::chrono::milliseconds(static_cast<u64>(units) * fabricTimeUnitMs());
        RPM_HEAD_INFO_S orig = sent;
        orig.msglen = 0;
        std::lock_guard<std::mutex> lock(ackMu);
        pending[rid] = Pending{context != nullptr ? *context : ASYNC_RPM_CONTEXT_S{}, frame.expires, orig,
                                            waiter};
        if (frame.expires < ackWakeAt) {
            ackCv.notify_one();
        }
    }
    if (!queueFrame(sent.dNid, sent.dSid, std::move(frame), true)) {
        if (wantsAck) {
            std::lock_guard<std::mutex> lock(ackMu);
            if (pending.erase(rid) == 0) {
                return 0;  // its time-out was already delivered: the send counts as accepted
            }
        }
        FABRIC_LOG(DBG_LOG_WARNING, "send refused: queue to %u/%u full or closed", sent.dNid, sent.dSid);
        return -1;
    }
    return 0;
}

s32 FabricEndpoint::sendRaw(void *nodeMsg)
{
    MsgRecord *rec = msgFromPayload(nodeMsg, MsgKind::KELT);
    if (rec == nullptr) {
        return -1;
    }
    MsgPtr own(rec);
    if (rec->capacity < 12) {
        return -1;
    }
    u16 f[6];
    memcpy(f, nodeMsg, sizeof(f));
    NodeEndpoint ep;
    if (f[4] >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*impl_->config(), f[3], ep)) {
        FABRIC_LOG(DBG_LOG_ERROR, "node message refused: bad destination %u/%u", f[3], f[4]);
        return -1;
    }
    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = FRAME_KELT;
    h.length = rec->capacity - 12;
    h.sNid = impl_->nodeId;
    h.sSid = impl_->sid;
    h.sPid = f[2];
    h.dNid = f[3];
    h.dSid = f[4];
    h.dPid = f[5];
    h.priAttr = rec->keltPriority & 0xFFu;
    snprintf(h.site, sizeof(h.site), "%s", impl_->config()->site.c_str());
    frame.body = static_cast<const u8 *>(nodeMsg) + 12;
    frame.owner = std::move(own);
    return impl_->queueFrame(h.dNid, h.dSid, std::move(frame), true) ? 0 : -1;
}

s32 FabricEndpoint::sendControl(u16 nid, u16 dsid, u64 opcode)
{
    NodeEndpoint ep;
    if (dsid >= NODE_CONFIG_MAX_SID || !nodeConfigEndpoint(*impl_->config(), nid, ep)) {
        return -1;
    }
    OutFrame frame;
    frame.header.kind = FRAME_CONTROL;
    frame.header.sNid = impl_->nodeId;
    frame.header.sSid = impl_->sid;
    frame.header.dNid = nid;
    frame.header.dSid = dsid;
    frame.header.opCode = opcode;
    // Control frames pass the fault rules: they are how the rules are changed.
    return impl_->queueFrame(nid, dsid, std::move(frame), false) ? 0 : -1;
}

s32 FabricEndpoint::waitSendRoom(u16 nid, u16 dsid, u32 timeoutMs)
{
    if (dsid >= NODE_CONFIG_MAX_SID) {
        return -1;
    }
    std::shared_ptr<PeerLink> link = impl_->peerLink(nid, dsid, false);
    if (!link) {
        return 0;  // nothing queued to that process yet
    }
    return link->waitForRoom(FabricClock::now() + std::chrono::milliseconds(timeoutMs)) ? 0 : 1;
}

s32 FabricEndpoint::setFaultRules(std::string_view text)
{
    FaultRules parsed;
    std::string error;
    if (FaultRules::parse(text, parsed, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "fault rules refused: %s", error.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->faultMu);
    impl_->faults = std::move(parsed);
    return 0;
}

s32 FabricEndpoint::reload()
{
    if (impl_->options.processConfig) {
        return reloadNodeConfig();
    }
    if (impl_->options.configPath.empty()) {
        impl_->applyConfig(impl_->config());
        return 0;
    }
    NodeConfig fresh;
    std::string error;
    if (readNodeConfigFile(impl_->options.configPath, fresh, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "node configuration refused: %s", error.c_str());
        return -1;
    }
    impl_->applyConfig(std::make_shared<const NodeConfig>(std::move(fresh)));
    return 0;
}

EndpointStats FabricEndpoint::stats() const
{
    EndpointStats s;
    s.framesIn = impl_->framesIn;
    s.framesRefused = impl_->framesRefused;
    s.requestsDropped = impl_->requestsDropped;
    s.faultDrops = impl_->faultDrops;
    s.answersReadByCaller = impl_->callerReads;
    s.repliesToClosed = impl_->repliesToClosed;
    if (impl_->inbound) {
        s.connections = impl_->inbound->connections();
        s.idleCuts = impl_->inbound->idleCuts();
        s.roomCuts = impl_->inbound->roomCuts();
        s.peerRefusals = impl_->inbound->peerRefusals();
        s.peerEnds = impl_->inbound->hangUps();
    }
    return s;
}

s32 fabricReply(const SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len)
{
    MsgPtr req(msgFromPayload(reqMsg, MsgKind::RPM));
    MsgPtr rep(msgFromPayload(replyMsg, MsgKind::RPM));
    if (!req || !rep || len > rep->capacity) {
        FABRIC_LOG(DBG_LOG_ERROR, "reply refused: %s", !req || !rep ? "not a message" : "length above the buffer");
        return -1;
    }
    if (req->requestId == 0) {
        FABRIC_LOG(DBG_LOG_INFO, "reply dropped: the message awaits no answer");
        return -1;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(req->endpointId);
    if (it == registry().end()) {
        return -1;
    }
    FabricEndpoint::Impl *impl = it->second->impl_.get();
    std::shared_ptr<const NodeConfig> c = impl->config();
    if (site != nullptr && !fabricSiteIsLocal(*c, site->arraySn)) {
        return -1;
    }
    // The requester ended the connection its request came on: the process
    // behind it is gone (or gave up), and a later process on the same sid
    // must not receive what was meant for it.
    if (req->connTag != 0 && impl->inbound && !impl->inbound->isOpen(req->connTag)) {
        ++impl->repliesToClosed;
        FABRIC_LOG(DBG_LOG_INFO, "reply dropped: the requester's connection has closed");
        return -1;
    }
    const RPM_HEAD_INFO_S &rq = req->head;
    OutFrame frame;
    FrameHeader &h = frame.header;
    h.kind = FRAME_REPLY;
    h.length = len;
    h.sNid = impl->nodeId;
    h.sSid = impl->sid;
    h.sPid = rq.dPid;
    h.dNid = rq.sNid;
    h.dSid = rq.sSid;
    h.dPid = rq.sPid;
    h.opCode = rq.opCode;
    h.priAttr = static_cast<u32>(rep->head.priority) | (static_cast<u32>(rep->head.attr) << 8);
    h.epoch = rep->head.epoch;
    h.msgVersion = rep->head.msgVersion;
    h.requestId = req->requestId;
    snprintf(h.site, sizeof(h.site), "%s", c->site.c_str());
    frame.body = static_cast<const u8 *>(msgPayload(rep.get()));
    frame.owner = std::move(rep);
    return impl->queueFrame(h.dNid, h.dSid, std::move(frame), true) ? 0 : -1;
}

FabricEndpoint *currentFabric()
{
    return t_current != nullptr ? t_current : processFabric();
}

ScopedFabric::ScopedFabric(FabricEndpoint *endpoint) : previous_(t_current)
{
    t_current = endpoint;
}

ScopedFabric::~ScopedFabric()
{
    t_current = previous_;
}

// --- the process endpoint ---------------------------------------------------

namespace {

struct ProcessFabric {
    std::mutex mu;
    std::unique_ptr<FabricEndpoint> endpoint;
    std::atomic<FabricEndpoint *> raw{nullptr};
    int requestedSid = -1;
};

ProcessFabric &processState()
{
    static auto *s = new ProcessFabric();
    return *s;
}

}  // namespace

FabricEndpoint *processFabric()
{
    return processState().raw.load();
}

s32 startProcessFabric(u32 queueSize)
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.endpoint) {
        return 0;
    }
    std::shared_ptr<const NodeConfig> c = currentNodeConfig();
    if (nodeConfigLoadResult() != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "messaging not started: the node configuration was refused");
        return -1;
    }
    EndpointOptions opts;
    opts.config = *c;
    opts.sid = p.requestedSid;
    opts.queueSize = queueSize;
    opts.processConfig = true;
    std::string error;
    p.endpoint = FabricEndpoint::start(opts, error);
    if (!p.endpoint) {
        FABRIC_LOG(DBG_LOG_ERROR, "messaging not started: %s", error.c_str());
        return -1;
    }
    p.raw = p.endpoint.get();
    return 0;
}

void stopProcessFabric()
{
    ProcessFabric &p = processState();
    std::unique_ptr<FabricEndpoint> ep;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.raw = nullptr;
        ep = std::move(p.endpoint);
    }
}

s32 requestProcessSid(u16 sid)
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.endpoint || sid >= NODE_CONFIG_MAX_SID) {
        return -1;
    }
    p.requestedSid = sid;
    return 0;
}

int requestedProcessSid()
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.requestedSid;
}
