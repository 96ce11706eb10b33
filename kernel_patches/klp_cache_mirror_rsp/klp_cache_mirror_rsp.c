/*
 * klp_cache_mirror_rsp: on the receiving path of mirror messages the operation
 * code a message carries must agree with the one its request was made for; a
 * disagreement is logged with a stack dump and handled without stopping the
 * controller: an incoming message gets no pages, and a response puts its
 * request on the retry list. A response whose opcode has no handler frees what
 * it brought and ends its request as failed.
 */
#include "kernel_patches/outside/cache/cache.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"
#include "kernel_patches/klp_cache_mirror_crc/cache_mirror_bindings.h"

/* An X-macro list: each entry hands one outside name to X, and the code below reaches such names
   as KP(name). A name used that way has to be listed here or in the common bindings. */
#define CACHE_BINDINGS(X)                                                            \
	CACHE_MIRROR_COMMON_BINDINGS(X)                                             \
	X(allocMirrorPageCallBack)                                                  \
	X(getMetaPageCnt)                                                           \
	X(g_cachePagePoolIntf)                                                      \
	X(g_cacheQosIntf)                                                           \
	X(g_doReceiveXrbRsp)                                                        \
	X(checkMirrorResponseVersion)                                               \
	X(updatePeerProtocolVersion)                                                \
	X(filterNotResumeReq)                                                       \
	X(ioTriggerMirrorExecute)                                                   \
	X(receiveResponseFailOrTimeout)                                             \
	X(incSenderMirReqBackCount)                                                 \
	X(decVnodeSendMirrorCnt)                                                    \
	X(getMirrorServiceIntf)                                                     \
	X(sendMirrorRequestTimeOut)                                                 \
	X(recordStepHangTimeoutIo)                                                  \
	X(doCacheReqTimeTraceId)                                                    \
	X(incDbgLabelStatS)
KP_BINDINGS(CACHE_BINDINGS);
#include "kernel_patches/klp_cache_mirror_crc/cache_mirror_common.h"

/* The BUCKET values are passed in pairs to KP_LOG_LIMITED, and every call site has its own static
   bucket, so one noisy message does not use up the allowance of another. */
#define BUCKET_ERR 75000
#define BUCKET_REPORT 150000
#define BUCKET_SHORT 45000
#define BUCKET_SHORT_COST 15000
#define VERSION_NOT_SUPPORTED 16
#define STATUS_FAILED 3
#define STATUS_TIMED_OUT 4
#define RESULT_RETRY 0x03000112u
#define RESULT_BUSY 0x03000010u
#define STEP_HANG 69
/* Inclusive upper bound: vnodeId 0 to 63 is used directly, while 64 and above takes the fallback
   in doReceiveXrbRsp. */
#define MAX_VNODE 63
#define DEFAULT_PRIORITY 5
#define FLAG_CAN_RETRY 0x08
#define TRACE_RECV_RESPONSE 0x12003D
#define TRACE_RECEIVE_RSP 0x12003C
#define LABEL_RETRY_BUSY 531
#define LABEL_RETRY_OTHER 532
#define LABEL_REMOTE_SGL_FREED 405

/* Reads req->result as it stands on entry, so the recorded value is the one held before the
   response is processed; the new status or result goes in separately as the trace data. */
static void trace_response(CACHE_REQ_S *req, u32 point, s32 status)
{
	if (g_isFtdsTraceOn && g_ftdsIntf.trace != NULL) {
		void *handle = g_ftdsIntf.trace(req->traceArea, req->result, point);
		writeReqTraceData(handle, req, "%d", status);
	}
}

/* ---- Pages for an incoming message ---- */

/* Page type of the page pool by operation code. */
static u32 page_type(u32 opcode)
{
	static const struct {
		u32 opcode, type;
	} rows[] = { { 3, 43 }, { 12, 43 }, { 25, 43 }, { 5, 48 }, { 7, 48 }, { 6, 157 }, { 16, 42 } };
	size_t i;
	for (i = 0; i < ARRAY_SIZE(rows); ++i)
		if (rows[i].opcode == opcode)
			return rows[i].type;
	/* An opcode outside the table gets this default: 25 yields 43, whereas 9 matches no row and
	   yields 0xA4. */
	return 0xA4;
}

