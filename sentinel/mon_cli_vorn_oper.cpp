/*
 * Receives the monitor's requests and carries them out through the callbacks the server
 * registered. Handlers take one of four paths. commonOp unpacks cluster information, calls the
 * slot and answers the master where the opcode asks for it; checkOp passes the raw message on and
 * always answers once the slot has run; directOp passes it on and answers nothing; procMutexOp
 * sends a lock or unlock request to the monitor server instead of calling the server's slot. The
 * heartbeat acknowledgement and the database restart have handlers of their own. g_monCliOps at
 * the end gathers the handlers for initVornMon to register.
 */
#include "sentinel/mon_cli_vorn_oper.h"

#include <string.h>

#include <array>

#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "sentinel/cls_mon_frame_cli_msg_handle.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_serialize.h"
#include "sentinel/mon_cli_vorn_heartbeat.h"
#include "sentinel/mon_cli_vorn_heartbeat_ack.h"
#include "sentinel/mon_cli_vorn_info.h"

namespace {
// Return values of a server slot that get a result of their own. Each one counts just for the
// opcodes named in setMonCliHandleOpFaultResult.
constexpr s32 kServReconfNotSafe = 605;
constexpr s32 kServConfSyncOwnResult = 6;
}  // namespace

// Gives the opcode under which a result is sent back, or 0 when the table has no row. Each opcode
// that commonOp passes on and that needs a reply has a row here; a new one needs a row too, or its
// reply would go out under opcode 0.
u64 getMonCliRetOpcode(u64 opcode)
{
    static const std::array<std::pair<u64, u64>, 13> table = {{
        {CLS_MON_OPER_CONF_SERVER, CLS_MON_OPER_RET_CONF_SERVER},
        {CLS_MON_OPER_STOP_SERVER, CLS_MON_OPER_RET_STOP_SERVER},
        {CLS_MON_OPER_EXPAND_SERVER, CLS_MON_OPER_RET_EXPAND_SERVER},
        {CLS_MON_OPER_SHRINK_SERVER, CLS_MON_OPER_RET_SHRINK_SERVER},
        {CLS_MON_OPER_SYNC, CLS_MON_OPER_RET_SYNC},
        {CLS_MON_OPER_WRITE_BACK, CLS_MON_OPER_RET_WRITE_BACK},
        {CLS_MON_OPER_WRITE_THROUGH, CLS_MON_OPER_RET_WRITE_THROUGH},
        {CLS_MON_OPER_CHECK_SERVER, CLS_MON_OPER_RET_CHECK_SERVER},
        {CLS_MON_OPER_UPDATE_RAID, CLS_MON_OPER_RET_UPDAET_RAID},
        {CLS_MON_OPER_START_SEPARATION, CLS_MON_OPER_RET_START_SEPARATION},
        {CLS_MON_OPER_BACKUP_DB, CLS_MON_OPER_RET_BACKUP_DB},
        {CLS_MON_OPER_CHECK_DISK_ACTIVE, CLS_MON_OPER_RET_CHECK_DISK_ACTIVE},
        {CLS_MON_OPER_SET_SEPARATION, CLS_MON_OPER_RET_SET_SEPARATION},
    }};
    for (const auto &row : table) {
        if (row.first == opcode) {
            return row.second;
        }
    }
    return 0;
}

// Called for non-zero server results. The code and the opcode must match together: 605 from an
// expand gives MON_VORN_OP_RESULT_RECONF_FAILED, but 605 from a shrink gives the plain
// MON_VORN_OP_RESULT_FAILED.
CLS_MON_OP_RESULT_E setMonCliHandleOpFaultResult(u64 opcode, s32 servResult)
{
    if (opcode == CLS_MON_OPER_EXPAND_SERVER && servResult == kServReconfNotSafe) {
        return MON_VORN_OP_RESULT_RECONF_FAILED;
    }
    if ((opcode == CLS_MON_OPER_CONF_SERVER || opcode == CLS_MON_OPER_SYNC) && servResult == kServConfSyncOwnResult) {
        return MON_VORN_OP_RESULT_BUTT;
    }
    return MON_VORN_OP_RESULT_FAILED;
}

