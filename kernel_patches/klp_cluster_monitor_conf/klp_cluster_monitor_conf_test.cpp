// The monitor server patch against the cluster_monitor stand-in: failure gaps
// and limits, configure and its results, the recovery record and its windows,
// election, expansion, synchronisation, result collection, the master-id query
// and heartbeat handling. The stand-in writes every call the patch makes into
// it to g_cmCallLog.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/cluster_monitor/cluster_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

extern "C" {
int kp_patch_bind(void);
// Laid out by hand to match the patch's own definition. The linker does not compare layouts for a
// C-linkage variable, so a changed field order or type would make the tests read wrong members
// without any build error.
struct MON_CONF_SERV_INFO_S {
	// Bit n stands for node n, so 0x6 means that nodes 1 and 2 are recovering.
	u32 recoverBitmap;
	// In milliseconds on the same clock as kp::services().ms. Zero is what the tests read as
	// "window not running".
	u64 recoverBeginTime;
	// Moves 0 (none), 1 (isolating), 2 (somebody back), 3 (recovered) and then to 0 again;
	// RecoveryStatusMoves walks through the steps.
	u32 recoverStatus;
	spinlock_t lock;
};
extern MON_CONF_SERV_INFO_S g_monConfServInfo;
// Tick counter behind vornMonScheReqCheckFunc. It survives from call to call, so a leftover value
// would shift the tick on which the recovery check runs.
extern s32 count;
void monConfServFailInfoRecord(u16 nid);
void monMasterFailInfoRecord(u32 nodeMap);
void retryMonConfServerEvent(u16 nid);
void filterUnjoinNodeBitmap(u32 *nodeMap);
void filterIsolateNodeBitmap(u32 *nodeMap);
void vornMonConfServCheckFunc(void);
void clearConfSuccNodeId(VORN_MON_EVENT_S *rec);
bool checkMasterIsJoinedAndNormal(void);
s32 checkHeartbeatVaildProc(MON_VORN_HEARTBEAT_S *hb);
}

namespace {

// Must stay larger than the longest elapsed time used below (300001), since startRecovery
// subtracts from it in unsigned arithmetic. The result must not be 0 either, because the tests
// take 0 as a cleared begin time.
constexpr u64 kNow = 10000000;

// Fixture shared by all tests. It puts the globals of the patch and of the cluster monitor into a
// known state, builds the records and heartbeats to hand over, and checks after each test that
// memory and locks were given back.
class Monitor : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		// A fatal failure here makes gtest skip the test body, so no test runs against an unbound
		// patch.
		ASSERT_EQ(kp_patch_bind(), 0);
		cm_reset();
		// These globals live as long as the process, so recovery state left by one test would
		// otherwise leak into the next.
		g_monConfServInfo.recoverBitmap = 0;
		g_monConfServInfo.recoverBeginTime = 0;
		g_monConfServInfo.recoverStatus = 0;
		count = 0;
		kp::services().ms = kNow;
		// With normal manager nodes present the recovery window is the short one of 5000 ms.
		// WindowIsLongUntilTheClusterWorks clears the map to get the long one.
		kp::services().normalMap = 0x3;
		// Nodes 0 to 7 are online for the manager, so a restarted node is recovered rather than
		// shrunk out unless a test narrows this map.
		kp::services().onlineMap = 0xFF;
		// 10000 is the gap that the reset functions restore, so each test starts as if just reset.
		for (auto &r : g_nodeConfFailInfo)
			r.gapTime = 10000;
		g_monConfFailInfo.gapTime = 10000;
	}
	void TearDown() override
	{
		// Turns each test into a leak check as well: a handler that returns early, on success or
		// failure, must still have released its record or heartbeat.
		EXPECT_EQ(g_cm.memLive, 0) << "a record was not released";
		EXPECT_EQ(kp_user_locks_held(), 0);
	}

	// Ownership goes to the function under test, and the caller must not free or reuse the result.
	// Without arguments for them, master and slave are MON_NODE_NONE.
	VORN_MON_EVENT_S *record(u32 map, u16 master = MON_NODE_NONE, u16 slave = MON_NODE_NONE)
	{
		auto *r = static_cast<VORN_MON_EVENT_S *>(allocClsMonMem(sizeof(VORN_MON_EVENT_S)));
		*r = {map, master, slave};
		return r;
	}
	// The defaults keep a heartbeat unremarkable: a non-zero epoch is not taken for a restart, and
	// schema 0 cannot be higher than the master's. As with record(), the handler takes ownership.
	MON_VORN_HEARTBEAT_S *heartbeat(u16 nid, u32 epoch = 5, u32 schema = 0)
	{
		auto *h = static_cast<MON_VORN_HEARTBEAT_S *>(allocClsMonMem(sizeof(MON_VORN_HEARTBEAT_S)));
		*h = {};
		h->nid = nid;
		h->epoch = epoch;
		h->schemaVersion = schema;
		return h;
	}
	// No range check: nid must be below 8, the size of the heartbeat table.
	void setNode(u16 nid, u32 status, bool joined)
	{
		g_monVornHbRecord[nid].status = status;
		g_monVornHbRecord[nid].joined = joined;
	}
	// Counts back from kNow, not from the current clock, and leaves recoverStatus alone, so a test
	// that needs a status sets it separately.
	void startRecovery(u32 bitmap, u64 ago)
	{
		g_monConfServInfo.recoverBitmap = bitmap;
		g_monConfServInfo.recoverBeginTime = kNow - ago;
	}
	std::string calls() const { return g_cmCallLog; }

	// The first value is the state. State 3 is the one printed in the null-message log, and it is
	// neither 4 nor 7, for which the master-id query skips its checks.
	CLS_MON_STATE_MACHINE_S sm{3, 9};
};

