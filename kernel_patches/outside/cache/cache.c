/*
 * cache (stand-in): the write cache's mirror helpers as its patches call them.
 * Each helper answers what a test set in g_cacheStandin and records what it was
 * given; a request answered to the peer (abnormal or mirror response) or taken
 * by a service is released as the cache module would. The originals of the
 * replaced functions do the least of their work: send without a CRC, complete
 * every response.
 */
#include "kernel_patches/outside/cache/cache.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* The stand-in keeps the object's signatures; many arguments go unused. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

SPIN_LOCK_LIST_S g_stripeMirrorWriteWaitList[2];
SPIN_LOCK_LIST_S g_volumeMirrorWriteWaitList[2];
SPIN_LOCK_LIST_S g_stripeMirrorReadWaitList;
SPIN_LOCK_LIST_S g_volumeMirrorReadWaitList;
SPIN_LOCK_LIST_S g_cacheOtherMirrorWaitList;
SPIN_LOCK_LIST_S g_cacheMirrorRetryList;
CACHE_VERSION_S g_versionInfo[CACHE_VERSION_ENTRIES];
u32 g_localVersionIndex;
CACHE_FUNC_S g_cacheFuncTable[CACHE_FUNC_TABLE_ENTRIES];
u32 g_localFunVersionIdx;
u32 g_cacheLocalCtrlId;
CACHE_SYS_CTRL_INTF_S g_cacheSysCtrlIntf;
CACHE_INTF_S g_cacheSpaceVolIntf;
u32 g_cpuPartitionNumForCache;
u8 g_isEvictStatisticLabelValid;
u64 g_evictStatisticLabel[4][4];
CACHE_INTF_S g_cachePagePoolIntf;
CACHE_INTF_S g_cacheQosIntf;
const u8 g_doReceiveXrbRsp[8] = { 'x', 'r', 'b', 'r', 's', 'p' };
struct cache_standin g_cacheStandin;

/* The cache object of received requests: its partition and volume. */
struct cache_obj {
	u32 partition;
	u64 volId;
};
/* Lent out wherever a cache object is asked for. Its volume 0x55 gives NUMA node 1 in
   standin_numa, since 0x55 & 3 = 1. */
static struct cache_obj s_cacheObj = { 2, 0x55 };

/* A zeroed list head is not an empty list: INIT_LIST_HEAD points it at itself, so this must run
   before a list is used. */
static void list_init(SPIN_LOCK_LIST_S *l)
{
	spin_lock_init(&l->lock);
	INIT_LIST_HEAD(&l->head);
	l->count = 0;
}

/* Lists are reset, not drained, so no request may still be waiting on one when this runs again.
   g_cacheLastReq, g_cacheBugReports and g_cacheBugAnswer keep their values across calls. */
void cache_standin_init(void)
{
	int i;
	for (i = 0; i < 2; ++i) {
		list_init(&g_stripeMirrorWriteWaitList[i]);
		list_init(&g_volumeMirrorWriteWaitList[i]);
	}
	list_init(&g_stripeMirrorReadWaitList);
	list_init(&g_volumeMirrorReadWaitList);
	list_init(&g_cacheOtherMirrorWaitList);
	list_init(&g_cacheMirrorRetryList);
	memset(g_versionInfo, 0, sizeof(g_versionInfo));
	memset(g_cacheFuncTable, 0, sizeof(g_cacheFuncTable));
	/* Gives each entry its own number, so a wrong index shows: local index 1 means version 0x101,
	   and function index 2 means 0x202 from the next loop. */
	for (i = 0; i < CACHE_VERSION_ENTRIES; ++i)
		g_versionInfo[i].version = 0x100 + i;
	for (i = 0; i < CACHE_FUNC_TABLE_ENTRIES; ++i)
		g_cacheFuncTable[i].version = 0x200 + i;
	g_localVersionIndex = 1;
	g_localFunVersionIdx = 2;
	g_cacheLocalCtrlId = 3;
	g_cacheSysCtrlIntf.sysBugHandle = NULL;
	g_cacheSpaceVolIntf.method = NULL;
	g_cachePagePoolIntf.method = NULL;
	g_cacheQosIntf.method = NULL;
	g_cpuPartitionNumForCache = 2;
	g_isEvictStatisticLabelValid = 0;
	memset(g_evictStatisticLabel, 0, sizeof(g_evictStatisticLabel));
	/* Zero is the success answer for the result fields, so tests set only the failures they want.
	   The nid has to be set after this, or it would be wiped. */
	memset(&g_cacheStandin, 0, sizeof(g_cacheStandin));
	g_cacheStandin.sendNid = 1;
	/* The size is that of the whole CACHE_REQ_S, because the cache's own fields lie behind the
	   REQ_S it starts with. */
	kservicesSetReqSize(CACHE_MID, sizeof(CACHE_REQ_S));
}

