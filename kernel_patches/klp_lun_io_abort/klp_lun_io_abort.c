/*
 * klp_lun_io_abort: host abort commands on the working controller. An abort
 * command waits in its LUN's abort list until the host write it aborts shows
 * up; writes that overlap an aborted range wait on it or fail busy so the host
 * retries; writes of replicated LUNs go to the pair. With the disconnect switch
 * of klp_pair_write_retry on, its finish-abort writes are let through.
 */
#include "kernel_patches/outside/lun/lun.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Code below reaches these symbols of the lun module through KP(name). Abort commands and the
   writes parked on them live in lists of a LUN's control record, changed under that record's lock.
   The two g_atomic counters are shared by all LUNs, which hold different locks, so they are atomic
   and checked against the g_lunMaxHandle limits. lunHandleAbortCmdReqOnWorkCtrl fills the abort
   list, isContinueHandleTheNewReqWhenAbortFlagValid tests new writes against it, and
   devLunGenWriteIoForNextLayer picks the layer a write goes to. */
#define LUN_BINDINGS(X)                                                             \
	X(getLunCtrl)                                                               \
	X(devLunProcReqFail)                                                        \
	X(sendLunIoRsp)                                                             \
	X(delNodeFromWriteAllocPendingList)                                         \
	X(lunIncBackCntWithBad)                                                     \
	X(recAsyncCallLatency)                                                      \
	X(copyAbortCmdReqData)                                                      \
	X(checkAndCreateAbortTimer)                                                 \
	X(checkAndCreateAbortRetryTimer)                                            \
	X(returnAllLunReqAndAbortCmd)                                               \
	X(genPairRwIoIntf)                                                          \
	X(genCacheIoSendForWrite)                                                   \
	X(sendBypassCacheIo)                                                        \
	X(writeRowLun)                                                              \
	X(localLunIoProcScsiCmdCallback)                                            \
	X(g_lunIoOps)                                                               \
	X(g_lunEventSvcIntf)                                                        \
	X(g_volsUtilQosIntf)                                                        \
	X(g_atomicAbortCmdNumInList)                                                \
	X(g_atomicNeedAbortReqNumInList)                                            \
	X(g_singleCounter)                                                          \
	X(g_lunCounterWithBad)                                                      \
	X(g_lunMaxHandleAbortCmdNum)                                                \
	X(g_lunMaxHandleNeedAbortReqNum)                                            \
	X(g_maxLunNumber)                                                           \
	X(g_lunIoDebugSwitch)
KP_BINDINGS(LUN_BINDINGS);

/* The disconnect switch, exported by klp_pair_write_retry. */
extern u8 g_VcInterrptFlag;

/* Function name and line come from the place of use, so this has to stay a macro. */
#define LUN_LOG(level, cls, ...) DBG_Log(LUN_MID, (level), __func__, __LINE__, (cls), __VA_ARGS__)
/* Lines that can repeat per I/O: a 45000-jiffy bucket each, emptied by a line. */
#define LUN_LOG_LIMITED(level, cls, ...)                                              \
	do {                                                                          \
		static struct kp_bucket bucket_;                                      \
		KP_LOG_LIMITED(&bucket_, 45000, 45000, LUN_MID, (level), (cls), __VA_ARGS__); \
	} while (0)
#define LUN_COUNT(slot) atomic_inc(&KP(g_singleCounter)[(slot)])

static u32 lun_id_of(const REQ_S *req)
{
	return (u32)req->objId;
}

