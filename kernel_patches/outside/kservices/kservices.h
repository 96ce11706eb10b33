/*
 * The kernel-side services the array's kernel gives all its modules: log and
 * debug console, configuration store, OS layer, interface registry, the I/O
 * request framework and the cluster and replication helpers the patches call.
 *
 * On the array these live in the kernel image. Here the module "kservices"
 * stands in for them in the kernel (kservices.c), and the user-space library of
 * the logic tests gives the same calls (env/kservices_user.cpp). A live-patch
 * module binds them by name when it loads, as it binds its object, so it carries
 * no load dependency on the stand-in.
 */
#ifndef KSERVICES_H
#define KSERVICES_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/kservices/kservices_ctx.h"
#include "kernel_patches/outside/kservices/kservices_xrb.h"
#include "kernel_patches/outside/kservices/kservices_timer.h"
#include "kernel_patches/outside/kservices/kservices_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSERVICES_OBJECT "kservices"

/* Log levels of DBG_Log. */
enum { DBG_LOG_CRI = 1, DBG_LOG_ERR = 2, DBG_LOG_WARN = 3, DBG_LOG_INFO = 4, DBG_LOG_DBG = 5 };

/* One configuration item: both texts NUL-terminated. */
typedef struct CST_ITEM_S {
	char name[33];
	char value[257];
} CST_ITEM_S;

/* The I/O request framework's request: the fields its users touch, by meaning. */
typedef struct REQ_S REQ_S;
typedef struct REQ_OPS_S {
	void (*done)(REQ_S *req); /* completes the request and releases it */
} REQ_OPS_S;

struct REQ_S {
	u32 opcode;
	u64 objId; /* low 32 bits: the LUN id */
	u64 lba;
	u32 len;
	s32 result;
	u64 sn;
	u8 flag;
	u8 state;
	u8 sentToPair;
	u16 srcCtrlId;
	u16 dstCtrlId;
	u16 abortMark;
	u32 rssFlag;
	u32 pairOpcode;
	u64 timePoint;
	unsigned long queueTime;       /* jiffies */
	u32 statStep;                  /* statistics stamps */
	u64 statUs;
	unsigned long statJiffies;
	u64 startNs;
	struct list_head node;         /* in a list of its owner */
	struct list_head waitList;     /* requests waiting on this one */
	struct list_head childList;
	struct list_head link1, link2, link3;
	const REQ_OPS_S *ops;
	void (*childDone)(REQ_S *parent, REQ_S *child);
	REQ_S *parent;
	u32 moduleId;
	u32 adapterFlags;              /* bits set by repIoAdapterSetBit */
};

/* A generic I/O descriptor filled from a request (copyReq2Genio) and back. */
typedef struct GENIO_S {
	u32 opcode;
	u64 objId;
	u64 lba;
	u32 len;
	s32 result;
	u64 sn;
	u32 rssFlag;
	u64 timePoint;
	u64 volumeId;
	u32 lunId;
	u32 pairType;
	u32 flags;
	u64 deadline;
	u8 flag1, flag2, flag3, flag4;
	void *owner;
} GENIO_S;

/* The tracing hooks of the I/O paths, called while g_isFtdsStatOn is set. */
typedef struct FTDS_INTF_S {
	void (*stat)(u32 point, void *req);
	/* a trace handle for a request's trace area, or none (g_isFtdsTraceOn) */
	void *(*trace)(void *area, s32 result, u32 point);
} FTDS_INTF_S;

