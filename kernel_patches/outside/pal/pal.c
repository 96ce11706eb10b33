/*
 * pal (stand-in): the file-system space layer as far as its patches call it:
 * slow-status records, the notify hash, the truncation steps of asynchronous
 * deletes (each leaves its id in a trace), the rescue task, quotas, and the
 * originals of the replaced functions, which count their calls so the trigger
 * can tell who answered.
 */
#include "kernel_patches/outside/pal/pal.h"
#include "kernel_patches/outside/pal/pal_readdir.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* The stand-in keeps the object's signatures; many of its functions need
 * fewer of their arguments than the real ones. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

PAL_PRINT_CTRL_S g_palFlowPrint[PAL_PRINT_CLASSES];
/* In nanoseconds, as setSlowTime takes it; pal_standin_init sets 100000000, which is 100 ms. */
u64 g_slowTime;
u64 g_slowMutiple;
u64 g_lastNormalAvTime;
u64 g_normalTime;
u64 g_normalNum;
u32 g_leaseReqNum;
u32 g_palMaxFsIdNumber;
u8 g_palCheckSlowFsSwitch;
PAL_SLOW_FS_S g_palSlowFs[PAL_FS_IDS];
u8 g_palSlowFsPresent[PAL_FS_IDS];
PAL_DENTRY_CACHE_S g_palDentryCache;
PAL_NOTIFY_INFO_S g_notifyInfo;
u32 MY_PID;
/* One bit per node id, read by isNodeNormal; the initial 0xFF makes nodes 0 to 7 normal and 8 to
   63 not. */
u64 g_palNodeNormalMap;
/* A non-zero value here, or in g_palInsertNotifyResult, makes the matching helper return it
   without doing its work, so a caller's error path can be run on demand. */
s32 g_palAllocNotifyResult;
s32 g_palInsertNotifyResult;
/* Entries allocated and not yet freed; pal_trigger compares it before and after a failed
   registration to find a leak. */
int g_palNotifyEntriesLive;
u32 g_palTriggerRuns;
PAL_ADEL_INFO_S g_adelInfo;
/* The most one truncation round takes off a file; trunc_fill copies it into the round, so a change
   made later applies from the next round. */
u64 g_adelTruncSize;
PAL_RESTRICT_QUERY_FN g_palRestrictTaskQuery;
/* The single bonus, and so the single file size, that the truncation steps work on; set attr.size
   before starting a delete. */
PAL_BONUS_S g_palBonus;
static SPC_HANDLE_S s_handle;
/* Forced outcomes of the dirty step and of the object step; non-zero makes the check paired with
   that step end the round with this code. */
s32 g_palDirtyResult;
s32 g_palImplResult;
/* Ids of the truncation steps in the order they ran. A full round leaves 0 to 7, so 32 slots hold
   four rounds; later ids are dropped. */
u32 g_palStepTrace[32];
u32 g_palStepTraceNum;
u32 g_palAsyncDelRuns;
PAL_RESCUE_TASK_S g_palRescueTask;
u8 g_palRescueTaskPresent;
s32 g_palRescueRateResult;
u32 g_palRescueRate;
u8 g_QuotaOptiSwitch;
EXPORT_SYMBOL_GPL(g_QuotaOptiSwitch);
/* Indexed by file-system id; non-zero while a quota query runs there. */
u8 queryQuotaArray[PAL_FS_IDS];
EXPORT_SYMBOL_GPL(queryQuotaArray);
u32 g_palQuotaCfgUpdates;
u32 g_palQuotaDeleted;

/* Puts all the shared state back to its starting values. It has to run before the notify buckets
   or the delete lock are used, because it initialises their spinlocks and list heads. */
