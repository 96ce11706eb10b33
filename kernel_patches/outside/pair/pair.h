/*
 * pair, the remote-replication layer of the array (host writes of a primary LUN
 * or file system mirrored to the slave copy): the records its slave-write,
 * retry, background-log and console paths touch (by meaning), and the functions
 * and data a patch calls. The stand-in module is pair.c.
 */
#ifndef PAIR_H
#define PAIR_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/kservices/kservices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAIR_MID 202
#define PAIR_INTF_CALLER 81

/* Opcodes and results. */
#define PAIR_OPC_WRITE_SLAVE 0x13218000u
#define PAIR_OPC_HIGH_PRIORITY_WRITE 0x4Fu
#define PAIR_OPC_RETRY_AFTER_HIGH_PRIORITY 0x4Du
#define PAIR_OPC_FINISH_ABORT 0x5C0B8000u
#define PAIR_OPC_VC_TRANS_WRITE 0x4Bu
#define PAIR_RESULT_BUSY 0x03000010
#define PAIR_RESULT_WRITE_NOT_ISSUED ((s32)0x80006504)
#define PAIR_RESULT_OBJSET_NO_TIME ((s32)0x80000700)
#define PAIR_TYPE_ACTIVE_ACTIVE 9
#define PAIR_STOP_GIVE_UP 4
#define PAIR_PAGE_POOL_KIND 5
#define PAIR_INNER_REQ_BIT 28
#define VNODE_BITMAP_BITS 128
#define PAIR_MAX_VNODE 64

/* Counters of the replication I/O statistics. */
#define PAIR_CNT_SLAVE_START 53
#define PAIR_CNT_TRANS_START 64
#define PAIR_CNT_SLAVE_BACK 55

/* The pair descriptor of a LUN or file system. */
typedef struct PAIR_DESC_S {
	u32 pairType;
	u32 lunId[2];       /* the first unless its top four bits are set */
	u32 noRetry;
	u32 hang;           /* 1: the link hangs */
	u32 emergencyData;  /* what isNeedEmergencyWrite_Onetrack weighs */
	u32 fsId;           /* file-system pairs */
	u32 workCtrl;       /* file-system pairs: 0xFFFFFFFF = none yet */
} PAIR_DESC_S;

typedef struct PAIR_LUN_S {
	u32 userTime;       /* the user-configured I/O time, ms */
	atomic_t hpcCount;  /* high-priority writes in flight */
	PAIR_DESC_S desc;
} PAIR_LUN_S;

/* A host write the pair serves. */
typedef struct PAIR_SRC_REQ_S {
	u64 objId;
	u64 lba;
	u32 len;
	u32 opcode;
	s32 result;
	u64 deadline;            /* host deadline, ms */
	atomic_t outstanding[2]; /* slave operations in flight */
	void *pages;
	u32 preCnt, postCnt, queueCnt, setDclCnt, setDclRet, flag, timePoint;
	u64 logId;
	u32 reqType;
	struct list_head hostFilterNode; /* in the pair entry's host-filter list */
	struct list_head heldList;       /* requests held behind it (PAIR_SRC_REQ_S.heldNode) */
	struct list_head heldNode;
	struct list_head pairReqList;    /* its pair requests (PAIR_REQ_S.srcNode) */
	u32 finished;                    /* finishPostRw calls (stand-in) */
} PAIR_SRC_REQ_S;

typedef struct PAIR_REQ_S PAIR_REQ_S;
typedef struct PAIR_REQ_OPS_S {
	void (*done)(PAIR_REQ_S *req); /* completes and releases the request */
} PAIR_REQ_OPS_S;

typedef struct PAIR_RETRY_S {
	u8 state;
	u8 stopMark;
	u8 pagesReady;
	u8 hangCnt;
	u8 hpcCnt;
	u64 transStart;
	u64 start;
	u32 retryCnt;
} PAIR_RETRY_S;

/* One write to the slave. */
struct PAIR_REQ_S {
	u32 opcode;
	u64 objId;
	u64 lba;
	u32 len;
	s32 result;
	u64 sn;
	PAIR_SRC_REQ_S *srcReq;
	PAIR_LUN_S *lun;
	const PAIR_REQ_OPS_S *ops;
	void *sgl;
	PAIR_RETRY_S retry;
	u32 flag;
	u32 pairStatus, dclId, waitingCnt, chunkNum, queueFlag, waitCkCnt, flyingCnt, postCnt;
	u64 pairId;
	u32 srcLun, dstLun, status;
	struct list_head srcNode;   /* in its source request's pair-request list */
	struct list_head chainNode; /* object-set writes: the chain of requests */
	struct list_head chain;     /* object-set writes: the head of the chain */
	struct list_head innerList; /* object-set writes: the inner I/Os made (REQ_S.node) */
};

typedef struct PAIR_RSP_S {
	s32 result;
} PAIR_RSP_S;

/* The pair information of a LUN's pair entry, and the entry. */
typedef struct PAIR_ENTRY_S {
	void *pairInfo;
	spinlock_t hostFilterLock;
	struct list_head hostFilterList; /* PAIR_SRC_REQ_S.hostFilterNode */
} PAIR_ENTRY_S;

