// The HBA queue routine with a configured time-out: the refresh of the
// time-out, the cycles of routine IOBs, chip recovery and the trace gating.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/unflowlevel_ioc/unflowlevel_ioc.h"

#include <gtest/gtest.h>

extern "C" {
int kp_patch_bind(void);
}

namespace {

constexpr unsigned long kStart = 1000000;  // jiffies: 4,000,000 ms, well past a stamp of 0

class IocRouteTime : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		ioc_standin_init();
		jiffies = kStart;
		hba = {};
		spin_lock_init(&hba.lock);
		hba.portId = 0x21;
		hba.routineSwitch = 1;
		g_uiUnfDbgLevel = 4;
	}

	void configure(const char *value) { kp::services().config[{"", "GLOBAL", "ROUTE_TIMEOUT_INTERVAL"}] = value; }
	void advanceMs(unsigned ms) { jiffies += msecs_to_jiffies(ms); }

	IOC_HBA_S hba{};
};

TEST_F(IocRouteTime, OnlyFiveToTenSecondsAreTakenAndTheWholeNumberIsChecked)
{
	struct Case {
		const char *value;
		u8 timeout;
	} cases[] = {
		{"4", 10}, {"5", 5}, {"10", 10}, {"11", 10}, {"7", 7},
		{"261", 10},         // 261 & 0xFF == 5: refused as 261
		{"4294967302", 10},  // low 32 bits 6: refused as well
		{"0", 10},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		SetUp();
		configure(c.value);
		EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
		EXPECT_EQ(hba.routeTimeout, c.timeout);
		EXPECT_EQ(hba.routeTimeStamp, jiffies_to_msecs(kStart));
	}
}

TEST_F(IocRouteTime, AMissingItemLeavesTheDefault)
{
	EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
	EXPECT_EQ(hba.routeTimeout, 10);
	EXPECT_EQ(kp::services().log.size(), 0u) << "a missing item is not logged";
}

TEST_F(IocRouteTime, TheConfigurationIsReadAtMostOnceAMinute)
{
	configure("6");
	IOC_GetRouteTime(&hba);
	EXPECT_EQ(hba.routeTimeout, 6);
	configure("8");
	advanceMs(59996);  // within 59 999 ms of the stamp (jiffies count in 4 ms)
	IOC_GetRouteTime(&hba);
	EXPECT_EQ(hba.routeTimeout, 6);
	advanceMs(4);
	IOC_GetRouteTime(&hba);
	EXPECT_EQ(hba.routeTimeout, 8);
}

TEST_F(IocRouteTime, TheElapsedTimeWrapsWithTheMillisecondCounter)
{
	configure("9");
	hba.routeTimeStamp = 0xFFFFFFF0u;  // now (4,000,000 ms) is below the stamp: 15 + now elapsed
	IOC_GetRouteTime(&hba);
	EXPECT_EQ(hba.routeTimeout, 9);
	EXPECT_EQ(hba.routeTimeStamp, jiffies_to_msecs(kStart));
}

TEST_F(IocRouteTime, ANewCycleMarksThreeIobsAndSends)
{
	g_iocSendResult = 0;
	EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
	EXPECT_EQ(g_iocSends, 1u);
	EXPECT_EQ(hba.routineStatusFlag, IOC_ROUTINE_OUTSTANDING);
	EXPECT_EQ(hba.routineSendTime, kStart);
	EXPECT_EQ(kp_user_locks_held(), 0);
}

TEST_F(IocRouteTime, AFailedSendClearsTheOutstandingBitsSoTheNextCallStartsAgain)
{
	g_iocSendResult = -5;
	EXPECT_EQ(IOC_QueueRoutine(&hba), -5);
	EXPECT_EQ(hba.routineStatusFlag, 0u);
	g_iocSendResult = 0;
	jiffies += 10;
	EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
	EXPECT_EQ(hba.routineSendTime, kStart + 10);
	EXPECT_EQ(hba.routineStatusFlag, IOC_ROUTINE_OUTSTANDING);
}

