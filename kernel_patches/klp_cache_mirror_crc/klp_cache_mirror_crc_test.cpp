// The mirror CRC patch: what the sender puts in the head (the CRC over all the
// data), the requests it refuses or retries, and what the receiver checks
// before it copies anything the peer sent.
#include "kernel_patches/outside/cache/cache_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

extern "C" {
// Drives the patched functions through a shared request and checks what they leave in
// g_cacheStandin and g_cacheLastReq. Sender tests set fields of req, call beginSendMirrorRequest
// and read the sent head, which the test or TearDown frees. Receiver tests fill a head of their
// own, by hand or by copying one the patch has just sent, and pass it to dispatchXrbRecvRequest.
// Heads, requests and locks are counted, so a path that keeps one fails in TearDown. Loops that
// send several messages must free the head and take the request off its wait list before the next
// round.
int createSglCrc32cPatchForCache(SGL_S *sgl, u32 offset, u32 length, u32 *crc);
int cacheCheckCrcForRemoteSgl(void *head, CACHE_REQ_S *req);
}

namespace {

// CRC-32C written out here, to check the patch against.
u32 crc32c(const std::vector<u8> &data, size_t n)
{
	u32 crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < n; ++i) {
		crc ^= data[i];
		// One bit at a time, lowest first, with 0x82F63B78, the Castagnoli polynomial in reversed
		// bit order. The sum starts as all ones and is inverted at the end, so no input at all
		// gives 0.
		for (int k = 0; k < 8; ++k)
			crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
	}
	return ~crc;
}

// Data spread over chained lists of entries of the given lengths (a 0 ends a
// list and starts the next one).
struct Sgl {
	explicit Sgl(const std::vector<u32> &lengths)
	{
		size_t total = 0;
		for (u32 l : lengths)
			total += l;
		// The buffer gets its full size before entries take pointers into it; a resize afterwards
		// could move the bytes and leave the entries pointing at freed memory.
		data.resize(total);
		for (size_t i = 0; i < total; ++i)
			data[i] = static_cast<u8>(i * 7 + 3);
		lists.emplace_back(std::make_unique<SGL_S>());
		size_t at = 0;
		for (u32 l : lengths) {
			if (l == 0) {
				// The lists are held by pointer so that growing the vector does not move them:
				// nextSgl and the pointer from get() stay good while the Sgl lives. {1000, 0,
				// 3000} makes two lists of one entry.
				lists.emplace_back(std::make_unique<SGL_S>());
				lists[lists.size() - 2]->nextSgl = lists.back().get();
				continue;
			}
			SGL_S *s = lists.back().get();
			s->entrys[s->entrySum].buf = reinterpret_cast<char *>(data.data() + at);
			s->entrys[s->entrySum].len = l;
			s->entrySum++;
			at += l;
		}
	}
	SGL_S *get() { return lists.front().get(); }
	std::vector<u8> data;
	std::vector<std::unique_ptr<SGL_S>> lists;
};

// Takes a sent request off whichever wait list holds it.
void unlinkWait(CACHE_REQ_S &r)
{
	SPIN_LOCK_LIST_S *lists[] = {&g_stripeMirrorWriteWaitList[0], &g_stripeMirrorWriteWaitList[1],
				     &g_volumeMirrorWriteWaitList[0], &g_volumeMirrorWriteWaitList[1],
				     &g_stripeMirrorReadWaitList,     &g_volumeMirrorReadWaitList,
				     &g_cacheOtherMirrorWaitList,     &g_cacheMirrorRetryList};
	for (auto *l : lists) {
		// Searches by address, because the right list depends on opcode, kind and lba, and the
		// deletion has to name the list that holds the request. A request that is on no list is
		// left as it is.
		for (list_head *n = l->head.next; n != &l->head; n = n->next) {
			if (n == &r.waitNode) {
				spinLockListDel(&r.waitNode, l);
				return;
			}
		}
	}
}

class CacheMirrorCrc : public CacheTest {
public:

	void TearDown() override
	{
		// Frees the last sent head if a test left it. A test that frees it earlier has to set
		// sentHead to nullptr, or it would be freed twice here. The counts below are read after
		// this.
		if (g_cacheStandin.sentHead != nullptr)
			XRB_FreeIbd(g_cacheStandin.sentHead);
		EXPECT_EQ(g_kservicesXrb.ibdsLive, 0);
		EXPECT_EQ(kp::services().reqsLive, 0);
		EXPECT_EQ(kp_user_locks_held(), 0);
	}

	const u8 *sent() const { return static_cast<const u8 *>(g_cacheStandin.sentHead); }
};

TEST_F(CacheMirrorCrc, ServiceCrcIsCastagnoli)
{
	const char text[] = "123456789";
	EXPECT_EQ(crc32cEnd(crc32cStart(text, 9)), 0xE3069283u);
	// Splitting the text into 4 and 5 bytes must not change the sum, since the patch feeds the
	// data entry by entry. 0xE3069283 is the well-known CRC-32C check value for these nine digits.
	EXPECT_EQ(crc32cEnd(crc32cContinue(crc32cStart(text, 4), text + 4, 5)), 0xE3069283u);
}

