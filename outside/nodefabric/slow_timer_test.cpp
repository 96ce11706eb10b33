/*
 * Tests the slow timers against the real timer thread, mostly with a fake clock that moves only
 * when a test advances it, so hour-long delays need no waiting. Callbacks record their argument
 * and id in one shared log, and the tests block on that log until the expected number has run. The
 * fixture resets clock and log before each of its tests; the race test at the end runs on real
 * time.
 */
#include "outside/nodefabric/slow_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/slow_timer_seam.h"

namespace {

// Atomic because the timer thread reads it while a test advances it.
std::atomic<u64> g_fakeNowMs{0};
u64 fakeNow() { return g_fakeNowMs.load(); }

// Records the callbacks that ran, in order.
struct Fired {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<void *, u32>> calls;

    static void callback(void *arg, u32 id);
    // Waits (real time, bounded) until `n` callbacks have run.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so callbacks that ran before the call count
        // too; false means the limit passed first.
        return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// Global because the callback is a plain function pointer, and its argument is left free for the
// tests to check.
Fired g_fired;

void Fired::callback(void *arg, u32 id) {
    std::lock_guard<std::mutex> lock(g_fired.mutex);
    g_fired.calls.emplace_back(arg, id);
    g_fired.cv.notify_all();
}

class SlowTimerTest : public testing::Test {
protected:
    void SetUp() override {
        g_fakeNowMs = 1000000;
        slowTimerSetClockForTest(fakeNow);
        std::lock_guard<std::mutex> lock(g_fired.mutex);
        g_fired.calls.clear();
    }
    void TearDown() override {
        // Stop leftovers while the fake clock is still installed, since their deadlines are fake
        // times that mean nothing against the real clock. Ids that already fired or were refused
        // just return -1.
        for (u32 id : started_) {
            CLUSTER_SLOWTIMER_StopTimer(id);
        }
        slowTimerSetClockForTest(nullptr);
    }
    u32 start(u32 seconds, void *arg = nullptr) {
        u32 id = CLUSTER_SLOWTIMER_StartTimer(seconds, Fired::callback, arg);
        started_.push_back(id);
        return id;
    }
    void advanceMs(u64 ms) {
        g_fakeNowMs += ms;
        slowTimerWakeForTest();
    }
    // Gives the timer thread a moment to act on a clock change.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    std::vector<u32> started_;
};

TEST_F(SlowTimerTest, FiresOnceAfterItsSecondsWithItsArgumentAndId) {
    int token = 0;
    u32 id = start(60, &token);
    ASSERT_NE(CLUSTER_SLOWTIMER_INVALID_ID, id);
    // Started at 1000000, the timer is due at 1060000; this moves the clock to 1059999, one
    // millisecond short.
    advanceMs(59999);
    settle();
    EXPECT_EQ(0u, g_fired.count()) << "fired before its time";
    advanceMs(1);
    ASSERT_TRUE(g_fired.waitFor(1));
    EXPECT_EQ(&token, g_fired.calls[0].first);
    EXPECT_EQ(id, g_fired.calls[0].second);
    advanceMs(600000);
    settle();
    EXPECT_EQ(1u, g_fired.count()) << "a one-shot timer fires once";
    EXPECT_EQ(-1, CLUSTER_SLOWTIMER_StopTimer(id)) << "an expired timer cannot be stopped";
}

TEST_F(SlowTimerTest, StoppedTimerNeverFires) {
    u32 id = start(5);
    u32 other = start(5);
    ASSERT_NE(id, other);
    EXPECT_EQ(0, CLUSTER_SLOWTIMER_StopTimer(id));
    EXPECT_EQ(-1, CLUSTER_SLOWTIMER_StopTimer(id)) << "a second stop finds nothing";
    advanceMs(10000);
    ASSERT_TRUE(g_fired.waitFor(1));
    settle();
    ASSERT_EQ(1u, g_fired.count());
    EXPECT_EQ(other, g_fired.calls[0].second);
}

TEST_F(SlowTimerTest, TimersFireInDeadlineOrder) {
    u32 late = start(30);
    u32 early = start(10);
    u32 middle = start(20);
    // All three are now overdue together, so the order comes from the thread picking the smallest
    // deadline on each pass, not from start order or id.
    advanceMs(30000);
    ASSERT_TRUE(g_fired.waitFor(3));
    EXPECT_EQ(early, g_fired.calls[0].second);
    EXPECT_EQ(middle, g_fired.calls[1].second);
    EXPECT_EQ(late, g_fired.calls[2].second);
}

TEST_F(SlowTimerTest, RefusesANullFunctionAndTooManyTimers) {
    EXPECT_EQ(CLUSTER_SLOWTIMER_INVALID_ID, CLUSTER_SLOWTIMER_StartTimer(1, nullptr, nullptr));
    std::vector<u32> ids;
    // The fake clock stands still here, so none of these timers expires while the table fills.
    for (u32 i = 0; i < CLUSTER_SLOWTIMER_MAX_TIMERS; ++i) {
        u32 id = start(3600);
        ASSERT_NE(CLUSTER_SLOWTIMER_INVALID_ID, id) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(CLUSTER_SLOWTIMER_INVALID_ID, start(3600));
    EXPECT_EQ(0, CLUSTER_SLOWTIMER_StopTimer(ids[0]));
    EXPECT_NE(CLUSTER_SLOWTIMER_INVALID_ID, start(3600)) << "a stopped timer frees its place";
    EXPECT_EQ(-1, CLUSTER_SLOWTIMER_StopTimer(CLUSTER_SLOWTIMER_INVALID_ID));
}

// A callback may arm the next timer itself (no deadlock on the service lock).
void rearm(void *arg, u32 id) {
    auto *count = static_cast<std::atomic<int> *>(arg);
    if (++*count < 3) {
        CLUSTER_SLOWTIMER_StartTimer(1, rearm, arg);
    }
    // Record last: the test advances the clock as soon as it sees this entry. If the next timer
    // were started after that advance, its deadline would be 1003000 instead of 1002000 and the
    // following wait would time out.
    Fired::callback(arg, id);
}

TEST_F(SlowTimerTest, CallbackMayStartAnotherTimer) {
    // Static because these timers bypass the fixture's list, so teardown does not stop them and
    // one could still use the counter after an early return.
    static std::atomic<int> count{0};
    count = 0;
    ASSERT_NE(CLUSTER_SLOWTIMER_INVALID_ID, CLUSTER_SLOWTIMER_StartTimer(1, rearm, &count));
    for (int i = 0; i < 3; ++i) {
        advanceMs(1000);
        ASSERT_TRUE(g_fired.waitFor(i + 1));
    }
    EXPECT_EQ(3, count.load());
}


std::atomic<int> g_raceFired{0};
void countRace(void *, u32) { ++g_raceFired; }

// A stop racing with the expiry of the same timer: exactly one of the two
// wins, so a timer is either stopped or fired, never both and never neither.
TEST(SlowTimerRaceTest, StopAndExpiryNeverBothWin) {
    constexpr int kTimers = 300;
    g_raceFired = 0;
    std::vector<u32> ids;
    for (int i = 0; i < kTimers; ++i) {
        u32 id = CLUSTER_SLOWTIMER_StartTimer(0, countRace, nullptr);  // due at once
        ASSERT_NE(CLUSTER_SLOWTIMER_INVALID_ID, id);
        ids.push_back(id);
    }
    int stopped = 0;
    for (u32 id : ids) {
        if (CLUSTER_SLOWTIMER_StopTimer(id) == 0) {
            ++stopped;
        }
    }
    // A failed stop can come before its callback has counted, so poll for up to about 5 seconds.
    for (int i = 0; i < 500 && stopped + g_raceFired.load() < kTimers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves time for a surplus callback to show up, which would push the sum above 300.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kTimers, stopped + g_raceFired.load());
}

}  // namespace