TEST_F(Monitor, FailureGapsGrowFromAResetRecord)
{
	MON_CONF_FAIL_INFO_S info{0, 0, 10000};
	// Rows must be in ascending order, because the counter only moves forward on one shared
	// record. The gap falls to 5000 at failure 17, grows by 60000 per failure from 22 to 25,
	// pauses at 26, grows by 300000 from 27 to 38 (545000 + 10 * 300000 = 3545000 at 37) and then
	// stays at 3845000.
	const struct {
		u32 failure;
		u64 gap;
	} expect[] = {{1, 10000},   {16, 10000},  {17, 5000},   {21, 5000},   {22, 65000},  {23, 125000},
		      {24, 185000}, {25, 245000}, {26, 245000}, {27, 545000}, {37, 3545000}, {38, 3845000},
		      {39, 3845000}, {45, 3845000}};
	u32 done = 0;
	for (const auto &e : expect) {
		while (done < e.failure) {
			recordVornMonFailSub(&info);
			done++;
		}
		EXPECT_EQ(info.gapTime, e.gap) << "after failure " << e.failure;
		EXPECT_EQ(info.failCnt, e.failure);
	}
	// The clock stands still in this test, so the last failure carries the start time.
	EXPECT_EQ(info.lastFailTime, kNow);
}

TEST_F(Monitor, FailureLimitIsTwentyFailures)
{
	// The limit is inclusive: 19 failures are still below it, 20 reach it. Node 8 has no record,
	// so it is logged and reported as not limited.
	g_nodeConfFailInfo[3].failCnt = 19;
	EXPECT_FALSE(isVornMonFailConfCntReachLimitOfNode(3));
	g_nodeConfFailInfo[3].failCnt = 20;
	EXPECT_TRUE(isVornMonFailConfCntReachLimitOfNode(3));
	EXPECT_FALSE(isVornMonFailConfCntReachLimitOfNode(8));
	EXPECT_EQ(kp::logCount("Invalid nodeid:8."), 1);
	// The cluster-wide record has its own counter with the same limit, independent of the per-node
	// ones.
	g_monConfFailInfo.failCnt = 20;
	EXPECT_TRUE(isVornMonFailConfCntReachLimit());
	resetVornMonConfFailInfo();
	EXPECT_FALSE(isVornMonFailConfCntReachLimit());
	EXPECT_EQ(g_monConfFailInfo.gapTime, 10000u);
}

TEST_F(Monitor, NodeRecordsResetOnlyForNodesZeroToSeven)
{
	// Non-default values in each field, so that a record left untouched can be told from one that
	// was reset.
	for (auto &r : g_nodeConfFailInfo)
		r = {5, 7, 99};
	resetVornMonConfFailInfoOfNode(8);
	EXPECT_THAT(calls(), HasSubstr("vornMonReportInvalidNode(8)"));
	// Bit 9 has no record behind it and must not cause a write past the table. Node 2 is reset,
	// while node 1, whose bit is clear, keeps its 7 failures.
	clearNodeConfFailInfo((1u << 2) | (1u << 9));
	EXPECT_EQ(g_nodeConfFailInfo[2].failCnt, 0u);
	EXPECT_EQ(g_nodeConfFailInfo[2].gapTime, 10000u);
	EXPECT_EQ(g_nodeConfFailInfo[1].failCnt, 7u);
	resetVornMonConfFailInfoAllNode();
	for (const auto &r : g_nodeConfFailInfo)
		EXPECT_EQ(r.failCnt, 0u);
	EXPECT_EQ(kp::logCount("Clear all node"), 1);
}

TEST_F(Monitor, ConfigureSendsAndKeepsTheLock)
{
	g_cm.feature = 4;
	g_cm.writeMode = 1;
	g_cm.upgrading = true;
	g_cm.raidMap = 6;
	g_cm.standbyNodes = 0x8;
	// The standby node 3 is taken out before sending: 0xF without 0x8 gives the map=7 expected
	// below.
	EXPECT_EQ(vornMonConfServ(&sm, record(0xF, 1, 2)), 0);
	// One joined string pins the order: the lock is taken before the operation is registered, and
	// that happens before the message goes out.
	EXPECT_THAT(calls(), HasSubstr("lockConfProcess;initVornMonServOper(13,600000);"
				       "vornMonSendConfServMsg(m=1,map=7,s=2,w=1,f=4,raid=6,up=1);"));
	// On success the lock outlives the call. It is released when the result arrives, in
	// procVornConfSuccRsp or procVornConfFailRsp.
	EXPECT_THAT(calls(), Not(HasSubstr("unlockProcess")));
}

