/*
 * klp_pal_async_del: asynchronous deletes of large files truncate through a
 * ten-step table while the "AdelOptiSwitch" optimisation is on: the highest
 * written logical offset bounds how much of a file above 100 GiB is truncated,
 * and the object size is set once the data is freed. The switch is kept in the
 * configuration, re-read on every 183rd run of the delete task, and set and
 * shown by "pal rescue showtaskinfo".
 */
#include "kernel_patches/outside/pal/pal.h"
#include "kernel_patches/klp_pal_async_del/klp_pal_async_del.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/klp_pal_async_del/pal_adel_bindings.h"

/* One list names the space layer's functions and data used here, and KP_BINDINGS expands it.
   Everything the code reaches as KP(name) has its row in this list, so a new KP() use needs a new
   row. */
#define PAL_BINDINGS(X)                                                              \
	PAL_ADEL_TASK_BINDINGS(X)                                                   \
	X(allocTrucateHandle)                                                       \
	X(holdTrucateBonus)                                                         \
	X(holdTrucateBonusCheck)                                                    \
	X(dirtyTrucateBonus)                                                        \
	X(modifyTrucateFileSize)                                                    \
	X(trucateFlowCtrl)                                                          \
	X(trucateFlowCtrlCheck)                                                     \
	X(doVaaiDereserve)                                                          \
	X(doVaaiDereserveCheck)                                                     \
	X(trucateObjectImpl)                                                        \
	X(commitTrucateHandle)                                                      \
	X(commitTrucateHandleCheck)                                                 \
	X(adelTruncateObjectActions)                                                \
	X(g_adelTruncSize)                                                          \
	X(palRttEnd)                                                                \
	X(writeGetPalBonus)

KP_BINDINGS(PAL_BINDINGS);
#include "kernel_patches/klp_pal_async_del/pal_adel_task.h"

#define ADEL_SECTION "SPECIFICATION"
#define ADEL_KEY "AdelOptiSwitch"
#define ADEL_REFRESH_EVERY 183
#define ADEL_CLAMP_ABOVE 107374182400ULL /* 100 GiB */
/* The cast makes the constant a negative s32, the same type as result->code, so the two compare
   equal without a sign mismatch. */
#define ADEL_ALLOC_FAILED ((s32)0x8000AE8C)

/* Step ids of the truncation tables. */
enum {
	/* These ids match the first column of the tables, not the row position: id 10 stands in row 3
	   and id 11 in row 8. A jump takes the id, while adel_fill_new_actions below works with row
	   positions. */
	STEP_MODIFY_FILE_SIZE = 3,
	STEP_COMMIT_HANDLE = 7,
	STEP_GET_LOGIC_SIZE = 10,
	STEP_SET_OBJECT_SIZE = 11,
};

/* Copy in memory of the configured value. setAdelOptiSwitch and updateAdelOptiCfg write it, and
   freeBigData reads it once per round, so a change takes effect with the next round and not within
   a running one. */
static u8 g_adelOptiSwitch;
u64 g_adelOptiCfgCnt;
EXPORT_SYMBOL_GPL(g_adelOptiCfgCnt);

u8 getAdelOptiSwitch(void)
{
	return g_adelOptiSwitch;
}
EXPORT_SYMBOL_GPL(getAdelOptiSwitch);

/* The configuration is written first and the copy in memory only after that succeeded. In the
   other order a failed store would leave the new value in memory until a later refresh read the
   old one and turned it back. */
