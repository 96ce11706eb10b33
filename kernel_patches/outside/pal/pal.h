/*
 * pal, the file-system space layer: the records its patches touch, by meaning,
 * and the functions and data they call. The stand-in (pal.c) keeps them small
 * and steerable by tests.
 */
#ifndef PAL_H
#define PAL_H

#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_ratelimit.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAL_MID 301
/* File-system ids the stand-in keeps per-file-system state for. */
#define PAL_FS_IDS 64
#define PAL_DYN_SLOW_FS 59 /* kind of getPalDynConnMem: the slow-status record */

/* Print control of the space layer's flows: a line of a class is printed while
 * its level is above the class's level, at most burst lines per window. */
#define PAL_PRINT_WINDOW 15000
enum { PAL_PRINT_ADEL = 0, PAL_PRINT_QUOTA = 1, PAL_PRINT_READDIR = 2, PAL_PRINT_CLASSES = 3 };
typedef struct PAL_PRINT_CTRL_S {
	u32 level;
	u32 burst;
} PAL_PRINT_CTRL_S;
extern PAL_PRINT_CTRL_S g_palFlowPrint[PAL_PRINT_CLASSES];

/* A print site's window: its start and the lines printed in it. */
struct pal_print_window {
	unsigned long start;
	u32 count;
	bool primed;
	unsigned generation; /* starts again in each logic test (kp_ratelimit.h) */
};

static inline bool pal_flow_print_allowed(const PAL_PRINT_CTRL_S *c, u32 level, struct pal_print_window *w)
{
	if (c->level < level)
		return false;
	if (!w->primed || w->generation != kp_bucket_generation || jiffies - w->start >= PAL_PRINT_WINDOW) {
		w->primed = true;
		w->generation = kp_bucket_generation;
		w->start = jiffies;
		w->count = 0;
	}
	if (w->count >= c->burst)
		return false;
	w->count++;
	return true;
}

/* DBG_Log of a flow class, limited per site (a patch binds g_palFlowPrint). */
#define PAL_FLOW_LOG(cls, level, ...)                                               \
	do {                                                                        \
		static struct pal_print_window window_;                             \
		if (pal_flow_print_allowed(&KP(g_palFlowPrint)[cls], (level), &window_))               \
			DBG_Log(PAL_MID, (level), __func__, __LINE__, 0, __VA_ARGS__); \
	} while (0)

/* ---- Slow file-system detection ---- */
typedef struct PAL_SLOW_FS_S {
	u32 comeReqNum;
	u32 outReqNum;
	u64 totalTime; /* ns */
	u16 slowCnt;
	u16 normalCnt;
	u8 isSlow;
} PAL_SLOW_FS_S;

extern u64 g_slowTime;
extern u64 g_slowMutiple;
extern u64 g_lastNormalAvTime;
extern u64 g_normalTime;
extern u64 g_normalNum;
extern u32 g_leaseReqNum;
extern u32 g_palMaxFsIdNumber;
extern u8 g_palCheckSlowFsSwitch;
extern PAL_SLOW_FS_S g_palSlowFs[PAL_FS_IDS];
extern u8 g_palSlowFsPresent[PAL_FS_IDS];

u32 getMaxFsIdNumber(void);
u8 getSpaceCheckSlowFsSwitch(void);
void *getPalDynConnMem(u32 kind, u32 fsId);
void setSlowTime(u64 ns);
u64 getSlowTime(void);
u64 getSlowMutiple(void);
void updateSlowFs(PAL_SLOW_FS_S *fs);
void updateSlowFsTask(void);

/* ---- Dentry cache (shown by the console command) ---- */
typedef struct PAL_DENTRY_CACHE_S {
	u32 dentrySwitch;
	u32 hashSize;
	u32 hashMask;
	s32 taskStatus;
	u32 maxDentryNum;
	u32 maxEliminateNum;
	u32 minEliminateNum;
	u64 totalNum;
	u64 hitNum;
	u32 usedNum;
	u32 invalidFsNum;
	s64 memory;
	u32 freeLruNum;
	u32 refNoZeroNum;
	u32 leakNum;
	u32 nameHashMin, nameHashMax;
	u32 idHashMin, idHashMax;
} PAL_DENTRY_CACHE_S;
extern PAL_DENTRY_CACHE_S g_palDentryCache;
PAL_DENTRY_CACHE_S *getDentryCache(void);
/* A console argument as a number: 0 when it is one. */
s32 palGetParamU32(const char *text, u32 *value);
s32 palGetParamU64(const char *text, u64 *value);
void showPalDentryInfoCmd(int argc, char **argv);

