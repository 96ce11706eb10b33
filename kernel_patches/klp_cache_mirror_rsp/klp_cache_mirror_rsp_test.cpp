// The mirror response patch: pages for incoming messages, taking responses in,
// and completing sent requests, with opcode disagreements retried or refused
// and a missing response handler ending the request.
#include "kernel_patches/outside/cache/cache_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PageCallback {
	int calls = 0;
	void *pages = nullptr;
	void *arg = nullptr;
};
PageCallback s_page;

void pageCb(void *pages, void *arg, void *)
{
	s_page.calls++;
	s_page.pages = pages;
	s_page.arg = arg;
}

// Builds a chain of one node, zeroed by calloc, so the entry count of the node and of the chain
// are the same. The caller owns it until it is passed to a response call or freed.
SGL_S *newSgl(u32 entries)
{
	auto *s = static_cast<SGL_S *>(calloc(1, sizeof(SGL_S)));
	s->entrySum = entries;
	s->entrySumInChain = entries;
	return s;
}

// Adds a message head, with one send outstanding on vnode 4, to the cache fixture. Teardown
// doubles as a leak check for heads, requests and locks.
class CacheMirrorRsp : public CacheTest {
public:
	void SetUp() override
	{
		CacheTest::SetUp();
		s_page = PageCallback{};
		head = static_cast<u8 *>(XRB_AllocIbd(0x16));
		req.vnodeId = 4;
		// Starts at one so that ending the request can be seen to bring the count back to zero.
		g_cacheStandin.vnodeSendCnt[4] = 1;
	}

	void TearDown() override
	{
		for (auto &q : kp::services().queued)
			freeReq(static_cast<REQ_S *>(q.item), "test", 0);
		freeSglChain(req.remoteSgl, "test", 0);
		XRB_FreeIbd(head);
		EXPECT_EQ(g_kservicesXrb.ibdsLive, 0);
		EXPECT_EQ(kp::services().reqsLive, 0);
		EXPECT_EQ(kp_user_locks_held(), 0);
	}

	// The same memory is read in two ways: as this structure for the opcode, and as raw bytes for
	// the message fields written with mir_put32.
	XRB_IBD_S *ibd() { return reinterpret_cast<XRB_IBD_S *>(head); }

	// A sent request waiting on its list, as the sender left it.
	void waiting(u32 opcode, u64 lba = 0)
	{
		// Opcode and lba must be set before list() is called, because it picks the wait list from
		// both.
		req.mirOpcode = opcode;
		req.lba = lba;
		spinLockListAddTail(&req.waitNode, list());
	}

	// Gives the list the patch is expected to take the request from. Writes are spread over two
	// lists by the low bit of the lba, so lba 7 gives index 1, while reads have one list per kind
	// and opcodes such as 12 share the last one.
	SPIN_LOCK_LIST_S *list()
	{
		bool stripe = ctx.kind == 1;
		switch (req.mirOpcode) {
		case 3: case 5: case 6: case 7: case 21:
			return stripe ? &g_stripeMirrorWriteWaitList[req.lba & 1] : &g_volumeMirrorWriteWaitList[req.lba & 1];
		case 8: case 9: case 10: case 11:
			return stripe ? &g_stripeMirrorReadWaitList : &g_volumeMirrorReadWaitList;
		default:
			return &g_cacheOtherMirrorWaitList;
		}
	}

	// Calls doReceiveXrbRsp directly, leaving out the dispatch and queue steps. The sender code is
	// the opcode the answer claims to be for, which may differ from the request's own.
	void respond(u32 senderCode, u32 result, u8 flags = 0, SGL_S *sgl = nullptr)
	{
		u8 rsp[32] = {};
		mir_put32(rsp, MIR_RSP_VERSION, 0x101);
		mir_put32(rsp, MIR_RSP_RESULT, result);
		mir_put32(rsp, MIR_RSP_SENDER_CODE, senderCode);
		rsp[MIR_RSP_FLAGS] = flags;
		doReceiveXrbRsp(sgl, rsp, &req);
	}

	u8 *head = nullptr;
	int arg = 0;
};

// ---- Pages for incoming messages ----