struct CrcCase {
	const char *what;
	std::vector<u32> entries;
	u32 offset, length;
	int rc;
};

TEST_F(CacheMirrorCrc, CrcCoversAllTheData)
{
	// 5200 is ten sectors of 520 bytes. The chained lists give 1000 + 1000 + 1000 + 2200. Offset
	// 700 falls 188 bytes into the second entry, so the pieces are 324, 512 and 164. Offset 512 of
	// 512 bytes is already past the end.
	const CrcCase cases[] = {
		{"10 sectors over 4096-byte entries: 4096 + 1104", {4096, 4096}, 0, 5200, 0},
		{"10 sectors over 2048-byte entries: all three count", {2048, 2048, 2048}, 0, 5200, 0},
		{"over chained lists", {1000, 1000, 0, 1000, 0, 3000}, 0, 5200, 0},
		{"from an offset inside an entry", {512, 512, 512, 512}, 700, 1000, 0},
		{"an empty entry on the way", {100, 0, 4000}, 0, 4100, 0},
		{"an offset past the data", {512}, 512, 10, -1},
		{"a list that ends before the length", {2048, 2048}, 0, 5200, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Sgl sgl(c.entries);
		u32 crc = 0;
		ASSERT_EQ(createSglCrc32cPatchForCache(sgl.get(), c.offset, c.length, &crc), c.rc);
		if (c.rc == 0) {
			std::vector<u8> part(sgl.data.begin() + c.offset, sgl.data.end());
			EXPECT_EQ(crc, crc32c(part, c.length));
		}
	}
	// The two failures have separate log lines with a bucket each, so both show up. 5200 less the
	// 4096 bytes in the list leaves 1104.
	EXPECT_EQ(kp::logCount("Get current sgl by buffer offset failed."), 1);
	EXPECT_EQ(kp::logCount("Sgl ends before the crc length(5200), 1104 bytes left."), 1);
}

TEST_F(CacheMirrorCrc, WriteRequestCarriesTheCrcOfItsData)
{
	Sgl sgl({2048, 2048, 2048});
	req.mirOpcode = 5;
	req.sectorCount = 10;
	req.dataSgl = sgl.get();
	req.crcEnable = 1;
	beginSendMirrorRequest(&req);
	ASSERT_EQ(g_cacheStandin.sends, 1u);
	EXPECT_EQ(mir_get16(sent(), MIR_HEAD_CRC_MARKER), CACHE_CRC_MARKER);
	// Ten sectors use 5200 of the 6144 bytes, that is two full entries and 1104 bytes of the
	// third. The patch sums over the list of entries, while the expected value comes from the flat
	// data.
	EXPECT_EQ(mir_get32(sent(), MIR_HEAD_CRC), crc32c(sgl.data, 5200));
	EXPECT_EQ(g_cacheStandin.sentMode, 2u) << "with a data SGL";
}

struct MarkerCase {
	const char *what;
	u32 opcode;
	u8 crcEnable;
	bool marker;
};

TEST_F(CacheMirrorCrc, OnlyWriteRequestsThatAskForItCarryACrc)
{
	const MarkerCase cases[] = {
		{"opcode 5 without the CRC byte", 5, 0, false},
		{"opcode 3 with the CRC byte", 3, 1, false},
		{"opcode 7 with the CRC byte", 7, 1, false},
		{"opcode 5 with it", 5, 1, true},
	};
	Sgl sgl({4096});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cacheStandin.sentHead = nullptr;
		req.mirOpcode = c.opcode;
		req.crcEnable = c.crcEnable;
		req.sectorCount = 2;
		req.dataSgl = sgl.get();
		beginSendMirrorRequest(&req);
		ASSERT_NE(sent(), nullptr);
		EXPECT_EQ(mir_get16(sent(), MIR_HEAD_CRC_MARKER), c.marker ? CACHE_CRC_MARKER : 0);
		XRB_FreeIbd(g_cacheStandin.sentHead);
		g_cacheStandin.sentHead = nullptr;
		// lba is 0 and the context is not of the stripe kind, so opcodes 3, 5 and 7 all wait on
		// the same volume list.
		spinLockListDel(&req.waitNode, &g_volumeMirrorWriteWaitList[0]);
	}
}

TEST_F(CacheMirrorCrc, CrcThatCannotBeHadSendsWithoutOne)
{
	// 1024 bytes are too few for ten sectors, so the sum fails after the first entry. The message
	// still goes out, without the marker and with 0 in the CRC field.
	Sgl sgl({1024});
	req.mirOpcode = 5;
	req.crcEnable = 1;
	req.sectorCount = 10;
	req.dataSgl = sgl.get();
	beginSendMirrorRequest(&req);
	EXPECT_EQ(g_cacheStandin.sends, 1u);
	EXPECT_EQ(mir_get16(sent(), MIR_HEAD_CRC_MARKER), 0);
	EXPECT_EQ(kp::logCount("Strip cache crc check failed"), 1);
	EXPECT_EQ(kp::logCount("Strip cache req lba(0) crc check ret(0)"), 1);
}

