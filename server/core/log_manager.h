// The housekeeping thread: on a tick of 10 ms it watches the NVRAM fill ratio
// (limiting requests in flight and asking for write-through or write-back),
// removes consensus logs no longer needed and deletes degraded databases. Its
// jobs run only between the start-work row "proc delete log" and its undo.
#ifndef VORN_SERVER_CORE_LOG_MANAGER_H
#define VORN_SERVER_CORE_LOG_MANAGER_H

#include "platform/types.h"

#define VORN_NVRAM_DEVICE "/dev/nvram_adapter"
#define VORN_RAID_DEVICE "/dev/md200"
#define VORN_MOUNT_TABLE "/proc/self/mounts"

constexpr u32 VORN_MON_OP_WRITE_BACK_LOCAL = 28;
constexpr u32 VORN_MON_OP_WRITE_THROUGH_LOCAL = 29;
constexpr u32 VORN_RATIO_WRITE_THROUGH_REASON = 2;
// A queued write-mode operation not seen done after this many ticks is queued
// again (the operation may have failed on the monitor client's worker).
constexpr u64 VORN_WRITE_MODE_OP_RETRY_TICKS = 6000;

typedef void (*LogManagerJob)(void);
struct LogManagerCtrlRow {
    u64 period;
    LogManagerJob job;
    // When set, a test cluster may shorten the period through the server's
    // environment: this variable's value in seconds. Never set on a real node.
    const char *testPeriodSetting = nullptr;
};
extern const LogManagerCtrlRow logManagerCtrl[5];

struct CurReqCtrlConditionRow {
    u16 lower;
    u16 upper;
    u16 maxReqNum;
    bool (*test)(const CurReqCtrlConditionRow *row, u64 ratio);
    void (*action)(u16 maxReqNum);
};
extern const CurReqCtrlConditionRow curReqCtrlCondition[4];

s32 initLogManager();
s32 exitLogManager();
s32 startHandleLogDelete();
s32 stopHandleLogDelete();
s32 checkMediaRatio(const char *device, u64 *ratio);
s32 getWriteCacheRatio(u64 *ratio);
s32 getDiskRatio(u64 *ratio);
void processHandleCheckNvramRatio();
void processHandleCheckReqCtrl();
void processHandleWriteThtoughCtrl();
void processHandleLogDelete();
void processHandleDegradeDb();
// The period in ticks of a row: its own, or the seconds of its test setting.
u64 logManagerRowPeriod(const LogManagerCtrlRow &row);
// Runs the jobs due at one tick of the housekeeping thread.
void logManagerRunTick(u64 tick);
// The write-mode operation still awaited (0, 28 or 29).
u32 getLogManagerPendingWriteModeOp();

#endif