// Opcodes that send no result to the master. Through isNeedGetClsInfo the same list also decides
// that the message is not unpacked, so adding an opcode here changes both.
bool notNeedRespond(u64 opcode)
{
    return opcode == CLS_MON_OPER_STOP_SERVER || opcode == CLS_MON_OPER_SINGLE_WRITE_BACK ||
           opcode == CLS_MON_OPER_SINGLE_WRITE_THROUGH || opcode == CLS_MON_OPER_START_FEATURE;
}

bool isNeedGetClsInfo(u64 opcode) { return !notNeedRespond(opcode); }

// True for switches in both directions, write back as well as write through, cluster-wide or for a
// single node. It selects what the slot is given as its argument.
bool isWriteThroughOp(u64 opcode)
{
    return opcode == CLS_MON_OPER_WRITE_BACK || opcode == CLS_MON_OPER_WRITE_THROUGH ||
           opcode == CLS_MON_OPER_SINGLE_WRITE_BACK || opcode == CLS_MON_OPER_SINGLE_WRITE_THROUGH;
}

// Unpacks the message, runs the server's slot and reports the outcome. A return of 0 means that
// the request was handled, not that the server succeeded: a server failure is carried in the
// reply, and -1 is kept for a bad message, a missing slot or a failed send.
s32 monCliHandleVornOp(void *data, u32 dataLen, u64 opcode)
{
    (void)dataLen;
    MON_VORN_CLS_INFO_S clsInfo;
    MON_VORN_OP_RESULT_S opResult;
    // Opcodes that skip unpacking still log these fields, and a stop or start-feature slot is
    // handed this structure, so it has to be zeroed.
    memset(&clsInfo, 0, sizeof(clsInfo));
    memset(&opResult, 0, sizeof(opResult));
    // The test order matters: for opcodes without cluster information, data is not touched at all.
    // The cluster-wide write switches do unpack it, although their slot is given just the opcode,
    // so a broken message stops them here.
    if (isNeedGetClsInfo(opcode) && getClsMonServInfoArch(static_cast<ARCHIVE_OBJ_S *>(data), &clsInfo) != 0) {
        CLS_MON_LOG_ERR("VORN monitor client handle failed, fail to data from tlv");
        return -1;
    }
    CLS_MON_LOG_INFO("VORN monitor client receive handle msg, nodemap=%u, masterNid=%u, slaveNid=%u, epoch=%u, "
                     "opcode=%llu",
                     clsInfo.nodeMap, clsInfo.masterNid, clsInfo.slaveNid, clsInfo.epoch,
                     static_cast<unsigned long long>(opcode));
    MON_VORN_OPER_FUNC func = getMonCliOpFunc(opcode);
    if (func == nullptr) {
        CLS_MON_LOG_ERR("VORN monitor client handle server func is NULL");
        return -1;
    }
    // The single-node and cluster-wide switches share a slot, so the slot is given the opcode to
    // tell them apart. A local copy is passed, so a slot that writes to it cannot change the
    // opcode used below.
    u64 opcodeValue = opcode;
    s32 servResult = isWriteThroughOp(opcode) ? func(&opcodeValue, sizeof(opcodeValue))
                                              : func(&clsInfo, sizeof(clsInfo));
    if (servResult != 0) {
        opResult.opResult = setMonCliHandleOpFaultResult(opcode, servResult);
        // Optional: without a detail function, the map in the reply stays at the 0 set above.
        MON_VORN_GET_OPER_DETAIL_FUNC detail = getMonCliGetVornDetail();
        if (detail != nullptr) {
            (void)detail(opcode, &opResult.opResultDetailMap);
        }
        CLS_MON_LOG_WARN("VORN monitor client oper VORN server result is fail,detail map:%llu",
                         static_cast<unsigned long long>(opResult.opResultDetailMap));
    } else {
        opResult.opResult = MON_VORN_OP_RESULT_SUCCESS;
        opResult.opResultDetailMap = 0;
        CLS_MON_LOG_INFO("VORN monitor client oper VORN server result is success");
    }
    // Comes after the slot has run, so a failure of these operations appears in the log but is
    // neither reported to the master nor returned.
    if (notNeedRespond(opcode)) {
        CLS_MON_LOG_INFO("VORN monitor client handle stop finish.");
        return 0;
    }
    // A successful configuration is not answered from here, but a failed one is. If the slot
    // returns 6, the result is MON_VORN_OP_RESULT_BUTT, which is not success, so the reply goes
    // out under CLS_MON_OPER_RET_CONF_SERVER.
    if (opcode == CLS_MON_OPER_CONF_SERVER && opResult.opResult == MON_VORN_OP_RESULT_SUCCESS) {
        CLS_MON_LOG_INFO("VORN monitor client handle conf success finish.");
        return 0;
    }
    opResult.nid = getLocalNodeId();
    if (replyClsMonOpResultToServ(opResult, getMonCliRetOpcode(opcode)) != 0) {
        CLS_MON_LOG_ERR("VORN monitor client fail to send oper result,op result: %d", opResult.opResult);
        return -1;
    }
    CLS_MON_LOG_INFO("VORN monitor client send oper result,op result: %d", opResult.opResult);
    return 0;
}