TEST_F(CacheMirrorCrc, HeadFields)
{
	CACHE_TIMEPOINT_S tp{0xABCDEF};
	// Opcode 12 has no inline data, so the size field must be 0 and the message is exactly the
	// 128-byte head.
	req.mirOpcode = 12;
	req.valueA = 0xA;
	req.pageNum = 9;
	req.valueB = 0xB0B0;
	req.valueC = 0xC0C0;
	req.second.tp = &tp;
	req.lba = 0x1234;
	req.sectorCount = 64;
	req.valueD = 0xD0D0;
	req.valueE = 0xE;
	req.valueF = 0xF0;
	req.sendParam = 77;
	ctx.kind = 1;
	beginSendMirrorRequest(&req);
	const u8 *h = sent();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_VERSION), 0x101u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_MSG_CODE), 12u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_VALUE_A), 0xAu);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_PARAM_LEN), 128u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_IO_DATA_SIZE), 0u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_PAGE_NUM), 9u);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_VALUE_B), 0xB0B0u);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_VALUE_C), 0xC0C0u);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_TIMEPOINT), 0xABCDEFu);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_LBA), 0x1234u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_SECTORS), 64u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_KIND), 1u);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_VALUE_D), 0xD0D0u);
	EXPECT_EQ(mir_get16(h, MIR_HEAD_VALUE_E), 0xE);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_FLAGS), 3u << 3 | 4u << 11);
	EXPECT_EQ(mir_get64(h, MIR_HEAD_ALL_ONES), ~0ULL);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_VALUE_F), 0xF0u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_EIGHT), 8u);
	EXPECT_EQ(mir_get32(h, MIR_HEAD_FUN_VERSION), 0x202u);
	const auto *ibd = static_cast<const XRB_IBD_S *>(g_cacheStandin.sentHead);
	EXPECT_EQ(ibd->kind, 0x103u);
	EXPECT_EQ(ibd->node, 1u);
	EXPECT_EQ(ibd->msgLen, 128u);
	EXPECT_EQ(ibd->sendParam, 77u);
	EXPECT_EQ(ibd->opcode, 12u);
	EXPECT_EQ(g_cacheStandin.sentMode, 2u);
	EXPECT_EQ(g_cacheStandin.vnodeSendCnt[4], 1u);
	EXPECT_EQ(g_cacheStandin.startCount[12], 1u);
	spinLockListDel(&req.waitNode, &g_cacheOtherMirrorWaitList);
}

TEST_F(CacheMirrorCrc, WithoutAMirrorContext)
{
	req.mirCtx = nullptr;
	// With mirCtx null, the kind in the head comes from second and the vnode id from the request
	// itself. The wait list ignores second.kind, so the request still lands with the volume kind.
	req.second.kind = 1;
	req.vnodeId = 6;
	req.mirOpcode = 5;
	beginSendMirrorRequest(&req);
	EXPECT_EQ(mir_get64(sent(), MIR_HEAD_TIMEPOINT), 0u);
	EXPECT_EQ(mir_get32(sent(), MIR_HEAD_KIND), 1u);
	EXPECT_EQ(g_cacheStandin.vnodeSendCnt[6], 1u);
	EXPECT_EQ(g_volumeMirrorWriteWaitList[0].count, 1u) << "no context: not the stripe kind";
	spinLockListDel(&req.waitNode, &g_volumeMirrorWriteWaitList[0]);
}

void setOp6Entries(CACHE_REQ_S &r, u32 n)
{
	// The block starts with the count (4 bytes), the size of this 8-byte header and the size of an
	// entry (2 bytes each); entries follow from byte 8. n must be small enough for op6Block.
	memcpy(r.op6Block, &n, 4);
	u16 fixed = 8, each = 16;
	memcpy(r.op6Block + 4, &fixed, 2);
	memcpy(r.op6Block + 6, &each, 2);
	for (u32 i = 8; i < 8 + 16 * n; ++i)
		r.op6Block[i] = static_cast<u8>(i);
}

TEST_F(CacheMirrorCrc, Opcode6With39EntriesFits)
{
	req.mirOpcode = 6;
	req.op6Flag = 0x08;
	// 39 is the most that fits: 98 + 624 = 722 inline bytes and 850 with the head. One more entry
	// makes 866, above the 864 an IBD holds.
	setOp6Entries(req, 39);
	beginSendMirrorRequest(&req);
	ASSERT_EQ(g_cacheStandin.sends, 1u);
	EXPECT_EQ(mir_get32(sent(), MIR_HEAD_IO_DATA_SIZE), 98u + 16 * 39);
	EXPECT_EQ(static_cast<const XRB_IBD_S *>(g_cacheStandin.sentHead)->msgLen, 850u);
	const u8 *in = sent() + 128;
	EXPECT_EQ(mir_get16(in, 0), 90);
	EXPECT_EQ(memcmp(in + 90, req.op6Block, 8 + 16 * 39), 0);
	EXPECT_EQ(mir_get32(sent(), MIR_HEAD_FLAGS) & 1, 1u);
	EXPECT_EQ(g_cacheBugReports, 0u);
	spinLockListDel(&req.waitNode, &g_volumeMirrorWriteWaitList[0]);
}

