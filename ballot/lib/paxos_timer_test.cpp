// Timer service: expiry order and the deltas of the pending list, ids that
// die with their timer, and a stop racing an expiry releasing the parameter
// exactly once (also run under the thread sanitizer build).
#include "ballot/lib/paxos_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"

namespace {

// Starts the service once for the whole program, with ticks of 5 ms so that the tests running on
// real time end soon.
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

// The tests of order and distances advance the list by hand, one tick at a
// time, so no timing of the machine enters them.
class ManualTicks : public ::testing::Test {
protected:
    void SetUp() override
    {
        paxosTimerSeamSetManual(true);
        fired_.clear();
        tick_ = 0;
    }
    void TearDown() override { paxosTimerSeamSetManual(false); }

    // The tag travels in the pointer itself, so nothing has to be freed, and fired_ and tick_ are
    // static because a timer callback is a plain function without an object.
    static void record(void *param, uint32_t)
    {
        fired_.push_back({tick_, static_cast<int>(reinterpret_cast<intptr_t>(param))});
    }
    uint32_t start(int64_t ticks, int tag)
    {
        uint32_t id = paxosStartTimer(ticks, record, reinterpret_cast<void *>(static_cast<intptr_t>(tag)), 0);
        EXPECT_NE(id, PAXOS_TIMER_INVALID_ID);
        EXPECT_NE(id, 0U);
        return id;
    }
    void advance(int ticks)
    {
        for (int i = 0; i < ticks; i++) {
            // Counted up first, so that a callback run by this tick records its number: the first
            // tick is 1.
            tick_++;
            paxosTimerSeamTick();
        }
    }
    std::vector<int64_t> deltas()
    {
        uint16_t slots[PAXOS_MAX_TIMER_NUM];
        int64_t d[PAXOS_MAX_TIMER_NUM];
        int n = paxosTimerSeamPending(slots, d, PAXOS_MAX_TIMER_NUM);
        return std::vector<int64_t>(d, d + n);
    }
    std::vector<uint16_t> slots()
    {
        uint16_t s[PAXOS_MAX_TIMER_NUM];
        int64_t d[PAXOS_MAX_TIMER_NUM];
        int n = paxosTimerSeamPending(s, d, PAXOS_MAX_TIMER_NUM);
        return std::vector<uint16_t>(s, s + n);
    }

