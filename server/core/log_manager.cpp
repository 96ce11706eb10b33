/*
 * Runs periodic housekeeping on one background thread. Each pass gives a tick count to
 * logManagerRunTick, which calls the table's jobs that are due, and then sleeps one tick. Most of
 * the jobs act on how full the NVRAM file system is: they delete logs, set the request limit or
 * queue a change of write mode. initLogManager must come first and leaves the thread waiting;
 * startHandleLogDelete sets it running, stopHandleLogDelete parks it again, and exitLogManager
 * waits for its end.
 */
#include "server/core/log_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/mount_table.h"
#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/core/cls_info.h"
#include "server/core/core_seam.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/req_ctrl.h"
#include "server/core/serv_state.h"
#include "server/core/storage_ops.h"

namespace {
// The lower bound belongs to the band and the upper does not, so neighbouring rows never both
// match: 70 falls in the 70 to 80 row.
bool inBand(const CurReqCtrlConditionRow *row, u64 ratio) { return row->lower <= ratio && ratio < row->upper; }
}  // namespace

// Periods are in ticks, 100 to the second: 50 is half a second, 6000 a minute and 30000 five
// minutes. Jobs due on the same tick run in row order.
const LogManagerCtrlRow logManagerCtrl[5] = {
    {50, processHandleCheckNvramRatio},
    {50, processHandleCheckReqCtrl},
    {50, processHandleWriteThtoughCtrl},
    {6000, processHandleLogDelete, "VORN_TEST_LOG_DELETE_PERIOD_S"},
    {30000, processHandleDegradeDb, "VORN_TEST_DEGRADE_PERIOD_S"},
};

// The fuller the NVRAM, the smaller the number handed to the action: a ratio of 75 gives 30, one
// of 85 gives 20.
const CurReqCtrlConditionRow curReqCtrlCondition[4] = {
    {0, 70, 31, inBand, handleCurReqCtrl},
    {70, 80, 30, inBand, handleCurReqCtrl},
    {80, 90, 20, inBand, handleCurReqCtrl},
    {90, 100, 10, inBand, handleCurReqCtrl},
};

namespace {
// Guards the posted wake-up and the running flag; the one condition variable serves both the
// thread's waits and the wait in exitLogManager.
std::mutex s_lmLock;
std::condition_variable s_lmWake;
bool g_vornServLogManagerSem = false;  // a posted wake-up not yet taken
// Atomic because the loop tests both flags without taking the lock.
std::atomic<bool> g_logManagerTRunFlag{false};
std::atomic<bool> g_logManagerThreadExitFlag{false};
bool s_lmThreadRunning = false;
std::atomic<u64> s_lmTick{0};

std::mutex s_pendingLock;
u32 s_pendingOp = 0;
u64 s_pendingSince = 0;

// Waits for a posted wake-up, or for the exit flag.
void waitWake()
{
    std::unique_lock<std::mutex> guard(s_lmLock);
    // The predicate covers spurious wake-ups and a post made before the wait began, which would
    // otherwise be lost.
    s_lmWake.wait(guard, [] { return g_vornServLogManagerSem || g_logManagerThreadExitFlag.load(); });
    g_vornServLogManagerSem = false;
}

void *logManagerProcThread(void *)
{
    // Holds the new thread back until it is started or told to exit.
    waitWake();
    u64 tick = 0;
    while (!g_logManagerThreadExitFlag.load()) {
        // While stopped, the thread sleeps on the condition instead of polling. A wake-up left
        // over from an earlier start only costs one more turn of the loop, and the tick count goes
        // on from where it was.
        if (!g_logManagerTRunFlag.load()) {
            waitWake();
            continue;
        }
        logManagerRunTick(tick);
        vornSleepTicks(1);
        // Ticks count passes, so time spent inside jobs stretches the real interval.
        tick++;
        s_lmTick.store(tick);
    }
    VORN_LOG_ERR("Log manager process thread has been exited.");
    // Clearing the flag and notifying under the lock is what releases exitLogManager.
    std::lock_guard<std::mutex> guard(s_lmLock);
    s_lmThreadRunning = false;
    s_lmWake.notify_all();
    return nullptr;
}

// The directory where the device's file system is mounted (last mount wins).
// The platform keeps the kernel's mount table and reads it again only when
// the mounts change: the ratio jobs ask several times a second.
bool findMountPoint(const char *device, std::string &mountPoint)
{
    return zult::findMountPoint(vornSeamPath(VORN_MOUNT_TABLE), device, &mountPoint);
}

// True means only that the operation was queued; its effect shows later through the storage's
// write-through reason.
bool queueWriteModeOp(u32 opcode)
{
    return vornMonitorClient().addClsMonOpToQueue(VORN_MON_CLIENT_MODULE_ID, nullptr, opcode, nullptr, 0) == 0;
}
}  // namespace

