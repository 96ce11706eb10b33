/*
 * klp_pal_readdir_plus: the unpacking of an extended directory-read request
 * from another controller, which prepares the reply buffer, the caller's
 * credentials and, for credentials carried in the request's list, the reply's
 * scatter-gather chain. Sizes from the request that would wrap the buffer's
 * room, be cut to the chain's 16-bit page count or overrun the inline
 * credential area are refused before anything is allocated.
 */
#include "kernel_patches/outside/pal/pal_readdir.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"

#define PAL_RDP_BINDINGS(X)                                                               \
	X(getMsg)                                                                         \
	X(allocPalMemory)                                                                 \
	X(freePalMemory)                                                                  \
	X(allocCred)                                                                      \
	X(decodeCred)                                                                     \
	X(copySgl2BufferByEntryStart)                                                     \
	X(getCredInfoFromBuffer)                                                          \
	X(showCredInfoInner)                                                              \
	X(buffer2Sgl)                                                                     \
	X(freeRemoteReaddirPlusExRes)                                                     \
	X(fillDirPlusExRemote)                                                            \
	X(g_palFlowPrint)
KP_BINDINGS(PAL_RDP_BINDINGS);

#define PAGE_BYTES 4096u
#define MAX_CHAIN_PAGES 0xFFFFu
/* Used with PKG_HEAD_EXTRA to choose the entry-start argument of the credential copy: a package
   length of 808 gives 864 and passes 0, while 809 gives 865 and passes 1. */
#define ENTRY_START_PKG_LIMIT 864u
#define PKG_HEAD_EXTRA 56u

#define RDP_LOG_ERR(...) PAL_FLOW_LOG(PAL_PRINT_READDIR, DBG_LOG_ERR, __VA_ARGS__)

/* The request's sizes are usable: a reply buffer that holds at least its
 * header, a reply chain whose page count fits 16 bits, inline credentials
 * within their area. */
static bool rdp_sizes_valid(const PAL_RDP_MSG_S *msg, const PAL_RDP_PRIV_S *priv)
{
	/* The room is later computed as bufSize minus the header length in unsigned arithmetic, so a
	   smaller buffer would wrap to a huge room. A size equal to the header is accepted and gives
	   room 0. */
	if (msg->bufSize < PAL_RDP_BUF_HEAD_LEN)
		return false;
	/* Without credentials neither the inline area nor the reply chain is used, so their limits do
	   not apply. */
	if (msg->credLen == 0)
		return true;
	if (priv->localReq == 1)
		return msg->credLen <= PAL_RDP_CRED_AREA;
	/* The sum is made in 64 bits: 0xFFFFFFFF + 4095 would wrap to 4094 in 32 bits and count as 0
	   pages, where the true count is 1048576. */
	return ((u64)msg->bufSize + PAGE_BYTES - 1) / PAGE_BYTES <= MAX_CHAIN_PAGES;
}

/* Fills the private data of ctx in stages and returns 0, or an error code once it has dealt with
   what it took from the pool. Memory from mallocContextDataWithLoc belongs to the context and is
   not freed here. After success the pool memory, credentials and reply chain stay attached to the
   private data for the caller to release. */
