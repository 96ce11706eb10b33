/*
 * Keeps a small table that maps a client's pid to its set of callbacks and runs the callback that
 * belongs to an opcode. Registering claims a slot and then installs procClsMonCliRpm as the pid's
 * message handler; leaving undoes both in the same order. execClsMonCliOper looks up the set under
 * the mutex and passes it to execRegisterOpFunc, which picks the callback after the lock is
 * released. The operation handling itself is started and stopped separately by initClsMonCli and
 * exitClsMonCli.
 */
#include "sentinel/cls_mon_frame_cli_init.h"

#include <array>
#include <mutex>

#include "outside/nodefabric/rpm.h"
#include "sentinel/cls_mon_frame_cli_msg_handle.h"
#include "sentinel/cls_mon_frame_cli_oper_handle.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/sentinel.h"

// Zero initialisation marks every slot as unused. Once all four are taken, a further registration
// fails until a client leaves.
CLS_MON_FRAME_OP_INFO_S g_clsMonCliOps[CLS_MON_FRAME_OP_NUM] = {};

namespace {

// Guards the registrations: the operation workers read them while a client
// registers or leaves. A callback runs outside it, so a long operation does
// not hold a client's leaving, and the sets it points to are the clients'
// own, which outlive their registration.
std::mutex g_clsMonCliOpsMu;

}  // namespace

extern "C" s32 initClsMonCli(void)
{
    if (initClsMonOperHandle() != 0) {
        CLS_MON_LOG_ERR("cluster monitor init operation failed.");
        return -1;
    }
    CLS_MON_LOG_INFO("cluster monitor init client success.");
    return 0;
}

extern "C" s32 exitClsMonCli(void)
{
    (void)destoryClsMonOperHandle();
    CLS_MON_LOG_INFO("cluster monitor exit client success.");
    return 0;
}

s32 regClsMonCliOperSet(cls_pid_t pid, const CLS_MON_CLI_OPER_SET_S *set)
{
    {
        // The inner block ends the lock before the message handler is installed. The rollback
        // below calls unregClsMonCliOperSet, which takes the same non-recursive mutex and would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> lock(g_clsMonCliOpsMu);
        CLS_MON_FRAME_OP_INFO_S *entry = nullptr;
        for (auto &e : g_clsMonCliOps) {
            if (!e.isUsed) {
                entry = &e;
                break;
            }
        }
        if (entry == nullptr) {
            CLS_MON_LOG_ERR("cluster monitor client register ops failed(pid=%u).", pid);
            return -1;
        }
        entry->isUsed = true;
        entry->pid = pid;
        entry->ops = set;
    }
    if (initClsMonCliMsgHandle(pid) != 0) {
        (void)unregClsMonCliOperSet(pid);
        CLS_MON_LOG_ERR("cluster monitor client register ops failed, init msg failed.pid=%u", pid);
        return -1;
    }
    CLS_MON_LOG_DBG("cluster monitor client register ops success(pid=%u).", pid);
    return 0;
}

s32 unregClsMonCliOperSet(cls_pid_t pid)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(g_clsMonCliOpsMu);
        for (auto &e : g_clsMonCliOps) {
            if (e.pid == pid) {
                e.isUsed = false;
                e.pid = 0;
                e.ops = nullptr;
                found = true;
                break;
            }
        }
    }
    // A pid without a slot returns here, so its message handler is left alone.
    if (!found) {
        CLS_MON_LOG_ERR("cluster monitor client unregister ops failed(pid=%u).", pid);
        return -1;
    }
    (void)finiClsMonCliMsgHandle(pid);
    CLS_MON_LOG_INFO("cluster monitor client unregister ops success(pid=%u).", pid);
    return 0;
}