/* ---- Change-notify registration ---- */
#define PAL_NOTIFY_BUCKETS 16
typedef struct PAL_NOTIFY_ENTRY_S {
	struct list_head node;
	u64 fsId;
	u64 fid;
	u32 mask;
	u16 srcCtrlId;
	u64 notifyId;
	u32 flag;
	u32 fsBitMap;
	u32 regFailBitMap;
	u32 unregFailBitMap;
	u32 bucket;
} PAL_NOTIFY_ENTRY_S;

typedef struct PAL_NOTIFY_BUCKET_S {
	struct list_head head;
	ASYNC_WRITE_LOCK_S lock;
} PAL_NOTIFY_BUCKET_S;

typedef struct PAL_NOTIFY_INFO_S {
	u8 notifySwitch;
	u8 segregated;
	u8 triggerRunning;
	atomic_t fsRegNum[PAL_FS_IDS];
	PAL_NOTIFY_BUCKET_S hash[PAL_NOTIFY_BUCKETS];
} PAL_NOTIFY_INFO_S;
extern PAL_NOTIFY_INFO_S g_notifyInfo;

/* A remote controller's registration request and the private data of its
 * registration context (the bucket is write-locked when the step runs). */
typedef struct PAL_NOTIFY_REG_REQ_S {
	u64 fsId;
	u64 fid;
	u32 mask;
	u16 srcCtrlId;
	u64 notifyId;
	u32 flag;
	u32 fsBitMap;
} PAL_NOTIFY_REG_REQ_S;

typedef struct PAL_NOTIFY_REG_PRIV_S {
	PAL_NOTIFY_REG_REQ_S *req;
	u64 hashIndex;
	s32 answer;   /* the code answered to the remote controller */
	u8 answered;
} PAL_NOTIFY_REG_PRIV_S;

extern u32 MY_PID;
extern u64 g_palNodeNormalMap;        /* controllers that are normal */
extern s32 g_palAllocNotifyResult;    /* steers allocAndInitNotifyEntry */
extern s32 g_palInsertNotifyResult;   /* steers insertEntry2NotifyList */
extern int g_palNotifyEntriesLive;
extern CONTEXT_STEP_S triggerNotifyTaskSteps[1];
extern u32 g_palTriggerRuns;

bool isNodeNormal(u16 nid);
s32 allocAndInitNotifyEntry(PAL_NOTIFY_REG_REQ_S *req, PAL_NOTIFY_ENTRY_S **entry, u32 remote);
s32 insertEntry2NotifyList(PAL_NOTIFY_ENTRY_S *entry);
void freeNotifyEntry(PAL_NOTIFY_ENTRY_S *entry);
void palRttBegin(CONTEXT_S *ctx, u32 id);
void palRttEnd(CONTEXT_S *ctx, u32 id);
s32 remoteRegNotifyEntry(CONTEXT_S *ctx);
void triggerNotifyTask(void);

/* ---- Asynchronous delete ---- */
typedef struct PAL_ATTR_S {
	u32 mode;
	u64 size;
	u64 flags;
} PAL_ATTR_S;

typedef struct PAL_BONUS_S {
	PAL_ATTR_S attr;
} PAL_BONUS_S;

typedef struct PAL_DEL_ITEM_S {
	u32 fsId;
	void *objSet;
	u64 objId;
	u64 value;
	u8 progress; /* 0 on the first pass */
} PAL_DEL_ITEM_S;

typedef struct PAL_DEL_RESULT_S {
	s32 code;
	u64 value;
	u8 done;
} PAL_DEL_RESULT_S;

/* The truncation context's private data; the requests at the end are used by
 * the ten-step table only (its contexts are larger). */
typedef struct PAL_TRUNC_PRIV_S {
	PAL_DEL_ITEM_S *item;
	PAL_DEL_RESULT_S *result;
	u32 fsId;
	SPC_HANDLE_S *handle;
	PAL_ATTR_S *attr;
	u64 truncSize;
	u64 itemValue;
	u64 chunkSize;
	PAL_BONUS_S *bonus;
	s32 dirtyResult;
	s32 implResult;
	SPC_MAX_OFFSET_REQ_S offsetReq;
	SPC_SET_SIZE_REQ_S setSizeReq;
} PAL_TRUNC_PRIV_S;
#define PAL_TRUNC_CTX_SIZE 424
#define PAL_TRUNC_NEW_CTX_SIZE 504

typedef struct PAL_ADEL_INFO_S {
	spinlock_t lock;
	u8 running;
	u8 segregated;
	u32 state;
	u64 totalFileCount;
} PAL_ADEL_INFO_S;
extern PAL_ADEL_INFO_S g_adelInfo;
extern u64 g_adelTruncSize;
extern CONTEXT_STEP_S adelTruncateObjectActions[8];
extern CONTEXT_STEP_S asyncDelTaskNewSteps[1];
/* The cached task-restriction query ("QUIB_GetRestrictTaskStatusSub"). */
typedef u32 (*PAL_RESTRICT_QUERY_FN)(u32 task, u32 mid, const char *func);
extern PAL_RESTRICT_QUERY_FN g_palRestrictTaskQuery;