/* ---- Interface methods the patches look up ---- */
u32 g_cacheBugReports;
u32 g_cacheBugAnswer;

/* Ignores what is reported and only counts it. The answer is whatever a test left in
   g_cacheBugAnswer. */
static u32 standin_sys_bug(const char *text, u32 code, u32 stop, u32 mid, const char *func, u32 line)
{
	g_cacheBugReports++;
	return g_cacheBugAnswer;
}

/* Gives priority 3 for every I/O type; a caller that passes it on to the page pool leaves 3 in
   pageAllocPriority. */
static s32 standin_qos(s32 a, u32 ioType, u32 *priority)
{
	*priority = 3;
	return 0;
}

/* The pool has pages at once: the request's callback gets them. */
static s32 standin_page_pool(void *pool, void *ctx, u32 pageNum, u32 pageType, u32 priority, u32 timeout,
			     CACHE_PAGE_CB cb, void *arg, u32 mid, const void *desc, u32 line)
{
	/* Recorded before the callback runs, so the callback already sees the new values. */
	g_cacheStandin.pageAllocs++;
	g_cacheStandin.pageAllocType = pageType;
	g_cacheStandin.pageAllocPriority = priority;
	/* The callback runs before this function returns and may free what arg points to, as
	   allocMirrorPageCallBack does, so a caller must not rely on arg afterwards. The object's
	   address merely serves as a non-null pages pointer. */
	cb((void *)&s_cacheObj, arg, NULL);
	return 0;
}

static u32 standin_numa(u64 volId)
{
	return (u32)(volId & 3);
}

/* Both branches must use the same interface and method names. The space at the end of
   "getNumaIdByVolId " is part of the string. */
void cache_standin_register(bool on)
{
	if (on) {
		registerIntfMethod("SysCtrlIntf", "sysBugHandle", (void *)standin_sys_bug);
		registerIntfMethod("qosIntf", "setInnerIoPriorityByIoType", (void *)standin_qos);
		registerIntfMethod("pagePoolIntf", "allocMultiPagesTimeOut", (void *)standin_page_pool);
		registerIntfMethod("spaceVolIntf", "getNumaIdByVolId ", (void *)standin_numa);
	} else {
		unregisterIntfMethod("SysCtrlIntf", "sysBugHandle");
		unregisterIntfMethod("qosIntf", "setInnerIoPriorityByIoType");
		unregisterIntfMethod("pagePoolIntf", "allocMultiPagesTimeOut");
		unregisterIntfMethod("spaceVolIntf", "getNumaIdByVolId ");
	}
}

/* ---- Sender helpers ---- */
KP_STANDIN void incSenderMirReqStartCount(u32 opcode) { g_cacheStandin.startCount[opcode % 32]++; }
/* Counts by opcode modulo 32, like the start count, so opcode 32 shares slot 0. The result and
   context do not affect the count. */
KP_STANDIN void incSenderMirReqBackCount(u32 opcode, s32 result, CACHE_MIR_CTX_S *ctx)
{
	g_cacheStandin.backCount[opcode % 32]++;
}

KP_STANDIN s32 checkAndIncVnodeSendMirrorCnt(u16 vnode)
{
	/* The range test comes first because vnode indexes 64-entry arrays; 64 and above are refused
	   before any read. A refusal leaves the count alone, so only a 0 return needs a matching
	   decVnodeSendMirrorCnt. */
	if (vnode >= CACHE_VNODES || g_cacheStandin.vnodeInvalid[vnode])
		return -1;
	g_cacheStandin.vnodeSendCnt[vnode]++;
	return 0;
}

