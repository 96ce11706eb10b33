// Host abort handling against the lun stand-in: overlap rules, the abort list
// and its capacity, writes waiting on abort commands, the replication
// exceptions under the disconnect switch, and the routing of writes.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/lun/lun.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

extern "C" {
// SetUp requires 0 from this before a test calls into the patches; it runs again after each
// kp::reset().
int kp_patch_bind(void);
// Exported by klp_pair_write_retry in the kernel.
u8 g_VcInterrptFlag;
void handleTheAllocReqLocateInAbortFieldPatch(REQ_S *req, u32 lunId, bool *taken);
s32 genPairIoSendForWritePatch(REQ_S *req);
}

namespace {

int g_bugCalls;
std::string g_bugAssertion;
// Registered by name through a void pointer, so the compiler can't check that the parameters fit
// the type the patch calls it with. Keep them in step by hand.
s32 bugHandle(const char *assertion, u32, u32, u32, const char *, u32)
{
	g_bugCalls++;
	g_bugAssertion = assertion;
	return 0;
}

class Lun : public ::testing::Test {
public:
	// The patches work on global counters, limits and switches, so each one a test changes has to
	// be put back here. A value left over would make the results depend on the order of the tests.
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		lun_standin_init();
		g_VcInterrptFlag = 0;
		atomic_set(&g_atomicAbortCmdNumInList, 0);
		atomic_set(&g_atomicNeedAbortReqNumInList, 0);
		for (auto &c : g_singleCounter)
			atomic_set(&c, 0);
		for (auto &c : g_lunCounterWithBad)
			atomic_set(&c, 0);
		g_lunMaxHandleAbortCmdNum = 1024;
		g_lunMaxHandleNeedAbortReqNum = 4096;
		g_maxLunNumber = LUN_CTRLS;
		g_lunIoDebugSwitch = 0;
		// The patches keep looked-up methods in these tables. Emptying them forces a new lookup,
		// which then finds the handler registered below.
		g_lunEventSvcIntf = {};
		g_volsUtilQosIntf = {};
		g_lunFailed = g_lunRsps = g_lunPendingDeleted = g_lunLatencies = 0;
		g_lunTimerResult = g_lunRetryTimerResult = 0;
		g_lunRetryTimerCalls = g_lunReturnAll = 0;
		g_lunPairResult = 0;
		g_lunCacheWrites = g_lunBypassWrites = g_lunRawWrites = g_lunScsiCmds = 0;
		g_bugCalls = 0;
		registerIntfMethod("SysCtrlIntf", "sysBugHandle", reinterpret_cast<void *>(bugHandle));
		// A fixed clock that moves only when a test adds to it, so queue times and log limits can
		// be checked exactly.
		jiffies = 1000000;
	}
	void TearDown() override
	{
		// Every path a test takes, early returns included, must have let go of its locks.
		EXPECT_EQ(kp_user_locks_held(), 0);
		// What the list still holds is released as the LUN layer would.
		for (auto &ctrl : g_lunCtrls) {
			REQ_S *c, *n;
			list_for_each_entry_safe(c, n, &ctrl.abortList, node) {
				list_del_init(&c->node);
				freeReq(c, "test", 0);
			}
		}
		// With the lists emptied, a request still counted here is a leak. This also covers
		// commands that a matching write took off the list during the test.
		EXPECT_EQ(kp::services().reqsLive, 0);
	}

	// An abort request for the write (lba, len, sn, source) on LUN lunId.
	REQ_S abortFor(u32 lunId, u64 lba, u32 len, u64 sn = 1, u16 src = 0)
	{
		REQ_S a{};
		a.objId = lunId;
		a.lba = lba;
		a.len = len;
		a.sn = sn;
		a.srcCtrlId = src;
		INIT_LIST_HEAD(&a.node);
		return a;
	}
	// The fixture owns the write, and its address stays the same when the vector grows, so the
	// patches may keep it on a waiting list until the test ends. The default sn and source equal
	// those of addAbort; pass them explicitly where a match matters.
	REQ_S *hostWrite(u32 lunId, u64 lba, u32 len, u64 sn = 1, u16 src = 0)
	{
		writes.push_back(std::make_unique<REQ_S>());
		REQ_S *w = writes.back().get();
		w->objId = lunId;
		w->lba = lba;
		w->len = len;
		w->sn = sn;
		w->srcCtrlId = src;
		INIT_LIST_HEAD(&w->node);
		return w;
	}
	void addAbort(u32 lunId, u64 lba, u32 len, u64 sn = 1, u16 src = 0)
	{
		REQ_S a = abortFor(lunId, lba, len, sn, src);
		// The handler lists a request it allocates itself, so this local one may go out of scope.
		// A failed ASSERT leaves only this helper, not the calling test.
		ASSERT_EQ(lunHandleAbortCmdReqOnWorkCtrl(&a, &g_lunCtrls[lunId]), 0);
		ASSERT_EQ(a.result, 0);
	}
	// The list must not be empty: list_first_entry then gives a bogus pointer made from the head,
	// not null.
	REQ_S *firstAbort(u32 lunId) { return list_first_entry(&g_lunCtrls[lunId].abortList, REQ_S, node); }