void pal_standin_init(void)
{
	int i;
	g_palFlowPrint[PAL_PRINT_ADEL] = (PAL_PRINT_CTRL_S){ 5, 10 };
	g_palFlowPrint[PAL_PRINT_QUOTA] = (PAL_PRINT_CTRL_S){ 5, 10 };
	g_palFlowPrint[PAL_PRINT_READDIR] = (PAL_PRINT_CTRL_S){ 5, 10 };
	pal_readdir_standin_init();
	g_slowTime = 100000000ULL;
	g_slowMutiple = 5;
	g_lastNormalAvTime = g_normalTime = g_normalNum = 0;
	g_leaseReqNum = 10;
	g_palMaxFsIdNumber = PAL_FS_IDS;
	g_palCheckSlowFsSwitch = 1;
	memset(g_palSlowFs, 0, sizeof(g_palSlowFs));
	memset(g_palSlowFsPresent, 0, sizeof(g_palSlowFsPresent));
	memset(&g_palDentryCache, 0, sizeof(g_palDentryCache));
	memset(&g_notifyInfo, 0, sizeof(g_notifyInfo));
	/* This has to follow the memset of g_notifyInfo, which would otherwise wipe the list heads and
	   leave NULL links for list_add_tail to follow. */
	for (i = 0; i < PAL_NOTIFY_BUCKETS; ++i) {
		INIT_LIST_HEAD(&g_notifyInfo.hash[i].head);
		spin_lock_init(&g_notifyInfo.hash[i].lock.lock);
	}
	g_notifyInfo.notifySwitch = 1;
	MY_PID = PAL_MID;
	g_palNodeNormalMap = 0xFF;
	g_palAllocNotifyResult = g_palInsertNotifyResult = 0;
	g_palNotifyEntriesLive = 0;
	g_palTriggerRuns = 0;
	memset(&g_adelInfo, 0, sizeof(g_adelInfo));
	spin_lock_init(&g_adelInfo.lock);
	g_adelTruncSize = 1ULL << 30;
	g_palRestrictTaskQuery = NULL;
	memset(&g_palBonus, 0, sizeof(g_palBonus));
	memset(&s_handle, 0, sizeof(s_handle));
	g_palDirtyResult = g_palImplResult = 0;
	g_palStepTraceNum = 0;
	g_palAsyncDelRuns = 0;
	memset(&g_palRescueTask, 0, sizeof(g_palRescueTask));
	g_palRescueTaskPresent = 0;
	g_palRescueRateResult = 0;
	g_palRescueRate = 0;
	g_QuotaOptiSwitch = 0;
	memset(queryQuotaArray, 0, sizeof(queryQuotaArray));
	g_palQuotaCfgUpdates = g_palQuotaDeleted = 0;
}

/* ---- Slow file-system detection ---- */
KP_STANDIN u32 getMaxFsIdNumber(void)
{
	/* Capped at the array size, so ids below the returned number can index g_palSlowFs and
	   g_palSlowFsPresent even when the configured number is larger. */
	return g_palMaxFsIdNumber < PAL_FS_IDS ? g_palMaxFsIdNumber : PAL_FS_IDS;
}

KP_STANDIN u8 getSpaceCheckSlowFsSwitch(void)
{
	return g_palCheckSlowFsSwitch;
}

/* NULL for another kind, for an id at or above the limit, or for a file system with no record. The
   range test comes before the presence lookup, which it keeps inside the array. */
KP_STANDIN void *getPalDynConnMem(u32 kind, u32 fsId)
{
	if (kind != PAL_DYN_SLOW_FS || fsId >= getMaxFsIdNumber() || !g_palSlowFsPresent[fsId])
		return NULL;
	return &g_palSlowFs[fsId];
}

KP_STANDIN void setSlowTime(u64 ns) { g_slowTime = ns; }
KP_STANDIN u64 getSlowTime(void) { return g_slowTime; }
KP_STANDIN u64 getSlowMutiple(void) { return g_slowMutiple; }

/* Before the patch: the samples are dropped. */
KP_STANDIN void KP_ORIGINAL(updateSlowFs)(PAL_SLOW_FS_S *fs)
{
	KP_ORIGINAL_CALLED();
	/* Counts and total time are cleared together, since an average taken from a mix of old and new
	   values would be meaningless. */
	fs->comeReqNum = fs->outReqNum = 0;
	fs->totalTime = 0;
}

KP_STANDIN void KP_ORIGINAL(updateSlowFsTask)(void)
{
	u32 i;
	KP_ORIGINAL_CALLED();
	if (!getSpaceCheckSlowFsSwitch())
		return;
	for (i = 0; i < getMaxFsIdNumber(); ++i) {
		/* Ids may have gaps, so a missing record is skipped and does not end the scan. */
		PAL_SLOW_FS_S *fs = getPalDynConnMem(PAL_DYN_SLOW_FS, i);
		if (fs != NULL)
			KP_ORIGINAL(updateSlowFs)(fs);
	}
}

/* ---- Dentry cache and console numbers ---- */
KP_STANDIN PAL_DENTRY_CACHE_S *getDentryCache(void) { return &g_palDentryCache; }

KP_STANDIN s32 palGetParamU64(const char *text, u64 *value)
{
	/* Zero from the check means the text is a plain unsigned number. */
	if (ZULT_IsUnsignedNumbericStr(text) != 0)
		return -1;
	*value = ZULT_StrToU64(text);
	/* All ones counts as a failed conversion, so 18446744073709551615 cannot be entered; *value
	   has been overwritten by then even though -1 is returned. */
	return *value == ~0ULL ? -1 : 0;
}

KP_STANDIN s32 palGetParamU32(const char *text, u32 *value)
{
	/* Parsed into a local so that *value stays untouched on failure; 4294967295 is accepted,
	   4294967296 is refused. */
	u64 v;
	if (palGetParamU64(text, &v) != 0 || v > 0xFFFFFFFFULL)
		return -1;
	*value = (u32)v;
	return 0;
}

