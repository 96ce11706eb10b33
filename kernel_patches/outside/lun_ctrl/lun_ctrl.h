/*
 * lun_ctrl, global space control of LUN objects on the node agent: the
 * metadata-repair background task and what its start step calls.
 */
#ifndef LUN_CTRL_H
#define LUN_CTRL_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUN_CTRL_MID 200
#define LUN_CTRL_REPAIR_CALLER 49
#define LUN_CTRL_TASK_STEP_START 5

/* The LUNs of a repair task: a count, then one LUN id each. */
typedef struct LUN_META_REPAIR_INFO_S {
	u32 count;
	u32 lunIds[];
} LUN_META_REPAIR_INFO_S;

typedef struct LUN_META_REPAIR_TASK_S {
	LUN_META_REPAIR_INFO_S *lunInfoArray;
	u32 totalLunNum;   /* both set to the count when the repairs start */
	u32 remainLunNum;
	u32 doneCount;     /* completions seen by startLunMetaRepairCb */
	s32 lastResult;
} LUN_META_REPAIR_TASK_S;

typedef void (*LUN_META_REPAIR_CB)(LUN_META_REPAIR_TASK_S *task, s32 result);
/* The repair method of "metaReliabilityOuter": starts one LUN's repair and
 * reports its end through the callback. */
typedef s32 (*LUN_META_REPAIR_FN)(u32 lunId, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb);

extern LUN_META_REPAIR_FN g_poolMrSvcLunCtrlOp;
void spaceScheduleThread(unsigned long *start, u32 limit);
void startLunMetaRepairCb(LUN_META_REPAIR_TASK_S *task, s32 result);
s32 startLunMetaRepairBgrTask(LUN_META_REPAIR_TASK_S *task);
s32 startLunMetaRepairBgrTask_original(LUN_META_REPAIR_TASK_S *task);

/* Stand-in bookkeeping: yield points passed. */
extern u32 g_lunCtrlYields;

#ifdef __cplusplus
}
#endif

#endif
