// The unpacking of a remote extended directory-read: reply buffer, inline or
// listed credentials, reply chain, what failures release, and the sizes that
// are refused before anything is allocated.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pal/pal_readdir.h"

#include <gtest/gtest.h>

#include <functional>

extern "C" {
int kp_patch_bind(void);
}

namespace {

constexpr s32 kNoMem = (s32)PAL_ERR_NO_MEM;

// Each test shapes the message, request head and private data, calls unpack(), and then looks at
// the copies and counters left behind. TearDown checks that no memory, credentials or locks
// remain, so every test is also a leak test.
class PalReaddirPlus : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		// The patch reaches pal's functions through its bindings, so they must be resolved before
		// the first unpack.
		ASSERT_EQ(kp_patch_bind(), 0);
		pal_standin_init();
		g_kservicesTaskMem = {};
		// The default message carries no credentials and no flags, which is the shortest
		// successful path; tests add only what they need.
		msg().bufSize = 8192;
		msg().id = 0x1122;
		msg().param1 = 7;
		msg().param2 = 9;
		msg().startPos = 300;
		msg().dataBuf = (u64)(uintptr_t)data;
		head = {};
		head.headId = 0xABCD;
		priv = {};
		priv.opcode = PAL_RDP_OPC_PLUS_EX;
	}

	void TearDown() override
	{
		EXPECT_EQ(g_kservicesTaskMem.ctxDataLive, 0) << "context data goes with the context";
		EXPECT_EQ(g_palReaddir.palMemLive, 0);
		EXPECT_EQ(g_palReaddir.credsLive, 0);
		EXPECT_EQ(kp_user_locks_held(), 0);
	}

	PAL_RDP_MSG_S &msg() { return g_palReaddir.msg; }

	// Runs the unpacking as a step of its own context with the private data
	// priv, lets check look at what it prepared, then releases it as the step's
	// owner does, and ends the context.
	s32 unpack(std::function<void(PAL_RDP_PRIV_S *)> check = nullptr)
	{
		static PalReaddirPlus *self;
		static const CONTEXT_STEP_S steps[] = {{0, "RDP", step, nullptr}};
		self = this;
		check_ = std::move(check);
		CONTEXT_S *ctx = allocContextAndScheduler(nullptr, sizeof(PAL_RDP_PRIV_S), 3, -2, PAL_MID, "test");
		// -1 is neither success nor a code any test expects, so a missing context cannot pass for
		// a result of the unpacking.
		if (ctx == nullptr)
			return -1;
		*(PAL_RDP_PRIV_S *)getDataSafe(ctx) = priv;
		initContextSafe(ctx, steps, 1);
		// Has to be set before the context executes, as the step reads it to find the fixture.
		current() = this;
		executeContextWithLoc(ctx, "test", 0);
		(void)self;
		return result_;
	}

	// A context step is a plain function without an object, so the running fixture is handed to it
	// through this static pointer.
	static PalReaddirPlus *&current()
	{
		static PalReaddirPlus *p;
		return p;
	}
	static s32 step(CONTEXT_S *ctx)
	{
		PalReaddirPlus *t = current();
		PAL_RDP_PRIV_S *p = (PAL_RDP_PRIV_S *)getDataSafe(ctx);
		t->result_ = remoteUnpackageReaddirPlusEx(nullptr, &t->head, ctx);
		// Copied before the check and the release, so tests can compare fields after the context
		// is gone. Pointers in the copies may only be compared by then, not followed.
		t->seen = *p;
		// Still null when the unpacking failed before it had its context data.
		if (p->ctxData != nullptr)
			t->seenData = *p->ctxData;
		if (t->check_)
			t->check_(p);
		// Released only after success. After a failure the unpacking must have cleaned up itself,
		// and releasing here would hide a leak from TearDown.
		if (t->result_ == 0)
			freeRemoteReaddirPlusExRes(p);
		return CONTEXT_END;
	}

	PAL_REQ_HEAD_S head{};
	PAL_RDP_PRIV_S priv{};
	PAL_RDP_PRIV_S seen{};
	PAL_RDP_CTX_DATA_S seenData{};
	char data[8192 * 4]{};

