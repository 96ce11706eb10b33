/*
 * lun (stand-in): LUN control records with their abort lists, the completion
 * and write paths the patch hands requests to (counted for tests and the
 * trigger), and the originals of the replaced functions, which know no abort
 * commands.
 */
#include "kernel_patches/outside/lun/lun.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Keeps a fixed table of LUN control records and answers the patch's calls with counters and
   preset results instead of real I/O. The originals of the replaced functions give fixed answers
   or take the plain cache path, and each notes that it was called. In the kernel build a trigger
   runs the replaced functions on LUN 0 through one shared static request and works out from their
   answers which version is active. The records must be initialised before that, because the
   trigger uses LUN 0's lock and abort list. */
LUN_CTRL_S g_lunCtrls[LUN_CTRLS];
/* Clearing an entry makes getLunCtrl answer NULL for that LUN while its record stays in place. */
bool g_lunCtrlPresent[LUN_CTRLS];
atomic_t g_atomicAbortCmdNumInList;
atomic_t g_atomicNeedAbortReqNumInList;
atomic_t g_singleCounter[LUN_CNT_SLOTS];
atomic_t g_lunCounterWithBad[64];
u32 g_lunMaxHandleAbortCmdNum = 1024;
u32 g_lunMaxHandleNeedAbortReqNum = 4096;
u32 g_maxLunNumber = LUN_CTRLS;
u32 g_lunIoDebugSwitch;
LUN_EVENT_SVC_INTF_S g_lunEventSvcIntf;
VOLS_UTIL_QOS_INTF_S g_volsUtilQosIntf;
u32 g_lunFailed, g_lunRsps, g_lunPendingDeleted, g_lunLatencies;
/* Preset answers of the two abort timer functions. */
s32 g_lunTimerResult, g_lunRetryTimerResult;
u32 g_lunRetryTimerCalls, g_lunReturnAll;
/* Any value but 0 makes genPairRwIoIntf fail with it. */
s32 g_lunPairResult;
GENIO_S g_lunPairIo;
u32 g_lunCacheWrites, g_lunBypassWrites, g_lunRawWrites, g_lunScsiCmds;

void lun_standin_init(void)
{
	int i;
	for (i = 0; i < LUN_CTRLS; ++i) {
		/* The clearing comes first, as it would wipe an initialised lock and list head. It also
		   clears the record's unmap part, so the unmap set-up has to follow the loop. */
		memset(&g_lunCtrls[i], 0, sizeof(g_lunCtrls[i]));
		spin_lock_init(&g_lunCtrls[i].lock);
		INIT_LIST_HEAD(&g_lunCtrls[i].abortList);
		g_lunCtrlPresent[i] = true;
	}
	lun_unmap_standin_init();
}

KP_STANDIN LUN_CTRL_S *getLunCtrl(u32 lunId)
{
	/* The range test comes first and keeps an id of 4 or more from indexing the arrays. */
	return lunId < LUN_CTRLS && g_lunCtrlPresent[lunId] ? &g_lunCtrls[lunId] : NULL;
}

KP_STANDIN void devLunProcReqFail(REQ_S *req)
{
	(void)req;
	g_lunFailed++;
}

KP_STANDIN void sendLunIoRsp(REQ_S *req)
{
	(void)req;
	g_lunRsps++;
}

KP_STANDIN void delNodeFromWriteAllocPendingList(REQ_S *req)
{
	(void)req;
	g_lunPendingDeleted++;
}

KP_STANDIN void lunIncBackCntWithBad(u32 slot)
{
	/* Slots wrap around the 64 counters: slot 70 counts in entry 6. */
	atomic_inc(&g_lunCounterWithBad[slot % 64]);
}

KP_STANDIN void recAsyncCallLatency(REQ_S *req, u32 point, u32 kind)
{
	(void)req;
	(void)point;
	(void)kind;
	g_lunLatencies++;
}

/* An abort request carries the range, serial number and source of the write it
 * aborts in its own fields. */
KP_STANDIN void copyAbortCmdReqData(REQ_S *cmd, const REQ_S *abortReq)
{
	/* Just these six fields are written; the caller sets up the rest of cmd, such as its list node
	   and abort mark. */
	cmd->objId = abortReq->objId;
	cmd->lba = abortReq->lba;
	cmd->len = abortReq->len;
	cmd->sn = abortReq->sn;
	cmd->srcCtrlId = abortReq->srcCtrlId;
	cmd->opcode = abortReq->opcode;
}

