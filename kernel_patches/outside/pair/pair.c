/*
 * pair (stand-in): the completions, page and inner-request helpers, pair entries
 * and the background log manager the patches call, with counters a test or the
 * trigger reads, and the originals of the replaced functions (the deadline is
 * the user time, and a slave write is never retried).
 */
#include "kernel_patches/outside/pair/pair.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

PAIR_ENTRY_S g_pairEntries[PAIR_ENTRIES];
PAIR_LOG_MGR_S g_LogMgrInfo;
u32 g_stopBkgrdLog;
u32 PAIR_LOG_LEVEL7 = DBG_LOG_DBG;
REP_LUN_OBJ_INTF_S g_RepLunObjIntf;
REP_PAGE_POOL_INTF_S g_ReppagePoolIntf;
REP_FS_SYS_INTF_S g_RepfsSysIntf;
REP_VNODE_INTF_S g_RepvNodeIntf;
REP_SYS_CTRL_INTF_S g_RepsysCtrlIntf;
u32 g_pairMergeCalls;
bool g_pairEmergency;
u32 g_pairEmergencyCalls;
u32 g_pairInnerFails;
u32 g_pairSyncPageDone;
u32 g_pairSyncPageDoneNoPages;
u32 g_pairTransPageDone;
u32 g_pairObjsetPageDone;
u32 g_pairSglAllocs;
u32 g_pairTraces;
u32 g_pairListFinished;
u32 g_pairCallbackDone;

void pair_standin_init(void)
{
	int i;
	for (i = 0; i < PAIR_ENTRIES; ++i) {
		g_pairEntries[i].pairInfo = NULL;
		spin_lock_init(&g_pairEntries[i].hostFilterLock);
		INIT_LIST_HEAD(&g_pairEntries[i].hostFilterList);
	}
	spin_lock_init(&g_LogMgrInfo.lock);
	g_LogMgrInfo.mergeRunning = 0;
	g_LogMgrInfo.leftToMerge = 0;
}

KP_STANDIN void finishPostRw(PAIR_SRC_REQ_S *src)
{
	src->finished++;
}

/* The generated inner requests (REQ_S.node) are ended and released. */
KP_STANDIN void finishReqListPostRwAndFree(struct list_head *list)
{
	REQ_S *r, *n;
	list_for_each_entry_safe(r, n, list, node) {
		list_del_init(&r->node);
		freeReq(r, __func__, __LINE__);
	}
	g_pairListFinished++;
}

/* The inner I/Os of an object-set write would go out; they are ended here. */
KP_STANDIN void finishObjectSynchroWritePage(PAIR_REQ_S *req)
{
	g_pairObjsetPageDone++;
	finishReqListPostRwAndFree(&req->innerList);
}

/* The page copies end here: the inner request would be sent; it is released. */
KP_STANDIN void getSynchroWritePageDone(void *pages, void *inner)
{
	g_pairSyncPageDone++;
	if (pages == NULL)
		g_pairSyncPageDoneNoPages++;
	freeReq((REQ_S *)inner, __func__, __LINE__);
}

KP_STANDIN void getTransWritePageDone(void *pages, void *inner)
{
	(void)pages;
	g_pairTransPageDone++;
	freeReq((REQ_S *)inner, __func__, __LINE__);
}

KP_STANDIN REQ_S *pairGenInnerLunWriteReq(GENIO_S *io)
{
	REQ_S *inner;
	if (g_pairInnerFails > 0) {
		g_pairInnerFails--;
		return NULL;
	}
	inner = allocReq(NULL, PAIR_MID, __func__, __LINE__);
	if (inner != NULL)
		copyGenio2Req(io, inner);
	return inner;
}

KP_STANDIN s32 pairObjAllocSgl(PAIR_REQ_S *req)
{
	(void)req;
	g_pairSglAllocs++;
	return 0;
}

KP_STANDIN void recordPairSingleReqTrace(PAIR_REQ_S *req)
{
	(void)req;
	g_pairTraces++;
}

KP_STANDIN bool isNeedEmergencyWrite_Onetrack(PAIR_DESC_S *desc, u64 left)
{
	(void)desc;
	(void)left;
	g_pairEmergencyCalls++;
	return g_pairEmergency;
}

/* Merges what is left and marks the merge finished. */
KP_STANDIN void continueMergeLeftLogBgr(void)
{
	g_pairMergeCalls++;
	spin_lock(&g_LogMgrInfo.lock);
	g_LogMgrInfo.leftToMerge = 0;
	g_LogMgrInfo.mergeRunning = 0;
	spin_unlock(&g_LogMgrInfo.lock);
}

KP_STANDIN s32 getPairEntryObj(u32 lunId, PAIR_ENTRY_S **entry)
{
	if (lunId >= PAIR_ENTRIES)
		return -1;
	*entry = &g_pairEntries[lunId];
	return 0;
}

/* A decimal number that fits an s32, else -1. */
KP_STANDIN s32 pairStrToInt(const char *text)
{
	s64 v = 0;
	if (text == NULL || *text == '\0')
		return -1;
	for (; *text != '\0'; ++text) {
		if (*text < '0' || *text > '9')
			return -1;
		v = v * 10 + (*text - '0');
		if (v > 0x7FFFFFFF)
			return -1;
	}
	return (s32)v;
}