TEST_F(CacheMirrorRsp, PagesByOpcode)
{
	const struct {
		u32 opcode;
		u32 type;
	} cases[] = {{3, 43}, {12, 43}, {25, 43}, {5, 48}, {7, 48}, {6, 157}, {16, 42}, {9, 0xA4}, {40, 0xA4}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		ibd()->opcode = c.opcode;
		// The opcode stands both in the head structure and in the message bytes. They must agree
		// here, since PagesRefused shows that a difference yields no pages.
		mir_put32(head, MIR_HEAD_MSG_CODE, c.opcode);
		dispatchAllocPageAndSgl(head, 4, pageCb, &arg);
		EXPECT_EQ(g_cacheStandin.pageAllocType, c.type);
		EXPECT_EQ(g_cacheStandin.pageAllocPriority, 3u) << "from the QoS method";
		EXPECT_NE(s_page.pages, nullptr) << "the pool's pages reach the callback";
		EXPECT_EQ(s_page.arg, &arg);
	}
	EXPECT_EQ(g_cacheStandin.pageCallbacks, 9u);
}

TEST_F(CacheMirrorRsp, PagesWithoutTheQosMethodUsePriority5)
{
	unregisterIntfMethod("qosIntf", "setInnerIoPriorityByIoType");
	ibd()->opcode = 5;
	mir_put32(head, MIR_HEAD_MSG_CODE, 5);
	dispatchAllocPageAndSgl(head, 1, pageCb, &arg);
	EXPECT_EQ(g_cacheStandin.pageAllocPriority, 5u);
}

TEST_F(CacheMirrorRsp, PagesRefused)
{
	// Each row breaks one step on the way to the pages. The callback must still run exactly once
	// with null pages, so that the party waiting for it is not left hanging.
	const struct {
		const char *what;
		u32 opcode, msgCode;
		u16 pages;
		int allocFailures;
		s32 metaResult;
		const char *line;
	} cases[] = {
		{"opcode and message code differ", 5, 7, 4, 0, 0, "mirOpCode(5) not enqual mirParam->mirOpCode(7)"},
		{"no pages needed", 5, 5, 0, 0, 0, "Mirror msg need no page, opcode(5)."},
		{"no request", 5, 5, 4, 1, 0, "Alloc req for alloc mirror page failed."},
		{"no meta page count", 3, 3, 4, 0, -1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		s_page = PageCallback{};
		g_cacheStandin.pageAllocs = 0;
		g_cacheStandin.metaPageResult = c.metaResult;
		// Set again for each row, so a failure planned for one row cannot reach the next.
		kp::services().allocFailures = c.allocFailures;
		ibd()->opcode = c.opcode;
		mir_put32(head, MIR_HEAD_MSG_CODE, c.msgCode);
		dispatchAllocPageAndSgl(head, c.pages, pageCb, &arg);
		EXPECT_EQ(s_page.calls, 1);
		EXPECT_EQ(s_page.pages, nullptr) << "the callback sees no pages";
		EXPECT_EQ(s_page.arg, &arg);
		EXPECT_EQ(g_cacheStandin.pageAllocs, 0u);
		if (c.line != nullptr) {
			EXPECT_EQ(kp::logCount(c.line), 1);
		}
	}
	// One dump over all four rows.
	EXPECT_EQ(g_kservicesXrb.stackDumps, 1);
	EXPECT_EQ(g_cacheBugReports, 0u) << "a disagreement never stops the controller";
}

// ---- Taking responses in ----

TEST_F(CacheMirrorRsp, FailedTransfersAndControlMessagesEndTheRequest)
{
	// Passed in the time-out row and freed by the test at its end, so the call must leave this
	// list alone.
	SGL_S *sgl = newSgl(1);
	const struct {
		const char *what;
		u32 status, opcode;
		u32 version;
		SGL_S *transfer;
		u32 reports;
	} cases[] = {
		{"transfer failed", 3, 5, 0, nullptr, 0},
		{"time-out with a list", 4, 5, 0, sgl, 1},
		{"opcode 1", 0, 1, 0, nullptr, 0},
		{"opcode 2", 0, 2, 0, nullptr, 0},
	};
	// With 1 the request counts as one to resume and is ended through the fail or time-out path.
	// With 0, tried further down, that path is not taken.
	g_cacheStandin.filterResult = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cacheStandin.failOrTimeouts = 0;
		g_cacheBugReports = 0;
		ibd()->opcode = c.opcode;
		dispatchXrbRecvResponse(c.transfer, head, &req, c.status);
		EXPECT_EQ(g_cacheStandin.failOrTimeouts, 1u);
		EXPECT_EQ(g_cacheBugReports, c.reports);
	}
	EXPECT_EQ(g_cacheStandin.peerVersion, 0u);
	// The head still carries opcode 2 from the last row of the loop.
	mir_put32(head, MIR_RSP_VERSION, 0x105);
	dispatchXrbRecvResponse(nullptr, head, &req, 0);
	EXPECT_EQ(g_cacheStandin.peerVersion, 0x105u) << "opcode 2 tells the peer's version";
	g_cacheStandin.filterResult = 0;
	g_cacheStandin.failOrTimeouts = 0;
	dispatchXrbRecvResponse(nullptr, head, &req, 0);
	EXPECT_EQ(g_cacheStandin.failOrTimeouts, 0u) << "a request not to resume ends here";

	// Without a head there is no opcode to read, so a log line is the expected result.
	dispatchXrbRecvResponse(nullptr, nullptr, &req, 0);
	EXPECT_EQ(kp::logCount("TransferIbd is null."), 1);
	free(sgl);
}

