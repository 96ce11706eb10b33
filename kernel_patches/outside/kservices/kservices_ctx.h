/*
 * The services of asynchronous work: the context framework (a context carries
 * private data and a table of steps, runs at once or on the I/O threads, moves
 * from step to step and completes towards its parent), the asynchronous write
 * lock of hash buckets, the space-object calls and statistics counters of the
 * file-system space layer, and the time of day.
 *
 * Part of the services (kservices.h appends these lists to its own); the shared
 * implementation is kservices_ctx_impl.h, compiled into the kernel stand-in and
 * into the logic tests' environment.
 */
#ifndef KSERVICES_CTX_H
#define KSERVICES_CTX_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CONTEXT_S CONTEXT_S;
typedef s32 (*CONTEXT_STEP_FN)(CONTEXT_S *ctx);

/* A step: what an action or check answers. */
enum { CONTEXT_GO_ON = 0, CONTEXT_WAIT = 1, CONTEXT_END = 2 };

/* One row of a step table: the action runs, then (unless it answered WAIT, in
 * which case the operation it started resumes the context) the check decides. */
typedef struct CONTEXT_STEP_S {
	u32 id;
	const char *name;
	CONTEXT_STEP_FN action;
	CONTEXT_STEP_FN check;
} CONTEXT_STEP_S;

struct CONTEXT_S {
	CONTEXT_S *parent;
	const CONTEXT_STEP_S *steps;
	u32 stepNum;
	u32 cur;
	s32 next; /* row chosen by gotoStepSafe, -1 for the following one */
	u32 mid;
	u32 size;
	struct list_head dispatched;
	void *data;
};

/* The asynchronous write lock of a hash bucket: held across the steps of a
 * context, released by whoever ends the work. */
typedef struct ASYNC_WRITE_LOCK_S {
	spinlock_t lock;
	u8 held;
} ASYNC_WRITE_LOCK_S;

/* Space objects of the file-system space layer. */
typedef struct SPC_HANDLE_S {
	u32 rsvCapacity; /* the reserved-capacity kind it may use, 0 none */
	u8 cancelled;
} SPC_HANDLE_S;

/* The logical-offset query and the set-size call: results through the place
 * given, the context resumed when the call is over. */
typedef struct SPC_MAX_OFFSET_REQ_S {
	void *objSet;
	u64 objId;
	s32 result;
	u64 maxLogicOffset;
} SPC_MAX_OFFSET_REQ_S;

typedef struct SPC_SET_SIZE_REQ_S {
	void *objSet;
	SPC_HANDLE_S *handle;
	u64 objId;
	u64 size;
	u32 mode;
	s32 result;
} SPC_SET_SIZE_REQ_S;

/* An ordered tree of records that embed a node; walked with a handler by
 * scanRbTreewithFuncIntf while the caller holds the tree's lock. (The stand-in
 * keeps the nodes in key order on a list.) */
typedef struct RB_TREE_NODE_S {
	struct list_head link;
	u64 key;
} RB_TREE_NODE_S;
typedef struct RB_TREE_S {
	spinlock_t lock;
	struct list_head nodes;
} RB_TREE_S;
typedef s32 (*RB_SCAN_FN)(RB_TREE_NODE_S *node, void *ctx);
/* Stand-in registration calls (not used by the patches). */
void rbTreeInit(RB_TREE_S *tree);
void rbTreeInsert(RB_TREE_S *tree, RB_TREE_NODE_S *node);
void rbTreeErase(RB_TREE_S *tree, RB_TREE_NODE_S *node);

/* Seconds and microseconds since the epoch. */
struct kp_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

