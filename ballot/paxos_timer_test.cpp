// Timer service: expiry order and the deltas of the pending list, ids that
// die with their timer, and a stop racing an expiry releasing the parameter
// exactly once (also run under the thread sanitizer build).
#include "ballot/paxos_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ballot/paxos_engine_test_support.h"

namespace {

// Starts the timer service once for the whole program and ends it after the last test. The tests
// share one pool, so a timer left pending by one of them would show up in the next.
class TimerEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        paxosTimerSeamSetTickMs(5);
        ASSERT_EQ(paxosTimerInit(PAXOS_MAX_TIMER_NUM), 0);
    }
    void TearDown() override { paxosTimerExit(); }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new TimerEnv);

// Guards g_order, which the timer callbacks append to while the test polls it.
std::mutex g_orderLock;
std::vector<int> g_order;

// The parameter is not a pointer to anything: it carries a small number that labels the timer.
void recordOrder(void *param, uint32_t)
{
    std::lock_guard<std::mutex> g(g_orderLock);
    g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(param)));
}

TEST(PaxosTimer, PendingListKeepsDeltasAndTimersExpireInOrder)
{
    constexpr int64_t kSkewMs = 10;
    g_order.clear();
    // Long timeouts first, so nothing expires while the list is inspected.
    uint32_t a = paxosStartTimer(300, recordOrder, reinterpret_cast<void *>(3), 0);
    uint32_t b = paxosStartTimer(100, recordOrder, reinterpret_cast<void *>(1), 0);
    // The labels are 3, 1, 2, 4 in order of starting, so the order of expiry can't be mistaken for
    // the order of starts.
    uint32_t c = paxosStartTimer(200, recordOrder, reinterpret_cast<void *>(2), 0);
    uint32_t d = paxosStartTimer(200, recordOrder, reinterpret_cast<void *>(4), 0);
    for (uint32_t id : {a, b, c, d}) {
        ASSERT_NE(id, PAXOS_TIMER_INVALID_ID);
        ASSERT_NE(id, 0U);
    }
    uint16_t slots[8];
    int64_t deltas[8];
    ASSERT_EQ(paxosTimerSeamPending(slots, deltas, 8), 4);
    // The low 16 bits of an id are the timer's slot.
    EXPECT_EQ(slots[0], b & 0xFFFF);
    EXPECT_EQ(slots[1], c & 0xFFFF);
    EXPECT_EQ(slots[2], d & 0xFFFF);  // equal expiry: after the earlier start
    EXPECT_EQ(slots[3], a & 0xFFFF);
    // The first delta is the time left until the first expiry, so up to 10 ms may already have run
    // off it.
    EXPECT_LE(deltas[0], 100);
    EXPECT_GE(deltas[0], 90);
    // The four starts are a few milliseconds apart on a slow machine, so the
    // distances between neighbours are 100 (or 0) give or take that skew.
    EXPECT_NEAR(deltas[1], 100, kSkewMs);
    EXPECT_NEAR(deltas[2], 0, kSkewMs);
    EXPECT_GE(deltas[2], 0);
    EXPECT_NEAR(deltas[3], 100, kSkewMs);
    // Stopping the middle one gives its distance to the next.
    ASSERT_EQ(paxosStopTimer(c, nullptr), 0);
    ASSERT_EQ(paxosTimerSeamPending(slots, deltas, 8), 3);
    // Expiries at 100, 200, 200 and 300 give deltas 100, 100, 0, 100. Taking out the second adds
    // its 100 to the 0 behind it, which leaves 100, 100, 100.
    EXPECT_NEAR(deltas[1], 100, kSkewMs);
    EXPECT_NEAR(deltas[2], 100, kSkewMs);
    ASSERT_TRUE(engine_test::waitFor([] {
        std::lock_guard<std::mutex> g(g_orderLock);
        return g_order.size() == 3;
    }));
    std::lock_guard<std::mutex> g(g_orderLock);
    EXPECT_EQ(g_order, (std::vector<int>{1, 4, 3}));
}

TEST(PaxosTimer, IdsDieWithTheirTimer)
{
    std::atomic<int> fired{0};
    // A lambda passed as a plain function pointer can't capture, so it reaches the local counter
    // through this static.
    static std::atomic<int> *s_fired;
    s_fired = &fired;
    auto cb = [](void *, uint32_t) { (*s_fired)++; };
    uint32_t id = paxosStartTimer(1, cb, nullptr, 0);
    ASSERT_NE(id, PAXOS_TIMER_INVALID_ID);
    ASSERT_TRUE(engine_test::waitFor([&] { return fired == 1; }));
    // A stop answers 0 when it ended a pending timer and 1 when the id no longer names one, here
    // because the timer has expired.
    EXPECT_EQ(paxosStopTimer(id, nullptr), 1);
    uint32_t again = paxosStartTimer(1000, cb, nullptr, 0);
    EXPECT_EQ(paxosStopTimer(again, nullptr), 0);
    EXPECT_EQ(paxosStopTimer(again, nullptr), 1);
    EXPECT_EQ(paxosStopTimer(0, nullptr), 1);
    EXPECT_EQ(paxosStartTimer(1, nullptr, nullptr, 0), PAXOS_TIMER_INVALID_ID);
    EXPECT_EQ(fired, 1);
}

TEST(PaxosTimer, PoolOfTimersIsBounded)
{
    std::vector<uint32_t> ids;
    auto cb = [](void *, uint32_t) {};
    // The loop fills the whole pool, so it needs the earlier tests to have left no timer behind.
    // The long timeout keeps slots from coming free meanwhile.
    for (int i = 0; i < PAXOS_MAX_TIMER_NUM; i++) {
        uint32_t id = paxosStartTimer(100000, cb, nullptr, 0);
        ASSERT_NE(id, PAXOS_TIMER_INVALID_ID) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(paxosStartTimer(100000, cb, nullptr, 0), PAXOS_TIMER_INVALID_ID);
    for (uint32_t id : ids) {
        EXPECT_EQ(paxosStopTimer(id, nullptr), 0);
    }
}

// Counts the releases of one parameter; atomic because an expiry and a stop can come from
// different threads.
struct Param {
    std::atomic<int> released{0};
};

void releaseByExpiry(void *p, uint32_t)
{
    static_cast<Param *>(p)->released++;
}

void releaseByStop(void *p, uint32_t)
{
    static_cast<Param *>(p)->released++;
}

TEST(PaxosTimer, StopRacingExpiryReleasesTheParameterExactlyOnce)
{
    constexpr int kTimers = 1500;
    // Sized once and never grown, so the addresses given to the timers stay valid.
    std::vector<Param> params(kTimers);
    std::vector<uint32_t> ids(kTimers);
    for (int i = 0; i < kTimers; i++) {
        // Timeouts of 0, 1 and 2 ms make expiries fall among the stops.
        ids[i] = paxosStartTimer(i % 3, releaseByExpiry, &params[i], 16);
        ASSERT_NE(ids[i], PAXOS_TIMER_INVALID_ID);
    }
    std::thread stopper([&] {
        for (int i = 0; i < kTimers; i++) {
            paxosStopTimer(ids[i], releaseByStop);
            if (i % 100 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    stopper.join();
    ASSERT_TRUE(engine_test::waitFor([&] {
        for (auto &p : params) {
            if (p.released == 0) {
                return false;
            }
        }
        return true;
    }));
    // By now no count is zero; the pause gives a second release time to show up before the counts
    // are compared with 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < kTimers; i++) {
        ASSERT_EQ(params[i].released, 1) << i;
    }
}

}  // namespace
