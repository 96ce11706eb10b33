/*
 * klp_lun_ctrl_meta_repair: the start step of the metadata-repair background
 * task yields between LUNs and resolves the repair method afresh for each LUN;
 * a LUN whose method is not available completes at once with result 0.
 */
#include "kernel_patches/outside/lun_ctrl/lun_ctrl.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

#define LUN_CTRL_BINDINGS(X) X(spaceScheduleThread) X(startLunMetaRepairCb) X(g_poolMrSvcLunCtrlOp)
KP_BINDINGS(LUN_CTRL_BINDINGS);

#define REPAIR_YIELD_JIFFIES 100
#define BEGIN_LOG_WINDOW 15000
#define BEGIN_LOG_BURST 3

static void meta_repair_assert(const char *assertion, u32 line)
{
	DBG_Log(LUN_CTRL_MID, DBG_LOG_CRI, "startLunMetaRepairBgrTask", line, 0, "Assert fail: (%s)", assertion);
	BUG();
}

s32 startLunMetaRepairBgrTask(LUN_META_REPAIR_TASK_S *task)
{
	static struct kp_bucket begin_bucket;
	unsigned long start;
	u32 i, count;

	if (task == NULL)
		meta_repair_assert("NULL != task", 3542);
	showTaskStep(task, LUN_CTRL_TASK_STEP_START, __func__, 3544);
	KP_LOG_LIMITED(&begin_bucket, (u64)BEGIN_LOG_BURST * BEGIN_LOG_WINDOW, BEGIN_LOG_WINDOW, LUN_CTRL_MID,
		       DBG_LOG_INFO, 0, "OBJ_FLOW: Begin to start Lun meta repair task.");
	start = jiffies;
	if (task->lunInfoArray == NULL)
		meta_repair_assert("NULL != lunInfoArray", 3551);

	count = task->lunInfoArray->count;
	task->totalLunNum = count;
	task->remainLunNum = count;
	for (i = 0; i < count; ++i) {
		/* Every lookup is still stored for the rest of lun_ctrl, but this
		 * LUN is started with the method this lookup returned: the shared
		 * slot may be rewritten by another task between test and call. */
		LUN_META_REPAIR_FN method;

		KP(spaceScheduleThread)(&start, REPAIR_YIELD_JIFFIES);
		method = (LUN_META_REPAIR_FN)lookupIntfMethod("metaReliabilityOuter", "startLunMetaRepairTask",
							      LUN_CTRL_REPAIR_CALLER, 0);
		KP(g_poolMrSvcLunCtrlOp) = method;
		if (method != NULL)
			method(task->lunInfoArray->lunIds[i], task, KP(startLunMetaRepairCb));
		else
			KP(startLunMetaRepairCb)(task, 0);
	}
	return 0;
}

#include "kernel_patches/env/kp_patch.h"

KP_LIVEPATCH("lun_ctrl", KP_REPLACE_FIRST(startLunMetaRepairBgrTask));