TEST_F(IocRouteTime, IobsNotBackAreSentAgainUntilTheTimeOutThenRecoveryIsReported)
{
	configure("5");
	hba.routineStatusFlag = IOC_ROUTINE_OUTSTANDING | 0x100;
	hba.routineSendTime = kStart;
	jiffies = kStart + msecs_to_jiffies(5000);  // not after send + 5 s
	g_iocSendResult = 3;
	EXPECT_EQ(IOC_QueueRoutine(&hba), 3);
	EXPECT_EQ(g_iocSends, 1u);
	EXPECT_EQ(hba.routineSendTime, kStart) << "the cycle's send time stays";
	EXPECT_EQ(kp::logCount("last routine iob all not back"), 1);
	EXPECT_EQ(g_iocChipEvents, 0u);

	jiffies += 1;
	EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
	EXPECT_EQ(g_iocSends, 1u);
	EXPECT_EQ(g_iocChipEvents, 1u);
	EXPECT_EQ(g_iocLastChipEvent, (u32)IOC_CHIP_EVENT_RECOVER);
	EXPECT_TRUE(hba.routineStatusFlag & IOC_ROUTINE_RECOVER_REPORTED);
	EXPECT_EQ(kp::logCount("Iob routine timeout(0x"), 1);

	// From now on the routine does nothing, before even reading the configuration.
	u32 stamp = hba.routeTimeStamp;
	advanceMs(120000);
	EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
	EXPECT_EQ(g_iocSends, 1u);
	EXPECT_EQ(hba.routeTimeStamp, stamp);
}

TEST_F(IocRouteTime, ATimeOutCountAboveTwoReportsRecoveryEvenAfterASuccessfulSend)
{
	struct Case {
		u8 counts[3];
		s32 result;
		u32 events;
		int retries;
	} cases[] = {
		{{0, 0, 0}, 0, 0, 0},
		{{1, 2, 0}, 0, 0, 2},
		{{0, 0, 3}, 0, 1, 0},
		{{2, 3, 1}, 0, 1, 1},  // the retry line of the first, then the report
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.counts, c.counts + 3)));
		SetUp();
		std::copy(c.counts, c.counts + 3, hba.routineTimeoutCnt);
		EXPECT_EQ(IOC_QueueRoutine(&hba), c.result);
		EXPECT_EQ(g_iocSends, 1u);
		EXPECT_EQ(g_iocChipEvents, c.events);
		EXPECT_EQ(kp::logCount(", retry."), c.retries);
		EXPECT_EQ(kp::logCount("Iob routine fail"), (int)c.events);
	}
}

TEST_F(IocRouteTime, TheRoutineIsOffForTheSwitchAndTheTwoStates)
{
	struct Case {
		const char *what;
		u8 sw, state;
		u16 state2;
	} cases[] = {{"switch off", 0, 0, 0}, {"state 2", 1, 2, 0}, {"second state 1", 1, 0, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		hba.routineSwitch = c.sw;
		hba.state = c.state;
		hba.state2 = c.state2;
		EXPECT_EQ(IOC_QueueRoutine(&hba), 0);
		EXPECT_EQ(g_iocSends, 0u);
		EXPECT_EQ(hba.routineStatusFlag, 0u);
	}
}

TEST_F(IocRouteTime, AMissingHbaAnswersMinusOne)
{
	EXPECT_EQ(IOC_QueueRoutine(nullptr), -1);
	ASSERT_EQ(kp::logCount("Func:IOC_QueueRoutine para check[NULL != pstHba] invalid."), 1);
	EXPECT_EQ(kp::services().log.back().cls, (u32)-1);
	EXPECT_EQ(kp::services().log.back().mid, 12u);
}

TEST_F(IocRouteTime, TracesNeedALevelAboveThree)
{
	g_uiUnfDbgLevel = 3;
	EXPECT_EQ(IOC_QueueRoutine(nullptr), -1);
	EXPECT_EQ(kp::services().log.size(), 0u);
}

TEST_F(IocRouteTime, ASiteWithItsClassBitSetWritesWhileItsBudgetLasts)
{
	// The retry line (class bit 2, budget 9): written at once after a minute's
	// quiet, then while the decremented budget is not 0 (8 to 1, and -1 once as
	// it goes below 0): 9 more lines; then none until the minute has passed again.
	g_uiLogAttributes = 1u << 2;
	hba.routineTimeoutCnt[0] = 1;
	jiffies = kStart;
	for (int i = 0; i < 20; ++i) {
		hba.routineStatusFlag = 0;
		IOC_QueueRoutine(&hba);
	}
	EXPECT_EQ(kp::logCount(", retry."), 10);
	advanceMs(60000);
	hba.routineStatusFlag = 0;
	IOC_QueueRoutine(&hba);
	EXPECT_EQ(kp::logCount(", retry."), 11);

	// With the class bit clear every line goes out.
	g_uiLogAttributes = 0;
	for (int i = 0; i < 20; ++i) {
		hba.routineStatusFlag = 0;
		IOC_QueueRoutine(&hba);
	}
	EXPECT_EQ(kp::logCount(", retry."), 31);
}

}  // namespace