TEST_F(CacheMirrorCrc, Opcode6OverLengthIsRefusedNotBuilt)
{
	// 40 is the first count that does not fit. 0xFFFFFFFF would come to an inline size of 82 in
	// 32-bit arithmetic and look small enough.
	const u32 counts[] = {40, CACHE_OP6_MAX_ENTRIES, 0xFFFFFFFFu};
	for (u32 n : counts) {
		SCOPED_TRACE(n);
		g_cacheStandin = cache_standin{};
		g_cacheStandin.sendNid = 1;
		req.mirOpcode = 6;
		memcpy(req.op6Block, &n, 4);
		beginSendMirrorRequest(&req);
		EXPECT_EQ(g_cacheStandin.sends, 0u);
		EXPECT_EQ(g_cacheStandin.rejects, 1u);
		EXPECT_EQ(g_cacheStandin.rejectCode, 0u);
		EXPECT_EQ(g_cacheStandin.backCount[6], 1);
		EXPECT_EQ(g_cacheStandin.vnodeSendCnt[4], 0u) << "the vnode's count released";
		EXPECT_EQ(g_kservicesXrb.ibdsLive, 0) << "the head freed";
		EXPECT_TRUE(list_empty(&req.waitNode));
	}
	EXPECT_EQ(kp::logCount("Over XRB_MAX_IBD length."), 1) << "once per 150000 jiffies";
	// Three reports against one log line: the bucket holds back the line but not the call to the
	// bug handler.
	EXPECT_EQ(g_cacheBugReports, 3u);
}

TEST_F(CacheMirrorCrc, InvalidMirrorControllerRejectsWithTheOpcodesCode)
{
	const struct {
		u32 opcode;
		u32 code;
		u32 rejects, versionReturns;
	} cases[] = {{8, 0x03000010, 1, 0}, {25, 0x03000118, 1, 0}, {12, 0xFFFFFFFF, 1, 0}, {22, 0, 0, 1}, {40, 0, 1, 0}};
	// The check of the vnode fails, so these requests end before a head is allocated. Opcode 22
	// has its own way back instead of a reject, and 40 lies beyond the table and gets code 0.
	g_cacheStandin.vnodeInvalid[4] = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		g_cacheStandin.rejects = g_cacheStandin.versionReturns = 0;
		g_cacheStandin.rejectCode = 0xDEAD;
		req.mirOpcode = c.opcode;
		beginSendMirrorRequest(&req);
		EXPECT_EQ(g_cacheStandin.rejects, c.rejects);
		EXPECT_EQ(g_cacheStandin.versionReturns, c.versionReturns);
		if (c.rejects != 0) {
			EXPECT_EQ(g_cacheStandin.rejectCode, c.code);
		}
		EXPECT_EQ(g_kservicesXrb.ibdsLive, 0);
	}
	EXPECT_EQ(kp::logCount("Vnode(4) mirror controller is invalid. send mirror opcode(8) not found."), 1);
	EXPECT_EQ(kp::logCount("not found."), 3) << "a bucket of 45000 with 15000 a line";
}

TEST_F(CacheMirrorCrc, HeadThatCannotBeHadGoesToTheRetryList)
{
	// Makes the first head allocation fail. Both counts must then be back where they were, and the
	// request must wait with the current jiffies as its time.
	g_kservicesXrb.ibdAllocFailures = 1;
	jiffies = 5000;
	req.mirOpcode = 5;
	beginSendMirrorRequest(&req);
	EXPECT_EQ(g_cacheMirrorRetryList.count, 1u);
	EXPECT_EQ(req.waitTime, 5000u);
	EXPECT_EQ(g_cacheStandin.vnodeSendCnt[4], 0u);
	EXPECT_EQ(g_cacheStandin.backCount[5], 1);
	EXPECT_EQ(kp::logCount("Alloc request IBD for cache mirror opcode(5) failed."), 1);
	spinLockListDel(&req.waitNode, &g_cacheMirrorRetryList);
}

TEST_F(CacheMirrorCrc, NoPeerNodeFreesTheHeadAndRejects)
{
	// 0xFFFF means there is no node. It is found out only after the head is filled, so this covers
	// the path that has to free it.
	g_cacheStandin.sendNid = 0xFFFF;
	req.mirOpcode = 9;
	beginSendMirrorRequest(&req);
	EXPECT_EQ(g_cacheStandin.rejectCode, 0x03000010u);
	EXPECT_EQ(g_kservicesXrb.ibdsLive, 0);
	EXPECT_EQ(kp::logCount("Vnode(4) mirror controller is invalid. send mirror opcode(9) failed."), 1);
}

