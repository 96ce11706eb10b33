/*
 * lun_ctrl (stand-in): the yield point, the per-LUN completion and the
 * original start step of the metadata-repair task, which looks the repair
 * method up once for the whole list.
 */
#include "kernel_patches/outside/lun_ctrl/lun_ctrl.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

#ifdef __KERNEL__
#include <linux/sched.h>
#endif

LUN_META_REPAIR_FN g_poolMrSvcLunCtrlOp;
u32 g_lunCtrlYields;

/* Yields once limit jiffies have passed since *start, and starts again. */
KP_STANDIN void spaceScheduleThread(unsigned long *start, u32 limit)
{
	g_lunCtrlYields++;
	if (jiffies - *start < limit)
		return;
#ifdef __KERNEL__
	cond_resched();
#endif
	*start = jiffies;
}

KP_STANDIN void startLunMetaRepairCb(LUN_META_REPAIR_TASK_S *task, s32 result)
{
	task->doneCount++;
	task->lastResult = result;
	if (task->remainLunNum > 0)
		task->remainLunNum--;
}

KP_STANDIN s32 KP_ORIGINAL(startLunMetaRepairBgrTask)(LUN_META_REPAIR_TASK_S *task)
{
	u32 i;
	KP_ORIGINAL_CALLED();
	task->totalLunNum = task->remainLunNum = task->lunInfoArray->count;
	g_poolMrSvcLunCtrlOp = (LUN_META_REPAIR_FN)lookupIntfMethod("metaReliabilityOuter", "startLunMetaRepairTask",
								     LUN_CTRL_REPAIR_CALLER, 0);
	for (i = 0; i < task->lunInfoArray->count; ++i) {
		if (g_poolMrSvcLunCtrlOp != NULL)
			g_poolMrSvcLunCtrlOp(task->lunInfoArray->lunIds[i], task, startLunMetaRepairCb);
		else
			startLunMetaRepairCb(task, 0);
	}
	return 0;
}

#ifdef __KERNEL__
/* Three LUNs without the repair interface: each completes at once with 0; the
 * replacement also records the task's step. */
static LUN_META_REPAIR_TASK_S s_task;
static void call_start(void)
{
	static struct {
		u32 count;
		u32 ids[3];
	} lunList = { 3, { 7, 8, 9 } };
	memset(&s_task, 0, sizeof(s_task));
	s_task.lunInfoArray = (LUN_META_REPAIR_INFO_S *)&lunList;
	startLunMetaRepairBgrTask(&s_task);
}
static const kp_standin_call s_lun_ctrl_calls[] = { call_start };

static const char *lun_ctrl_trigger(void)
{
	static char buf[32];
	u32 steps = g_kservicesTaskStep.calls;
	const char *answer = kp_run_calls(s_lun_ctrl_calls, ARRAY_SIZE(s_lun_ctrl_calls), buf, sizeof(buf));
	if (s_task.doneCount != 3 || s_task.remainLunNum != 0)
		return "completions wrong";
	if (strcmp(answer, "patched") == 0 && g_kservicesTaskStep.calls == steps)
		return "step not recorded";
	return answer;
}
KP_STANDIN_TRIGGER(lun_ctrl_trigger);

static int __init lun_ctrl_init(void) { return 0; }
static void __exit lun_ctrl_exit(void) {}
module_init(lun_ctrl_init);
module_exit(lun_ctrl_exit);
MODULE_LICENSE("GPL");
#endif
