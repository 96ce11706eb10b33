/*
 * klp_cache_mirror_crc: a write mirror request (message code 5) that asks for
 * it carries a CRC-32C of its data in the message head, and the receiving
 * controller refuses the request when the data it received does not match.
 * The sender never builds a head its inline data would overrun, and the
 * receiver checks every length the peer sends before it copies.
 */
#include "kernel_patches/outside/cache/cache.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"
#include "kernel_patches/klp_cache_mirror_crc/cache_mirror_bindings.h"

/* Sends mirror requests to the peer controller and takes in the requests the peer sends, adding a
   CRC-32C to writes that ask for one. beginSendMirrorRequest counts the request, takes a head,
   fills its fixed fields and then its inline data, puts the request on a wait list and sends it.
   dispatchXrbRecvRequest goes the other way: it fills a request from the head, checks the lengths,
   builds the opcode's parameters, compares the CRC and passes the request to its opcode's service.
   Both directions share the head layout, so a field changed in fill_head needs the same change in
   fill_request. */
#define CACHE_BINDINGS(X)                                                            \
	CACHE_MIRROR_COMMON_BINDINGS(X)                                             \
	X(incSenderMirReqStartCount)                                                \
	X(incSenderMirReqBackCount)                                                 \
	X(checkAndIncVnodeSendMirrorCnt)                                            \
	X(decVnodeSendMirrorCnt)                                                    \
	X(doRejectMirrorRequest)                                                    \
	X(returnVersionNegotiateReq)                                                \
	X(getSendRequestNid)                                                        \
	X(isFSReq)                                                                  \
	X(parseMergedReqParmToIbd)                                                  \
	X(parseWriteMirrorReqParamToIbd)                                            \
	X(__sendMirrorRequest)                                                      \
	X(g_versionInfo)                                                            \
	X(g_localVersionIndex)                                                      \
	X(g_cacheFuncTable)                                                         \
	X(g_localFunVersionIdx)                                                     \
	X(g_cacheLocalCtrlId)                                                       \
	X(checkParamAndMirrorVersion)                                               \
	X(buildWriteMirReqFromIbd)                                                  \
	X(buildMergedReqFromIbd)                                                    \
	X(sendAbnormalMsgResponse)                                                  \
	X(sendMirrorResponse)                                                       \
	X(getMirReqCacheObj)                                                        \
	X(getMirTimepoint)                                                          \
	X(parseReqPackage)                                                          \
	X(doCacheReqTimeTraceId)                                                    \
	X(getMirrorServiceIntf)                                                     \
	X(evictCachePartitionReadChunksByNuma)                                      \
	X(g_cacheSpaceVolIntf)                                                      \
	X(g_cpuPartitionNumForCache)                                                \
	X(g_isEvictStatisticLabelValid)                                             \
	X(g_evictStatisticLabel)                                                    \
	X(incDbgLabelStatS)                                                         \
	X(cacheObjPartition)                                                        \
	X(cacheObjVolume)
/* This has to stay ahead of the include below, whose functions already use KP() on names from the
   list. A new use of KP() needs its name added above. */
KP_BINDINGS(CACHE_BINDINGS);
#include "kernel_patches/klp_cache_mirror_crc/cache_mirror_common.h"

#define BUCKET_ERR 75000
#define BUCKET_ASSERT 150000
/* A line costs 15,000 of a bucket of 45,000, so three lines can come out in a row before the
   bucket is empty. Where both numbers of a bucket are equal, as with BUCKET_ERR, one line empties
   it. */
#define BUCKET_VNODE 45000
#define BUCKET_VNODE_COST 15000
#define OP6_BLOCK_OFFSET 90
#define OP6_FIXED 98 /* inline bytes of opcode 6 besides its 16-byte entries */
#define OPCODE_VERSION_NEGOTIATE 22
#define OPCODE_MAX 28
#define NID_NONE 0xFFFF
#define FLAG_USE_RPAGE_POOL 0x02
#define BUILD_FAILED (-1)
#define LABEL_BUILD_FAILED 856

int createSglCrc32cPatchForCache(SGL_S *sgl, u32 offset, u32 length, u32 *crc);
int cacheCheckCrcForRemoteSgl(void *head, CACHE_REQ_S *req);

/* An error line of the new functions: at most one per 75,000 jiffies. */
#define CRC_ERR_LOG(...)                                                             \
	do {                                                                        \
		static struct kp_bucket bucket_;                                    \
		KP_LOG_LIMITED(&bucket_, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 0, __VA_ARGS__); \
	} while (0)

