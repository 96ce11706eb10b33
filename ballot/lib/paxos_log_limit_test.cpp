/*
 * Drives the token bucket with a fake clock, so hours pass by adding to a number. The fixture
 * installs the clock and puts the real one back afterwards.
 */
#include "ballot/lib/paxos_log_limit.h"

#include <gtest/gtest.h>

#include "ballot/lib/paxos_log_limit_seam.h"

namespace {

uint64_t g_now = 0;
uint64_t fakeNow() { return g_now; }

class LogLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        paxosLogLimitSeamSetClock(fakeNow);
    }
    void TearDown() override { paxosLogLimitSeamSetClock(nullptr); }

    // Tries the bucket several times at one instant and returns how many lines passed.
    int passes(PaxosLogBucket *b, uint32_t cap, int tries)
    {
        int n = 0;
        for (int i = 0; i < tries; i++) {
            n += paxosLogBucketAllow(b, cap, DBG_LOG_DEBUG, "f", 1) ? 1 : 0;
        }
        return n;
    }
};

TEST_F(LogLimitTest, FullBucketPassesCapOverCostLinesThenOnePerCostSeconds)
{
    struct Case {
        uint32_t cap;
        int burst;
    };
    // A full bucket allows cap / 3600 lines at once: 36000 gives 10 of the 50 tries and leaves 40
    // counted as dropped.
    for (const Case &c : {Case{3600, 1}, Case{7200, 2}, Case{36000, 10}}) {
        PaxosLogBucket b;
        EXPECT_EQ(passes(&b, c.cap, 50), c.burst) << c.cap;
        EXPECT_EQ(b.suppressed, static_cast<uint32_t>(50 - c.burst)) << c.cap;
        // The burst left no tokens, so 3599 seconds are one short of a line.
        g_now += PAXOS_LOG_LIMIT_COST - 1;
        EXPECT_EQ(passes(&b, c.cap, 1), 0) << c.cap;
        g_now += 1;
        EXPECT_EQ(passes(&b, c.cap, 3), 1) << c.cap;
        // The pass reported the dropped lines and started counting again.
        EXPECT_EQ(b.suppressed, 2U) << c.cap;
    }
}

TEST_F(LogLimitTest, LongSilenceRefillsOnlyUpToTheCap)
{
    PaxosLogBucket b;
    EXPECT_EQ(passes(&b, 7200, 5), 2);
    // Enough time for 2777 lines, but the cap of 7200 allows two.
    g_now += 10000000;
    EXPECT_EQ(passes(&b, 7200, 5), 2);
    // A clock that does not move gives nothing back.
    EXPECT_EQ(passes(&b, 7200, 5), 0);
}

}  // namespace