TEST_F(CacheMirrorRsp, UnsupportedVersionFreesTheList)
{
	g_cacheStandin.rspVersionResult = 16;
	mir_put32(head, MIR_RSP_VERSION, 9);
	// The list arrives with a response that will not be processed, so it has to be freed on this
	// path or it would leak.
	dispatchXrbRecvResponse(newSgl(2), head, &req, 0);
	EXPECT_EQ(g_kservicesXrb.sglsFreed, 1);
	EXPECT_EQ(g_cacheStandin.failOrTimeouts, 1u);
	EXPECT_EQ(kp::logCount("Not support msg version(9)."), 1);
}

TEST_F(CacheMirrorRsp, ResponsesQueuedByOpcode)
{
	const struct {
		u32 opcode;
		const char *queue;
	} cases[] = {{3, "done"}, {28, "done"}, {9, "done"}, {5, "start"}, {12, "start"}};
	mir_put32(head, MIR_RSP_RESULT, 0x77);
	mir_put32(head, MIR_RSP_SENDER_CODE, 5);
	// All eight flag bits are sent but only the low two are kept: 0xFF becomes 3 in the queued
	// request.
	head[MIR_RSP_FLAGS] = 0xFF;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		ibd()->opcode = c.opcode;
		dispatchXrbRecvResponse(nullptr, head, &req, 0);
		// Queued items pile up over the rows, so the newest one belongs to the current row.
		const auto &q = kp::services().queued.back();
		EXPECT_EQ(q.queue, c.queue);
		EXPECT_EQ(q.mid, 22u);
		const auto *r = static_cast<const CACHE_REQ_S *>(q.item);
		EXPECT_EQ(r->rsp.opcode, c.opcode);
		EXPECT_EQ(r->rsp.sentReq, &req);
		EXPECT_EQ(r->rsp.rspDesc, g_doReceiveXrbRsp);
		EXPECT_EQ(r->rsp.result, 0x77u);
		EXPECT_EQ(r->rsp.senderCode, 5u);
		EXPECT_EQ(r->rsp.flags, 3);
	}
	EXPECT_EQ(g_kservicesXrb.forceDispatched, 0);
}

TEST_F(CacheMirrorRsp, ReserveCpusLetTheCacheModuleDecide)
{
	g_kservicesXrb.reserveBackCpus = 2;
	ibd()->opcode = 5;
	// With reserve CPUs present this result decides: 1 force-dispatches and queues the response, 0
	// leaves it to the cache module and the queue stays at one item.
	g_cacheStandin.triggerExecuteResult = 1;
	dispatchXrbRecvResponse(nullptr, head, &req, 0);
	EXPECT_EQ(g_kservicesXrb.forceDispatched, 1);
	EXPECT_EQ(kp::services().queued.size(), 1u);
	g_cacheStandin.triggerExecuteResult = 0;
	dispatchXrbRecvResponse(nullptr, head, &req, 0);
	EXPECT_EQ(kp::services().queued.size(), 1u) << "left to the cache module";
	EXPECT_EQ(g_cacheStandin.executedHere, 1u);
	EXPECT_EQ(g_kservicesXrb.forceDispatched, 1);
}