void setAdelOptiSwitch(u8 on)
{
	char text[257];
	u8 old = g_adelOptiSwitch;
	s32 rc;
	snprintf(text, sizeof(text), "%u", on);
	rc = ECONF_ModifyConfig(ADEL_SECTION, ADEL_KEY, text);
	if (rc != 0) {
		DBG_Print("Set adelopti switch to %d failed, result(%d).\n", on, rc);
		return;
	}
	g_adelOptiSwitch = on;
	DBG_Print("Set adelopti switch from %d to %d success.\n", old, on);
	DBG_Log(PAL_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Set adelopti switch from %d to %d success.", old, on);
}
EXPORT_SYMBOL_GPL(setAdelOptiSwitch);

/*
 * A value that does not convert (the converter answers all ones in the low 32
 * bits) is a configuration error like a missing item: the switch stays as it
 * is, so a garbled file never turns the optimisation on.
 */
void updateAdelOptiCfg(void)
{
	CST_ITEM_S item;
	u64 value;
	u8 on;

	/* The counter goes up before the test, so the first read comes on call 183 and the next on
	   call 366. Until then the switch keeps its initial 0 unless it is set by command. */
	if (++g_adelOptiCfgCnt % ADEL_REFRESH_EVERY != 0)
		return;
	memset(&item, 0, sizeof(item));
	/* Here 0 means that the item was not found, the reverse of ECONF_ModifyConfig above, where 0
	   is success. */
	if (CST_GetItem(ADEL_SECTION, ADEL_KEY, &item) == 0) {
		DBG_Log(PAL_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Get adelopti switch failed.");
		return;
	}
	value = ZULT_StrToU64(item.value);
	if ((u32)value == 0xFFFFFFFFu) {
		DBG_Log(PAL_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Convert adelopti switch (%s) failed.", item.value);
		return;
	}
	DBG_Log(PAL_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "adelopti switch : %u", (u32)value);
	/* Reduced to 0 or 1 before the comparison, so a configured 5 while the switch is already 1
	   counts as no change and logs no update. */
	on = value != 0;
	if (on != g_adelOptiSwitch) {
		DBG_Log(PAL_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Update adelopti correct switch from %d to %d.",
			g_adelOptiSwitch, (s32)value);
		g_adelOptiSwitch = on;
	}
}
EXPORT_SYMBOL_GPL(updateAdelOptiCfg);

void asyncDelTaskNew(void)
{
	/* The refresh is handed to the task as a hook and counts on each run, even on one that finds
	   no work or is held back. */
	static void (*const refresh[])(void) = { updateAdelOptiCfg };
	pal_async_del_run(refresh, ARRAY_SIZE(refresh));
}

s32 dirtyTrucateBonusCheckNew(CONTEXT_S *ctx);
s32 adelTruncateGetMaxLogicOffset(CONTEXT_S *ctx);
s32 adelTruncateGetMaxLogicOffsetCheck(CONTEXT_S *ctx);
s32 trucateObjectImplCheckNew(CONTEXT_S *ctx);
s32 adelTruncateSetObjectSize(CONTEXT_S *ctx);
s32 adelTruncateSetObjectSizeCheck(CONTEXT_S *ctx);

/* Rows whose functions are the space layer's are filled when the patch binds
 * (their addresses are known only then). */
static CONTEXT_STEP_S adelTruncateObjectNewActions[10] = {
	{ 0, "FS_TRUCATE_ALLOC_HANDLE", NULL, NULL },
	{ 1, "FS_TRUCATE_HOLD_BONUS", NULL, NULL },
	{ 2, "FS_TRUCATE_DIRTY_BONUS", NULL, dirtyTrucateBonusCheckNew },
	{ 10, "FS_TRUCATE_GET_LOGIC_SIZE", adelTruncateGetMaxLogicOffset, adelTruncateGetMaxLogicOffsetCheck },
	{ 3, "FS_TRUCATE_MODIFY_FILE_SIZE", NULL, NULL },
	{ 4, "FS_TRUCATE_FLOW_CTRL", NULL, NULL },
	{ 5, "FS_TRUCATE_DERESERVE", NULL, NULL },
	{ 6, "FS_TRUCATE_OBJECT_IMPL", NULL, trucateObjectImplCheckNew },
	{ 11, "FS_TRUCATE_SET_OBJECT_SIZE", adelTruncateSetObjectSize, adelTruncateSetObjectSizeCheck },
	{ 7, "FS_TRUCATE_COMMIT_HANDLE", NULL, NULL },
};

/* Indexes are row positions, so moving a row in the table means changing them here. Rows 2 and 7
   get only their action, because this patch has its own checks for them, and rows 3 and 8 are
   wholly its own. Repeating the call stores the same addresses again. */
static void adel_fill_new_actions(void)
{
	CONTEXT_STEP_S *t = adelTruncateObjectNewActions;
	t[0].action = KP(allocTrucateHandle);
	t[1].action = KP(holdTrucateBonus);
	t[1].check = KP(holdTrucateBonusCheck);
	t[2].action = KP(dirtyTrucateBonus);
	t[4].action = KP(modifyTrucateFileSize);
	t[5].action = KP(trucateFlowCtrl);
	t[5].check = KP(trucateFlowCtrlCheck);
	t[6].action = KP(doVaaiDereserve);
	t[6].check = KP(doVaaiDereserveCheck);
	t[7].action = KP(trucateObjectImpl);
	t[9].action = KP(commitTrucateHandle);
	t[9].check = KP(commitTrucateHandleCheck);
}

/* The bonus is released (counted as statistic 444) and forgotten. */
static void adel_release_bonus(PAL_TRUNC_PRIV_S *p)
{
	volsIncStartCountIntf(444, 11);
	releaseSpcObjectBonusImpl(p->bonus);
	volsIncBackCountIntf(444, 11, 0);
	/* p->attr was obtained from this bonus, so the steps here finish with the attributes before
	   they release it. */
	p->bonus = NULL;
}

/* Ends the context with code: bonus released, handle cancelled. */
static s32 adel_end(PAL_TRUNC_PRIV_S *p, s32 code)
{
	p->result->code = code;
	adel_release_bonus(p);
	cancelSpcHandleImpl(p->handle);
	p->handle = NULL;
	return CONTEXT_END;
}

/* Runs after the bonus has been marked dirty. On success it fetches the attributes that the later
   steps work on and goes to the logical-size step, so that the size is settled before the file
   size is modified. */
s32 dirtyTrucateBonusCheckNew(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	PAL_ATTR_S *attr;
	u64 objSize;

	volsIncBackCountIntf(445, 11, p->dirtyResult);
	KP(palRttEnd)(ctx, 321);
	if (p->dirtyResult != 0) {
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR,
			     "When FS(FS%u) trucate file object(ID %llu), dirty bonus fail(errcode %d).", p->fsId,
			     p->item->objId, p->dirtyResult);
		return adel_end(p, p->dirtyResult);
	}
	attr = KP(writeGetPalBonus)(p->bonus, 1);
	if (attr == NULL) {
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR,
			     "When FS(FS%u) trucate file object(ID %llu), get vnode attr fail(errcode %d).", p->fsId,
			     p->item->objId, -1);
		return adel_end(p, -1);
	}
	p->attr = attr;
	if (attr->flags & (1ULL << 62))
		enableSpcHandleUsingRsvCapacity(p->handle, 4);
	objSize = getSpcObjectSize(p->item->objSet, p->item->objId);
	/* The larger of file and object size counts: a file of 2 GiB whose object has 4 GiB is
	   truncated from 4 GiB. This has to come before the clamp in the next step, which it would
	   otherwise undo. */
	if (objSize > attr->size)
		attr->size = objSize;
	gotoStepSafe(ctx, STEP_GET_LOGIC_SIZE);
	return CONTEXT_GO_ON;
}

/* Starts the query and waits; the check below runs once the answer is in. The request lies in the
   context's private data because it must outlive this call. */
s32 adelTruncateGetMaxLogicOffset(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	p->offsetReq.objSet = p->item->objSet;
	p->offsetReq.objId = p->item->objId;
	/* Preset to failure, so a request that ends without writing its result is not taken for a
	   valid offset of 0. */
	p->offsetReq.result = -1;
	getObjectMaxLogicOffset(&p->offsetReq, &p->offsetReq.result, ctx);
	return CONTEXT_WAIT;
}

s32 adelTruncateGetMaxLogicOffsetCheck(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	PAL_ATTR_S *attr = p->attr;

	/* A failed query is only logged and the size stays as it was. Otherwise a size strictly above
	   the limit is lowered, never raised: 200 GiB with data up to 1 GiB becomes 1 GiB, while
	   exactly 100 GiB stays. */
	if (p->offsetReq.result != 0)
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR, "Get max logic offset (objset 0x%p, id %llu) failed %d.",
			     p->offsetReq.objSet, p->offsetReq.objId, p->offsetReq.result);
	else if (attr->size > ADEL_CLAMP_ABOVE && p->offsetReq.maxLogicOffset < attr->size)
		attr->size = p->offsetReq.maxLogicOffset;

	/* The first pass records the size after the clamp as the amount to truncate, and goes on even
	   when it is 0. On a later pass a directory (file type bits 0x4000) or an empty file ends the
	   work with done set and code 0. */
	if (p->item->progress == 0) {
		p->truncSize = attr->size;
	} else if ((attr->mode & 0xF000) == 0x4000 || attr->size == 0) {
		p->result->done = 1;
		return adel_end(p, 0);
	}
	gotoStepSafe(ctx, STEP_MODIFY_FILE_SIZE);
	return CONTEXT_GO_ON;
}

