// The inside of a messaging endpoint, private to this folder. Its state is
// grouped by the concern that owns it, and each concern lives in a file of its
// own:
//   transport_endpoint.cpp          start (claiming a sid), stop, registrations
//   transport_endpoint_receive.cpp  what the inbound loop hands over
//   transport_endpoint_send.cpp     requests, answers and node messages going out
//   transport_endpoint_faults.cpp   fault rules on the way out, configuration reloads
//   transport_endpoint_pending.cpp  requests awaiting answers and their time-outs
//   transport_endpoint_workers.cpp  the worker threads: inbound loop, handlers, call backs
//   transport_reply_wait.cpp        a caller waiting for its own answer
//   transport_process_fabric.cpp    the endpoints of the process and the C interface's choice
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_ENDPOINT_IMPL_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_ENDPOINT_IMPL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/fault_rules.h"
#include "outside/nodefabric/fault_trace.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_inbound.h"
#include "outside/nodefabric/transport_peer.h"
#include "outside/nodefabric/transport_socket.h"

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

    // --- identity and configuration ---
    FabricEndpoint *self = nullptr;
    EndpointOptions options;
    u64 id = 0;
    u16 nodeId = 0;
    u16 sid = 0;
    NodeEndpoint own;

    mutable std::mutex cfgMu;
    std::shared_ptr<const NodeConfig> cfg;
    int reloadHook = 0;

    // --- receiving ---
    UniqueFd listenFd;
    std::unique_ptr<InboundLoop> inbound;
    // Outgoing links ask the loop to watch their connections until it stops.
    std::mutex watchMu;
    bool watchOff = false;

    std::mutex handlerMu;
    std::map<u16, RPM_HANDLE_FUNC> handlers;
    std::map<u16, std::shared_ptr<RawReceiveFunc>> raws;

    // --- the workers (see transport_endpoint_workers.cpp) ---
    std::mutex reqMu;
    std::condition_variable reqCv;
    bool polling = false;    // a worker drives the inbound loop
    bool handling = false;   // a worker runs a handler
    FabricClock::time_point handlingSince{};
    bool acking = false;     // a worker runs call backs
    FabricClock::time_point ackingSince{};
    bool standbyWatching = false;  // a standby wakes by itself to look
    FabricClock::time_point lastTraffic{};  // the last start of a handler or call backs
    bool pollStop = false;   // no more turns of the inbound loop
    std::deque<Inbound> reqQueue;
    std::deque<AckItem> ackQueue;  // call backs due, in the order they became due
    bool reqStop = false;
    std::thread workers[3];

    // --- requests awaiting answers (see transport_endpoint_pending.cpp) ---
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
    std::atomic<u64> nextRequestId;

    // --- sending ---
    std::mutex peerMu;
    std::map<u32, std::shared_ptr<PeerLink>> peers;
    bool peersClosed = false;

    std::mutex faultMu;
    FaultRules faults;
    FaultTrace trace;

    std::atomic<u64> framesIn{0}, framesRefused{0}, requestsDropped{0}, faultDrops{0}, callerReads{0},
        repliesToClosed{0};

    Impl();

    std::shared_ptr<const NodeConfig> config() const
    {
        std::lock_guard<std::mutex> lock(cfgMu);
        return cfg;
    }

    // transport_endpoint.cpp
    void shutdown();

    // transport_endpoint_faults.cpp
    void applyConfig(std::shared_ptr<const NodeConfig> fresh);
    void loadFaultFile(const NodeConfig &c);
    bool queueFrame(u16 nid, u16 dsid, OutFrame &&frame, bool applyFaults);

    // transport_endpoint_send.cpp
    std::shared_ptr<PeerLink> peerLink(u16 nid, u16 dsid, bool create);
    bool watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone);
    s32 sendRequest(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg,
                    const ASYNC_RPM_CONTEXT_S *context, std::shared_ptr<ReplyWait> waiter);
    s32 reply(const SITE_NAME_S *site, MsgPtr req, MsgPtr rep, u32 len);

    // transport_endpoint_receive.cpp: the inbound loop's sink
    bool admit(const sockaddr_storage &peer) override;
    bool acceptHello(int fd, int decode, const FrameHeader &hello) override;
    bool acceptFrame(const FrameHeader &hello, int decode, const FrameHeader &h) override;
    MsgRecord *begin(const FrameHeader &h, u8 *&body) override;
    void deliver(const FrameHeader &h, MsgRecord *rec) override;
    void pushInbound(u8 kind, MsgRecord *rec);
    void deliverReply(const FrameHeader &h, MsgRecord *rec);

    // transport_endpoint_pending.cpp
    // Records a request awaiting its answer until deadline; its id.
    u64 expectAnswer(const ASYNC_RPM_CONTEXT_S *context, FabricClock::time_point deadline,
                     const RPM_HEAD_INFO_S &head, std::shared_ptr<ReplyWait> waiter);
    // Forgets a request whose send failed; false when its time-out was
    // delivered already.
    bool forgetAnswer(u64 rid);
    // Takes the request an answer from (nid, sid) belongs to; false when none.
    bool takeAnswered(u64 rid, u16 nid, u16 sid, Pending &out);
    void timedOut(std::vector<std::pair<Pending, MsgRecord *>> &due);
    void ackLoop();

    // transport_endpoint_workers.cpp
    // Hands call backs to the workers; wake: a worker must be woken for them
    // (none drives the inbound loop for the caller).
    void queueAcks(const AckItem *items, size_t count, bool wake);
    void workerLoop();
    void handleInbound(const Inbound &in);
    // Runs the call backs due, the lock free around each; wakeStandby: wake
    // a standby worker once the lock is free.
    void runAcks(std::unique_lock<std::mutex> &lock, bool wakeStandby);

    // transport_reply_wait.cpp
    void awaitReply(ReplyWait &wait, u16 nid, u16 dsid);
};

// Set while a waiting caller reads a connection it borrowed: what it hands
// to the workers must wake one, since none is reading for it.
bool fabricLentReader();

// The live endpoints of the process, by id (transport_process_fabric.cpp). An
// endpoint is listed from its start until its stop begins; the lock held
// around a use of a listed endpoint keeps it from stopping meanwhile.
void listEndpoint(u64 id, FabricEndpoint *endpoint);
void unlistEndpoint(u64 id);
std::unique_lock<std::mutex> lockEndpointList();
FabricEndpoint *listedEndpoint(u64 id);  // under lockEndpointList

#endif
