/*
 * The services of background tasks, the SCSI target and the pool manager:
 * the record of a background task's current step, the microsecond clock of
 * the performance counters, a bounds-checked test-and-clear of a bit, the
 * pool check service's operation table, context data that goes with its
 * context, and chains of scatter-gather lists for a number of pages.
 *
 * Part of the services (kservices.h appends these lists to its own); the shared
 * implementation is kservices_task_impl.h, compiled into the kernel stand-in
 * and into the logic tests' environment.
 */
#ifndef KSERVICES_TASK_H
#define KSERVICES_TASK_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/kservices/kservices_ctx.h"
#include "kernel_patches/outside/kservices/kservices_xrb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pool check service: told of a failed disk and of a tier whose health
 * may have changed. Empty slots are not called. */
typedef struct POOL_CKG_SVC_OP_S {
	void (*diskFault)(u32 poolId, u32 diskId);
	void (*tierChanged)(u32 poolId, u32 tier, void *data);
} POOL_CKG_SVC_OP_S;

#define KSERVICE_FUNCS_TASK(X)                                                             \
	X(void, showTaskStep, (void *task, u32 step, const char *func, u32 line))          \
	X(u64, PERF_GetMicroSecond, (void))                                                \
	X(s32, test_and_clear_bit_s, (u32 nr, void *bitmap, u32 bits))                     \
	X(void *, mallocContextDataWithLoc, (CONTEXT_S *ctx, u32 size, u32 mid, const char *func)) \
	X(s32, allocSglChain, (SGL_S **chain, u16 pages, u32 mid, const char *func, u32 line))

#define KSERVICE_DATA_TASK(X) X(POOL_CKG_SVC_OP_S, g_poolCkgSvcOpPri)

/* What the stand-in services keep of the last showTaskStep, for tests and the
 * triggers (not used by the patches). */
struct kservices_task_step {
	void *task;
	u32 step;
	u32 calls;
};
extern struct kservices_task_step g_kservicesTaskStep;

/* Context data and SGL chains: what is live, and the calls a test makes fail
 * (bit n of ctxDataFailMask: the n-th call from 0 since ctxDataCalls was
 * cleared; sglChainFailures: the next n chains). */
struct kservices_task_mem {
	u32 ctxDataCalls;
	u32 ctxDataFailMask;
	s32 ctxDataLive;
	u32 sglChainFailures;
	u32 sglChainPages; /* pages of the last chain */
};
extern struct kservices_task_mem g_kservicesTaskMem;
/* The context data of ctx goes with it (called as the context ends). */
void kservicesFreeContextData(CONTEXT_S *ctx);

#ifdef __cplusplus
}
#endif

#endif