s32 remoteUnpackageReaddirPlusEx(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx)
{
	PAL_RDP_PRIV_S *priv = getDataSafe(ctx);
	PAL_RDP_MSG_S *msg;
	PAL_RDP_CTX_DATA_S *data;
	PAL_RDP_BUF_HEAD_S *buf;
	bool fromPool;
	s32 rc;

	msg = KP(getMsg)(sgl, head, ctx, PAL_RDP_MSG_LEN);
	if (msg == NULL) {
		RDP_LOG_ERR("Get msg failed(%d).", (s32)PAL_ERR_NO_MEM);
		return (s32)PAL_ERR_NO_MEM;
	}
	if (!rdp_sizes_valid(msg, priv)) {
		RDP_LOG_ERR("Invalid msg, buffer size(%u) cred length(%u) local(%u).", msg->bufSize, msg->credLen,
			    priv->localReq);
		return (s32)PAL_ERR_NO_MEM;
	}
	data = mallocContextDataWithLoc(ctx, sizeof(*data), PAL_MID, __func__);
	if (data == NULL) {
		RDP_LOG_ERR("Malloc context data failed(%d).", (s32)PAL_ERR_NO_MEM);
		return (s32)PAL_ERR_NO_MEM;
	}
	/* Attached before anything else is allocated, because freeRemoteReaddirPlusExRes receives only
	   priv and has to reach the buffer and credentials through it. */
	priv->ctxData = data;
	data->headId = head->headId;
	data->bufSize = msg->bufSize;
	data->param2 = msg->param2;
	data->flags = msg->flags;

	fromPool = (msg->flags & PAL_RDP_FLAG_POOL_BUF) != 0;
	/* The request's flag decides who owns the reply buffer: a pool buffer must be freed
	   explicitly, the other kind goes with the context. */
	buf = fromPool ? KP(allocPalMemory)(PAL_MEM_TYPE_RDP, msg->bufSize, __func__, 7907) :
			 mallocContextDataWithLoc(ctx, msg->bufSize, PAL_MID, __func__);
	if (buf == NULL) {
		RDP_LOG_ERR("Malloc context data failed(%d).", (s32)PAL_ERR_NO_MEM);
		return (s32)PAL_ERR_NO_MEM;
	}
	data->buf = buf;

	if (msg->credLen != 0 && priv->localReq == 1) {
		data->cred = KP(allocCred)(ctx);
		if (data->cred == NULL) {
			RDP_LOG_ERR("Malloc ContextData failed(%d).", (s32)PAL_ERR_NO_MEM);
			KP(freeRemoteReaddirPlusExRes)(priv);
			return (s32)PAL_ERR_NO_MEM;
		}
		KP(decodeCred)(msg->cred, data->cred, msg->credLen);
	} else if (msg->credLen != 0) {
		u16 pages;

		priv->credBuf = KP(allocPalMemory)(PAL_MEM_TYPE_RDP, msg->credLen, __func__, 7919);
		if (priv->credBuf == NULL) {
			RDP_LOG_ERR("Malloc credBuffer failed(%d).", (s32)PAL_ERR_NO_MEM);
			/* Only a pool buffer is given back by hand. The pointer is cleared so that a later
			   release through priv cannot free it a second time. */
			if (fromPool) {
				KP(freePalMemory)(buf, __func__, 7924);
				data->buf = NULL;
			}
			return (s32)PAL_ERR_NO_MEM;
		}
		KP(copySgl2BufferByEntryStart)(priv->credBuf, msg->credLen, sgl,
					       head->pkgLen + PKG_HEAD_EXTRA > ENTRY_START_PKG_LIMIT ? 1 : 0);
		rc = KP(getCredInfoFromBuffer)(priv->credBuf, msg->credLen, &data->cred);
		if (rc != 0) {
			RDP_LOG_ERR("Get cred info from buffer failed(%d).", rc);
			KP(freeRemoteReaddirPlusExRes)(priv);
			return rc;
		}
		/* Checked here so that the credentials are walked only when the print level is at least 5. */
		if (KP(g_palFlowPrint)[PAL_PRINT_READDIR].level > 4)
			KP(showCredInfoInner)(DBG_LOG_DBG, msg->credLen, data->cred, __func__, 7944);
		/* Rounds up to whole pages: 4096 bytes give 1 page and 4097 give 2. */
		pages = (u16)((msg->bufSize + (u64)PAGE_BYTES - 1) / PAGE_BYTES); /* fits: checked above */
		allocSglChain(&priv->replyChain, pages, PAL_MID, __func__, 7947);
		/* The allocation reports through the pointer it fills, so this check is what detects a
		   failure. */
		if (priv->replyChain == NULL) {
			RDP_LOG_ERR("Alloc sgl failed(%d).", (s32)PAL_ERR_NO_MEM);
			KP(freeRemoteReaddirPlusExRes)(priv);
			return (s32)PAL_ERR_NO_MEM;
		}
		/* The chain describes the data address carried in the request, not the reply buffer
		   allocated above. */
		KP(buffer2Sgl)(msg->dataBuf, msg->bufSize, priv->replyChain, pages);
	}

	/* The entries start right behind the header in the same allocation. With a 32-byte header,
	   8192 bytes leave a room of 8160; the size check at the top keeps this subtraction from
	   wrapping. */
	buf->data = (char *)buf + PAL_RDP_BUF_HEAD_LEN;
	buf->used = 0;
	buf->room = msg->bufSize - PAL_RDP_BUF_HEAD_LEN;
	buf->startPos = msg->startPos;
	buf->count = 0;

	data->param1 = msg->param1;
	/* Other operations share this unpacking but get no fill callback from it. */
	if (priv->opcode == PAL_RDP_OPC_PLUS_EX)
		data->fill = KP(fillDirPlusExRemote);
	data->marker = 0xFFFFFFFFu;
	data->startPos = msg->startPos;
	data->id = msg->id;
	data->credLen = msg->credLen;
	return 0;
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("remoteUnpackageReaddirPlusEx");
KP_LIVEPATCH("pal", KP_REPLACE(remoteUnpackageReaddirPlusEx));
