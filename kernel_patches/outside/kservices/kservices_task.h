/*
 * The services of background tasks, the SCSI target and the pool manager:
 * the record of a background task's current step, the microsecond clock of
 * the performance counters, a bounds-checked test-and-clear of a bit, and the
 * pool check service's operation table.
 *
 * Part of the services (kservices.h appends these lists to its own); the shared
 * implementation is kservices_task_impl.h, compiled into the kernel stand-in
 * and into the logic tests' environment.
 */
#ifndef KSERVICES_TASK_H
#define KSERVICES_TASK_H

#include "kernel_patches/env/kp_env.h"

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
	X(s32, test_and_clear_bit_s, (u32 nr, void *bitmap, u32 bits))

#define KSERVICE_DATA_TASK(X) X(POOL_CKG_SVC_OP_S, g_poolCkgSvcOpPri)

/* What the stand-in services keep of the last showTaskStep, for tests and the
 * triggers (not used by the patches). */
struct kservices_task_step {
	void *task;
	u32 step;
	u32 calls;
};
extern struct kservices_task_step g_kservicesTaskStep;

#ifdef __cplusplus
}
#endif

#endif