	std::vector<std::unique_ptr<REQ_S>> writes;
};

TEST_F(Lun, HostIoOverlappingAnAbortedRangeIsAborted)
{
	addAbort(0, 100, 8);  // blocks 100..107
	// Both ends count. 92 + 8 - 1 = 99 stops just short of the range and 93 + 8 - 1 = 100 touches
	// its first block; 107 is the last aborted block and 108 the first free one. {50, 100} covers
	// the whole range and is aborted too.
	const struct {
		u64 lba;
		u32 len;
		bool aborted;
	} cases[] = {{92, 8, false}, {93, 8, true}, {107, 1, true}, {108, 4, false}, {50, 100, true}, {101, 2, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lba);
		EXPECT_EQ(isHostIoAbort(0, c.lba, c.len), c.aborted);
	}
	EXPECT_EQ(kp::logCount("The IO is aborted, lunid(0), lba(93), len(8), upperlimit(107)"), 1);
	// Abort lists belong to one LUN, so the same blocks on LUN 1 are unaffected.
	EXPECT_FALSE(isHostIoAbort(1, 100, 8));
}

TEST_F(Lun, ReplicationAbortIsIgnoredOnlyWhileTheSwitchIsOn)
{
	addAbort(0, 100, 8, 5, 1);
	// The finish-abort write of the pair patch marks the command.
	REQ_S *fin = hostWrite(0, 100, 8, 5, 9);
	fin->flag = LUN_REQ_ZQB_IO;
	fin->opcode = LUN_OPC_FINISH_ABORT;
	g_VcInterrptFlag = 1;
	// Starts as true so that the false below proves the call wrote it.
	bool matched = true;
	handleTheReqIfMatchAbortCmd(fin, 0, &matched);
	EXPECT_FALSE(matched);
	EXPECT_EQ(firstAbort(0)->abortMark, LUN_ABORT_MARK_ZQB);
	EXPECT_EQ(kp::logCount("there has zqb abort io sn(5) sourceCtrlId(9) lba(100) length(8)"), 1);

	// The command is still listed, but its mark takes it out of force while the switch is on.
	EXPECT_FALSE(isHostIoAbort(0, 100, 8));
	REQ_S *zqb = hostWrite(0, 100, 8);
	zqb->flag = LUN_REQ_ZQB_IO;
	bool taken = true;
	handleTheAllocReqLocateInAbortFieldPatch(zqb, 0, &taken);
	EXPECT_FALSE(taken);

	// Only the switch changes. The mark stays on the command, yet the same range is aborted again
	// and the same write is taken.
	g_VcInterrptFlag = 0;
	EXPECT_TRUE(isHostIoAbort(0, 100, 8));
	handleTheAllocReqLocateInAbortFieldPatch(zqb, 0, &taken);
	EXPECT_TRUE(taken);
	// Taken means failed with busy at once here, not parked behind the command.
	EXPECT_EQ(zqb->result, LUN_RESULT_BUSY);
	EXPECT_EQ(g_lunFailed, 1u);
}

// Same requests as in the test before, source 9 against source 1, but with the switch at the 0
// that SetUp gives it. The write now removes the command instead of marking it.
TEST_F(Lun, FinishAbortWithSwitchOffMatchesWhateverTheSource)
{
	addAbort(0, 100, 8, 5, 1);
	REQ_S *fin = hostWrite(0, 100, 8, 5, 9);
	fin->flag = LUN_REQ_ZQB_IO;
	fin->opcode = LUN_OPC_FINISH_ABORT;
	bool matched = false;
	handleTheReqIfMatchAbortCmd(fin, 0, &matched);
	EXPECT_TRUE(matched);
	EXPECT_TRUE(list_empty(&g_lunCtrls[0].abortList));
}