s32 execClsMonCliOper(cls_pid_t pid, u32 opcode, void *data, u32 dataLen)
{
    const CLS_MON_CLI_OPER_SET_S *ops = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_clsMonCliOpsMu);
        for (const auto &e : g_clsMonCliOps) {
            if (e.pid == pid && e.isUsed && e.ops != nullptr) {
                // Only the pointer is copied under the lock, so the set itself must stay valid
                // until the callback returns, even if the client leaves meanwhile.
                ops = e.ops;
                break;
            }
        }
    }
    if (ops != nullptr) {
        return execRegisterOpFunc(opcode, ops, data, dataLen);
    }
    CLS_MON_LOG_ERR("cluster monitor client handle ops failed(pid=%u,opcode=%u).", pid, opcode);
    return -1;
}

s32 execRegisterOpFunc(u32 opcode, const CLS_MON_CLI_OPER_SET_S *set, void *data, u32 dataLen)
{
    if (set != nullptr) {
        // Built on each call because the function pointers come from the given set. Rows name
        // their members, so the order need not follow the struct: checkServ is fourth here and
        // ninth there. A new operation needs a row and a larger array size.
        const std::array<MON_CLI_OPS_S, 24> table = {{
            {CLS_MON_OPER_CONF_SERVER, set->confServ},
            {CLS_MON_OPER_STOP_SERVER, set->stopServ},
            {CLS_MON_OPER_EXPAND_SERVER, set->expandServ},
            {CLS_MON_OPER_CHECK_SERVER, set->checkServ},
            {CLS_MON_OPER_SHRINK_SERVER, set->shrinkServ},
            {CLS_MON_OPER_SYNC, set->syncServ},
            {CLS_MON_OPER_HEART_BEAT_ACK, set->heartBeatAck},
            {CLS_MON_OPER_FS_REPAIR, set->fsRepairFunc},
            {CLS_MON_OPER_DB_REPAIR, set->dbRepairFunc},
            {CLS_MON_OPER_WRITE_BACK, set->writeBackFunc},
            {CLS_MON_OPER_WRITE_THROUGH, set->writeThroughFunc},
            {CLS_MON_OPER_START_CYCLE_REQ_CTRL, set->startCycleReqCtrlFunc},
            {CLS_MON_OPER_STOP_CYCLE_REQ_CTRL, set->stopCycleReqCtrlFunc},
            {CLS_MON_OPER_SINGLE_WRITE_BACK, set->singleNodeWriteBackFunc},
            {CLS_MON_OPER_SINGLE_WRITE_THROUGH, set->singleNodeWriteThroughFunc},
            {CLS_MON_OPER_START_FEATURE, set->startFeature},
            {CLS_MON_OPER_UPDATE_RAID, set->updateRaid},
            {CLS_MON_OPER_START_SEPARATION, set->startSeparation},
            {CLS_MON_OPER_BACKUP_DB, set->backupDb},
            {CLS_MON_OPER_CHECK_DISK_ACTIVE, set->checkDiskActive},
            {CLS_MON_OPER_SET_SEPARATION, set->setSeparation},
            {CLS_MON_OPER_RESTART_DB_INSTANCE, set->restartDbInst},
            {CLS_MON_OPER_LOCK_IMPORT_PROCESS, set->lockImportProcess},
            {CLS_MON_OPER_UNLOCK_IMPORT_PROCESS, set->unlockImportProcess},
        }};
        for (const auto &row : table) {
            // An empty slot is treated like an unknown opcode: the search finds nothing, the error
            // is logged and -1 returned, so a client may leave out operations it does not support.
            if (row.opcode == opcode && row.handleFunc != nullptr) {
                return row.handleFunc(data, dataLen);
            }
        }
    }
    CLS_MON_LOG_ERR("exec register func failed,opcode(%u) unknown", opcode);
    return -1;
}

s32 initClsMonCliMsgHandle(u16 pid)
{
    if (registerRPMHandleFuncByPID(pid, procClsMonCliRpm) != 0) {
        CLS_MON_LOG_ERR("VORN client register RPM handler fail.");
        return -1;
    }
    return 0;
}

s32 finiClsMonCliMsgHandle(u16 pid)
{
    (void)unRegisterRPMHandleFuncByPID(pid);
    return 0;
}
