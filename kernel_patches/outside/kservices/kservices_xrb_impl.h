/*
 * The mirror-path services of kservices_xrb.h, one implementation for the
 * kernel stand-in (included by kservices.c) and the logic tests' environment
 * (env/kservices_ctx_user.c). Included once per program.
 */
#include "kernel_patches/outside/kservices/kservices_xrb.h"
#include "kernel_patches/outside/kservices/kservices.h"

/* Backs the mirror-path calls with plain kernel primitives, and keeps one shared state record that
   counts calls and steers some of their answers. Message heads are zeroed allocations passed as
   untyped pointers, which the XRB setters and getters cast back. The scatter-gather functions find
   a byte position in a chain, step along it and free it. A small static table holds request sizes
   per module. */
struct kservices_xrb_state g_kservicesXrb;
u8 g_isFtdsFlowOn;
EXPORT_SYMBOL_GPL(g_isFtdsFlowOn);
u8 g_isFtdsTraceOn;
EXPORT_SYMBOL_GPL(g_isFtdsTraceOn);

/* Request sizes set per module survive a reset. */
void kservicesXrbReset(void)
{
	memset(&g_kservicesXrb, 0, sizeof(g_kservicesXrb));
	g_isFtdsFlowOn = 0;
	g_isFtdsTraceOn = 0;
}

/* ---- CRC-32C (Castagnoli, reflected) ---- */
static u32 crc32c_update(u32 crc, const void *buf, u32 len)
{
	const u8 *p = (const u8 *)buf;
	u32 i;
	int k;
	for (i = 0; i < len; ++i) {
		crc ^= p[i];
		/* The lowest bit decides each step: a 1 gives the mask 0u - 1, all ones, and folds the
		   polynomial in; a 0 gives a zero mask and leaves just the shift. */
		for (k = 0; k < 8; ++k)
			crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
	}
	return crc;
}

/* The all-ones seed is returned without the final inversion, so data can be fed in pieces: Start,
   then Continue as needed, then End once. The text "123456789" gives 0xE3069283 after End, however
   it is split. */
u32 crc32cStart(const void *buf, u32 len) { return crc32c_update(0xFFFFFFFFu, buf, len); }
EXPORT_SYMBOL_GPL(crc32cStart);
u32 crc32cContinue(u32 crc, const void *buf, u32 len) { return crc32c_update(crc, buf, len); }
EXPORT_SYMBOL_GPL(crc32cContinue);
u32 crc32cEnd(u32 crc) { return ~crc; }
EXPORT_SYMBOL_GPL(crc32cEnd);

/* ---- Scatter-gather lists ---- */
s32 getCurrentSglByOffset(SGL_S *sgl, u32 offset, SGL_S **cur, u32 *entryIdx, u32 *entryOffset)
{
	u32 i;
	for (; sgl != NULL; sgl = sgl->nextSgl) {
		for (i = 0; i < sgl->entrySum && i < SGL_MAX_ENTRIES; ++i) {
			/* With entries of 100 and 50 bytes, offset 120 becomes 20 and lands in entry 1; offset
			   100 lands at that entry's byte 0. */
			if (offset < sgl->entrys[i].len) {
				*cur = sgl;
				*entryIdx = i;
				*entryOffset = offset;
				return 0;
			}
			offset -= sgl->entrys[i].len;
		}
	}
	/* The offset is at or past the end of the chain; the outputs are left unwritten. */
	return -1;
}
EXPORT_SYMBOL_GPL(getCurrentSglByOffset);

void move2NextEntryAndModifyPSgl(SGL_S **sgl, u32 *entryIdx)
{
	if (*sgl == NULL)
		return;
	/* After the last entry of a list comes entry 0 of the next one; past the last list *sgl is
	   NULL, which marks the end. */
	if (*entryIdx + 1 < (*sgl)->entrySum && *entryIdx + 1 < SGL_MAX_ENTRIES) {
		(*entryIdx)++;
		return;
	}
	*sgl = (*sgl)->nextSgl;
	*entryIdx = 0;
}
EXPORT_SYMBOL_GPL(move2NextEntryAndModifyPSgl);

void freeSglChain(SGL_S *sgl, const char *func, u32 line)
{
	(void)func, (void)line;
	while (sgl != NULL) {
		/* Read before kfree, since the node is gone afterwards. The buffers of the entries are not
		   freed here. */
		SGL_S *next = sgl->nextSgl;
		kfree(sgl);
		g_kservicesXrb.sglsFreed++;
		sgl = next;
	}
}
EXPORT_SYMBOL_GPL(freeSglChain);

/* ---- XRB heads ---- */
void *XRB_AllocIbd(u32 kind)
{
	XRB_IBD_S *ibd;
	/* A forced failure uses up one of the count and leaves ibdsLive alone. */
	if (g_kservicesXrb.ibdAllocFailures > 0) {
		g_kservicesXrb.ibdAllocFailures--;
		return NULL;
	}
	ibd = (XRB_IBD_S *)kzalloc(sizeof(*ibd), GFP_ATOMIC);
	if (ibd == NULL)
		return NULL;
	ibd->kind = kind;
	g_kservicesXrb.ibdsLive++;
	return ibd;
}
EXPORT_SYMBOL_GPL(XRB_AllocIbd);