TEST_F(CacheMirrorRsp, ResponseRequestThatCannotBeHadIsProcessedAtOnce)
{
	waiting(12);
	ibd()->opcode = 12;
	// The sender code has to match the waiting request's opcode, or the request would be retried
	// rather than completed.
	mir_put32(head, MIR_RSP_SENDER_CODE, 12);
	kp::services().allocFailures = 1;
	dispatchXrbRecvResponse(nullptr, head, &req, 0);
	EXPECT_EQ(kp::logCount("Alloc req failed."), 1);
	EXPECT_EQ(g_cacheStandin.responseHandled, 1u);
	EXPECT_TRUE(list_empty(&req.waitNode));
}

// ---- Completing sent requests ----

TEST_F(CacheMirrorRsp, AnswerForAnotherOpcodeRetriesTheRequest)
{
	// The lba is 7, and 7 & 1 is 1, so the request waits on the second write list.
	waiting(5, 7);
	respond(7, 0, 0, newSgl(1));
	EXPECT_EQ(g_cacheMirrorRetryList.count, 1u);
	EXPECT_EQ(g_volumeMirrorWriteWaitList[1].count, 0u) << "taken off the second volume write list";
	EXPECT_EQ(g_kservicesXrb.sglsFreed, 1);
	EXPECT_EQ(g_kservicesXrb.stackDumps, 1);
	EXPECT_EQ(g_cacheStandin.hangRecords, 1u);
	EXPECT_EQ(g_cacheStandin.responseHandled, 0u);
	EXPECT_EQ(g_cacheStandin.vnodeSendCnt[4], 0u);
	EXPECT_EQ(kp::logCount("mirOpCode(5) not enqual mirRspMsg->senderMsgCode(7)"), 1);
	// The request belongs to the fixture, so it must leave the global retry list before the
	// fixture goes away.
	spinLockListDel(&req.waitNode, &g_cacheMirrorRetryList);
}

TEST_F(CacheMirrorRsp, NoResponseHandlerEndsTheRequest)
{
	for (u8 missing : {1, 2}) {
		SCOPED_TRACE(missing);
		g_cacheStandin.failOrTimeouts = 0;
		g_kservicesXrb.sglsFreed = 0;
		g_cacheStandin.serviceMissing = missing;
		waiting(9);
		respond(9, 0, 0, newSgl(2));
		EXPECT_EQ(g_kservicesXrb.sglsFreed, 1) << "the received list goes";
		EXPECT_EQ(g_cacheStandin.failOrTimeouts, 1u) << "the request ends as failed";
		// The failed path leaves the request linked, and the next pass links it again, so it is
		// taken off in between.
		spinLockListDel(&req.waitNode, list());
	}
	EXPECT_EQ(kp::logCount("Check write response XRB msg code(9) failed."), 1);
}

struct RetryCase {
	const char *what;
	u32 opcode;
	u32 result;
	u32 kind;
	u8 flag;
	u64 valueB;
	s32 timeOut;
	bool retried;
};