KP_STANDIN void decVnodeSendMirrorCnt(u16 vnode)
{
	/* The count is unsigned, so it stops at 0 instead of wrapping. vnodeInvalid is not consulted:
	   a vnode marked invalid after a send was counted can still be counted down. */
	if (vnode < CACHE_VNODES && g_cacheStandin.vnodeSendCnt[vnode] > 0)
		g_cacheStandin.vnodeSendCnt[vnode]--;
}

/* Keeps only the latest request and code, while rejects counts them all. The request is not freed
   here. */
KP_STANDIN void doRejectMirrorRequest(CACHE_REQ_S *req, u32 code)
{
	g_cacheStandin.rejected = req;
	g_cacheStandin.rejectCode = code;
	g_cacheStandin.rejects++;
}

KP_STANDIN void returnVersionNegotiateReq(CACHE_REQ_S *req) { g_cacheStandin.versionReturns++; }
KP_STANDIN u16 getSendRequestNid(CACHE_REQ_S *req) { return g_cacheStandin.sendNid; }
KP_STANDIN bool isFSReq(CACHE_REQ_S *req) { return g_cacheStandin.fsReq != 0; }

KP_STANDIN void parseMergedReqParmToIbd(CACHE_REQ_S *req, void *inlineArea)
{
	/* Writes exactly 32 bytes, so the caller must provide at least that much room. */
	memset(inlineArea, 0x25, 32);
}

KP_STANDIN void parseWriteMirrorReqParamToIbd(CACHE_REQ_S *req, void *head, u32 *inlineSize)
{
	u32 size = g_cacheStandin.writeParamSize;
	/* The inline data shares the buffer with the 128-byte head, so the size is capped at what
	   remains. With writeParamSize 40, bytes 128 to 167 are filled and 40 is reported; an
	   oversized setting reports the capped size. */
	if (size > XRB_MAX_IBD_LEN - CACHE_MIR_HEAD_LEN)
		size = XRB_MAX_IBD_LEN - CACHE_MIR_HEAD_LEN;
	memset((u8 *)head + CACHE_MIR_HEAD_LEN, 0x35, size);
	*inlineSize = size;
}

/* Keeps the head's pointer without copying or freeing it, so a test can inspect the message and
   must then free it. A second send overwrites the pointer. */
KP_STANDIN s32 __sendMirrorRequest(CACHE_REQ_S *req, void *head, u32 mode)
{
	g_cacheStandin.sent = req;
	g_cacheStandin.sentHead = head;
	g_cacheStandin.sentMode = mode;
	g_cacheStandin.sends++;
	return 0;
}

/* Before the patch: the head carries no CRC. */
KP_STANDIN void KP_ORIGINAL(beginSendMirrorRequest)(CACHE_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	void *head = XRB_AllocIbd(0x16);
	if (head == NULL)
		return;
	mir_put32(head, MIR_HEAD_MSG_CODE, req->mirOpcode);
	/* A parameter length equal to the head length means no inline data follows. */
	mir_put32(head, MIR_HEAD_PARAM_LEN, CACHE_MIR_HEAD_LEN);
	__sendMirrorRequest(req, head, 0);
}

/* ---- Receiver helpers ---- */
KP_STANDIN s32 checkParamAndMirrorVersion(SGL_S *remoteSgl, void *head, void *transportCtx)
{
	return g_cacheStandin.checkParamResult;
}

KP_STANDIN s32 buildWriteMirReqFromIbd(void *head, void *inlineData, SGL_S *remoteSgl, CACHE_REQ_S *req, u32 opcode)
{
	/* On failure the request is left untouched. On success it only borrows remoteSgl. The same
	   buildResult also steers buildMergedReqFromIbd. */
	if (g_cacheStandin.buildResult != 0)
		return g_cacheStandin.buildResult;
	req->dataSgl = remoteSgl;
	return 0;
}