/* A cached interface method, looked up while its slot is empty. */
static void *cache_method(CACHE_INTF_S *slot, const char *intf, const char *method)
{
	/* A failed lookup leaves the slot NULL, so the next call tries again; a successful one is kept
	   and not repeated. Callers must still check for NULL. */
	if (slot->method == NULL)
		slot->method = lookupIntfMethod(intf, method, CACHE_CALLER_ID, 0);
	return slot->method;
}

/* The priority starts at the default and is passed by pointer to the QoS method, which may change
   it. If the method cannot be found, the default of 5 is returned. */
static u32 io_priority(void)
{
	CACHE_QOS_FN qos = (CACHE_QOS_FN)cache_method(&KP(g_cacheQosIntf), "qosIntf", "setInnerIoPriorityByIoType");
	u32 priority = DEFAULT_PRIORITY;
	if (qos != NULL)
		qos(-1, 42, &priority);
	return priority;
}

/* Builds a request describing the incoming message and gives it to the page pool. Every path that
   ends before the pool call invokes cb once with NULL pages and the caller's arg, so the caller
   learns the outcome through cb alone. Once the request exists, each such path must also free it. */
void dispatchAllocPageAndSgl(void *head, u16 pageNum, CACHE_PAGE_CB cb, void *arg)
{
	static struct kp_bucket allocFailed, noPage;
	u32 opcode = XRB_GetOpcodeByIbd(head);
	u32 transno = XRB_GetRspTransnoByIbd(head);
	u32 msgCode = mir_get32(head, MIR_HEAD_MSG_CODE);
	CACHE_PAGE_POOL_FN pool;
	CACHE_REQ_S *req = (CACHE_REQ_S *)allocReq(NULL, CACHE_MID, __func__, 3755);

	if (req == NULL) {
		KP_LOG_LIMITED(&allocFailed, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 10004,
			       "Alloc req for alloc mirror page failed.");
		cb(NULL, arg, NULL);
		return;
	}
	/* The opcode from the XRB accessor is compared with the message code field in the same head.
	   On disagreement no page type can be chosen reliably, so the request is freed and cb gets no
	   pages. */
	if (opcode != msgCode) {
		freeReq(&req->base, __func__, __LINE__);
		DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "mirOpCode(%u) not enqual mirParam->mirOpCode(%u)",
			opcode, msgCode);
		dump_stack();
		cb(NULL, arg, NULL);
		return;
	}
	req->page.opcode = opcode;
	req->lba = mir_get64(head, MIR_HEAD_LBA);
	req->sectorCount = mir_get32(head, MIR_HEAD_SECTORS);
	/* The caller's cb and arg travel inside the request, because the pool is given
	   allocMirrorPageCallBack with the request as its argument instead of cb itself. */
	req->page.cbArg = arg;
	req->page.transno = transno;
	req->page.remoteSgl = XRB_IsRmoteSgl(head);
	req->page.callback = cb;
	req->page.pageType = page_type(opcode);
	req->page.metaPageCnt = 0;
	/* Only opcode 3 asks for a metadata page count; the short circuit leaves the zero set above
	   for all others. A return of -1 ends the allocation. */
	if (opcode == 3 && KP(getMetaPageCnt)(head, &req->page.metaPageCnt) == -1) {
		freeReq(&req->base, __func__, __LINE__);
		cb(NULL, arg, NULL);
		return;
	}
	/* Zero pages is a valid case logged as a warning, yet cb receives the same NULL arguments as
	   on a failure. */
	if (pageNum == 0) {
		freeReq(&req->base, __func__, __LINE__);
		KP_LOG_LIMITED(&noPage, BUCKET_SHORT, BUCKET_SHORT_COST, CACHE_MID, DBG_LOG_WARN, 10005,
			       "Mirror msg need no page, opcode(%u).", opcode);
		cb(NULL, arg, NULL);
		return;
	}
	pool = (CACHE_PAGE_POOL_FN)cache_method(&KP(g_cachePagePoolIntf), "pagePoolIntf", "allocMultiPagesTimeOut");
	if (pool == NULL) {
		freeReq(&req->base, __func__, __LINE__);
		cb(NULL, arg, NULL);
		return;
	}
	/* From here the request belongs to the pool's callback path, so it is neither freed nor
	   touched after this call. */
	pool(NULL, NULL, pageNum, req->page.pageType, io_priority(), 5, KP(allocMirrorPageCallBack), req, CACHE_MID,
	     KP(g_doReceiveXrbRsp), 3812);
}

