/*
 * The unmap flow control of lun: its control record, the slow-status manager,
 * the per-LUN part of the LUN control record (LUN_CTRL_S.unmap) and the LUN
 * request with its private part and step context, by meaning; the functions
 * and data the unmap patch calls. The stand-in is lun_unmap_standin.h, part of
 * the lun module.
 */
#ifndef LUN_UNMAP_H
#define LUN_UNMAP_H

#include "kernel_patches/outside/kservices/kservices.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LUN_CTRL_S;

#define LUN_UNMAP_MAX_SLOW_IO 50
#define LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME 0x04
#define LUN_UNMAP_IO_FLAG_DELAYED_ONCE 0x02
#define LUN_UNMAP_IO_FLAG_TYPE4 0x80

typedef struct LUN_UNMAP_IO_TASK_CTRL_S {
	spinlock_t lock; /* isRunning and isSwitchOn */
	u64 timeout;     /* jiffies */
	u64 hostIoPeriod; /* jiffies */
	s32 timerId;
	u32 highWaterLevel;
	u32 lowWaterLevel;
	u32 delayTimeForHigh;
	u32 delayTimeForLow;
	u32 delayTimeForLessLow;
	u32 maxDelayTime;
	u8 isRunning;
	u8 isSwitchOn;
	atomic64_t enqueueNum;
	atomic64_t dequeueNumNormal;
	atomic64_t dequeueNumTimeout;
	u64 dequeueNumSwitchOff;
	u64 dequeueNumHangOrStop;
	u64 maxDelayTimeNum;
	u64 delayTimeForHighNum;
	u64 delayTimeForLowNum;
	u64 delayTimeForLessLowNum;
} LUN_UNMAP_IO_TASK_CTRL_S;

typedef struct LUN_SLOW_STATUS_TIMER_MGR_S {
	spinlock_t lock;
	u8 running;
	unsigned long startTime;
	u64 normalAvgLatencySum;
	u64 normalLunNum;
	u64 normalAvgLatency;
	u64 timeoutAvgLatency;
} LUN_SLOW_STATUS_TIMER_MGR_S;

/* The volume under a LUN and its operations. */
typedef struct LUN_VOL_INFO_S {
	u32 chunkSize;
} LUN_VOL_INFO_S;
typedef struct LUN_VOL_OPS_S {
	s32 (*queryObjInfo)(void *volume, LUN_VOL_INFO_S *info);
	s32 (*queryDataObjCapacity)(void *volume, u64 *capacity);
} LUN_VOL_OPS_S;

/* A LUN's possession level: what getLunCurPossessWaterLevel answers. */
typedef struct LUN_POSSESS_LEVEL_S {
	u32 level;
	u32 refreshes;
} LUN_POSSESS_LEVEL_S;

/* The unmap part of a LUN control record (the LUN's lock guards its list and
 * busy byte). */
typedef struct LUN_UNMAP_PART_S {
	u8 leadingFlag;
	u64 capacity;
	u8 kind;       /* 1 and 2 permit unmap on a thin LUN */
	u8 allocType;  /* 1: thin */
	u8 status;     /* 1: normal */
	u16 reqU16;    /* copied into new requests */
	LUN_POSSESS_LEVEL_S level;
	void *volume;
	const LUN_VOL_OPS_S *ops;
	u64 reqU64;    /* copied into new requests */
	u8 extDevice;  /* 1: a thin LUN on an external device */
	struct list_head unmapWaitList;
	u64 hostWriteCount;
	u64 lastHostWrite;
	u8 unmapBusy;
	u32 slowIoCount;
	u8 used;
	u8 hung;
	RB_TREE_NODE_S treeNode; /* in g_globalUsedLunRBTreeRoot */
	u32 lunId;
	u64 latency;   /* what the slow-status walk sums */
} LUN_UNMAP_PART_S;

/* A step of a LUN request; the third entry completes the request. */
typedef struct LUN_STEP_S {
	void *action;
	void *check;
	void (*done)(REQ_S *req);
} LUN_STEP_S;
typedef struct LUN_STEP_CTX_S {
	u32 index;
	u32 count;
	const LUN_STEP_S *steps;
} LUN_STEP_CTX_S;