KP_STANDIN s32 checkAndCreateAbortTimer(u32 lunId)
{
	(void)lunId;
	return g_lunTimerResult;
}

KP_STANDIN s32 checkAndCreateAbortRetryTimer(u32 lunId)
{
	(void)lunId;
	g_lunRetryTimerCalls++;
	return g_lunRetryTimerResult;
}

KP_STANDIN void returnAllLunReqAndAbortCmd(u32 lunId)
{
	(void)lunId;
	g_lunReturnAll++;
}

KP_STANDIN s32 genPairRwIoIntf(void *pairEntry, GENIO_S *io, GENIO_S **out)
{
	(void)pairEntry;
	/* On failure *out is not written. */
	if (g_lunPairResult != 0)
		return g_lunPairResult;
	/* There is one static copy, so the next successful call overwrites the I/O that an earlier
	   caller was given. */
	g_lunPairIo = *io;
	*out = &g_lunPairIo;
	return 0;
}

KP_STANDIN s32 genCacheIoSendForWrite(REQ_S *req, u32 flag)
{
	(void)req;
	(void)flag;
	g_lunCacheWrites++;
	return 0;
}

KP_STANDIN s32 sendBypassCacheIo(REQ_S *req)
{
	(void)req;
	g_lunBypassWrites++;
	return 0;
}

KP_STANDIN s32 writeRowLun(REQ_S *req)
{
	(void)req;
	g_lunRawWrites++;
	return 0;
}

KP_STANDIN void localLunIoProcScsiCmdCallback(REQ_S *req)
{
	(void)req;
}

static s32 proc_scsi_cmd(REQ_S *req, lun_scsi_cb_fn done)
{
	(void)req;
	(void)done;
	/* The done callback is not called, so the request is counted but not completed here. */
	g_lunScsiCmds++;
	return 0;
}
LUN_IO_OPS_S g_lunIoOps = { .procScsiCmd = proc_scsi_cmd };

/* The originals. */
KP_STANDIN bool KP_ORIGINAL(isHostIoAbort)(u32 lunId, u64 lba, u32 len)
{
	KP_ORIGINAL_CALLED();
	(void)lunId;
	(void)lba;
	(void)len;
	return false;
}

KP_STANDIN bool KP_ORIGINAL(isCacheNeedRemoteSgl)(REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	return false;
}

KP_STANDIN bool KP_ORIGINAL(isContinueHandleTheNewReqWhenAbortFlagValid)(REQ_S *req, u32 lunId)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	(void)lunId;
	return true;
}

/* Writes *matched on its only path, which callers such as call_match need, since they pass an
   uninitialised variable. */
KP_STANDIN void KP_ORIGINAL(handleTheReqIfMatchAbortCmd)(REQ_S *req, u32 lunId, bool *matched)
{
	KP_ORIGINAL_CALLED();
	(void)req;
	(void)lunId;
	*matched = false;
}

KP_STANDIN s32 KP_ORIGINAL(lunHandleAbortCmdReqOnWorkCtrl)(REQ_S *abortReq, LUN_CTRL_S *lunCtrl)
{
	KP_ORIGINAL_CALLED();
	(void)lunCtrl;
	/* The result is set before the request is handed to the failure path. The LUN's abort list
	   stays untouched. */
	abortReq->result = LUN_RESULT_BUSY;
	devLunProcReqFail(abortReq);
	return -1;
}

KP_STANDIN s32 KP_ORIGINAL(devLunGenWriteIoForNextLayer)(REQ_S *req)
{
	KP_ORIGINAL_CALLED();
	/* The original takes the cache path whatever the LUN's bypass, raw or pair settings are. */
	return genCacheIoSendForWrite(req, 0);
}

/* The unmap flow control. */
#include "kernel_patches/outside/lun/lun_unmap_standin.h"

#ifdef __KERNEL__
MODULE_LICENSE("GPL");

/* Every replaced function is called once on LUN 0. An abort command in the
 * list makes the first call tell the versions apart: the original knows no abort
 * commands, the patched check reports the overlapping write aborted. */