static void callback_done(REQ_S *req)
{
	g_pairCallbackDone++;
	freeReq(req, __func__, __LINE__);
}
const REQ_OPS_S g_pairCallbackReqOps = { .done = callback_done };

/* The originals. */
KP_STANDIN void KP_ORIGINAL(procLogBackground)(void)
{
	KP_ORIGINAL_CALLED();
}

KP_STANDIN s32 KP_ORIGINAL(getVnodeBitMap)(u32 ids[], u32 count, void *bitmap)
{
	KP_ORIGINAL_CALLED();
	(void)ids;
	(void)count;
	(void)bitmap;
	return -1;
}

KP_STANDIN bool KP_ORIGINAL(pairWriteSlaveRetry)(PAIR_REQ_S *req, PAIR_RSP_S *rsp)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	(void)rsp;
	return false;
}

KP_STANDIN void KP_ORIGINAL(PAIR_MML_showHostFilterReq)(PAIR_MML_ARGS_S *args)
{
	KP_ORIGINAL_CALLED();
	(void)args;
}

KP_STANDIN bool KP_ORIGINAL(isTimeEnoughToTransWrite)(PAIR_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	return false;
}

KP_STANDIN s32 KP_ORIGINAL(sendVcPairTransWriteReq)(PAIR_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	return -1;
}

KP_STANDIN void KP_ORIGINAL(sendPairSyncWriteReq)(PAIR_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	finishPostRw(req->srcReq);
}

KP_STANDIN u64 KP_ORIGINAL(getWriteSlaveDeadline)(u32 userTime, u64 srcDeadline, u64 start)
{
	KP_ORIGINAL_CALLED();
	(void)srcDeadline;
	return start + userTime;
}

KP_STANDIN void KP_ORIGINAL(sendObjsetPairSynchroWriteReq)(PAIR_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	finishPostRw(req->srcReq);
}

#ifdef __KERNEL__
MODULE_LICENSE("GPL");

/* Every replaced function is called once with a request of a plain pair
 * whose time is not up and whose registry methods are missing, which every
 * version handles. The retry of a busy write is asked first: the original never
 * retries, every patched version does. */
static PAIR_LUN_S s_trigger_lun;
static PAIR_SRC_REQ_S s_trigger_src;
static PAIR_REQ_S s_trigger_req;
static bool s_trigger_retry;

static void trigger_request(void)
{
	memset(&s_trigger_lun, 0, sizeof(s_trigger_lun));
	s_trigger_lun.userTime = 5000;
	s_trigger_lun.desc.workCtrl = 1;
	memset(&s_trigger_src, 0, sizeof(s_trigger_src));
	s_trigger_src.deadline = ZULT_GetMilliSecond() + 60000;
	INIT_LIST_HEAD(&s_trigger_src.heldList);
	INIT_LIST_HEAD(&s_trigger_src.pairReqList);
	memset(&s_trigger_req, 0, sizeof(s_trigger_req));
	s_trigger_req.opcode = PAIR_OPC_WRITE_SLAVE;
	s_trigger_req.srcReq = &s_trigger_src;
	s_trigger_req.lun = &s_trigger_lun;
	s_trigger_req.retry.start = ZULT_GetMilliSecond();
	s_trigger_req.retry.transStart = s_trigger_req.retry.start;
	s_trigger_req.retry.hpcCnt = 1;
	INIT_LIST_HEAD(&s_trigger_req.chain);
	INIT_LIST_HEAD(&s_trigger_req.innerList);
}

static void call_retry(void)
{
	PAIR_RSP_S rsp = { .result = PAIR_RESULT_BUSY };
	trigger_request();
	s_trigger_retry = pairWriteSlaveRetry(&s_trigger_req, &rsp);
}
static void call_background(void) { procLogBackground(); }
static void call_vnodes(void)
{
	u32 ids[1] = { 0 };
	u8 bitmap[VNODE_BITMAP_BITS / 8] = { 0 };
	getVnodeBitMap(ids, 1, bitmap);
}
static void call_show(void)
{
	PAIR_MML_ARGS_S args = { .arg = { "x", "y" } };
	PAIR_MML_showHostFilterReq(&args);
}
static void call_time_enough(void) { trigger_request(); isTimeEnoughToTransWrite(&s_trigger_req); }
static void call_trans(void) { trigger_request(); sendVcPairTransWriteReq(&s_trigger_req); }
static void call_sync(void) { trigger_request(); sendPairSyncWriteReq(&s_trigger_req); }
static void call_deadline(void) { getWriteSlaveDeadline(5000, 0, 0); }
static void call_objset(void) { trigger_request(); sendObjsetPairSynchroWriteReq(&s_trigger_req); }

static const kp_standin_call s_pair_calls[] = {
	call_retry, call_background, call_vnodes, call_show, call_time_enough,
	call_trans, call_sync, call_deadline, call_objset,
};

static const char *pair_trigger(void)
{
	static char buf[32];
	const char *answer = kp_run_calls(s_pair_calls, ARRAY_SIZE(s_pair_calls), buf, sizeof(buf));
	/* A redirected retry must also answer as the patches do. */
	if (strcmp(answer, "original") != 0 && !s_trigger_retry)
		return "unexpected retry answer";
	return answer;
}
KP_STANDIN_TRIGGER(pair_trigger);

static int __init pair_init(void)
{
	pair_standin_init();
	return 0;
}
static void __exit pair_exit(void)
{
}
module_init(pair_init);
module_exit(pair_exit);
#endif