TEST_F(Lun, WriteContainingAnAbortedRangeIsNotHeld)
{
	addAbort(0, 100, 8);
	REQ_S *w = hostWrite(0, 90, 30);  // 90..119 holds 100..107 strictly
	bool taken = true;
	handleTheAllocReqLocateInAbortFieldPatch(w, 0, &taken);
	EXPECT_FALSE(taken);
	// The two checks follow different rules: a write that strictly contains the range isn't held,
	// yet isHostIoAbort reports it as aborted.
	EXPECT_TRUE(isHostIoAbort(0, 90, 30));
	// Starting inside, or ending inside, it is held.
	for (auto [lba, len] : {std::pair<u64, u32>{104, 30}, std::pair<u64, u32>{90, 11}}) {
		// 104..133 starts inside the range. 90 + 11 - 1 = 100, so the second write ends on its
		// first block.
		REQ_S *h = hostWrite(0, lba, len);
		handleTheAllocReqLocateInAbortFieldPatch(h, 0, &taken);
		EXPECT_TRUE(taken);
	}
	// Two writes wait; the containing one was never counted.
	EXPECT_EQ(atomic_read(&g_atomicNeedAbortReqNumInList), 2);
}

TEST_F(Lun, MatchingWriteReleasesTheCommandAndFailsItsWaiters)
{
	addAbort(0, 100, 8, 7, 2);
	// A second command keeps the list from running empty at the first match, so the list flag can
	// be checked both before and after the last one goes.
	addAbort(0, 300, 8, 8, 2);
	EXPECT_TRUE(g_lunCtrls[0].flags & LUN_FLAG_ABORT_LIST);
	// 100..103 and 104..107 both lie in the first command's range, so both wait on it.
	REQ_S *waitA = hostWrite(0, 100, 4);
	REQ_S *waitB = hostWrite(0, 104, 4);
	waitB->flag = LUN_REQ_DONE_QUEUE;
	bool taken = false;
	handleTheAllocReqLocateInAbortFieldPatch(waitA, 0, &taken);
	handleTheAllocReqLocateInAbortFieldPatch(waitB, 0, &taken);
	EXPECT_EQ(waitA->queueTime, jiffies);

	// The aborted write itself arrives: busy, and so are those waiting.
	REQ_S *aborted = hostWrite(0, 100, 8, 7, 2);
	EXPECT_FALSE(isContinueHandleTheNewReqWhenAbortFlagValid(aborted, 0));
	EXPECT_EQ(aborted->result, LUN_RESULT_BUSY);
	EXPECT_EQ(waitA->result, LUN_RESULT_BUSY);
	EXPECT_EQ(waitB->result, LUN_RESULT_BUSY);
	// The aborted write and its two waiters.
	EXPECT_EQ(g_lunFailed, 3u);
	EXPECT_EQ(g_lunPendingDeleted, 1u);  // not for the one answered through the done queue
	EXPECT_EQ(atomic_read(&g_atomicNeedAbortReqNumInList), 0);
	EXPECT_EQ(atomic_read(&g_atomicAbortCmdNumInList), 1);
	EXPECT_EQ(atomic_read(&g_lunCounterWithBad[LUN_STAT_ABORT]), 1);
	EXPECT_EQ(g_lunLatencies, 1u);
	EXPECT_TRUE(g_lunCtrls[0].flags & LUN_FLAG_ABORT_LIST);

	// Another source or another length is no match; the last match clears bit 19.
	REQ_S *other = hostWrite(0, 300, 8, 8, 3);
	bool matched = true;
	handleTheReqIfMatchAbortCmd(other, 0, &matched);
	EXPECT_FALSE(matched);
	REQ_S *last = hostWrite(0, 300, 8, 8, 2);
	handleTheReqIfMatchAbortCmd(last, 0, &matched);
	EXPECT_TRUE(matched);
	EXPECT_FALSE(g_lunCtrls[0].flags & LUN_FLAG_ABORT_LIST);
}