static REQ_S s_trigger_req;
static REQ_S s_trigger_cmd;
/* Set by call_is_abort and checked at the end of lun_trigger. */
static bool s_trigger_aborted;

static void trigger_request(void)
{
	/* Clears what the previous call left in the shared request; the list heads are initialised
	   after it because zeroed links are not an empty list. */
	memset(&s_trigger_req, 0, sizeof(s_trigger_req));
	s_trigger_req.lba = 500;
	s_trigger_req.len = 8;
	s_trigger_req.flag = LUN_REQ_DONE_QUEUE;
	INIT_LIST_HEAD(&s_trigger_req.node);
	INIT_LIST_HEAD(&s_trigger_req.waitList);
}

static void call_is_abort(void)
{
	LUN_CTRL_S *ctrl = &g_lunCtrls[0];
	memset(&s_trigger_cmd, 0, sizeof(s_trigger_cmd));
	s_trigger_cmd.lba = 100;
	s_trigger_cmd.len = 8;
	s_trigger_cmd.abortMark = LUN_ABORT_MARK_NEW;
	spin_lock(&ctrl->lock);
	list_add_tail(&s_trigger_cmd.node, &ctrl->abortList);
	/* The lock is dropped for the call, because a spin lock is not recursive and the function
	   called may take it itself. */
	spin_unlock(&ctrl->lock);
	/* The command covers blocks 100 to 107 and the write 104 to 119, so they overlap in 104 to
	   107. */
	s_trigger_aborted = isHostIoAbort(0, 104, 16);
	spin_lock(&ctrl->lock);
	/* The command is static and must leave the list here: call_add_abort later passes whatever it
	   finds there to freeReq. */
	list_del_init(&s_trigger_cmd.node);
	spin_unlock(&ctrl->lock);
}
static void call_remote_sgl(void) { trigger_request(); isCacheNeedRemoteSgl(&s_trigger_req); }
static void call_continue(void) { trigger_request(); isContinueHandleTheNewReqWhenAbortFlagValid(&s_trigger_req, 0); }
static void call_match(void)
{
	bool matched;
	trigger_request();
	handleTheReqIfMatchAbortCmd(&s_trigger_req, 0, &matched);
}
/* The abort command the patched version adds is taken out again. */
static void call_add_abort(void)
{
	LUN_CTRL_S *ctrl = &g_lunCtrls[0];
	REQ_S *cmd, *n;
	trigger_request();
	s_trigger_req.flag = 0;
	lunHandleAbortCmdReqOnWorkCtrl(&s_trigger_req, ctrl);
	spin_lock(&ctrl->lock);
	/* The safe iterator fetches the next command before this one is freed. After the original the
	   list is empty and the loop does nothing. */
	list_for_each_entry_safe(cmd, n, &ctrl->abortList, node) {
		list_del_init(&cmd->node);
		atomic_dec(&g_atomicAbortCmdNumInList);
		freeReq(cmd, __func__, __LINE__);
	}
	/* Cleared under the same lock as the list, so the flag and the emptied list change together. */
	ctrl->flags &= ~LUN_FLAG_ABORT_LIST;
	spin_unlock(&ctrl->lock);
}
static void call_next_layer(void) { trigger_request(); devLunGenWriteIoForNextLayer(&s_trigger_req); }

static const kp_standin_call s_lun_calls[] = {
	call_is_abort, call_remote_sgl, call_continue, call_match, call_add_abort, call_next_layer,
};

static const char *lun_trigger(void)
{
	/* Static, because the returned answer may point into it. */
	static char buf[32];
	const char *answer = kp_run_calls(s_lun_calls, ARRAY_SIZE(s_lun_calls), buf, sizeof(buf));
	/* Without the abort patch the unmap functions tell who answers. */
	if (strcmp(answer, "original") == 0)
		return lun_unmap_trigger();
	/* A patched answer counts only if the overlapping write was also reported aborted. */
	if (strcmp(answer, "original") != 0 && !s_trigger_aborted)
		return "unexpected abort answer";
	return answer;
}
KP_STANDIN_TRIGGER(lun_trigger);

static int __init lun_init(void)
{
	lun_standin_init();
	return 0;
}
static void __exit lun_exit(void)
{
}
module_init(lun_init);
module_exit(lun_exit);
#endif