TEST_F(Monitor, ConfigureFailuresReleaseAndReelect)
{
	struct Case {
		const char *what;
		void (*arrange)();
		const char *expect;
		bool unlock;
	};
	// The unlock column follows the point of failure: only steps that fail after the lock was
	// taken may release it. A null expect means that event 16, the new election, must not be
	// posted at all.
	const Case cases[] = {
		{"service mode", [] { g_cm.serviceModeResult = -1; }, "addVornMonServEvent(16)", false},
		{"dirty flags", [] { g_cm.fruResult = -1; }, "addVornMonServEvent(16)", false},
		{"raid map while upgrading", [] { g_cm.upgrading = true; g_cm.raidResult = -1; }, "addVornMonServEvent(16)", false},
		{"operation refused", [] { g_cm.operResult = -1; }, "addVornMonServEvent(16)", true},
		{"send failed", [] { g_cm.sendConfResult = -1; }, "addVornMonServEvent(16)", true},
		{"lock", [] { g_cm.lockResult = -1; }, nullptr, false},
		{"cycle control", [] { g_cm.needCycle = true; g_cm.startCycleResult = -1; }, nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cm_reset();
		g_cm.electMaster = 1;  // in the map, not joined
		// Has to come after cm_reset, which would wipe the injected failure.
		c.arrange();
		EXPECT_EQ(vornMonConfServ(&sm, record(0x3, 1)), -1);
		if (c.expect != nullptr)
			EXPECT_THAT(calls(), HasSubstr(c.expect));
		else
			EXPECT_THAT(calls(), Not(HasSubstr("addVornMonServEvent")));
		EXPECT_EQ(calls().find("unlockProcess(0)") != std::string::npos, c.unlock);
		EXPECT_EQ(g_cm.memLive, 0);
	}
	// A master that already joined is not elected again.
	cm_reset();
	g_cm.electMaster = 1;
	// Bit 1 marks master 1 as joined, which is the one difference from the "service mode" case
	// above and is enough to suppress event 16.
	g_cm.joinedMap = 0x2;
	g_cm.serviceModeResult = -1;
	EXPECT_EQ(vornMonConfServ(&sm, record(0x3, 1)), -1);
	EXPECT_THAT(calls(), Not(HasSubstr("addVornMonServEvent(16)")));
	EXPECT_EQ(vornMonConfServ(&sm, nullptr), -1);
	EXPECT_EQ(kp::logCount("MON_CONF: Msg is NULL,not normal,state(3)."), 1);
}

TEST_F(Monitor, LastConfigureErrorsAdjustTheFeatureOncePerEntry)
{
	// Static because lambdas without captures, needed for the function pointers in the table, can
	// only reach such variables. They are zeroed by hand since a repeated run in the same process
	// would keep the old counts.
	static int calls0, calls1;
	calls0 = calls1 = 0;
	setConfParaHanldTable[0] = {0x1, [](u32, u16, u64 *f) -> s32 { calls0++; *f |= 0x100; return 0; }};
	// The result 3 is only logged; the configuration still goes out and returns 0.
	setConfParaHanldTable[1] = {0x2, [](u32, u16, u64 *f) -> s32 { calls1++; *f |= 0x200; return 3; }};
	g_cm.lastFailMap = (1u << 1) | (1u << 2) | (1u << 4);
	g_cm.failDetail[1] = 0x1;  // shares entry 0's mask: skipped by it
	g_cm.failDetail[2] = 0x2;  // entry 0 runs here; shares entry 1's mask
	g_cm.failDetail[4] = 0x6;
	EXPECT_EQ(vornMonConfServ(&sm, record(0x3, 0)), 0);
	EXPECT_EQ(calls0, 1);
	EXPECT_EQ(calls1, 1);  // for node 1
	// 768 is 0x100 | 0x200, so both entries changed the feature that is sent.
	EXPECT_THAT(calls(), HasSubstr("f=768"));
	// Shows the order of the walk: errMap 1 belongs to node 1, yet the feature already holds entry
	// 0's bit, which was added for node 2. Each entry therefore goes through the nodes before the
	// next entry starts.
	EXPECT_EQ(kp::logCount("MON_CONF: after set process errMap:1, feature768.ret:3"), 1);
}

TEST_F(Monitor, ConfigureFailureOfTheMasterRecordsAbnormalNodes)
{
	g_cm.electMaster = 1;
	g_cm.electSlave = 2;
	// Both nodes failed, but only MON_OP_SERVER_FAIL puts a node into the recovery record. Map 0x6
	// thus yields bitmap 0x2, without node 2.
	s_monVornOperResult[1] = {1, MON_OP_SERVER_FAIL};
	s_monVornOperResult[2] = {1, MON_OP_FAIL};
	EXPECT_EQ(procVornConfFailRsp(&sm, record(0x6)), 0);
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 0x2u);
	EXPECT_EQ(g_monConfServInfo.recoverBeginTime, kNow);
	EXPECT_EQ(g_monConfFailInfo.failCnt, 1u);
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(16);setVornNoSlaveId;unlockProcess(0);"));
	EXPECT_EQ(kp::logCount("MON_CONF:master abnormal, node id(1), online bitmap(6)."), 1);

	cm_reset();
	// Map 0x8 holds node 3 alone, and the failure is recorded against that node. The lock is
	// released on this path too.
	EXPECT_EQ(procVornConfFailRsp(&sm, record(0x8)), 0);
	EXPECT_THAT(calls(), HasSubstr("stopCycleReqCtrlOper;recordNodeConfFail(8);unlockProcess(0);"));
}

TEST_F(Monitor, ConfigureSuccessJoinsTheMasterAndReleasesRecoveredNodes)
{
	g_cm.electMaster = 1;
	// Raised counters, so that the resets done by a successful configuration are visible.
	g_monConfFailInfo = {5, 9, 70000};
	g_nodeConfFailInfo[1] = {5, 9, 70000};
	// Both recovering nodes lie outside the configured map 0x3. Only node 3 is set up below as
	// normal and joined, so only it may leave the record.
	startRecovery((1u << 3) | (1u << 5), 100);
	setNode(3, MON_VORN_NORMAL, true);
	setNode(5, MON_VORN_READY, true);
	EXPECT_EQ(procVornConfSuccRsp(&sm, record(0x3)), 0);
	EXPECT_THAT(calls(), HasSubstr("vornMonJoinClusterByNodemap(3);updateVornMasterID(1);addUpgradeEventWhenMasterServerJoind;"
				       "clearCurentEventByNodemap(3);"));
	EXPECT_EQ(g_monConfFailInfo.failCnt, 0u);
	EXPECT_EQ(g_nodeConfFailInfo[1].failCnt, 0u);
	// Node 3 is back: it leaves the record, the window restarts; both recovering
	// nodes outside the map are marked for configuration.
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 1u << 5);
	EXPECT_EQ(g_monConfServInfo.recoverBeginTime, 0u);
	EXPECT_THAT(calls(), HasSubstr("setNeedConfNodeByNid(3);setNeedConfNodeByNid(5);unlockProcess(0);"));
}

TEST_F(Monitor, FilteringWaitsForTheWindowAndNeverFiltersTheWholeMap)
{
	// One millisecond past the short window. Removing nodes 1 and 2 from map 0x6 would leave
	// nothing to configure, so the map stays whole and the case is logged.
	startRecovery(0x6, 5001);
	u32 map = 0x6;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x6u);
	EXPECT_EQ(kp::logCount("MON_CONF:all node server conf fail, nodeBitmap(6)."), 1);

	// With other nodes available the recovering ones go: 0xF without 0x6 is 0x9. Filtering also
	// moves the status to 1, isolating.
	map = 0xF;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x9u);
	EXPECT_EQ(g_monConfServInfo.recoverStatus, 1u);

	// Within the window nothing is filtered.
	g_monConfServInfo.recoverStatus = 0;
	// The window bound is inclusive: at exactly 5000 ms it still runs.
	startRecovery(0x6, 5000);
	map = 0xF;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0xFu);
	EXPECT_EQ(g_monConfServInfo.recoverStatus, 0u);
}

