/*
 * Receives the monitor client's messages and routes them by opcode through two tables, one for
 * requests and one for answers. A request is parsed into an archive, its sender is checked, the
 * matching function runs, and the outcome goes back as CLS_MON_RET_ACK. An answer to something
 * sent with sendClsMonArchToServ comes in through procClsMonCliRpmAck, which hands the result, the
 * archive and the sender's context to the row's function. Both paths have to keep track of who
 * releases the message and the archive.
 */
#include "sentinel/cls_mon_frame_cli_msg_handle.h"

#include <array>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "sentinel/cls_mon_frame_cli_msg_proc_func.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/mon_cli_vorn_heartbeat.h"
#include "sentinel/sentinel.h"
#include "sentinel/sentinel_seam.h"

namespace {

// Only opcodes listed here are accepted as requests. CLS_MON_OPER_FS_REPAIR, for instance, has a
// callback slot in the client's operation set but no row, so as an incoming request it is answered
// as unknown.
const std::array<MONITOR_CLIENT_RPM_ENTRY_S, 16> g_MonCliProcRpmTable = {{
    {CLS_MON_OPER_CONF_SERVER, procServConfCb, "cls mon conf"},
    {CLS_MON_OPER_STOP_SERVER, procServStopReqCb, "cls mon stop"},
    {CLS_MON_OPER_EXPAND_SERVER, procServExpandCb, "cls mon expand"},
    {CLS_MON_OPER_SHRINK_SERVER, procServShrinkCb, "cls mon shrink"},
    {CLS_MON_OPER_SYNC, procServSyncCb, "cls mon sync"},
    {CLS_MON_OPER_HEART_BEAT_ACK, procServHbAckCb, "cls mon heart beat ack"},
    {CLS_MON_OPER_CHECK_SERVER, procServCheckCb, "cls mon check ack"},
    {CLS_MON_OPER_WRITE_BACK, procServWriteBackCb, "cls mon write back"},
    {CLS_MON_OPER_WRITE_THROUGH, procServWriteThroughCb, "cls mon write through"},
    {CLS_MON_OPER_START_CYCLE_REQ_CTRL, procStartCycleReqCtrlCb, "cls mon start cycle req ctrl"},
    {CLS_MON_OPER_STOP_CYCLE_REQ_CTRL, procStopCycleReqCtrlCb, "cls mon start cycle req ctrl"},
    {CLS_MON_OPER_UPDATE_RAID, procUpdateRaidReqCb, "cls mon update raid"},
    {CLS_MON_OPER_START_SEPARATION, procStartSeparationCb, "cls mon start separation"},
    {CLS_MON_OPER_BACKUP_DB, procBackupDbReqCb, "cls mon backup db"},
    {CLS_MON_OPER_CHECK_DISK_ACTIVE, procCheckDiskActiveReqCb, "cls mon check disk active"},
    {CLS_MON_OPER_SET_SEPARATION, procSetSeparationCb, "cls mon set separation"},
}};

// The answers to the lock and unlock records come as 45 and 47; a time-out
// comes back with the request's own opcode (44, 46), and must still release
// its context and answer the server's client.
const std::array<MONITOR_CLIENT_RPM_ACK_ENTRY_S, 19> g_MonitorCliProcRpmAckTable = {{
    {CLS_MON_RET_ACK, clsMonOperAck, "cls mon serv ret"},
    {CLS_MON_OPER_RET_CONF_SERVER, clsMonOperAck, "cls mon stop result."},
    {CLS_MON_OPER_RET_STOP_SERVER, clsMonOperAck, "cls mon start result."},
    {CLS_MON_OPER_RET_EXPAND_SERVER, clsMonOperAck, "cls mon expand result."},
    {CLS_MON_OPER_RET_SHRINK_SERVER, clsMonOperAck, "cls mon conf result."},
    {CLS_MON_OPER_HEART_BEAT, clsMonOperAck, "cls mon heart beat."},
    {CLS_MON_OPER_RET_SYNC, clsMonOperAck, "cls mon sync result."},
    {CLS_MON_OPER_RET_CHECK_SERVER, clsMonOperAck, "cls mon check result."},
    {CLS_MON_OPER_RET_WRITE_BACK, clsMonOperAck, "cls mon write back result."},
    {CLS_MON_OPER_RET_WRITE_THROUGH, clsMonOperAck, "cls mon write through result."},
    {CLS_MON_OPER_RET_UPDAET_RAID, clsMonOperAck, "cls mon update raid result."},
    {CLS_MON_OPER_RET_START_SEPARATION, clsMonOperAck, "cls mon start separation ret."},
    {CLS_MON_OPER_RET_BACKUP_DB, clsMonOperAck, "cls mon backup db result."},
    {CLS_MON_OPER_RET_CHECK_DISK_ACTIVE, clsMonOperAck, "check disk active result."},
    {CLS_MON_OPER_RET_SET_SEPARATION, clsMonOperAck, "cls mon set separation result."},
    {CLS_MON_OPER_LOCK_PROCESS_ACK, clsMonLockOrUnlockProcessAck, "cls mon lock proc result."},
    {CLS_MON_OPER_UNLOCK_PROCESS_ACK, clsMonLockOrUnlockProcessAck, "cls mon unlock proc result."},
    {CLS_MON_OPER_LOCK_PROCESS, clsMonLockOrUnlockProcessAck, "cls mon lock proc."},
    {CLS_MON_OPER_UNLOCK_PROCESS, clsMonLockOrUnlockProcessAck, "cls mon unlock proc."},
}};

bool isClusterNode(u16 nid)
{
    if (nid >= NODE_CONFIG_MAX_NODES) {
        return false;
    }
    FabricEndpoint *endpointOfThread = currentFabric();
    // The configuration of the calling thread's endpoint takes precedence, and the process-wide
    // one serves threads without an endpoint. The shared pointer keeps the chosen configuration
    // alive during the lookup.
    std::shared_ptr<const NodeConfig> config =
        endpointOfThread != nullptr ? endpointOfThread->config() : currentNodeConfig();
    NodeEndpoint endpoint;
    // The local node counts as a member without needing an endpoint entry.
    return nid == config->nodeId || nodeConfigEndpoint(*config, nid, endpoint);
}

}  // namespace

