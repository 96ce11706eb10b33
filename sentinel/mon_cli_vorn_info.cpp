/*
 * Keeps one process-wide record of what the server registered and turns monitor opcodes into the
 * server's callbacks. The setters and getters of the record share s_infoLock, while the registered
 * flag also has an atomic copy that is read without it. Registration must fill in the ids and
 * slots before it raises the flag, because getMonCliOpFunc looks at the flag before it looks at
 * the slots. The sending functions at the end pack a result or cluster information into an
 * archive, address it, send it and free the archive themselves.
 */
#include "sentinel/mon_cli_vorn_info.h"

#include <string.h>

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "outside/nodefabric/node_identity.h"
#include "sentinel/cls_mon_frame_cli_msg_handle.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_serialize.h"
#include "sentinel/sentinel_seam.h"

namespace {
// Written at registration, before the monitor can address the server, and
// read by the workers, the receive thread and the heartbeat thread.
MON_VORN_INFO_S g_vornModuleInfo = {false, 0, CLS_MON_INVALID_NID, MON_VORN_OP_RESULT_EMPTY, {}};
// Copy of g_vornModuleInfo.isReged for readers that do not take the lock. Both are written under
// s_infoLock, so change them together.
std::atomic<bool> s_isReged{false};
// Slots are read on the workers, the receive thread and the heartbeat thread;
// the lock keeps a read from meeting a registration or unregistration.
std::shared_mutex s_infoLock;
// Kept outside the record, so initMonVornInfo does not touch it and a detail function stays set
// across an unregistration.
std::atomic<MON_VORN_GET_OPER_DETAIL_FUNC> g_getVornDetailFunc{nullptr};
}  // namespace

void initMonVornInfo()
{
    std::unique_lock<std::shared_mutex> lock(s_infoLock);
    // The flag drops before the slots are emptied, so getMonCliOpFunc starts refusing first.
    s_isReged.store(false);
    g_vornModuleInfo.isReged = false;
    g_vornModuleInfo.servPid = 0;
    g_vornModuleInfo.nid = CLS_MON_INVALID_NID;
    g_vornModuleInfo.startResult = MON_VORN_OP_RESULT_EMPTY;
    // Emptied slots read as nullptr, so a lookup that passed the flag check just before this reset
    // gets no callback rather than an old one.
    memset(&g_vornModuleInfo.ops, 0, sizeof(g_vornModuleInfo.ops));
}

void destroyMonVornInfo() { initMonVornInfo(); }

bool getVornInfoIsReged() { return s_isReged.load(); }

void setVornInfoIsReged(bool isReged)
{
    std::unique_lock<std::shared_mutex> lock(s_infoLock);
    g_vornModuleInfo.isReged = isReged;
    s_isReged.store(isReged);
}

u16 getVornInfoServPid()
{
    std::shared_lock<std::shared_mutex> lock(s_infoLock);
    return g_vornModuleInfo.servPid;
}

void setVornInfoServPid(u16 pid)
{
    std::unique_lock<std::shared_mutex> lock(s_infoLock);
    g_vornModuleInfo.servPid = pid;
}

u16 getVornInfoNid()
{
    std::shared_lock<std::shared_mutex> lock(s_infoLock);
    return g_vornModuleInfo.nid;
}

void setVornInfoNid(u16 nid)
{
    std::unique_lock<std::shared_mutex> lock(s_infoLock);
    g_vornModuleInfo.nid = nid;
}

void setVornInfoOperSet(const MON_VORN_OPER_SET_S *set)
{
    std::unique_lock<std::shared_mutex> lock(s_infoLock);
    // A null set leaves the slots as they were; clearing them is the job of initMonVornInfo. The
    // copy lets the caller change or drop its own structure afterwards.
    if (set != nullptr) {
        memcpy(&g_vornModuleInfo.ops, set, sizeof(*set));
    }
}

// Copies the slots under the lock, then builds the table, searches and logs with the lock
// released. An unknown opcode is logged and gives nullptr; a known opcode whose slot the server
// left empty gives nullptr without a log line, so callers must test the result.
MON_VORN_OPER_FUNC getMonCliOpFuncByOpcode(u64 opcode)
{
    MON_VORN_OPER_SET_S ops;
    {
        std::shared_lock<std::shared_mutex> lock(s_infoLock);
        ops = g_vornModuleInfo.ops;
    }
    // The size is written out, so a new row needs a larger count; a count that is too large would
    // add rows with opcode 0 and no function. Two opcodes may share a slot:
    // CLS_MON_OPER_WRITE_BACK and CLS_MON_OPER_SINGLE_WRITE_BACK both give ops.writeBack.
    const std::array<MON_CLI_OPER_S, 21> table = {{
        {CLS_MON_OPER_CONF_SERVER, ops.confServ},
        {CLS_MON_OPER_STOP_SERVER, ops.stopServ},
        {CLS_MON_OPER_EXPAND_SERVER, ops.expandServ},
        {CLS_MON_OPER_CHECK_SERVER, ops.checkServ},
        {CLS_MON_OPER_SHRINK_SERVER, ops.shrinkServ},
        {CLS_MON_OPER_SYNC, ops.syncServ},
        {CLS_MON_OPER_FS_REPAIR, ops.repairFs},
        {CLS_MON_OPER_DB_REPAIR, ops.repairDbFile},
        {CLS_MON_OPER_WRITE_BACK, ops.writeBack},
        {CLS_MON_OPER_WRITE_THROUGH, ops.writeThrough},
        {CLS_MON_OPER_START_CYCLE_REQ_CTRL, ops.startCycleReqCtrl},
        {CLS_MON_OPER_STOP_CYCLE_REQ_CTRL, ops.stopCycleReqCtrl},
        {CLS_MON_OPER_SINGLE_WRITE_BACK, ops.writeBack},
        {CLS_MON_OPER_SINGLE_WRITE_THROUGH, ops.writeThrough},
        {CLS_MON_OPER_START_FEATURE, ops.startFeature},
        {CLS_MON_OPER_UPDATE_RAID, ops.updateRaid},
        {CLS_MON_OPER_START_SEPARATION, ops.startSeparation},
        {CLS_MON_OPER_BACKUP_DB, ops.backupDb},
        {CLS_MON_OPER_CHECK_DISK_ACTIVE, ops.checkDiskActive},
        {CLS_MON_OPER_SET_SEPARATION, ops.setSeparation},
        {CLS_MON_OPER_RESTART_DB_INSTANCE, ops.restartDbInst},
    }};
    for (const auto &row : table) {
        if (row.opcode == opcode) {
            return row.handleFunc;
        }
    }
    CLS_MON_LOG_ERR("opcode (%lu) is not exist.", static_cast<unsigned long>(opcode));
    return nullptr;
}