/* A broken assertion goes to the system's bug handler, which may stop the system. */
static void lun_bug(const char *text, const char *assertion, const char *func, u32 line)
{
	sys_bug_handle_fn handle = KP(g_volsUtilQosIntf).sysBugHandle;

	DBG_Log(LUN_MID, DBG_LOG_CRI, func, line, 0, "Vols bug handle: %s.", text);
	/* The handler is looked up on first need and stored in the shared interface table, so later
	   calls skip the lookup. The call itself goes through the local copy. */
	if (handle == NULL)
		handle = KP(g_volsUtilQosIntf).sysBugHandle =
			lookupIntfMethod("SysCtrlIntf", "sysBugHandle", LUN_SYS_CTRL_CALLER, 0);
	/* Without a handler, or when it answers 0, this returns to the caller. Code after a lun_bug
	   call must therefore still cope with the broken condition. */
	if (handle != NULL && handle(assertion, 0, 1, LUN_MID, func, line) != 0) {
		DBG_Log(LUN_MID, DBG_LOG_CRI, func, line, 0, "Assert fail: (%s)", assertion);
		BUG();
	}
}

/* A LUN id past g_maxLunNumber: reported (at most once per 150000 jiffies for
 * each place that checks). */
static bool lun_id_valid(const REQ_S *req, struct kp_bucket *bucket, const char *text_fmt, const char *func, u32 line)
{
	char text[256];

	/* Valid ids run from 0 to g_maxLunNumber - 1: with a maximum of 4096, 4095 passes and 4096 is
	   refused. */
	if (lun_id_of(req) < KP(g_maxLunNumber))
		return true;
	if (kp_bucket_take(bucket, 150000, 150000)) {
		snprintf(text, sizeof(text), text_fmt, lun_id_of(req), KP(g_maxLunNumber), req->lba, req->len,
			 (u32)req->flag, (void *)req, (void *)req->parent);
		lun_bug(text, "(devLunId < g_maxLunNumber)", func, line);
	}
	/* The bucket limits the report, not the refusal: a bad id is refused even when nothing is
	   logged. */
	return false;
}

/* The control record of a write's LUN; a LUN id past the limit or a LUN without
 * a record goes to the bug handler. */
static LUN_CTRL_S *lun_ctrl_of_write(const REQ_S *req, struct kp_bucket *bucket, const char *text_fmt,
					 const char *func, u32 line)
{
	LUN_CTRL_S *ctrl;
	if (!lun_id_valid(req, bucket, text_fmt, func, line))
		return NULL;
	ctrl = KP(getLunCtrl)(lun_id_of(req));
	/* Unlike a bad id, a missing record is reported on each call, with no bucket in between. NULL
	   is still returned if the handler lets the system go on. */
	if (ctrl == NULL)
		lun_bug("NULL != lunCtrl", "NULL != lunCtrl", func, line);
	return ctrl;
}

/* The five debug lines of a request, while the debug switch is 1. Fields the
 * request framework here does not carry print as 0. */
static void lun_dump(const REQ_S *r, const char *label)
{
	/* Just the value 1 turns the dump on; other non-zero values print nothing. Several callers
	   hold the LUN lock here, so with the switch on the lock is held for all five lines. */
	if (KP(g_lunIoDebugSwitch) != 1)
		return;
	LUN_LOG(DBG_LOG_INFO, 860, "Req(%p) info in %s part1:LUN(%u),opcode(%u),rst(%d),origcode(%u),privfg(%u),diftype(%u),difstep(%u),retry(%u).",
		(const void *)r, label, lun_id_of(r), r->opcode, r->result, r->pairOpcode, (u32)r->flag, 0u, 0u, 0u);
	LUN_LOG(DBG_LOG_INFO, 861, "Req(%p) info in %s part2:LBA(%llu),len(%u),tp(%llu),rssfg(%u),cacheio(%d),bringdif(%d),hangfg(%d).unmap(%d).",
		(const void *)r, label, r->lba, r->len, r->timePoint, r->rssFlag, 0, 0, 0, 0);
	LUN_LOG(DBG_LOG_INFO, 862, "Req(%p) info in %s part3:Peer req(%llx), subret(%u),pair req num(%u),dispatch flag(%u), rss hand flag(%u),write allc flag(%u).",
		(const void *)r, label, 0ULL, 0u, 0u, 0u, 0u, 0u);
	LUN_LOG(DBG_LOG_INFO, 863, "Req(%p) info in %s part4:suspend stat(%u),subzqb0flag(%u),src_ctrl(%u),tp idx(%u),retry dif(%u),ctrlFlag(0x%llx),dst_ctrl(%u),SN(%llu).",
		(const void *)r, label, (u32)r->state, 0u, (u32)r->srcCtrlId, 0u, 0u, 0ULL, (u32)r->dstCtrlId, r->sn);
	LUN_LOG(DBG_LOG_INFO, 864, "Req(%p) info in %s part5:cache pt(%u), zqb opc(%u), difrst(%u), difinnerrst(%u), time(%llu), parent(%p).",
		(const void *)r, label, 0u, r->pairOpcode, 0u, 0u, r->statUs, (const void *)r->parent);
}