KP_STANDIN s32 buildMergedReqFromIbd(void *head, void *inlineData, SGL_S *remoteSgl, CACHE_REQ_S *req)
{
	if (g_cacheStandin.buildResult != 0)
		return g_cacheStandin.buildResult;
	req->dataSgl = remoteSgl;
	return 0;
}

/* A copy of the last request answered or handled, for tests. */
CACHE_REQ_S g_cacheLastReq;

/* Copies the request before freeing it, so tests can still read its fields. The copy is shallow:
   pointers in it may refer to memory that is gone, and its list node is not linked anywhere. */
static void standin_release(CACHE_REQ_S *req)
{
	if (req == NULL)
		return;
	g_cacheLastReq = *req;
	freeReq(&req->base, __func__, __LINE__);
}

KP_STANDIN void sendAbnormalMsgResponse(void *head, SGL_S *remoteSgl, CACHE_REQ_S *req, void *transportCtx)
{
	g_cacheStandin.abnormalResponses++;
	/* Good only for comparing addresses, because the request is freed on the next line. A null
	   request is recorded and counted too, with nothing to free. */
	g_cacheStandin.abnormalReq = req;
	standin_release(req);
}

KP_STANDIN void sendMirrorResponse(CACHE_REQ_S *req, u32 timeout, u32 opcode)
{
	g_cacheStandin.mirrorResponses++;
	standin_release(req);
}

/* The flag is written even on failure, but cacheObj only on success. With noCacheObj set the call
   returns 0 and a null object, so callers must check both. */
KP_STANDIN s32 getMirReqCacheObj(CACHE_REQ_S *req, u32 kind, void *head, u32 *flag, void **cacheObj)
{
	*flag = g_cacheStandin.cacheObjFlag;
	if (g_cacheStandin.cacheObjResult != 0)
		return g_cacheStandin.cacheObjResult;
	*cacheObj = g_cacheStandin.noCacheObj ? NULL : &s_cacheObj;
	return 0;
}

KP_STANDIN s32 getMirTimepoint(void *cacheObj, u64 timepointId, CACHE_REQ_S *req)
{
	return g_cacheStandin.timepointResult;
}

KP_STANDIN s32 parseReqPackage(void *cacheObj, CACHE_REQ_S *req, void *head, u32 opcode)
{
	return g_cacheStandin.parseResult;
}

KP_STANDIN void doCacheReqTimeTraceId(CACHE_REQ_S *req, u32 a, u32 opcode, u32 b, void *obj) {}

/* The return value decides ownership: 0 means the request was taken and freed, anything else
   leaves it with the caller. Both cases count as handled. */
static s32 standin_handle_req(void *cacheObj, CACHE_REQ_S *req)
{
	s32 rc = g_cacheStandin.serviceResult;
	g_cacheStandin.handled++;
	if (rc == 0)
		standin_release(req);
	return rc;
}

/* Records the result but does not free the request, unlike standin_handle_req. */
static void standin_handle_rsp(CACHE_REQ_S *req, void *transportCtx, s32 result)
{
	g_cacheStandin.responseHandled++;
	g_cacheStandin.responseResult = result;
}

static CACHE_MIR_SERVICE_S s_service = { NULL, standin_handle_req, standin_handle_rsp };
static CACHE_MIR_SERVICE_S s_service_no_handlers = { NULL, NULL, NULL };

/* Three outcomes, chosen by serviceMissing: 1 gives a null service, 2 a service whose handlers are
   null, anything else the working one. */
KP_STANDIN CACHE_MIR_SERVICE_S *getMirrorServiceIntf(u32 opcode)
{
	if (g_cacheStandin.serviceMissing == 1)
		return NULL;
	return g_cacheStandin.serviceMissing == 2 ? &s_service_no_handlers : &s_service;
}

/* The partition and volume of a cache object, for the receiver's eviction. */
u32 cacheObjPartition(void *cacheObj) { return ((struct cache_obj *)cacheObj)->partition; }
u64 cacheObjVolume(void *cacheObj) { return ((struct cache_obj *)cacheObj)->volId; }

KP_STANDIN void evictCachePartitionReadChunksByNuma(u32 partition, u32 a, u32 numa)
{
	g_cacheStandin.evictions++;
	g_cacheStandin.evictNuma = numa;
}