/* Calls, as (result, name, arguments). */
#define KSERVICE_FUNCS(X)                                                                 \
	X(void, DBG_Log, (u32 mid, u32 level, const char *func, u32 line, u32 cls, const char *fmt, ...)) \
	X(void, DBG_Print, (const char *fmt, ...))                                         \
	X(void, DBG_PrintBuf, (const char *fmt, ...))                                      \
	X(u32, CST_GetItem, (const char *section, const char *key, CST_ITEM_S *item))      \
	X(u32, CST_GetItemFromFile, (const char *file, const char *section, const char *key, CST_ITEM_S *item)) \
	X(s32, CST_SetItem, (const char *section, const CST_ITEM_S *item))                 \
	X(s32, ECONF_ModifyConfig, (const char *section, const char *key, const char *value)) \
	X(u64, ZULT_StrToU64, (const char *text))                                          \
	X(s64, ZULT_StrToS64, (const char *text))                                          \
	X(s32, ZULT_IsUnsignedNumbericStr, (const char *text))                             \
	X(u64, ZULT_GetNanoSecond, (void))                                                 \
	X(u64, ZULT_GetMilliSecond, (void))                                                \
	X(unsigned long, ZULT_kallsyms_lookup_name, (const char *name))                    \
	X(void *, lookupIntfMethod, (const char *intf, const char *method, u32 caller, u32 flag)) \
	X(REQ_S *, allocReq, (REQ_S **out, u32 mid, const char *func, u32 line))           \
	X(void, freeReq, (REQ_S *req, const char *func, u32 line))                         \
	X(void, copyReq2Genio, (const REQ_S *req, GENIO_S *io))                            \
	X(void, copyGenio2Req, (const GENIO_S *io, REQ_S *req))                            \
	X(s32, IOD_AddStartQ, (u32 mid, void *work))                                       \
	X(s32, IOD_AddDoneQ, (u32 mid, void *work))                                        \
	X(s32, IOD_AddDelayStartQ, (u32 mid, u32 delayMs, void *work))                     \
	X(s32, memset_s, (void *dest, size_t destMax, int c, size_t count))                \
	X(s32, memcpy_s, (void *dest, size_t destMax, const void *src, size_t count))      \
	X(void, meminitial, (void *dest, size_t count))                                    \
	X(u16, getLocalNid, (void))                                                        \
	X(void, set_bit_s, (u32 nr, void *bitmap, u32 bits))                               \
	X(void, clear_bit_s, (u32 nr, void *bitmap, u32 bits))                             \
	X(s32, getNormalManagerNodeMap, (u64 map[8]))                                      \
	X(s32, getOnlineManagerNodeMap, (u64 map[8]))                                      \
	X(s32, CLUSTER_IOD_INIT_LOOP_Timer, (u32 which))                                   \
	X(void *, newArchiveObj, (u32 records, u32 items))                                 \
	X(void, freeArchiveObj, (void *archive))                                           \
	X(void, freeRemoteProcessMsg, (void *msg))                                         \
	X(void, reportErrorInfo, (u32 code, u32 kind, void *data, u32 len))                \
	X(u32, GET_LINKED, (void))                                                         \
	X(s32, getFsIdBySrvId, (u64 srvId, u32 *fsId))                                     \
	X(s32, getSrvIdByFsId, (u32 fsId, u64 *srvId))                                     \
	X(s32, getObsIdBySrvId, (u64 srvId, u64 *volId))                                   \
	X(void, repIoAdapterSetBit, (void *req, u32 bit))                                  \
	X(void, repIoIncStartCountInner, (u32 slot))                                       \
	X(void, repIoIncBackCountInner, (u32 slot, s32 delta))                           \
	KSERVICE_FUNCS_CTX(X)                                                               \
	KSERVICE_FUNCS_XRB(X)                                                               \
	KSERVICE_FUNCS_TIMER(X)                                                             \
	KSERVICE_FUNCS_TASK(X)

/* Data, as (type, name). */
#define KSERVICE_DATA(X)                                                                  \
	X(u8, g_isFtdsStatOn)                                                              \
	X(u8, g_isFtdsCountOn)                                                             \
	X(FTDS_INTF_S, g_ftdsIntf)                                                         \
	KSERVICE_DATA_TASK(X)                                                              \
	KSERVICE_DATA_XRB(X)                                                               \
	KSERVICE_DATA_CTX(X)

/* Registration calls of the stand-ins (not used by the patches). */
s32 registerIntfMethod(const char *intf, const char *method, void *fn);
void unregisterIntfMethod(const char *intf, const char *method);
/* The handlers of a module's I/O queues: start for IOD_AddStartQ and
 * IOD_AddDelayStartQ, done for IOD_AddDoneQ. */
s32 IOD_RegisterHandlers(u32 mid, void (*start)(void *item), void (*done)(void *item));
void IOD_UnregisterHandlers(u32 mid);

#if defined(__KERNEL__) && defined(KP_PATCH_MODULE)
#include "kernel_patches/env/kp_bind.h"
/* In a patch module every service is reached through a slot bound at load. */
#define KSERVICE_SLOT(ret, name, args) static ret(*kp_svc_##name) args;
#define KSERVICE_DATA_SLOT(type, name) static type *kp_svc_##name;
#define KSERVICE_ENTRY(ret, name, args) { #name, (void **)&kp_svc_##name },
#define KSERVICE_DATA_ENTRY(type, name) { #name, (void **)&kp_svc_##name },
KSERVICE_FUNCS(KSERVICE_SLOT)
KSERVICE_DATA(KSERVICE_DATA_SLOT)
static struct kp_binding kp_service_bindings[] = { KSERVICE_FUNCS(KSERVICE_ENTRY)
	KSERVICE_DATA(KSERVICE_DATA_ENTRY) { NULL, NULL } };