/* Records the step a request has reached, with its time in microseconds (nanoseconds / 1000) and
   in jiffies. */
static void lun_stamp(REQ_S *r, u32 step)
{
	r->statStep = step;
	r->statUs = ZULT_GetNanoSecond() / 1000;
	r->statJiffies = jiffies;
}

/* A request ends busy, so the host retries it. */
static void lun_fail_busy(REQ_S *req)
{
	/* The result has to be set first, because devLunProcReqFail takes over the request with it. */
	req->result = LUN_RESULT_BUSY;
	KP(devLunProcReqFail)(req);
}

/* The last block is inclusive: lba 100 with len 8 gives 107. */
static u64 lun_last_block(const REQ_S *cmd)
{
	return cmd->lba + cmd->len - 1;
}

/* The host I/O [lba, lba + len - 1] shares a block with the command's range. */
static bool lun_overlaps(const REQ_S *cmd, u64 lba, u32 len)
{
	/* Both ranges are inclusive. Against a command on 100 to 107, an I/O at 104 with len 8
	   overlaps (104 <= 107 and 100 <= 111), while one at 108 fails the first test and one at 92
	   with len 8, ending at 99, fails the second. */
	return lba <= lun_last_block(cmd) && cmd->lba <= lba + len - 1;
}

/* The write starts in [start, start + length) or ends in (start, start + length]. */
static bool lun_falls_in(const REQ_S *cmd, const REQ_S *req)
{
	/* The ends here are exclusive. For a command at 100 with len 8, end is 108: a write at 96 with
	   len 8 has wend 104 and falls in, but one at 92 with len 8 has wend 100, merely touches the
	   start and does not. */
	u64 start = cmd->lba, end = cmd->lba + cmd->len, wend = req->lba + req->len;
	return (req->lba >= start && req->lba < end) || (wend > start && wend <= end);
}

/* Tells whether a host I/O touches the range of a command in the LUN's abort list. The first
   overlapping command in list order decides. */
bool isHostIoAbort(u32 lunId, u64 lba, u32 len)
{
	/* One bucket serves all LUNs, so a line for one LUN can suppress the line for another. */
	static struct kp_bucket bucket;
	LUN_CTRL_S *ctrl = KP(getLunCtrl)(lunId);
	REQ_S *cmd, *found = NULL;
	unsigned long flags;

	/* A LUN without a control record has no abort list, so its I/O counts as not aborted. */
	if (ctrl == NULL) {
		lun_bug("NULL != lunCtrl", "NULL != lunCtrl", __func__, __LINE__);
		return false;
	}
	/* The lock covers the use of found as well as the walk: handleTheReqIfMatchAbortCmd unlinks a
	   command under this lock and frees it afterwards. */
	spin_lock_irqsave(&ctrl->lock, flags);
	list_for_each_entry(cmd, &ctrl->abortList, node) {
		if (lun_overlaps(cmd, lba, len)) {
			found = cmd;
			break;
		}
	}
	if (found == NULL) {
		spin_unlock_irqrestore(&ctrl->lock, flags);
		return false;
	}
	/* handleTheReqIfMatchAbortCmd sets this mark when the finish-abort write arrives. The mark
	   counts just while the switch is on; with the switch off again, the same command aborts I/O
	   as before. */
	if (found->abortMark == LUN_ABORT_MARK_ZQB && g_VcInterrptFlag) {
		spin_unlock_irqrestore(&ctrl->lock, flags);
		LUN_LOG(DBG_LOG_DBG, 0, "there has zqb io pass ignore abort for replication");
		return false;
	}
	if (kp_bucket_take(&bucket, 45000, 45000))
		LUN_LOG(DBG_LOG_INFO, 0, "The IO is aborted, lunid(%u), lba(%llu), len(%u), upperlimit(%llu)", lunId, lba, len,
			lun_last_block(found));
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return true;
}