TEST_F(CacheMirrorRsp, RetryDecision)
{
	// The valueB rows probe one bit range each: 1 << 33, 1 << 40 and 1 << 61 retry, while 0x1234
	// lies wholly in the low 32 bits and completes. For the retry result the stripe kind retries
	// even with flag 8 set, and the volume kind only without it.
	const RetryCase cases[] = {
		{"busy opcode 3 completes", 3, 0x03000010, 0, 0, 0, 0, false},
		{"busy opcode 5, plain volume id, completes", 5, 0x03000010, 0, 0, 0x1234, 0, false},
		{"busy opcode 5, high bits set, retries", 5, 0x03000010, 0, 0, 1ULL << 61, 0, true},
		{"busy opcode 5, bits 36-43 set, retries", 5, 0x03000010, 0, 0, 1ULL << 40, 0, true},
		{"busy opcode 5, bits 32-35 set, retries", 5, 0x03000010, 0, 0, 1ULL << 33, 0, true},
		{"busy opcode 9 retries", 9, 0x03000010, 0, 0, 0, 0, true},
		{"retry result, stripe kind", 9, 0x03000112, 1, 8, 0, 0, true},
		{"retry result, volume kind that may retry", 9, 0x03000112, 0, 8, 0, 0, false},
		{"retry result, volume kind that may not", 9, 0x03000112, 0, 0, 0, 0, true},
		{"timed out: completes now", 9, 0x03000010, 0, 0, 0, 1, false},
		{"other results complete", 9, 5, 0, 0, 0, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cacheStandin.responseHandled = 0;
		ctx.kind = c.kind;
		req.flag = c.flag;
		req.valueB = c.valueB;
		g_cacheStandin.timeOutResult = c.timeOut;
		waiting(c.opcode);
		respond(c.opcode, c.result);
		EXPECT_EQ(g_cacheMirrorRetryList.count, c.retried ? 1u : 0u);
		EXPECT_EQ(g_cacheStandin.responseHandled, c.retried ? 0u : 1u);
		if (c.retried) {
			spinLockListDel(&req.waitNode, &g_cacheMirrorRetryList);
		} else {
			EXPECT_EQ(g_cacheStandin.responseResult, static_cast<s32>(c.result));
			EXPECT_TRUE(list_empty(&req.waitNode));
		}
	}
	// Four busy rows retry: three of opcode 5 and one of opcode 9. The two under the next label
	// are the retry-result rows.
	EXPECT_EQ(g_cacheStandin.labels[531], 4u) << "busy";
	EXPECT_EQ(g_cacheStandin.labels[532], 2u) << "other results";
}

TEST_F(CacheMirrorRsp, WithoutAMirrorContextNoRetry)
{
	// The busy result would retry opcode 9 if the context were there.
	req.mirCtx = nullptr;
	waiting(9);
	respond(9, 0x03000010);
	EXPECT_EQ(g_cacheStandin.responseHandled, 1u);
	EXPECT_EQ(g_volumeMirrorReadWaitList.count, 0u) << "no context: the volume list";
}

TEST_F(CacheMirrorRsp, FlagsFromTheResponse)
{
	// Bit 0 of the flags sets state and bit 1 sets flag2. Opcode 9 is sent both bits but takes
	// only the first.
	const struct {
		u32 opcode;
		u8 flags;
		u8 state, flag2;
	} cases[] = {{5, 3, 1, 1}, {21, 2, 0, 1}, {9, 3, 1, 0}, {7, 1, 1, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.opcode);
		req.state = 0;
		req.flag2 = 0;
		waiting(c.opcode);
		respond(c.opcode, 0, c.flags);
		EXPECT_EQ(req.state, c.state);
		EXPECT_EQ(req.flag2, c.flag2);
	}
}

TEST_F(CacheMirrorRsp, ReceivedListReplacesTheHeldOne)
{
	waiting(9);
	req.remoteSgl = newSgl(1);
	SGL_S *fresh = newSgl(2);
	respond(9, 0, 0, fresh);
	EXPECT_EQ(req.remoteSgl, fresh);
	EXPECT_EQ(g_kservicesXrb.sglsFreed, 1);

	// A split write's held list goes, checked against its page count.
	req.remoteSgl = newSgl(2);
	// The 16 sectors count as 2 pages, which is what the entries of the held list are compared
	// with.
	req.splitOffset = 8;
	req.sectorCount = 16;
	req.mirOpcode = 5;
	waiting(5);
	g_kservicesXrb.sglsFreed = 0;
	// The request's pointer to this list was overwritten above, so the test frees it itself.
	freeSglChain(fresh, "test", 0);
	respond(5, 0);
	EXPECT_EQ(req.remoteSgl, nullptr);
	EXPECT_EQ(g_cacheStandin.labels[405], 1u);
	EXPECT_EQ(g_cacheBugReports, 0u) << "2 pages, 2 entries";
	EXPECT_EQ(kp::logCount("Remote_Sgl free. req("), 1);

	req.remoteSgl = newSgl(3);
	waiting(5);
	respond(5, 0);
	EXPECT_EQ(g_cacheBugReports, 1u) << "2 pages but 3 entries";
}

TEST_F(CacheMirrorRsp, LargeVnodeIdReleasesTheMirrorObjects)
{
	req.vnodeId = 200;
	g_cacheStandin.vnodeSendCnt[4] = 1;
	waiting(9);
	respond(9, 0);
	// The count falls in slot 4 although the request now names vnode 200.
	EXPECT_EQ(g_cacheStandin.vnodeSendCnt[4], 0u);
	EXPECT_EQ(kp::logCount(", opcode 9."), 1);
}

}  // namespace