namespace {
// Adds a warning of the caller's choice to monCliHandleVornOp and passes its result through
// unchanged.
s32 commonOp(void *data, u32 dataLen, u64 opcode, const char *failText)
{
    s32 ret = monCliHandleVornOp(data, dataLen, opcode);
    if (ret != 0) {
        CLS_MON_LOG_WARN("%s", failText);
    }
    return ret;
}

constexpr const char *kConfFail = "VORN monitor client handle conf failed.";
constexpr const char *kSingleWtFail = "VORN monitor client handle single write through failed.";

// Hands the raw message to the slot and always sends an answer once the slot has run. Any non-zero
// return becomes failResult. The return value is that of the send, so a failed check whose answer
// got through still returns 0.
s32 checkOp(void *data, u32 dataLen, u64 opcode, CLS_MON_OP_RESULT_E failResult, u64 retOpcode)
{
    MON_VORN_OPER_FUNC func = getMonCliOpFunc(opcode);
    if (func == nullptr) {
        CLS_MON_LOG_ERR("VORN monitor client handle check server func is NULL");
        return -1;
    }
    CLS_MON_OP_RESULT_E result = MON_VORN_OP_RESULT_SUCCESS;
    if (func(data, dataLen) != 0) {
        result = failResult;
        CLS_MON_LOG_INFO("VORN monitor client oper check result is wait");
    }
    s32 ret = sendVornOperResultToVorn(result, retOpcode);
    if (ret != 0) {
        CLS_MON_LOG_ERR("VORN send check result to monitor fail,op result: %d", ret);
    }
    return ret;
}

// For operations without a reply to the master: the slot gets the raw message and its return value
// goes back to the caller. failLevel sets how loudly a failure is logged, and a null okText keeps
// success silent.
s32 directOp(void *data, u32 dataLen, u64 opcode, const char *nullText, const char *failText, u32 failLevel,
             const char *okText)
{
    MON_VORN_OPER_FUNC func = getMonCliOpFunc(opcode);
    if (func == nullptr) {
        CLS_MON_LOG_ERR("%s", nullText);
        return -1;
    }
    s32 ret = func(data, dataLen);
    if (ret != 0) {
        CLS_MON_LOG(failLevel, "%s", failText);
    } else if (okText != nullptr) {
        CLS_MON_LOG_INFO("%s", okText);
    }
    return ret;
}

// Failure paths of the lock and unlock requests: the server's callback gets
// -1 and the client's message with it, so the client is answered.
void failAsynContext(CLS_ASYNC_CONTEXT_S *ctx)
{
    // The callback receives asynContext and takes it over, so it is freed here only when there is
    // no callback to pass it to.
    if (ctx->asynCallback != nullptr) {
        ctx->asynCallback(-1, ctx->asynContext, ctx->opcode);
    } else {
        freeRemoteProcessMsg(ctx->asynContext);
    }
    // Destroyed on both paths, so the caller must not use ctx after this function returns.
    destoryClsAsynContext(ctx);
}

// Asks the monitor server to lock or unlock the import process. The archive belongs to this
// function and is freed on every path that created it. The context goes along with a successful
// send and is left alone then; if the archive or the send fails, failAsynContext answers and
// destroys it.
s32 procMutexOp(void *data, bool lock)
{
    // Here data is the asynchronous context itself, not a message archive as in the handlers that
    // use commonOp.
    auto *ctx = static_cast<CLS_ASYNC_CONTEXT_S *>(data);
    if (ctx == nullptr) {
        return -1;
    }
    // Only the lock request carries a timeout.
    ARCHIVE_OBJ_S *archive = lock ? createLockProcessArch(VORN_IMPORT_PROCESS_ID, CLS_MON_IMPORT_LOCK_TIMEOUT)
                                  : createUnlockProcessArch(VORN_IMPORT_PROCESS_ID);
    if (archive == nullptr) {
        failAsynContext(ctx);
        return -1;
    }
    CLS_MON_MSG_INFO_S msgInfo = {getLocalNodeId(),     getLocalSid(),   CLS_MON_CLIENT_PID,
                                  getClsMonCliMaster(), SPACE_ID_KERNEL, CLS_MON_SERVER_PID};
    u64 opcode = lock ? CLS_MON_OPER_LOCK_PROCESS : CLS_MON_OPER_UNLOCK_PROCESS;
    // Passing ctx ties the request to its later answer, so it must stay alive after this function
    // returns 0.
    if (sendClsMonArchToServ(msgInfo, archive, opcode, ctx) != 0) {
        failAsynContext(ctx);
        freeArchiveObj(archive);
        CLS_MON_LOG_WARN(lock ? "VORN_PROC_MUTEX: fail to send lock  proc." : "VORN_PROC_MUTEX: fail to send unlock  proc.");
        return -1;
    }
    freeArchiveObj(archive);
    CLS_MON_LOG_DBG(lock ? "VORN_PROC_MUTEX: send lock proc success." : "VORN_PROC_MUTEX: send unlock proc success.");
    return 0;
}
}  // namespace

