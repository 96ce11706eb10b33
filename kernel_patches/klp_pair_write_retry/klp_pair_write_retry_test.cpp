// The slave-write deadline and retry patch against the pair stand-in: the
// deadline rules, the settings refresh, the retry decision, the vnode bitmap,
// the slave-write paths with methods missing, and the console commands.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pair/pair.h"

#include <gtest/gtest.h>

extern "C" {
// These prototypes are repeated by hand. With C linkage the linker does not compare parameter
// types, so a changed signature in the patch must be copied here or the calls go wrong without a
// link error.
int kp_patch_bind(void);
extern u8 g_VcInterrptFlag;
extern u32 g_repvcConfSlaveTimeout;
extern s32 g_ReadCstCount;
bool GetVcInterruptFlag(void);
u32 getPairDwTimeoutFromConfig(void);
s32 writePairDwTimeoutConfigRm(u32 value);
void PAIR_MML_pairIoTimeoutProc(PAIR_MML_ARGS_S *args);
void sendFinishAbortBeforeTrans(PAIR_REQ_S *req);
void pairFinishAbortReqChildDone(REQ_S *parent, REQ_S *child);
}

namespace {

// The clock the tests run at, in milliseconds. Starts and deadlines are offsets from it, and it is
// far above the largest offset subtracted, so the unsigned times do not wrap.
constexpr u64 kNow = 1000000;
const char *const kTaskFile = "/startup_disk/conf/conf_local/task_ctrl.ini";

// Methods a test puts into the registry.
bool g_aborted;
// SetUp puts back only some of these knobs. g_volumeId, g_vnodeBase, g_copyTimeout and g_genIo
// keep their values from test to test, so a test that changes g_vnodeBase has to restore it
// itself.
u64 g_volumeId = 77;
s32 g_volumeRc;
u32 g_copies;
u32 g_copyTimeout;
s32 g_vnodeRc;
u16 g_vnodeBase = 3;
bool g_isFs;
u32 g_genCalls;
// A copy by value, so a test can still read the fields after the sender has returned.
GENIO_S g_genIo;
GENIO_S g_genOut;
bool g_genFails;

bool isLunIoAbort(u32, u64, u32) { return g_aborted; }
// Stores the id even when it returns an error, so a caller has to look at the return code and not
// at *v.
s32 getLunDataVolumeId(u32, u64 *v) { *v = g_volumeId; return g_volumeRc; }
// Calls done before it returns, so the page-done handler runs inside the sender's own call, and it
// passes a null page list. That is why copies made through it are also counted as completions
// without pages.
s32 copyWritePages(void *, u32, void *target, u32, u32 timeout, pair_page_done_fn done, void *ctx, u32, const char *, u32)
{
	g_copies++;
	g_copyTimeout = timeout;
	done(nullptr, ctx);  // the copy completes at once
	(void)target;
	return 0;
}
bool isInnerFsExist(u32) { return g_isFs; }
// Serves as both getLunVNode and getFsVNode. With the base at 3, id 1 gives vnode 4 and id 2 gives
// vnode 5.
s32 vnodeOf(u32 id, u16 *v) { *v = static_cast<u16>(g_vnodeBase + id); return g_vnodeRc; }
// Node 0 gives vnode 10 and node 1 gives vnode 11. Node 0xFFFF gives error -7, and the 99 stored
// with it must not reach a bitmap.
s32 vnodeByNode(u16 node, u16 *v) { *v = static_cast<u16>(node == 0xFFFF ? 99 : node + 10); return node == 0xFFFF ? -7 : 0; }
u16 peerNid() { return 1; }
// Returns g_genOut rather than the request it was given, so a test can tell that what gets queued
// is the result of this call.
GENIO_S *genAbortIo(GENIO_S *io)
{
	g_genCalls++;
	g_genIo = *io;
	return g_genFails ? nullptr : &g_genOut;
}

class Pair : public ::testing::Test {
public:
	// Each test starts with an empty set of methods and a request that has time left. A test
	// registers just what its path needs, so what it leaves out is part of what it checks.
	void SetUp() override
	{
		kp::reset();
		// A fatal failure here makes gtest skip the test body, so no test runs against functions
		// that were not bound.
		ASSERT_EQ(kp_patch_bind(), 0);
		pair_standin_init();
		g_RepLunObjIntf = {};
		g_ReppagePoolIntf = {};
		g_RepfsSysIntf = {};
		g_RepvNodeIntf = {};
		g_RepsysCtrlIntf = {};
		g_VcInterrptFlag = 0;
		g_repvcConfSlaveTimeout = 23000;
		g_ReadCstCount = 0;
		g_stopBkgrdLog = 0;
		g_pairMergeCalls = g_pairEmergencyCalls = g_pairInnerFails = 0;
		g_pairSyncPageDone = g_pairSyncPageDoneNoPages = g_pairTransPageDone = 0;
		g_pairObjsetPageDone = g_pairSglAllocs = g_pairListFinished = g_pairCallbackDone = 0;
		g_pairEmergency = false;
		g_aborted = false;
		g_volumeRc = 0;
		g_copies = 0;
		g_vnodeRc = 0;
		g_isFs = false;
		g_genCalls = 0;
		g_genFails = false;
		kp::services().ms = kNow;

		lun = {};
		// Below 10000, so the deadline is simply start + 5000, which is kNow + 4900 with the start
		// set below. The source deadline 60 s ahead plays no part in that rule.
		lun.userTime = 5000;
		src = {};
		src.deadline = kNow + 60000;
		src.len = 4096;
		req = {};
		req.opcode = PAIR_OPC_WRITE_SLAVE;
		req.objId = 0x500000007ULL;
		req.lba = 100;
		req.len = 8;
		req.srcReq = &src;
		req.lun = &lun;
		req.retry.start = kNow - 100;
		req.retry.transStart = kNow - 100;
		// A zeroed list head holds null pointers. It has to point at itself before anything walks
		// the list or adds to it.
		INIT_LIST_HEAD(&req.chain);
		INIT_LIST_HEAD(&req.innerList);
	}
	// Runs after each test, early returns and failures included, so a path that leaves a lock held
	// is caught in the test that took it.
	void TearDown() override { EXPECT_EQ(kp_user_locks_held(), 0); }