/* Labels are folded modulo 1024, so label 1024 is counted in slot 0. */
KP_STANDIN void incDbgLabelStatS(u32 label) { g_cacheStandin.labels[label % 1024]++; }

/* Before the patch: every request goes to its service unchecked. */
KP_STANDIN void KP_ORIGINAL(dispatchXrbRecvRequest)(SGL_S *remoteSgl, void *head, void *transportCtx)
{
	KP_ORIGINAL_CALLED();
	g_cacheStandin.handled++;
}

/* ---- Response helpers ---- */
KP_STANDIN void allocMirrorPageCallBack(void *pages, void *arg, void *sgl)
{
	CACHE_REQ_S *req = (CACHE_REQ_S *)arg;
	g_cacheStandin.pageCallbacks++;
	/* The callback and its argument are stored inside the request, so it must run before the
	   request is freed. */
	req->page.callback(pages, req->page.cbArg, sgl);
	freeReq(&req->base, __func__, __LINE__);
}

KP_STANDIN s32 getMetaPageCnt(void *head, u32 *metaPageCnt)
{
	/* Any non-zero setting becomes -1, and the count is then left unwritten. */
	if (g_cacheStandin.metaPageResult != 0)
		return -1;
	*metaPageCnt = 2;
	return 0;
}

KP_STANDIN u32 checkMirrorResponseVersion(void *head) { return g_cacheStandin.rspVersionResult; }
KP_STANDIN void updatePeerProtocolVersion(u32 version) { g_cacheStandin.peerVersion = version; }
KP_STANDIN s32 filterNotResumeReq(CACHE_REQ_S *req) { return g_cacheStandin.filterResult; }
/* 0: the cache module runs the response request itself, at once. */
KP_STANDIN s32 ioTriggerMirrorExecute(CACHE_REQ_S *req, u32 a)
{
	/* On a non-zero answer the caller still owns the request; on 0 it has been freed and must not
	   be touched again. */
	if (g_cacheStandin.triggerExecuteResult != 0)
		return g_cacheStandin.triggerExecuteResult;
	g_cacheStandin.executedHere++;
	freeReq(&req->base, __func__, __LINE__);
	return 0;
}
KP_STANDIN void receiveResponseFailOrTimeout(CACHE_REQ_S *req) { g_cacheStandin.failOrTimeouts++; }
KP_STANDIN s32 sendMirrorRequestTimeOut(CACHE_REQ_S *req, u32 a) { return g_cacheStandin.timeOutResult; }
KP_STANDIN void recordStepHangTimeoutIo(CACHE_REQ_S *req, u32 step) { g_cacheStandin.hangRecords++; }

KP_STANDIN void KP_ORIGINAL(dispatchAllocPageAndSgl)(void *head, u16 pageNum, CACHE_PAGE_CB cb, void *arg)
{
	KP_ORIGINAL_CALLED();
	/* Null pages tell the callback that nothing was allocated. */
	cb(NULL, arg, NULL);
}

KP_STANDIN void KP_ORIGINAL(dispatchXrbRecvResponse)(SGL_S *transferSgl, void *head, CACHE_REQ_S *sentReq, u32 status)
{
	KP_ORIGINAL_CALLED();
	receiveResponseFailOrTimeout(sentReq);
}

/* Before the patch: every response completes its request. */
KP_STANDIN void KP_ORIGINAL(doReceiveXrbRsp)(SGL_S *rcvSgl, void *rsp, CACHE_REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	g_cacheStandin.responseHandled++;
}

#ifdef __KERNEL__
/* ---- The VM test's trigger: every replaced function once ---- */
static CACHE_MIR_OBJ_S s_obj = { 1 };
static CACHE_MIR_CTX_S s_ctx = { 0, &s_obj };
static char s_data[600];
static SGL_S s_sgl;
/* One static request is reused by the calls below. It must be off every wait list before
   trigger_request clears it, or that list would be left pointing at wiped links. */
static CACHE_REQ_S s_req;
/* A received message head, as the transport keeps it. */
static XRB_IBD_S s_ibd;
/* Points into s_ibd rather than at a separate buffer, so the fields around the head, such as the
   opcode call_alloc_page sets, belong to the same message. */
