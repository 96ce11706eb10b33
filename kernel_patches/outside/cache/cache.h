/*
 * cache, the controller write cache: its mirror requests to and from the peer
 * controller (XRB messages), the fields its patches touch by meaning, and the
 * functions and data they call. The stand-in (cache.c) keeps them small and
 * records what it was asked.
 */
#ifndef CACHE_H
#define CACHE_H

#include "kernel_patches/outside/kservices/kservices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_MID 22
#define CACHE_MIR_HEAD_LEN 128         /* the mirror message head; inline data follows */
#define CACHE_OP6_MAX_ENTRIES 64       /* entries an opcode-6 request can hold */
#define CACHE_OP6_BLOCK_MAX (8 + 16 * CACHE_OP6_MAX_ENTRIES)
#define CACHE_OP18_LEN 48
#define CACHE_CRC_MARKER 0xC177
#define CACHE_SECTOR_BYTES 520
#define CACHE_RECV_MAGIC 0x123450u
#define CACHE_VNODES 64
#define CACHE_FUNC_TABLE_ENTRIES 4
#define CACHE_VERSION_ENTRIES 4

/* Byte offsets of the mirror message head. */
enum {
	MIR_HEAD_VERSION = 0,
	MIR_HEAD_MSG_CODE = 4,
	MIR_HEAD_VALUE_A = 8,
	MIR_HEAD_PARAM_LEN = 12,
	MIR_HEAD_IO_DATA_SIZE = 16,
	MIR_HEAD_PAGE_NUM = 20,
	MIR_HEAD_VALUE_B = 24,
	MIR_HEAD_VALUE_C = 32,
	MIR_HEAD_TIMEPOINT = 40,
	MIR_HEAD_LBA = 48,
	MIR_HEAD_SECTORS = 56,
	MIR_HEAD_KIND = 60,
	MIR_HEAD_VALUE_D = 64,
	MIR_HEAD_VALUE_E = 72,
	MIR_HEAD_CRC_MARKER = 74,
	MIR_HEAD_CRC = 76,
	MIR_HEAD_FLAGS = 80,
	MIR_HEAD_FS1 = 88,
	MIR_HEAD_FS2 = 96,
	MIR_HEAD_ALL_ONES = 104,
	MIR_HEAD_VALUE_F = 112,
	MIR_HEAD_EIGHT = 116,
	MIR_HEAD_FUN_VERSION = 120,
};

/* Byte offsets of the mirror response head. */
enum {
	MIR_RSP_VERSION = 0,
	MIR_RSP_RESULT = 8,
	MIR_RSP_SENDER_CODE = 12,
	MIR_RSP_FLAGS = 16,
};

/* Little helpers for heads: fields at byte offsets. */
static inline u32 mir_get32(const void *h, u32 off) { u32 v; memcpy(&v, (const u8 *)h + off, 4); return v; }
static inline u16 mir_get16(const void *h, u32 off) { u16 v; memcpy(&v, (const u8 *)h + off, 2); return v; }
static inline u64 mir_get64(const void *h, u32 off) { u64 v; memcpy(&v, (const u8 *)h + off, 8); return v; }
static inline void mir_put32(void *h, u32 off, u32 v) { memcpy((u8 *)h + off, &v, 4); }
static inline void mir_put16(void *h, u32 off, u16 v) { memcpy((u8 *)h + off, &v, 2); }
static inline void mir_put64(void *h, u32 off, u64 v) { memcpy((u8 *)h + off, &v, 8); }

typedef struct CACHE_MIR_OBJ_S {
	u16 vnodeId;
} CACHE_MIR_OBJ_S;

typedef struct CACHE_MIR_CTX_S {
	u32 kind;
	CACHE_MIR_OBJ_S *mirObj;
} CACHE_MIR_CTX_S;

typedef struct CACHE_TIMEPOINT_S {
	u64 id;
} CACHE_TIMEPOINT_S;