/* ---- Taking in a message ---- */

/* A transfer list that came where none may: reported (the line at most once
 * per 150,000 jiffies). */
#define REPORT_UNEXPECTED_SGL(sgl)                                                   \
	do {                                                                        \
		static struct kp_bucket bucket_;                                    \
		if ((sgl) != NULL) {                                                \
			KP_LOG_LIMITED(&bucket_, BUCKET_REPORT, BUCKET_REPORT, CACHE_MID, DBG_LOG_CRI, 0, \
				       "Function parameter transferSgl is null.");  \
			cache_report("NULL == transferSgl", __func__, __LINE__);    \
		}                                                                   \
	} while (0)

/* Opcodes whose responses go to the done queue. */
static bool done_queue(u32 opcode)
{
	switch (opcode) {
	case 3: case 7: case 8: case 9: case 10: case 11: case 28:
		return true;
	default:
		return false;
	}
}

/* Picks the queue by opcode, for example done for 7 and start for 5. With reserved back CPUs,
   ioTriggerMirrorExecute is tried first, and the request is queued with forced dispatch only if
   that returns nonzero; on zero nothing is queued here. */
static void queue_response(CACHE_REQ_S *r, u32 opcode)
{
	bool done = done_queue(opcode);
	if (OSP_GetReserveBackCpuNum() != 0) {
		if (KP(ioTriggerMirrorExecute)(r, 1) != 0)
			(void)(done ? IOD_AddDoneQForceDispatch(CACHE_MID, r) : IOD_AddStartQForceDispatch(CACHE_MID, r));
		return;
	}
	(void)(done ? IOD_AddDoneQ(CACHE_MID, r) : IOD_AddStartQ(CACHE_MID, r));
}

/* Sorts a response into three outcomes: end the sent request through receiveResponseFailOrTimeout,
   queue a carrier request for later processing, or process it at once when no carrier can be
   allocated. The checks run from status to head to version to opcode, each relying on the ones
   before it. */