bool isCacheNeedRemoteSgl(REQ_S *req)
{
	u32 (*group_of)(u16);

	/* Requests with one of these flags, or with a destination above LUN_MAX_GROUP_NODE, are
	   answered before any group lookup. */
	if ((req->flag & (LUN_REQ_DONE_QUEUE | LUN_REQ_RSS_FLAG | LUN_REQ_ZQB_IO)) != 0 ||
	    req->dstCtrlId > LUN_MAX_GROUP_NODE)
		return false;
	group_of = KP(g_lunEventSvcIntf).getNodeGroupId;
	if (group_of == NULL)
		group_of = KP(g_lunEventSvcIntf).getNodeGroupId =
			lookupIntfMethod("SysCtrlIntf", "getNodeGroupId", LUN_SYS_CTRL_CALLER, 0);
	if (group_of == NULL)
		return true; /* no groups known: both in group 0 */
	/* True when this controller and the destination are in the same group. */
	return group_of(getLocalNid()) == group_of(req->dstCtrlId);
}

/* Looks for the abort command that names exactly this write. On a match the command leaves the
   list and is freed, and the writes parked on it fail busy; the write itself is left to the
   caller, told through matched. */
void handleTheReqIfMatchAbortCmd(REQ_S *req, u32 lunId, bool *matched)
{
	LUN_CTRL_S *ctrl = KP(getLunCtrl)(lunId);
	/* A finish-abort write is matched without comparing the source controller; other writes must
	   also come from the controller the command names. */
	bool finish_abort = (req->flag & LUN_REQ_ZQB_IO) && req->opcode == LUN_OPC_FINISH_ABORT;
	REQ_S *cmd, *found = NULL, *w, *n;
	LIST_HEAD(waiters);
	unsigned long flags;

	*matched = false;
	if (ctrl == NULL)
		return;
	spin_lock_irqsave(&ctrl->lock, flags);
	list_for_each_entry(cmd, &ctrl->abortList, node) {
		/* Overlap is not enough here. A command with sn 7, lba 100, len 8 is not matched by a
		   write with sn 7, lba 100, len 4. */
		if (cmd->sn == req->sn && (finish_abort || cmd->srcCtrlId == req->srcCtrlId) && cmd->lba == req->lba &&
		    cmd->len == req->len) {
			found = cmd;
			break;
		}
	}
	/* With the switch on, the command is marked but stays in the list, and matched stays false, so
	   the caller goes on to the range check with this write. */
	if (found != NULL && finish_abort && g_VcInterrptFlag) {
		found->abortMark = LUN_ABORT_MARK_ZQB;
		spin_unlock_irqrestore(&ctrl->lock, flags);
		LUN_LOG(DBG_LOG_DBG, 0, "there has zqb abort io sn(%lu) sourceCtrlId(%hu) lba(%lu) length(%u)",
			(unsigned long)req->sn, req->srcCtrlId, (unsigned long)req->lba, req->len);
		return;
	}
	if (found != NULL) {
		/* The parked writes move to a private list under the lock, so they can be failed after it
		   is dropped. */
		list_splice_tail_init(&found->waitList, &waiters);
		LUN_COUNT(LUN_CNT_ABORT_MATCHED);
		list_del_init(&found->node);
		atomic_dec(&KP(g_atomicAbortCmdNumInList));
		*matched = true;
		lun_dump(found, "Abort cmd req find");
	}
	/* LUN_FLAG_ABORT_LIST mirrors a non-empty abort list. It is set and cleared under the same
	   lock as the list, and this check runs even when nothing matched. */
	if (list_empty(&ctrl->abortList))
		ctrl->flags &= ~LUN_FLAG_ABORT_LIST;
	spin_unlock_irqrestore(&ctrl->lock, flags);

	/* The safe form of the walk is needed because each write is unlinked and handed away inside
	   the loop. */
	list_for_each_entry_safe(w, n, &waiters, node) {
		w->result = LUN_RESULT_BUSY;
		list_del_init(&w->node);
		/* Gives back the place taken when the write was parked in
		   handleTheAllocReqLocateInAbortFieldPatch. */
		atomic_dec(&KP(g_atomicNeedAbortReqNumInList));
		if (!(w->flag & LUN_REQ_DONE_QUEUE))
			KP(delNodeFromWriteAllocPendingList)(w);
		KP(devLunProcReqFail)(w);
	}
	/* The command is off the list and its waiters are gone, so it can be freed without the lock.
	   Its latency is recorded first, while it still exists. */
	if (found != NULL) {
		KP(lunIncBackCntWithBad)(LUN_STAT_ABORT);
		KP(recAsyncCallLatency)(found, LUN_STAT_ABORT, 1);
		freeReq(found, __func__, __LINE__);
	}
}