// Accepts two kinds of sender, and both process id and space id must match. A server must also sit
// on the master node, and a peer's client on a node of the cluster.
bool isClsMonRequestSenderTrusted(const RPM_INFO_S *info)
{
    if (info->sPid == CLS_MON_SERVER_PID && info->sSid == SPACE_ID_KERNEL) {
        u16 master = CLS_MON_INVALID_NID;
        // The remembered master is consulted both when the query fails and when it names another
        // node. If the query says 2 and getClsMonCliMaster says 1, servers on either node are
        // accepted and one on node 3 is refused.
        if (clsMonQueryClusterMaster(&master) == 0 && master == info->sNid) {
            return true;
        }
        return getClsMonCliMaster() == info->sNid;
    }
    // A peer's monitor client lives in a peer's server process, in the same
    // space as this one; another process of that node is not the peer.
    if (info->sPid == CLS_MON_CLIENT_PID && info->sSid == getLocalSid()) {
        return isClusterNode(info->sNid);
    }
    return false;
}

// Until the archive exists a failure frees the message and sends no reply. After that the message
// is not freed here but handed to replyClsMonProcResult on every path.
void procClsMonCliRpm(void *msg)
{
    RPM_INFO_S rpmInfo;
    if (getRpmInfo(msg, &rpmInfo) != 0) {
        CLS_MON_LOG_ERR("cluster monitor client get rpm info from server ack fail.");
        freeRemoteProcessMsg(msg);
        return;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, rpmInfo.rpmLen);
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("cluster monitor client deserialization archive from server ack fail.");
        freeRemoteProcessMsg(msg);
        return;
    }
    // Starting at -1 means that a refused sender or an unknown opcode is answered as a failure
    // without further code.
    s32 ret = -1;
    // Records that the archive is already gone, so the common failure branch below does not free
    // it a second time.
    bool released = false;
    if (!isClsMonRequestSenderTrusted(&rpmInfo)) {
        CLS_MON_LOG_ERR("cluster monitor client refuse msg (%lu) from node %u sid %u pid %u.",
                        static_cast<unsigned long>(rpmInfo.rpmOpCode), rpmInfo.sNid, rpmInfo.sSid, rpmInfo.sPid);
        freeArchiveObj(archive);
        released = true;
    } else {
        const MONITOR_CLIENT_RPM_ENTRY_S *row = nullptr;
        for (const auto &r : g_MonCliProcRpmTable) {
            if (r.opcode == rpmInfo.rpmOpCode) {
                row = &r;
                break;
            }
        }
        if (row != nullptr) {
            // A return of 0 leaves the archive to the called function; any other value means it is
            // freed below, so a failing function must not free it itself.
            ret = row->procFunc(msg, archive);
            CLS_MON_LOG_DBG("VORN monitor client receive a (%s) msg.", row->opDesc);
        } else {
            freeArchiveObj(archive);
            released = true;
            CLS_MON_LOG_ERR("Can not handle msg because unknown commond (%lu).",
                            static_cast<unsigned long>(rpmInfo.rpmOpCode));
        }
    }
    if (ret != 0) {
        if (!released) {
            freeArchiveObj(archive);
        }
        CLS_MON_LOG_ERR("Excute command (%lu) failed.", static_cast<unsigned long>(rpmInfo.rpmOpCode));
    }
    if (replyClsMonProcResult(ret, msg, CLS_MON_RET_ACK) != 0) {
        CLS_MON_LOG_ERR("cluster monitor exec op ret=%d, but send msg failed.", ret);
    }
}