KP_STANDIN void KP_ORIGINAL(showPalDentryInfoCmd)(int argc, char **argv)
{
	KP_ORIGINAL_CALLED();
	DBG_Print("Dentry Cache(addr=%p,size=%u) Info:\n", (void *)&g_palDentryCache,
		  (u32)sizeof(g_palDentryCache));
}

/* ---- Change-notify registration ---- */
KP_STANDIN bool isNodeNormal(u16 nid)
{
	/* The range test guards the shift, as shifting a 64-bit value by 64 or more is undefined in C. */
	return nid < 64 && (g_palNodeNormalMap >> nid) & 1;
}

/* On success the caller owns the entry until insertEntry2NotifyList links it; on failure *entry is
   not written. The forced result is tested before allocating, so that path has nothing to free. */
KP_STANDIN s32 allocAndInitNotifyEntry(PAL_NOTIFY_REG_REQ_S *req, PAL_NOTIFY_ENTRY_S **entry, u32 remote)
{
	PAL_NOTIFY_ENTRY_S *e;
	if (g_palAllocNotifyResult != 0)
		return g_palAllocNotifyResult;
	/* Atomic allocation, because remoteRegNotifyEntry calls this with the bucket's lock held and
	   must not sleep. */
	e = (PAL_NOTIFY_ENTRY_S *)kzalloc(sizeof(*e), GFP_ATOMIC);
	if (e == NULL)
		return -12;
	INIT_LIST_HEAD(&e->node);
	e->fsId = req->fsId;
	e->fid = req->fid;
	e->mask = req->mask;
	e->srcCtrlId = req->srcCtrlId;
	e->notifyId = req->notifyId;
	e->flag = req->flag;
	e->fsBitMap = req->fsBitMap;
	/* The bucket is fixed here from the notify id, and insertEntry2NotifyList trusts it as an
	   index without checking it again. */
	e->bucket = (u32)(req->notifyId % PAL_NOTIFY_BUCKETS);
	g_palNotifyEntriesLive++;
	*entry = e;
	return 0;
}

/* Links the entry at the tail of its bucket. The caller must hold that bucket's write lock, and
   still owns the entry when a non-zero code comes back. */
KP_STANDIN s32 insertEntry2NotifyList(PAL_NOTIFY_ENTRY_S *entry)
{
	if (g_palInsertNotifyResult != 0)
		return g_palInsertNotifyResult;
	list_add_tail(&entry->node, &g_notifyInfo.hash[entry->bucket].head);
	return 0;
}

/* Does not unlink: an entry that is on a bucket list must be taken off first, or the list keeps a
   pointer to freed memory. NULL is ignored and leaves the live count alone. */
KP_STANDIN void freeNotifyEntry(PAL_NOTIFY_ENTRY_S *entry)
{
	if (entry == NULL)
		return;
	g_palNotifyEntriesLive--;
	kfree(entry);
}

KP_STANDIN void palRttBegin(CONTEXT_S *ctx, u32 id) {}
KP_STANDIN void palRttEnd(CONTEXT_S *ctx, u32 id) {}

/* Before the patch: every registration adds an entry. */
KP_STANDIN s32 KP_ORIGINAL(remoteRegNotifyEntry)(CONTEXT_S *ctx)
{
	PAL_NOTIFY_REG_PRIV_S *priv = getDataSafe(ctx);
	PAL_NOTIFY_BUCKET_S *b = &g_notifyInfo.hash[priv->hashIndex % PAL_NOTIFY_BUCKETS];
	PAL_NOTIFY_ENTRY_S *e = NULL;
	s32 rc;
	KP_ORIGINAL_CALLED();
	rc = allocAndInitNotifyEntry(priv->req, &e, 1);
	if (rc == 0) {
		rc = insertEntry2NotifyList(e);
		if (rc != 0)
			freeNotifyEntry(e);
	}
	/* The step is entered with this bucket's write lock already held and releases it on success
	   and failure alike; the outcome travels in priv->answer, while the return value just ends the
	   context. */
	asyncWriteUnlock(&b->lock);
	priv->answer = rc;
	priv->answered = 1;
	return CONTEXT_END;
}

static s32 trigger_notify_step(CONTEXT_S *ctx)
{
	g_palTriggerRuns++;
	/* Marks the task as no longer running. */
	g_notifyInfo.triggerRunning = 0;
	return CONTEXT_GO_ON;
}
CONTEXT_STEP_S triggerNotifyTaskSteps[1] = { { 0, "TRIGGER_NOTIFY", trigger_notify_step, NULL } };