s32 trucateObjectImplCheckNew(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	volsIncBackCountIntf(450, 11, p->implResult);
	KP(palRttEnd)(ctx, 323);
	if (p->implResult != 0) {
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR,
			     "When FS(FS%u) trucate file object(ID %llu), free spc object data fail(errcode %d).",
			     p->fsId, p->item->objId, p->implResult);
		return adel_end(p, p->implResult);
	}
	/* The size step comes before the commit because it needs the handle that is still open. */
	gotoStepSafe(ctx, STEP_SET_OBJECT_SIZE);
	return CONTEXT_GO_ON;
}

/* Sets the object to the size left after this round's chunk. An object size left higher would be
   picked up on the next pass, where dirtyTrucateBonusCheckNew takes the larger of the two sizes. */
s32 adelTruncateSetObjectSize(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	p->setSizeReq.objSet = p->item->objSet;
	p->setSizeReq.handle = p->handle;
	p->setSizeReq.objId = p->item->objId;
	p->setSizeReq.size = p->attr->size;
	p->setSizeReq.mode = 3;
	p->setSizeReq.result = -1;
	setObjectSizeImpl(&p->setSizeReq, &p->setSizeReq.result, ctx);
	return CONTEXT_WAIT;
}

/* A failure here is logged but does not cancel the handle: the data of this round is already
   freed, and the commit still follows. The bonus is released at this point because adel_end is not
   reached on this path. */
