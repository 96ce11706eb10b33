/*
 * Turns monitor requests into queued operations and finishes the acknowledgements of messages sent
 * by this node. Each request handler adds its opcode and log texts and goes through queueRequest
 * and procServOperReqCb to addClsMonOpToQueue, which picks the worker. The heartbeat
 * acknowledgement is the exception: its callback runs before the handler returns. A request
 * handler that returns 0 has taken over the archive, and one that fails leaves it with the caller.
 * The two acknowledgement functions free their archive whatever the result.
 */
#include "sentinel/cls_mon_frame_cli_msg_proc_func.h"

#include <atomic>

#include "outside/nodefabric/rpm.h"
#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/cls_mon_frame_cli_oper_handle.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_serialize.h"
#include "sentinel/sentinel.h"

namespace {
// Returns 0 once the operation is queued, not when it has run, so a later failure of the callback
// cannot reach the sender this way. The archive then belongs to the queued operation; on -1 it is
// still the caller's.
s32 queueRequest(void *msg, ARCHIVE_OBJ_S *archive, u32 opcode, const char *nullText, const char *failText)
{
    if (msg == nullptr || archive == nullptr) {
        CLS_MON_LOG_ERR("%s", nullText);
        return -1;
    }
    if (procServOperReqCb(msg, archive, opcode) != 0) {
        CLS_MON_LOG_ERR("%s", failText);
        return -1;
    }
    return 0;
}
}  // namespace

// Goes to the blocking worker and counts as a waiting membership operation until that worker
// fetches it.
s32 procServConfCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_CONF_SERVER, "proc conf req failed, Input para are NULL.",
                        "cluster monitor proc conf req failed.");
}

// The archive is required and queued here as for the others, although the stop callback is later
// given null; it is freed when the operation is released.
s32 procServStopReqCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_STOP_SERVER, "proc stop req failed, Input para are NULL.",
                        "cluster monitor proc stop req failed.");
}

s32 procServExpandCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_EXPAND_SERVER, "proc expand req failed, Input para are NULL.",
                        "cluster monitor proc expand req failed.");
}

s32 procServShrinkCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_SHRINK_SERVER,
                        "proc start expand req failed, Input para are NULL.", "cluster monitor proc stop req failed.");
}

s32 procServSyncCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_SYNC, "cluster monitor proc sync req failed, Input para are NULL.",
                        "cluster monitor proc sync req failed.");
}

// Goes to the unblock worker, so a check can run while a long configure holds the other one.
s32 procServCheckCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_CHECK_SERVER,
                        "cluster monitor proc sync req failed, Input para are NULL.",
                        "cluster monitor proc sync req failed.");
}

s32 procServWriteBackCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_WRITE_BACK, "proc write back req failed, Input para are NULL.",
                        "cluster monitor proc write back req failed.");
}

s32 procServWriteThroughCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_WRITE_THROUGH,
                        "proc write through req failed, Input para are NULL.",
                        "cluster monitor proc write through req failed.");
}

// Start and stop of the cycle control both go to the unblock worker. They share one queue, so the
// order in which they were queued is kept.
s32 procStartCycleReqCtrlCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_START_CYCLE_REQ_CTRL,
                        "cluster monitor proc start req ctrl failed, Input para are NULL.",
                        "cluster monitor proc start req ctrl failed.");
}

namespace {
// Both texts serve three handlers. When adding to a queue fails, the line from addClsMonOpToQueue
// names the opcode and tells them apart.
constexpr const char *kStopCycleNull = "cluster monitor proc stop req ctrl failed, Input para are NULL.";
constexpr const char *kStopCycleFail = "cluster monitor proc stop cycle req ctrl req failed.";
}  // namespace

s32 procStopCycleReqCtrlCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_STOP_CYCLE_REQ_CTRL, kStopCycleNull, kStopCycleFail);
}

// Unlike the cycle control stop whose texts it shares, this runs on the blocking worker, behind
// whatever is queued there.
s32 procUpdateRaidReqCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_UPDATE_RAID, kStopCycleNull, kStopCycleFail);
}

s32 procStartSeparationCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_START_SEPARATION, kStopCycleNull, kStopCycleFail);
}

s32 procBackupDbReqCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_BACKUP_DB, "cluster monitor proc backup db failed, Input para are NULL.",
                        "cluster monitor proc backup db req failed.");
}

s32 procCheckDiskActiveReqCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_CHECK_DISK_ACTIVE,
                        "cluster monitor proc check disk active failed, Input para are NULL.",
                        "cluster monitor proc check disk active req failed.");
}

s32 procSetSeparationCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    return queueRequest(msg, archive, CLS_MON_OPER_SET_SEPARATION, "cluster monitor  Input para are NULL.",
                        "cluster monitor proc set separation req failed.");
}