TEST_F(Monitor, WindowIsLongUntilTheClusterWorks)
{
	kp::services().normalMap = 0;  // no normal manager node yet
	// Without a normal manager node the window is 300000 ms, so 200000 is still inside it and
	// 300001 is past it, where 0x7 loses node 1 and becomes 0x5.
	startRecovery(0x2, 200000);
	u32 map = 0x7;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x7u);
	startRecovery(0x2, 300001);
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x5u);
	// Not the system-control master: the short window.
	g_cm.sysRole = 0;
	startRecovery(0x2, 5001);
	map = 0x7;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x5u);
	// If the manager map cannot be read, nothing is filtered, although 5001 ms have passed.
	kp::services().normalMapFails = true;
	g_cm.sysRole = 1;
	map = 0x7;
	filterUnjoinNodeBitmap(&map);
	EXPECT_EQ(map, 0x7u);
	EXPECT_EQ(kp::logCount("Get online normal manager node map failed."), 1);
}

TEST_F(Monitor, IsolationTakesTheLowestRecoveringNodeOnly)
{
	// Nodes 2 and 4 are recovering and both are in the map, but just node 2 is removed: 0x1C
	// becomes 0x18. Unlike filterUnjoinNodeBitmap, the status is left at 0.
	startRecovery((1u << 2) | (1u << 4), 6000);
	u32 map = 0x1C;
	filterIsolateNodeBitmap(&map);
	EXPECT_EQ(map, 0x18u);
	EXPECT_EQ(g_monConfServInfo.recoverStatus, 0u);
	// The lowest recovering node is not in the map: nothing is removed.
	map = 0x18;
	filterIsolateNodeBitmap(&map);
	EXPECT_EQ(map, 0x18u);
	// The map now consists of recovering nodes only. It is kept whole even though taking out node
	// 2 alone would still leave node 4.
	map = 0x14;
	filterIsolateNodeBitmap(&map);
	EXPECT_EQ(map, 0x14u);
	EXPECT_EQ(kp::logCount("MON_FILTER:all node server conf fail, nodeBitmap(20)."), 1);
}

TEST_F(Monitor, RetryConfiguresWithinTheWindowElseShrinks)
{
	g_cm.joinedMap = 0x7;
	// Still inside the window, so the node gets another configure event (13).
	startRecovery(0x4, 5000);
	retryMonConfServerEvent(2);
	EXPECT_THAT(calls(), HasSubstr("addVornEventByNid(13,2)"));
	g_nodeConfFailInfo[2].failCnt = 9;
	// Past the window the node is shrunk out instead: event 10 carries the remaining joined nodes,
	// 0x7 without 0x4, and the operation bitmap names the node that leaves. Its failure count
	// starts afresh.
	startRecovery(0x4, 5001);
	retryMonConfServerEvent(2);
	EXPECT_THAT(calls(), HasSubstr("addVornEventByBitmap(10,3);setOpBitmap(4);"));
	EXPECT_EQ(g_nodeConfFailInfo[2].failCnt, 0u);
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 0x4u);  // a shrunk node stays
}

TEST_F(Monitor, RecoveryCheckRunsOnTheEleventhTick)
{
	startRecovery(0x2, 10);
	g_monConfServInfo.recoverStatus = 1;
	setNode(0, MON_VORN_NORMAL, true);
	// Ten ticks only count up. The next one runs the check and sets the counter back to 0, so the
	// check comes once in eleven ticks.
	for (int i = 0; i < 10; ++i)
		vornMonScheReqCheckFunc();
	EXPECT_EQ(count, 10);
	EXPECT_EQ(g_monConfServInfo.recoverStatus, 1u);
	vornMonScheReqCheckFunc();
	EXPECT_EQ(count, 0);
	EXPECT_EQ(g_monConfServInfo.recoverStatus, 2u);
	// Each tick wakes the monitor, whether or not the check runs.
	EXPECT_THAT(calls(), HasSubstr("wakeup;wakeup;"));
}