private:
	std::function<void(PAL_RDP_PRIV_S *)> check_;
	s32 result_ = 0;
};

TEST_F(PalReaddirPlus, WithoutCredentialsTheReplyBufferAndContextDataAreReady)
{
	// The reply buffer is inspected in the callback because it no longer exists once unpack()
	// returns.
	EXPECT_EQ(unpack([](PAL_RDP_PRIV_S *p) {
		PAL_RDP_BUF_HEAD_S *b = p->ctxData->buf;
		EXPECT_EQ(b->data, (char *)b + 32);
		EXPECT_EQ(b->used, 0u);
		EXPECT_EQ(b->room, 8192u - 32);
		EXPECT_EQ(b->startPos, 300u);
		EXPECT_EQ(b->count, 0u);
	}), 0);
	EXPECT_EQ(seenData.headId, 0xABCDu);
	EXPECT_EQ(seenData.id, 0x1122u);
	EXPECT_EQ(seenData.bufSize, 8192u);
	EXPECT_EQ(seenData.param1, 7u);
	EXPECT_EQ(seenData.param2, 9u);
	EXPECT_EQ(seenData.startPos, 300u);
	EXPECT_EQ(seenData.marker, 0xFFFFFFFFu);
	EXPECT_EQ(seenData.fill, &fillDirPlusExRemote);
	EXPECT_EQ(seenData.cred, nullptr);
	EXPECT_EQ(seen.replyChain, nullptr);
	EXPECT_EQ(g_palReaddir.palMemCalls, 0u) << "the buffer came from the context";
}

TEST_F(PalReaddirPlus, AnotherOperationGetsNoFillCallback)
{
	// Stands for any operation other than PAL_RDP_OPC_PLUS_EX, the one value that sets the
	// callback.
	priv.opcode = 38;
	EXPECT_EQ(unpack(), 0);
	EXPECT_EQ(seenData.fill, nullptr);
}

TEST_F(PalReaddirPlus, ALocalRequestDecodesItsInlineCredentialsAndGetsNoChain)
{
	priv.localReq = 1;
	// 416 is the largest inline length accepted; the refusal test below uses 417.
	msg().credLen = 416;
	msg().flags = PAL_RDP_FLAG_POOL_BUF;
	EXPECT_EQ(unpack(), 0);
	EXPECT_EQ(g_palReaddir.decoded, 1u);
	EXPECT_EQ(g_palReaddir.decodedLen, 416u);
	EXPECT_NE(seenData.cred, nullptr);
	EXPECT_EQ(seenData.credLen, 416u);
	EXPECT_EQ(seen.replyChain, nullptr);
	// A single pool allocation also shows that the local path takes no separate credential buffer.
	EXPECT_EQ(g_palReaddir.palMemCalls, 1u) << "the reply buffer from the pool";
}

TEST_F(PalReaddirPlus, ListedCredentialsGetAReplyChainOfThePagesOfTheBuffer)
{
	// The rows sit on the edges of two calculations. 4096 and 4097 bytes give 1 and 2 pages, and
	// 65535 * 4096 is the largest size whose page count fits 16 bits. Package lengths 808 and 809
	// become 864 and 865 with the 56 extra bytes, and only a sum above 864 sets entryStart.
	struct Case {
		u32 bufSize, pkgLen;
		u32 pages, entryStart;
	} cases[] = {
		{4096, 808, 1, 0},
		{4097, 809, 2, 1},
		{32, 0, 1, 0},
		{65535u * 4096u, 900, 65535, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bufSize);
		// Starts each case from cleared counters and the default message, so the absolute counts
		// below belong to this case alone.
		SetUp();
		msg().bufSize = c.bufSize;
		msg().credLen = 40;
		msg().flags = PAL_RDP_FLAG_POOL_BUF;
		head.pkgLen = c.pkgLen;
		if (c.bufSize > sizeof(data))
			msg().dataBuf = 0;  // buffer2Sgl only records the addresses
		EXPECT_EQ(unpack([&](PAL_RDP_PRIV_S *p) {
			// ASSERT_NE leaves only the callback, which protects the next line from a null chain;
			// the checks after unpack() still run.
			ASSERT_NE(p->replyChain, nullptr);
			EXPECT_EQ(p->replyChain->entrySumInChain, c.pages);
		}), 0);
		EXPECT_EQ(g_kservicesTaskMem.sglChainPages, c.pages);
		EXPECT_EQ(g_palReaddir.buffer2SglPages, c.pages);
		EXPECT_EQ(g_palReaddir.entryStart, c.entryStart);
		EXPECT_NE(seenData.cred, nullptr);
	}
}