typedef void (*CACHE_PAGE_CB)(void *pages, void *arg, void *sgl);

/* The cache module's request: the I/O framework's part, then its own. */
typedef struct CACHE_REQ_S {
	REQ_S base;
	u32 mirOpcode;
	u32 sendParam;
	u8 state;       /* bit 0: cleared on sending and receiving; takes response flag bit 0 */
	u8 flag;        /* bit 1: use the receive page pool; bit 3: the request may retry */
	u8 flag2;       /* bit 0: takes response flag bit 1 (opcodes 3, 5, 7, 21) */
	CACHE_MIR_CTX_S *mirCtx;
	union {
		u32 kind;                /* without a mirror context */
		CACHE_TIMEPOINT_S *tp;   /* with one */
	} second;
	u16 vnodeId;
	u16 pageNum;
	u32 valueA;
	u64 valueB;
	u64 valueC;
	u64 valueD;
	u16 valueE;
	u32 valueF;
	u64 lba;
	u32 sectorCount;
	SGL_S *dataSgl;
	SGL_S *transferSgl;
	SGL_S *transferSgl2;
	u32 transferNum;
	u32 fsParam[3];
	u64 fsValue1;
	u64 fsValue2;
	u8 op6Flag;
	u8 op6Block[CACHE_OP6_BLOCK_MAX];
	u8 op18Block[CACHE_OP18_LEN];
	u8 crcEnable;
	u8 allRemoteSgl;
	s32 result;
	struct list_head waitNode;
	unsigned long waitTime;
	/* Filled on the receiving controller. */
	u32 magic;
	u32 rxKind;
	u64 timepointId;
	u16 senderCtrlId;
	u8 rxFlags;
	void *transportCtx;
	u32 rspTransno;
	u64 readLba;
	void *inlineData;
	u32 inlineSize;
	u32 op19Value;
	u64 op20ValueB, op20Lba;
	u32 op20Sectors;
	u64 op23Values[2];
	u8 op23Byte;
	struct list_head op23List;
	u8 op26Data[12];
	/* Responses (the held received SGL and where the data was split). */
	SGL_S *remoteSgl;
	u32 splitOffset;
	/* A page request: what the page pool hands back with the pages. */
	struct {
		u32 opcode;
		void *cbArg;
		u32 transno;
		u8 remoteSgl;
		u32 pageType;
		CACHE_PAGE_CB callback;
		u32 metaPageCnt;
	} page;
	/* A response request queued for the I/O threads. */
	struct {
		u32 opcode;
		SGL_S *transferSgl;
		struct CACHE_REQ_S *sentReq;
		const void *rspDesc;
		u32 result;
		u32 senderCode;
		u8 flags;
	} rsp;
	u8 traceArea[16];
} CACHE_REQ_S;

/* Entries of the version and function tables (40 and 64 bytes). */
typedef struct CACHE_VERSION_S {
	u32 version;
	u8 rest[36];
} CACHE_VERSION_S;
typedef struct CACHE_FUNC_S {
	u32 version;
	u8 rest[60];
} CACHE_FUNC_S;

/* A mirror service: its second entry takes requests, its third responses. */
typedef s32 (*CACHE_SVC_REQ_FN)(void *cacheObj, CACHE_REQ_S *req);
typedef void (*CACHE_SVC_RSP_FN)(CACHE_REQ_S *req, void *transportCtx, s32 result);
typedef struct CACHE_MIR_SERVICE_S {
	void *first;
	CACHE_SVC_REQ_FN handleReq;
	CACHE_SVC_RSP_FN handleRsp;
} CACHE_MIR_SERVICE_S;

typedef u32 (*CACHE_SYS_BUG_FN)(const char *text, u32 code, u32 stop, u32 mid, const char *func, u32 line);
typedef struct CACHE_SYS_CTRL_INTF_S {
	CACHE_SYS_BUG_FN sysBugHandle;
} CACHE_SYS_CTRL_INTF_S;