s32 monCliConfVornServ(void *data, u32 dataLen)
{
    // Runs before the operation, so the count is cleared even when the configuration then fails.
    // monCliSyncVornServ does the same.
    clearLeaseIllegalCnt();
    return commonOp(data, dataLen, CLS_MON_OPER_CONF_SERVER, kConfFail);
}

s32 monCliStopVornServ(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_STOP_SERVER, kConfFail);
}

s32 monCliExpandVornServ(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_EXPAND_SERVER, kConfFail);
}

s32 monCliShrinkVornServ(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_SHRINK_SERVER, kConfFail);
}

s32 monCliSyncVornServ(void *data, u32 dataLen)
{
    clearLeaseIllegalCnt();
    return commonOp(data, dataLen, CLS_MON_OPER_SYNC, kConfFail);
}

// A server without a repairFs slot makes this return -1, since registration does not demand that
// slot.
s32 monCliRepairFs(void *data, u32 dataLen)
{
    return directOp(data, dataLen, CLS_MON_OPER_FS_REPAIR, "VORN monitor client handle repair fs func is NULL",
                    "VORN monitor client oper repair fs result is fail", DBG_LOG_WARNING, nullptr);
}

s32 monCliRepairDb(void *data, u32 dataLen)
{
    return directOp(data, dataLen, CLS_MON_OPER_DB_REPAIR, "VORN monitor client handle repair db func is NULL",
                    "VORN monitor client oper repair db result is fail", DBG_LOG_WARNING, nullptr);
}

s32 monCliCheckVornServ(void *data, u32 dataLen)
{
    // A check that does not pass is reported as MON_VORN_OP_RESULT_WAIT rather than as a failure.
    return checkOp(data, dataLen, CLS_MON_OPER_CHECK_SERVER, MON_VORN_OP_RESULT_WAIT, CLS_MON_OPER_RET_CHECK_SERVER);
}

s32 monCliCheckDiskActive(void *data, u32 dataLen)
{
    // Unlike the server check above, a non-zero result is reported as a failure of its own kind.
    return checkOp(data, dataLen, CLS_MON_OPER_CHECK_DISK_ACTIVE, MON_VORN_OP_RESULT_CHECK_DISK_ACTIVE_FAILED,
                   CLS_MON_OPER_RET_CHECK_DISK_ACTIVE);
}