/*
 * The CRC-32C of length bytes of sgl from offset, over as many entries (and
 * chained lists) as the bytes span; -1 when the offset is not in the list or
 * the list ends before the bytes do.
 */
int createSglCrc32cPatchForCache(SGL_S *sgl, u32 offset, u32 length, u32 *crc)
{
	unsigned long start = jiffies;
	SGL_S *cur = NULL;
	u32 idx = 0, in = 0, left, piece, c;

	/* Turns the offset into an entry and a position in it: offset 700 over entries of 512 bytes
	   gives entry 1 and position 188. Only the first piece starts inside an entry; the later ones
	   start at 0. */
	if (getCurrentSglByOffset(sgl, offset, &cur, &idx, &in) != 0) {
		CRC_ERR_LOG("Get current sgl by buffer offset failed.");
		return -1;
	}
	/* The piece stays within both the entry and the request, so a length of 0 gives an empty piece
	   and leaves nothing for the loop. With offset 700 and length 1000 over 512-byte entries the
	   pieces are 324, 512 and 164 bytes. */
	piece = min_t(u32, cur->entrys[idx].len - in, length);
	c = crc32cStart(cur->entrys[idx].buf + in, piece);
	left = length - piece;
	move2NextEntryAndModifyPSgl(&cur, &idx);
	/* Ends when the bytes are used up or the chain is. 5200 bytes over three entries of 2048 take
	   2048, 2048 and 1104; the rest of the last entry is not read. */
	while (left != 0 && cur != NULL) {
		piece = min_t(u32, cur->entrys[idx].len, left);
		c = crc32cContinue(c, cur->entrys[idx].buf, piece);
		left -= piece;
		move2NextEntryAndModifyPSgl(&cur, &idx);
	}
	/* The chain ran out first. *crc is left untouched on this path, so a caller has to look at the
	   return value before it uses the sum. */
	if (left != 0) {
		CRC_ERR_LOG("Sgl ends before the crc length(%u), %u bytes left.", length, left);
		return -1;
	}
	*crc = crc32cEnd(c);
	if (jiffies - start > 1)
		CRC_ERR_LOG("crc check cost %u jiffes", (u32)(jiffies - start));
	return 0;
}

/* The mirrored data of a write request: sector count × 520 bytes. */
static bool crc_length(const CACHE_REQ_S *req, u32 *length)
{
	/* The product is taken in 64 bits, because 8,259,553 sectors make 4,294,967,560 bytes, which
	   32 bits would cut to 264. *length is set even then, so it counts only when the function
	   returns true. Ten sectors give 5200. */
	u64 bytes = (u64)req->sectorCount * CACHE_SECTOR_BYTES;
	*length = (u32)bytes;
	return bytes <= 0xFFFFFFFFULL;
}

/* Returns -1 for one case alone, a sum that was computed and differs. A message without the marker
   and data whose sum cannot be computed both give 0, so the caller lets them go on. req must
   already hold the sector count and dataSgl, which is why the build comes first. */
int cacheCheckCrcForRemoteSgl(void *head, CACHE_REQ_S *req)
{
	u32 length, crc = 0, sent;
	if (mir_get32(head, MIR_HEAD_MSG_CODE) != 5 || mir_get16(head, MIR_HEAD_CRC_MARKER) != CACHE_CRC_MARKER)
		return 0;
	if (!crc_length(req, &length) || createSglCrc32cPatchForCache(req->dataSgl, 0, length, &crc) != 0) {
		CRC_ERR_LOG("crc check failed");
		return 0;
	}
	/* Cleared once there is a sum to compare, whether it matches or not. When the sum could not be
	   computed, the return above leaves the marker as it came. */
	mir_put16(head, MIR_HEAD_CRC_MARKER, 0);
	sent = mir_get32(head, MIR_HEAD_CRC);
	if (sent == crc) {
		DBG_Log(CACHE_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "req lba(%llu) crc check success", req->lba);
		return 0;
	}
	CRC_ERR_LOG("crc check failed, isAllRemoteSgl(%d), crc %u, current CRC %u", req->allRemoteSgl, sent, crc);
	return -1;
}

/* ---- Sending ---- */

/* Transfer modes that depend on the request. */
enum { MODE_BY_FS_VALUE = 100, MODE_BY_DATA_SGL = 101 };