TEST_F(Monitor, RecoveryStatusMoves)
{
	// A node that does not control the system drops the status to 0 but leaves the begin time
	// alone. The begin time is cleared only on the step from 2 to 3, when the recovery bitmap has
	// become empty.
	const struct {
		const char *what;
		s32 role;
		u32 status, bitmap;
		bool someoneBack;
		u32 expectStatus;
		bool beginCleared;
	} cases[] = {
		{"not the system-control master", 0, 1, 0x2, true, 0, false},
		{"no recovery running", 1, 0, 0x2, true, 0, false},
		{"isolating, nobody back", 1, 1, 0x2, false, 1, false},
		{"isolating, somebody back", 1, 1, 0x2, true, 2, false},
		{"bitmap emptied", 1, 2, 0x0, true, 3, true},
		{"recovered moves to none", 1, 3, 0x0, false, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_cm.sysRole = c.role;
		startRecovery(c.bitmap, 10);
		g_monConfServInfo.recoverStatus = c.status;
		// Node 6 is not in the recovery bitmap: any normal and joined node counts as somebody
		// back, not just a recovering one.
		setNode(6, c.someoneBack ? MON_VORN_NORMAL : MON_VORN_READY, true);
		vornMonConfServCheckFunc();
		EXPECT_EQ(g_monConfServInfo.recoverStatus, c.expectStatus);
		EXPECT_EQ(g_monConfServInfo.recoverBeginTime == 0, c.beginCleared);
	}
}

TEST_F(Monitor, ElectionEpochFromTheClock)
{
	g_cm.onlineMap = 0x7;
	// Fewer ready than online nodes, so that the posted map reveals which of the two it was taken
	// from.
	g_cm.readyMap = 0x3;
	g_cm.electRoleMaster = 1;
	g_cm.electRoleSlave = 0;
	const struct {
		u64 ms;
		u32 epoch;
	} cases[] = {{0, 1}, {41, 42}, {4294967279ULL, 4294967280u}, {4294967280ULL, 1}, {4294967281ULL, 2}};
	for (const auto &c : cases) {
		kp::services().ms = c.ms;
		EXPECT_EQ(procElectVORNServer(&sm), 0);
		EXPECT_EQ(vornElectInfo.epoch, c.epoch) << c.ms;
	}
	EXPECT_EQ(vornElectInfo.masterNid, 1);
	EXPECT_EQ(vornElectInfo.initFlag, 1);
	// The record posted carries the online map, not the candidates.
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(24,map=7,m=1,s=0)"));
}

TEST_F(Monitor, ElectionWithoutMasterStillPostsAndFailuresGoSilent)
{
	g_cm.onlineMap = 0x7;
	g_cm.readyMap = 0x3;
	// Finding no master is not an error: the event is still posted, with 65535 for both roles.
	EXPECT_EQ(procElectVORNServer(&sm), 0);
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(24,map=7,m=65535,s=65535)"));
	EXPECT_EQ(kp::logCount("MON_ELECT:select vorn master id is (65535)"), 1);

	struct Case {
		const char *what;
		void (*arrange)();
	};
	// Each failure must return -1, start the silent timer with 10 and leave no record allocated.
	// For "no candidate", ready node 3 is not in the online map 0x7, so the two maps have no node
	// in common.
	const Case cases[] = {
		{"mode unknown", [] { g_cm.serviceModeValid = false; }},
		{"no memory", [] { g_cm.allocFailures = 1; }},
		{"heartbeats missing", [] { g_cm.electFilterResult = -1; }},
		{"no candidate", [] { g_cm.readyMap = 0x8; }},
		{"post refused", [] { g_cm.eventResult = -1; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cm_reset();
		g_cm.onlineMap = 0x7;
		g_cm.readyMap = 0x3;
		c.arrange();
		EXPECT_EQ(procElectVORNServer(&sm), -1);
		EXPECT_THAT(calls(), HasSubstr("startSilentTimer(10)"));
		EXPECT_EQ(g_cm.memLive, 0);
	}
}

TEST_F(Monitor, ElectionLeavesIsolatedNodesOutAndRefusesWithoutNvram)
{
	g_cm.onlineMap = 0xF;
	g_cm.readyMap = 0xF;
	g_cm.sysMap0 = 0xF;
	g_cm.nvram = true;
	g_cm.nvramFilter = 0xD;  // node 1 has no NVRAM
	// Node 2 is past its window and drops out, then the NVRAM filter removes node 1: 0xF becomes
	// 0xB, and 0xB & 0xD is the 9 checked below.
	startRecovery(1u << 2, 6000);
	EXPECT_EQ(procElectVORNServer(&sm), 0);
	EXPECT_THAT(calls(), HasSubstr("checkIsAbleToStartNvram(9)"));
	g_cm.nvramStartable = false;
	// Failing the NVRAM check differs from the other election failures: it raises an error report
	// and starts no silent timer.
	EXPECT_EQ(procElectVORNServer(&sm), -1);
	ASSERT_EQ(kp::services().errorReports.size(), 1u);
	EXPECT_EQ(std::get<0>(kp::services().errorReports[0]), 2u);
	EXPECT_THAT(calls(), Not(HasSubstr("startSilentTimer")));
}

TEST_F(Monitor, ExpandSendsToEveryNodeOfTheMap)
{
	// Master 0 is not part of map 0x6, so the call is refused before anything is sent.
	EXPECT_EQ(vornMonSendExpandServMsg(0x6, 0, MON_NODE_NONE), -1);
	EXPECT_THAT(calls(), Not(HasSubstr("sendVornMonOperMsg")));
	g_cm.sendOperFailNid = 1;
	EXPECT_EQ(vornMonSendExpandServMsg(0x6, 1, 2), 0);
	// The results of all nodes are initialised before the first send, so an early answer is not
	// wiped by a later initialisation. The failed send to node 1 does not stop the one to node 2,
	// and the call still returns 0.
	EXPECT_THAT(calls(), HasSubstr("initVornMonOperRetByNid(1);initVornMonOperRetByNid(2);"
				       "sendVornMonOperMsg(1,m=1,map=6,s=2,op=3);sendVornMonOperMsg(2,m=1,map=6,s=2,op=3);"));
	EXPECT_EQ(kp::logCount("send expand server message to node 1 failed"), 1);
	EXPECT_EQ(kp::logCount("send expand server message to node 2 success"), 1);

	g_cm.sendOperFailNid = -1;
	EXPECT_EQ(vornMonExpandServ(&sm, record(0x6, 1)), 0);
	EXPECT_THAT(calls(), HasSubstr("initVornMonServOper(7,180000)"));
	EXPECT_EQ(vornMonExpandServ(&sm, record(0x6, 3)), -1);
	// Stays set for the calls that follow, so checkCanVornExpand has to fail here as well.
	g_cm.operResult = -1;
	EXPECT_EQ(vornMonExpandServ(&sm, record(0x6, 1)), -1);
	EXPECT_EQ(checkCanVornExpand(&sm, record(0x6, 1)), -1);
	g_cm.eventResult = -1;
	EXPECT_EQ(checkCanVornExpand(&sm, record(0x6, 1)), -1);
	EXPECT_EQ(procVornMonExpandResult(nullptr, 0), -1);
	int msg = 0;
	EXPECT_EQ(procVornMonExpandResult(&msg, 4), 0);
	g_cm.procOperResult = -1;
	EXPECT_EQ(procVornMonExpandResult(&msg, 4), -1);
}

TEST_F(Monitor, ExpandSuccessReleasesRecoveredNodes)
{
	g_cm.opBitmap = 0x6;
	g_cm.electMaster = 2;
	startRecovery((1u << 1) | (1u << 6), 100);
	setNode(1, MON_VORN_NORMAL, true);
	// When the upgrade event cannot be posted it is handed to the delayed path, and the expansion
	// still counts as successful.
	g_cm.upgradeEventResult = -1;
	EXPECT_EQ(procVornExpandSucRsp(&sm, record(0x6)), 0);
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 1u << 6);
	EXPECT_EQ(g_monConfServInfo.recoverBeginTime, 0u);
	EXPECT_THAT(calls(), HasSubstr("vornMonJoinClusterByNodemap(6);addExtendNodeRaidVaildFlag(6);addVornUpgradeEvent;"
				       "delayProcVornUpgradeEvent(0,0);cleanOpBitmap;"));
	cm_reset();
	g_cm.opBitmap = 0x8;
	// A null record is accepted here; the operation bitmap is cleaned and the cycle control
	// stopped all the same.
	EXPECT_EQ(procVornExpandSucRsp(&sm, nullptr), 0);
	EXPECT_THAT(calls(), HasSubstr("cleanOpBitmap;stopCycleReqCtrlOper;"));
}

TEST_F(Monitor, SynchroniseSendsOrRetriesLater)
{
	g_cm.feature = 9;
	g_cm.writeMode = 2;
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, record(0x3, 0, 1)), 0);
	EXPECT_THAT(calls(), HasSubstr("initVornMonServOper(20,180000);vornMonSendSyncMasterToServ(m=0,map=3,s=1,w=2,op=5,f=9);"));
	// With NVRAM in use, write mode 7 is sent in place of the configured 2.
	g_cm.nvram = true;
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, record(0x3, 0, 1)), 0);
	EXPECT_THAT(calls(), HasSubstr("w=7"));

	// The injected failures stay set from here on and add up. A refused operation is tried again
	// through a delayed event 24, and the result is -1 even when that event cannot be queued.
	g_cm.operResult = -1;
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, record(0x3, 0, 1)), -1);
	EXPECT_THAT(calls(), HasSubstr("delayAddVornMonServEvent(24,1000)"));
	g_cm.delayEventResult = -1;
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, record(0x3, 0, 1)), -1);
	g_cm.serviceModeResult = -1;
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, record(0x3, 0, 1)), -1);
	EXPECT_EQ(procSyncInfoToVORNSrv(&sm, nullptr), -1);
}