s32 initLogManager()
{
    {
        std::lock_guard<std::mutex> guard(s_lmLock);
        g_vornServLogManagerSem = false;
        g_logManagerTRunFlag.store(false);
        g_logManagerThreadExitFlag.store(false);
        // Set before the thread exists, so that an exit called straight after init waits for it.
        s_lmThreadRunning = true;
    }
    if (ZULT_CreateThread(logManagerProcThread, nullptr, nullptr) != 0) {
        std::lock_guard<std::mutex> guard(s_lmLock);
        // Without this, exitLogManager would wait forever for a thread that was never created.
        s_lmThreadRunning = false;
        VORN_LOG_ERR("Fail to create thread for process resolution on server!");
        return -1;
    }
    return 0;
}

s32 exitLogManager()
{
    std::unique_lock<std::mutex> guard(s_lmLock);
    // Set under the lock so that a thread between testing its predicate and going to sleep can't
    // miss the notification. A pass already under way is finished first.
    g_logManagerThreadExitFlag.store(true);
    s_lmWake.notify_all();
    // Nobody may be left waiting once the fini has returned.
    s_lmWake.wait(guard, [] { return !s_lmThreadRunning; });
    return 0;
}

s32 startHandleLogDelete()
{
    // The run flag goes up before the wake-up is posted; otherwise the woken thread could still
    // see it down and park again.
    g_logManagerTRunFlag.store(true);
    std::lock_guard<std::mutex> guard(s_lmLock);
    g_vornServLogManagerSem = true;
    s_lmWake.notify_all();
    return 0;
}

s32 stopHandleLogDelete()
{
    // Returns at once; a pass already under way still finishes.
    g_logManagerTRunFlag.store(false);
    return 0;
}

s32 checkMediaRatio(const char *device, u64 *ratio)
{
    if (device == nullptr || ratio == nullptr) {
        return -1;
    }
    std::string mountPoint;
    if (!findMountPoint(device, mountPoint)) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "VORN_RATIO:Fail to check mem ratio, device(%s) not mounted.", device);
        return -1;
    }
    struct statvfs st {};
    if (vornSeamStatvfs(mountPoint.c_str(), &st) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "VORN_RATIO:Fail to check mem ratio, statvfs(%s) failed.",
                       mountPoint.c_str());
        return -1;
    }
    // The percentage of the file system in use, rounded up, as df shows it.
    u64 used = (u64)(st.f_blocks - st.f_bfree);
    // Blocks that are free but reserved for privileged users count neither as used nor as
    // available.
    u64 total = used + (u64)st.f_bavail;
    // Adding total - 1 rounds up: 601 used of 1000 gives 61099 / 1000 = 61, while exactly 600
    // gives 60. An empty total gives 0 instead of a division by zero.
    u64 value = total == 0 ? 0 : (used * 100 + total - 1) / total;
    *ratio = value;
    VORN_LOG_LIMIT(20, DBG_LOG_DEBUG, "VORN_RATIO:mem ratio is %llu", (unsigned long long)value);
    return 0;
}

s32 getWriteCacheRatio(u64 *ratio) { return checkMediaRatio(VORN_NVRAM_DEVICE, ratio); }
s32 getDiskRatio(u64 *ratio) { return checkMediaRatio(VORN_RAID_DEVICE, ratio); }

void processHandleCheckNvramRatio()
{
    u64 ratio = 0;
    // From 60 percent on, logs are deleted at this job's half-second pace instead of once a
    // minute. The server state check in processHandleLogDelete still applies.
    if (getWriteCacheRatio(&ratio) != 0 || ratio < 60) {
        return;
    }
    VORN_LOG_DBG("VORN_RATIO:mem ratio is %llu", (unsigned long long)ratio);
    processHandleLogDelete();
}

void processHandleCheckReqCtrl()
{
    u64 ratio = 0;
    if (getWriteCacheRatio(&ratio) != 0) {
        return;
    }
    for (const auto &row : curReqCtrlCondition) {
        if (row.test(&row, ratio)) {
            row.action(row.maxReqNum);
            return;
        }
    }
}

