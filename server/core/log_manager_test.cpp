/*
 * Drives the housekeeping jobs mostly by handing chosen tick numbers to the tick runner, so that
 * minutes of periods pass without waiting; one test starts the real thread. Fill figures come from
 * a fake statvfs and the mount table from a file below a test root, while queued monitor
 * operations and log removals are merely recorded. The fixture sets these shared globals back
 * before each test. A test then picks a fill ratio, runs some rounds and checks the request limit,
 * the queued operations or the removal count.
 */
#include "server/core/log_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "server/core/core_test_support.h"
#include "server/core/req_ctrl.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_state.h"

namespace {

// The housekeeping thread reaches these two through fakeStatvfs while the thread test reads the
// count, hence the atomics.
std::atomic<u64> g_fill{0};
std::atomic<int> g_statCalls{0};
bool g_statFails = false;
bool g_reason2 = false;
std::vector<u32> g_queued;
int g_logRemovals = 0;

int fakeStatvfs(const char *, struct statvfs *out)
{
    g_statCalls++;
    if (g_statFails) {
        return -1;
    }
    memset(out, 0, sizeof(*out));
    out->f_blocks = 1000;
    // With 1000 blocks a fill of 95 leaves 1000 - 950 = 50 free, so g_fill reads directly as the
    // used percentage. It must not exceed 100, or the unsigned subtraction wraps.
    out->f_bfree = 1000 - g_fill * 10;
    out->f_bavail = 1000 - g_fill * 10;
    return 0;
}
bool reason(u32 r) { return r == 2 && g_reason2; }
s32 queueOp(u16 module, ARCHIVE_OBJ_S *, u32 opcode, void *, u32)
{
    EXPECT_EQ(module, 1073);
    g_queued.push_back(opcode);
    return 0;
}
s32 removeLogs()
{
    g_logRemovals++;
    return 0;
}

class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.at("/proc/self"));
        mounts("/dev/nvram_adapter /ORX/vorn/nvram ext4 rw 0 0\n");
        setVornSeamStatvfs(fakeStatvfs);
        g_fill = 0;
        g_statCalls = 0;
        g_statFails = false;
        g_reason2 = false;
        g_queued.clear();
        g_logRemovals = 0;
        core_test::resetSubsysTables();
        core_test::storage().isExistWriteThrough = reason;
        core_test::monitorClient().addClsMonOpToQueue = queueOp;
        core_test::storage().removeAllDiskDbPaxosLogs = removeLogs;
        ASSERT_EQ(initVornReqCtrlMode(), 0);
        setVornServState(VORN_NORMAL_STATE);
    }
    void TearDown() override
    {
        setVornSeamStatvfs(nullptr);
        core_test::resetSubsysTables();
    }
    void mounts(const std::string &text) { std::ofstream(root.at(VORN_MOUNT_TABLE)) << text; }
    // Runs every 500 ms job once per tick step of 50, `rounds` times.
    void rounds(int n)
    {
        // The ticks run 100050, 100100 and so on, all multiples of 50, so the 500 ms jobs are due
        // in every round. The counter carries on over several calls within one test, which the
        // retry test depends on.
        for (int i = 0; i < n; i++) {
            tick += 50;
            logManagerRunTick(tick);
        }
    }
    core_test::RootDir root;
    u64 tick = 100000;
};

TEST_F(LogManagerTest, RatioIsTheUsedPercentageRoundedUp)
{
    u64 ratio = 7;
    g_fill = 95;
    ASSERT_EQ(getWriteCacheRatio(&ratio), 0);
    EXPECT_EQ(ratio, 95u);
    EXPECT_EQ(getDiskRatio(&ratio), -1);  // the RAID device is not mounted here
}

TEST_F(LogManagerTest, At95PercentLimitTenAndOneWriteThroughPending)
{
    g_fill = 95;
    // Ten rounds at the same fill must queue a single operation: while 29 is pending it is not
    // asked for again.
    rounds(10);
    EXPECT_EQ(getCurReqCtrlMaxNum(), 10);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    EXPECT_EQ(g_queued, (std::vector<u32>{29}));
    EXPECT_EQ(getLogManagerPendingWriteModeOp(), 29u);
    // The operation ran: reason 2 is set, nothing more is asked for.
    g_reason2 = true;
    rounds(3);
    EXPECT_EQ(g_queued.size(), 1u);
    EXPECT_EQ(getLogManagerPendingWriteModeOp(), 0u);
}

TEST_F(LogManagerTest, PendingOperationIsAskedAgainAfterItsTimeOut)
{
    g_fill = 95;
    rounds(1);
    // The operation is queued at tick 100050. These 119 rounds end at 106000, an age of 5950 ticks
    // and still too young; one more round reaches 106050 and the full 6000.
    rounds((int)(VORN_WRITE_MODE_OP_RETRY_TICKS / 50) - 1);
    EXPECT_EQ(g_queued.size(), 1u);
    rounds(1);
    EXPECT_EQ(g_queued, (std::vector<u32>{29, 29}));
}