void procClsMonCliRpmAck(s32 result, void *ackMsg, void *asynContext)
{
    RPM_INFO_S rpmInfo;
    if (getRpmInfo(ackMsg, &rpmInfo) != 0) {
        freeRemoteProcessMsg(ackMsg);
        CLS_MON_LOG_ERR("get rpm info fail when vorn client process rpm ack.");
        return;
    }
    ARCHIVE_OBJ_S *archive = nullptr;
    // With a non-zero result nothing is parsed and the archive stays null, so the functions in the
    // answer table must cope with a null archive.
    if (result == 0) {
        archive = deserArchiveObj(ackMsg, rpmInfo.rpmLen);
        if (archive == nullptr) {
            freeRemoteProcessMsg(ackMsg);
            CLS_MON_LOG_ERR("parse archive fail when vorn process rpm ack.");
            // A lock or unlock context is still finished, as a failure.
            if (rpmInfo.rpmOpCode == CLS_MON_OPER_LOCK_PROCESS_ACK ||
                rpmInfo.rpmOpCode == CLS_MON_OPER_UNLOCK_PROCESS_ACK) {
                clsMonLockOrUnlockProcessAck(-1, nullptr, asynContext);
            }
            return;
        }
    }
    // From here only the copied rpmInfo and the archive are used, so the message can go before the
    // dispatch.
    freeRemoteProcessMsg(ackMsg);
    for (const auto &row : g_MonitorCliProcRpmAckTable) {
        if (row.opcode == rpmInfo.rpmOpCode) {
            CLS_MON_LOG_DBG("VORN monitor client receive a (%s) msg ack.", row.opDesc);
            // The archive and the context now belong to the row's function; nothing is released
            // here after the call.
            row.procAckFunc(result, archive, asynContext);
            return;
        }
    }
    freeArchiveObj(archive);
    CLS_MON_LOG_ERR("cluster mon client process server reply fail, unknown command (%lu).",
                    static_cast<unsigned long>(rpmInfo.rpmOpCode));
}

s32 sendClsMonArchToServ(CLS_MON_MSG_INFO_S msgInfo, ARCHIVE_OBJ_S *archive, u64 opcode, void *asynContext)
{
    ASYNC_RPM_CONTEXT_S rpmContext;
    // The answer handler is the same for every request, so the opcode of the answer selects the
    // function. asynContext travels along and comes back as that function's last argument.
    rpmContext.handleMsgAckFunc = procClsMonCliRpmAck;
    rpmContext.pAsynContext = asynContext;
    return sendClsMonArchToNode(msgInfo, archive, static_cast<u32>(opcode), &rpmContext);
}