/* Per opcode: the reject code and the transfer mode (above 28: 0 and 3). */
static const struct {
	u32 rejectCode;
	u32 mode;
} s_send_rows[OPCODE_MAX + 1] = {
	{ 0, 0 },          { 0, 3 },          { 0, 3 },           { 0, MODE_BY_FS_VALUE }, { 0, 3 },
	{ 0, MODE_BY_DATA_SGL }, { 0, MODE_BY_DATA_SGL }, { 0, 2 }, { 0x03000010, 1 },  { 0x03000010, 1 },
	{ 0x03000010, 1 }, { 0x03000010, 1 }, { 0xFFFFFFFF, 2 }, { 0, 3 },            { 0, 0 },
	{ 0, 0 },          { 0xFFFFFFFF, 2 }, { 0xFFFFFFFF, 3 }, { 0, 0 },            { 0, 0 },
	{ 0, 0 },          { 0, 0 },          { 0, 0 },           { 0, 0 },            { 0, 0 },
	{ 0x03000118, 2 }, { 0, 0 },          { 0, 0 },           { 0, 0 },
};

static u32 reject_code(u32 opcode)
{
	return opcode <= OPCODE_MAX ? s_send_rows[opcode].rejectCode : 0;
}

/* Opcode 3 gets 2 when fsValue1 is 0 and 0 otherwise; opcodes 5 and 6 get 2 with a dataSgl and 0
   without. The other opcodes take their mode straight from the table. */
static u32 transfer_mode(const CACHE_REQ_S *req)
{
	u32 mode = req->mirOpcode <= OPCODE_MAX ? s_send_rows[req->mirOpcode].mode : 3;
	if (mode == MODE_BY_FS_VALUE)
		return req->fsValue1 == 0 ? 2 : 0;
	if (mode == MODE_BY_DATA_SGL)
		return req->dataSgl != NULL ? 2 : 0;
	return mode;
}

/* second is read as kind only when there is no mirCtx, and fill_head reads it as tp only when
   there is one. The two uses have to stay on opposite sides of that test. */
static u32 mirror_kind(const CACHE_REQ_S *req)
{
	return req->mirCtx != NULL ? req->mirCtx->kind : req->second.kind;
}

/* The request goes back to its sender's caller: counted back, the vnode's send
 * count released, rejected with its opcode's code. */
static void send_refuse(CACHE_REQ_S *req)
{
	KP(incSenderMirReqBackCount)(req->mirOpcode, -1, req->mirCtx);
	KP(decVnodeSendMirrorCnt)(req->vnodeId);
	KP(doRejectMirrorRequest)(req, reject_code(req->mirOpcode));
}

/* Writes the fields that do not depend on the inline data; MIR_HEAD_IO_DATA_SIZE is left to the
   caller, which learns it from fill_inline. It has to run before inline_op6, which adds a bit to
   the flags written here. */
static void fill_head(const CACHE_REQ_S *req, u8 *head)
{
	u64 tp = 0;
	if (req->mirCtx != NULL && req->second.tp != NULL)
		tp = req->second.tp->id;
	mir_put32(head, MIR_HEAD_VERSION, KP(g_versionInfo)[KP(g_localVersionIndex)].version);
	mir_put32(head, MIR_HEAD_MSG_CODE, req->mirOpcode);
	mir_put32(head, MIR_HEAD_VALUE_A, req->valueA);
	mir_put32(head, MIR_HEAD_PARAM_LEN, CACHE_MIR_HEAD_LEN);
	mir_put32(head, MIR_HEAD_PAGE_NUM, req->pageNum);
	mir_put64(head, MIR_HEAD_VALUE_B, req->valueB);
	mir_put64(head, MIR_HEAD_VALUE_C, req->valueC);
	mir_put64(head, MIR_HEAD_TIMEPOINT, tp);
	mir_put64(head, MIR_HEAD_LBA, req->lba);
	mir_put32(head, MIR_HEAD_SECTORS, req->sectorCount);
	mir_put32(head, MIR_HEAD_KIND, mirror_kind(req));
	mir_put64(head, MIR_HEAD_VALUE_D, req->valueD);
	mir_put16(head, MIR_HEAD_VALUE_E, req->valueE);
	/* Controller id in bits 3 to 10 and vnode id in bits 11 to 18, eight bits each: controller 3
	   and vnode 4 give 24 + 8192 = 8216. Bit 0 stays free for opcode 6. fill_request unpacks the
	   same positions. */
	mir_put32(head, MIR_HEAD_FLAGS, (KP(g_cacheLocalCtrlId) & 0xFF) << 3 | (u32)(req->vnodeId & 0xFF) << 11);
	mir_put64(head, MIR_HEAD_ALL_ONES, ~0ULL);
	mir_put32(head, MIR_HEAD_VALUE_F, req->valueF);
	mir_put32(head, MIR_HEAD_EIGHT, 8);
	mir_put32(head, MIR_HEAD_FUN_VERSION, KP(g_cacheFuncTable)[KP(g_localFunVersionIdx)].version);
	mir_put32(head, MIR_HEAD_FUN_VERSION + 4, 0);
}