/* The retry timer runs while writes wait; when it cannot, everything waiting
 * on the LUN goes back. */
static void lun_ensure_retry_timer(u32 lunId)
{
	/* Only -1 counts as failure. Both callers drop the LUN lock before coming here. */
	if (KP(checkAndCreateAbortRetryTimer)(lunId) == -1) {
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Can not start need retry abort req timer 10s, return all req and abort cmd in list.");
		LUN_COUNT(LUN_CNT_RETRY_TIMER_FAIL);
		KP(returnAllLunReqAndAbortCmd)(lunId);
	}
}

/* Parks a write that falls in an aborted range on that command's wait list. With taken true, the
   write is parked or already failed and the caller must leave it alone; with false, it may go on. */
void handleTheAllocReqLocateInAbortFieldPatch(REQ_S *req, u32 lunId, bool *taken)
{
	LUN_CTRL_S *ctrl = KP(getLunCtrl)(lunId);
	REQ_S *cmd, *found = NULL;
	unsigned long flags;

	*taken = false;
	if (ctrl == NULL)
		return;
	spin_lock_irqsave(&ctrl->lock, flags);
	list_for_each_entry(cmd, &ctrl->abortList, node) {
		if (lun_falls_in(cmd, req)) {
			found = cmd;
			break;
		}
	}
	if (found == NULL) {
		spin_unlock_irqrestore(&ctrl->lock, flags);
		lun_ensure_retry_timer(lunId);
		return;
	}
	if (req->flag & LUN_REQ_ZQB_IO) {
		spin_unlock_irqrestore(&ctrl->lock, flags);
		if (found->abortMark == LUN_ABORT_MARK_ZQB && g_VcInterrptFlag) {
			LUN_LOG(DBG_LOG_DBG, 0, "there has zqb io pass ignore abort");
			return;
		}
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Not need handle zqb io, LUN id(%u), LBA(%llu), len(%u), opcode(%u).", lunId,
				req->lba, req->len, req->opcode);
		LUN_COUNT(LUN_CNT_ZQB_NOT_HANDLED);
		/* A ZQB write is not parked; when it may not pass, it goes back busy at once. */
		lun_fail_busy(req);
		*taken = true;
		return;
	}
	/* The place is reserved by counting first and testing the result, since writes of other LUNs
	   count at the same time under other locks. With a limit of 100, the 100th write gets 100 and
	   is parked; the 101st gets 101, takes its count back and fails busy. */
	if ((u32)atomic_inc_return(&KP(g_atomicNeedAbortReqNumInList)) > KP(g_lunMaxHandleNeedAbortReqNum)) {
		atomic_dec(&KP(g_atomicNeedAbortReqNumInList));
		spin_unlock_irqrestore(&ctrl->lock, flags);
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Can not handle new write alloc req attach, over max capacity(%u), LUN id(%u), LBA(%llu), len(%u), opcode(%u).",
				KP(g_lunMaxHandleNeedAbortReqNum), lunId, req->lba, req->len, req->opcode);
		LUN_COUNT(LUN_CNT_WAIT_OVER_CAPACITY);
		lun_fail_busy(req);
		*taken = true;
		return;
	}
	smp_mb();
	list_add_tail(&req->node, &found->waitList);
	LUN_COUNT(LUN_CNT_WAIT_ATTACHED);
	req->queueTime = jiffies;
	*taken = true;
	/* Dumped before the unlock: afterwards a matching write on another CPU may take this request
	   off the list and fail it, so the code below uses just lunId. */
	lun_dump(req, "Add alloc-req to abort cmd");
	spin_unlock_irqrestore(&ctrl->lock, flags);
	lun_ensure_retry_timer(lunId);
}