// The flag check and the lookup are separate steps; an unregistration between them ends in an
// empty slot and thus nullptr.
MON_VORN_OPER_FUNC getMonCliOpFunc(u64 opcode)
{
    if (!getVornInfoIsReged()) {
        CLS_MON_LOG_ERR("VORN server did not register or conf server func is NULL.");
        return nullptr;
    }
    return getMonCliOpFuncByOpcode(opcode);
}

// Does not check the registered flag. After a reset the slot is empty, so nullptr is what tells
// the caller that there is nobody to ask.
MON_VORN_GET_HB_FUNC getMonCliHbFunc()
{
    std::shared_lock<std::shared_mutex> lock(s_infoLock);
    return g_vornModuleInfo.ops.heartBeat;
}

MON_VORN_NOTIFY_FUNC getMonCliInformLeaseFunc()
{
    std::shared_lock<std::shared_mutex> lock(s_infoLock);
    return g_vornModuleInfo.ops.informLease;
}

MON_VORN_GET_OPER_DETAIL_FUNC getMonCliGetVornDetail() { return g_getVornDetailFunc.load(); }

extern "C" s32 regGetVornOperDetailFunc(MON_VORN_GET_OPER_DETAIL_FUNC getDetailFunc)
{
    // Storing nullptr takes the function away again; monCliHandleVornOp tests for that and then
    // reports a detail map of 0.
    g_getVornDetailFunc.store(getDetailFunc);
    return 0;
}

s32 replyClsMonOpResultToServ(MON_VORN_OP_RESULT_S result, u64 opcode)
{
    ARCHIVE_OBJ_S *archive = createClsMonCliResultInfoArch(&result);
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("cluster mon create client result archive failed.");
        return -1;
    }
    u16 master = CLS_MON_INVALID_NID;
    // The archive exists by now, so this failure path has to free it before returning.
    if (clsMonQueryClusterMaster(&master) != 0) {
        freeArchiveObj(archive);
        CLS_MON_LOG_ERR("cluster mon get master id failed.");
        return -1;
    }
    CLS_MON_MSG_INFO_S msgInfo = {getLocalNodeId(), SPACE_ID_VORN_SERV, CLS_MON_CLIENT_PID,
                                  master,           SPACE_ID_KERNEL,    CLS_MON_SERVER_PID};
    // No asynchronous context goes along, unlike the lock requests in procMutexOp.
    s32 ret = sendClsMonArchToServ(msgInfo, archive, opcode, nullptr);
    // Freed before the send result is looked at, so success and failure both release it.
    freeArchiveObj(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster mon send archive to serv failed.");
        return -1;
    }
    return 0;
}

extern "C" s32 sendVornOperResultToVorn(CLS_MON_OP_RESULT_E result, u64 opcode)
{
    MON_VORN_OP_RESULT_S opResult;
    memset(&opResult, 0, sizeof(opResult));
    opResult.nid = getLocalNodeId();
    opResult.opResult = result;
    opResult.opResultDetailMap = 0;
    // The opcode is sent on unchanged, so the caller passes the reply opcode, as checkOp does with
    // CLS_MON_OPER_RET_CHECK_SERVER.
    if (replyClsMonOpResultToServ(opResult, opcode) != 0) {
        CLS_MON_LOG_ERR("VORN monitor client fail to send conf result,op opcode:%u, result: %d",
                        static_cast<u32>(opcode), static_cast<int>(result));
        return -1;
    }
    CLS_MON_LOG_INFO("VORN monitor client send conf result succ,op opcode: %u, result: %d", static_cast<u32>(opcode),
                     static_cast<int>(result));
    return 0;
}

extern "C" s32 sendVornOperToVorn(u16 dNid, MON_VORN_CLS_INFO_S *clsInfo, u64 opcode)
{
    ARCHIVE_OBJ_S *archive = createClsMonServInfoArch(clsInfo, CLS_MON_DIRTY_FLAG_LEN);
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("VORN monitor create nodemap tlv message failed.");
        return -1;
    }
    // Both ends use CLS_MON_CLIENT_PID, so this goes straight to the client on node dNid and not
    // to the monitor master.
    CLS_MON_MSG_INFO_S msgInfo = {getLocalNodeId(), getLocalSid(), CLS_MON_CLIENT_PID,
                                  dNid,             SPACE_ID_VORN_SERV, CLS_MON_CLIENT_PID};
    s32 ret = sendClsMonArchToServ(msgInfo, archive, opcode, nullptr);
    freeArchiveObj(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("VORN monitor send oper server message to node %u failed.", dNid);
        return -1;
    }
    return 0;
}