TEST_F(Monitor, SynchroniseSuccessConfiguresOrReportsTheMasterFaulty)
{
	g_cm.electMaster = 1;
	g_cm.electSlave = 2;
	// The slave is chosen anew: the configure event carries 3, not the earlier slave 2.
	g_cm.reelectSlave = 3;
	EXPECT_EQ(procSyncInfoSucc(&sm, record(0x7)), 0);
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(13,map=7,m=1,s=3)"));
	// The master joined already (or is not in the map): it is faulty.
	g_cm.joinedMap = 0x2;
	EXPECT_EQ(procSyncInfoSucc(&sm, record(0x7)), 0);
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(26)"));
	g_cm.joinedMap = 0;
	// A refused event does not change the return value; only the failed allocation below does.
	g_cm.eventResult = -1;
	EXPECT_EQ(procSyncInfoSucc(&sm, record(0x7)), 0);
	// Allocated before the failure is armed, otherwise record() itself would run into it.
	auto *last = record(0x7);
	g_cm.allocFailures = 1;
	EXPECT_EQ(procSyncInfoSucc(&sm, last), -1);
}

TEST_F(Monitor, SynchroniseFailureIsolatesAbnormalNodes)
{
	// As with a failed configuration, only MON_OP_SERVER_FAIL leads to recovery: of nodes 4 and 5
	// in map 0x30, just node 4 is recorded.
	s_monVornOperResult[4] = {1, MON_OP_SERVER_FAIL};
	s_monVornOperResult[5] = {1, MON_OP_FAIL};
	EXPECT_EQ(procSyncInfoFail(&sm, record(0x30)), 0);
	EXPECT_THAT(calls(), HasSubstr("startSilentTimer(100);recordVornMonFail;"));
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 1u << 4);
	EXPECT_EQ(procSyncInfoFail(&sm, nullptr), 0);
}