/* The background log manager. */
typedef struct PAIR_LOG_MGR_S {
	spinlock_t lock;
	u8 mergeRunning;
	u32 leftToMerge;
} PAIR_LOG_MGR_S;

/* Console arguments: the first and second argument texts. */
typedef struct PAIR_MML_ARGS_S {
	char arg[2][64];
} PAIR_MML_ARGS_S;

/* Method tables the pair keeps looked-up methods in. */
typedef void (*pair_page_done_fn)(void *pages, void *inner);
typedef struct REP_LUN_OBJ_INTF_S {
	bool (*isLunIoAbort)(u32 lunId, u64 lba, u32 len);
	s32 (*getLunDataVolumeId)(u32 lunId, u64 *volumeId);
	s32 (*getLunVNode)(u32 lunId, u16 *vnode);
} REP_LUN_OBJ_INTF_S;
typedef struct REP_PAGE_POOL_INTF_S {
	s32 (*copyWritePagesToWriteTimeOut)(void *pages, u32 len, void *target, u32 kind, u32 timeoutSec,
					    pair_page_done_fn done, void *ctx, u32 mid, const char *func, u32 line);
	void (*freeWritePages)(void *pages, u32 kind);
} REP_PAGE_POOL_INTF_S;
typedef struct REP_FS_SYS_INTF_S {
	bool (*isInnerFsExist)(u32 id);
	s32 (*getFsVNode)(u32 fsId, u16 *vnode);
	s32 (*getFsWorkController)(u32 fsId, u32 *workCtrl);
} REP_FS_SYS_INTF_S;
typedef struct REP_VNODE_INTF_S {
	s32 (*getVnodeByHomeWorkNode)(u16 node, u16 *vnode);
} REP_VNODE_INTF_S;
typedef struct REP_SYS_CTRL_INTF_S {
	u16 (*getPeerNid)(void);
} REP_SYS_CTRL_INTF_S;
typedef GENIO_S *(*gen_lun_abort_io_fn)(GENIO_S *io);

/* Replaced by klp_pair_write_retry (all) and klp_pair_log_bgr (the first three). */
void procLogBackground(void);
s32 getVnodeBitMap(u32 ids[], u32 count, void *bitmap);
bool pairWriteSlaveRetry(PAIR_REQ_S *req, PAIR_RSP_S *rsp);
void PAIR_MML_showHostFilterReq(PAIR_MML_ARGS_S *args);
bool isTimeEnoughToTransWrite(PAIR_REQ_S *req);
s32 sendVcPairTransWriteReq(PAIR_REQ_S *req);
void sendPairSyncWriteReq(PAIR_REQ_S *req);
u64 getWriteSlaveDeadline(u32 userTime, u64 srcDeadline, u64 start);
void sendObjsetPairSynchroWriteReq(PAIR_REQ_S *req);

/* Called by the patches. */
void finishPostRw(PAIR_SRC_REQ_S *src);
void finishReqListPostRwAndFree(struct list_head *list);
void finishObjectSynchroWritePage(PAIR_REQ_S *req);
void getSynchroWritePageDone(void *pages, void *inner);
void getTransWritePageDone(void *pages, void *inner);
REQ_S *pairGenInnerLunWriteReq(GENIO_S *io);
s32 pairObjAllocSgl(PAIR_REQ_S *req);
void recordPairSingleReqTrace(PAIR_REQ_S *req);
bool isNeedEmergencyWrite_Onetrack(PAIR_DESC_S *desc, u64 left);
void continueMergeLeftLogBgr(void);
s32 getPairEntryObj(u32 lunId, PAIR_ENTRY_S **entry);
s32 pairStrToInt(const char *text);
extern const REQ_OPS_S g_pairCallbackReqOps;
extern PAIR_LOG_MGR_S g_LogMgrInfo;
extern u32 g_stopBkgrdLog;
extern u32 PAIR_LOG_LEVEL7;
extern REP_LUN_OBJ_INTF_S g_RepLunObjIntf;
extern REP_PAGE_POOL_INTF_S g_ReppagePoolIntf;
extern REP_FS_SYS_INTF_S g_RepfsSysIntf;
extern REP_VNODE_INTF_S g_RepvNodeIntf;
extern REP_SYS_CTRL_INTF_S g_RepsysCtrlIntf;

/* The stand-in's view for tests and the trigger. */
#define PAIR_ENTRIES 4
extern PAIR_ENTRY_S g_pairEntries[PAIR_ENTRIES];
extern u32 g_pairMergeCalls;
extern bool g_pairEmergency;
extern u32 g_pairEmergencyCalls;
extern u32 g_pairInnerFails;      /* the next n inner requests are not made */
extern u32 g_pairSyncPageDone;    /* getSynchroWritePageDone calls */
extern u32 g_pairSyncPageDoneNoPages;
extern u32 g_pairTransPageDone;
extern u32 g_pairObjsetPageDone;
extern u32 g_pairSglAllocs;
extern u32 g_pairTraces;
extern u32 g_pairListFinished;
extern u32 g_pairCallbackDone;
/* Sets up the entries and the log manager (module start; tests call it). */
void pair_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