	// Registers the methods these tests use except getFsWorkController, which the one object-set
	// test that needs it adds itself.
	void registerAll()
	{
		// The cast to void * drops the signature, so the compiler cannot notice when a fake above
		// no longer matches the type the patch calls it through. Change both together.
		registerIntfMethod("lunSvcOp", "isLunIoAbort", reinterpret_cast<void *>(isLunIoAbort));
		registerIntfMethod("LunObjIntf", "getLunDataVolumeId", reinterpret_cast<void *>(getLunDataVolumeId));
		registerIntfMethod("LunObjIntf", "genLunScsiAbortHostWriteIo", reinterpret_cast<void *>(genAbortIo));
		registerIntfMethod("LunObjIntf", "getLunVNode", reinterpret_cast<void *>(vnodeOf));
		registerIntfMethod("pagePoolIntf", "copyWritePagesToWriteTimeOut", reinterpret_cast<void *>(copyWritePages));
		registerIntfMethod("FS_INTF", "isInnerFsExist", reinterpret_cast<void *>(isInnerFsExist));
		registerIntfMethod("FS_INTF", "getFsVNode", reinterpret_cast<void *>(vnodeOf));
		registerIntfMethod("VnodeIntf", "getVnodeByHomeWorkNode", reinterpret_cast<void *>(vnodeByNode));
		registerIntfMethod("SysCtrlIntf", "getPeerNid", reinterpret_cast<void *>(peerNid));
	}
	// Changes only the stored setting. The variable in memory follows when procLogBackground next
	// reads the settings.
	void setTimeout(const char *value) { kp::services().config[{"", "PERFORMANCE_DEFAULT", "PairDwTimeout"}] = value; }
	void setSwitch(const char *value) { kp::services().config[{kTaskFile, "TASK_LIST", "TASK_VC_DISCONNECT_FLAG"}] = value; }

