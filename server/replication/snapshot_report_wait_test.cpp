// A report's wait for the master's answer: it ends with the answer, gives
// way when asked while no answer is being applied, and waits for one that
// is being applied however long the caller wants to go.
#include "server/replication/snapshot_report_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> s_moveOn {false};
std::atomic<u32> s_asked {0};
bool movedOn()
{
    s_asked++;
    return s_moveOn.load();
}

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The answer wakes the wait; nothing is left behind.
TEST(ReportWait, EndsWithTheAnswer)
{
    s_moveOn = false;
    const u32 left = reportWaitsLeftBehind();
    SyncContext *sync = beginReportWait();
    ASSERT_NE(nullptr, sync);
    std::thread answer([sync] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(takeReportAnswer(sync));
        notifySyncContext(sync);
    });
    EXPECT_EQ(0, awaitReportAnswer(sync, movedOn, 10));
    answer.join();
    EXPECT_EQ(left, reportWaitsLeftBehind());
}

// The monitor moves on while the answer is missing (its master has gone):
// the wait ends at the next slice, not when the message's time runs out;
// the late answer then finds the report gone and only releases it.
TEST(ReportWait, GivesWayWhenTheMonitorMovesOn)
{
    s_moveOn = false;
    s_asked = 0;
    const u32 left = reportWaitsLeftBehind();
    SyncContext *sync = beginReportWait();
    ASSERT_NE(nullptr, sync);
    std::thread monitor([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s_moveOn = true;
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, awaitReportAnswer(sync, movedOn, 20));
    monitor.join();
    EXPECT_LT(msSince(start), 5000);
    EXPECT_GE(s_asked.load(), 2u);
    EXPECT_EQ(left + 1, reportWaitsLeftBehind());
    EXPECT_FALSE(takeReportAnswer(sync));
    notifySyncContext(sync);
    EXPECT_EQ(left, reportWaitsLeftBehind());
}

// An answer taken (its copies being fetched) is waited for to the end, even
// while the monitor has moved on: the fetch must not run under a start that
// gave up.
TEST(ReportWait, AnAnswerBeingAppliedIsWaitedFor)
{
    s_moveOn = true;
    const u32 left = reportWaitsLeftBehind();
    SyncContext *sync = beginReportWait();
    ASSERT_NE(nullptr, sync);
    ASSERT_TRUE(takeReportAnswer(sync));
    std::atomic<bool> applied {false};
    std::thread answer([sync, &applied] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        applied = true;
        notifySyncContext(sync);
    });
    EXPECT_EQ(0, awaitReportAnswer(sync, movedOn, 10));
    EXPECT_TRUE(applied.load());
    answer.join();
    EXPECT_EQ(left, reportWaitsLeftBehind());
    s_moveOn = false;
}

// Without a caller's question the wait lasts until the answer.
TEST(ReportWait, WithoutAQuestionItWaitsForTheAnswer)
{
    SyncContext *sync = beginReportWait();
    ASSERT_NE(nullptr, sync);
    std::thread answer([sync] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        notifySyncContext(sync);
    });
    EXPECT_EQ(0, awaitReportAnswer(sync, nullptr, 5));
    answer.join();
}

}  // namespace