/* The CRC of a write request that wants one; without it the message goes
 * without a CRC. */
static void fill_crc(CACHE_REQ_S *req, u8 *head)
{
	static struct kp_bucket failed;
	u32 length, crc = 0;
	mir_put16(head, MIR_HEAD_CRC_MARKER, 0);
	if (req->mirOpcode == 5 && req->crcEnable) {
		mir_put16(head, MIR_HEAD_CRC_MARKER, CACHE_CRC_MARKER);
		mir_put32(head, MIR_HEAD_CRC, 0);
		if (crc_length(req, &length) && createSglCrc32cPatchForCache(req->dataSgl, 0, length, &crc) == 0) {
			mir_put32(head, MIR_HEAD_CRC, crc);
		} else {
			KP_LOG_LIMITED(&failed, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 10008,
				       "Strip cache crc check failed");
			/* Takes the marker back, which makes the receiver skip its check; with the marker left
			   in place it would compare its own sum with the 0 in the CRC field. */
			mir_put16(head, MIR_HEAD_CRC_MARKER, 0);
		}
		DBG_Log(CACHE_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "Strip cache req lba(%llu) crc check ret(%u)",
			req->lba, mir_get32(head, MIR_HEAD_CRC));
	}
}

/* The inline data of a write (3, 5, 7); its size. */
static u32 inline_write(CACHE_REQ_S *req, u8 *head)
{
	u32 size = 0;
	if (KP(isFSReq)(req)) {
		memcpy(head + CACHE_MIR_HEAD_LEN, req->fsParam, sizeof(req->fsParam));
		mir_put64(head, MIR_HEAD_FS1, req->fsValue1);
		mir_put64(head, MIR_HEAD_FS2, req->fsValue2);
		size = sizeof(req->fsParam);
	} else {
		KP(parseWriteMirrorReqParamToIbd)(req, head, &size);
	}
	fill_crc(req, head);
	return size;
}

/* Bytes of inline data an opcode-6 request needs: its entry block behind the
 * fixed part. */
static u64 op6_size(const CACHE_REQ_S *req)
{
	u32 n;
	memcpy(&n, req->op6Block, sizeof(n));
	/* Worked out in 64 bits, since n is not bounded here: 0xFFFFFFFF entries would come to 82
	   bytes in 32 bits and pass the check in op6_fits. 39 entries need 98 + 624 = 722. */
	return OP6_FIXED + 16ULL * n;
}

/* Relies on op6_fits having passed, which makes the cast of the size lossless and keeps the copy
   inside the head. The layout is 90 bytes, of which the first two hold the offset 90, then the
   8-byte block header and 16 bytes an entry. */
static u32 inline_op6(CACHE_REQ_S *req, u8 *head)
{
	u8 *at = head + CACHE_MIR_HEAD_LEN;
	u32 size = (u32)op6_size(req);
	memset(at, 0, OP6_BLOCK_OFFSET);
	mir_put16(at, 0, OP6_BLOCK_OFFSET);
	memcpy(at + OP6_BLOCK_OFFSET, req->op6Block, size - OP6_BLOCK_OFFSET);
	mir_put32(head, MIR_HEAD_FLAGS, mir_get32(head, MIR_HEAD_FLAGS) | ((req->op6Flag >> 3) & 1));
	return size;
}

/* An opcode whose message the sender does not know: reported when the line is
 * written, then sent with no inline data. */
static void report_unknown(CACHE_REQ_S *req)
{
	static struct kp_bucket unknown;
	if (kp_bucket_take(&unknown, BUCKET_ASSERT, BUCKET_ASSERT)) {
		char text[64];
		snprintf(text, sizeof(text), "Opcode(%u), req(%p).", req->mirOpcode, (void *)req);
		DBG_Log(CACHE_MID, DBG_LOG_CRI, __func__, __LINE__, 0, "%s", text);
		cache_report(text, __func__, __LINE__);
	}
}

/* Inline data by opcode: its size. */
static u32 fill_inline(CACHE_REQ_S *req, u8 *head)
{
	switch (req->mirOpcode) {
	case 3:
	case 5:
	case 7:
		return inline_write(req, head);
	case 6:
		return inline_op6(req, head);
	case 18:
		memcpy(head + CACHE_MIR_HEAD_LEN, req->op18Block, CACHE_OP18_LEN);
		return CACHE_OP18_LEN;
	case 25:
		KP(parseMergedReqParmToIbd)(req, head + CACHE_MIR_HEAD_LEN);
		return 32;
	case 8: case 9: case 10: case 11: case 12: case 15: case 16:
	case 19: case 21: case 22: case 27: case 28:
		return 0;
	default:
		report_unknown(req);
		return 0;
	}
}