	PAIR_LUN_S lun{};
	PAIR_SRC_REQ_S src{};
	PAIR_REQ_S req{};
};

struct DeadlineCase {
	const char *what;
	bool vc;
	u32 conf;
	u32 userTime;
	// Absolute times on the same scale as the start passed in, unlike the relative srcDeadline of
	// RetryCase.
	u64 srcDeadline;
	u64 expect;
};

TEST_F(Pair, DeadlineOfASlaveWrite)
{
	const u64 s = 100000;
	// From 10000 ms up two candidates compete: start + user time - 7000, and source deadline -
	// 5000. In the second row that is s + 3000 against s + 45000, and the smaller wins. Above 30 s
	// the larger wins: s + 33000 against s + 5000. At 30 s with the switch on and a configured
	// value of at least 23000, that value replaces the user side and the larger wins, so 40000
	// against 15000 gives s + 40000.
	const DeadlineCase cases[] = {
		{"short user time: start + user time", false, 23000, 9999, s + 1000, s + 9999},
		{"10 s: the smaller, user side", false, 23000, 10000, s + 50000, s + 3000},
		{"10 s: the smaller, source side", false, 23000, 10000, s + 6000, s + 1000},
		{"30 s, switch off", false, 40000, 30000, s + 60000, s + 23000},
		{"30 s, switch on, 40 s: the larger, user side", true, 40000, 30000, s + 20000, s + 40000},
		{"30 s, switch on, 40 s: the larger, source side", true, 40000, 30000, s + 90000, s + 85000},
		{"30 s, switch on, 23 s is used", true, 23000, 30000, s + 10000, s + 23000},
		{"30 s, switch on, 22999 is not", true, 22999, 30000, s + 60000, s + 23000},
		{"29999 ms, switch on: no adjustment", true, 40000, 29999, s + 60000, s + 22999},
		{"above 30 s: the larger", false, 23000, 40000, s + 10000, s + 33000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_VcInterrptFlag = c.vc;
		g_repvcConfSlaveTimeout = c.conf;
		EXPECT_EQ(getWriteSlaveDeadline(c.userTime, c.srcDeadline, s), c.expect);
	}
}

TEST_F(Pair, SettingsAreReadOnTheFirstTickAndEveryThirtieth)
{
	// The counter starts at 0, so the first tick already reads the settings and leaves it at 1.
	setSwitch("1");
	setTimeout("40000");
	procLogBackground();
	EXPECT_EQ(g_VcInterrptFlag, 1);
	EXPECT_EQ(g_repvcConfSlaveTimeout, 40000u);
	EXPECT_EQ(kp::logCount("VC_CFG: change disconnect flag from (0) to (1)."), 1);

	setSwitch("0");
	setTimeout("50000");
	for (int i = 1; i < 30; ++i)
		procLogBackground();
	// These 29 ticks took the counter from 1 to 30 without a read, so the first values still hold.
	EXPECT_EQ(g_VcInterrptFlag, 1);
	// A stopped background log does not count its ticks.
	g_stopBkgrdLog = 1;
	procLogBackground();
	EXPECT_EQ(g_ReadCstCount, 30);
	g_stopBkgrdLog = 0;
	procLogBackground();
	// The counter stood at 30, a multiple of thirty, so this tick reads again and moves it on to
	// 31.
	EXPECT_EQ(g_VcInterrptFlag, 0);
	EXPECT_EQ(g_repvcConfSlaveTimeout, 50000u);
	EXPECT_EQ(g_ReadCstCount, 31);
}

TEST_F(Pair, TimeOutBelowTheFloorIsIgnored)
{
	const struct {
		const char *text;
		// 23000 itself is accepted, while 22999 leaves the 40000 already in memory. Hexadecimal
		// text is converted too: 0x5DC0 is 24000.
		u32 expect;
	} cases[] = {{"23000", 23000}, {"22999", 40000}, {"0x5DC0", 24000}, {"23001", 23001}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		g_repvcConfSlaveTimeout = 40000;
		g_ReadCstCount = 0;
		setTimeout(c.text);
		procLogBackground();
		EXPECT_EQ(g_repvcConfSlaveTimeout, c.expect);
	}
}

TEST_F(Pair, TimeOutThatDoesNotConvertKeepsTheDefault)
{
	// Read as all ones it used to become a time-out of about 49.7 days.
	for (const char *text : {"abc", "4294967295", "99999999999", ""}) {
		SCOPED_TRACE(text);
		kp::services().log.clear();
		setTimeout(text);
		EXPECT_EQ(getPairDwTimeoutFromConfig(), 23000u);
		EXPECT_EQ(kp::logCount("is not a number, keep (23000)."), 1);
		// Set to something other than the default, to show that bad text puts 23000 in memory
		// instead of leaving the current value alone.
		g_repvcConfSlaveTimeout = 30000;
		g_ReadCstCount = 0;
		procLogBackground();
		EXPECT_EQ(g_repvcConfSlaveTimeout, 23000u);
	}
	kp::services().config.clear();
	// A setting that is absent gives the default as well, but by the normal path and with its own
	// log line.
	EXPECT_EQ(getPairDwTimeoutFromConfig(), 23000u);
	EXPECT_EQ(kp::logCount("get pair double write timeout(23000),readret(0)."), 1);
}

TEST_F(Pair, SwitchIsOnlyTheValueOne)
{
	// With no setting stored the switch counts as off, and the failed read is logged.
	EXPECT_FALSE(GetVcInterruptFlag());
	EXPECT_EQ(kp::logCount("VC: Get VC disconnect info failed."), 1);
	setSwitch("1");
	EXPECT_TRUE(GetVcInterruptFlag());
	setSwitch("2");
	EXPECT_FALSE(GetVcInterruptFlag());
	// The text is compared as a number, not as a string, so a hexadecimal one also turns the
	// switch on.
	setSwitch("0x1");
	EXPECT_TRUE(GetVcInterruptFlag());
}

TEST_F(Pair, BackgroundTickStartsAMergeOnlyWhenNoneRuns)
{
	g_LogMgrInfo.leftToMerge = 3;
	g_LogMgrInfo.mergeRunning = 1;
	procLogBackground();
	EXPECT_EQ(g_pairMergeCalls, 0u);
	g_LogMgrInfo.mergeRunning = 0;
	procLogBackground();
	EXPECT_EQ(g_pairMergeCalls, 1u);
	procLogBackground();  // nothing left
	EXPECT_EQ(g_pairMergeCalls, 1u);
}

// One row of the retry decision. sinceTrans and sinceStart are ages in milliseconds, subtracted
// from kNow to give the two start times.
struct RetryCase {
	const char *what;
	s32 result;
	u32 pairType;
	bool vc;
	u64 srcDeadline;  // relative to now
	u32 noRetry;
	bool aborted;
	u32 hang;
	u64 sinceTrans;
	u64 sinceStart;
	bool retry;
};

TEST_F(Pair, RetryDecision)
{
	// With a user time of 9000, an age of 9000 puts the deadline exactly at now, which counts as
	// passed; 8999 leaves one millisecond and still retries. Both hanging-link rows have 5500 ms
	// left, so the deadline does not decide them: the age of the transfer does, with 50 refused
	// and 100 allowed.
	const RetryCase cases[] = {
		{"not busy", 0x1, 0, false, 60000, 0, false, 0, 100, 100, false},
		{"busy with time left", PAIR_RESULT_BUSY, 0, false, 60000, 0, false, 0, 100, 100, true},
		{"deadline passed", PAIR_RESULT_BUSY, 0, false, 60000, 0, false, 0, 100, 9000, false},
		{"deadline just ahead", PAIR_RESULT_BUSY, 0, false, 60000, 0, false, 0, 100, 8999, true},
		{"active-active, no-retry", PAIR_RESULT_BUSY, 9, false, 60000, 1, false, 0, 100, 100, false},
		{"active-active, aborted, switch off", PAIR_RESULT_BUSY, 9, false, 60000, 0, true, 0, 100, 100, false},
		{"active-active, aborted, switch on", PAIR_RESULT_BUSY, 9, true, 60000, 0, true, 0, 100, 100, true},
		{"hanging link, fresh transfer, long cost", PAIR_RESULT_BUSY, 9, false, 60000, 0, false, 1, 50, 3500, false},
		{"hanging link, old transfer", PAIR_RESULT_BUSY, 9, false, 60000, 0, false, 1, 100, 3500, true},
		{"other pair with abort: not asked", PAIR_RESULT_BUSY, 0, false, 60000, 0, true, 1, 50, 3500, true},
	};
	registerAll();
	lun.userTime = 9000;  // deadline: start + 9000
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_VcInterrptFlag = c.vc;
		g_aborted = c.aborted;
		lun.desc.pairType = c.pairType;
		lun.desc.noRetry = c.noRetry;
		lun.desc.hang = c.hang;
		src.deadline = kNow + c.srcDeadline;
		// Clears the stop mark and retry count of the row before, as the same request is used for
		// all rows.
		req.retry = {};
		req.retry.transStart = kNow - c.sinceTrans;
		req.retry.start = kNow - c.sinceStart;
		req.retry.hpcCnt = 1;
		PAIR_RSP_S rsp{c.result};
		EXPECT_EQ(pairWriteSlaveRetry(&req, &rsp), c.retry);
		if (c.result == PAIR_RESULT_BUSY) {
			// A refused busy result must carry the give-up mark. For other results only the
			// unchanged retry count is checked.
			EXPECT_EQ(req.retry.stopMark, c.retry ? 0 : PAIR_STOP_GIVE_UP);
		}
		EXPECT_EQ(req.retry.retryCnt, c.retry ? 1u : 0u);
	}
}

TEST_F(Pair, RetryRaisesToHighPriorityOnceAndCountsHangs)
{
	PAIR_RSP_S rsp{PAIR_RESULT_BUSY};
	g_pairEmergency = true;
	req.retry.transStart = kNow - 3000;  // more than 2800 ms on the way
	EXPECT_TRUE(pairWriteSlaveRetry(&req, &rsp));
	EXPECT_EQ(req.opcode, PAIR_OPC_HIGH_PRIORITY_WRITE);
	EXPECT_EQ(atomic_read(&lun.hpcCount), 1);
	EXPECT_EQ(req.retry.hangCnt, 1);
	EXPECT_EQ(kp::logCount("Retry(0) hwrite:"), 1);
	// Once raised, later retries go out as the follow-up opcode.
	EXPECT_TRUE(pairWriteSlaveRetry(&req, &rsp));
	EXPECT_EQ(req.opcode, PAIR_OPC_RETRY_AFTER_HIGH_PRIORITY);
	// The second retry does not ask about the emergency again, since the request has already been
	// raised.
	EXPECT_EQ(g_pairEmergencyCalls, 1u);

	// Twenty high-priority writes in flight: the next stays low.
	PAIR_REQ_S other = req;
	// The copy carries the state of a request already raised, so its opcode and hpcCnt are put
	// back to make it a first-time candidate.
	other.opcode = PAIR_OPC_WRITE_SLAVE;
	other.retry.hpcCnt = 0;
	atomic_set(&lun.hpcCount, 20);
	EXPECT_TRUE(pairWriteSlaveRetry(&other, &rsp));
	EXPECT_EQ(other.opcode, PAIR_OPC_WRITE_SLAVE);
	EXPECT_EQ(kp::logCount(") lwrite:"), 1);
}

TEST_F(Pair, VnodeBitmapOfBigCard)
{
	registerAll();
	u8 bitmap[VNODE_BITMAP_BITS / 8] = {};
	u32 ids[] = {1, 2};
	EXPECT_EQ(getVnodeBitMap(ids, 2, bitmap), 0);
	// Vnodes 4 and 5 are bits 4 and 5 of the first byte.
	EXPECT_EQ(bitmap[0], (1 << 4) | (1 << 5));
	g_vnodeBase = 63;  // vnode 65 is past the tasks there are
	EXPECT_EQ(getVnodeBitMap(ids, 2, bitmap), -1);
	EXPECT_EQ(kp::logCount("Failed to merge log to dcl because of no task resource."), 1);
	// Restored by hand, because SetUp does not do it and later tests count on 3.
	g_vnodeBase = 3;
	g_vnodeRc = -5;
	EXPECT_EQ(getVnodeBitMap(ids, 2, bitmap), -5);
	EXPECT_EQ(kp::logCount("Failed to get vNode of ds(1)."), 1);
}

TEST_F(Pair, VnodeBitmapWithMethodsMissingFails)
{
	u8 bitmap[VNODE_BITMAP_BITS / 8] = {};
	// The methods are looked up as they are needed: first the question whether the id is a file
	// system, then the vnode method for that answer. getLunVNode is never registered here, and the
	// last call still succeeds through getFsVNode.
	u32 ids[] = {1};
	// No isInnerFsExist.
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), -1);
	// No getLunVNode.
	registerIntfMethod("FS_INTF", "isInnerFsExist", reinterpret_cast<void *>(isInnerFsExist));
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), -1);
	// No getFsVNode.
	g_isFs = true;
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), -1);
	// The three failed calls have left the bitmap untouched.
	for (u8 b : bitmap)
		EXPECT_EQ(b, 0);
	registerIntfMethod("FS_INTF", "getFsVNode", reinterpret_cast<void *>(vnodeOf));
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), 0);
}

