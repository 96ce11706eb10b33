/*
 * lun (stand-in): LUN control records with their abort lists, the completion
 * and write paths the patch hands requests to (counted for tests and the
 * trigger), and the originals of the replaced functions, which know no abort
 * commands.
 */
#include "kernel_patches/outside/lun/lun.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

LUN_CTRL_S g_lunCtrls[LUN_CTRLS];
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
s32 g_lunTimerResult, g_lunRetryTimerResult;
u32 g_lunRetryTimerCalls, g_lunReturnAll;
s32 g_lunPairResult;
GENIO_S g_lunPairIo;
u32 g_lunCacheWrites, g_lunBypassWrites, g_lunRawWrites, g_lunScsiCmds;

void lun_standin_init(void)
{
	int i;
	for (i = 0; i < LUN_CTRLS; ++i) {
		memset(&g_lunCtrls[i], 0, sizeof(g_lunCtrls[i]));
		spin_lock_init(&g_lunCtrls[i].lock);
		INIT_LIST_HEAD(&g_lunCtrls[i].abortList);
		g_lunCtrlPresent[i] = true;
	}
}

KP_STANDIN LUN_CTRL_S *getLunCtrl(u32 lunId)
{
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
	if (g_lunPairResult != 0)
		return g_lunPairResult;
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
	g_lunScsiCmds++;
	return 0;
}
LUN_IO_OPS_S g_lunIoOps = { .procScsiCmd = proc_scsi_cmd };

/* The originals. */
KP_STANDIN bool KP_ORIGINAL(isHostIoAbort)(u32 lunId, u64 lba, u32 len)
{
	(void)lunId;
	(void)lba;
	(void)len;
	return false;
}

KP_STANDIN bool KP_ORIGINAL(isCacheNeedRemoteSgl)(REQ_S *req)
{
	(void)req;
	return false;
}

KP_STANDIN bool KP_ORIGINAL(isContinueHandleTheNewReqWhenAbortFlagValid)(REQ_S *req, u32 lunId)
{
	(void)req;
	(void)lunId;
	return true;
}

KP_STANDIN void KP_ORIGINAL(handleTheReqIfMatchAbortCmd)(REQ_S *req, u32 lunId, bool *matched)
{
	(void)req;
	(void)lunId;
	*matched = false;
}

KP_STANDIN s32 KP_ORIGINAL(lunHandleAbortCmdReqOnWorkCtrl)(REQ_S *abortReq, LUN_CTRL_S *lunCtrl)
{
	(void)lunCtrl;
	abortReq->result = LUN_RESULT_BUSY;
	devLunProcReqFail(abortReq);
	return -1;
}

KP_STANDIN s32 KP_ORIGINAL(devLunGenWriteIoForNextLayer)(REQ_S *req)
{
	return genCacheIoSendForWrite(req, 0);
}

#ifdef __KERNEL__
MODULE_LICENSE("GPL");

/* A host write on LUN 0 that overlaps an abort command: the original knows no
 * abort commands; the patched check reports it aborted. */
static const char *lun_trigger(void)
{
	static REQ_S cmd;
	LUN_CTRL_S *ctrl = &g_lunCtrls[0];
	bool aborted;

	memset(&cmd, 0, sizeof(cmd));
	cmd.lba = 100;
	cmd.len = 8;
	cmd.abortMark = LUN_ABORT_MARK_NEW;
	spin_lock(&ctrl->lock);
	list_add_tail(&cmd.node, &ctrl->abortList);
	spin_unlock(&ctrl->lock);
	aborted = isHostIoAbort(0, 104, 16);
	spin_lock(&ctrl->lock);
	list_del_init(&cmd.node);
	spin_unlock(&ctrl->lock);
	return aborted ? "patched" : "original";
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