void dispatchXrbRecvResponse(SGL_S *transferSgl, void *head, CACHE_REQ_S *sentReq, u32 status)
{
	static struct kp_bucket noHead, badVersion, allocFailed;
	CACHE_REQ_S *r;
	u32 opcode;

	trace_response(sentReq, TRACE_RECV_RESPONSE, (s32)status);
	/* Tested before head is looked at, so a failed or timed-out exchange may arrive with a NULL
	   head. */
	if (status == STATUS_FAILED || status == STATUS_TIMED_OUT) {
		REPORT_UNEXPECTED_SGL(transferSgl);
		KP(receiveResponseFailOrTimeout)(sentReq);
		return;
	}
	if (head == NULL) {
		KP_LOG_LIMITED(&noHead, BUCKET_REPORT, BUCKET_REPORT, CACHE_MID, DBG_LOG_CRI, 0, "TransferIbd is null.");
		cache_report("NULL != transferIbd", __func__, __LINE__);
		KP(receiveResponseFailOrTimeout)(sentReq);
		return;
	}
	/* The version is checked before the opcode is read. The list is freed here because a rejected
	   response is not passed on to anything that would take it over. */
	if (KP(checkMirrorResponseVersion)(head) == VERSION_NOT_SUPPORTED) {
		freeSglChain(transferSgl, __func__, 3570);
		KP_LOG_LIMITED(&badVersion, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_WARN, 9999,
			       "Not support msg version(%u).", mir_get32(head, MIR_RSP_VERSION));
		KP(receiveResponseFailOrTimeout)(sentReq);
		return;
	}
	opcode = XRB_GetOpcodeByIbd(head);
	if (opcode == 1) {
		REPORT_UNEXPECTED_SGL(transferSgl);
		KP(receiveResponseFailOrTimeout)(sentReq);
		return;
	}
	if (opcode == 2) {
		/* A zero return ends the handling here: neither the peer version nor the sent request is
		   touched by the lines below. */
		if (KP(filterNotResumeReq)(sentReq) == 0)
			return;
		REPORT_UNEXPECTED_SGL(transferSgl);
		KP(updatePeerProtocolVersion)(mir_get32(head, MIR_RSP_VERSION));
		KP(receiveResponseFailOrTimeout)(sentReq);
		return;
	}
	r = (CACHE_REQ_S *)allocReq(NULL, CACHE_MID, __func__, 3614);
	if (r == NULL) {
		KP_LOG_LIMITED(&allocFailed, BUCKET_REPORT, BUCKET_REPORT, CACHE_MID, DBG_LOG_ERR, 12576,
			       "Alloc req failed.");
		/* Without a carrier the response is completed directly in the caller's context, reading
		   the same fields from head that would otherwise have been copied. */
		doReceiveXrbRsp(transferSgl, head, sentReq);
		return;
	}
	r->rsp.opcode = opcode;
	r->rsp.transferSgl = transferSgl;
	r->rsp.sentReq = sentReq;
	r->rsp.rspDesc = KP(g_doReceiveXrbRsp);
	/* Result, sender code and flags are copied by value and no pointer to head is stored, so the
	   queued request does not depend on the head staying around. The mask keeps the two flag bits
	   that doReceiveXrbRsp also uses. */
	r->rsp.result = mir_get32(head, MIR_RSP_RESULT);
	r->rsp.senderCode = mir_get32(head, MIR_RSP_SENDER_CODE);
	r->rsp.flags = ((const u8 *)head)[MIR_RSP_FLAGS] & 3;
	queue_response(r, opcode);
}

/* ---- Completing a sent request ---- */

/* The request waits again, on the retry list. */
static void retry_later(CACHE_REQ_S *req)
{
	/* The request must leave its present wait list before it is put on the retry list, otherwise
	   it would be waiting in two places. */
	spinLockListDel(&req->waitNode, cache_wait_list(req));
	KP(recordStepHangTimeoutIo)(req, STEP_HANG);
	cache_wait_on(req, &KP(g_cacheMirrorRetryList));
}

/* Whether a result asks for the retry decision (requests with a mirror
 * context only). */
static bool needs_decision(const CACHE_REQ_S *req, u32 result)
{
	const u64 v = req->valueB;
	if (req->mirCtx == NULL)
		return false;
	/* Kind 1 goes to the decision whatever the flag says; other kinds do so only while bit 0x08 of
	   req->flag is clear. */
	if (result == RESULT_RETRY)
		return !(req->mirCtx->kind != 1 && (req->flag & FLAG_CAN_RETRY));
	if (result != RESULT_BUSY || req->mirOpcode == 3)
		return false;
	/* For opcode 5 a busy result counts only if valueB has a bit set in 32 to 43 or 60 to 63. So
	   0x100000000 (bit 32) gives true, while 0x100000000000 (bit 44) gives false. */
	if (req->mirOpcode == 5)
		return (v >> 60) != 0 || ((v >> 36) & 0xFF) != 0 || ((v >> 32) & 0xF) != 0;
	return true;
}

