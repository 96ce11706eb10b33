// The write-mode switch's machinery: the reason bits that keep the server in
// write-through while any reason for it remains, and the runners of the step
// tables of a change (server-wide steps without argument, per-database steps
// with the database id), which undo the steps already done when one fails.
#ifndef VORN_SERVER_STORAGE_WRITE_CTRL_H
#define VORN_SERVER_STORAGE_WRITE_CTRL_H

#include "platform/types.h"
#include "server/core/serv_flow_step.h"

// Reason bits: 1 the cluster ordered write-through, 2 this node's NVRAM is too full.
constexpr u16 VORN_WT_REASON_CLUSTER = 1;
constexpr u16 VORN_WT_REASON_NVRAM_FULL = 2;

void setVornWriteThroughInfo(u16 reason);
void delVornWriteThroughInfo(u16 reason);
// 1 when no reason but this one is set.
s32 isNeedWriteBack(u16 reason);
// 1 when this reason is set.
s32 isExistWriteThrough(u16 reason);
void clearCVornWriteThroughInfo();
u16 getVornWriteThroughInfo();

// One row of a per-database table: both actions take the database id.
struct DbWriteCtrlStep {
    s32 (*doFunc)(s32 dbId);
    s32 (*undoFunc)(s32 dbId);
    char name[SERV_FLOW_STEP_NAME_LEN];
};

// Runs the rows in order; at a failing row the undo actions of the rows before
// it run in reverse (the failed row's own undo does not). 0, or -1.
s32 processVornServWriteCtrl(const ServFlowStep *table, u32 count);
s32 processDbWriteCtrl(const DbWriteCtrlStep *table, u32 count, s32 dbId);

#endif