/* Returns true when the caller should carry on with the write, and false when the write has been
   failed or parked. */
bool isContinueHandleTheNewReqWhenAbortFlagValid(REQ_S *req, u32 lunId)
{
	bool matched = false, taken = false;

	/* The exact match comes first: it removes the command, whereas the range check would park the
	   very write the command is waiting for. */
	handleTheReqIfMatchAbortCmd(req, lunId, &matched);
	if (matched) {
		static struct kp_bucket bucket;
		if (kp_bucket_take(&bucket, 45000, 45000))
			LUN_LOG(DBG_LOG_ERR, 873, "The write alloc io match to abort cmd, return busy,LUN id(%u), opcode(%u), LBA(%llu), len(%u).",
				lunId, req->opcode, req->lba, req->len);
		LUN_COUNT(LUN_CNT_ABORT_MATCH_BUSY);
		lun_fail_busy(req);
		return false;
	}
	handleTheAllocReqLocateInAbortFieldPatch(req, lunId, &taken);
	return !taken;
}

/* Queues a copy of the abort command and answers the host's request straight away, before the
   write to be aborted has been seen. A return of 0 means abortReq has been answered, with success
   or busy. */
s32 lunHandleAbortCmdReqOnWorkCtrl(REQ_S *abortReq, LUN_CTRL_S *lunCtrl)
{
	/* Taken up front because the id is still needed after abortReq has been handed to
	   lun_fail_busy. */
	u32 lunId = lun_id_of(abortReq);
	bool refused = false;
	unsigned long flags;
	REQ_S *cmd = allocReq(NULL, LUN_MID, __func__, __LINE__);

	if (cmd == NULL) {
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Alloc req for add abort list failed .LUN id(%u), LBA(%llu), len(%u), opcode(%u).",
				lunId, abortReq->lba, abortReq->len, abortReq->opcode);
		/* Here abortReq is not answered; the -1 leaves it to the caller. */
		return -1;
	}
	INIT_LIST_HEAD(&cmd->node);
	/* The wait list must be a valid empty list before the command is linked, since writes may
	   attach to it as soon as the lock is dropped. */
	INIT_LIST_HEAD(&cmd->waitList);
	cmd->result = 0;
	KP(copyAbortCmdReqData)(cmd, abortReq);
	LUN_COUNT(LUN_CNT_ABORT_ADDED);
	lun_stamp(cmd, LUN_STAT_ABORT);

	spin_lock_irqsave(&lunCtrl->lock, flags);
	/* Reserved by counting first, as for parked writes: the command that exceeds the limit takes
	   its count back. */
	if ((u32)atomic_inc_return(&KP(g_atomicAbortCmdNumInList)) > KP(g_lunMaxHandleAbortCmdNum)) {
		atomic_dec(&KP(g_atomicAbortCmdNumInList));
		LUN_COUNT(LUN_CNT_ABORT_OVER_CAPACITY);
		/* Only noted under the lock; logging, freeing the copy and failing the request follow
		   after the unlock. */
		refused = true;
	} else {
		smp_mb();
		list_add_tail(&cmd->node, &lunCtrl->abortList);
		cmd->abortMark = LUN_ABORT_MARK_NEW;
		cmd->queueTime = jiffies;
		lun_dump(cmd, "Add abort cmd to list");
		lunCtrl->flags |= LUN_FLAG_ABORT_LIST;
	}
	spin_unlock_irqrestore(&lunCtrl->lock, flags);

	if (refused) {
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Can not handle new abort cmd over max capacity(%u), LUN id(%u), LBA(%llu), len(%u), opcode(%u).",
				KP(g_lunMaxHandleAbortCmdNum), lunId, abortReq->lba, abortReq->len, abortReq->opcode);
		freeReq(cmd, __func__, __LINE__);
		lun_fail_busy(abortReq);
		return 0;
	}
	/* The copy is already in the list at this point, so failing abortReq is not enough: the LUN's
	   lists are also handed to returnAllLunReqAndAbortCmd. */
	if (KP(checkAndCreateAbortTimer)(lunId) != 0) {
		LUN_LOG_LIMITED(DBG_LOG_ERR, 0, "Can not handle new abort cmd because of create timer fail, LUN id(%u), LBA(%llu), len(%u), opcode(%u).",
				lunId, abortReq->lba, abortReq->len, abortReq->opcode);
		LUN_COUNT(LUN_CNT_ABORT_TIMER_FAIL);
		lun_fail_busy(abortReq);
		KP(returnAllLunReqAndAbortCmd)(lunId);
		return 0;
	}
	/* Done-queue requests finish through their state and the done queue; others get result 0 and a
	   response sent directly. */
	if (abortReq->flag & LUN_REQ_DONE_QUEUE) {
		abortReq->state = LUN_REQ_STATE_DONE;
		IOD_AddDoneQ(LUN_MID, abortReq);
	} else {
		abortReq->result = 0;
		KP(sendLunIoRsp)(abortReq);
	}
	return 0;
}