/*
 * An opcode-6 message whose entry block does not fit a head is reported; the
 * system stops when the bug handler says so, otherwise the request is refused
 * (its head, never filled, is freed): a head is never written past its end.
 */
static bool op6_fits(CACHE_REQ_S *req, void *head)
{
	static struct kp_bucket over;
	/* 39 entries make 128 + 722 = 850 bytes and fit; 40 make 866 and do not. This has to be asked
	   before fill_inline writes the block. */
	if (req->mirOpcode != 6 || CACHE_MIR_HEAD_LEN + op6_size(req) < XRB_MAX_IBD_LEN)
		return true;
	KP_LOG_LIMITED(&over, BUCKET_ASSERT, BUCKET_ASSERT, CACHE_MID, DBG_LOG_CRI, 0, "Over XRB_MAX_IBD length.");
	cache_report("(mirParam->paramLen + ioDataSize) < XRB_MAX_IBD_LEN", __func__, __LINE__);
	/* This function disposes of both the head and the request before it returns false, so the
	   caller has to return at once and touch neither. */
	XRB_FreeIbd(head);
	send_refuse(req);
	return false;
}

void beginSendMirrorRequest(CACHE_REQ_S *req)
{
	static struct kp_bucket notFound, allocFailed, sendFailed;
	u32 kind = mirror_kind(req);
	u32 headKind = kind == 0 ? 0x102 : kind == 1 ? 0x103 : 0x16;
	u32 opcode = req->mirOpcode;
	u32 inlineSize;
	u16 nid;
	u8 *head;

	req->state &= (u8)~1u;
	KP(incSenderMirReqStartCount)(opcode);
	/* Comes before the vnode is first used: the check, the release of the count and the head's
	   flags all read req->vnodeId. Without a mirror object the request keeps the id it came with. */
	if (req->mirCtx != NULL && req->mirCtx->mirObj != NULL)
		req->vnodeId = req->mirCtx->mirObj->vnodeId;

	if (KP(checkAndIncVnodeSendMirrorCnt)(req->vnodeId) != 0) {
		KP_LOG_LIMITED(&notFound, BUCKET_VNODE, BUCKET_VNODE_COST, CACHE_MID, DBG_LOG_INFO, 9988,
			       "Vnode(%d) mirror controller is invalid. send mirror opcode(%u) not found.", req->vnodeId,
			       opcode);
		if (opcode == OPCODE_VERSION_NEGOTIATE)
			KP(returnVersionNegotiateReq)(req);
		else
			send_refuse(req);
		return;
	}

	head = XRB_AllocIbd(headKind);
	if (head == NULL) {
		KP_LOG_LIMITED(&allocFailed, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 9988,
			       "Alloc request IBD for cache mirror opcode(%u) failed.", opcode);
		/* Waiting for a retry is not a send, so both counts taken above are given back. The
		   request is kept, not rejected. */
		KP(incSenderMirReqBackCount)(opcode, -1, req->mirCtx);
		KP(decVnodeSendMirrorCnt)(req->vnodeId);
		cache_wait_on(req, &KP(g_cacheMirrorRetryList));
		return;
	}

	fill_head(req, head);
	if (!op6_fits(req, head))
		return;
	inlineSize = fill_inline(req, head);
	mir_put32(head, MIR_HEAD_IO_DATA_SIZE, inlineSize);

	nid = KP(getSendRequestNid)(req);
	if (nid == NID_NONE) {
		KP_LOG_LIMITED(&sendFailed, BUCKET_VNODE, BUCKET_VNODE_COST, CACHE_MID, DBG_LOG_INFO, 9988,
			       "Vnode(%d) mirror controller is invalid. send mirror opcode(%u) failed.", req->vnodeId,
			       opcode);
		XRB_FreeIbd(head);
		send_refuse(req);
		return;
	}
	XRB_SetMsgAddr(head, nid, headKind);
	XRB_SetMsgParam(head, CACHE_MIR_HEAD_LEN + inlineSize, req->sendParam, req, opcode);
	XRB_SetMsgUseRpagePool(head, (opcode == 3 || opcode == 7) && (req->flag & FLAG_USE_RPAGE_POOL));
	/* The request has to be on its wait list before the message leaves, since an answer could
	   otherwise arrive while the request cannot be found there. */
	cache_wait_on(req, cache_wait_list(req));
	KP(__sendMirrorRequest)(req, head, transfer_mode(req));
}

/* ---- Receiving ---- */