void XRB_FreeIbd(void *head)
{
	if (head == NULL)
		return;
	g_kservicesXrb.ibdsLive--;
	kfree(head);
}
EXPORT_SYMBOL_GPL(XRB_FreeIbd);

void XRB_SetMsgAddr(void *head, u16 node, u32 kind)
{
	XRB_IBD_S *ibd = (XRB_IBD_S *)head;
	ibd->node = node;
	ibd->kind = kind;
}
EXPORT_SYMBOL_GPL(XRB_SetMsgAddr);

/* The head only borrows req: XRB_FreeIbd does not free it. */
void XRB_SetMsgParam(void *head, u32 len, u32 sendParam, void *req, u32 opcode)
{
	XRB_IBD_S *ibd = (XRB_IBD_S *)head;
	ibd->msgLen = len;
	ibd->sendParam = sendParam;
	ibd->req = req;
	ibd->opcode = opcode;
}
EXPORT_SYMBOL_GPL(XRB_SetMsgParam);

void XRB_SetMsgUseRpagePool(void *head, bool use) { ((XRB_IBD_S *)head)->useRpagePool = use; }
EXPORT_SYMBOL_GPL(XRB_SetMsgUseRpagePool);
u32 XRB_GetRspTransnoByIbd(const void *head) { return ((const XRB_IBD_S *)head)->rspTransno; }
EXPORT_SYMBOL_GPL(XRB_GetRspTransnoByIbd);
u32 XRB_GetOpcodeByIbd(const void *head) { return ((const XRB_IBD_S *)head)->opcode; }
EXPORT_SYMBOL_GPL(XRB_GetOpcodeByIbd);
bool XRB_IsRmoteSgl(const void *head) { return ((const XRB_IBD_S *)head)->remoteSgl != 0; }
EXPORT_SYMBOL_GPL(XRB_IsRmoteSgl);

/* ---- Locked lists ---- */
void spinLockListAddTail(struct list_head *node, SPIN_LOCK_LIST_S *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	list_add_tail(node, &list->head);
	list->count++;
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL_GPL(spinLockListAddTail);

/* Takes node off list; a node on no list is left alone. */
void spinLockListDel(struct list_head *node, SPIN_LOCK_LIST_S *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	/* This reads the node's own links, so they must be initialised even if it was never added.
	   list_del_init points the node at itself, so a second removal changes neither list nor count. */
	if (!list_empty(node)) {
		list_del_init(node);
		list->count--;
	}
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL_GPL(spinLockListDel);

/* ---- Traces and dispatch ---- */
void copyTraceFromContext(void *req, const void *ctx)
{
	(void)req, (void)ctx;
	g_kservicesXrb.traces++;
}
EXPORT_SYMBOL_GPL(copyTraceFromContext);

void writeReqTraceData(void *handle, void *req, const char *fmt, ...)
{
	(void)handle, (void)req, (void)fmt;
	g_kservicesXrb.traces++;
}
EXPORT_SYMBOL_GPL(writeReqTraceData);

s32 IOD_AddStartQForceDispatch(u32 mid, void *work)
{
	g_kservicesXrb.forceDispatched++;
	return IOD_AddStartQ(mid, work);
}
EXPORT_SYMBOL_GPL(IOD_AddStartQForceDispatch);

s32 IOD_AddDoneQForceDispatch(u32 mid, void *work)
{
	g_kservicesXrb.forceDispatched++;
	return IOD_AddDoneQ(mid, work);
}
EXPORT_SYMBOL_GPL(IOD_AddDoneQForceDispatch);

u32 OSP_GetReserveBackCpuNum(void) { return g_kservicesXrb.reserveBackCpus; }
EXPORT_SYMBOL_GPL(OSP_GetReserveBackCpuNum);

/* ---- Request sizes per module ---- */
#define KSERVICES_REQ_SIZES 8
/* Size 0 marks a free row, whatever its mid holds. */
static struct {
	u32 mid;
	u32 size;
} s_req_sizes[KSERVICES_REQ_SIZES];

void kservicesSetReqSize(u32 mid, u32 size)
{
	int i, free_row = -1;
	/* The search runs past free rows, as the module's own row may lie behind one. Setting size 0
	   for a known module gives its row back. */
	for (i = 0; i < KSERVICES_REQ_SIZES; ++i) {
		if (s_req_sizes[i].size != 0 && s_req_sizes[i].mid == mid) {
			s_req_sizes[i].size = size;
			return;
		}
		if (s_req_sizes[i].size == 0 && free_row < 0)
			free_row = i;
	}
	if (free_row >= 0) {
		s_req_sizes[free_row].mid = mid;
		s_req_sizes[free_row].size = size;
	}
}
EXPORT_SYMBOL_GPL(kservicesSetReqSize);

/* An unknown module, or one with a smaller size set, gets sizeof(REQ_S), so the common part of a
   request fits. */
u32 kservicesReqSize(u32 mid)
{
	int i;
	for (i = 0; i < KSERVICES_REQ_SIZES; ++i)
		if (s_req_sizes[i].size != 0 && s_req_sizes[i].mid == mid)
			return s_req_sizes[i].size > sizeof(REQ_S) ? s_req_sizes[i].size : (u32)sizeof(REQ_S);
	return (u32)sizeof(REQ_S);
}

#ifndef __KERNEL__
void dump_stack(void)
{
	g_kservicesXrb.stackDumps++;
}
#endif