KP_STANDIN void KP_ORIGINAL(triggerNotifyTask)(void)
{
	KP_ORIGINAL_CALLED();
}

/* ---- Truncation steps of asynchronous deletes ---- */
static PAL_TRUNC_PRIV_S *trunc_step(CONTEXT_S *ctx, u32 id)
{
	/* Only the actions come through here; the paired checks read the private data directly, so
	   each executed step leaves one id. */
	if (g_palStepTraceNum < ARRAY_SIZE(g_palStepTrace))
		g_palStepTrace[g_palStepTraceNum++] = id;
	return (PAL_TRUNC_PRIV_S *)getDataSafe(ctx);
}

/* Ends the context with code: bonus released, handle cancelled. */
static s32 trunc_fail(PAL_TRUNC_PRIV_S *p, s32 code)
{
	/* The code is stored before the context ends, so the parent finds it when it resumes. Both
	   pointers are cleared so that nothing later can use a released bonus or a cancelled handle. */
	p->result->code = code;
	releaseSpcObjectBonusImpl(p->bonus);
	p->bonus = NULL;
	cancelSpcHandleImpl(p->handle);
	p->handle = NULL;
	return CONTEXT_END;
}

KP_STANDIN s32 allocTrucateHandle(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 0);
	/* One static handle serves each round in turn, so what the previous round left in it is
	   cleared first. */
	memset(&s_handle, 0, sizeof(s_handle));
	p->handle = &s_handle;
	return CONTEXT_GO_ON;
}

KP_STANDIN s32 holdTrucateBonus(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 1);
	p->bonus = &g_palBonus;
	return CONTEXT_GO_ON;
}

KP_STANDIN s32 holdTrucateBonusCheck(CONTEXT_S *ctx)
{
	/* Without a bonus there is no attribute record to work on, so the round ends with -1 before
	   the dirty step. */
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	return p->bonus != NULL ? CONTEXT_GO_ON : trunc_fail(p, -1);
}

KP_STANDIN s32 dirtyTrucateBonus(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 2);
	p->dirtyResult = g_palDirtyResult;
	return CONTEXT_GO_ON;
}

KP_STANDIN PAL_ATTR_S *writeGetPalBonus(PAL_BONUS_S *bonus, u32 write)
{
	return bonus != NULL ? &bonus->attr : NULL;
}

/* The space layer's own check: the size to truncate to is the file's size. */
KP_STANDIN s32 dirtyTrucateBonusCheck(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	if (p->dirtyResult != 0)
		return trunc_fail(p, p->dirtyResult);
	/* Later steps use p->attr without testing it; this check is what guarantees it is set before
	   modifyTrucateFileSize runs. */
	p->attr = writeGetPalBonus(p->bonus, 1);
	if (p->attr == NULL)
		return trunc_fail(p, -1);
	if (p->item->progress == 0)
		p->truncSize = p->attr->size;
	return CONTEXT_GO_ON;
}

/* One chunk comes off the file. */
KP_STANDIN s32 modifyTrucateFileSize(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 3);
	u64 size = p->attr->size;
	/* Stops at 0 instead of wrapping the unsigned size: with a chunk of 1073741824, a size of
	   3221225472 becomes 2147483648, and a size of 4096 becomes 0. */
	p->attr->size = size > p->chunkSize ? size - p->chunkSize : 0;
	return CONTEXT_GO_ON;
}

KP_STANDIN s32 trucateFlowCtrl(CONTEXT_S *ctx) { trunc_step(ctx, 4); return CONTEXT_GO_ON; }
KP_STANDIN s32 trucateFlowCtrlCheck(CONTEXT_S *ctx) { return CONTEXT_GO_ON; }
KP_STANDIN s32 doVaaiDereserve(CONTEXT_S *ctx) { trunc_step(ctx, 5); return CONTEXT_GO_ON; }
KP_STANDIN s32 doVaaiDereserveCheck(CONTEXT_S *ctx) { return CONTEXT_GO_ON; }

KP_STANDIN s32 trucateObjectImpl(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 6);
	p->implResult = g_palImplResult;
	return CONTEXT_GO_ON;
}

KP_STANDIN s32 trucateObjectImplCheck(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = getDataSafe(ctx);
	return p->implResult == 0 ? CONTEXT_GO_ON : trunc_fail(p, p->implResult);
}

/* The round is committed: the result tells how far the file got. */
KP_STANDIN s32 commitTrucateHandle(CONTEXT_S *ctx)
{
	PAL_TRUNC_PRIV_S *p = trunc_step(ctx, 7);
	/* Marks the item as started, so dirtyTrucateBonusCheck does not take the size again in a later
	   round. */
	p->item->progress = 1;
	p->result->code = 0;
	p->result->value = p->attr->size;
	/* Done only once the size is 0. A file of two and a half chunks therefore needs three rounds,
	   and until then value tells the caller how much is left. */
	p->result->done = p->attr->size == 0;
	releaseSpcObjectBonusImpl(p->bonus);
	p->bonus = NULL;
	return CONTEXT_GO_ON;
}