static void lun_trace(u32 point, void *req)
{
	/* The hook may be absent even while statistics are on, so both are tested. */
	if (g_isFtdsStatOn && g_ftdsIntf.stat != NULL)
		g_ftdsIntf.stat(point, req);
}

/* Builds a pair I/O from the write and queues it. On -1 nothing was queued and the request is not
   completed here. */
s32 genPairIoSendForWritePatch(REQ_S *req)
{
	static struct kp_bucket bucket;
	LUN_CTRL_S *ctrl;
	GENIO_S io, *out = NULL;
	s32 rc;

	ctrl = lun_ctrl_of_write(req, &bucket,
				 "Invalid LUN ID(%u), max LUN ID(%u), IO LBA(%llu), len(%u), IO flag(%u), req(%p), parent req(%p).",
				 __func__, __LINE__);
	if (ctrl == NULL)
		return -1;
	memset(&io, 0, sizeof(io));
	copyReq2Genio(req, &io);
	/* These assignments follow copyReq2Genio so that they override what it copied; the pair gets
	   pairOpcode, not the request's own opcode. */
	io.opcode = req->pairOpcode;
	io.timePoint = req->timePoint;
	io.sn = req->sn;
	/* The request's rssFlag value counts only when its flag bit is set; otherwise the pair sees 0. */
	io.rssFlag = (req->flag & LUN_REQ_RSS_FLAG) ? req->rssFlag : 0;
	rc = KP(genPairRwIoIntf)(ctrl->pairEntry, &io, &out);
	/* A zero return without an I/O is also a failure, as out is queued below. */
	if (rc != 0 || out == NULL) {
		LUN_COUNT(LUN_CNT_PAIR_GEN_FAIL);
		LUN_LOG_LIMITED(DBG_LOG_ERR, 754, "Generate pair req to write failed. LUN id(%u), opcode(%u), LBA(%llu), len(%u).",
				lun_id_of(req), req->opcode, req->lba, req->len);
		return -1;
	}
	/* The flag bit marks each write sent to the pair, while sentToPair stays 0 for done-queue
	   requests. */
	req->sentToPair = (req->flag & LUN_REQ_DONE_QUEUE) ? 0 : 1;
	req->flag |= LUN_REQ_SENT_TO_PAIR;
	LUN_COUNT(LUN_CNT_SENT_TO_PAIR);
	lun_stamp(req, 10);
	if (req->pairOpcode == LUN_OPC_PAIR_WRITE)
		req->startNs = ZULT_GetNanoSecond();
	lun_trace(10, req);
	lun_dump(req, "send write to pair");
	/* Queued last: the marks, stamps and traces on req are complete before the pair I/O can start,
	   and req is not touched afterwards. */
	IOD_AddStartQ(LUN_MID, out);
	return 0;
}