TEST_F(Lun, WriteOutsideAnyAbortGoesOnAndKeepsTheRetryTimer)
{
	REQ_S *w = hostWrite(0, 100, 8);
	EXPECT_TRUE(isContinueHandleTheNewReqWhenAbortFlagValid(w, 0));
	EXPECT_EQ(g_lunRetryTimerCalls, 1u);
	// A retry timer that can't start is logged and counted in g_lunReturnAll, but the new write
	// still goes on.
	g_lunRetryTimerResult = -1;
	EXPECT_TRUE(isContinueHandleTheNewReqWhenAbortFlagValid(w, 0));
	EXPECT_EQ(g_lunReturnAll, 1u);
	EXPECT_EQ(kp::logCount("Can not start need retry abort req timer 10s"), 1);
}

TEST_F(Lun, AbortListHoldsItsCapacity)
{
	g_lunMaxHandleAbortCmdNum = 2;
	addAbort(0, 100, 8);
	addAbort(0, 200, 8);
	REQ_S third = abortFor(0, 300, 8);
	// A refusal still returns 0. The caller learns of it from result, so checking the return value
	// alone isn't enough.
	EXPECT_EQ(lunHandleAbortCmdReqOnWorkCtrl(&third, &g_lunCtrls[0]), 0);
	EXPECT_EQ(third.result, LUN_RESULT_BUSY);
	EXPECT_EQ(g_lunFailed, 1u);
	EXPECT_EQ(atomic_read(&g_atomicAbortCmdNumInList), 2);
	EXPECT_EQ(kp::logCount("Can not handle new abort cmd over max capacity(2), LUN id(0), LBA(300)"), 1);
	// Only the two accepted commands were answered this way; the third is counted in g_lunFailed.
	EXPECT_EQ(g_lunRsps, 2u);
}

TEST_F(Lun, WaitersHoldTheirCapacity)
{
	g_lunMaxHandleNeedAbortReqNum = 1;
	addAbort(0, 100, 8);
	bool taken = false;
	handleTheAllocReqLocateInAbortFieldPatch(hostWrite(0, 100, 1), 0, &taken);
	REQ_S *second = hostWrite(0, 101, 1);
	handleTheAllocReqLocateInAbortFieldPatch(second, 0, &taken);
	// A write refused for lack of room also counts as taken: it has been failed already, and the
	// caller must not go on with it.
	EXPECT_TRUE(taken);
	EXPECT_EQ(second->result, LUN_RESULT_BUSY);
	EXPECT_EQ(atomic_read(&g_atomicNeedAbortReqNumInList), 1);
	EXPECT_EQ(kp::logCount("Can not handle new write alloc req attach, over max capacity(1)"), 1);
}

TEST_F(Lun, AbortIsAnsweredOrRefusedWhenItsTimerCannotStart)
{
	REQ_S viaDone = abortFor(0, 100, 8);
	// With this flag the answer goes through the done queue, so g_lunRsps stays at 0.
	viaDone.flag = LUN_REQ_DONE_QUEUE;
	EXPECT_EQ(lunHandleAbortCmdReqOnWorkCtrl(&viaDone, &g_lunCtrls[0]), 0);
	EXPECT_EQ(viaDone.state, LUN_REQ_STATE_DONE);
	ASSERT_EQ(kp::services().queued.size(), 1u);
	EXPECT_EQ(kp::services().queued[0].queue, "done");
	EXPECT_EQ(g_lunRsps, 0u);

	g_lunTimerResult = -1;
	REQ_S a = abortFor(0, 200, 8);
	EXPECT_EQ(lunHandleAbortCmdReqOnWorkCtrl(&a, &g_lunCtrls[0]), 0);
	EXPECT_EQ(a.result, LUN_RESULT_BUSY);
	EXPECT_EQ(g_lunReturnAll, 1u);

	// The next allocation fails. This is the one case here that returns -1; the timer failure
	// above returns 0 with a busy result.
	kp::services().allocFailures = 1;
	REQ_S b = abortFor(0, 300, 8);
	EXPECT_EQ(lunHandleAbortCmdReqOnWorkCtrl(&b, &g_lunCtrls[0]), -1);
	EXPECT_EQ(kp::logCount("Alloc req for add abort list failed .LUN id(0), LBA(300)"), 1);
}