KP_STANDIN s32 commitTrucateHandleCheck(CONTEXT_S *ctx) { return CONTEXT_GO_ON; }

/* Each row pairs an action with the check for its outcome, or NULL where there is nothing to
   check. Order matters: the bonus must be held before it is dirtied, and attr is found by the
   dirty check before the size changes. */
CONTEXT_STEP_S adelTruncateObjectActions[8] = {
	{ 0, "FS_TRUCATE_ALLOC_HANDLE", allocTrucateHandle, NULL },
	{ 1, "FS_TRUCATE_HOLD_BONUS", holdTrucateBonus, holdTrucateBonusCheck },
	{ 2, "FS_TRUCATE_DIRTY_BONUS", dirtyTrucateBonus, dirtyTrucateBonusCheck },
	{ 3, "FS_TRUCATE_MODIFY_FILE_SIZE", modifyTrucateFileSize, NULL },
	{ 4, "FS_TRUCATE_FLOW_CTRL", trucateFlowCtrl, trucateFlowCtrlCheck },
	{ 5, "FS_TRUCATE_DERESERVE", doVaaiDereserve, doVaaiDereserveCheck },
	{ 6, "FS_TRUCATE_OBJECT_IMPL", trucateObjectImpl, trucateObjectImplCheck },
	{ 7, "FS_TRUCATE_COMMIT_HANDLE", commitTrucateHandle, commitTrucateHandleCheck },
};

/* Fills the round's private data and clears the result, so a caller reusing one result record does
   not see the previous round's outcome. */
static void trunc_fill(PAL_TRUNC_PRIV_S *p, PAL_DEL_ITEM_S *item, PAL_DEL_RESULT_S *result)
{
	p->item = item;
	p->result = result;
	p->fsId = item->fsId;
	p->itemValue = item->value;
	p->chunkSize = g_adelTruncSize;
	result->code = 0;
	result->value = 0;
	result->done = 0;
}

KP_STANDIN void KP_ORIGINAL(freeBigData)(PAL_DEL_ITEM_S *item, PAL_DEL_RESULT_S *result, CONTEXT_S *parent)
{
	CONTEXT_S *ctx = allocContextFromParent(parent, PAL_TRUNC_CTX_SIZE, -2, PAL_MID, __func__);
	KP_ORIGINAL_CALLED();
	/* The result is filled before the parent is called back, because the parent may read it as
	   soon as it resumes. */
	if (ctx == NULL) {
		result->value = 0;
		result->code = (s32)0x8000AE8C;
		callbackContext(parent);
		return;
	}
	trunc_fill(getDataSafe(ctx), item, result);
	initContextSafe(ctx, adelTruncateObjectActions, ARRAY_SIZE(adelTruncateObjectActions));
	executeContextWithLoc(ctx, __func__, __LINE__);
}

static s32 async_del_step(CONTEXT_S *ctx)
{
	unsigned long flags;
	g_palAsyncDelRuns++;
	/* The running flag is cleared under the delete lock, with interrupts off, so that a
	   test-and-set under the same lock cannot interleave with it. */
	spin_lock_irqsave(&g_adelInfo.lock, flags);
	g_adelInfo.running = 0;
	spin_unlock_irqrestore(&g_adelInfo.lock, flags);
	return CONTEXT_GO_ON;
}
CONTEXT_STEP_S asyncDelTaskNewSteps[1] = { { 0, "ASYNC_DEL_TASK", async_del_step, NULL } };

KP_STANDIN void KP_ORIGINAL(asyncDelTaskNew)(void)
{
	KP_ORIGINAL_CALLED();
}

/* ---- Rescue task ---- */
KP_STANDIN PAL_RESCUE_TASK_S *getRelRescueTask(u32 fsId)
{
	/* A match takes a reference that the caller gives back with putRelRescueTask; NULL means no
	   task for this file system and no reference taken. */
	if (!g_palRescueTaskPresent || g_palRescueTask.fsId != fsId)
		return NULL;
	g_palRescueTask.refCount++;
	return &g_palRescueTask;
}

KP_STANDIN void putRelRescueTask(PAL_RESCUE_TASK_S *task)
{
	/* Accepts the NULL of a failed lookup, and never takes the unsigned count below 0, where it
	   would wrap. */
	if (task != NULL && task->refCount > 0)
		task->refCount--;
}

KP_STANDIN s32 getRelRescueScanDirFileRate(u32 fsId, u32 *rate)
{
	*rate = g_palRescueRate;
	return g_palRescueRateResult;
}