TEST_F(Monitor, ResultCollection)
{
	// In these rows 1 is success, 3 is wait, 4 and 6 are failures, 0 (no answer) counts as a
	// failure, and 5 is left out of both verdict and map. So {1, 5, 1} succeeds with map 5, nodes
	// 0 and 2. Operations 30 and 33 report through the write mode event, whose last argument is 1
	// for success, except when waiting.
	const struct {
		const char *what;
		u32 op;
		u32 results[3];  // nodes 0..2, in use
		const char *expect;
	} cases[] = {
		{"all success", 20, {1, 1, 1}, "OperRetSucc(20,7)"},
		{"no result yet is a failure", 20, {1, 0, 1}, "OperRetFail(20,7)"},
		{"failure beats wait", 20, {3, 6, 1}, "OperRetFail(20,7)"},
		{"wait", 20, {3, 1, 1}, "OperRetWait(20,7)"},
		{"ignored result counts neither way", 20, {1, 5, 1}, "OperRetSucc(20,5)"},
		{"write mode success", 30, {1, 1, 5}, "notifyWriteThoughEvent(30,3,1)"},
		{"write mode failure", 33, {4, 1, 1}, "notifyWriteThoughEvent(33,7,0)"},
		{"write mode wait goes to the wait event", 30, {3, 1, 1}, "OperRetWait(30,7)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cm_reset();
		for (u16 n = 0; n < 3; ++n)
			s_monVornOperResult[n] = {1, c.results[n]};
		// The leading 0 marks the entry as not in use. Were it counted, the success rows would
		// turn into failures.
		s_monVornOperResult[5] = {0, MON_OP_FAIL};  // not part of the operation
		notifyVornMonProcOperRet(c.op, nullptr);
		EXPECT_THAT(calls(), HasSubstr(c.expect));
		EXPECT_EQ(g_cm.memLive, 0);
	}
	g_cm.allocFailures = 1;
	notifyVornMonProcOperRet(20, nullptr);
	EXPECT_EQ(kp::logCount("Notify vorn mon proc oper ret failed, malloc mem failed."), 1);
}

TEST_F(Monitor, MasterIdAnswer)
{
	// States 4 and 7 pass the elected id on unchecked, even 12, which has no heartbeat record. In
	// state 3 the id must be below 8 and its node both joined and normal, otherwise the answer is
	// MON_NODE_NONE.
	const struct {
		const char *what;
		u8 state;
		u16 master;
		u32 status;
		bool joined;
		u16 answer;
	} cases[] = {
		{"state 4 answers as it is", 4, 1, MON_VORN_READY, false, 1},
		{"state 7 answers as it is", 7, 12, MON_VORN_READY, false, 12},
		{"joined and normal", 3, 1, MON_VORN_NORMAL, true, 1},
		{"not joined", 3, 1, MON_VORN_NORMAL, false, MON_NODE_NONE},
		{"not normal", 3, 1, MON_VORN_ABNORMAL, true, MON_NODE_NONE},
		{"id above 7", 3, 9, MON_VORN_NORMAL, true, MON_NODE_NONE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cm_reset();
		g_cm.electMaster = c.master;
		// Keeps the test from writing past the heartbeat table for ids 9 and 12.
		if (c.master < 8)
			setNode(c.master, c.status, c.joined);
		CLS_MON_STATE_MACHINE_S s{c.state, 0};
		EXPECT_EQ(procGetVORNServerMasterId(&s, malloc(8)), 0);
		EXPECT_THAT(calls(), HasSubstr("addClsMonVornServInfoToArch(" + std::to_string(c.answer) + ")"));
	}
	EXPECT_EQ(kp::services().archivesLive, 0);

	void *query = malloc(8);
	g_cm.postAckResult = -1;
	EXPECT_EQ(procGetVORNServerMasterId(&sm, query), -1);
	free(query);  // it stays with the failed send
	g_cm.postAckResult = 0;
	g_cm.archInfoResult = -1;
	// Stack variables will do as queries because only their addresses are compared: both must turn
	// up, in this order, among the freed messages.
	int q1 = 0;
	EXPECT_EQ(procGetVORNServerMasterId(&sm, &q1), -1);
	kp::services().archiveFails = true;
	int q2 = 0;
	EXPECT_EQ(procGetVORNServerMasterId(&sm, &q2), -1);
	EXPECT_EQ(kp::services().freedMessages, (std::vector<void *>{&q1, &q2}));
	EXPECT_EQ(kp::services().archivesLive, 0);
}

TEST_F(Monitor, HeartbeatOutsideTheMonitorMapIsDroppedFirst)
{
	g_cm.currentMap0 = 0x3;
	g_cm.needAck = true;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2)), -1);
	// An empty log shows that the map check comes first: not even an acknowledgement is sent,
	// although one is due.
	EXPECT_EQ(calls(), "");
	g_cm.currentMapResult = -1;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(1)), -1);
	EXPECT_EQ(kp::logCount("Get online manager node map filed."), 1);
	EXPECT_EQ(procVornHeartbeat(&sm, nullptr), -1);
}

TEST_F(Monitor, HeartbeatOfANodeAboveSevenIsDroppedBeforeTheTable)
{
	// The monitor map may name nodes up to 31; the heartbeat table holds 0 to 7.
	for (u16 nid : {8, 12, 31}) {
		SCOPED_TRACE(nid);
		cm_reset();
		g_cm.currentMap0 = 0xFFFFFFFFull;
		g_cm.needAck = true;
		g_cm.hbChanged = true;
		EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(nid)), -1);
		EXPECT_THAT(calls(), Not(HasSubstr("vornMonUpdateHeartbeatByRecord")));
		EXPECT_THAT(calls(), Not(HasSubstr("clearVornMonServOperWhenNodeIsDown")));
		EXPECT_THAT(calls(), Not(HasSubstr("ack(")));
	}
	// Node 7 is the last one with a table entry and must still be accepted.
	g_cm.currentMap0 = 0xFF;
	auto *hb = heartbeat(7);
	EXPECT_EQ(checkHeartbeatVaildProc(hb), 0);
	// checkHeartbeatVaildProc does not take ownership, so the test frees the heartbeat itself.
	freeClsMonMem(hb);
	EXPECT_THAT(calls(), HasSubstr("vornMonUpdateHeartbeatByRecord(7)"));
}

TEST_F(Monitor, HigherSchemaThanTheMasterMakesItFaulty)
{
	g_cm.currentMap0 = 0xF;
	g_cm.electMaster = 0;
	g_cm.schema[0] = 100;
	g_cm.needAck = true;
	// Sent twice to show that the fault event is repeated for each such heartbeat. The table
	// update and the acknowledgement come before it.
	for (int i = 0; i < 2; ++i)
		EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 5, 101)), 0);
	EXPECT_THAT(calls(), HasSubstr("vornMonUpdateHeartbeatByRecord(2);ack(2,0);addVornMonServEvent(26);"
				       "vornMonUpdateHeartbeatByRecord(2);ack(2,0);addVornMonServEvent(26);"));
	cm_reset();
	g_cm.currentMap0 = 0xF;
	g_cm.electMaster = 0;
	g_cm.schema[0] = 100;
	// An equal schema version is fine; only a higher one makes the master faulty.
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 5, 100)), 0);
	EXPECT_THAT(calls(), Not(HasSubstr("addVornMonServEvent(26)")));
}

TEST_F(Monitor, IsolatedRecoveringNodeIsOnlyAcknowledged)
{
	g_cm.currentMap0 = 0xF;
	g_cm.needAck = true;
	g_cm.masterFault = true;
	startRecovery(1u << 3, 10);
	// Status 1 together with the node's bit in the recovery record is what cuts the handling
	// short, so even the pending master fault is not acted on.
	g_monConfServInfo.recoverStatus = 1;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(3)), 0);
	EXPECT_THAT(calls(), HasSubstr("ack(3,"));
	EXPECT_THAT(calls(), Not(HasSubstr("addVornMonServEvent(26)")));
	EXPECT_EQ(kp::logCount("Receive heartbeat from node(3), just return OK."), 1);
	// Once the status has moved on, the same node gets the full handling and the master fault is
	// reported.
	g_monConfServInfo.recoverStatus = 2;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(3)), -1);
	EXPECT_THAT(calls(), HasSubstr("addVornMonServEvent(26)"));
}