TEST_F(Lun, AbortLogLinesAreLimited)
{
	// With no room at all, every command is refused and reaches the limited message.
	g_lunMaxHandleAbortCmdNum = 0;
	for (int i = 0; i < 3; ++i) {
		REQ_S a = abortFor(0, 100 + i, 1);
		lunHandleAbortCmdReqOnWorkCtrl(&a, &g_lunCtrls[0]);
	}
	EXPECT_EQ(kp::logCount("Can not handle new abort cmd over max capacity"), 1);
	// Just enough for one more line to pass the limit.
	jiffies += 45000;
	REQ_S a = abortFor(0, 100, 1);
	lunHandleAbortCmdReqOnWorkCtrl(&a, &g_lunCtrls[0]);
	EXPECT_EQ(kp::logCount("Can not handle new abort cmd over max capacity"), 2);
	// The counter takes in all four refusals, including the two whose log line was dropped.
	EXPECT_EQ(atomic_read(&g_singleCounter[LUN_CNT_ABORT_OVER_CAPACITY]), 4);
}

TEST_F(Lun, WritesAreRoutedToTheNextLayer)
{
	struct Case {
		const char *what;
		u32 opcode;
		u32 rssFlag;
		u32 lunFlags;
		u8 bypass, raw;
		s32 rc;
		u32 *counter;
	};
	// Only its address is used, to mark the cases that go to the pair. The real count is an atomic
	// in g_singleCounter, which a plain u32 pointer can't stand for.
	u32 pairSends = 0;
	// A repair write reaches the pair with LUN_FLAG_PAIR_A, while a write with rssFlag needs
	// LUN_FLAG_PAIR_B and otherwise goes to the cache. A raw value of 2 is also cache, so raw
	// isn't a plain yes or no.
	const Case cases[] = {
		{"repair write, pair", LUN_OPC_RSS_REPAIR_WRITE, 0, LUN_FLAG_PAIR_A, 0, 0, 0, &pairSends},
		{"repair write, no pair", LUN_OPC_RSS_REPAIR_WRITE, 0, 0, 0, 0, -1, nullptr},
		{"rss write, pair bit 5", 1, 1, LUN_FLAG_PAIR_B, 0, 0, 0, &pairSends},
		{"rss write, pair bit 4 only", 1, 1, LUN_FLAG_PAIR_A, 0, 0, 0, &g_lunCacheWrites},
		{"scsi command", LUN_OPC_SCSI_CMD, 0, 0, 0, 0, 0, &g_lunScsiCmds},
		{"bypass", 1, 0, 0, 1, 0, 0, &g_lunBypassWrites},
		{"raw", 1, 0, 0, 0, 1, 0, &g_lunRawWrites},
		{"cache", 1, 0, 0, 0, 2, 0, &g_lunCacheWrites},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		lun_standin_init();
		g_lunCtrls[1].flags = c.lunFlags;
		g_lunCtrls[1].bypass = c.bypass;
		g_lunCtrls[1].raw = c.raw;
		// The counters run on from case to case, so each case checks for a step of one, not for a
		// total.
		u32 before = c.counter == &pairSends ? static_cast<u32>(atomic_read(&g_singleCounter[LUN_CNT_SENT_TO_PAIR]))
						       : (c.counter ? *c.counter : 0);
		REQ_S *w = hostWrite(1, 10, 1);
		w->opcode = c.opcode;
		w->rssFlag = c.rssFlag;
		EXPECT_EQ(devLunGenWriteIoForNextLayer(w), c.rc);
		if (c.counter == &pairSends) {
			EXPECT_EQ(static_cast<u32>(atomic_read(&g_singleCounter[LUN_CNT_SENT_TO_PAIR])), before + 1);
		} else if (c.counter != nullptr) {
			EXPECT_EQ(*c.counter, before + 1);
		}
	}
}