TEST_F(Pair, VnodeBitmapOfSmallCard)
{
	kp::services().linked = 2;
	kp::services().localNid = 0;
	u8 bitmap[VNODE_BITMAP_BITS / 8] = {};
	// On this card type the bits come from the local and peer nodes, so an empty id list is valid.
	// The first failure is the local lookup, as its method is not registered yet.
	EXPECT_EQ(getVnodeBitMap(nullptr, 0, bitmap), -1);
	EXPECT_EQ(kp::logCount("Local nid to vnode failed!nid(0), type(2), return(-1)"), 1);
	registerIntfMethod("VnodeIntf", "getVnodeByHomeWorkNode", reinterpret_cast<void *>(vnodeByNode));
	// Without getPeerNid the peer is 0xFFFF, which has no vnode.
	EXPECT_EQ(getVnodeBitMap(nullptr, 0, bitmap), -7);
	EXPECT_EQ(kp::logCount("Peer nid to vnode failed!nid(65535), type(2), return(-7)"), 1);
	registerIntfMethod("SysCtrlIntf", "getPeerNid", reinterpret_cast<void *>(peerNid));
	// Cleared so that both bits checked below must come from the successful call.
	memset(bitmap, 0, sizeof(bitmap));
	EXPECT_EQ(getVnodeBitMap(nullptr, 0, bitmap), 0);
	EXPECT_EQ(bitmap[1], (1 << 2) | (1 << 3));  // vnodes 10 and 11
}