// Nodes 0 to 2 joined with master 0, all online; the flags of the node under test.
static void joinedCluster(u32 readyOrAbnormalJoined, u32 normalJoinedShrink)
{
	// Must come first, since it would wipe the values set below. It also empties the call log,
	// which the exact comparison in the next test relies on.
	cm_reset();
	g_cm.currentMap0 = 0xF;
	g_cm.electMaster = 0;
	g_cm.joinedMap = 0x7;
	g_cm.readyOrAbnormalJoined = readyOrAbnormalJoined;
	g_cm.normalJoinedShrink = normalJoinedShrink;
	// Set again on each call because a test may have narrowed it and cm_reset covers only the
	// cluster monitor's side.
	kp::services().onlineMap = 0x7;
}

TEST_F(Monitor, RestartedJoinedNodeIsRecoveredOrShrunk)
{
	joinedCluster(1u << 2, 0);
	// Epoch 0 from a node still online: recovery and a configure retry.
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 0)), 0);
	EXPECT_EQ(g_monConfServInfo.recoverBitmap, 1u << 2);
	EXPECT_THAT(calls(), HasSubstr("addVornEventByNid(13,2)"));
	// A non-zero epoch is no restart.
	joinedCluster(1u << 2, 0);
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 4)), 0);
	EXPECT_EQ(calls(), "vornMonUpdateHeartbeatByRecord(2);");
	// Gone from the online manager map: shrunk out.
	kp::services().onlineMap = 0x3;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 0)), -1);
	EXPECT_THAT(calls(), HasSubstr("addVornEventByBitmap(10,3);setOpBitmap(4);"));
	// The master not joined: nothing but the log line.
	g_cm.joinedMap = 0x6;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(2, 0)), -1);
	EXPECT_EQ(kp::logCount("masterNid:0 is not in the nodemap:6."), 1);
	// A normal joined node with a shrink pending goes the same way.
	joinedCluster(0, 1u << 1);
	// Epoch 9 is not a restart, yet the pending shrink alone leads to the configure retry.
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(1, 9)), 0);
	EXPECT_THAT(calls(), HasSubstr("addVornEventByNid(13,1)"));
}

TEST_F(Monitor, ReadyNodeIsConfiguredUnlessItsRetryGapRuns)
{
	g_cm.currentMap0 = 0xF;
	g_cm.electMaster = 0;
	g_cm.joinedMap = 0x1;
	g_cm.readyUnjoined = 1u << 3;
	const struct {
		u32 failCnt;
		bool gapPassed;
		bool configured;
	} cases[] = {{19, false, true}, {20, false, false}, {20, true, true}};
	// Below 20 failures the retry gap is not looked at. From 20 on, the node is configured only
	// once the gap has passed.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.failCnt);
		// Empties just the log; cm_reset would also drop the maps set up above.
		g_cmCallLog[0] = '\0';
		g_nodeConfFailInfo[3].failCnt = c.failCnt;
		g_cm.gapPassed = c.gapPassed;
		// The return value is -1 in each row, so only the posted event tells whether the node was
		// configured.
		EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(3)), -1);
		EXPECT_EQ(calls().find("addVornEventByNid(13,3)") != std::string::npos, c.configured);
	}
	g_cm.joinedMap = 0x8;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(3)), -1);
	EXPECT_EQ(kp::logCount("MasterNid:0 is not in the nodemap:8."), 1);
}

TEST_F(Monitor, OtherHeartbeatPaths)
{
	g_cm.currentMap0 = 0xF;
	g_cm.standbyJoin = 1;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(1)), 0);
	EXPECT_EQ(kp::logCount("Receive heartbeat from standby node, just return OK."), 1);
	g_cm.standbyJoin = 0;
	// A node marked for expansion is passed to the expansion check, and the handler returns -1.
	g_cm.expandNodes = 1u << 1;
	EXPECT_EQ(procVornHeartbeat(&sm, heartbeat(1)), -1);
	EXPECT_THAT(calls(), HasSubstr("judgeAndSendExpandByHb(1)"));
}

TEST_F(Monitor, AllJoinedIgnoresAbnormalAndIsolatedNodes)
{
	// Node 0 is fine, abnormal node 1 is ignored, and node 2 passes because joined and ready is
	// enough. Node 3, ready but not joined, is the one that blocks until it is a standby node or
	// isolated.
	g_cm.currentMap0 = 0xF;
	setNode(0, MON_VORN_NORMAL, true);
	setNode(1, MON_VORN_ABNORMAL, false);
	setNode(2, MON_VORN_READY, true);
	setNode(3, MON_VORN_READY, false);
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), -1);
	g_cm.standbyNodes = 0x8;
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), 0);
	g_cm.standbyNodes = 0;
	// Node 3 recovers: left out only after the window.
	startRecovery(1u << 3, 5000);
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), -1);
	startRecovery(1u << 3, 5001);
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), 0);
	// Only the lowest recovering node per check.
	setNode(2, MON_VORN_READY, false);
	// Node 2 is left out as the lowest recovering node, so node 3 still blocks the check.
	startRecovery((1u << 2) | (1u << 3), 5001);
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), -1);
	g_cm.currentMapResult = -1;
	EXPECT_EQ(vornMonCheckAllJoinedAndNormal(), -1);
}

TEST_F(Monitor, HeartbeatModuleStart)
{
	EXPECT_EQ(vornMonitorInitHeartbeat(), 0);
	EXPECT_THAT(calls(), HasSubstr("vornMonInitHeartbeatRecord"));
	// Exactly one loop timer is started per successful start.
	EXPECT_EQ(kp::services().loopTimerCalls, 1u);
	kp::services().loopTimerResult = -1;
	EXPECT_EQ(vornMonitorInitHeartbeat(), -1);
	EXPECT_EQ(kp::logCount("Vorn monitor init timer failed."), 1);
}

}  // namespace