#define KSERVICE_FUNCS_CTX(X)                                                              \
	X(CONTEXT_S *, allocContextAndScheduler, (void *sched, u32 size, u32 prio, s32 cpu, u32 mid, const char *func)) \
	X(CONTEXT_S *, allocContextFromParent, (CONTEXT_S *parent, u32 size, s32 cpu, u32 mid, const char *func)) \
	X(s32, initContextSafe, (CONTEXT_S *ctx, const CONTEXT_STEP_S *steps, u32 stepNum)) \
	X(void *, getDataSafe, (CONTEXT_S *ctx))                                            \
	X(s32, gotoStepSafe, (CONTEXT_S *ctx, u32 stepId))                                  \
	X(void, executeContextWithLoc, (CONTEXT_S *ctx, const char *func, u32 line))        \
	X(s32, dispatchContextToIodWithLoc, (CONTEXT_S *ctx, const char *func, u32 line))   \
	X(void, callbackContext, (CONTEXT_S *ctx))                                          \
	X(s32, asyncWriteLock, (ASYNC_WRITE_LOCK_S *lock))                                  \
	X(void, asyncWriteUnlock, (ASYNC_WRITE_LOCK_S *lock))                               \
	X(void, getObjectMaxLogicOffset, (SPC_MAX_OFFSET_REQ_S *req, s32 *result, CONTEXT_S *ctx)) \
	X(void, setObjectSizeImpl, (SPC_SET_SIZE_REQ_S *req, s32 *result, CONTEXT_S *ctx))  \
	X(u64, getSpcObjectSize, (void *objSet, u64 objId))                                 \
	X(void, releaseSpcObjectBonusImpl, (void *bonus))                                   \
	X(void, cancelSpcHandleImpl, (SPC_HANDLE_S *handle))                                \
	X(void, enableSpcHandleUsingRsvCapacity, (SPC_HANDLE_S *handle, u32 kind))          \
	X(void, volsIncStartCountIntf, (u32 id, u32 sub))                                   \
	X(void, volsIncBackCountIntf, (u32 id, u32 sub, s32 result))                        \
	X(void, do_gettimeofday, (struct kp_timeval *tv))                                  \
	X(s32, scanRbTreewithFuncIntf, (RB_TREE_S *root, RB_SCAN_FN fn, void *ctx))

#define KSERVICE_DATA_CTX(X) X(u32, g_thinLunGrainSize)

/* What the stand-in services keep, steered and read by tests (and, in the
 * kernel, by nobody but the services). */
#define KSERVICES_SPC_OBJECTS 8
struct kservices_spc_object {
	u64 objId; /* 0: free row */
	u64 size;
	u64 maxLogicOffset;
	s32 maxOffsetResult;
	s32 setSizeResult;
	u32 setSizeCalls;
};

struct kservices_ctx_state {
	int allocFailures;     /* the next n context allocations fail */
	int contextsLive;
	int bonusesReleased;
	int handlesCancelled;
	struct kservices_spc_object objects[KSERVICES_SPC_OBJECTS];
	u64 startCount[512];
	u64 backCount[512];
	struct kp_timeval now;
	struct list_head dispatched; /* contexts waiting for the I/O threads */
};
extern struct kservices_ctx_state g_kservicesCtx;

/* Resets the state above (every list emptied, every context dispatched and not
 * yet run is dropped). */
void kservicesCtxReset(void);
/* Runs the contexts dispatched to the I/O threads; how many ran. */
int kservicesRunDispatched(void);
/* The stand-in's row of an object id (created when missing). */
struct kservices_spc_object *kservicesSpcObject(u64 objId);

#if defined(__KERNEL__) && defined(KP_PATCH_MODULE)
#define allocContextAndScheduler (*kp_svc_allocContextAndScheduler)
#define allocContextFromParent (*kp_svc_allocContextFromParent)
#define initContextSafe (*kp_svc_initContextSafe)
#define getDataSafe (*kp_svc_getDataSafe)
#define gotoStepSafe (*kp_svc_gotoStepSafe)
#define executeContextWithLoc (*kp_svc_executeContextWithLoc)
#define dispatchContextToIodWithLoc (*kp_svc_dispatchContextToIodWithLoc)
#define callbackContext (*kp_svc_callbackContext)
#define asyncWriteLock (*kp_svc_asyncWriteLock)
#define asyncWriteUnlock (*kp_svc_asyncWriteUnlock)
#define getObjectMaxLogicOffset (*kp_svc_getObjectMaxLogicOffset)
#define setObjectSizeImpl (*kp_svc_setObjectSizeImpl)
#define getSpcObjectSize (*kp_svc_getSpcObjectSize)
#define releaseSpcObjectBonusImpl (*kp_svc_releaseSpcObjectBonusImpl)
#define cancelSpcHandleImpl (*kp_svc_cancelSpcHandleImpl)
#define enableSpcHandleUsingRsvCapacity (*kp_svc_enableSpcHandleUsingRsvCapacity)
#define volsIncStartCountIntf (*kp_svc_volsIncStartCountIntf)
#define volsIncBackCountIntf (*kp_svc_volsIncBackCountIntf)
#define do_gettimeofday (*kp_svc_do_gettimeofday)
#define scanRbTreewithFuncIntf (*kp_svc_scanRbTreewithFuncIntf)
#define g_thinLunGrainSize (*kp_svc_g_thinLunGrainSize)
#endif

#ifdef __cplusplus
}
#endif

#endif