TEST_F(Pair, SyncWriteWithoutDataVolumeMethodGivesUp)
{
	// The copy method is present, so the data volume lookup alone is what fails.
	registerIntfMethod("pagePoolIntf", "copyWritePagesToWriteTimeOut", reinterpret_cast<void *>(copyWritePages));
	sendPairSyncWriteReq(&req);
	EXPECT_EQ(req.result, PAIR_RESULT_WRITE_NOT_ISSUED);
	EXPECT_EQ(req.retry.stopMark, PAIR_STOP_GIVE_UP);
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(kp::services().repBack[PAIR_CNT_SLAVE_BACK], -1);
	EXPECT_EQ(kp::logCount("Get data volume id failed. objId("), 1);
	// No request may stay allocated on a failure path. The same check closes many of the tests
	// below.
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(Pair, SyncWriteWithoutPageCopyMethodTakesTheNoTimePath)
{
	registerIntfMethod("LunObjIntf", "getLunDataVolumeId", reinterpret_cast<void *>(getLunDataVolumeId));
	sendPairSyncWriteReq(&req);
	EXPECT_EQ(kp::logCount("No time for write slave LUN."), 1);
	// The missing method ends in the page-done handler with no pages; the source request is not
	// finished directly, unlike when the data volume lookup fails.
	EXPECT_EQ(g_pairSyncPageDoneNoPages, 1u);
	EXPECT_EQ(src.finished, 0u);
	EXPECT_EQ(kp::services().reqsLive, 0);
	// With the pages already attached the method is not needed.
	int pages = 0;
	req.sgl = &pages;
	req.retry.pagesReady = 1;
	sendPairSyncWriteReq(&req);
	// This counter takes in completions with and without pages. It rises to 2 while the one for
	// missing pages stays at 1, so the attached pages were passed on.
	EXPECT_EQ(g_pairSyncPageDone, 2u);
	EXPECT_EQ(g_pairSyncPageDoneNoPages, 1u);
}

TEST_F(Pair, SyncWriteCopiesPagesWithTheTimeLeft)
{
	registerAll();
	lun.userTime = 9000;  // deadline start + 9000: 8900 ms left
	sendPairSyncWriteReq(&req);
	EXPECT_EQ(g_copies, 1u);
	// The copy takes whole seconds: 8900 / 1000 is 8, plus one is 9. The extra second keeps the
	// rounding down from cutting the time short.
	EXPECT_EQ(g_copyTimeout, 9u);
	EXPECT_EQ(g_pairSyncPageDone, 1u);
	EXPECT_EQ(g_pairSyncPageDoneNoPages, 1u);  // the stand-in copy hands no pages
	EXPECT_EQ(kp::services().repStart[PAIR_CNT_SLAVE_START], 1);
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(Pair, SyncWritePastTheDeadlineGivesUpOnlyInStateOne)
{
	registerAll();
	// With a user time of 5000 the deadline is now 1000 ms in the past.
	req.retry.start = kNow - 6000;
	// The extra 0x8 bit does not stop this from counting as state one.
	req.retry.state = 1 | 0x8;
	sendPairSyncWriteReq(&req);
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(kp::logCount("up to deadline"), 1);
	req.retry.state = 2;
	sendPairSyncWriteReq(&req);
	// Still 1 from the first call: in state 2 the write ends through the page-done handler without
	// pages instead of finishing the source request.
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(g_pairSyncPageDoneNoPages, 1u);
}

TEST_F(Pair, TransWriteWithoutMethodsFailsBeforeCounting)
{
	EXPECT_EQ(sendVcPairTransWriteReq(&req), -1);
	EXPECT_EQ(kp::logCount("Get data volume id failed when trans write"), 1);
	registerIntfMethod("LunObjIntf", "getLunDataVolumeId", reinterpret_cast<void *>(getLunDataVolumeId));
	EXPECT_EQ(sendVcPairTransWriteReq(&req), -1);
	EXPECT_EQ(kp::logCount("No time for alloc write page when trans write"), 1);
	// Both lookups come before the counters are raised. If a count went up first, a failed send
	// would leave the source request waiting for a completion that never comes.
	EXPECT_EQ(atomic_read(&src.outstanding[0]), 0);
	EXPECT_EQ(atomic_read(&src.outstanding[1]), 0);
	EXPECT_TRUE(kp::services().repStart.empty());
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(Pair, TransWriteCountsAndCopies)
{
	registerAll();
	EXPECT_EQ(sendVcPairTransWriteReq(&req), 0);
	EXPECT_EQ(atomic_read(&src.outstanding[0]), 1);
	EXPECT_EQ(atomic_read(&src.outstanding[1]), 1);
	EXPECT_EQ(kp::services().repStart[PAIR_CNT_SLAVE_START], 1);
	EXPECT_EQ(kp::services().repStart[PAIR_CNT_TRANS_START], 1);
	EXPECT_EQ(g_copyTimeout, 61u);  // switch off: the source's 60000 ms, in seconds, plus one
	EXPECT_EQ(g_pairTransPageDone, 1u);
	// Switch off and less than 5 s to the source deadline: no time.
	src.deadline = kNow + 4000;
	EXPECT_EQ(sendVcPairTransWriteReq(&req), -1);
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(Pair, FinishAbortBeforeTransfer)
{
	registerAll();
	// The abort path is taken only with the switch on, as the last step of this test shows.
	g_VcInterrptFlag = 1;
	sendFinishAbortBeforeTrans(&req);
	EXPECT_EQ(kp::logCount("lun io is not aborted"), 1);
	EXPECT_EQ(g_genCalls, 0u);

	g_aborted = true;
	req.sn = 99;
	sendFinishAbortBeforeTrans(&req);
	ASSERT_EQ(kp::services().queued.size(), 1u);
	// What is queued is the I/O the method returned, not the request handed to it.
	EXPECT_EQ(kp::services().queued[0].item, &g_genOut);
	EXPECT_EQ(g_genIo.opcode, PAIR_OPC_FINISH_ABORT);
	EXPECT_EQ(g_genIo.sn, 99u);
	EXPECT_EQ(g_genIo.flag1, 1);
	EXPECT_EQ(g_genIo.flag3, 0);
	// The child's completion completes the child and then the callback request.
	REQ_S *cb = static_cast<REQ_S *>(g_genIo.owner);
	EXPECT_EQ(cb->childDone, pairFinishAbortReqChildDone);
	REQ_S *child = allocReq(nullptr, 200, "test", 0);
	child->ops = &g_pairCallbackReqOps;
	child->result = -3;
	cb->childDone(cb, child);
	// One completion for the child and one for the callback request. Both are released by it, so
	// neither may be touched after this.
	EXPECT_EQ(g_pairCallbackDone, 2u);
	EXPECT_EQ(kp::logCount("Finish abort alloc req failed result (-3)"), 1);
	EXPECT_EQ(kp::services().reqsLive, 0);

	// No I/O made: the callback request is released.
	g_genFails = true;
	sendFinishAbortBeforeTrans(&req);
	EXPECT_EQ(kp::logCount("Gen lun io fail;"), 1);
	EXPECT_EQ(kp::services().reqsLive, 0);
	// With the switch off nothing is asked.
	g_VcInterrptFlag = 0;
	sendFinishAbortBeforeTrans(&req);
	// One call succeeded and one failed. Neither the request that was not aborted nor the one with
	// the switch off reached the method.
	EXPECT_EQ(g_genCalls, 2u);
}

TEST_F(Pair, ObjsetWriteMakesOneInnerIoPerChainedRequest)
{
	// The unary plus turns the lambda into a plain function pointer, which the cast needs.
	registerIntfMethod("FS_INTF", "getFsWorkController", reinterpret_cast<void *>(+[](u32, u32 *w) { *w = 1; return 0; }));
	// All ones marks the work controller as not known yet, so the send looks it up and stores the
	// result in the descriptor.
	lun.desc.workCtrl = 0xFFFFFFFFu;
	PAIR_REQ_S second = req;
	list_add_tail(&second.chainNode, &req.chain);
	sendObjsetPairSynchroWriteReq(&req);
	EXPECT_EQ(lun.desc.workCtrl, 1u);
	// One allocation for req and one for the request chained to it, yet the page-done handler runs
	// once for the whole chain.
	EXPECT_EQ(g_pairSglAllocs, 2u);
	EXPECT_EQ(g_pairObjsetPageDone, 1u);
	EXPECT_EQ(kp::services().reqsLive, 0);

	// Past the deadline nothing is made and the source request is ended.
	PAIR_REQ_S again = req;
	// The copied head still points into req's chain. A walk starting from it would never come back
	// to its own head.
	INIT_LIST_HEAD(&again.chain);
	g_pairSglAllocs = 0;
	again.retry.start = kNow - 6000;  // past the deadline
	sendObjsetPairSynchroWriteReq(&again);
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(again.retry.stopMark, PAIR_STOP_GIVE_UP);
	EXPECT_EQ(kp::logCount("up to deadline"), 1);
	EXPECT_EQ(g_pairSglAllocs, 0u);
}

TEST_F(Pair, ObjsetWriteWithoutWorkControllerGivesUp)
{
	lun.desc.workCtrl = 0xFFFFFFFFu;
	sendObjsetPairSynchroWriteReq(&req);
	EXPECT_EQ(kp::logCount("Fail to get workCtrlid by fsid(0)"), 1);
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(g_pairSglAllocs, 0u);
}

TEST_F(Pair, ObjsetWriteEndsWhatItMadeWhenAnInnerIoFails)
{
	// The work controller is 0 from the cleared descriptor, so no lookup is needed and the failure
	// comes from the inner I/O itself.
	g_pairInnerFails = 1;
	sendObjsetPairSynchroWriteReq(&req);
	EXPECT_EQ(kp::logCount("Generate inner Objset IO failed."), 1);
	EXPECT_EQ(g_pairListFinished, 1u);
	EXPECT_EQ(src.finished, 1u);
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(Pair, TransferTimeTest)
{
	// The limit is strict: 14001 ms to the source deadline is enough and 14000 is not. With the
	// switch on and 23000 configured, the limit drops to 5000, strict again.
	src.deadline = kNow + 14001;
	EXPECT_TRUE(isTimeEnoughToTransWrite(&req));
	EXPECT_EQ(req.retry.retryCnt, 1u);
	src.deadline = kNow + 14000;
	EXPECT_FALSE(isTimeEnoughToTransWrite(&req));
	EXPECT_EQ(req.retry.stopMark, PAIR_STOP_GIVE_UP);
	// With the switch on the configured time-out counts.
	g_VcInterrptFlag = 1;
	g_repvcConfSlaveTimeout = 23000;
	src.deadline = kNow + 5001;
	EXPECT_TRUE(isTimeEnoughToTransWrite(&req));
	src.deadline = kNow + 5000;
	EXPECT_FALSE(isTimeEnoughToTransWrite(&req));
}

TEST_F(Pair, ConsoleTimeOutCommand)
{
	PAIR_MML_ARGS_S args{};
	// The command demands more than 23000, whereas the settings refresh accepts 23000 itself. Text
	// that does not convert is shown as all ones. The order of the rows matters: the type 4 row
	// reads back what the type 3 row stored.
	const struct {
		const char *timeout;
		const char *type;
		const char *expect;
	} cases[] = {
		{"23000", "3", "Invalid timeout value (23000)!"},
		{"abc", "3", "Invalid timeout value (4294967295)!"},
		{"23001", "x", "Invalid type!"},
		{"23001", "3", "Set Double write timeout to 23001 ret 0 !"},
		{"23001", "4", "Current Config file Double write timeout is 23001  !"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.expect);
		snprintf(args.arg[0], sizeof(args.arg[0]), "%s", c.timeout);
		snprintf(args.arg[1], sizeof(args.arg[1]), "%s", c.type);
		PAIR_MML_pairIoTimeoutProc(&args);
		EXPECT_EQ(kp::consoleCount(c.expect), 1);
	}
	// Type 3 changes only the stored setting. Memory keeps 23000, as no background tick has run
	// since.
	EXPECT_EQ(kp::consoleCount("Current memory Double write timeout is 23000  !"), 1);
	// A failed store is reported.
	kp::services().modifyFails = true;
	EXPECT_EQ(writePairDwTimeoutConfigRm(30000), -1);
	EXPECT_EQ(kp::logCount("Write pair double wite timeout , ret(-1), setVal(30000), readVal(0)."), 1);
}

TEST_F(Pair, HostFilterShowRunsTheTimeOutCommandFirst)
{
	PAIR_MML_ARGS_S args{};
	snprintf(args.arg[0], sizeof(args.arg[0]), "1");
	snprintf(args.arg[1], sizeof(args.arg[1]), "1");
	PAIR_MML_showHostFilterReq(&args);
	// Fatal on failure, because the next line indexes into the console output.
	ASSERT_GE(kp::services().console.size(), 2u);
	// The two commands share their arguments, so the lun id 1 is first judged as a time-out and
	// refused, and the listing still goes on.
	EXPECT_NE(kp::services().console[0].find("Invalid timeout value (1)!"), std::string::npos);
	EXPECT_EQ(kp::consoleCount("No pair info in the lun (lunId: 1)"), 1);

	PAIR_SRC_REQ_S s1{};
	s1.objId = 42;
	INIT_LIST_HEAD(&s1.heldList);
	INIT_LIST_HEAD(&s1.pairReqList);
	PAIR_SRC_REQ_S held{};
	held.objId = 43;
	list_add_tail(&held.heldNode, &s1.heldList);
	g_pairEntries[1].pairInfo = &s1;
	list_add_tail(&s1.hostFilterNode, &g_pairEntries[1].hostFilterList);
	// Emptied so that the counts below cover only the second listing.
	kp::services().console.clear();
	PAIR_MML_showHostFilterReq(&args);
	EXPECT_EQ(kp::consoleCount(" Num    objId      objLba"), 1);
	EXPECT_EQ(kp::consoleCount("         42 "), 1);
	// A held request is listed below its owner, numbered by its place under it.
	EXPECT_EQ(kp::consoleCount("   0. 0         43 "), 1);
	g_pairEntries[1].pairInfo = nullptr;

	const struct {
		const char *lun, *type, *expect;
	} refusals[] = {{"x", "1", "Invalid lunId!"}, {"1", "y", "Invalid type!"},
			{"1", "5", "Invalid type(5), type must be 1 and 2!"}, {"9", "2", "LunID=9 Have No Rss!"}};
	for (const auto &r : refusals) {
		SCOPED_TRACE(r.expect);
		snprintf(args.arg[0], sizeof(args.arg[0]), "%s", r.lun);
		snprintf(args.arg[1], sizeof(args.arg[1]), "%s", r.type);
		PAIR_MML_showHostFilterReq(&args);
		// The console is not cleared between rows, so each refusal text must appear exactly once
		// over the whole run.
		EXPECT_EQ(kp::consoleCount(r.expect), 1);
	}
}

}  // namespace
