/*
 * Moves the server, or a single database, between write-back and write-through by running tables
 * of steps, each step paired with the function that undoes it. The monitor's operations turn a
 * record's code into a reason bit, pick an action from the run mode (0 to 4), and change the bit
 * once that action has succeeded. Server-wide tables go through runServ and per-database tables
 * through runDb; each holds its own lock for the whole run and publishes the table it is working
 * on.
 */
#include "server/storage/write_mode/write_mode.h"

#include <string.h>

#include <iterator>
#include <mutex>

#include "server/core/serv_facts.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/storage_log.h"
#include "server/storage/write_mode/write_mode_steps.h"

// The order matters: requests and processors are stopped before the files are copied, and the copy
// comes before the store pools open, because it replaces the store file by a rename and a pool
// opened earlier would keep the old file. Versions are aligned after the copy and before anything
// resumes. The dirty flag comes last, so it is written only when every other row has succeeded.
const ServFlowStep s_vornServWriteThrough[10] = {
    {hangVornServWriteCacheInst, resumeVornServWriteCacheInst, "hung instance"},
    {hangAllDbProcessorStep, wakeupAllDbProcessorStep, "hung io"},
    {setVornServWt, setVornServWb, "set serv write through"},
    {refreshWriteCacheDiskDbFile, nullptr, "sync db to disk"},
    {ntfPaxosToWt, ntfPaxosToWb, "notify paxos"},
    {initWriteCacheInstDiskConn, finiWriteCacheInstDiskConn, "init disk conn"},
    {initAllDbSnapshotVersionOfDisk, nullptr, "init snapshot"},
    {resumeVornServWriteCacheInst, hangVornServWriteCacheInst, "recovery instance"},
    {wakeupAllDbProcessorStep, hangAllDbProcessorStep, "recovery io"},
    {setLocalWtDirtyFlag, nullptr, "set local node dirty flag"},
};

// Rows 4 and 6 act only in an undo: they bring the store copies back into
// step with NVRAM before the write-through state is restored.
const ServFlowStep s_vornServWriteBack[10] = {
    {hangVornServWriteCacheInst, resumeVornServWriteCacheInst, "hung instance"},
    {hangAllDbProcessorStep, wakeupAllDbProcessorStep, "hang io"},
    {setVornServWb, setVornServWt, "set serv write back"},
    {ntfPaxosToWb, ntfPaxosToWt, "notify paxos"},
    {nullptr, initAllDbSnapshotVersionOfDisk, "init snapshot"},
    {finiWriteCacheInstDiskConn, initWriteCacheInstDiskConn, "fini disk conn"},
    {nullptr, refreshWriteCacheDiskDbFile, "sync db to nvram"},
    {resumeVornServWriteCacheInst, hangVornServWriteCacheInst, "recovery instance"},
    {wakeupAllDbProcessorStep, hangAllDbProcessorStep, "recovery io"},
    {setLocalWbDirtyFlag, nullptr, "set dirty flag"},
};

// For a node that is already in write-back: nothing is paused or moved, and only the dirty flags
// are written.
const ServFlowStep s_vornMirrWriteBack[1] = {
    {setLocalWbDirtyFlag, nullptr, "set dirty flag"},
};

// Row 1 needs no undo of its own, because resumeDbWriteCacheInst, the undo of row 0, also wakes
// the processors that row 1 hung. Run mode, cluster write mode and dirty flags are not touched
// here.
const DbWriteCtrlStep s_dbWriteThrough[7] = {
    {hangDbWriteCacheInst, resumeDbWriteCacheInst, "hung instance"},
    {hangDbProcessorStep, nullptr, "hung io"},
    {refreshDbWriteCacheDiskDbFile, nullptr, "sync db to disk"},
    {ntfPaxosInstToWt, ntfPaxosInstToWb, "notify paxos"},
    {initDbInstDiskConn, finiDbInstDiskConn, "init disk conn"},
    {initDbSnapshotVersionOfDisk, nullptr, "init snapshot version"},
    {resumeDbWriteCacheInst, nullptr, "recovery io"},
};