s32 adelTruncateSetObjectSizeCheck(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	if (p->setSizeReq.result != 0)
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR, "Set objectSize (objset 0x%p, id %llu) failed %d.",
			     p->setSizeReq.objSet, p->setSizeReq.objId, p->setSizeReq.result);
	adel_release_bonus(p);
	gotoStepSafe(ctx, STEP_COMMIT_HANDLE);
	return CONTEXT_GO_ON;
}

/* Runs one round of truncation as a child context of parent and reports through result, which must
   stay valid until the parent is resumed. */
void freeBigData(PAL_DEL_ITEM_S *item, PAL_DEL_RESULT_S *result, CONTEXT_S *parent)
{
	/* Read once, because context size and table must agree. With two reads, a switch turned on in
	   between could run the ten steps in the smaller context. */
	bool opti = g_adelOptiSwitch != 0;
	CONTEXT_S *ctx = allocContextFromParent(parent, opti ? PAL_TRUNC_NEW_CTX_SIZE : PAL_TRUNC_CTX_SIZE, -2,
						PAL_MID, __func__);
	PAL_TRUNC_PRIV_S *p;

	if (ctx == NULL) {
		PAL_FLOW_LOG(PAL_PRINT_ADEL, DBG_LOG_ERR, "Module(Async Del) Alloc context fail (fsid : %u )",
			     item->fsId);
		result->value = 0;
		result->code = ADEL_ALLOC_FAILED;
		/* With no child context to resume the parent, it has to be called back here, or it would
		   go on waiting. */
		callbackContext(parent);
		return;
	}
	p = getDataSafe(ctx);
	p->item = item;
	p->result = result;
	p->fsId = item->fsId;
	p->itemValue = item->value;
	p->chunkSize = KP(g_adelTruncSize);
	/* Cleared before the context starts, since the steps write code and done into the same result. */
	result->code = 0;
	result->value = 0;
	result->done = 0;
	if (opti) {
		adel_fill_new_actions();
		initContextSafe(ctx, adelTruncateObjectNewActions, ARRAY_SIZE(adelTruncateObjectNewActions));
	} else {
		/* The length is written out because this table is the space layer's; it holds the eight
		   steps with ids 0 to 7. */
		initContextSafe(ctx, KP(adelTruncateObjectActions), 8);
	}
	executeContextWithLoc(ctx, __func__, __LINE__);
}

static const struct pal_keyword s_adel_keywords[] = { PAL_ADEL_KEYWORDS };

void showRelTaskInformationCmd(int argc, char **argv)
{
	if (argc != 1 || argv == NULL || argv[0] == NULL) {
		DBG_Print(PAL_SHOWTASKINFO_USAGE);
		return;
	}
	/* Keywords are tried first; an argument that is none of them goes on to pal_rescue_show as a
	   file system id. */
	if (pal_keyword_run(s_adel_keywords, ARRAY_SIZE(s_adel_keywords), argv[0]))
		return;
	pal_rescue_show(argv[0]);
}

/* The larger contexts of the ten-step table hold both requests. */
_Static_assert(sizeof(PAL_TRUNC_PRIV_S) <= PAL_TRUNC_NEW_CTX_SIZE, "truncation data above its context");

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("asyncDelTaskNew");
KP_LIVEPATCH("pal", KP_REPLACE_FIRST(freeBigData), KP_REPLACE(asyncDelTaskNew), KP_REPLACE(showRelTaskInformationCmd));
