/*
 * pal: the extended directory-read (read-directory-plus with attributes)
 * request another controller sends, what its unpacking prepares for the
 * directory-read step, and the calls it makes. Part of pal.h's object.
 */
#ifndef PAL_READDIR_H
#define PAL_READDIR_H

#include "kernel_patches/outside/pal/pal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAL_RDP_MSG_LEN 464
#define PAL_RDP_CRED_AREA 416
#define PAL_RDP_BUF_HEAD_LEN 32
#define PAL_RDP_FLAG_POOL_BUF 0x80000000u /* the reply buffer comes from the pool */
#define PAL_RDP_OPC_PLUS_EX 39
#define PAL_MEM_TYPE_RDP 94
#define PAL_ERR_NO_MEM 0x8000AE8C

/* The unpacked request (464 bytes). */
typedef struct PAL_RDP_MSG_S {
	u64 id;
	u32 param1;
	u32 bufSize;
	u64 startPos;
	u32 param2;
	u32 credLen;
	u8 cred[PAL_RDP_CRED_AREA];
	u32 flags;
	u32 rsv;
	u64 dataBuf;
} PAL_RDP_MSG_S;

/* The request header: its u64 at byte 8 and its package length at byte 36. */
typedef struct PAL_REQ_HEAD_S {
	u8 rsv0[8];
	u64 headId;
	u8 rsv1[20];
	u32 pkgLen;
} PAL_REQ_HEAD_S;

typedef struct PAL_RDP_CTX_DATA_S PAL_RDP_CTX_DATA_S;
typedef s32 (*PAL_RDP_FILL_FN)(PAL_RDP_CTX_DATA_S *data, const void *entry);

/* The reply buffer's header (32 bytes). */
typedef struct PAL_RDP_BUF_HEAD_S {
	char *data;
	u32 used;
	u32 room;
	u64 startPos;
	u32 count;
	u32 rsv;
} PAL_RDP_BUF_HEAD_S;

/* The context data of the directory-read step (144 bytes). */
struct PAL_RDP_CTX_DATA_S {
	u64 headId;
	u64 id;
	u32 bufSize;
	u32 param1;
	PAL_RDP_FILL_FN fill;
	u32 flags;
	u32 marker; /* 0xFFFFFFFF */
	PAL_RDP_BUF_HEAD_S *buf;
	u64 startPos;
	u32 param2;
	u32 credLen;
	void *cred;
	u8 rsv[72];
};

/* The step's private data. */
typedef struct PAL_RDP_PRIV_S {
	u32 opcode;
	u32 localReq; /* 1: the credentials are inline */
	PAL_RDP_CTX_DATA_S *ctxData;
	SGL_S *replyChain;
	void *credBuf;
} PAL_RDP_PRIV_S;

PAL_RDP_MSG_S *getMsg(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx, u32 len);
void *allocPalMemory(u32 type, u32 size, const char *func, u32 line);
void freePalMemory(void *p, const char *func, u32 line);
void *allocCred(CONTEXT_S *ctx);
void decodeCred(const u8 *bytes, void *cred, u32 len);
void copySgl2BufferByEntryStart(void *buf, u32 len, SGL_S *sgl, u32 entryStart);
s32 getCredInfoFromBuffer(void *buf, u32 len, void **cred);
void showCredInfoInner(u32 level, u32 len, void *cred, const char *func, u32 line);
void buffer2Sgl(u64 dataBuf, u32 size, SGL_S *chain, u16 pages);
void freeRemoteReaddirPlusExRes(PAL_RDP_PRIV_S *priv);
s32 fillDirPlusExRemote(PAL_RDP_CTX_DATA_S *data, const void *entry);

s32 remoteUnpackageReaddirPlusEx(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx);
s32 remoteUnpackageReaddirPlusEx_original(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx);

/* Stand-in state a test steers and reads. */
struct pal_readdir_standin {
	PAL_RDP_MSG_S msg;      /* what getMsg unpacks */
	bool msgFails;
	u32 palMemFailMask;     /* bit n: the n-th allocPalMemory call fails */
	u32 palMemCalls;
	s32 palMemLive;
	bool credFails;
	s32 credsLive;
	s32 credInfoResult;
	u32 decoded, decodedLen;
	u32 entryStart;         /* of the last copySgl2BufferByEntryStart */
	u32 credTraces;
	u32 buffer2SglPages;
	u32 resFreed;
};
extern struct pal_readdir_standin g_palReaddir;
void pal_readdir_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