TEST_F(LogManagerTest, At75PercentLimitThirtyAndNoWriteModeOperation)
{
    g_fill = 75;
    rounds(3);
    EXPECT_EQ(getCurReqCtrlMaxNum(), 30);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    EXPECT_TRUE(g_queued.empty());
    g_fill = 85;
    rounds(1);
    EXPECT_EQ(getCurReqCtrlMaxNum(), 20);
}

TEST_F(LogManagerTest, At65PercentWithReasonControlOffAndWriteBack)
{
    g_fill = 75;
    rounds(1);
    ASSERT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    g_fill = 65;
    // With reason 2 already set, a ratio of 65 has to ask for write-back (28), and once only over
    // the four rounds.
    g_reason2 = true;
    rounds(4);
    EXPECT_FALSE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    EXPECT_EQ(g_queued, (std::vector<u32>{28}));
}

TEST_F(LogManagerTest, AtExactly100PercentLimitStays)
{
    g_fill = 85;
    rounds(1);
    // A full device matches no row that changes the limit, so the 20 set at 85 percent must
    // survive.
    g_fill = 100;
    rounds(1);
    EXPECT_EQ(getCurReqCtrlMaxNum(), 20);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
}

TEST_F(LogManagerTest, UnreadableDeviceSkipsTheJobs)
{
    g_fill = 75;
    rounds(1);
    // Reason 2 is set so that a failed read mistaken for a low ratio would show up as a queued
    // write-back.
    g_reason2 = true;
    g_statFails = true;
    rounds(3);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    EXPECT_TRUE(g_queued.empty());
    g_statFails = false;
    // Now statvfs works again but the device is gone from the mount table, the second way for a
    // ratio read to fail.
    mounts("");
    rounds(3);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CUR_CTRL_REQ));
    EXPECT_TRUE(g_queued.empty());
}

TEST_F(LogManagerTest, HighFillDeletesLogsAtOnceOnlyWhileServing)
{
    g_fill = 60;
    processHandleCheckNvramRatio();
    EXPECT_EQ(g_logRemovals, 1);
    g_fill = 59;
    processHandleCheckNvramRatio();
    EXPECT_EQ(g_logRemovals, 1);
    core_test::LogWatch log;
    setVornServState(VORN_CONFIG_STATE);
    processHandleLogDelete();
    EXPECT_EQ(g_logRemovals, 1);
    EXPECT_TRUE(log.has("VORN server state {5} is not normal, do not delete log now."));
}

TEST_F(LogManagerTest, JobPeriodsDivideTheTick)
{
    setVornServState(VORN_CONFIG_STATE);
    g_statCalls = 0;
    logManagerRunTick(25);
    EXPECT_EQ(g_statCalls, 0);
    logManagerRunTick(50);
    // Each of the three 500 ms jobs reads the ratio for itself, hence three calls for one tick.
    EXPECT_EQ(g_statCalls, 3);
    core_test::LogWatch log;
    logManagerRunTick(6000);
    EXPECT_TRUE(log.has("do not delete log now"));
}

// The log deletion runs every minute; a test cluster may shorten that through
// the server's environment, and the tick runner follows the setting.
TEST_F(LogManagerTest, LogDeletionRunsEveryMinuteUnlessATestShortensIt)
{
    const LogManagerCtrlRow &row = logManagerCtrl[3];
    ASSERT_EQ(processHandleLogDelete, row.job);
    unsetenv("VORN_TEST_LOG_DELETE_PERIOD_S");
    EXPECT_EQ(6000u, logManagerRowPeriod(row));
    setenv("VORN_TEST_LOG_DELETE_PERIOD_S", "7", 1);
    EXPECT_EQ(700u, logManagerRowPeriod(row));
    // With a period of 700 ticks, 6000 leaves a remainder of 400 and is not due, while 7000 is
    // exactly ten periods. The fill of 0 keeps the ratio check from removing logs and blurring the
    // count.
    logManagerRunTick(6000);
    EXPECT_EQ(g_logRemovals, 0);
    logManagerRunTick(7000);
    EXPECT_EQ(g_logRemovals, 1);
    // The degraded-database pass keeps its own period.
    EXPECT_EQ(30000u, logManagerRowPeriod(logManagerCtrl[4]));
    unsetenv("VORN_TEST_LOG_DELETE_PERIOD_S");
    logManagerRunTick(7000);
    EXPECT_EQ(g_logRemovals, 1);
    logManagerRunTick(12000);
    EXPECT_EQ(g_logRemovals, 2);
}

TEST_F(LogManagerTest, ThreadRunsJobsOnlyBetweenStartAndStop)
{
    ASSERT_EQ(initLogManager(), 0);
    // About five ticks pass here, and none may run a job before the start call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_statCalls, 0);
    ASSERT_EQ(startHandleLogDelete(), 0);
    // The first tick runs every job; a loaded machine may take a while to get
    // there.
    for (int i = 0; i < 2000 && g_statCalls == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(g_statCalls, 0);
    ASSERT_EQ(stopHandleLogDelete(), 0);
    // A tick already under way may still finish (three ratio reads at most);
    // a thread that went on running would read the ratio three times every
    // 500 ms of the wait.
    int atStop = g_statCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_LE(g_statCalls - atStop, 3);
    EXPECT_EQ(exitLogManager(), 0);
}

}  // namespace