#define DBG_Log (*kp_svc_DBG_Log)
#define DBG_Print (*kp_svc_DBG_Print)
#define DBG_PrintBuf (*kp_svc_DBG_PrintBuf)
#define CST_GetItem (*kp_svc_CST_GetItem)
#define CST_GetItemFromFile (*kp_svc_CST_GetItemFromFile)
#define CST_SetItem (*kp_svc_CST_SetItem)
#define ECONF_ModifyConfig (*kp_svc_ECONF_ModifyConfig)
#define ZULT_StrToU64 (*kp_svc_ZULT_StrToU64)
#define ZULT_StrToS64 (*kp_svc_ZULT_StrToS64)
#define ZULT_IsUnsignedNumbericStr (*kp_svc_ZULT_IsUnsignedNumbericStr)
#define ZULT_GetNanoSecond (*kp_svc_ZULT_GetNanoSecond)
#define ZULT_GetMilliSecond (*kp_svc_ZULT_GetMilliSecond)
#define ZULT_kallsyms_lookup_name (*kp_svc_ZULT_kallsyms_lookup_name)
#define lookupIntfMethod (*kp_svc_lookupIntfMethod)
#define allocReq (*kp_svc_allocReq)
#define freeReq (*kp_svc_freeReq)
#define copyReq2Genio (*kp_svc_copyReq2Genio)
#define copyGenio2Req (*kp_svc_copyGenio2Req)
#define IOD_AddStartQ (*kp_svc_IOD_AddStartQ)
#define IOD_AddDoneQ (*kp_svc_IOD_AddDoneQ)
#define IOD_AddDelayStartQ (*kp_svc_IOD_AddDelayStartQ)
#define memset_s (*kp_svc_memset_s)
#define memcpy_s (*kp_svc_memcpy_s)
#define meminitial (*kp_svc_meminitial)
#define getLocalNid (*kp_svc_getLocalNid)
#define set_bit_s (*kp_svc_set_bit_s)
#define clear_bit_s (*kp_svc_clear_bit_s)
#define getNormalManagerNodeMap (*kp_svc_getNormalManagerNodeMap)
#define getOnlineManagerNodeMap (*kp_svc_getOnlineManagerNodeMap)
#define CLUSTER_IOD_INIT_LOOP_Timer (*kp_svc_CLUSTER_IOD_INIT_LOOP_Timer)
#define newArchiveObj (*kp_svc_newArchiveObj)
#define freeArchiveObj (*kp_svc_freeArchiveObj)
#define freeRemoteProcessMsg (*kp_svc_freeRemoteProcessMsg)
#define reportErrorInfo (*kp_svc_reportErrorInfo)
#define GET_LINKED (*kp_svc_GET_LINKED)
#define getFsIdBySrvId (*kp_svc_getFsIdBySrvId)
#define getSrvIdByFsId (*kp_svc_getSrvIdByFsId)
#define getObsIdBySrvId (*kp_svc_getObsIdBySrvId)
#define repIoAdapterSetBit (*kp_svc_repIoAdapterSetBit)
#define repIoIncStartCountInner (*kp_svc_repIoIncStartCountInner)
#define repIoIncBackCountInner (*kp_svc_repIoIncBackCountInner)
#define ZULT_DbgInitTimer (*kp_svc_ZULT_DbgInitTimer)
#define ZULT_DbgAddTimer (*kp_svc_ZULT_DbgAddTimer)
#define IOD_ModifyTimer (*kp_svc_IOD_ModifyTimer)
#define g_isFtdsStatOn (*kp_svc_g_isFtdsStatOn)
#define g_isFtdsCountOn (*kp_svc_g_isFtdsCountOn)
#define g_ftdsIntf (*kp_svc_g_ftdsIntf)
#define showTaskStep (*kp_svc_showTaskStep)
#define PERF_GetMicroSecond (*kp_svc_PERF_GetMicroSecond)
#define test_and_clear_bit_s (*kp_svc_test_and_clear_bit_s)
#define g_poolCkgSvcOpPri (*kp_svc_g_poolCkgSvcOpPri)
#define mallocContextDataWithLoc (*kp_svc_mallocContextDataWithLoc)
#define allocSglChain (*kp_svc_allocSglChain)
#else
#define KSERVICE_PROTO(ret, name, args) ret name args;
#define KSERVICE_DATA_DECL(type, name) extern type name;
KSERVICE_FUNCS(KSERVICE_PROTO)
KSERVICE_DATA(KSERVICE_DATA_DECL)
/* Every format is checked where the calls are plain functions. */
void DBG_Log(u32 mid, u32 level, const char *func, u32 line, u32 cls, const char *fmt, ...)
	__attribute__((format(printf, 6, 7)));
void DBG_Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void DBG_PrintBuf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

#ifdef __cplusplus
}
#endif

#endif