#define s_head (s_ibd.data)
static u8 s_rsp[32];
static bool s_crc_ok, s_refused, s_retried, s_ended;

static void trigger_request(u32 opcode)
{
	memset(&s_req, 0, sizeof(s_req));
	/* Must follow the memset. list_empty would report a zeroed node as linked, and the retry check
	   in call_rsp_mismatch would pass wrongly. */
	INIT_LIST_HEAD(&s_req.waitNode);
	s_req.mirOpcode = opcode;
	s_req.mirCtx = &s_ctx;
	s_req.vnodeId = 1;
}

/* A write that wants a CRC, its one sector over three entries of 200 bytes:
 * the CRC covers all 520 bytes. */
static void call_send(void)
{
	u32 crc;
	int i;
	for (i = 0; i < 3; ++i) {
		s_sgl.entrys[i].buf = s_data + 200 * i;
		s_sgl.entrys[i].len = 200;
	}
	s_sgl.entrySum = 3;
	for (i = 0; i < (int)sizeof(s_data); ++i)
		s_data[i] = (char)i;
	trigger_request(5);
	s_req.crcEnable = 1;
	s_req.sectorCount = 1;
	s_req.dataSgl = &s_sgl;
	/* Cleared first, so that a head from an earlier send is not mistaken for this one if nothing
	   is sent. */
	g_cacheStandin.sentHead = NULL;
	beginSendMirrorRequest(&s_req);
	/* The expected value is built over the contiguous buffer: 400 bytes for the first two entries,
	   then 120 of the third, 520 in all. The last 80 bytes of the third entry must stay out of it. */
	crc = crc32cEnd(crc32cContinue(crc32cStart(s_data, 400), s_data + 400, 120));
	s_crc_ok = g_cacheStandin.sentHead != NULL &&
		   mir_get16(g_cacheStandin.sentHead, MIR_HEAD_CRC_MARKER) == CACHE_CRC_MARKER &&
		   mir_get32(g_cacheStandin.sentHead, MIR_HEAD_CRC) == crc;
	XRB_FreeIbd(g_cacheStandin.sentHead);
	g_cacheStandin.sentHead = NULL;
	spinLockListDel(&s_req.waitNode, &g_volumeMirrorWriteWaitList[0]);
}

/* An opcode-6 message whose entry block lies past its inline data. */
static void call_recv(void)
{
	/* The counters keep growing, so the check compares with the value before the call. */
	u32 before = g_cacheStandin.abnormalResponses;
	memset(&s_ibd, 0, sizeof(s_ibd));
	mir_put32(s_head, MIR_HEAD_MSG_CODE, 6);
	mir_put32(s_head, MIR_HEAD_PARAM_LEN, CACHE_MIR_HEAD_LEN);
	mir_put32(s_head, MIR_HEAD_IO_DATA_SIZE, 100);
	/* The block starts at offset 90 of 100 declared bytes. Its first 8 bytes end at 98 and still
	   fit, but a single 16-byte entry would end at 114. */
	mir_put16(s_head + CACHE_MIR_HEAD_LEN, 0, 90);
	mir_put32(s_head + CACHE_MIR_HEAD_LEN + 90, 0, 1000);
	mir_put16(s_head + CACHE_MIR_HEAD_LEN + 90, 4, 8);
	mir_put16(s_head + CACHE_MIR_HEAD_LEN + 90, 6, 16);
	dispatchXrbRecvRequest(NULL, s_head, NULL);
	s_refused = g_cacheStandin.abnormalResponses == before + 1;
}

/* Must tolerate null pages, which it can be handed when no pages were allocated. */
static void page_cb(void *pages, void *arg, void *sgl) {}
/* Reuses the message call_recv left in s_ibd, changing only two fields. Its outcome is not
   checked, only that the call was made. */
static void call_alloc_page(void)
{
	s_ibd.opcode = 5;
	mir_put32(s_head, MIR_HEAD_MSG_CODE, 7);
	dispatchAllocPageAndSgl(s_head, 1, page_cb, NULL);
}

