/*
 * Tests request control against fake storage and request tables whose answers come from the
 * globals below. The fixture resets the control state, installs the fakes and gives each test a
 * limit of 1500, from start 500 and allowance 1000. Tests then switch controls on and move the
 * numbers across the limit. Timer expiry is tested once through a fake clock and once by calling
 * the callback directly.
 */
#include "server/core/req_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "outside/nodefabric/slow_timer_seam.h"
#include "server/core/core_test_support.h"
#include "server/core/subsys_test_support.h"

namespace {

u64 g_version = 0;
u64 g_start = 0;
u16 g_allowance = 1000;
u32 g_ops = 0;
u16 g_inFlight = 0;

s32 cycleInfo(s32 dbId, u64 *cur, u64 *start, u16 *allowance)
{
    // Database 99 stands for a failed lookup.
    if (dbId == 99) {
        return -1;
    }
    *cur = g_version;
    *start = g_start;
    *allowance = g_allowance;
    return 0;
}
s32 opsNum(s32, u32 *count)
{
    *count = g_ops;
    return 0;
}
u16 inFlight() { return g_inFlight; }

// Atomic because the test moves the clock while the timer code may read it from another thread.
std::atomic<u64> g_nowMs{1000};
u64 nowMs() { return g_nowMs.load(); }

class ReqCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(initVornReqCtrlMode(), 0);
        // The reset has to come before the fakes are put into the tables.
        core_test::resetSubsysTables();
        core_test::storage().getCycleReqCtrlnfo = cycleInfo;
        core_test::request().getOpsNumFromOpsQueue = opsNum;
        core_test::request().getCurTotalReqNum = inFlight;
        g_version = 0;
        g_start = 500;
        g_allowance = 1000;
        g_ops = 0;
        g_inFlight = 0;
    }
    void TearDown() override
    {
        (void)stopCycleReqCtrl();
        core_test::resetSubsysTables();
        slowTimerSetClockForTest(nullptr);
    }
};

TEST_F(ReqCtrlTest, NoControlWithoutBits)
{
    EXPECT_FALSE(isVornServNeedCtrlReq(0));
    EXPECT_FALSE(isVornServNeedCtrlReq(5));
}

// The limit is first 500 + 1000 = 1500, reached by 1400 + 100 but not by 1400 + 99. An allowance
// of 200 lowers it to 700, so 699 passes and 700 is held. Database 99 passes with the same numbers
// because its lookup fails.
TEST_F(ReqCtrlTest, CycleControlBoundaryAndMetadataDatabase)
{
    addVornServReqCtrlInfo(VORN_CYCLE_CTRL_REQ);
    EXPECT_TRUE(isVornServNeedCtrlReq(0));
    g_version = 1400;
    g_ops = 99;
    EXPECT_FALSE(isVornServNeedCtrlReq(5));
    g_ops = 100;
    EXPECT_TRUE(isVornServNeedCtrlReq(5));
    g_allowance = 200;
    g_version = 699;
    g_ops = 0;
    EXPECT_FALSE(isVornServNeedCtrlReq(5));
    g_version = 700;
    EXPECT_TRUE(isVornServNeedCtrlReq(5));
    EXPECT_FALSE(isVornServNeedCtrlReq(99));
}

TEST_F(ReqCtrlTest, CurrentControlHoldsTheRequestAtTheLimit)
{
    startCurReqCtrl(20);
    g_inFlight = 19;
    EXPECT_FALSE(isVornServNeedCtrlReq(3));
    g_inFlight = 20;
    EXPECT_TRUE(isVornServNeedCtrlReq(3));
    handleCurReqCtrl(31);
    EXPECT_FALSE(isVornServNeedCtrlReq(3));
    // With limit 0, even zero requests in flight count as full.
    startCurReqCtrl(0);
    g_inFlight = 0;
    EXPECT_TRUE(isVornServNeedCtrlReq(3));
    clearVornServReqCtrlInfo();
    EXPECT_EQ(getVornReqCtrlInfo(), 0);
}

TEST_F(ReqCtrlTest, CycleStartTwiceKeepsOneTimerAndTimerEndsIt)
{
    slowTimerSetClockForTest(nowMs);
    core_test::LogWatch log;
    ASSERT_EQ(startCycleReqCtrl(), 0);
    u32 first = getCycleReqCtrlTimerId();
    ASSERT_NE(first, VORN_INVALID_TIMER_ID);
    ASSERT_EQ(startCycleReqCtrl(), 0);
    EXPECT_EQ(getCycleReqCtrlTimerId(), first);
    EXPECT_TRUE(log.has("exist."));
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    // Jumps ten minutes ahead, so the timer is due without a real wait.
    g_nowMs += 10 * 60 * 1000;
    slowTimerWakeForTest();
    // Polls for up to about ten seconds. The callback clears bit and timer id under one lock, so
    // the id can be checked as soon as the bit is gone.
    for (int i = 0; i < 2000 && checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    EXPECT_EQ(getCycleReqCtrlTimerId(), VORN_INVALID_TIMER_ID);
}

TEST_F(ReqCtrlTest, StopClearsBitAndTimer)
{
    ASSERT_EQ(startCycleReqCtrl(), 0);
    ASSERT_EQ(stopCycleReqCtrl(), 0);
    EXPECT_FALSE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    EXPECT_EQ(getCycleReqCtrlTimerId(), VORN_INVALID_TIMER_ID);
}

}  // namespace

namespace {

TEST(ReqCtrlTimerTest, StaleTimeoutDoesNotEndANewCycle)
{
    ASSERT_EQ(initVornReqCtrlMode(), 0);
    ASSERT_EQ(startCycleReqCtrl(), 0);
    u32 current = getCycleReqCtrlTimerId();
    // An id other than the stored one plays the late callback of an earlier timer; bit and timer
    // must survive it.
    cycleReqCtrlTimeout(nullptr, current + 1);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    EXPECT_EQ(getCycleReqCtrlTimerId(), current);
    cycleReqCtrlTimeout(nullptr, current);
    EXPECT_FALSE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    EXPECT_EQ(getCycleReqCtrlTimerId(), VORN_INVALID_TIMER_ID);
}

}  // namespace
