/*
 * lun (stand-in), its unmap flow control: the control record and slow-status
 * manager, the tree of LUNs in use, the helpers the unmap patch calls (steered
 * and counted by tests), and the originals of the replaced functions, which
 * know no flow control: unmap requests go at once and thin LUNs always allow
 * unmap. Part of lun.c (included once).
 */
#include "kernel_patches/outside/lun/lun.h"

LUN_UNMAP_IO_TASK_CTRL_S g_lunUnmapIoTaskCtrl;
u8 g_lunUnmapRatio;
LUN_SLOW_STATUS_TIMER_MGR_S g_lunSlowStatusTimerMgr;
u8 g_lunSlowStatusCheckSwitch;
RB_TREE_S g_globalUsedLunRBTreeRoot;
u32 g_lunUnmapSent, g_lunUnmapCompleted;
s32 g_lunUnmapCompletedResult;
s32 g_lunVolInfoResult, g_lunVolCapResult;
u64 g_lunVolCapacity;

static void lun_req_done(REQ_S *req) { (void)req; }
const REQ_OPS_S g_devLunReqOps = { lun_req_done };
const REQ_OPS_S g_lunUnmapReqOps = { lun_req_done };
const REQ_OPS_S g_lunWriteReqOps = { lun_req_done };

/* Steps a test gives its requests: the first one's completion is counted. */
static void lun_unmap_step_done(REQ_S *req)
{
	g_lunUnmapCompleted++;
	g_lunUnmapCompletedResult = req->result;
}
const LUN_STEP_S g_lunUnmapTestSteps[2] = { { NULL, NULL, lun_unmap_step_done }, { NULL, NULL, lun_unmap_step_done } };

static s32 lun_vol_info(void *volume, LUN_VOL_INFO_S *info)
{
	(void)volume;
	info->chunkSize = 64;
	return g_lunVolInfoResult;
}
static s32 lun_vol_capacity(void *volume, u64 *capacity)
{
	(void)volume;
	*capacity = g_lunVolCapacity;
	return g_lunVolCapResult;
}
LUN_VOL_OPS_S g_lunVolOps = { lun_vol_info, lun_vol_capacity };

void lun_unmap_standin_init(void)
{
	int i;
	memset(&g_lunUnmapIoTaskCtrl, 0, sizeof(g_lunUnmapIoTaskCtrl));
	spin_lock_init(&g_lunUnmapIoTaskCtrl.lock);
	g_lunUnmapIoTaskCtrl.timerId = 7;
	g_lunUnmapIoTaskCtrl.hostIoPeriod = 250;
	g_lunUnmapRatio = 0;
	memset(&g_lunSlowStatusTimerMgr, 0, sizeof(g_lunSlowStatusTimerMgr));
	spin_lock_init(&g_lunSlowStatusTimerMgr.lock);
	g_lunSlowStatusCheckSwitch = 0;
	rbTreeInit(&g_globalUsedLunRBTreeRoot);
	g_lunUnmapSent = g_lunUnmapCompleted = 0;
	g_lunUnmapCompletedResult = 0;
	g_lunVolInfoResult = g_lunVolCapResult = 0;
	g_lunVolCapacity = 1ULL << 30;
	g_lunVolOps = (LUN_VOL_OPS_S){ lun_vol_info, lun_vol_capacity };
	for (i = 0; i < LUN_CTRLS; ++i) {
		LUN_UNMAP_PART_S *u = &g_lunCtrls[i].unmap;
		memset(u, 0, sizeof(*u));
		INIT_LIST_HEAD(&u->unmapWaitList);
		u->status = 1;
		u->used = 1;
		u->lunId = (u32)i;
		u->ops = &g_lunVolOps;
		u->capacity = 2ULL << 30;
		u->treeNode.key = (u64)i;
		rbTreeInsert(&g_globalUsedLunRBTreeRoot, &u->treeNode);
	}
	kservicesSetReqSize(LUN_MID, sizeof(LUN_REQ_S));
}

static LUN_CTRL_S *lun_of_node(RB_TREE_NODE_S *node)
{
	return container_of(container_of(node, LUN_UNMAP_PART_S, treeNode), LUN_CTRL_S, unmap);
}

KP_STANDIN u32 getLunCurPossessWaterLevel(LUN_POSSESS_LEVEL_S *level)
{
	level->refreshes++;
	return level->level;
}

KP_STANDIN bool isLunInHangState(u32 lunId)
{
	LUN_CTRL_S *c = getLunCtrl(lunId);
	return c != NULL && c->unmap.hung;
}

KP_STANDIN s32 execLunIodStep(LUN_STEP_CTX_S *ctx, REQ_S *req)
{
	(void)ctx;
	(void)req;
	g_lunUnmapSent++;
	return 0;
}

