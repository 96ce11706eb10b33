/*
 * lun, the block layer that processes host I/O on LUNs: the records its host
 * abort and write paths touch (by meaning), and the functions and data a patch
 * calls. Host requests and abort commands are requests of the I/O request
 * framework (REQ_S). The stand-in module is lun.c.
 */
#ifndef LUN_H
#define LUN_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/outside/lun/lun_unmap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUN_MID 200
#define LUN_RESULT_BUSY 0x03000010
#define LUN_ABORT_MARK_ZQB 0x7595
#define LUN_ABORT_MARK_NEW 0xFFFF
#define LUN_OPC_FINISH_ABORT 0x5C0B8000u
#define LUN_OPC_PAIR_WRITE 0x13218000u
#define LUN_OPC_RSS_REPAIR_WRITE 18
#define LUN_OPC_SCSI_CMD 74
#define LUN_STAT_ABORT 52
#define LUN_REQ_STATE_DONE 2
#define LUN_SYS_CTRL_CALLER 77
#define LUN_MAX_GROUP_NODE 15

/* Host request flag bits. */
#define LUN_REQ_DONE_QUEUE 0x01
#define LUN_REQ_RSS_FLAG 0x02
#define LUN_REQ_ZQB_IO 0x04
#define LUN_REQ_SENT_TO_PAIR 0x10

/* LUN flag word bits. */
#define LUN_FLAG_PAIR_A (1u << 4)
#define LUN_FLAG_PAIR_B (1u << 5)
#define LUN_FLAG_ABORT_LIST (1u << 19)

typedef struct LUN_CTRL_S {
	spinlock_t lock;
	struct list_head abortList; /* abort commands (REQ_S.node) in arrival order */
	u32 flags;
	u8 bypass;                  /* bit 0: the cache-bypass path */
	u8 raw;                     /* 1: the raw-LUN path */
	void *pairEntry;
	LUN_UNMAP_PART_S unmap;     /* the unmap flow control's part (lun_unmap.h) */
} LUN_CTRL_S;

typedef void (*lun_scsi_cb_fn)(REQ_S *req);
typedef struct LUN_IO_OPS_S {
	s32 (*procScsiCmd)(REQ_S *req, lun_scsi_cb_fn done);
} LUN_IO_OPS_S;
typedef struct LUN_EVENT_SVC_INTF_S {
	u32 (*getNodeGroupId)(u16 nid);
} LUN_EVENT_SVC_INTF_S;
typedef s32 (*sys_bug_handle_fn)(const char *assertion, u32 code, u32 stop, u32 mid, const char *func, u32 line);
typedef struct VOLS_UTIL_QOS_INTF_S {
	sys_bug_handle_fn sysBugHandle;
} VOLS_UTIL_QOS_INTF_S;

/* Statistics slots of g_singleCounter. */
enum {
	LUN_CNT_ABORT_MATCH_BUSY,
	LUN_CNT_ABORT_MATCHED,
	LUN_CNT_RETRY_TIMER_FAIL,
	LUN_CNT_ZQB_NOT_HANDLED,
	LUN_CNT_WAIT_OVER_CAPACITY,
	LUN_CNT_WAIT_ATTACHED,
	LUN_CNT_ABORT_ADDED,
	LUN_CNT_ABORT_OVER_CAPACITY,
	LUN_CNT_ABORT_TIMER_FAIL,
	LUN_CNT_RSS_REPAIR_NO_PAIR,
	LUN_CNT_SCSI_CMD,
	LUN_CNT_PAIR_GEN_FAIL,
	LUN_CNT_SENT_TO_PAIR,
	LUN_CNT_SLOTS
};

/* Replaced by klp_lun_io_abort. */
bool isHostIoAbort(u32 lunId, u64 lba, u32 len);
bool isCacheNeedRemoteSgl(REQ_S *req);
bool isContinueHandleTheNewReqWhenAbortFlagValid(REQ_S *req, u32 lunId);
void handleTheReqIfMatchAbortCmd(REQ_S *req, u32 lunId, bool *matched);
s32 lunHandleAbortCmdReqOnWorkCtrl(REQ_S *abortReq, LUN_CTRL_S *lunCtrl);
s32 devLunGenWriteIoForNextLayer(REQ_S *req);

/* Called by the patch. */
LUN_CTRL_S *getLunCtrl(u32 lunId);
void devLunProcReqFail(REQ_S *req);
void sendLunIoRsp(REQ_S *req);
void delNodeFromWriteAllocPendingList(REQ_S *req);
void lunIncBackCntWithBad(u32 slot);
void recAsyncCallLatency(REQ_S *req, u32 point, u32 kind);
void copyAbortCmdReqData(REQ_S *cmd, const REQ_S *abortReq);
s32 checkAndCreateAbortTimer(u32 lunId);
s32 checkAndCreateAbortRetryTimer(u32 lunId);
void returnAllLunReqAndAbortCmd(u32 lunId);
s32 genPairRwIoIntf(void *pairEntry, GENIO_S *io, GENIO_S **out);
s32 genCacheIoSendForWrite(REQ_S *req, u32 flag);
s32 sendBypassCacheIo(REQ_S *req);
s32 writeRowLun(REQ_S *req);
void localLunIoProcScsiCmdCallback(REQ_S *req);
extern LUN_IO_OPS_S g_lunIoOps;
extern LUN_EVENT_SVC_INTF_S g_lunEventSvcIntf;
extern VOLS_UTIL_QOS_INTF_S g_volsUtilQosIntf;
extern atomic_t g_atomicAbortCmdNumInList;
extern atomic_t g_atomicNeedAbortReqNumInList;
extern atomic_t g_singleCounter[LUN_CNT_SLOTS];
extern atomic_t g_lunCounterWithBad[64];
extern u32 g_lunMaxHandleAbortCmdNum;
extern u32 g_lunMaxHandleNeedAbortReqNum;
extern u32 g_maxLunNumber;
extern u32 g_lunIoDebugSwitch;

/* The stand-in's view for tests and the trigger. */
#define LUN_CTRLS 4
extern LUN_CTRL_S g_lunCtrls[LUN_CTRLS];
extern bool g_lunCtrlPresent[LUN_CTRLS];
extern u32 g_lunFailed;          /* devLunProcReqFail calls */
extern u32 g_lunRsps;
extern u32 g_lunPendingDeleted;
extern u32 g_lunLatencies;
extern s32 g_lunTimerResult;
extern s32 g_lunRetryTimerResult;
extern u32 g_lunRetryTimerCalls;
extern u32 g_lunReturnAll;
extern s32 g_lunPairResult;
extern GENIO_S g_lunPairIo;
extern u32 g_lunCacheWrites, g_lunBypassWrites, g_lunRawWrites, g_lunScsiCmds;
void lun_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