struct ListCase {
	u32 opcode;
	u32 kind;
	u64 lba;
	SPIN_LOCK_LIST_S *list;
};

TEST_F(CacheMirrorCrc, WaitListByOpcodeKindAndLba)
{
	// Writes pick a list by the lowest lba bit: 7 gives index 1, 6 gives 0. Reads go by kind
	// alone, and opcode 12 goes to the common list even with the stripe kind.
	const ListCase cases[] = {
		{5, 0, 7, &g_volumeMirrorWriteWaitList[1]}, {21, 1, 6, &g_stripeMirrorWriteWaitList[0]},
		{3, 1, 3, &g_stripeMirrorWriteWaitList[1]}, {9, 1, 0, &g_stripeMirrorReadWaitList},
		{11, 0, 1, &g_volumeMirrorReadWaitList},    {12, 1, 0, &g_cacheOtherMirrorWaitList},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		ctx.kind = c.kind;
		req.mirOpcode = c.opcode;
		req.lba = c.lba;
		req.pageNum = 1;
		beginSendMirrorRequest(&req);
		EXPECT_EQ(c.list->count, 1u);
		spinLockListDel(&req.waitNode, c.list);
		XRB_FreeIbd(g_cacheStandin.sentHead);
		g_cacheStandin.sentHead = nullptr;
	}
}

TEST_F(CacheMirrorCrc, TransferModeAndPagePool)
{
	// Opcode 3 changes from mode 2 to 0 with fsValue1, and opcode 5 has mode 0 without a data
	// list. Opcode 5 carries the pool flag too but must not use the pool, which is for 3 and 7.
	// Opcode 29 is beyond the table and takes mode 3.
	const struct {
		u32 opcode;
		u64 fs1;
		bool sgl;
		u8 flag;
		u32 mode;
		bool pool;
	} cases[] = {
		{3, 0, false, 2, 2, true}, {3, 1, false, 0, 0, false}, {5, 0, false, 2, 0, false}, {7, 0, false, 2, 2, true},
		{8, 0, false, 0, 1, false}, {1, 0, false, 0, 3, false}, {17, 0, false, 0, 3, false}, {14, 0, false, 0, 0, false},
		{29, 0, false, 0, 3, false},
	};
	Sgl sgl({512});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		req.mirOpcode = c.opcode;
		req.fsValue1 = c.fs1;
		req.dataSgl = c.sgl ? sgl.get() : nullptr;
		req.flag = c.flag;
		beginSendMirrorRequest(&req);
		EXPECT_EQ(g_cacheStandin.sentMode, c.mode);
		EXPECT_EQ(static_cast<const XRB_IBD_S *>(g_cacheStandin.sentHead)->useRpagePool, c.pool);
		unlinkWait(req);
		XRB_FreeIbd(g_cacheStandin.sentHead);
		g_cacheStandin.sentHead = nullptr;
	}
}

TEST_F(CacheMirrorCrc, UnknownOpcodeIsReportedAndSentBare)
{
	req.mirOpcode = 13;
	// Would show up as an inline size of 40 if the opcode were handled like a write.
	g_cacheStandin.writeParamSize = 40;
	beginSendMirrorRequest(&req);
	EXPECT_EQ(g_cacheStandin.sends, 1u);
	EXPECT_EQ(mir_get32(sent(), MIR_HEAD_IO_DATA_SIZE), 0u);
	EXPECT_EQ(kp::logCount("Opcode(13), req("), 1);
	EXPECT_EQ(g_cacheBugReports, 1u);
	unlinkWait(req);
}

TEST_F(CacheMirrorCrc, InlineDataOfOtherOpcodes)
{
	// Opcode 18 sends its 48-byte block, 25 a constant 32 bytes, 5 the size set in writeParamSize,
	// and 7 the 12 bytes of fsParam, because fsReq is set for it.
	const struct {
		u32 opcode;
		u8 fsReq;
		u32 size;
		u8 firstByte;
	} cases[] = {{18, 0, 48, 0x18}, {25, 0, 32, 0x25}, {5, 0, 20, 0x35}, {7, 1, 12, 0x01}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		req.mirOpcode = c.opcode;
		g_cacheStandin.fsReq = c.fsReq;
		g_cacheStandin.writeParamSize = 20;
		memset(req.op18Block, 0x18, sizeof(req.op18Block));
		req.fsParam[0] = 1;
		req.fsValue1 = 0x77;
		beginSendMirrorRequest(&req);
		EXPECT_EQ(mir_get32(sent(), MIR_HEAD_IO_DATA_SIZE), c.size);
		EXPECT_EQ(sent()[128], c.firstByte);
		EXPECT_EQ(mir_get64(sent(), MIR_HEAD_FS1), c.fsReq ? 0x77u : 0u);
		unlinkWait(req);
		XRB_FreeIbd(g_cacheStandin.sentHead);
		g_cacheStandin.sentHead = nullptr;
	}
}