// Differs from s_dbWriteBack only in the notify row, which here moves the log of database 0 as
// well.
const DbWriteCtrlStep s_businessDbWriteBack[5] = {
    {hangDbWriteCacheInst, resumeDbWriteCacheInst, "hung instance"},
    {hangDbProcessorStep, nullptr, "hung io"},
    {ntfPaxosInstToWbOfBusinessDb, ntfPaxosInstToWt, "notify paxos"},
    {finiDbInstDiskConn, nullptr, "fini disk conn"},
    {resumeDbWriteCacheInst, nullptr, "recovery io"},
};

// For database 0 the notify row returns 0 without moving anything, so that log stays on disk while
// the other rows still run.
const DbWriteCtrlStep s_dbWriteBack[5] = {
    {hangDbWriteCacheInst, resumeDbWriteCacheInst, "hung instance"},
    {hangDbProcessorStep, nullptr, "hung io"},
    {ntfPaxosInstToWb, ntfPaxosInstToWt, "notify paxos"},
    {finiDbInstDiskConn, nullptr, "fini disk conn"},
    {resumeDbWriteCacheInst, nullptr, "recovery io"},
};

namespace {

// Any code other than these two counts as the NVRAM-full reason in the operation that reads it.
constexpr u64 kOpWriteBackCluster = 20;
constexpr u64 kOpWriteThroughCluster = 22;
// Highest valid run mode; it also sizes the action tables, 4 + 1 = 5 rows for modes 0 to 4.
constexpr u32 kRunModeMirrorWriteBack = 4;
constexpr u16 kClsWriteThrough = 2;

// The change in progress of each kind; one change of a kind at a time.
std::mutex s_servWriteCtrlLock;
// Null between runs; touched only while s_servWriteCtrlLock is held.
const ServFlowStep *s_vornServWriteCtrl = nullptr;
u32 s_vornServWriteCtrlNum = 0;
std::mutex s_dbWriteCtrlLock;
// Guarded by its own lock, so changes of two databases run one after the other.
const DbWriteCtrlStep *s_dbWriteCtrl = nullptr;
u32 s_dbWriteCtrlNum = 0;

// N is deduced from the array, so the row count cannot disagree with the table:
// s_vornMirrWriteBack gives 1.
template <size_t N>
s32 runServ(const ServFlowStep (&table)[N])
{
    // Held while all the steps and their undo run. The mutex is not recursive, so no step may
    // start another server-wide change.
    std::lock_guard<std::mutex> guard(s_servWriteCtrlLock);
    s_vornServWriteCtrl = table;
    s_vornServWriteCtrlNum = (u32)N;
    s32 ret = processVornServWriteCtrl(s_vornServWriteCtrl, s_vornServWriteCtrlNum);
    s_vornServWriteCtrl = nullptr;
    s_vornServWriteCtrlNum = 0;
    return ret;
}

template <size_t N>
s32 runDb(const DbWriteCtrlStep (&table)[N], s32 dbId)
{
    std::lock_guard<std::mutex> guard(s_dbWriteCtrlLock);
    s_dbWriteCtrl = table;
    s_dbWriteCtrlNum = (u32)N;
    s32 ret = processDbWriteCtrl(s_dbWriteCtrl, s_dbWriteCtrlNum, dbId);
    s_dbWriteCtrl = nullptr;
    s_dbWriteCtrlNum = 0;
    return ret;
}

// The operation code of a monitor operation record, or false when the
// record is too short to hold one.
bool operationCode(const void *data, u32 dataLen, u64 *code)
{
    if (data == nullptr || dataLen < sizeof(u64)) {
        VORN_LOG_WARN("VORN_WRITE_CTRL: param is NULL.");
        return false;
    }
    // Copied instead of read through a cast, since the record may not be aligned for a u64.
    memcpy(code, data, sizeof(u64));
    return true;
}

// What a write-mode operation does in each run mode (0 to 4): its log line
// and the table it runs, if any.
struct ModeAction {
    const char *line;
    bool warn;
    // Null means there is nothing to run, which counts as success.
    s32 (*run)();
};

constexpr const char *kDiskModeLine = "VORN_WRITE_CTRL: disk mode, no need to change through.";
constexpr const char *kWriteBackDoneLine = "VORN_WRITE_CTRL: cur mode has changed to write back, no need to change.";
constexpr const char *kWriteThroughLine = "VORN_WRITE_CTRL: vorn serv process write through.";

// Mode 1 runs the full table. Modes 2 to 4 log that no change is needed but still run the mirror
// table for its dirty flags.
const ModeAction kWriteBackByMode[kRunModeMirrorWriteBack + 1] = {
    {kDiskModeLine, false, nullptr},
    {"VORN_WRITE_CTRL: vorn serv process write back.", true, processServWriteBack},
    {kWriteBackDoneLine, false, processMirrWriteBack},
    {kWriteBackDoneLine, false, processMirrWriteBack},
    {kWriteBackDoneLine, false, processMirrWriteBack},
};

const ModeAction kWriteThroughByMode[kRunModeMirrorWriteBack + 1] = {
    {kDiskModeLine, false, nullptr},
    {"VORN_WRITE_CTRL: serv has changed to write through, no need to change through.", false, nullptr},
    {kWriteThroughLine, true, processServWriteThrough},
    {kWriteThroughLine, true, processServWriteThrough},
    {"VORN_WRITE_CTRL: morrior node no need to write through.", false, nullptr},
};

s32 runByMode(const ModeAction (&table)[kRunModeMirrorWriteBack + 1])
{
    // Read once, so the value checked is the value used as the index.
    u32 mode = vornServFacts().runMode();
    if (mode > kRunModeMirrorWriteBack) {
        VORN_LOG_WARN("VORN_WRITE_CTRL: cur mode(%d) error.", (int)mode);
        return -1;
    }
    const ModeAction &action = table[mode];
    if (action.warn) {
        VORN_LOG_WARN("%s", action.line);
    } else {
        VORN_LOG_INFO("%s", action.line);
    }
    return action.run != nullptr ? action.run() : 0;
}

}  // namespace