KP_STANDIN void printId(const char *name, u64 id)
{
	DBG_Print("%-16s : 0x%llx\n", name, id);
}

KP_STANDIN void printTime(const char *name, u64 time)
{
	/* A time of 0 is shown as "--", meaning that none is set. */
	if (time == 0)
		DBG_Print("%-16s : --\n", name);
	else
		DBG_Print("%-16s : %llu\n", name, time);
}

KP_STANDIN void KP_ORIGINAL(showRelTaskInformationCmd)(int argc, char **argv)
{
	KP_ORIGINAL_CALLED();
	DBG_Print("ERROR: Input parameter is wrong. --pal rescue showtaskinfo <fsid>\n");
}

/* ---- Quotas ---- */
u32 g_palQuotaSwitchReads;
u8 getQuotaOptiSwitch(void)
{
	/* Counting the reads lets pal_trigger tell whether the console command that ran was the one
	   that consults this switch. */
	g_palQuotaSwitchReads++;
	return g_QuotaOptiSwitch;
}
EXPORT_SYMBOL_GPL(getQuotaOptiSwitch);

void setQuotaOptiSwitch(u8 on)
{
	char text[8];
	snprintf(text, sizeof(text), "%u", on);
	/* The switch in memory changes only after the configuration has been written, so a failed
	   write leaves both at the old value. The text keeps the number given, the switch just 0 or 1:
	   2 is stored as "2" and switches on. */
	if (ECONF_ModifyConfig("SPECIFICATION", "QuotaOptiSwitch", text) == 0)
		g_QuotaOptiSwitch = on != 0;
}
EXPORT_SYMBOL_GPL(setQuotaOptiSwitch);

void updateQuotaOptiCfg(void)
{
	g_palQuotaCfgUpdates++;
}
EXPORT_SYMBOL_GPL(updateQuotaOptiCfg);

/* Decimal digits up to the separator (or the end); 0 when there were any. */
static s32 quota_field(const char **text, char sep, u64 *value)
{
	const char *t = *text;
	u64 v = 0;
	/* At least one digit is required, so an empty field such as the one in "5." is refused. */
	if (*t < '0' || *t > '9')
		return -1;
	for (; *t >= '0' && *t <= '9'; ++t) {
		/* Tested before multiplying, so v * 10 + 9 still fits 64 bits. The bound is
		   1844674407370955160, which also refuses the last few representable values, from
		   18446744073709551610 up. */
		if (v > (~0ULL - 9) / 10)
			return -1;
		v = v * 10 + (u64)(*t - '0');
	}
	/* The digits must end exactly at the separator; on any failure *text and *value are left as
	   they were. */
	if (*t != sep)
		return -1;
	*value = v;
	*text = *t != '\0' ? t + 1 : t;
	return 0;
}

#define PAL_QUOTA_ID_INVALID ((s32)0x8000AE97)

/* Takes "fsId.qtreeId": "5.1" gives file system 5 and qtree 1, while "5", "5.1.2" and a qtree
   above 32 bits are refused. The outputs are written only when both fields are valid, and first
   and second are never written. */
KP_STANDIN s32 parseQuotaIdStr(const char *text, u32 *first, u64 *fsId, u32 *qtreeId, u32 *second)
{
	u64 fs, qtree;
	if (quota_field(&text, '.', &fs) != 0 || quota_field(&text, '\0', &qtree) != 0 || qtree > 0xFFFFFFFFULL)
		return PAL_QUOTA_ID_INVALID;
	*fsId = fs;
	*qtreeId = (u32)qtree;
	return 0;
}

static s32 quota_step_find(CONTEXT_S *ctx) { return CONTEXT_GO_ON; }
static s32 quota_step_delete(CONTEXT_S *ctx) { g_palQuotaDeleted++; return CONTEXT_GO_ON; }
static s32 quota_step_answer(CONTEXT_S *ctx)
{
	PAL_QUOTA_DEL_PRIV_S *p = getDataSafe(ctx);
	p->result->code = 0;
	return CONTEXT_GO_ON;
}
CONTEXT_STEP_S deleteQuotaSteps[3] = {
	{ 0, "QUOTA_FIND", quota_step_find, NULL },
	{ 1, "QUOTA_DELETE", quota_step_delete, NULL },
	{ 2, "QUOTA_ANSWER", quota_step_answer, NULL },
};

