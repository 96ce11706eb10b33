/*
 * pal (stand-in), the extended directory-read unpacking: the calls it makes,
 * small and steerable, and the original, which trusts the request's sizes.
 * Included by pal.c.
 */
#include "kernel_patches/outside/pal/pal_readdir.h"

/* Supplies the allocation, credential and scatter-list calls used while a directory-read request
   is unpacked, plus a kernel-only trigger that runs the unpacking with a short buffer. They share
   g_palReaddir, where switches set beforehand decide which calls fail and counters record what
   happened. getMsg hands out the prepared message, the unpacking hangs its results on the private
   data, and freeRemoteReaddirPlusExRes gives them back so that the live counters return to their
   earlier values. */
struct pal_readdir_standin g_palReaddir;

struct pal_cred {
	u32 len;
	u8 bytes[16];
};

void pal_readdir_standin_init(void)
{
	memset(&g_palReaddir, 0, sizeof(g_palReaddir));
}

KP_STANDIN PAL_RDP_MSG_S *getMsg(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx, u32 len)
{
	(void)sgl; (void)head; (void)ctx;
	if (g_palReaddir.msgFails || len != sizeof(PAL_RDP_MSG_S))
		return NULL;
	return &g_palReaddir.msg;
}

KP_STANDIN void *allocPalMemory(u32 type, u32 size, const char *func, u32 line)
{
	/* Failed calls are numbered too, from 0: with palMemFailMask 0x2 the first call succeeds, the
	   second fails and the third succeeds. */
	u32 call = g_palReaddir.palMemCalls++;
	void *p;
	(void)type; (void)func; (void)line;
	if (call < 32 && (g_palReaddir.palMemFailMask & (1u << call)))
		return NULL;
	/* Never below 64 bytes, so an original that writes a 32-byte header into
	 * a smaller buffer stays inside it in the VM test. */
	p = kzalloc(size < 64 ? 64 : size, GFP_ATOMIC);
	if (p != NULL)
		g_palReaddir.palMemLive++;
	return p;
}

KP_STANDIN void freePalMemory(void *p, const char *func, u32 line)
{
	(void)func; (void)line;
	/* Returning early on null keeps palMemLive balanced, since the cleanup passes credBuf whether
	   or not it was allocated. */
	if (p == NULL)
		return;
	kfree(p);
	g_palReaddir.palMemLive--;
}

KP_STANDIN void *allocCred(CONTEXT_S *ctx)
{
	struct pal_cred *c;
	(void)ctx;
	if (g_palReaddir.credFails)
		return NULL;
	c = kzalloc(sizeof(*c), GFP_ATOMIC);
	/* Credentials are counted apart from pool memory, so they are released with kfree and a
	   credsLive decrement, not through freePalMemory. */
	if (c != NULL)
		g_palReaddir.credsLive++;
	return c;
}

KP_STANDIN void decodeCred(const u8 *bytes, void *cred, u32 len)
{
	struct pal_cred *c = cred;
	c->len = len;
	/* The stated length is kept but at most 16 bytes are copied: for 400, c->len is 400 and bytes
	   holds the first 16. */
	memcpy(c->bytes, bytes, len < sizeof(c->bytes) ? len : sizeof(c->bytes));
	g_palReaddir.decoded++;
	g_palReaddir.decodedLen = len;
}

KP_STANDIN void copySgl2BufferByEntryStart(void *buf, u32 len, SGL_S *sgl, u32 entryStart)
{
	(void)sgl;
	memset(buf, 0x5A, len);
	g_palReaddir.entryStart = entryStart;
}

KP_STANDIN s32 getCredInfoFromBuffer(void *buf, u32 len, void **cred)
{
	/* On this path *cred is left unwritten, so a caller cannot rely on it after a failure. */
	if (g_palReaddir.credInfoResult != 0)
		return g_palReaddir.credInfoResult;
	*cred = allocCred(NULL);
	if (*cred != NULL)
		decodeCred(buf, *cred, len);
	return *cred == NULL ? (s32)PAL_ERR_NO_MEM : 0;
}

KP_STANDIN void showCredInfoInner(u32 level, u32 len, void *cred, const char *func, u32 line)
{
	(void)level; (void)len; (void)cred; (void)func; (void)line;
	g_palReaddir.credTraces++;
}

KP_STANDIN void buffer2Sgl(u64 dataBuf, u32 size, SGL_S *chain, u16 pages)
{
	SGL_S *s;
	u32 i, left = size;
	char *at = (char *)(uintptr_t)dataBuf;
	g_palReaddir.buffer2SglPages = pages;
	for (s = chain; s != NULL; s = s->nextSgl)
		for (i = 0; i < s->entrySum; ++i) {
			/* Entries point into the buffer in slices of up to 4096 bytes: a size of 10000 gives
			   4096, 4096, 1808, then 0 for any entries left. Nothing is copied, so the buffer must
			   outlive the chain. */
			u32 n = left < 4096 ? left : 4096;
			s->entrys[i].buf = at;
			s->entrys[i].len = n;
			at += n;
			left -= n;
		}
}