/* Steering and traces of the stand-in's truncation. */
extern PAL_BONUS_S g_palBonus;
extern s32 g_palDirtyResult;
extern s32 g_palImplResult;
extern u32 g_palStepTrace[32];
extern u32 g_palStepTraceNum;
extern u32 g_palAsyncDelRuns; /* runs of the task's own step */

s32 allocTrucateHandle(CONTEXT_S *ctx);
s32 holdTrucateBonus(CONTEXT_S *ctx);
s32 holdTrucateBonusCheck(CONTEXT_S *ctx);
s32 dirtyTrucateBonus(CONTEXT_S *ctx);
s32 dirtyTrucateBonusCheck(CONTEXT_S *ctx);
s32 modifyTrucateFileSize(CONTEXT_S *ctx);
s32 trucateFlowCtrl(CONTEXT_S *ctx);
s32 trucateFlowCtrlCheck(CONTEXT_S *ctx);
s32 doVaaiDereserve(CONTEXT_S *ctx);
s32 doVaaiDereserveCheck(CONTEXT_S *ctx);
s32 trucateObjectImpl(CONTEXT_S *ctx);
s32 trucateObjectImplCheck(CONTEXT_S *ctx);
s32 commitTrucateHandle(CONTEXT_S *ctx);
s32 commitTrucateHandleCheck(CONTEXT_S *ctx);
PAL_ATTR_S *writeGetPalBonus(PAL_BONUS_S *bonus, u32 write);

void freeBigData(PAL_DEL_ITEM_S *item, PAL_DEL_RESULT_S *result, CONTEXT_S *parent);
void asyncDelTaskNew(void);

/* ---- Rescue task (shown by "pal rescue showtaskinfo") ---- */
typedef struct PAL_RESCUE_TASK_S {
	u32 fsId;
	u32 refCount;
	u32 status;
	u32 dataCheck;
	u32 percent;
	u64 checkDirId;
	u64 maxObjId;
	u64 startTime;
	u64 endTime; /* 0: not ended */
} PAL_RESCUE_TASK_S;
extern PAL_RESCUE_TASK_S g_palRescueTask; /* the one task; fsId names its file system */
extern u8 g_palRescueTaskPresent;
extern s32 g_palRescueRateResult;
extern u32 g_palRescueRate;
PAL_RESCUE_TASK_S *getRelRescueTask(u32 fsId);
void putRelRescueTask(PAL_RESCUE_TASK_S *task);
s32 getRelRescueScanDirFileRate(u32 fsId, u32 *rate);
void printId(const char *name, u64 id);
void printTime(const char *name, u64 time);
void showRelTaskInformationCmd(int argc, char **argv);

/* ---- Quotas ---- */
extern u8 g_QuotaOptiSwitch;
extern u8 queryQuotaArray[PAL_FS_IDS];
extern u32 g_palQuotaCfgUpdates;
extern u32 g_palQuotaSwitchReads;
u8 getQuotaOptiSwitch(void);
void setQuotaOptiSwitch(u8 on);
void updateQuotaOptiCfg(void);

typedef struct PAL_QUOTA_OBJ_S {
	void *inner;
} PAL_QUOTA_OBJ_S;
typedef struct PAL_QUOTA_DEL_REQ_S {
	PAL_QUOTA_OBJ_S *obj;
	const char *quotaId;
} PAL_QUOTA_DEL_REQ_S;
typedef struct PAL_QUOTA_RESULT_S {
	s32 code;
} PAL_QUOTA_RESULT_S;
typedef struct PAL_QUOTA_DEL_PRIV_S {
	PAL_QUOTA_DEL_REQ_S *req;
	PAL_QUOTA_RESULT_S *result;
	const char *quotaId;
	PAL_QUOTA_OBJ_S *obj;
	void *inner;
	u32 qtreeId;
	u64 fsId;
	u32 first;
	u32 second;
} PAL_QUOTA_DEL_PRIV_S;
#define PAL_QUOTA_CTX_SIZE 320
extern CONTEXT_STEP_S deleteQuotaSteps[3];
extern u32 g_palQuotaDeleted; /* quotas the steps deleted */
/* "<first>.<fsId>.<qtreeId>": the fields of a quota ID text. */
s32 parseQuotaIdStr(const char *text, u32 *first, u64 *fsId, u32 *qtreeId, u32 *second);
void deletePalQuota(PAL_QUOTA_DEL_REQ_S *req, PAL_QUOTA_RESULT_S *result, CONTEXT_S *parent);

/* A fresh stand-in: every global above back to its first value. */
void pal_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