/* Before the patch: no guard against running queries. */
KP_STANDIN void KP_ORIGINAL(deletePalQuota)(PAL_QUOTA_DEL_REQ_S *req, PAL_QUOTA_RESULT_S *result, CONTEXT_S *parent)
{
	PAL_QUOTA_DEL_PRIV_S *p;
	CONTEXT_S *ctx;
	/* parseQuotaIdStr leaves first and second alone, so these starting values are what reaches the
	   private data. */
	u32 first = 57867, second = 4, qtree = 0;
	u64 fsId = 0;
	s32 rc;
	KP_ORIGINAL_CALLED();
	/* A missing id text and a malformed one get different codes, 0x8000AE96 and 0x8000AE97. */
	rc = req->quotaId == NULL ? (s32)0x8000AE96 : parseQuotaIdStr(req->quotaId, &first, &fsId, &qtree, &second);
	ctx = rc == 0 ? allocContextFromParent(parent, PAL_QUOTA_CTX_SIZE, -2, PAL_MID, __func__) : NULL;
	/* Reached by a bad id as well as by a failed allocation; rc tells them apart, and the parent
	   is called back either way so that it does not wait forever. */
	if (ctx == NULL) {
		result->code = rc != 0 ? rc : (s32)0x8000AE8C;
		callbackContext(parent);
		return;
	}
	p = getDataSafe(ctx);
	*p = (PAL_QUOTA_DEL_PRIV_S){ req, result, req->quotaId, req->obj, req->obj ? req->obj->inner : NULL,
				     qtree, fsId, first, second };
	initContextSafe(ctx, deleteQuotaSteps, ARRAY_SIZE(deleteQuotaSteps));
	executeContextWithLoc(ctx, __func__, __LINE__);
}

/* The extended directory-read unpacking. */
#include "kernel_patches/outside/pal/pal_readdir_standin.h"

#ifdef __KERNEL__
/* ---- The VM test's trigger: every replaced function once ---- */

/* Runs one step with a context of size bytes whose data init fills. */
static void run_step(CONTEXT_STEP_FN step, u32 size, void (*init)(void *data))
{
	/* Shared by all the trigger's runs and rewritten by each one, so a run must be over before the
	   next begins. call_delete_quota relies on the same thing when it reads its result right after
	   run_step. */
	static CONTEXT_STEP_S steps[1];
	CONTEXT_S *ctx = allocContextAndScheduler(NULL, size, 3, -2, PAL_MID, __func__);
	if (ctx == NULL)
		return;
	steps[0] = (CONTEXT_STEP_S){ 0, "TRIGGER", step, NULL };
	if (init != NULL)
		init(getDataSafe(ctx));
	initContextSafe(ctx, steps, 1);
	executeContextWithLoc(ctx, __func__, __LINE__);
}

static PAL_NOTIFY_REG_REQ_S s_reg = { 3, 44, 1, 2, 0x51, 0, 0 };
static s32 s_reg_answer;
static PAL_DEL_ITEM_S s_item = { 1, NULL, 77, 0, 0 };
static PAL_DEL_RESULT_S s_result;
static PAL_QUOTA_DEL_REQ_S s_quota_req;
static PAL_QUOTA_RESULT_S s_quota_result;
static s32 s_quota_answers[2];

static void call_update_slow_fs(void)
{
	static PAL_SLOW_FS_S fs;
	memset(&fs, 0, sizeof(fs));
	/* A zeroed record has no samples, so the replaced function also meets the case of zero
	   requests. */
	updateSlowFs(&fs);
}
static void call_slow_fs_task(void) { updateSlowFsTask(); }

/* A multiplier of 0 from the console: never applied. */
static void call_dentry(void)
{
	static char cmd[] = "setslowmul", zero[] = "0";
	char *argv[] = { cmd, zero };
	showPalDentryInfoCmd(2, argv);
}

/* Takes the bucket lock that remoteRegNotifyEntry expects to be held and releases itself. The -99
   is a marker that no real answer uses. */
static void reg_init(void *data)
{
	PAL_NOTIFY_REG_PRIV_S *priv = data;
	*priv = (PAL_NOTIFY_REG_PRIV_S){ &s_reg, s_reg.notifyId, -99, 0 };
	asyncWriteLock(&g_notifyInfo.hash[s_reg.notifyId % PAL_NOTIFY_BUCKETS].lock);
}
static s32 reg_step(CONTEXT_S *ctx)
{
	s32 rc = remoteRegNotifyEntry(ctx);
	/* Copied out before the step returns, because the private data belongs to the context, which
	   ends with CONTEXT_END. */
	s_reg_answer = ((PAL_NOTIFY_REG_PRIV_S *)getDataSafe(ctx))->answer;
	return rc;
}
/* A registration whose insert fails: the patch answers the failure. */
static void call_reg_notify(void)
{
	/* Forced for this one call and cleared afterwards, so later registrations insert normally. */
	g_palInsertNotifyResult = -17;
	run_step(reg_step, sizeof(PAL_NOTIFY_REG_PRIV_S), reg_init);
	g_palInsertNotifyResult = 0;
}
static void call_trigger_notify(void) { triggerNotifyTask(); }