/*
 * Whether the lengths the peer sent stay inside what was received and what the
 * request can hold: a head of 128 bytes, head and inline data within an IBD,
 * the opcode-6 entry block inside the inline data and the request, the
 * opcode-18 block at most 48 bytes.
 */
static bool recv_lengths_valid(const u8 *head, u32 opcode)
{
	u32 paramLen = mir_get32(head, MIR_HEAD_PARAM_LEN);
	u32 ioDataSize = mir_get32(head, MIR_HEAD_IO_DATA_SIZE);
	const u8 *in = head + CACHE_MIR_HEAD_LEN;
	u64 offset, size;

	/* The sum is taken in 64 bits: an ioDataSize of 0xFFFFFFF0 plus 128 would wrap to 112 in 32
	   bits and pass. */
	if (paramLen != CACHE_MIR_HEAD_LEN || (u64)paramLen + ioDataSize > XRB_MAX_IBD_LEN)
		return false;
	if (opcode == 18)
		return ioDataSize <= CACHE_OP18_LEN;
	if (opcode != 6)
		return true;
	/* The first two inline bytes hold the block's offset, so they must exist before they are read.
	   In the same way the 8 bytes at that offset must lie inside the inline data before the size
	   is worked out from them. */
	if (ioDataSize < 2)
		return false;
	offset = mir_get16(in, 0);
	if (offset + 8 > ioDataSize)
		return false;
	/* Fixed part plus entry size times count, with the numbers taken from the peer. A count of
	   0x10000001 with 16-byte entries makes 4,294,967,320, which 32 bits would cut to 24. The
	   second bound below is the room in op6Block, the target of the copy in build_op6. */
	size = mir_get16(in + offset, 4) + (u64)mir_get16(in + offset, 6) * mir_get32(in + offset, 0);
	return offset + size <= ioDataSize && size <= CACHE_OP6_BLOCK_MAX;
}

/* Runs before the length check because it reads fixed head fields alone and nothing from the
   inline data; it also supplies the opcode that check needs. */
static void fill_request(CACHE_REQ_S *req, const u8 *head)
{
	u32 flags = mir_get32(head, MIR_HEAD_FLAGS);
	req->mirOpcode = mir_get32(head, MIR_HEAD_MSG_CODE);
	req->valueA = mir_get32(head, MIR_HEAD_VALUE_A);
	req->pageNum = (u16)mir_get32(head, MIR_HEAD_PAGE_NUM);
	req->valueB = mir_get64(head, MIR_HEAD_VALUE_B);
	req->valueC = mir_get64(head, MIR_HEAD_VALUE_C);
	req->timepointId = mir_get64(head, MIR_HEAD_TIMEPOINT);
	req->lba = mir_get64(head, MIR_HEAD_LBA);
	req->sectorCount = mir_get32(head, MIR_HEAD_SECTORS);
	req->rxKind = mir_get32(head, MIR_HEAD_KIND);
	req->valueD = mir_get64(head, MIR_HEAD_VALUE_D);
	req->valueE = mir_get16(head, MIR_HEAD_VALUE_E);
	req->op6Flag = (u8)(flags & 1);
	req->senderCtrlId = (u16)((flags >> 3) & 0xFF);
	req->vnodeId = (u16)((flags >> 11) & 0xFF);
	req->state &= (u8)~1u;
	req->magic = CACHE_RECV_MAGIC;
	req->rxFlags = 1;
	INIT_LIST_HEAD(&req->waitNode);
	INIT_LIST_HEAD(&req->op23List);
}

/* A received message that breaks an expectation of its opcode: logged,
 * reported, and the build fails. */
static s32 recv_fail(const char *line, const char *text)
{
	DBG_Log(CACHE_MID, DBG_LOG_CRI, __func__, __LINE__, 0, "%s", line);
	cache_report(text, __func__, __LINE__);
	return BUILD_FAILED;
}

static s32 build_read(CACHE_REQ_S *req, u32 ioDataSize, SGL_S *remoteSgl)
{
	if (ioDataSize != 0)
		return recv_fail("ioDataSize is not zero.", "0 == mirParam->ioDataSize");
	req->readLba = req->lba;
	if (req->pageNum == 0)
		return recv_fail("pageNum is zero.", "0 != mirParam->pageNum");
	if (remoteSgl == NULL)
		return recv_fail("transferSgl is null.", "NULL != transferSgl");
	req->transferSgl = remoteSgl;
	return 0;
}