    // (tick, tag) of every expiry, in the order the callbacks ran.
    static inline std::vector<std::pair<int, int>> fired_;
    static inline int tick_ = 0;
};

using Fired = std::vector<std::pair<int, int>>;

// The timers are started out of order. Their ids cut to 16 bits are their slot numbers, which is
// what the pending view returns.
TEST_F(ManualTicks, PendingListKeepsDeltasAndTimersExpireInOrder)
{
    uint32_t a = start(300, 3);
    uint32_t b = start(100, 1);
    uint32_t c = start(200, 2);
    uint32_t d = start(200, 4);
    // Equal expiry: after the earlier start, at distance 0.
    EXPECT_EQ(slots(), (std::vector<uint16_t>{uint16_t(b), uint16_t(c), uint16_t(d), uint16_t(a)}));
    EXPECT_EQ(deltas(), (std::vector<int64_t>{100, 100, 0, 100}));
    // Stopping the middle one gives its distance to the next: nothing moves.
    ASSERT_EQ(paxosStopTimer(c, nullptr), 0);
    EXPECT_EQ(deltas(), (std::vector<int64_t>{100, 100, 100}));
    advance(99);
    EXPECT_TRUE(fired_.empty());
    EXPECT_EQ(deltas(), (std::vector<int64_t>{1, 100, 100}));
    // Ticks 100 to 300: the stopped c would have expired at 200, where only d does now.
    advance(201);
    EXPECT_EQ(fired_, (Fired{{100, 1}, {200, 4}, {300, 3}}));
    EXPECT_TRUE(deltas().empty());
}

TEST_F(ManualTicks, ExpiryTicksFollowTheTimeouts)
{
    struct Case {
        const char *name;
        std::vector<int64_t> ticks;  // timer i gets tag i
        Fired expect;
    };
    const Case cases[] = {
        {"5, 5 and 10: the fives in tick 5 in start order", {5, 5, 10}, {{5, 0}, {5, 1}, {10, 2}}},
        {"1, 2 and 3: one per tick", {1, 2, 3}, {{1, 0}, {2, 1}, {3, 2}}},
        {"0 or fewer: the next tick", {0, -3, 1}, {{1, 0}, {1, 1}, {1, 2}}},
        {"started out of order", {3, 1, 2}, {{1, 1}, {2, 2}, {3, 0}}},
    };
    for (const Case &c : cases) {
        // fired_ and tick_ are shared by the cases, so both are reset to count from tick 1 again.
        fired_.clear();
        tick_ = 0;
        for (size_t i = 0; i < c.ticks.size(); i++) {
            start(c.ticks[i], static_cast<int>(i));
        }
        // Goes past the longest timeout of 10, so a timer that was late would still show up, with
        // the wrong tick.
        advance(12);
        EXPECT_EQ(fired_, c.expect) << c.name;
        EXPECT_TRUE(deltas().empty()) << c.name;
    }
}

TEST_F(ManualTicks, EveryTimerDueInATickExpiresInIt)
{
    // More than the timer thread takes out of the list at once.
    for (int i = 0; i < 150; i++) {
        start(2, i);
    }
    // Due one tick later: it must outlast the groups of tick 2, which shows that the tick is
    // charged once and not per group.
    start(3, 1000);
    advance(2);
    ASSERT_EQ(fired_.size(), 150U);
    for (int i = 0; i < 150; i++) {
        EXPECT_EQ(fired_[i], std::make_pair(2, i));
    }
    EXPECT_EQ(deltas(), (std::vector<int64_t>{1}));
    advance(1);
    EXPECT_EQ(fired_.back(), std::make_pair(3, 1000));
}

// Runs on real ticks of the timer thread: an id is of use from its start until the expiry or the
// first stop, and no longer.
TEST(PaxosTimer, IdsDieWithTheirTimer)
{
    std::atomic<int> fired{0};
    // Only a lambda without captures converts to the callback type, so the counter is reached
    // through a static pointer.
    static std::atomic<int> *s_fired;
    s_fired = &fired;
    auto cb = [](void *, uint32_t) { (*s_fired)++; };
    uint32_t id = paxosStartTimer(1, cb, nullptr, 0);
    ASSERT_NE(id, PAXOS_TIMER_INVALID_ID);
    ASSERT_TRUE(engine_test::waitFor([&] { return fired == 1; }));
    EXPECT_EQ(paxosStopTimer(id, nullptr), 1);
    uint32_t again = paxosStartTimer(1000, cb, nullptr, 0);
    EXPECT_EQ(paxosStopTimer(again, nullptr), 0);
    EXPECT_EQ(paxosStopTimer(again, nullptr), 1);
    // Slots count from 1, so 0 is no timer's id.
    EXPECT_EQ(paxosStopTimer(0, nullptr), 1);
    EXPECT_EQ(paxosStartTimer(1, nullptr, nullptr, 0), PAXOS_TIMER_INVALID_ID);
    EXPECT_EQ(fired, 1);
}

TEST(PaxosTimer, ASecondInitChangesNothingAndTheCountIsChecked)
{
    EXPECT_EQ(paxosTimerInit(10), 0);
    // Still the pool of the first init: more than ten timers can be pending.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 20; i++) {
        ids.push_back(paxosStartTimer(100000, [](void *, uint32_t) {}, nullptr, 0));
        ASSERT_NE(ids.back(), PAXOS_TIMER_INVALID_ID) << i;
    }
    for (uint32_t id : ids) {
        EXPECT_EQ(paxosStopTimer(id, nullptr), 0);
    }
    // Only an exit lets a new init size the pool, and the two checks below run on the stopped
    // service.
    paxosTimerExit();
    EXPECT_EQ(paxosStartTimer(1, [](void *, uint32_t) {}, nullptr, 0), PAXOS_TIMER_INVALID_ID);
    EXPECT_EQ(paxosTimerInit(0xFFFF), PAXOS_ERROR_TIMER_NUM_EXCEED_MAX);
    // Started again for the tests that follow and for TearDown.
    ASSERT_EQ(paxosTimerInit(PAXOS_MAX_TIMER_NUM), 0);
}

TEST(PaxosTimer, PoolOfTimersIsBounded)
{
    std::vector<uint32_t> ids;
    auto cb = [](void *, uint32_t) {};
    for (int i = 0; i < PAXOS_MAX_TIMER_NUM; i++) {
        uint32_t id = paxosStartTimer(100000, cb, nullptr, 0);
        ASSERT_NE(id, PAXOS_TIMER_INVALID_ID) << i;
        ids.push_back(id);
    }
    // With the pool used up the start is refused; the pool does not grow.
    EXPECT_EQ(paxosStartTimer(100000, cb, nullptr, 0), PAXOS_TIMER_INVALID_ID);
    for (uint32_t id : ids) {
        // Stopping returns the records, or later tests would find none.
        EXPECT_EQ(paxosStopTimer(id, nullptr), 0);
    }
}

// Counts the releases of one parameter, whichever of the two callbacks below makes them.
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
    std::vector<Param> params(kTimers);
    std::vector<uint32_t> ids(kTimers);
    for (int i = 0; i < kTimers; i++) {
        // Timeouts of 0, 1 and 2 ticks fall due while the stopper is at work, so expiry and stop
        // compete for the same ids.
        ids[i] = paxosStartTimer(i % 3, releaseByExpiry, &params[i], 16);
        ASSERT_NE(ids[i], PAXOS_TIMER_INVALID_ID);
    }
    std::thread stopper([&] {
        for (int i = 0; i < kTimers; i++) {
            paxosStopTimer(ids[i], releaseByStop);
            if (i % 100 == 0) {
                // 15 pauses of at least 1 ms spread the stops over several ticks.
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
    // About six more ticks, in which a second release would still show before the counts are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < kTimers; i++) {
        ASSERT_EQ(params[i].released, 1) << i;
    }
}

}  // namespace