/* Requests that waited longer than the time-out move to the context's list. */
KP_STANDIN s32 handleLocalLunUnmapIo(RB_TREE_NODE_S *node, void *ctx)
{
	LUN_UNMAP_SCAN_CTX_S *scan = ctx;
	LUN_CTRL_S *c = lun_of_node(node);
	LUN_REQ_S *r, *n;
	spin_lock(&c->lock);
	list_for_each_entry_safe(r, n, &c->unmap.unmapWaitList, priv.unmapNode) {
		if (scan->now - r->priv.enqueueTime > g_lunUnmapIoTaskCtrl.timeout)
			list_move_tail(&r->priv.unmapNode, &scan->timedOut);
	}
	spin_unlock(&c->lock);
	return 0;
}

/* Normal LUNs add their latency to the sums. */
KP_STANDIN s32 updateLunSlowStatusData(RB_TREE_NODE_S *node, void *mgr)
{
	LUN_SLOW_STATUS_TIMER_MGR_S *m = mgr;
	LUN_CTRL_S *c = lun_of_node(node);
	if (c->unmap.status == 1 && c->unmap.latency != 0) {
		m->normalAvgLatencySum += c->unmap.latency;
		m->normalLunNum++;
	}
	return 0;
}

KP_STANDIN s32 handleLunSlowStatus(RB_TREE_NODE_S *node, void *mgr)
{
	(void)mgr;
	lun_of_node(node)->unmap.slowIoCount = 0;
	return 0;
}

KP_STANDIN s32 devlunMmlStrToInt(const char *text, u32 *value, u32 flag)
{
	u64 v;
	(void)flag;
	if (ZULT_IsUnsignedNumbericStr(text) != 0)
		return -1;
	v = ZULT_StrToU64(text);
	if (v > 0xFFFFFFFFULL)
		return -1;
	*value = (u32)v;
	return 0;
}

/* One console parameter within [min, max], else its message. */
static s32 lun_param(const char *text, u32 min, u32 max, u32 *value, const char *message)
{
	if (devlunMmlStrToInt(text, value, 1) != 0 || *value < min || *value > max) {
		DBG_Print("%s\n", message);
		return -1;
	}
	return 0;
}

KP_STANDIN s32 getDelayTimeForWaterLevel(char **argv, u32 *high, u32 *low, u32 *lessLow)
{
	if (lun_param(argv[2], 1, 1000, high, " Param delayTimeForHigh is error.[1, 1000], uint: ms") ||
	    lun_param(argv[3], 1, 500, low, " Param delayTimeForLow is error.[1, 500], uint: ms") ||
	    lun_param(argv[4], 1, 250, lessLow, " Param delayTimeForLessLow is error.[1, 250], uint: ms"))
		return -1;
	return 0;
}

KP_STANDIN s32 getWaterLevel(char **argv, u32 *high, u32 *low)
{
	if (lun_param(argv[7], 1, 100, high, " Param highWaterLevel is error.[1, 100]") ||
	    lun_param(argv[8], 1, 100, low, " Param lowWaterLevel is error.[1, 100]"))
		return -1;
	if (*high <= *low) {
		DBG_Print(" Param highWaterLevel must bigger than lowWaterLevel.\n");
		return -1;
	}
	return 0;
}

KP_STANDIN bool devLunGetUsed(u32 lunId)
{
	LUN_CTRL_S *c = getLunCtrl(lunId);
	return c != NULL && c->unmap.used;
}

KP_STANDIN void initReqPrivInfo(LUN_REQ_PRIV_S *priv)
{
	INIT_LIST_HEAD(&priv->unmapNode);
	priv->initialised = 1;
}

KP_STANDIN void devLunSetIostatTime(REQ_S *req)
{
	((LUN_REQ_S *)req)->iostatTimes[0] = 1;
}

KP_STANDIN void modifyLunWriteAllocReqToNew(REQ_S *req)
{
	req->rssFlag |= 0x100;
}

KP_STANDIN s32 checkLunPara(u32 lunId, u32 flag)
{
	(void)flag;
	return getLunCtrl(lunId) != NULL ? 0 : -1;
}

/* ---- The originals ---- */
KP_STANDIN void KP_ORIGINAL(showunmapctrlinfo)(int argc, char **argv)
{
	KP_ORIGINAL_CALLED();
	(void)argc;
	(void)argv;
	DBG_Print("\n");
}

/* Before the patch: unmap requests are not held back. */
KP_STANDIN bool KP_ORIGINAL(isEnterUnmapIoHandle)(REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	return false;
}

KP_STANDIN REQ_S *KP_ORIGINAL(dequeueUnmapIo)(struct LUN_CTRL_S *lunCtrl)
{
	KP_ORIGINAL_CALLED();
	(void)lunCtrl;
	return NULL;
}

KP_STANDIN void KP_ORIGINAL(devlunUnmapIoTimerProc)(void *data)
{
	KP_ORIGINAL_CALLED();
	(void)data;
}