static s32 build_op6(CACHE_REQ_S *req, const u8 *head, const u8 *in, SGL_S *remoteSgl)
{
	const u8 *block = in + mir_get16(in, 0);
	/* 32 bits are enough here because recv_lengths_valid has already bounded the same product.
	   This must not be called for a head that did not pass that check. */
	u32 size = mir_get16(block, 4) + (u32)mir_get16(block, 6) * mir_get32(block, 0);
	/* Clears the low four bits, where fill_request put the raw bit 0, then sets bit 3 from it: a
	   flags value of 1 becomes op6Flag 0x08. */
	req->op6Flag = (u8)((req->op6Flag & ~0x0Fu) | (mir_get32(head, MIR_HEAD_FLAGS) & 1) << 3);
	memcpy(req->op6Block, block, size);
	if (req->pageNum != 0 && remoteSgl == NULL) {
		DBG_Log(CACHE_MID, DBG_LOG_CRI, __func__, __LINE__, 0, "pageNum is %u, transferSgl is %p", req->pageNum,
			(void *)remoteSgl);
		cache_report("!((0 != mirParam->pageNum)&&(NULL == transferSgl))", __func__, __LINE__);
	}
	req->dataSgl = remoteSgl;
	return 0;
}

/* The request's parameters by opcode; 0, or the build's failure. */
static s32 build_params(CACHE_REQ_S *req, u8 *head, SGL_S *remoteSgl)
{
	u32 opcode = req->mirOpcode;
	u32 ioDataSize = mir_get32(head, MIR_HEAD_IO_DATA_SIZE);
	u8 *in = head + CACHE_MIR_HEAD_LEN;

	switch (opcode) {
	case 3:
	case 5:
	case 7:
		return KP(buildWriteMirReqFromIbd)(head, in, remoteSgl, req, opcode);
	case 6:
		return build_op6(req, head, in, remoteSgl);
	case 8: case 9: case 10: case 11:
		return build_read(req, ioDataSize, remoteSgl);
	case 12: case 15: case 16: case 28:
		req->dataSgl = remoteSgl;
		/* Clears bits 58 and 59: all ones becomes 0xF3FFFFFFFFFFFFFF. */
		req->valueD &= ~(3ULL << 58);
		return 0;
	case 14:
		/* Points into the received head instead of copying, so it is good only as long as the head
		   is. */
		req->inlineData = in;
		req->inlineSize = ioDataSize;
		/* Replaces the id taken from the head; getMirTimepoint is given this value later. */
		req->timepointId = ~0ULL;
		return 0;
	case 18:
		memcpy(req->op18Block, in, ioDataSize);
		return 0;
	case 19:
		req->op19Value = mir_get32(in, 0);
		req->timepointId = ~0ULL;
		return 0;
	case 20:
		req->op20ValueB = req->valueB;
		req->op20Lba = req->lba;
		req->op20Sectors = req->sectorCount;
		return 0;
	case 21:
		req->transferSgl = NULL;
		return 0;
	case 23:
		req->op23Values[0] = mir_get64(in, 0);
		req->op23Values[1] = mir_get64(in, 8);
		req->op23Byte = in[16];
		INIT_LIST_HEAD(&req->op23List);
		return 0;
	case 25:
		return KP(buildMergedReqFromIbd)(head, in, remoteSgl, req);
	case 26:
		memcpy(req->op26Data, in, sizeof(req->op26Data));
		return 0;
	/* An opcode without a case passes here; whether it has a service is settled later by
	   getMirrorServiceIntf. */
	default:
		return 0;
	}
}

/* The NUMA node of the cache object's volume (0 when it is no partition's). */
static u32 cache_obj_numa(void *obj)
{
	typedef u32 (*numa_fn)(u64 volId);
	u32 node = 0;
	/* The method is looked up while the slot is empty and kept there for later calls. If it cannot
	   be found, node stays 0. */
	if (KP(g_cacheSpaceVolIntf).method == NULL)
		KP(g_cacheSpaceVolIntf).method = lookupIntfMethod("spaceVolIntf", "getNumaIdByVolId ", CACHE_CALLER_ID, 0);
	if (KP(g_cacheSpaceVolIntf).method != NULL)
		node = ((numa_fn)KP(g_cacheSpaceVolIntf).method)(KP(cacheObjVolume)(obj));
	/* Node 1 with a single partition becomes 0, so a node number beyond the partitions is not
	   passed on to the eviction. */
	return node < KP(g_cpuPartitionNumForCache) ? node : 0;
}

static void evict_partition(void *obj)
{
	u32 partition = KP(cacheObjPartition)(obj);
	u32 node = cache_obj_numa(obj);
	KP(evictCachePartitionReadChunksByNuma)(partition, 1, node);
	if (KP(g_isEvictStatisticLabelValid) && partition < ARRAY_SIZE(KP(g_evictStatisticLabel)) &&
	    node < ARRAY_SIZE(KP(g_evictStatisticLabel)[0]))
		KP(g_evictStatisticLabel)[partition][node]++;
}