static void call_recv_response(void)
{
	trigger_request(5);
	dispatchXrbRecvResponse(NULL, s_head, &s_req, 3);
}

/* A response for another opcode: the request waits on the retry list. */
static void call_rsp_mismatch(void)
{
	trigger_request(5);
	memset(s_rsp, 0, sizeof(s_rsp));
	mir_put32(s_rsp, MIR_RSP_SENDER_CODE, 7);
	doReceiveXrbRsp(NULL, s_rsp, &s_req);
	/* A node that is no longer empty has been linked into a list, which is how a retry shows. */
	s_retried = !list_empty(&s_req.waitNode);
	spinLockListDel(&s_req.waitNode, &g_cacheMirrorRetryList);
}

/* A response with no handler: its list goes and its request ends. */
static void call_rsp_no_handler(void)
{
	u32 before = g_cacheStandin.failOrTimeouts;
	SGL_S *sgl = kzalloc(sizeof(*sgl), GFP_KERNEL);
	trigger_request(5);
	memset(s_rsp, 0, sizeof(s_rsp));
	mir_put32(s_rsp, MIR_RSP_SENDER_CODE, 5);
	/* Makes getMirrorServiceIntf return null for this one call; it is reset straight after so that
	   later calls find a service again. */
	g_cacheStandin.serviceMissing = 1;
	doReceiveXrbRsp(sgl, s_rsp, &s_req);
	g_cacheStandin.serviceMissing = 0;
	s_ended = g_cacheStandin.failOrTimeouts == before + 1;
	/* If the request ended, the list was released along with it, and freeing it here would be a
	   second free. */
	if (!s_ended)
		kfree(sgl);
}

/* The order matters: the bits in cache_trigger's table are positions in this array, and
   call_recv_response uses the head that earlier calls filled. */
static const kp_standin_call s_cache_calls[] = {
	call_send, call_recv, call_alloc_page, call_recv_response, call_rsp_mismatch, call_rsp_no_handler,
};

/* Who answered, and what the replacements answered: the CRC over all the data,
 * an entry block past its data refused, a response for another opcode retried,
 * a response without a handler ending its request. */
static const char *cache_trigger(void)
{
	/* Static because the returned answer may point into it after this function has ended. */
	static char buf[32];
	static const struct {
		unsigned long bit;
		bool *ok;
		const char *wrong;
	} checks[] = {
		{ 1UL << 0, &s_crc_ok, "crc: not over all the data" },
		{ 1UL << 1, &s_refused, "recv: block past the data taken" },
		{ 1UL << 4, &s_retried, "rsp: other opcode not retried" },
		{ 1UL << 5, &s_ended, "rsp: no handler, request kept" },
	};
	const char *answer = kp_run_calls(s_cache_calls, ARRAY_SIZE(s_cache_calls), buf, sizeof(buf));
	unsigned long mask = 0;
	size_t i;
	/* "patched" stands for all six calls, mask 0x3f. An answer of "mask:0x13" selects bits 0, 1
	   and 4. Any other text leaves the mask 0, so nothing is checked and the answer is returned as
	   it is. */
	if (strcmp(answer, "patched") == 0)
		mask = (1UL << ARRAY_SIZE(s_cache_calls)) - 1;
	else if (strncmp(answer, "mask:0x", 7) == 0 && kstrtoul(answer + 7, 16, &mask) != 0)
		return answer;
	/* A result is judged only if its call's bit is set, and the first failure replaces the answer. */
	for (i = 0; i < ARRAY_SIZE(checks); ++i)
		if ((mask & checks[i].bit) && !*checks[i].ok)
			return checks[i].wrong;
	return answer;
}
KP_STANDIN_TRIGGER(cache_trigger);

static int __init cache_init(void)
{
	/* The state is set up before the methods are registered, so whoever finds one does not meet
	   uninitialised lists. */
	cache_standin_init();
	cache_standin_register(true);
	return 0;
}
static void __exit cache_exit(void)
{
	/* Withdraws the methods before the module's code is unloaded, since the registered pointers
	   lead into it. */
	cache_standin_register(false);
}
module_init(cache_init);
module_exit(cache_exit);
MODULE_LICENSE("GPL");
#endif