TEST_F(PalReaddirPlus, TheCredentialTraceFollowsThePrintLevel)
{
	msg().credLen = 40;
	// The trace needs a level above 4, so 4 and 5 are the two sides of the limit.
	g_palFlowPrint[PAL_PRINT_READDIR].level = 4;
	EXPECT_EQ(unpack(), 0);
	EXPECT_EQ(g_palReaddir.credTraces, 0u);
	g_palFlowPrint[PAL_PRINT_READDIR].level = 5;
	EXPECT_EQ(unpack(), 0);
	EXPECT_EQ(g_palReaddir.credTraces, 1u);
}

TEST_F(PalReaddirPlus, SizesThatWouldWrapOrBeCutAreRefusedBeforeAnyAllocation)
{
	// 31 is one below the header size, and 65535 * 4096 + 1 bytes need one page more than 16 bits
	// can count. The credential length 0x10000 would become 0 if it were cut to 16 bits, so it
	// must be compared at full width.
	struct Case {
		const char *what;
		u32 bufSize, credLen, local;
	} cases[] = {
		{"buffer below its header", 31, 0, 0},
		{"empty buffer", 0, 40, 0},
		{"65536 pages", 65535u * 4096u + 1, 40, 0},
		{"the largest buffer", 0xFFFFFFFFu, 40, 0},
		{"inline credentials past their area", 4096, 417, 1},
		{"inline credential length far past", 4096, 0x10000, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		msg().bufSize = c.bufSize;
		msg().credLen = c.credLen;
		msg().flags = PAL_RDP_FLAG_POOL_BUF;
		priv.localReq = c.local;
		// Error lines appear only from level 2 up, and the refusal is recognised by its line,
		// since its code is the same as for a failed allocation.
		g_palFlowPrint[PAL_PRINT_READDIR].level = 2;
		EXPECT_EQ(unpack(), kNoMem);
		EXPECT_EQ(g_kservicesTaskMem.ctxDataCalls, 0u);
		EXPECT_EQ(g_palReaddir.palMemCalls, 0u);
		EXPECT_EQ(g_palReaddir.decoded, 0u);
		// Null shows that the refusal came before the context data was attached.
		EXPECT_EQ(seen.ctxData, nullptr);
		EXPECT_EQ(kp::logCount("Invalid msg"), 1);
	}
	// A 32-byte buffer with listed credentials is fine: room 0, one page.
	SetUp();
	msg().bufSize = 32;
	EXPECT_EQ(unpack(), 0);
}

TEST_F(PalReaddirPlus, FailuresReleaseWhatExistsAndAnswerTheirCode)
{
	struct Case {
		const char *what;
		// Runs after SetUp, which would otherwise wipe the failure it arranges.
		std::function<void(PalReaddirPlus &)> arrange;
		s32 result;
		const char *line;
		// Calls of freeRemoteReaddirPlusExRes. It is 0 for failures before the credential stage,
		// and also for a missing credential buffer, where the pooled reply buffer is freed
		// directly.
		u32 resFreed;
	} cases[] = {
		{"no message", [](PalReaddirPlus &) { g_palReaddir.msgFails = true; }, kNoMem, "Get msg failed(-2147438964).", 0},
		{"no context data", [](PalReaddirPlus &) { g_kservicesTaskMem.ctxDataFailMask = 1; }, kNoMem,
		 "Malloc context data failed(", 0},
		{"no reply buffer from the context", [](PalReaddirPlus &) { g_kservicesTaskMem.ctxDataFailMask = 2; }, kNoMem,
		 "Malloc context data failed(", 0},
		{"no reply buffer from the pool",
		 [](PalReaddirPlus &t) {
			 t.msg().flags = PAL_RDP_FLAG_POOL_BUF;
			 // Each bit of the mask fails one allocation in order. Bit 0 is the reply buffer here,
			 // because the flag makes it the first pool allocation.
			 g_palReaddir.palMemFailMask = 1;
		 },
		 kNoMem, "Malloc context data failed(", 0},
		{"no inline credential object",
		 [](PalReaddirPlus &t) {
			 t.priv.localReq = 1;
			 t.msg().credLen = 8;
			 t.msg().flags = PAL_RDP_FLAG_POOL_BUF;
			 g_palReaddir.credFails = true;
		 },
		 kNoMem, "Malloc ContextData failed(", 1},
		{"no credential buffer, pooled reply buffer",
		 [](PalReaddirPlus &t) {
			 t.msg().credLen = 8;
			 t.msg().flags = PAL_RDP_FLAG_POOL_BUF;
			 // Bit 1 fails the second pool allocation, the credential buffer, after the pooled
			 // reply buffer was obtained. TearDown then proves that buffer was returned.
			 g_palReaddir.palMemFailMask = 2;
		 },
		 kNoMem, "Malloc credBuffer failed(", 0},
		{"credentials undecodable",
		 [](PalReaddirPlus &t) {
			 t.msg().credLen = 8;
			 // An arbitrary code that must come back unchanged; the log line shows it in decimal,
			 // 0x123 = 291.
			 g_palReaddir.credInfoResult = 0x123;
		 },
		 0x123, "Get cred info from buffer failed(291).", 1},
		{"no reply chain",
		 [](PalReaddirPlus &t) {
			 t.msg().credLen = 8;
			 t.msg().flags = PAL_RDP_FLAG_POOL_BUF;
			 g_kservicesTaskMem.sglChainFailures = 1;
		 },
		 kNoMem, "Alloc sgl failed(", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		g_palFlowPrint[PAL_PRINT_READDIR].level = 2;
		c.arrange(*this);
		EXPECT_EQ(unpack(), c.result);
		EXPECT_EQ(kp::logCount(c.line), 1);
		EXPECT_EQ(g_palReaddir.resFreed, c.resFreed);
		// Called by hand because the next SetUp would reset the live counts before they were
		// checked.
		TearDown();  // nothing left behind
	}
}

TEST_F(PalReaddirPlus, WithoutAPooledBufferAFailedCredentialBufferFreesNothing)
{
	msg().credLen = 8;
	g_palReaddir.palMemFailMask = 1;  // the credential buffer is the first pool allocation
	// The reply buffer belongs to the context here, so its pointer stays set after the failure and
	// the context's end releases it.
	EXPECT_EQ(unpack([](PAL_RDP_PRIV_S *p) { EXPECT_NE(p->ctxData->buf, nullptr); }), kNoMem);
	EXPECT_EQ(g_palReaddir.palMemCalls, 1u);
	EXPECT_EQ(g_palReaddir.resFreed, 0u);
}

TEST_F(PalReaddirPlus, LevelTwoLinesNeedAPrintLevelAboveOneAndAreLimitedPerWindow)
{
	g_palReaddir.msgFails = true;
	g_palFlowPrint[PAL_PRINT_READDIR] = PAL_PRINT_CTRL_S{1, 10};
	unpack();
	EXPECT_EQ(kp::logCount("Get msg failed"), 0);
	// With a limit of 2, four failures log two lines.
	g_palFlowPrint[PAL_PRINT_READDIR] = PAL_PRINT_CTRL_S{2, 2};
	for (int i = 0; i < 4; ++i)
		unpack();
	EXPECT_EQ(kp::logCount("Get msg failed"), 2);
	// Moving the clock on opens a new window, so one more failure is logged. The log is not
	// cleared in between, which makes the total 3.
	jiffies += 15000;
	unpack();
	EXPECT_EQ(kp::logCount("Get msg failed"), 3);
}

}  // namespace
