/*
 * The services of the mirror path between controllers: scatter-gather lists,
 * CRC-32C, XRB message heads (IBDs), lists guarded by their own spin lock,
 * flow traces, forced dispatch to the I/O threads, and the request sizes of
 * modules whose requests carry a private part.
 *
 * Part of the services (kservices.h appends these lists to its own); the shared
 * implementation is kservices_xrb_impl.h.
 */
#ifndef KSERVICES_XRB_H
#define KSERVICES_XRB_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A scatter-gather list: entries of {buffer, page control, length}, chained. */
#define SGL_MAX_ENTRIES 16
typedef struct SGL_ENTRY_S {
	char *buf;
	u64 pageCtrl;
	u32 len;
} SGL_ENTRY_S;

typedef struct SGL_S {
	struct SGL_S *nextSgl;
	u32 entrySumInChain;
	u32 entrySum;
	SGL_ENTRY_S entrys[SGL_MAX_ENTRIES];
} SGL_S;

/* An XRB message head (IBD): the message bytes first, then what the transport
 * keeps about it. */
#define XRB_MAX_IBD_LEN 864
typedef struct XRB_IBD_S {
	u8 data[XRB_MAX_IBD_LEN];
	u32 kind;
	u16 node;
	u32 msgLen;
	u32 sendParam;
	void *req;
	u32 opcode;
	u8 useRpagePool;
	u32 rspTransno;
	u8 remoteSgl;
} XRB_IBD_S;

/* A list with its own spin lock. */
typedef struct SPIN_LOCK_LIST_S {
	spinlock_t lock;
	struct list_head head;
	u32 count;
} SPIN_LOCK_LIST_S;

#define KSERVICE_FUNCS_XRB(X)                                                              \
	X(u32, crc32cStart, (const void *buf, u32 len))                                     \
	X(u32, crc32cContinue, (u32 crc, const void *buf, u32 len))                         \
	X(u32, crc32cEnd, (u32 crc))                                                        \
	X(s32, getCurrentSglByOffset, (SGL_S *sgl, u32 offset, SGL_S **cur, u32 *entryIdx, u32 *entryOffset)) \
	X(void, move2NextEntryAndModifyPSgl, (SGL_S **sgl, u32 *entryIdx))                  \
	X(void, freeSglChain, (SGL_S *sgl, const char *func, u32 line))                     \
	X(void *, XRB_AllocIbd, (u32 kind))                                                 \
	X(void, XRB_FreeIbd, (void *head))                                                  \
	X(void, XRB_SetMsgAddr, (void *head, u16 node, u32 kind))                           \
	X(void, XRB_SetMsgParam, (void *head, u32 len, u32 sendParam, void *req, u32 opcode)) \
	X(void, XRB_SetMsgUseRpagePool, (void *head, bool use))                             \
	X(u32, XRB_GetRspTransnoByIbd, (const void *head))                                  \
	X(u32, XRB_GetOpcodeByIbd, (const void *head))                                      \
	X(bool, XRB_IsRmoteSgl, (const void *head))                                         \
	X(void, spinLockListAddTail, (struct list_head *node, SPIN_LOCK_LIST_S *list))      \
	X(void, spinLockListDel, (struct list_head *node, SPIN_LOCK_LIST_S *list))          \
	X(void, copyTraceFromContext, (void *req, const void *ctx))                         \
	X(void, writeReqTraceData, (void *handle, void *req, const char *fmt, ...))         \
	X(s32, IOD_AddStartQForceDispatch, (u32 mid, void *work))                           \
	X(s32, IOD_AddDoneQForceDispatch, (u32 mid, void *work))                            \
	X(u32, OSP_GetReserveBackCpuNum, (void))

#define KSERVICE_DATA_XRB(X)                                                               \
	X(u8, g_isFtdsFlowOn)                                                               \
	X(u8, g_isFtdsTraceOn)

/* The stand-in's state, steered and read by tests. */
struct kservices_xrb_state {
	int ibdsLive;
	int ibdAllocFailures; /* the next n XRB_AllocIbd fail */
	int sglsFreed;
	int traces;
	int forceDispatched;
	u32 reserveBackCpus;
	int stackDumps;
};
extern struct kservices_xrb_state g_kservicesXrb;
void kservicesXrbReset(void);

/* Modules whose requests carry a private part name their request size; allocReq
 * gives requests of that size (zeroed). */
void kservicesSetReqSize(u32 mid, u32 size);
u32 kservicesReqSize(u32 mid);

#ifndef __KERNEL__
/* The kernel's stack dump; a logic test counts them. */
void dump_stack(void);
#endif

#if defined(__KERNEL__) && defined(KP_PATCH_MODULE)
#define crc32cStart (*kp_svc_crc32cStart)
#define crc32cContinue (*kp_svc_crc32cContinue)
#define crc32cEnd (*kp_svc_crc32cEnd)
#define getCurrentSglByOffset (*kp_svc_getCurrentSglByOffset)
#define move2NextEntryAndModifyPSgl (*kp_svc_move2NextEntryAndModifyPSgl)
#define freeSglChain (*kp_svc_freeSglChain)
#define XRB_AllocIbd (*kp_svc_XRB_AllocIbd)
#define XRB_FreeIbd (*kp_svc_XRB_FreeIbd)
#define XRB_SetMsgAddr (*kp_svc_XRB_SetMsgAddr)
#define XRB_SetMsgParam (*kp_svc_XRB_SetMsgParam)
#define XRB_SetMsgUseRpagePool (*kp_svc_XRB_SetMsgUseRpagePool)
#define XRB_GetRspTransnoByIbd (*kp_svc_XRB_GetRspTransnoByIbd)
#define XRB_GetOpcodeByIbd (*kp_svc_XRB_GetOpcodeByIbd)
#define XRB_IsRmoteSgl (*kp_svc_XRB_IsRmoteSgl)
#define spinLockListAddTail (*kp_svc_spinLockListAddTail)
#define spinLockListDel (*kp_svc_spinLockListDel)
#define copyTraceFromContext (*kp_svc_copyTraceFromContext)
#define writeReqTraceData (*kp_svc_writeReqTraceData)
#define IOD_AddStartQForceDispatch (*kp_svc_IOD_AddStartQForceDispatch)
#define IOD_AddDoneQForceDispatch (*kp_svc_IOD_AddDoneQForceDispatch)
#define OSP_GetReserveBackCpuNum (*kp_svc_OSP_GetReserveBackCpuNum)
#define g_isFtdsFlowOn (*kp_svc_g_isFtdsFlowOn)
#define g_isFtdsTraceOn (*kp_svc_g_isFtdsTraceOn)
#endif

#ifdef __cplusplus
}
#endif

#endif