/* What the private data and the context data hold that is not the context's. */
KP_STANDIN void freeRemoteReaddirPlusExRes(PAL_RDP_PRIV_S *priv)
{
	g_palReaddir.resFreed++;
	if (priv->replyChain != NULL) {
		freeSglChain(priv->replyChain, __func__, __LINE__);
		priv->replyChain = NULL;
	}
	freePalMemory(priv->credBuf, __func__, __LINE__);
	priv->credBuf = NULL;
	if (priv->ctxData != NULL) {
		if (priv->ctxData->cred != NULL) {
			kfree(priv->ctxData->cred);
			g_palReaddir.credsLive--;
			priv->ctxData->cred = NULL;
		}
		/* Only a pool buffer is freed here; one taken from context memory belongs to the context.
		   The flags must therefore still say how buf was obtained. */
		if ((priv->ctxData->flags & PAL_RDP_FLAG_POOL_BUF) && priv->ctxData->buf != NULL) {
			freePalMemory(priv->ctxData->buf, __func__, __LINE__);
			priv->ctxData->buf = NULL;
		}
	}
}

KP_STANDIN s32 fillDirPlusExRemote(PAL_RDP_CTX_DATA_S *data, const void *entry)
{
	(void)entry;
	data->buf->count++;
	return 0;
}

/* The original: reply buffer, credentials and chain as the request says. */
KP_STANDIN s32 KP_ORIGINAL(remoteUnpackageReaddirPlusEx)(SGL_S *sgl, PAL_REQ_HEAD_S *head, CONTEXT_S *ctx)
{
	PAL_RDP_PRIV_S *priv = getDataSafe(ctx);
	PAL_RDP_MSG_S *msg = getMsg(sgl, head, ctx, sizeof(PAL_RDP_MSG_S));
	PAL_RDP_CTX_DATA_S *data;
	KP_ORIGINAL_CALLED();
	if (msg == NULL)
		return (s32)PAL_ERR_NO_MEM;
	data = mallocContextDataWithLoc(ctx, sizeof(*data), PAL_MID, __func__);
	if (data == NULL)
		return (s32)PAL_ERR_NO_MEM;
	/* Attached before the buffer is allocated, so the cleanup can still find data when that
	   allocation fails. */
	priv->ctxData = data;
	data->bufSize = msg->bufSize;
	data->flags = msg->flags;
	data->buf = (msg->flags & PAL_RDP_FLAG_POOL_BUF) ?
			    allocPalMemory(PAL_MEM_TYPE_RDP, msg->bufSize, __func__, __LINE__) :
			    mallocContextDataWithLoc(ctx, msg->bufSize, PAL_MID, __func__);
	if (data->buf == NULL)
		return (s32)PAL_ERR_NO_MEM;
	data->buf->data = (char *)data->buf + PAL_RDP_BUF_HEAD_LEN;
	data->buf->room = msg->bufSize - PAL_RDP_BUF_HEAD_LEN;
	data->buf->startPos = msg->startPos;
	return 0;
}

#ifdef __KERNEL__
static void run_step(CONTEXT_STEP_FN step, u32 size, void (*init)(void *data));

/* A request whose reply buffer is smaller than its 32-byte header: the
 * original takes it (its room wraps), the patch refuses it before allocating. */
static s32 s_rdp_answer;
static PAL_RDP_PRIV_S s_rdp_priv;
static s32 rdp_step(CONTEXT_S *ctx)
{
	PAL_REQ_HEAD_S head;
	memset(&head, 0, sizeof(head));
	s_rdp_answer = remoteUnpackageReaddirPlusEx(NULL, &head, ctx);
	s_rdp_priv = *(PAL_RDP_PRIV_S *)getDataSafe(ctx);
	/* The cleanup frees whatever the copied private data points to, so it relies on pointers the
	   unpacking did not set being null. */
	freeRemoteReaddirPlusExRes(&s_rdp_priv);
	return CONTEXT_END;
}
static void call_readdir_plus(void)
{
	memset(&g_palReaddir.msg, 0, sizeof(g_palReaddir.msg));
	g_palReaddir.msg.bufSize = 16;
	/* With the pool flag a reply buffer counts in palMemLive, which pal_readdir_trigger compares
	   before and after the run. */
	g_palReaddir.msg.flags = PAL_RDP_FLAG_POOL_BUF;
	run_step(rdp_step, sizeof(PAL_RDP_PRIV_S), NULL);
}
static const kp_standin_call s_pal_readdir_calls[] = { call_readdir_plus };

/* "readdir" when the patch answered and refused the short buffer. */
static const char *pal_readdir_trigger(char *buf, size_t len)
{
	s32 live = g_palReaddir.palMemLive;
	const char *answer = kp_run_calls(s_pal_readdir_calls, ARRAY_SIZE(s_pal_readdir_calls), buf, len);
	/* Compared with the value at entry, not with 0, so older allocations do not matter; a leak
	   outranks the answer of the calls. */
	if (g_palReaddir.palMemLive != live)
		return "readdir: memory left";
	if (strcmp(answer, "patched") == 0)
		return s_rdp_answer == (s32)PAL_ERR_NO_MEM ? "readdir" : "readdir: short buffer taken";
	return answer;
}
#endif