/* The retry decision: false when the request completes normally. */
static bool retried(CACHE_REQ_S *req, u32 result, SGL_S *rcvSgl)
{
	static struct kp_bucket needRetry, canRetry;
	/* A nonzero return means no retry. Nothing has been freed or moved yet, so the caller can go
	   on to complete the request with rcvSgl intact. */
	if (KP(sendMirrorRequestTimeOut)(req, 0) != 0)
		return false;
	KP(incDbgLabelStatS)(result == RESULT_BUSY ? LABEL_RETRY_BUSY : LABEL_RETRY_OTHER);
	KP_LOG_LIMITED(&needRetry, BUCKET_SHORT, BUCKET_SHORT_COST, CACHE_MID, DBG_LOG_WARN, 10014,
		       "Mirror req need retry, Req(0x%px):op(0x%x)v(0x%llx)obj(0x%llx)lba(%llu)len(%u)r(%d)of(%u)s(0x%px)r(0x%px).",
		       (void *)req, req->mirOpcode, req->valueB, req->valueC, req->lba, req->sectorCount, (s32)result,
		       req->splitOffset, (void *)req->dataSgl, (void *)rcvSgl);
	KP_LOG_LIMITED(&canRetry, BUCKET_SHORT, BUCKET_SHORT_COST, CACHE_MID, DBG_LOG_ERR, 11786,
		       "Req (0x%p), canRetry (%d), result (0x%x)", (void *)req, (req->flag & FLAG_CAN_RETRY) != 0, result);
	/* Returning true means rcvSgl is gone and the request is on the retry list; the caller must
	   use neither afterwards. */
	freeSglChain(rcvSgl, __func__, 2641);
	retry_later(req);
	return true;
}

/* Counts a missing list as 0, so the log lines can print either list without a check. */
static u32 sgl_entries(const SGL_S *sgl)
{
	return sgl != NULL ? sgl->entrySumInChain : 0;
}

/* The write data's list held by an opcode-5 request that was split goes when
 * its answer comes; then the newly received list is held. */
static void take_received_sgl(CACHE_REQ_S *req, SGL_S *rcvSgl)
{
	if (req->mirOpcode == 5 && req->remoteSgl != NULL && req->splitOffset != 0) {
		/* Rounds up to pages of 8 sectors: 17 sectors give 24 / 8 = 3 pages, 16 give 2. */
		u32 pageNum = (req->sectorCount + 7) / 8;
		DBG_Log(CACHE_MID, DBG_LOG_DBG, __func__, __LINE__, 0,
			"Remote_Sgl free. req(%p),sgl(%p),rsgl(%p),offset(%u),len(%u),pageNum(%u),srcSum(%u),remoteSum(%u).",
			(void *)req, (void *)req->dataSgl, (void *)req->remoteSgl, req->splitOffset, req->sectorCount, pageNum,
			sgl_entries(req->dataSgl), sgl_entries(req->remoteSgl));
		/* A differing page count is only reported; the list is freed all the same. */
		if (pageNum != req->remoteSgl->entrySumInChain) {
			DBG_Log(CACHE_MID, DBG_LOG_CRI, __func__, __LINE__, 0,
				"req(%p),sgl(%p),rsgl(%p),offset(%u),len(%u),pageNum(%u),srcSum(%u),remoteSum(%u).",
				(void *)req, (void *)req->dataSgl, (void *)req->remoteSgl, req->splitOffset, req->sectorCount,
				pageNum, sgl_entries(req->dataSgl), sgl_entries(req->remoteSgl));
			cache_report("srcPageNum == req->remoteSgl->entrySumInChain", __func__, __LINE__);
		}
		KP(incDbgLabelStatS)(LABEL_REMOTE_SGL_FREED);
		freeSglChain(req->remoteSgl, __func__, 1467);
		/* Cleared so that the block below does not free the same list a second time. */
		req->remoteSgl = NULL;
	}
	/* When nothing was received, a list still held by the request stays in place. */
	if (rcvSgl != NULL) {
		if (req->remoteSgl != NULL)
			freeSglChain(req->remoteSgl, __func__, 2657);
		req->remoteSgl = rcvSgl;
	}
}

/* Completes a sent request: the counters are settled first, then the sender code, the handler and
   the retry decision are checked, and only then is the request changed and given to its handler.
   rcvSgl is freed or stored in the request on every path, so the caller gives it up. */
