/*
 * The task-step record, the microsecond clock, test-and-clear of a bit and
 * the pool check service's table (kservices_task.h): one implementation for
 * the kernel stand-in and the logic tests.
 */
#include "kernel_patches/outside/kservices/kservices.h"

struct kservices_task_step g_kservicesTaskStep;
EXPORT_SYMBOL_GPL(g_kservicesTaskStep);

void showTaskStep(void *task, u32 step, const char *func, u32 line)
{
	(void)func;
	(void)line;
	g_kservicesTaskStep.task = task;
	g_kservicesTaskStep.step = step;
	g_kservicesTaskStep.calls++;
}
EXPORT_SYMBOL_GPL(showTaskStep);

u64 PERF_GetMicroSecond(void)
{
	return ZULT_GetNanoSecond() / 1000ULL;
}
EXPORT_SYMBOL_GPL(PERF_GetMicroSecond);

/* Bits numbered from the first byte's lowest, as set_bit_s and clear_bit_s;
 * a bit outside the map reads as clear and changes nothing. */
s32 test_and_clear_bit_s(u32 nr, void *bitmap, u32 bits)
{
	u8 *b = (u8 *)bitmap;
	u8 mask = (u8)(1u << (nr % 8));
	s32 was;
	if (bitmap == NULL || nr >= bits)
		return 0;
	was = (b[nr / 8] & mask) != 0;
	b[nr / 8] &= (u8)~mask;
	return was;
}
EXPORT_SYMBOL_GPL(test_and_clear_bit_s);

POOL_CKG_SVC_OP_S g_poolCkgSvcOpPri;
EXPORT_SYMBOL_GPL(g_poolCkgSvcOpPri);
