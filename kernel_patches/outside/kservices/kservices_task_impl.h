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

/* ---- Context data: kept on one list with its context, freed as it ends ---- */
struct kservices_ctx_data {
	struct list_head link;
	CONTEXT_S *ctx;
	u64 data[];
};
static LIST_HEAD(s_ctx_data);
static DEFINE_SPINLOCK(s_ctx_data_lock);
struct kservices_task_mem g_kservicesTaskMem;
EXPORT_SYMBOL_GPL(g_kservicesTaskMem);

void *mallocContextDataWithLoc(CONTEXT_S *ctx, u32 size, u32 mid, const char *func)
{
	struct kservices_ctx_data *d;
	u32 call;
	(void)mid;
	(void)func;
	spin_lock(&s_ctx_data_lock);
	call = g_kservicesTaskMem.ctxDataCalls++;
	spin_unlock(&s_ctx_data_lock);
	if (ctx == NULL || (call < 32 && (g_kservicesTaskMem.ctxDataFailMask & (1u << call))))
		return NULL;
	d = (struct kservices_ctx_data *)kzalloc(sizeof(*d) + size, GFP_ATOMIC);
	if (d == NULL)
		return NULL;
	d->ctx = ctx;
	spin_lock(&s_ctx_data_lock);
	list_add_tail(&d->link, &s_ctx_data);
	g_kservicesTaskMem.ctxDataLive++;
	spin_unlock(&s_ctx_data_lock);
	return d->data;
}
EXPORT_SYMBOL_GPL(mallocContextDataWithLoc);

void kservicesFreeContextData(CONTEXT_S *ctx)
{
	struct kservices_ctx_data *d, *next;
	LIST_HEAD(gone);
	spin_lock(&s_ctx_data_lock);
	list_for_each_entry_safe(d, next, &s_ctx_data, link) {
		if (d->ctx == ctx) {
			list_del(&d->link);
			list_add_tail(&d->link, &gone);
			g_kservicesTaskMem.ctxDataLive--;
		}
	}
	spin_unlock(&s_ctx_data_lock);
	list_for_each_entry_safe(d, next, &gone, link)
		kfree(d);
}
EXPORT_SYMBOL_GPL(kservicesFreeContextData);

/* ---- SGL chains: enough lists of SGL_MAX_ENTRIES entries for the pages ---- */
s32 allocSglChain(SGL_S **chain, u16 pages, u32 mid, const char *func, u32 line)
{
	SGL_S *head = NULL, **at = &head;
	u32 left = pages;
	(void)mid;
	*chain = NULL;
	g_kservicesTaskMem.sglChainPages = pages;
	if (g_kservicesTaskMem.sglChainFailures > 0) {
		g_kservicesTaskMem.sglChainFailures--;
		return -1;
	}
	do {
		u32 n = left < SGL_MAX_ENTRIES ? left : SGL_MAX_ENTRIES;
		SGL_S *s = (SGL_S *)kzalloc(sizeof(*s), GFP_ATOMIC);
		if (s == NULL) {
			freeSglChain(head, func, line);
			return -1;
		}
		s->entrySum = n;
		s->entrySumInChain = pages;
		*at = s;
		at = &s->nextSgl;
		left -= n;
	} while (left > 0);
	*chain = head;
	return 0;
}
EXPORT_SYMBOL_GPL(allocSglChain);