void doReceiveXrbRsp(SGL_S *rcvSgl, void *rsp, CACHE_REQ_S *req)
{
	static struct kp_bucket bigVnode, noHandler;
	u32 result = mir_get32(rsp, MIR_RSP_RESULT);
	u32 senderCode = mir_get32(rsp, MIR_RSP_SENDER_CODE);
	u8 flags = ((const u8 *)rsp)[MIR_RSP_FLAGS];
	u32 opcode = req->mirOpcode;
	CACHE_MIR_SERVICE_S *svc;

	trace_response(req, TRACE_RECEIVE_RSP, (s32)result);
	/* Counted before any check, so a response that leads to a retry or a failure has also been
	   counted as returned. */
	KP(incSenderMirReqBackCount)(opcode, (s32)result, req->mirCtx);
	if (req->vnodeId <= MAX_VNODE) {
		KP(decVnodeSendMirrorCnt)(req->vnodeId);
	} else {
		KP_LOG_LIMITED(&bigVnode, BUCKET_SHORT, BUCKET_SHORT_COST, CACHE_MID, DBG_LOG_ERR, 0,
			       "Req %p, volume id 0x%llx, opcode %u.", (void *)req, req->valueB, opcode);
		/* With a vnodeId above 63 the count is dropped on the mirror object's vnode instead; if
		   the context or the object is missing, no vnode count changes. */
		if (req->mirCtx != NULL && req->mirCtx->mirObj != NULL)
			KP(decVnodeSendMirrorCnt)(req->mirCtx->mirObj->vnodeId);
	}

	/* The response names another operation than the request was made for, so its list and result
	   are not used. This retry does not go through needs_decision or sendMirrorRequestTimeOut. */
	if (senderCode != opcode) {
		freeSglChain(rcvSgl, __func__, 2605);
		DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"mirOpCode(%u) not enqual mirRspMsg->senderMsgCode(%u)", opcode, senderCode);
		dump_stack();
		retry_later(req);
		return;
	}

	svc = KP(getMirrorServiceIntf)(opcode);
	if (svc == NULL || svc->handleRsp == NULL) {
		/* A retry would meet the same missing handler: the request ends as
		 * failed and the list it brought goes. */
		KP_LOG_LIMITED(&noHandler, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 9997,
			       "Check write response XRB msg code(%u) failed.", opcode);
		freeSglChain(rcvSgl, __func__, __LINE__);
		KP(receiveResponseFailOrTimeout)(req);
		return;
	}

	if (needs_decision(req, result) && retried(req, result, rcvSgl))
		return;

	/* Must come after the retry decision, since a retry frees rcvSgl and the request would
	   otherwise hold a freed list. */
	take_received_sgl(req, rcvSgl);
	/* Bit 0 of the response flags replaces bit 0 of state, and for the opcodes below bit 1
	   replaces bit 0 of flag2. Flags of 2 thus clear the first and set the second; the other bits
	   are kept. */
	req->state = (u8)((req->state & ~1u) | (flags & 1));
	if (opcode == 3 || opcode == 5 || opcode == 7 || opcode == 21)
		req->flag2 = (u8)((req->flag2 & ~1u) | ((flags >> 1) & 1));
	/* Taken off the wait list before the handler runs, so the request is no longer found there
	   while it is being completed. */
	spinLockListDel(&req->waitNode, cache_wait_list(req));
	KP(recordStepHangTimeoutIo)(req, STEP_HANG);
	KP(doCacheReqTimeTraceId)(req, 0, opcode, 0, req->mirCtx);
	/* The last use of the request here; nothing below relies on it still existing once the handler
	   has it. */
	svc->handleRsp(req, req->transportCtx, (s32)result);
}

#include "kernel_patches/env/kp_patch.h"

/* The string repeats the names of the three functions replaced below, so renaming one means
   changing it in both places. */
KP_FORCE("dispatchAllocPageAndSgl,dispatchXrbRecvResponse,doReceiveXrbRsp");
KP_LIVEPATCH("cache", KP_REPLACE_FIRST(dispatchAllocPageAndSgl), KP_REPLACE(dispatchXrbRecvResponse),
	     KP_REPLACE_FIRST(doReceiveXrbRsp));
