/*
 * klp_pal_quota_del: a quota is not deleted while a quota query runs on its
 * file system (with the quota optimisation on); the delete task refreshes both
 * optimisation switches; "pal rescue showtaskinfo" sets and shows them. Loaded
 * after klp_pal_async_del, whose switch calls it uses; where both replace a
 * function, this module's version is the one in force.
 */
#include "kernel_patches/outside/pal/pal.h"
#include "kernel_patches/klp_pal_async_del/klp_pal_async_del.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/klp_pal_async_del/pal_adel_bindings.h"

#define PAL_BINDINGS(X)                                                              \
	PAL_ADEL_TASK_BINDINGS(X)                                                   \
	X(parseQuotaIdStr)                                                          \
	X(deleteQuotaSteps)                                                         \
	X(getMaxFsIdNumber)
KP_BINDINGS(PAL_BINDINGS);
#include "kernel_patches/klp_pal_async_del/pal_adel_task.h"

#define QUOTA_REFUSED ((s32)0x8000AE96)
#define QUOTA_ALLOC_FAILED ((s32)0x8000AE8C)
#define QUOTA_NO_FS 0xFFFFu

void asyncDelTaskNew(void)
{
	static void (*const refresh[])(void) = { updateAdelOptiCfg, updateQuotaOptiCfg };
	pal_async_del_run(refresh, ARRAY_SIZE(refresh));
}

/* The code goes to the caller's result record and the caller goes on. */
static void quota_answer(PAL_QUOTA_RESULT_S *result, CONTEXT_S *parent, s32 code)
{
	result->code = code;
	callbackContext(parent);
}

/*
 * Whether a quota query runs on the file system. The id comes with the request:
 * the array is read only for ids the space layer has, and a higher one has no
 * query running.
 */
static bool quota_query_running(u64 fsId)
{
	u32 index = (u32)(fsId & 0xFFFFu);
	if (index == QUOTA_NO_FS || index >= KP(getMaxFsIdNumber)())
		return false;
	return queryQuotaArray[index] != 0;
}

void deletePalQuota(PAL_QUOTA_DEL_REQ_S *req, PAL_QUOTA_RESULT_S *result, CONTEXT_S *parent)
{
	u32 first = 57867, second = 4, qtreeId = 0;
	u64 fsId = 0;
	PAL_QUOTA_DEL_PRIV_S *p;
	CONTEXT_S *ctx;
	s32 rc;

	if (req == NULL || req->quotaId == NULL) {
		PAL_FLOW_LOG(PAL_PRINT_QUOTA, DBG_LOG_ERR, "Delete quota req is NULL.");
		quota_answer(result, parent, QUOTA_REFUSED);
		return;
	}
	rc = KP(parseQuotaIdStr)(req->quotaId, &first, &fsId, &qtreeId, &second);
	if (rc != 0) {
		PAL_FLOW_LOG(PAL_PRINT_QUOTA, DBG_LOG_ERR, "Quota ID string is invalid.");
		quota_answer(result, parent, rc);
		return;
	}
	if (g_QuotaOptiSwitch && quota_query_running(fsId)) {
		PAL_FLOW_LOG(PAL_PRINT_QUOTA, DBG_LOG_ERR, "Do not delete quota when querying quotas. fsId(%llu) qtreeId(%u)",
			     fsId & 0xFFFFu, qtreeId);
		quota_answer(result, parent, QUOTA_REFUSED);
		return;
	}
	ctx = allocContextFromParent(parent, PAL_QUOTA_CTX_SIZE, -2, PAL_MID, __func__);
	if (ctx == NULL) {
		PAL_FLOW_LOG(PAL_PRINT_QUOTA, DBG_LOG_ERR, "Alloc context failed.");
		quota_answer(result, parent, QUOTA_ALLOC_FAILED);
		return;
	}
	p = getDataSafe(ctx);
	p->req = req;
	p->result = result;
	p->quotaId = req->quotaId;
	p->obj = req->obj;
	p->inner = req->obj != NULL ? req->obj->inner : NULL;
	p->qtreeId = qtreeId;
	p->fsId = fsId;
	p->first = first;
	p->second = second;
	initContextSafe(ctx, KP(deleteQuotaSteps), 3);
	executeContextWithLoc(ctx, __func__, __LINE__);
}

static void quota_switch_on(void) { setQuotaOptiSwitch(1); }
static void quota_switch_off(void) { setQuotaOptiSwitch(0); }
static void quota_switch_show(void)
{
	DBG_Print("Quota optimization switch : %s.\n", getQuotaOptiSwitch() ? "on" : "off");
}
static const struct pal_keyword s_switch_keywords[] = {
	PAL_ADEL_KEYWORDS,
	{ "quotaopti_switch_on", quota_switch_on },
	{ "quotaopti_switch_off", quota_switch_off },
	{ "show_quotaopti_switch", quota_switch_show },
};

void checkPatchSwitch(int argc, char **argv, int *notMatched);
void checkPatchSwitch(int argc, char **argv, int *notMatched)
{
	if (argc < 1 || argv == NULL || argv[0] == NULL ||
	    !pal_keyword_run(s_switch_keywords, ARRAY_SIZE(s_switch_keywords), argv[0]))
		*notMatched = 1;
}

void showRelTaskInformationCmd(int argc, char **argv)
{
	int notMatched = 0;
	if (argc != 1 || argv == NULL || argv[0] == NULL) {
		DBG_Print(PAL_SHOWTASKINFO_USAGE);
		return;
	}
	checkPatchSwitch(argc, argv, &notMatched);
	if (!notMatched)
		return;
	pal_rescue_show(argv[0]);
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("asyncDelTaskNew");
KP_LIVEPATCH("pal", KP_REPLACE(asyncDelTaskNew), KP_REPLACE(showRelTaskInformationCmd), KP_REPLACE(deletePalQuota));