void dispatchXrbRecvRequest(SGL_S *remoteSgl, void *head, void *transportCtx)
{
	static struct kp_bucket allocFailed, serviceFailed;
	u8 *h = (u8 *)head;
	CACHE_REQ_S *req = NULL;
	void *obj = NULL;
	u32 opcode, objFlag = 0;
	s32 rc;

	if (KP(checkParamAndMirrorVersion)(remoteSgl, head, transportCtx) != 0)
		return;
	req = (CACHE_REQ_S *)allocReq(NULL, CACHE_MID, __func__, 3206);
	if (req == NULL) {
		KP_LOG_LIMITED(&allocFailed, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 10000,
			       "Alloc mirror request REQ failed.");
		KP(sendAbnormalMsgResponse)(head, remoteSgl, NULL, transportCtx);
		return;
	}
	fill_request(req, h);
	opcode = req->mirOpcode;

	if (!recv_lengths_valid(h, opcode)) {
		DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Mirror msg code(%u) lengths invalid, paramLen(%u), ioDataSize(%u).", opcode,
			mir_get32(h, MIR_HEAD_PARAM_LEN), mir_get32(h, MIR_HEAD_IO_DATA_SIZE));
		rc = BUILD_FAILED;
	} else {
		/* The build goes before the CRC check, which needs the data list and the sector count in
		   req. A refused CRC is answered here and ends the handling. */
		rc = build_params(req, h, remoteSgl);
		if (opcode == 5 && mir_get16(h, MIR_HEAD_CRC_MARKER) == CACHE_CRC_MARKER &&
		    cacheCheckCrcForRemoteSgl(head, req) == -1) {
			KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
			return;
		}
	}
	/* sendMirrorResponse is given neither the head nor the transport context, so both values must
	   be in req before a failure below is answered. */
	req->transportCtx = transportCtx;
	req->rspTransno = XRB_GetRspTransnoByIbd(head);

	if (rc != 0) {
		DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 10001, "Build mirror request REQ failed.");
		if (opcode == 5) {
			req->rxKind = 1;
			req->result = -1;
			KP(sendMirrorResponse)(req, 10000, opcode);
			KP(incDbgLabelStatS)(LABEL_BUILD_FAILED);
		} else {
			KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
		}
		return;
	}

	if (KP(getMirReqCacheObj)(req, req->rxKind, head, &objFlag, &obj) != 0) {
		/* Looks at bits 32 to 39 of valueB: 0x300000000 gives 3. With objFlag set, the same value
		   takes the other branch. */
		if (objFlag == 0 && ((req->valueB >> 32) & 0xFF) == 3) {
			DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
				"Cur contronller logzone volumeid (0x%llx) cacheobj is not exsisted!", req->valueB);
			req->rxKind = 1;
			req->result = -1;
			KP(sendMirrorResponse)(req, 10000, opcode);
		} else {
			KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
		}
		return;
	}
	if (obj != NULL && KP(getMirTimepoint)(obj, req->timepointId, req) != 0) {
		KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
		evict_partition(obj);
		return;
	}
	if (KP(parseReqPackage)(obj, req, head, opcode) != 0) {
		DBG_Log(CACHE_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Check write request XRB msg code(%u) failed.",
			opcode);
		req->result = -1;
		KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
		return;
	}

	req->result = 0;
	if (g_isFtdsFlowOn) {
		copyTraceFromContext(req, transportCtx);
		writeReqTraceData(NULL, req, "%d", opcode);
	}
	KP(doCacheReqTimeTraceId)(req, 1, opcode, 1, obj);
	{
		CACHE_MIR_SERVICE_S *svc = KP(getMirrorServiceIntf)(opcode);
		/* A missing service, a missing handler and a handler's error are treated alike. After a 0
		   the request is not touched here again. */
		if (svc == NULL || svc->handleReq == NULL || svc->handleReq(obj, req) != 0) {
			KP_LOG_LIMITED(&serviceFailed, BUCKET_ERR, BUCKET_ERR, CACHE_MID, DBG_LOG_ERR, 10002,
				       "Check write request XRB msg code(%u) failed.", opcode);
			req->result = -1;
			KP(sendAbnormalMsgResponse)(head, remoteSgl, req, transportCtx);
		}
	}
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("beginSendMirrorRequest,dispatchXrbRecvRequest");
KP_LIVEPATCH("cache", KP_REPLACE(beginSendMirrorRequest), KP_REPLACE(dispatchXrbRecvRequest));