typedef s32 (*CACHE_QOS_FN)(s32 a, u32 ioType, u32 *priority);
typedef s32 (*CACHE_PAGE_POOL_FN)(void *pool, void *ctx, u32 pageNum, u32 pageType, u32 priority, u32 timeout,
				  CACHE_PAGE_CB cb, void *arg, u32 mid, const void *desc, u32 line);
typedef struct CACHE_INTF_S {
	void *method;
} CACHE_INTF_S;

/* ---- Sender ---- */
extern SPIN_LOCK_LIST_S g_stripeMirrorWriteWaitList[2];
extern SPIN_LOCK_LIST_S g_volumeMirrorWriteWaitList[2];
extern SPIN_LOCK_LIST_S g_stripeMirrorReadWaitList;
extern SPIN_LOCK_LIST_S g_volumeMirrorReadWaitList;
extern SPIN_LOCK_LIST_S g_cacheOtherMirrorWaitList;
extern SPIN_LOCK_LIST_S g_cacheMirrorRetryList;
extern CACHE_VERSION_S g_versionInfo[CACHE_VERSION_ENTRIES];
extern u32 g_localVersionIndex;
extern CACHE_FUNC_S g_cacheFuncTable[CACHE_FUNC_TABLE_ENTRIES];
extern u32 g_localFunVersionIdx;
extern u32 g_cacheLocalCtrlId;
extern CACHE_SYS_CTRL_INTF_S g_cacheSysCtrlIntf;

void incSenderMirReqStartCount(u32 opcode);
void incSenderMirReqBackCount(u32 opcode, s32 result, CACHE_MIR_CTX_S *ctx);
s32 checkAndIncVnodeSendMirrorCnt(u16 vnode);
void decVnodeSendMirrorCnt(u16 vnode);
void doRejectMirrorRequest(CACHE_REQ_S *req, u32 code);
void returnVersionNegotiateReq(CACHE_REQ_S *req);
u16 getSendRequestNid(CACHE_REQ_S *req);
bool isFSReq(CACHE_REQ_S *req);
void parseMergedReqParmToIbd(CACHE_REQ_S *req, void *inlineArea);
void parseWriteMirrorReqParamToIbd(CACHE_REQ_S *req, void *head, u32 *inlineSize);
s32 __sendMirrorRequest(CACHE_REQ_S *req, void *head, u32 mode);
void beginSendMirrorRequest(CACHE_REQ_S *req);

/* ---- Receiver ---- */
extern CACHE_INTF_S g_cacheSpaceVolIntf;
extern u32 g_cpuPartitionNumForCache;
extern u8 g_isEvictStatisticLabelValid;
extern u64 g_evictStatisticLabel[4][4];

s32 checkParamAndMirrorVersion(SGL_S *remoteSgl, void *head, void *transportCtx);
s32 buildWriteMirReqFromIbd(void *head, void *inlineData, SGL_S *remoteSgl, CACHE_REQ_S *req, u32 opcode);
s32 buildMergedReqFromIbd(void *head, void *inlineData, SGL_S *remoteSgl, CACHE_REQ_S *req);
void sendAbnormalMsgResponse(void *head, SGL_S *remoteSgl, CACHE_REQ_S *req, void *transportCtx);
void sendMirrorResponse(CACHE_REQ_S *req, u32 timeout, u32 opcode);
s32 getMirReqCacheObj(CACHE_REQ_S *req, u32 kind, void *head, u32 *flag, void **cacheObj);
s32 getMirTimepoint(void *cacheObj, u64 timepointId, CACHE_REQ_S *req);
s32 parseReqPackage(void *cacheObj, CACHE_REQ_S *req, void *head, u32 opcode);
void doCacheReqTimeTraceId(CACHE_REQ_S *req, u32 a, u32 opcode, u32 b, void *obj);
CACHE_MIR_SERVICE_S *getMirrorServiceIntf(u32 opcode);
void evictCachePartitionReadChunksByNuma(u32 partition, u32 a, u32 numa);
void incDbgLabelStatS(u32 label);
void dispatchXrbRecvRequest(SGL_S *remoteSgl, void *head, void *transportCtx);

