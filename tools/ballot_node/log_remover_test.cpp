#include "tools/ballot_node/log_remover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ballot_node::LogRemover;

// Waits (up to 10 s) until the remover has done n removals.
bool waitRemovals(const LogRemover &r, uint64_t n)
{
    for (int k = 0; k < 10000 && r.removals() < n; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r.removals() == n;
}

// A node started again removes what its earlier runs left at once, whatever
// it applies next: one killed before every versions since each start would
// otherwise keep every file it ever wrote.
TEST(LogRemover, RemovesOnceAtStartBeforeAnythingIsApplied)
{
    std::atomic<int> calls{0};
    std::thread::id where;
    LogRemover r(1000, 500, [&] {
        where = std::this_thread::get_id();
        calls++;
    });
    ASSERT_TRUE(waitRemovals(r, 1));
    EXPECT_NE(where, std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1);
}

// After the one at start, one removal each time the applied version has
// moved the step on, counted from the version the node started at, on the
// remover's own thread.
TEST(LogRemover, RemovesEachTimeTheAppliedVersionMovesAStepOn)
{
    std::atomic<int> calls{0};
    std::thread::id where;
    LogRemover r(1000, 500, [&] {
        where = std::this_thread::get_id();
        calls++;
    });
    ASSERT_TRUE(waitRemovals(r, 1));  // the one at start
    r.applied(1499);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1);
    r.applied(1500);
    ASSERT_TRUE(waitRemovals(r, 2));
    EXPECT_NE(where, std::this_thread::get_id());
    r.applied(2000);  // half a step after the last removal
    r.applied(1200);  // an older report never moves it back
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 2);
    r.applied(2600);
    ASSERT_TRUE(waitRemovals(r, 3));
    // A jump of many steps while nothing was removed makes one removal.
    r.applied(9000);
    ASSERT_TRUE(waitRemovals(r, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 4);
}

// The caller never waits for a removal: versions handed over during a slow
// one are taken at once, and the next removal follows when it ends.
TEST(LogRemover, ASlowRemovalNeverHoldsTheCallerUp)
{
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    LogRemover r(10, 0, [&] {
        calls++;
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    r.applied(10);
    for (int k = 0; k < 10000 && calls.load() == 0; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(calls.load(), 1);  // the removal at start is under way, held
    // Were applied() to wait for the removal, this loop would never end.
    for (uint64_t v = 11; v <= 1000; v++) {
        r.applied(v);
    }
    EXPECT_EQ(r.removals(), 0U);
    release = true;
    ASSERT_TRUE(waitRemovals(r, 2));
    EXPECT_EQ(calls.load(), 2);
}

}  // namespace