static s32 free_big_data_step(CONTEXT_S *ctx)
{
	freeBigData(&s_item, &s_result, ctx);
	/* The child context calls this one back when the delete ends, so the step waits instead of
	   going on. */
	return CONTEXT_WAIT;
}
static void call_free_big_data(void)
{
	/* 4096 is below the chunk size, so a single round empties the file. The progress is reset
	   because an earlier commit would have left it at 1. */
	g_palBonus.attr.size = 4096;
	s_item.progress = 0;
	run_step(free_big_data_step, 8, NULL);
}
static void call_async_del(void) { asyncDelTaskNew(); }
static void call_show_task(void)
{
	static char arg[] = "show_quotaopti_switch";
	char *argv[] = { arg };
	showRelTaskInformationCmd(1, argv);
}

static s32 quota_step(CONTEXT_S *ctx)
{
	deletePalQuota(&s_quota_req, &s_quota_result, ctx);
	return CONTEXT_WAIT;
}
/* With a query running on file system 5: the guard refuses "5.1"; "100.1" names
 * a file system the layer does not have, so no query runs there. */
static void call_delete_quota(void)
{
	static const char *const ids[] = { "100.1", "5.1" };
	int i;
	g_QuotaOptiSwitch = 1;
	queryQuotaArray[5] = 1;
	for (i = 0; i < 2; ++i) {
		s_quota_req.quotaId = ids[i];
		/* A marker that shows up in s_quota_answers if the call never answers. */
		s_quota_result.code = -99;
		run_step(quota_step, 8, NULL);
		s_quota_answers[i] = s_quota_result.code;
	}
	/* The marker and the switch are put back so that the trigger leaves no query pretending to
	   run. */
	queryQuotaArray[5] = 0;
	g_QuotaOptiSwitch = 0;
}

/* pal_trigger splits this table by position: the first five calls belong to the slow file-system
   group, the last four to the delete and quota group. A new entry means changing the offsets and
   counts there. */
static const kp_standin_call s_pal_calls[] = {
	call_update_slow_fs, call_slow_fs_task, call_dentry,     call_reg_notify,   call_trigger_notify,
	call_free_big_data,  call_async_del,    call_show_task,  call_delete_quota,
};

/* Who answered, and what the mended replacements answered: a multiplier of 0
 * refused, a failed insert answered with its error and nothing leaked, the
 * quota guard reading only ids below the layer's number; and the task and the
 * console of the quota patch in force over the delete patch's. */
static const char *pal_trigger(void)
{
	/* Static because the answer returned may point into it. */
	static char buf[32];
	const char *answer;
	u32 quotaUpdates = g_palQuotaCfgUpdates, switchReads;
	int live = g_palNotifyEntriesLive;

	/* A known multiplier, so that after call_dentry any other value shows that the 0 was applied. */
	g_slowMutiple = 5;
	answer = kp_run_calls(s_pal_calls, 5, buf, sizeof(buf));
	if (strcmp(answer, "patched") == 0 &&
	    (g_slowMutiple != 5 || s_reg_answer != -17 || g_palNotifyEntriesLive != live))
		return "slow fs: a mended answer is wrong";
	/* Only when the originals answered the whole first group does the trigger go on to the next;
	   any other answer is final. */
	if (strcmp(answer, "original") != 0)
		return answer;

	/* Read just before the second group runs, so a higher count afterwards comes from these calls. */
	switchReads = g_palQuotaSwitchReads;
	answer = kp_run_calls(s_pal_calls + 5, 4, buf, sizeof(buf));
	if (strcmp(answer, "patched") == 0) {
		if (s_quota_answers[0] != 0 || s_quota_answers[1] != (s32)0x8000AE96)
			return "quota: guard answered wrong";
		/* Both counters must have moved: the updates show whose delete task ran, the switch reads
		   whose console command did. */
		if (g_palQuotaCfgUpdates == quotaUpdates || g_palQuotaSwitchReads == switchReads)
			return "quota: task or console not the quota patch's";
		return "quota";
	}
	if (strcmp(answer, "original") != 0)
		return answer;
	/* Reached only when both groups were answered by the originals, so the directory-read part
	   decides the answer. */
	return pal_readdir_trigger(buf, sizeof(buf));
}
KP_STANDIN_TRIGGER(pal_trigger);

static int __init pal_init(void)
{
	pal_standin_init();
	/* Off in the loaded module, unlike the default of pal_standin_init: the original
	   updateSlowFsTask then returns before it scans any file system. */
	g_palCheckSlowFsSwitch = 0;
	return 0;
}
static void __exit pal_exit(void) {}
module_init(pal_init);
module_exit(pal_exit);
MODULE_LICENSE("GPL");
#endif
