/*
 * The asynchronous delete task's run and the console's rescue-task output, as
 * both delete patches of pal give them (klp_pal_async_del, and
 * klp_pal_quota_del, which refreshes one more switch). Included by a patch
 * source after its KP_BINDINGS, whose list holds PAL_ADEL_TASK_BINDINGS
 * (pal_adel_bindings.h).
 */
#ifndef PAL_ADEL_TASK_H
#define PAL_ADEL_TASK_H

#include "kernel_patches/outside/pal/pal.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"
#include "kernel_patches/klp_pal_async_del/klp_pal_async_del.h"

#define PAL_RESTRICT_TASK_ADEL 58
#define PAL_KEYWORD_LEN 32
#define PAL_SHOWTASKINFO_USAGE "ERROR: Input parameter is wrong. --pal rescue showtaskinfo <fsid>\n"

/* One run of the delete task: the switches are refreshed, then the task starts
 * unless it is restricted, already running, segregated or has nothing to do. */
static void pal_async_del_run(void (*const *refresh)(void), size_t refreshNum)
{
	static struct kp_bucket restricted;
	PAL_ADEL_INFO_S *info = &KP(g_adelInfo);
	unsigned long flags;
	CONTEXT_S *ctx;
	size_t i;

	for (i = 0; i < refreshNum; ++i)
		refresh[i]();
	if (KP(g_palRestrictTaskQuery) == NULL)
		KP(g_palRestrictTaskQuery) =
			(PAL_RESTRICT_QUERY_FN)ZULT_kallsyms_lookup_name("QUIB_GetRestrictTaskStatusSub");
	if (KP(g_palRestrictTaskQuery) != NULL &&
	    KP(g_palRestrictTaskQuery)(PAL_RESTRICT_TASK_ADEL, PAL_MID, __func__) != 0) {
		KP_LOG_LIMITED(&restricted, 75000, 25000, PAL_MID, DBG_LOG_ERR, 0,
			       "Async delete task has been restricted");
		return;
	}

	spin_lock_irqsave(&info->lock, flags);
	if (info->running) {
		spin_unlock_irqrestore(&info->lock, flags);
		return;
	}
	if (info->segregated) {
		spin_unlock_irqrestore(&info->lock, flags);
		DBG_Log(PAL_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "Async delete task is segregated.");
		return;
	}
	if (info->state != 1 || info->totalFileCount == 0) {
		spin_unlock_irqrestore(&info->lock, flags);
		return;
	}
	info->running = 1;
	spin_unlock_irqrestore(&info->lock, flags);

	ctx = allocContextAndScheduler(NULL, 4, 3, -2, PAL_MID, __func__);
	if (ctx == NULL) {
		spin_lock_irqsave(&info->lock, flags);
		info->running = 0;
		spin_unlock_irqrestore(&info->lock, flags);
		DBG_Log(PAL_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Alloc root context for adel fail");
		return;
	}
	DBG_Log(PAL_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "Async del task begin, all total file count is(%llu).",
		info->totalFileCount);
	initContextSafe(ctx, KP(asyncDelTaskNewSteps), 1);
	dispatchContextToIodWithLoc(ctx, __func__, __LINE__);
}

/* A console keyword and what it does. */
struct pal_keyword {
	const char *word;
	void (*run)(void);
};

/* Runs the row whose keyword is arg (without case); false when none is. */
static bool pal_keyword_run(const struct pal_keyword *rows, size_t n, const char *arg)
{
	size_t i;
	for (i = 0; i < n; ++i) {
		if (strncasecmp(arg, rows[i].word, PAL_KEYWORD_LEN) == 0) {
			rows[i].run();
			return true;
		}
	}
	return false;
}

/* The keywords of the delete optimisation switch (klp_pal_async_del.h). */
static void pal_adel_switch_on(void) { setAdelOptiSwitch(1); }
static void pal_adel_switch_off(void) { setAdelOptiSwitch(0); }
static void pal_adel_switch_show(void)
{
	DBG_Print("Adel optimization switch : %s.\n", getAdelOptiSwitch() ? "on" : "off");
}
#define PAL_ADEL_KEYWORDS                                                            \
	{ "adelopti_switch_on", pal_adel_switch_on },                               \
	{ "adelopti_switch_off", pal_adel_switch_off },                             \
	{ "show_adelopti_switch", pal_adel_switch_show }

static const char *pal_name_of(const char *const *names, size_t n, u32 v, const char *unknown)
{
	return v < n ? names[v] : unknown;
}

/* The rescue task of the file system the argument names. */
static void pal_rescue_show(const char *arg)
{
	static const char *const status[] = { "REL_RSC_TASK_START", "REL_RSC_TASK_STOP", "REL_RSC_TASK_BUTT" };
	static const char *const dataCheck[] = { "No", "Yes" };
	static const char *const speed[] = { "Normal", "High" };
	PAL_RESCUE_TASK_S *task;
	u64 fs;
	u32 fsId, rate = 0;
	s32 rc;

	if (ZULT_IsUnsignedNumbericStr(arg) != 0 || (fs = ZULT_StrToU64(arg)) > 0xFFFFFFFFULL) {
		DBG_Print(PAL_SHOWTASKINFO_USAGE);
		return;
	}
	fsId = (u32)fs;
	task = KP(getRelRescueTask)(fsId);
	if (task == NULL) {
		DBG_Print("ERROR: Fs %u get rescue task failed.\n", fsId);
		return;
	}
	rc = KP(getRelRescueScanDirFileRate)(fsId, &rate);
	if (rc != 0) {
		DBG_Print("ERROR: Fs %u get rescue task rate failed(%d).\n", fsId, rc);
		KP(putRelRescueTask)(task);
		return;
	}
	DBG_Print("\n");
	DBG_Print("%-16s : %u\n", "Fs ID", fsId);
	DBG_Print("%-16s : %u\n", "refCount", task->refCount);
	DBG_Print("%-16s : %s(%d)\n", "status", pal_name_of(status, ARRAY_SIZE(status), task->status, "Unknow"),
		  (s32)task->status);
	DBG_Print("%-16s : %s\n", "dataCheck", pal_name_of(dataCheck, ARRAY_SIZE(dataCheck), task->dataCheck, "Unknow"));
	DBG_Print("%-16s : %s\n", "Speed", pal_name_of(speed, ARRAY_SIZE(speed), rate, "Unknown"));
	DBG_Print("%-16s : %u\n", "Percent", task->percent);
	KP(printId)("checkDirId", task->checkDirId);
	KP(printId)("maxObjId", task->maxObjId);
	KP(printTime)("Task Start Time", task->startTime);
	KP(printTime)("Task End Time", task->endTime);
	KP(putRelRescueTask)(task);
}

#endif