/* ---- Responses ---- */
extern CACHE_INTF_S g_cachePagePoolIntf;
extern CACHE_INTF_S g_cacheQosIntf;
extern const u8 g_doReceiveXrbRsp[8];

void allocMirrorPageCallBack(void *pages, void *arg, void *sgl);
s32 getMetaPageCnt(void *head, u32 *metaPageCnt);
u32 checkMirrorResponseVersion(void *head);
void updatePeerProtocolVersion(u32 version);
s32 filterNotResumeReq(CACHE_REQ_S *req);
s32 ioTriggerMirrorExecute(CACHE_REQ_S *req, u32 a);
void receiveResponseFailOrTimeout(CACHE_REQ_S *req);
s32 sendMirrorRequestTimeOut(CACHE_REQ_S *req, u32 a);
void recordStepHangTimeoutIo(CACHE_REQ_S *req, u32 step);
void dispatchAllocPageAndSgl(void *head, u16 pageNum, CACHE_PAGE_CB cb, void *arg);
void dispatchXrbRecvResponse(SGL_S *transferSgl, void *head, CACHE_REQ_S *sentReq, u32 status);
void doReceiveXrbRsp(SGL_S *rcvSgl, void *rsp, CACHE_REQ_S *req);

/* ---- What the stand-in records and answers (tests steer these) ---- */
struct cache_standin {
	u32 startCount[32];
	s32 backCount[32];
	u32 vnodeSendCnt[CACHE_VNODES];
	u8 vnodeInvalid[CACHE_VNODES];
	CACHE_REQ_S *rejected;
	u32 rejectCode;
	u32 rejects;
	u32 versionReturns;
	u16 sendNid;
	u8 fsReq;
	u32 writeParamSize;
	CACHE_REQ_S *sent;
	void *sentHead;
	u32 sentMode;
	u32 sends;
	s32 checkParamResult;
	s32 buildResult;
	u32 abnormalResponses;
	CACHE_REQ_S *abnormalReq;
	u32 mirrorResponses;
	s32 cacheObjResult;
	u32 cacheObjFlag;
	s32 timepointResult;
	s32 parseResult;
	s32 serviceResult;
	u8 serviceMissing; /* 1: no service, 2: a service without handlers */
	u8 noCacheObj;
	u32 evictNuma;
	u32 handled;
	u32 evictions;
	u32 labels[1024];
	/* responses */
	u32 pageCallbacks;
	void *pageCallbackReq;
	s32 metaPageResult;
	u32 rspVersionResult;
	s32 filterResult;
	s32 triggerExecuteResult;
	u32 executedHere;
	u32 failOrTimeouts;
	s32 timeOutResult;
	u32 hangRecords;
	u32 responseHandled;
	s32 responseResult;
	u32 peerVersion;
	u32 pageAllocs;
	u32 pageAllocType;
	u32 pageAllocPriority;
};
extern struct cache_standin g_cacheStandin;
extern CACHE_REQ_S g_cacheLastReq;   /* the last request answered or handled */
extern u32 g_cacheBugReports;
extern u32 g_cacheBugAnswer;
u32 cacheObjPartition(void *cacheObj);
u64 cacheObjVolume(void *cacheObj);

/* A fresh stand-in: lists empty, tables set, nothing recorded. */
void cache_standin_init(void);
/* Registers the interface methods the patches look up (page pool, QoS, system
 * control); unregisters with 0. */
void cache_standin_register(bool on);

#ifdef __cplusplus
}
#endif

#endif