// ---- Receiving ----

// A received message: a head the test fills, and the data it came with.
class CacheMirrorRecv : public CacheMirrorCrc {
public:
	void SetUp() override
	{
		CacheMirrorCrc::SetUp();
		head = static_cast<u8 *>(XRB_AllocIbd(0x16));
		mir_put32(head, MIR_HEAD_PARAM_LEN, 128);
		// Expected to survive the copy in sendWrite, so that it can be checked in the received
		// request afterwards.
		static_cast<XRB_IBD_S *>(static_cast<void *>(head))->rspTransno = 41;
	}

	void TearDown() override
	{
		// Freed before the base class counts the live heads, which must then be 0.
		XRB_FreeIbd(head);
		CacheMirrorCrc::TearDown();
	}

	// The head of a write request of sectors over sgl, sent by the patch.
	void sendWrite(Sgl &sgl, u32 sectors)
	{
		req.mirOpcode = 5;
		req.crcEnable = 1;
		req.sectorCount = sectors;
		req.dataSgl = sgl.get();
		beginSendMirrorRequest(&req);
		// Gives the receiver its own copy, so a test can alter head without touching the sent one,
		// which TearDown still frees.
		memcpy(head, sent(), XRB_MAX_IBD_LEN);
		unlinkWait(req);
	}

	void receive(SGL_S *remote) { dispatchXrbRecvRequest(remote, head, &transport); }

	u8 *head = nullptr;
	int transport = 0;
};

TEST_F(CacheMirrorRecv, MatchingCrcGoesToTheService)
{
	Sgl sgl({2048, 2048, 2048});
	sendWrite(sgl, 10);
	receive(sgl.get());
	EXPECT_EQ(g_cacheStandin.handled, 1u);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 0u);
	EXPECT_EQ(mir_get16(head, MIR_HEAD_CRC_MARKER), 0) << "the marker is cleared after the check";
	EXPECT_EQ(kp::logCount("req lba(0) crc check success"), 1);
	EXPECT_EQ(g_cacheLastReq.magic, CACHE_RECV_MAGIC);
	EXPECT_EQ(g_cacheLastReq.transportCtx, &transport);
	EXPECT_EQ(g_cacheLastReq.rspTransno, 41u);
}

TEST_F(CacheMirrorRecv, DataChangedPastTheSecondEntryIsRefused)
{
	Sgl sgl({2048, 2048, 2048});
	sendWrite(sgl, 10);
	// Byte 5000 is 904 bytes into the third entry and below 5200, so the sum covers it; bytes from
	// 5200 on are not part of the ten sectors.
	sgl.data[5000] ^= 0xFF;  // in the third entry
	receive(sgl.get());
	EXPECT_EQ(g_cacheStandin.handled, 0u);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);
	EXPECT_EQ(mir_get16(head, MIR_HEAD_CRC_MARKER), 0);
	EXPECT_EQ(kp::logCount("crc check failed, isAllRemoteSgl(0), crc "), 1);
}

TEST_F(CacheMirrorRecv, WithoutTheMarkerNothingIsChecked)
{
	Sgl sgl({4096});
	sendWrite(sgl, 4);
	mir_put16(head, MIR_HEAD_CRC_MARKER, 0);
	sgl.data[0] ^= 1;
	receive(sgl.get());
	EXPECT_EQ(g_cacheStandin.handled, 1u);
}

TEST_F(CacheMirrorRecv, CrcThatCannotBeComputedLetsTheRequestThrough)
{
	Sgl sgl({4096});
	sendWrite(sgl, 4);
	// Four sectors need 2080 bytes and this list holds 100, so no sum can be made. That counts as
	// passed, not as a mismatch.
	Sgl shorter({100});
	receive(shorter.get());
	EXPECT_EQ(g_cacheStandin.handled, 1u);
	EXPECT_EQ(kp::logCount("crc check failed"), 1);
	EXPECT_EQ(mir_get16(head, MIR_HEAD_CRC_MARKER), CACHE_CRC_MARKER) << "not compared: left as it came";
}

// The sizes are written as given and need not agree with one another, which lets a test claim more
// than is there. offset counts from the start of the inline data, not of the head.
void putOp6(u8 *head, u16 offset, u32 count, u16 fixed, u16 each, u32 ioDataSize)
{
	u8 *in = head + 128;
	mir_put16(in, 0, offset);
	mir_put32(in + offset, 0, count);
	mir_put16(in + offset, 4, fixed);
	mir_put16(in + offset, 6, each);
	mir_put32(head, MIR_HEAD_IO_DATA_SIZE, ioDataSize);
}

struct LengthCase {
	const char *what;
	u32 opcode;
	u32 paramLen;
	u32 ioDataSize;
	bool valid;
};