// The opcode comes from the handler and is not read from the message. The message is not kept or
// freed here, only asked for its destination.
s32 procServOperReqCb(void *msg, ARCHIVE_OBJ_S *archive, u32 opcode)
{
    if (msg == nullptr || archive == nullptr) {
        CLS_MON_LOG_ERR("proc server req failed, Input para are NULL.");
        return -1;
    }
    RPM_INFO_S rpmInfo;
    if (getRpmInfo(msg, &rpmInfo) != 0) {
        CLS_MON_LOG_ERR("proc server req failed, get rpm info failed.");
        return -1;
    }
    // dPid is the module id the request was addressed to, and the worker later uses it to find the
    // registered client. Requests bring no context, so an opcode whose callback is fed from the
    // context would get null and 0 this way.
    if (addClsMonOpToQueue(rpmInfo.dPid, archive, opcode, nullptr, 0) != 0) {
        CLS_MON_LOG_ERR("proc server req failed, add oper to queue failed.");
        return -1;
    }
    return 0;
}

// Bypasses the queues, so the callback's result is known in time for the answer: a callback
// returning 7 makes this return 7. The callback should be quick, since it holds up the thread that
// handles the message, and it gets null and 0 as data.
s32 procServHbAckCb(void *msg, ARCHIVE_OBJ_S *archive)
{
    RPM_INFO_S rpmInfo;
    if (msg == nullptr || getRpmInfo(msg, &rpmInfo) != 0) {
        CLS_MON_LOG_ERR("proc server req failed, get rpm info failed.");
        return -1;
    }
    s32 ret = execClsMonCliOper(rpmInfo.dPid, CLS_MON_OPER_HEART_BEAT_ACK, nullptr, 0);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor handle heart beat ack failed(pid=%u).", rpmInfo.dPid);
        return ret;
    }
    // Freed on success only; on the error returns above the archive is still the caller's, the
    // same rule as for queued requests.
    freeArchiveObj(archive);
    return 0;
}

namespace {
// Whether the monitor's last answer was a time-out, and how many came in a
// row since. A node cut from the monitor times out every heartbeat and
// result, several a second: only the change is worth a line.
std::atomic<bool> s_monitorSilent{false};
// Starts at 1 with the time-out that opens a run and goes back to 0 when the answer that ends it
// is logged.
std::atomic<u32> s_timeoutsInARow{0};
}  // namespace

void clsMonOperAck(s32 result, ARCHIVE_OBJ_S *archive, void *asynContext)
{
    (void)asynContext;
    if (result != 0) {
        // exchange returns the old state, so of several threads reporting time-outs at once only
        // the one that changed it logs. With five time-outs and then an answer, the first logs and
        // stores 1, the next four raise it to 5, and the answer logs 5.
        if (!s_monitorSilent.exchange(true)) {
            s_timeoutsInARow.store(1);
            CLS_MON_LOG_INFO("cluster monitor client receive a timeout msg.");
        } else {
            s_timeoutsInARow.fetch_add(1);
        }
    } else {
        if (s_monitorSilent.exchange(false)) {
            CLS_MON_LOG_INFO("cluster monitor client receive a ack msg again, after %u timeout msgs.",
                             s_timeoutsInARow.exchange(0));
        }
        CLS_MON_LOG_DBG("cluster monitor client receive a ack msg.");
    }
    freeArchiveObj(archive);
}

void clsMonLockOrUnlockProcessAck(s32 result, ARCHIVE_OBJ_S *archive, void *asynContext)
{
    auto *ctx = static_cast<CLS_ASYNC_CONTEXT_S *>(asynContext);
    // Stays -1 unless an answer arrived and could be read, so a time-out and an unreadable archive
    // look the same to the callback.
    s32 answer = -1;
    if (result != 0) {
        CLS_MON_LOG_INFO("VORN_PROC_MUTEX: cluster monitor client receive a timeout msg.");
    } else if (getClsMonAckArch(archive, &answer) != 0) {
        // Drops whatever the failed read may have left in answer.
        answer = -1;
    }
    // Freed before the context is looked at, because the return for a missing context would
    // otherwise skip it.
    freeArchiveObj(archive);
    if (ctx == nullptr) {
        return;
    }
    if (ctx->asynCallback != nullptr) {
        // The callback takes the client's message and answers the client.
        ctx->asynCallback(answer, ctx->asynContext, ctx->opcode);
    } else {
        // With no callback to take the client's message, it has to be freed here.
        freeRemoteProcessMsg(ctx->asynContext);
    }
    // Must come after both branches, which still read the message and the opcode from the context.
    destoryClsAsynContext(ctx);
    CLS_MON_LOG_DBG("VORN_PROC_MUTEX: cluster monitor client receive a ack msg %d.", answer);
}
