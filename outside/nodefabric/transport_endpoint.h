// One messaging endpoint: the socket a process listens on, its outgoing links,
// its request and acknowledgement threads, and the requests awaiting answers.
// A process normally has one (the process endpoint behind the C interface);
// tests run several in one process to stand for several processes.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_ENDPOINT_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_ENDPOINT_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"

struct EndpointOptions {
    NodeConfig config;
    int sid = -1;             // -1: first free sid from 100 upwards
    u32 queueSize = 20480;    // requests waiting for their handler; frames waiting per peer
    size_t maxConnections = 1024;  // accepted connections served at once
    size_t maxConnectionsPerPeer = 256;  // of them from one address or local process
    bool processConfig = false;  // follow the process-wide configuration on reload
    std::string configPath;   // otherwise reread from here on reload (may be empty)
};

// Receives node messages: the pointer is the start of the 12-byte node header.
using RawReceiveFunc = std::function<void(void *nodeMsg)>;

struct EndpointStats {
    u64 framesIn = 0;
    u64 framesRefused = 0;    // malformed or misaddressed frames
    u64 requestsDropped = 0;  // queue full or nobody registered
    u64 faultDrops = 0;
    u64 answersReadByCaller = 0;  // answers a waiting send read itself
    u64 connections = 0;      // accepted connections open now
    u64 idleCuts = 0;         // connections cut for silence (before or after the hello)
    u64 roomCuts = 0;         // idle connections cut at the connection bound
    u64 peerRefusals = 0;     // connections refused at the per-peer bound
    u64 repliesToClosed = 0;  // answers dropped: their request's connection had closed
    u64 peerEnds = 0;         // outgoing TCP connections seen ended by their peer
};

class FabricEndpoint;
class ReplyWait;
s32 fabricReply(const SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len);

class FabricEndpoint {
public:
    static std::unique_ptr<FabricEndpoint> start(const EndpointOptions &options, std::string &error);
    ~FabricEndpoint();
    FabricEndpoint(const FabricEndpoint &) = delete;
    FabricEndpoint &operator=(const FabricEndpoint &) = delete;

    u64 id() const;
    u16 nodeId() const;
    u16 sid() const;
    std::shared_ptr<const NodeConfig> config() const;

    s32 registerHandler(u16 pid, RPM_HANDLE_FUNC func);
    s32 unregisterHandler(u16 pid);
    s32 registerRaw(u16 pid, RawReceiveFunc func);
    s32 unregisterRaw(u16 pid);

    // site may be NULL (local site). Owns msg from the call on.
    s32 send(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg, const ASYNC_RPM_CONTEXT_S *context);
    // Sends a request and waits for its answer on the calling thread, which
    // reads the answer itself where it can (from the connection the answer
    // comes on), or else is woken directly by the thread that reads it. 0 when the send was
    // accepted, with what an acknowledgement call back would get: *result 0
    // and the reply, or non-zero (1 = time-out) and a message carrying the
    // original head and opcode, in *ackMsg for the caller to free. -1 when
    // the send was refused (nothing to free). Owns msg from the call on.
    s32 call(const SITE_NAME_S *site, const RPM_HEAD_INFO_S *head, void *msg, s32 *result, void **ackMsg);
    // Sends a node message (pointer to its 12-byte header). Owns msg.
    s32 sendRaw(void *nodeMsg);
    s32 sendControl(u16 nid, u16 sid, u64 opcode);
    // A send refused because the queue to process (nid, sid) is full can be
    // made again once this says there is room: 0 room, 1 still full when
    // timeoutMs passed (or the endpoint is stopping), -1 bad address.
    s32 waitSendRoom(u16 nid, u16 sid, u32 timeoutMs);

    s32 setFaultRules(std::string_view text);
    s32 reload();
    EndpointStats stats() const;

    struct Impl;

private:
    friend s32 fabricReply(const SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len);
    explicit FabricEndpoint(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Answers a request received by any live endpoint of this process. Owns both.
s32 fabricReply(const SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len);

// The endpoint the C interface uses on this thread: the one whose library
// thread is running, a scoped choice of a test, or the process endpoint.
FabricEndpoint *currentFabric();

class ScopedFabric {
public:
    explicit ScopedFabric(FabricEndpoint *endpoint);
    ~ScopedFabric();
    ScopedFabric(const ScopedFabric &) = delete;
    ScopedFabric &operator=(const ScopedFabric &) = delete;

private:
    FabricEndpoint *previous_;
};

// The process endpoint behind the C interface.
FabricEndpoint *processFabric();
s32 startProcessFabric(u32 queueSize);
s32 lastProcessStartResult();  // as rpmLastStartResult
void stopProcessFabric();
s32 requestProcessSid(u16 sid);
int requestedProcessSid();  // -1 when none

// Node message buffers (12-byte address header, then the payload); the
// pointer is the start of the header. length counts the header.
void *fabricAllocNodeMsg(u32 length);
s32 fabricFreeNodeMsg(void *nodeMsg);
u32 fabricNodeMsgLength(void *nodeMsg);
s32 fabricSetNodeMsgPriority(void *nodeMsg, u32 priority);

// "local stie QX-2": the name the server uses for its own site.
#define FABRIC_LOCAL_SITE_LITERAL "local stie QX-2"
// True when a site name addresses the local site.
bool fabricSiteIsLocal(const NodeConfig &config, const char *site);

#endif