TEST_F(CacheMirrorRecv, LengthsFromThePeerAreCheckedBeforeCopying)
{
	// 128 + 736 = 864 fills an IBD exactly and passes, 737 does not. 0xFFFFFFF0 + 128 would wrap
	// to 112 in 32 bits.
	const LengthCase cases[] = {
		{"a head of another length", 14, 100, 0, false},
		{"head and inline data above an IBD", 14, 128, 737, false},
		{"head and inline data filling an IBD", 14, 128, 736, true},
		{"an opcode-18 block of 49 bytes", 18, 128, 49, false},
		{"an opcode-18 block of 48 bytes", 18, 128, 48, true},
		{"an inline size that wraps the sum", 14, 128, 0xFFFFFFF0u, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cacheStandin = cache_standin{};
		mir_put32(head, MIR_HEAD_MSG_CODE, c.opcode);
		mir_put32(head, MIR_HEAD_PARAM_LEN, c.paramLen);
		mir_put32(head, MIR_HEAD_IO_DATA_SIZE, c.ioDataSize);
		receive(nullptr);
		EXPECT_EQ(g_cacheStandin.handled, c.valid ? 1u : 0u);
		EXPECT_EQ(g_cacheStandin.abnormalResponses, c.valid ? 0u : 1u);
	}
	EXPECT_EQ(kp::logCount("Build mirror request REQ failed."), 4);
}

TEST_F(CacheMirrorRecv, Opcode6BlockMustLieInsideTheInlineData)
{
	// 39 entries end exactly at 98 + 624 = 722. Two entries of 400 bytes end at 90 + 808 = 898,
	// past the 722 given. The overflowing count would shrink to a block of 24 bytes in 32 bits.
	const struct {
		const char *what;
		u16 offset;
		u32 count;
		u16 fixed, each;
		u32 ioDataSize;
		bool valid;
	} cases[] = {
		{"39 entries", 90, 39, 8, 16, 98 + 16 * 39, true},
		{"a block past the inline data", 600, 1, 8, 16, 500, false},
		{"entries past the inline data", 90, 40, 8, 16, 98 + 16 * 39, false},
		{"a count that overflows 32 bits", 90, 0x10000001u, 8, 16, 98 + 16, false},
		{"entry sizes from the peer", 90, 2, 8, 400, 98 + 16 * 39, false},
		{"inline data too short for the offset", 0, 0, 0, 0, 1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cacheStandin = cache_standin{};
		mir_put32(head, MIR_HEAD_MSG_CODE, 6);
		mir_put32(head, MIR_HEAD_FLAGS, 1);
		putOp6(head, c.offset, c.count, c.fixed, c.each, c.ioDataSize);
		receive(nullptr);
		EXPECT_EQ(g_cacheStandin.handled, c.valid ? 1u : 0u);
		if (c.valid) {
			EXPECT_EQ(memcmp(g_cacheLastReq.op6Block, head + 128 + 90, 8 + 16 * 39), 0);
			EXPECT_EQ(g_cacheLastReq.op6Flag, 0x08);
		}
	}
}

TEST_F(CacheMirrorRecv, FailedWriteBuildIsAnsweredAsAMirrorResponse)
{
	mir_put32(head, MIR_HEAD_MSG_CODE, 5);
	mir_put32(head, MIR_HEAD_PARAM_LEN, 64);
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.mirrorResponses, 1u);
	EXPECT_EQ(g_cacheLastReq.rxKind, 1u);
	EXPECT_EQ(g_cacheLastReq.result, -1);
	EXPECT_EQ(g_cacheStandin.labels[856], 1u);
}

TEST_F(CacheMirrorRecv, ReadRequestsNeedPagesAndATransferList)
{
	Sgl sgl({512});
	// Each failing case breaks one condition of build_read, in the order it tests them, so the
	// logged line shows which test stopped it.
	const struct {
		const char *what;
		u32 ioDataSize;
		u32 pageNum;
		SGL_S *remote;
		const char *line;
	} cases[] = {
		{"inline data", 4, 1, sgl.get(), "ioDataSize is not zero."},
		{"no pages", 0, 0, sgl.get(), "pageNum is zero."},
		{"no list", 0, 1, nullptr, "transferSgl is null."},
		{"all there", 0, 1, sgl.get(), nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kp::services().log.clear();
		g_cacheStandin = cache_standin{};
		g_cacheBugReports = 0;
		mir_put32(head, MIR_HEAD_MSG_CODE, 9);
		mir_put32(head, MIR_HEAD_IO_DATA_SIZE, c.ioDataSize);
		mir_put32(head, MIR_HEAD_PAGE_NUM, c.pageNum);
		mir_put64(head, MIR_HEAD_LBA, 800);
		receive(c.remote);
		if (c.line != nullptr) {
			EXPECT_EQ(kp::logCount(c.line), 1);
			EXPECT_EQ(g_cacheBugReports, 1u);
			EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);
		} else {
			EXPECT_EQ(g_cacheStandin.handled, 1u);
			EXPECT_EQ(g_cacheLastReq.transferSgl, sgl.get());
			EXPECT_EQ(g_cacheLastReq.readLba, 800u);
		}
	}
}

TEST_F(CacheMirrorRecv, FieldsFromTheHead)
{
	mir_put32(head, MIR_HEAD_MSG_CODE, 12);
	mir_put32(head, MIR_HEAD_VALUE_A, 0xA);
	mir_put32(head, MIR_HEAD_PAGE_NUM, 3);
	mir_put64(head, MIR_HEAD_VALUE_B, 0xB);
	mir_put64(head, MIR_HEAD_LBA, 0x77);
	mir_put32(head, MIR_HEAD_SECTORS, 16);
	mir_put32(head, MIR_HEAD_KIND, 1);
	mir_put64(head, MIR_HEAD_VALUE_D, ~0ULL);
	mir_put32(head, MIR_HEAD_FLAGS, 5u << 3 | 9u << 11);
	Sgl sgl({512});
	receive(sgl.get());
	ASSERT_EQ(g_cacheStandin.handled, 1u);
	const CACHE_REQ_S &r = g_cacheLastReq;
	EXPECT_EQ(r.valueA, 0xAu);
	EXPECT_EQ(r.pageNum, 3);
	EXPECT_EQ(r.valueB, 0xBu);
	EXPECT_EQ(r.lba, 0x77u);
	EXPECT_EQ(r.sectorCount, 16u);
	EXPECT_EQ(r.rxKind, 1u);
	EXPECT_EQ(r.valueD, ~(3ULL << 58)) << "bits 58 and 59 cleared for opcode 12";
	EXPECT_EQ(r.senderCtrlId, 5);
	EXPECT_EQ(r.vnodeId, 9);
	EXPECT_EQ(r.dataSgl, sgl.get());
}

TEST_F(CacheMirrorRecv, CacheObjectAndTimepointFailures)
{
	mir_put32(head, MIR_HEAD_MSG_CODE, 14);
	g_cacheStandin.cacheObjResult = -1;
	// Puts 3 in bits 32 to 39 of valueB, which with objFlag 0 is answered by a mirror response;
	// setting cacheObjFlag below turns the answer to the same message into an abnormal one.
	mir_put64(head, MIR_HEAD_VALUE_B, 3ULL << 32);
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.mirrorResponses, 1u);
	EXPECT_EQ(kp::logCount("Cur contronller logzone volumeid (0x300000000) cacheobj is not exsisted!"), 1);
	g_cacheStandin.cacheObjFlag = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);

	g_cacheStandin = cache_standin{};
	g_cacheStandin.timepointResult = -1;
	g_isEvictStatisticLabelValid = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);
	EXPECT_EQ(g_cacheStandin.evictions, 1u);
	EXPECT_EQ(g_cacheStandin.evictNuma, 1u) << "volume 0x55 is on node 1";
	EXPECT_EQ(g_evictStatisticLabel[2][1], 1u);
	g_cpuPartitionNumForCache = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.evictNuma, 0u) << "a node that is no partition's counts as 0";

	g_cacheStandin = cache_standin{};
	g_cacheStandin.noCacheObj = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.handled, 1u) << "without an object no time point is needed";
}