s32 processServWriteThrough() { return runServ(s_vornServWriteThrough); }
s32 processServWriteBack() { return runServ(s_vornServWriteBack); }
s32 processMirrWriteBack() { return runServ(s_vornMirrWriteBack); }
s32 processDbWriteThrough(s32 dbId) { return runDb(s_dbWriteThrough, dbId); }
s32 processDbWriteBack(s32 dbId) { return runDb(s_dbWriteBack, dbId); }
s32 processCfgWriteThrough() { return runDb(s_dbWriteThrough, 0); }
s32 processCfgWriteBackInStartSep() { return runDb(s_businessDbWriteBack, 0); }

s32 processVornWriteThrough()
{
    return vornServFacts().clsWriteMode() == kClsWriteThrough ? processServWriteThrough() : 0;
}

// On a node that is not a standby, a finished run sets the cluster mode to 1, so calling this
// again returns 0 at once.
s32 processVornWriteBack() { return vornServFacts().clsWriteMode() == kClsWriteThrough ? processServWriteBack() : 0; }

s32 chgServToWriteBack(void *data, u32 dataLen)
{
    u64 code = 0;
    if (!operationCode(data, dataLen, &code)) {
        return -1;
    }
    // Code 20 stands for the cluster reason, while 28, for instance, falls to the NVRAM-full one.
    u16 reason = code == kOpWriteBackCluster ? VORN_WT_REASON_CLUSTER : VORN_WT_REASON_NVRAM_FULL;
    if (isNeedWriteBack(reason) != 1) {
        // Another reason keeps the server in write-through.
        delVornWriteThroughInfo(reason);
        VORN_LOG_INFO("VORN_WRITE_CTRL: cur write through info %u, no need to change.",
                      (u32)getVornWriteThroughInfo());
        return 0;
    }
    s32 ret = runByMode(kWriteBackByMode);
    // After a failed change the bit stays, because the undo has put the server back into
    // write-through.
    if (ret == 0) {
        delVornWriteThroughInfo(reason);
    }
    return ret;
}

s32 chgServToWriteThrough(void *data, u32 dataLen)
{
    u64 code = 0;
    if (!operationCode(data, dataLen, &code)) {
        return -1;
    }
    u16 reason = code == kOpWriteThroughCluster ? VORN_WT_REASON_CLUSTER : VORN_WT_REASON_NVRAM_FULL;
    // The bit is set also in the modes where nothing had to change.
    s32 ret = runByMode(kWriteThroughByMode);
    // A failed change, or a run mode above 4, returns -1 and records no reason.
    if (ret == 0) {
        setVornWriteThroughInfo(reason);
    }
    return ret;
}