TEST_F(Lun, WriteToThePairIsMarkedAndQueued)
{
	g_lunCtrls[1].flags = LUN_FLAG_PAIR_B;
	REQ_S *w = hostWrite(1, 10, 4, 33);
	w->rssFlag = 6;
	w->pairOpcode = LUN_OPC_PAIR_WRITE;
	EXPECT_EQ(devLunGenWriteIoForNextLayer(w), 0);
	EXPECT_EQ(g_lunPairIo.opcode, LUN_OPC_PAIR_WRITE);
	EXPECT_EQ(g_lunPairIo.sn, 33u);
	EXPECT_EQ(g_lunPairIo.rssFlag, 0u);  // carried only with flag bit 1
	EXPECT_TRUE(w->flag & LUN_REQ_SENT_TO_PAIR);
	EXPECT_EQ(w->sentToPair, 1);
	EXPECT_EQ(w->statStep, 10u);
	EXPECT_NE(w->startNs, 0u);
	ASSERT_EQ(kp::services().queued.size(), 1u);
	EXPECT_EQ(kp::services().queued[0].item, &g_lunPairIo);

	// Sent by a direct call with the done queue flag, the write isn't marked as sent to the pair,
	// and its rssFlag is now carried over.
	REQ_S *viaDone = hostWrite(1, 10, 4);
	viaDone->flag = LUN_REQ_DONE_QUEUE | LUN_REQ_RSS_FLAG;
	viaDone->rssFlag = 6;
	EXPECT_EQ(genPairIoSendForWritePatch(viaDone), 0);
	EXPECT_EQ(viaDone->sentToPair, 0);
	EXPECT_EQ(g_lunPairIo.rssFlag, 6u);

	// Whatever the pair layer's error code is, the caller sees -1.
	g_lunPairResult = -2;
	EXPECT_EQ(genPairIoSendForWritePatch(w), -1);
	EXPECT_EQ(kp::logCount("Generate pair req to write failed. LUN id(1)"), 1);
}

TEST_F(Lun, InvalidLunIdGoesToTheBugHandler)
{
	REQ_S *w = hostWrite(9, 10, 4);
	EXPECT_EQ(devLunGenWriteIoForNextLayer(w), -1);
	EXPECT_EQ(g_bugCalls, 1);
	EXPECT_EQ(g_bugAssertion, "(devLunId < g_maxLunNumber)");
	EXPECT_EQ(kp::logCount("Vols bug handle: Invalid LUN ID(9), max LUN ID(4)"), 1);
	// At most once per 150000 jiffies at each place.
	EXPECT_EQ(devLunGenWriteIoForNextLayer(w), -1);
	// The repeated call still fails, but the handler isn't called again within the limit.
	EXPECT_EQ(g_bugCalls, 1);
	EXPECT_EQ(genPairIoSendForWritePatch(w), -1);
	// The other function has a limit of its own, so its first report gets through.
	EXPECT_EQ(g_bugCalls, 2);
	EXPECT_EQ(kp::logCount("Vols bug handle: Invalid LUN ID(9), max LUN ID(4), IO LBA(10), len(4), IO flag(0), req("), 1);
	jiffies += 150000;
	EXPECT_EQ(devLunGenWriteIoForNextLayer(w), -1);
	EXPECT_EQ(g_bugCalls, 3);

	// The id is in range but the LUN has no control structure. That is reported as a bug, and the
	// I/O counts as not aborted.
	g_lunCtrlPresent[2] = false;
	EXPECT_FALSE(isHostIoAbort(2, 0, 1));
	EXPECT_EQ(g_bugAssertion, "NULL != lunCtrl");
}

TEST_F(Lun, RemoteSglOnlyWithinTheNodeGroup)
{
	REQ_S *r = hostWrite(0, 0, 1);
	r->dstCtrlId = 3;
	// No group method: every node counts as group 0.
	EXPECT_TRUE(isCacheNeedRemoteSgl(r));
	// The plus sign turns the lambda into a plain function pointer, which the cast needs. Nodes 2
	// and 3 form group 1, node 4 is in group 2 and node 16 in group 8.
	registerIntfMethod("SysCtrlIntf", "getNodeGroupId", reinterpret_cast<void *>(+[](u16 nid) -> u32 { return nid / 2; }));
	// Drops the result of the earlier lookup, or the method just registered would not be looked
	// for.
	g_lunEventSvcIntf = {};
	kp::services().localNid = 2;
	EXPECT_TRUE(isCacheNeedRemoteSgl(r));
	r->dstCtrlId = 4;
	EXPECT_FALSE(isCacheNeedRemoteSgl(r));
	r->dstCtrlId = 16;
	EXPECT_FALSE(isCacheNeedRemoteSgl(r));
	r->dstCtrlId = 3;
	// Node 3 is in the local group again, so each flag alone is what refuses it.
	for (u8 bit : {LUN_REQ_DONE_QUEUE, LUN_REQ_RSS_FLAG, LUN_REQ_ZQB_IO}) {
		r->flag = bit;
		EXPECT_FALSE(isCacheNeedRemoteSgl(r));
	}
}

TEST_F(Lun, DebugSwitchDumpsRequests)
{
	g_lunIoDebugSwitch = 1;
	addAbort(0, 100, 8);
	EXPECT_EQ(kp::logCount("info in Add abort cmd to list part"), 5);
}

}  // namespace