KP_STANDIN void KP_ORIGINAL(sendUnmapIo2Process)(REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	if (req != NULL)
		execLunIodStep(&((LUN_REQ_S *)req)->stepCtx, req);
}

KP_STANDIN void KP_ORIGINAL(devlunSlowStatusTimerProc)(void *data)
{
	KP_ORIGINAL_CALLED();
	(void)data;
}

KP_STANDIN void KP_ORIGINAL(setFlagByScsiIoExtendType)(u8 type, u8 *flags)
{
	KP_ORIGINAL_CALLED();
	if (type & 1)
		flags[1] |= 0x04;
}

KP_STANDIN REQ_S *KP_ORIGINAL(genLunScsiIo)(GENIO_S *genIo)
{
	REQ_S *req;
	KP_ORIGINAL_CALLED();
	if (genIo == NULL || !devLunGetUsed(genIo->lunId))
		return NULL;
	req = allocReq(NULL, LUN_MID, __func__, __LINE__);
	if (req != NULL)
		copyGenio2Req(genIo, req);
	return req;
}

KP_STANDIN s32 KP_ORIGINAL(getThinLunInfo)(u32 lunId, bool *isThin, bool *isAllowUnmap, u32 *chunkSize,
					   u64 *physicalSize)
{
	LUN_CTRL_S *c = getLunCtrl(lunId);
	KP_ORIGINAL_CALLED();
	if (c == NULL)
		return -1;
	*isThin = c->unmap.allocType == 1;
	*isAllowUnmap = *isThin;
	*chunkSize = 64;
	*physicalSize = c->unmap.capacity;
	return 0;
}

#ifdef __KERNEL__
/* ---- The VM test's trigger: every unmap function once, on LUN 1 ---- */
static LUN_REQ_S s_unmap_req;
static bool s_unmap_allowed;
static u64 s_unmap_flags;

static void unmap_request(void)
{
	memset(&s_unmap_req, 0, sizeof(s_unmap_req));
	s_unmap_req.base.objId = 1;
	INIT_LIST_HEAD(&s_unmap_req.base.node);
	INIT_LIST_HEAD(&s_unmap_req.priv.unmapNode);
	s_unmap_req.priv.unmapMark = 1;
	s_unmap_req.stepCtx.steps = g_lunUnmapTestSteps;
	s_unmap_req.stepCtx.index = 1;
}

static void call_show(void)
{
	static char a0[] = "devlun", a1[] = "showunmapctrlinfo";
	char *argv[] = { a0, a1 };
	showunmapctrlinfo(2, argv);
}
/* Flow control off: not taken by either version. */
static void call_enter(void) { unmap_request(); isEnterUnmapIoHandle(&s_unmap_req.base); }
static void call_dequeue(void) { dequeueUnmapIo(&g_lunCtrls[1]); }
static void call_timer(void) { devlunUnmapIoTimerProc(NULL); }
static void call_send(void) { unmap_request(); sendUnmapIo2Process(&s_unmap_req.base); }
/* The configuration is not loaded again (the flag is clear after the first
 * run), the slow-status check is off. */
static void call_slow_timer(void) { devlunSlowStatusTimerProc(NULL); }
static void call_ext_flags(void)
{
	u8 flags[4] = { 0 };
	setFlagByScsiIoExtendType(0x0F, flags);
	s_unmap_flags = (u64)flags[1] << 8 | flags[2];
}
static void call_gen(void)
{
	GENIO_S io = { 0 };
	REQ_S *req;
	io.lunId = 1;
	io.opcode = 0x28;
	req = genLunScsiIo(&io);
	if (req != NULL)
		freeReq(req, __func__, __LINE__);
}
/* A thin LUN of a kind that does not permit unmap. */
static void call_thin(void)
{
	bool thin = false;
	u32 chunk;
	u64 size;
	g_lunCtrls[1].unmap.allocType = 1;
	g_lunCtrls[1].unmap.kind = 3;
	getThinLunInfo(1, &thin, &s_unmap_allowed, &chunk, &size);
	g_lunCtrls[1].unmap.allocType = 0;
}

static const kp_standin_call s_unmap_calls[] = {
	call_show, call_enter, call_dequeue, call_timer, call_send, call_slow_timer, call_ext_flags, call_gen, call_thin,
};

/* Who answered the unmap functions; with the patch, a thin LUN of a kind that
 * does not permit unmap reports so, and the extended-type flags come out as the
 * patch sets them. A timer the patch armed is stopped again. */
static const char *lun_unmap_trigger(void)
{
	static char buf[32];
	const char *answer = kp_run_calls(s_unmap_calls, ARRAY_SIZE(s_unmap_calls), buf, sizeof(buf));
	IOD_DeleteTimer(LUN_MID, (u32)g_lunUnmapIoTaskCtrl.timerId);
	if (strcmp(answer, "patched") == 0 && (s_unmap_allowed || s_unmap_flags != (0x44u << 8 | 0x06u)))
		return "unmap: wrong answers";
	return answer;
}
#endif