TEST_F(CacheMirrorRecv, PackageAndServiceFailures)
{
	mir_put32(head, MIR_HEAD_MSG_CODE, 20);
	g_cacheStandin.parseResult = -1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);
	EXPECT_EQ(g_cacheLastReq.result, -1);
	g_cacheStandin.parseResult = 0;
	g_cacheStandin.serviceMissing = 1;
	receive(nullptr);
	g_cacheStandin.serviceMissing = 2;
	receive(nullptr);
	g_cacheStandin.serviceMissing = 0;
	g_cacheStandin.serviceResult = -3;
	receive(nullptr);
	// One parse failure and three failures at the service step, the last of them a result of -3,
	// are each answered with an abnormal response.
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 4u);
	// The parse failure logs this text once without a bucket, and the three service failures share
	// a bucket that lets one line out, which makes 2.
	EXPECT_EQ(kp::logCount("Check write request XRB msg code(20) failed."), 2) << "the service line has a bucket";
}

TEST_F(CacheMirrorRecv, ParameterCheckAndAllocation)
{
	g_cacheStandin.checkParamResult = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 0u) << "the check answers itself";
	g_cacheStandin.checkParamResult = 0;
	// Makes the allocation of the request fail, so the answer has to be sent without one.
	kp::services().allocFailures = 1;
	receive(nullptr);
	EXPECT_EQ(g_cacheStandin.abnormalResponses, 1u);
	EXPECT_EQ(g_cacheStandin.abnormalReq, nullptr);
	EXPECT_EQ(kp::logCount("Alloc mirror request REQ failed."), 1);
}

}  // namespace