/* Picks the next layer for a write; the first case that fits wins. For example, a SCSI command
   with rssFlag set on a LUN with LUN_FLAG_PAIR_B goes to the pair, not to procScsiCmd. */
s32 devLunGenWriteIoForNextLayer(REQ_S *req)
{
	static struct kp_bucket bucket;
	LUN_CTRL_S *ctrl;

	ctrl = lun_ctrl_of_write(req, &bucket,
				 "Invalid LUN ID(%u), max LUN ID(%u), IO LBA(%llu), len(%u), IO flag(%u), reqTmp(%p), parent reqTmp(%p).",
				 __func__, __LINE__);
	if (ctrl == NULL)
		return -1;
	/* A repair write goes to the pair or fails; it does not fall through to the local paths.
	   Either pair flag will do here, while other rss writes need LUN_FLAG_PAIR_B. */
	if (req->opcode == LUN_OPC_RSS_REPAIR_WRITE) {
		if (ctrl->flags & (LUN_FLAG_PAIR_A | LUN_FLAG_PAIR_B))
			return genPairIoSendForWritePatch(req);
		LUN_COUNT(LUN_CNT_RSS_REPAIR_NO_PAIR);
		LUN_LOG_LIMITED(DBG_LOG_ERR, 757, "Rss repair write failed because pair entry not exsits. LUN id(%u), opcode(%u), LBA(%llu), len(%u).",
				lun_id_of(req), req->opcode, req->lba, req->len);
		return -1;
	}
	if (req->rssFlag != 0 && (ctrl->flags & LUN_FLAG_PAIR_B))
		return genPairIoSendForWritePatch(req);
	if (req->opcode == LUN_OPC_SCSI_CMD) {
		LUN_COUNT(LUN_CNT_SCSI_CMD);
		lun_stamp(req, 3);
		KP(g_lunIoOps).procScsiCmd(req, KP(localLunIoProcScsiCmdCallback));
		return 0;
	}
	/* Just the lowest bit counts: a bypass value of 3 skips the cache, 2 does not. */
	if (ctrl->bypass & 1) {
		KP(sendBypassCacheIo)(req);
		return 0;
	}
	if (ctrl->raw == 1)
		return KP(writeRowLun)(req);
	return KP(genCacheIoSendForWrite)(req, 0);
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("isHostIoAbort,isContinueHandleTheNewReqWhenAbortFlagValid,handleTheReqIfMatchAbortCmd,devLunGenWriteIoForNextLayer");
/* The two functions ending in Patch are not in this list; the replaced functions call them
   directly. */
KP_LIVEPATCH("lun", KP_REPLACE(isHostIoAbort), KP_REPLACE(isCacheNeedRemoteSgl),
	     KP_REPLACE(isContinueHandleTheNewReqWhenAbortFlagValid), KP_REPLACE(handleTheReqIfMatchAbortCmd),
	     KP_REPLACE(lunHandleAbortCmdReqOnWorkCtrl), KP_REPLACE(devLunGenWriteIoForNextLayer));