s32 monCliWriteBack(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_WRITE_BACK, "VORN monitor client handle write back failed.");
}

s32 monCliWriteThrough(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_WRITE_THROUGH, "VORN monitor client handle write through failed.");
}

s32 monCliStartCycleReqCtrl(void *data, u32 dataLen)
{
    return directOp(data, dataLen, CLS_MON_OPER_START_CYCLE_REQ_CTRL,
                    "VORN monitor client handle check server func is NULL",
                    "VORN monitor client oper start req ctrl fail", DBG_LOG_ERROR,
                    "VORN monitor client oper start req ctrl is success");
}

s32 monCliStopCycleReqCtrl(void *data, u32 dataLen)
{
    return directOp(data, dataLen, CLS_MON_OPER_STOP_CYCLE_REQ_CTRL,
                    "VORN monitor client handle check server func is NULL",
                    "VORN monitor client oper start req ctrl fail", DBG_LOG_ERROR,
                    "VORN monitor client oper start req ctrl is success");
}

s32 monCliSingleNodeWriteBack(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_SINGLE_WRITE_BACK,
                    "VORN monitor client handle single write back failed.");
}

s32 monCliSingleNodeWriteThrough(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_SINGLE_WRITE_THROUGH, kSingleWtFail);
}

s32 monCliStartFeature(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_START_FEATURE, kSingleWtFail);
}

s32 monCliUpdateRaid(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_UPDATE_RAID, kSingleWtFail);
}

s32 monCliStartSeparation(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_START_SEPARATION, kConfFail);
}

s32 monCliBackupDb(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_BACKUP_DB, "VORN monitor client handle backup db failed.");
}

s32 monCliSetSeparation(void *data, u32 dataLen)
{
    return commonOp(data, dataLen, CLS_MON_OPER_SET_SEPARATION, "VORN monitor client handle set separation failed.");
}

// Differs from directOp in who owns the message. With no slot to take it, it is freed here;
// otherwise it goes to the slot and is not freed here, whatever the slot returns.
s32 monCliStartDbInst(void *data, u32 dataLen)
{
    MON_VORN_OPER_FUNC func = getMonCliOpFunc(CLS_MON_OPER_RESTART_DB_INSTANCE);
    if (func == nullptr) {
        freeRemoteProcessMsg(data);
        CLS_MON_LOG_ERR("VORN monitor client handle restart db func is NULL");
        return -1;
    }
    s32 ret = func(data, dataLen);
    if (ret != 0) {
        CLS_MON_LOG_INFO("VORN monitor client oper restart db instance failed %d.", ret);
    }
    return ret;
}

s32 monCliLockImportProcess(void *data, u32 dataLen)
{
    (void)dataLen;
    // The flag picks the archive, the opcode and the log text in procMutexOp, so lock and unlock
    // share one set of failure paths.
    return procMutexOp(data, true);
}

s32 monCliUnlockImportProcess(void *data, u32 dataLen)
{
    (void)dataLen;
    return procMutexOp(data, false);
}

// Filled in by position, so the order must follow the fields of CLS_MON_CLI_OPER_SET_S. The
// handlers defined here share one signature, so two swapped entries would still compile and send
// requests to the wrong operation.
const CLS_MON_CLI_OPER_SET_S g_monCliOps = {
    monCliConfVornServ,        monCliStopVornServ,        monCliExpandVornServ,
    monCliShrinkVornServ,      monCliSyncVornServ,        monCliProcHeartBeatAck,
    monCliRepairFs,            monCliRepairDb,            monCliCheckVornServ,
    monCliWriteBack,           monCliWriteThrough,        monCliStartCycleReqCtrl,
    monCliStopCycleReqCtrl,    monCliSingleNodeWriteBack, monCliSingleNodeWriteThrough,
    monCliStartFeature,        monCliUpdateRaid,          monCliStartSeparation,
    monCliBackupDb,            monCliCheckDiskActive,     monCliSetSeparation,
    monCliStartDbInst,         monCliLockImportProcess,   monCliUnlockImportProcess,
};