// Asks for write-through from 90 percent and for write-back below 70. In between the mode stays as
// it is, so a ratio wavering around one limit doesn't switch it to and fro.
void processHandleWriteThtoughCtrl()
{
    bool reason = vornStorage().isExistWriteThrough(VORN_RATIO_WRITE_THROUGH_REASON);
    u64 ratio = 0;
    if (getWriteCacheRatio(&ratio) != 0) {
        return;
    }
    u64 tick = s_lmTick.load();
    std::lock_guard<std::mutex> guard(s_pendingLock);
    // A queued operation is done once the reason shows its effect; one awaited
    // too long is given up so that it can be asked for again.
    if ((s_pendingOp == VORN_MON_OP_WRITE_THROUGH_LOCAL && reason) ||
        (s_pendingOp == VORN_MON_OP_WRITE_BACK_LOCAL && !reason) ||
        (s_pendingOp != 0 && tick - s_pendingSince >= VORN_WRITE_MODE_OP_RETRY_TICKS)) {
        s_pendingOp = 0;
    }
    u32 wanted = 0;
    if (ratio >= 90 && !reason) {
        wanted = VORN_MON_OP_WRITE_THROUGH_LOCAL;
    } else if (ratio < 70 && reason) {
        wanted = VORN_MON_OP_WRITE_BACK_LOCAL;
    }
    // An operation still awaited is not queued a second time, though this job runs every 50 ticks.
    if (wanted == 0 || s_pendingOp == wanted) {
        return;
    }
    // A failed send records nothing as pending, so the next run tries again.
    if (!queueWriteModeOp(wanted)) {
        if (wanted == VORN_MON_OP_WRITE_THROUGH_LOCAL) {
            VORN_LOG_ERR("VORN_WRITE_CTRL: send write through failed ratio: %llu", (unsigned long long)ratio);
        } else {
            VORN_LOG_ERR("VORN_WRITE_CTRL: send write back failed ratio: %llu", (unsigned long long)ratio);
        }
        return;
    }
    s_pendingOp = wanted;
    s_pendingSince = tick;
}

// Gives 0 while no operation is awaited.
u32 getLogManagerPendingWriteModeOp()
{
    std::lock_guard<std::mutex> guard(s_pendingLock);
    return s_pendingOp;
}

void processHandleLogDelete()
{
    u16 state = getVornServState();
    // Logs are removed only in these two server states; in others the call does nothing, and a
    // later run tries again.
    if (state != VORN_NORMAL_STATE && state != VORN_UPGRADE_STATE) {
        VORN_LOG_DBG("VORN server state {%u} is not normal, do not delete log now.", (u32)state);
        return;
    }
    VORN_LOG_DBG("VORN server clear log now, vornServerState=%u.", (u32)state);
    if (vornStorage().removeAllDiskDbPaxosLogs() != 0) {
        VORN_LOG_ERR("get all instance info fail.");
        VORN_LOG_WARN("process db log delete failed.");
    }
}

void processHandleDegradeDb()
{
    (void)vornStorage().vornProcessDegradeDb();
}

u64 logManagerRowPeriod(const LogManagerCtrlRow &row)
{
    // The environment is read on every pass, so a changed setting takes effect without a restart.
    const char *text = row.testPeriodSetting != nullptr ? getenv(row.testPeriodSetting) : nullptr;
    if (text == nullptr) {
        return row.period;
    }
    char *end = nullptr;
    // "30" becomes 3000 ticks, while "", "5x", "0" and "90000" keep the row's period.
    unsigned long seconds = strtoul(text, &end, 10);
    // A value that is not a whole number of seconds up to a day keeps the
    // row's own period.
    return end != text && *end == '\0' && seconds > 0 && seconds <= 86400 ? (u64)seconds * 100 : row.period;
}

void logManagerRunTick(u64 tick)
{
    // Stored before the jobs run because the write-mode job measures how long an operation has
    // been pending against it.
    s_lmTick.store(tick);
    for (const auto &row : logManagerCtrl) {
        u64 period = logManagerRowPeriod(row);
        // Tick 0 runs each row, and a period of 0 means that tick only, which also avoids a modulo
        // by zero. With the table's own periods, tick 6000 runs the first four rows and tick 50
        // the first three.
        if (period == 0 ? tick == 0 : tick % period == 0) {
            row.job();
        }
    }
}
