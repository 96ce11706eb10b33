/*
 * Carries messages between the monitor core and the database servers. Requests come in through
 * monitorHandler, which checks the sender, decodes the archive and calls the core given to
 * startMonitorHandler. Messages go out through FabricMonitorLink, and an operation whose delivery
 * fails is reported to that core by onOperationAck. The handler and the callbacks are plain
 * functions, so the core, server sid and clock they use are namespace variables.
 */
#include "tools/vorn_monitor/monitor_link.h"

#include <string.h>

#include <atomic>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/notifyproxy/notifyproxy.h"

namespace vornmonitor {

namespace {

// Not owned; null before startMonitorHandler and after stopMonitorHandler, so the handler and
// onOperationAck test it before use.
std::atomic<MonitorCore *> s_core{nullptr};
u16 s_serverSid = SPACE_ID_VORN_SERV;
std::function<u64()> s_clock;

// The acknowledgement of a message the monitor sent; its content is not needed.
void onSendAck(s32 result, void *ackMsg, void *context)
{
    (void)result;
    (void)context;
    freeRemoteProcessMsg(ackMsg);
}

// What an operation was: a transport time-out tells the core it never
// reached its server.
struct SentOperation {
    u16 node;
    u64 opcode;
    u32 epoch;
};

// Deletes the SentOperation that sendOperation allocated, whatever the result. Success is not
// reported to the core: an operation's outcome arrives separately, as a request that
// monitorHandler passes to onResult.
void onOperationAck(s32 result, void *ackMsg, void *context)
{
    auto *sent = static_cast<SentOperation *>(context);
    MonitorCore *core = s_core.load();
    if (result != 0 && sent != nullptr && core != nullptr) {
        core->onSendLost(sent->node, sent->opcode, sent->epoch, s_clock());
    }
    delete sent;
    freeRemoteProcessMsg(ackMsg);
}

bool isServer(const RPM_INFO_S &info)
{
    if (info.sPid != CLS_MON_CLIENT_PID || info.sSid != s_serverSid || info.sNid >= kMaxServerNodes) {
        return false;
    }
    // The endpoint current on this thread decides which configuration applies, which matters when
    // one process runs several.
    FabricEndpoint *endpointOfThread = currentFabric();
    std::shared_ptr<const NodeConfig> config =
        endpointOfThread != nullptr ? endpointOfThread->config() : currentNodeConfig();
    NodeEndpoint endpoint;
    return nodeConfigEndpoint(*config, info.sNid, endpoint);
}

struct ArchiveOwner {
    ARCHIVE_OBJ_S *a;
    ~ArchiveOwner() { freeArchiveObj(a); }
};

// Each path either answers msg or frees it, never both; a new early return must do one of the two.
void monitorHandler(void *msg)
{
    RPM_INFO_S info;
    MonitorCore *core = s_core.load();
    if (getRpmInfo(msg, &info) != 0 || core == nullptr) {
        freeRemoteProcessMsg(msg);
        return;
    }
    // Checked before decoding, so the branches below can rely on info.sNid being a configured node
    // below kMaxServerNodes.
    if (!isServer(info)) {
        replyClsMonProcResult(-1, msg, CLS_MON_RET_ACK);
        return;
    }
    ArchiveOwner archive{deserArchiveObj(msg, info.rpmLen)};
    if (archive.a == nullptr) {
        freeRemoteProcessMsg(msg);
        return;
    }
    u64 now = s_clock();
    u64 op = info.rpmOpCode;
    if (op == CLS_MON_OPER_HEART_BEAT) {
        MON_VORN_HEARTBEAT_S hb;
        memset(&hb, 0, sizeof(hb));
        // A heartbeat speaks for its sender's node only.
        bool good = getClsMonHbInfoArch(archive.a, &hb) == 0 && hb.nid == info.sNid;
        replyClsMonProcResult(good ? 0 : -1, msg, CLS_MON_RET_ACK);
        if (good) {
            core->onHeartbeat(info.sNid, hb, now);
        }
        return;
    }
    if (op == CLS_MON_OPER_LOCK_PROCESS || op == CLS_MON_OPER_UNLOCK_PROCESS) {
        u64 recordOp = 0;
        u32 procId = 0;
        u32 timeout = 0;
        s32 answer = -1;
        // The opcode inside the archive must equal the message's, or the answer stays -1 and the
        // core is not asked. The core runs before the reply here, because its return value is the
        // reply.
        if (getClsMonProcMutexArch(archive.a, &recordOp, &procId, &timeout) == 0 && recordOp == op) {
            answer = op == CLS_MON_OPER_LOCK_PROCESS ? core->onLock(info.sNid, procId, timeout, now)
                                                     : core->onUnlock(info.sNid, procId, now);
        }
        replyClsMonProcResult(answer, msg,
                              op == CLS_MON_OPER_LOCK_PROCESS ? CLS_MON_OPER_LOCK_PROCESS_ACK
                                                              : CLS_MON_OPER_UNLOCK_PROCESS_ACK);
        return;
    }
    MON_VORN_OP_RESULT_S result;
    memset(&result, 0, sizeof(result));
    bool isResult = false;
    // Decides whether op is a result by comparing it with the result opcode of each request in
    // turn, up to the first match; with no match the message is refused at the end.
    for (u64 request = 1; request < CLS_MON_OPER_BUTT && !isResult; ++request) {
        isResult = resultOpcodeOf(request) == op;
    }
    if (isResult && getClsMonCliResultInfoArch(archive.a, &result) == 0 && result.nid == info.sNid) {
        replyClsMonProcResult(0, msg, CLS_MON_RET_ACK);
        core->onResult(info.sNid, op, result, now);
        return;
    }
    replyClsMonProcResult(-1, msg, CLS_MON_RET_ACK);
}

}  // namespace

FabricMonitorLink::FabricMonitorLink(u16 localNode, u16 serverSid, std::function<VORN_DIRTY_FLAG_VALID_S()> dirty,
                                     std::function<void(const std::string &)> logSink,
                                     std::function<void(const KeptState &)> keep)
    : localNode_(localNode),
      serverSid_(serverSid),
      dirty_(std::move(dirty)),
      logSink_(std::move(logSink)),
      keep_(std::move(keep))
{
}

// Returns -1 if the archive could not be built, otherwise the send's own result. A stop carries no
// server info, but its epoch is still kept for onSendLost.
s32 FabricMonitorLink::sendOperation(u16 node, u64 opcode, const MON_VORN_CLS_INFO_S &info)
{
    ARCHIVE_OBJ_S *archive = opcode == CLS_MON_OPER_STOP_SERVER ? createClsMonStopServInfoArch()
                                                                : createClsMonServInfoArch(&info, CLS_MON_DIRTY_FLAG_LEN);
    if (archive == nullptr) {
        return -1;
    }
    CLS_MON_MSG_INFO_S to = {localNode_, SPACE_ID_KERNEL, CLS_MON_SERVER_PID, node, serverSid_, CLS_MON_CLIENT_PID};
    // Once the send returns 0 this object belongs to onOperationAck, which may already have
    // deleted it, so that path must not touch it.
    auto *sent = new SentOperation{node, opcode, info.epoch};
    ASYNC_RPM_CONTEXT_S ctx = {onOperationAck, sent};
    s32 ret = sendClsMonArchToNode(to, archive, static_cast<u32>(opcode), &ctx);
    freeArchiveObj(archive);
    if (ret != 0) {
        delete sent;  // a refused send never calls back
    }
    return ret;
}

void FabricMonitorLink::sendHeartbeatAck(u16 node, u16 master, u16 slave)
{
    HEART_BEAT_ACK_S ack = {master, slave};
    ARCHIVE_OBJ_S *archive = createClsMonHbAckInfoArch(&ack);
    if (archive == nullptr) {
        return;
    }
    CLS_MON_MSG_INFO_S to = {localNode_, SPACE_ID_KERNEL, CLS_MON_SERVER_PID, node, serverSid_, CLS_MON_CLIENT_PID};
    ASYNC_RPM_CONTEXT_S ctx = {onSendAck, nullptr};
    (void)sendClsMonArchToNode(to, archive, CLS_MON_OPER_HEART_BEAT_ACK, &ctx);
    freeArchiveObj(archive);
}

void FabricMonitorLink::sendClusterChange(u16 node, u32 onlineMap, u16 clusterMaster)
{
    EVENT_CLUSTER_CHANGE_S change;
    memset(&change, 0, sizeof(change));
    change.onlineNodeMap = onlineMap;
    change.glbMasterNid = clusterMaster;
    if (sendEventProxyEvent(node, serverSid_, EVENT_PROXY_ID_CLUSTER_CHANGE, &change, sizeof(change)) != 0) {
        log("event 22 to node " + std::to_string(node) + " not sent");
    }
}

// dirty_ and logSink_ are called untested and must not be empty, since an empty std::function
// throws; only keep_ may be left out.
VORN_DIRTY_FLAG_VALID_S FabricMonitorLink::dirtyFlags() { return dirty_(); }

void FabricMonitorLink::log(const std::string &line) { logSink_(line); }

void FabricMonitorLink::keepState(const KeptState &state)
{
    if (keep_) {
        keep_(state);
    }
}

s32 startMonitorHandler(MonitorCore *core, u16 serverSid, std::function<u64()> clock)
{
    // The sid and clock are set before the core is published, so a thread that loads a non-null
    // core sees them too.
    s_serverSid = serverSid;
    s_clock = std::move(clock);
    s_core.store(core);
    return registerRPMHandleFuncByPID(CLS_MON_SERVER_PID, monitorHandler);
}

// Unregisters first, so that new requests stop being routed here before the core pointer goes. An
// acknowledgement that arrives later finds s_core null and only cleans up.
void stopMonitorHandler()
{
    (void)unRegisterRPMHandleFuncByPID(CLS_MON_SERVER_PID);
    s_core.store(nullptr);
}

}  // namespace vornmonitor