typedef struct LUN_REQ_PRIV_S {
	u8 unmapMark;
	unsigned long enqueueTime;
	u64 hostWriteCount;
	u16 delayMs; /* accumulated delay */
	struct list_head unmapNode;
	u16 lunU16;
	u32 genIoU32;
	u32 ioTypeU32;
	u8 marks[3];
	u64 genIoU64;
	u8 opcode23Byte;
	u8 opcode23Bits;
	u8 initialised;
} LUN_REQ_PRIV_S;

/* A LUN request: the I/O framework's part, then the LUN module's. */
typedef struct LUN_REQ_S {
	REQ_S base;
	u8 ioFlag[4];
	u8 marker[2];
	unsigned long createTime;
	u64 lunU64;
	u64 startNs;
	u64 iostatTimes[2];
	u64 writeStartNs;
	LUN_REQ_PRIV_S priv;
	LUN_STEP_CTX_S stepCtx;
} LUN_REQ_S;

/* What genLunScsiIo reads of a generic I/O: GENIO_S.lunId, .opcode, .flag1 the
 * I/O type, .flag2 the host type, .flag3 the extended type, .flag4 the unmap
 * mark (the last of the three mark bytes; the other two are pairType's low
 * bytes), .flags the u32 and .volumeId the u64 copied into the request. */

extern LUN_UNMAP_IO_TASK_CTRL_S g_lunUnmapIoTaskCtrl;
extern u8 g_lunUnmapRatio;
extern LUN_SLOW_STATUS_TIMER_MGR_S g_lunSlowStatusTimerMgr;
extern u8 g_lunSlowStatusCheckSwitch;
extern RB_TREE_S g_globalUsedLunRBTreeRoot;
extern const REQ_OPS_S g_devLunReqOps;
extern const REQ_OPS_S g_lunUnmapReqOps;
extern const REQ_OPS_S g_lunWriteReqOps;

u32 getLunCurPossessWaterLevel(LUN_POSSESS_LEVEL_S *level);
bool isLunInHangState(u32 lunId);
s32 execLunIodStep(LUN_STEP_CTX_S *ctx, REQ_S *req);
s32 handleLocalLunUnmapIo(RB_TREE_NODE_S *node, void *ctx);
s32 updateLunSlowStatusData(RB_TREE_NODE_S *node, void *mgr);
s32 handleLunSlowStatus(RB_TREE_NODE_S *node, void *mgr);
s32 getDelayTimeForWaterLevel(char **argv, u32 *high, u32 *low, u32 *lessLow);
s32 getWaterLevel(char **argv, u32 *high, u32 *low);
s32 devlunMmlStrToInt(const char *text, u32 *value, u32 flag);
bool devLunGetUsed(u32 lunId);
void initReqPrivInfo(LUN_REQ_PRIV_S *priv);
void devLunSetIostatTime(REQ_S *req);
void modifyLunWriteAllocReqToNew(REQ_S *req);
s32 checkLunPara(u32 lunId, u32 flag);

/* The scan context of the unmap timer. */
typedef struct LUN_UNMAP_SCAN_CTX_S {
	struct list_head timedOut; /* LUN_REQ_S.priv.unmapNode */
	unsigned long now;
	u32 value;
} LUN_UNMAP_SCAN_CTX_S;

/* Replaced by klp_lun_unmap_ctrl. */
void showunmapctrlinfo(int argc, char **argv);
bool isEnterUnmapIoHandle(REQ_S *req);
REQ_S *dequeueUnmapIo(struct LUN_CTRL_S *lunCtrl);
void devlunUnmapIoTimerProc(void *data);
void sendUnmapIo2Process(REQ_S *req);
void devlunSlowStatusTimerProc(void *data);
void setFlagByScsiIoExtendType(u8 type, u8 *flags);
REQ_S *genLunScsiIo(GENIO_S *genIo);
s32 getThinLunInfo(u32 lunId, bool *isThin, bool *isAllowUnmap, u32 *chunkSize, u64 *physicalSize);

/* The stand-in's view for tests and the trigger. */
extern u32 g_lunUnmapSent;       /* execLunIodStep calls */
extern u32 g_lunUnmapCompleted;  /* step completions */
extern s32 g_lunUnmapCompletedResult;
extern s32 g_lunVolInfoResult, g_lunVolCapResult;
extern u64 g_lunVolCapacity;
extern LUN_VOL_OPS_S g_lunVolOps;
extern const LUN_STEP_S g_lunUnmapTestSteps[2];
void lun_unmap_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
