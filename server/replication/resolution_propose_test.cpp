// The leader's propose callback: a decided value becomes a resolution that
// carries the client's message, serial number and times; an undecided one
// releases the request and, on a serving node, takes it out of service.
#include "server/replication/resolution_propose.h"

#include <gtest/gtest.h>

#include "server/replication/repl_test_support.h"
#include "server/replication/resolution_apply.h"
#include "server/replication/resolution_queue.h"

using repltest::World;

namespace {

// The pipeline's record of a proposal. The callback frees it on every path
// (the sanitizer build reports one left or freed twice).
ProposalContext *newContext(u64 serial) { return new ProposalContext {serial, 101, 1, 2, 3, 0, createArchiveObj()}; }

TEST(LeaderPropose, DecidedValueReachesTheProcessorsWithItsRequest)
{
    World w;
    w.install();
    w.committed[1] = 1;
    ASSERT_EQ(0, initResolutionQueue());
    u32 size = 0;
    void *msg = repltest::msgValue(1, 1, &size);
    EXPECT_EQ(0, processPaxosPropose(1, 1, 0, msg, size, newContext(55)));
    EXPECT_TRUE(startHandleResolution(resolutionQueueOf(1), 1000));
    clearResolutionQueue();
    EXPECT_EQ((std::vector<u64> {1}), w.appliedVersions(101));
    EXPECT_EQ(1u, w.snapshotOf(1));
    EXPECT_TRUE(w.released.empty());
}

struct UndecidedCase {
    const char *name;
    u32 result;
    u16 stateBefore;
    u16 stateAfter;
};

class LeaderUndecided : public ::testing::TestWithParam<UndecidedCase> {};

TEST_P(LeaderUndecided, ReleasesTheRequestAndLeavesServiceWhenServing)
{
    const UndecidedCase &c = GetParam();
    World w;
    w.install();
    w.servState = c.stateBefore;
    ASSERT_EQ(0, initResolutionQueue());
    u32 size = 0;
    void *msg = repltest::msgValue(1, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 1, c.result, msg, size, newContext(77)));
    EXPECT_FALSE(startHandleResolution(resolutionQueueOf(1), 0));
    clearResolutionQueue();
    EXPECT_EQ(c.stateAfter, w.servState);
    EXPECT_EQ((std::vector<std::pair<s32, u64>> {{101, 77}}), w.released);
    EXPECT_TRUE(w.appliedVersions(101).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaderUndecided,
                         ::testing::Values(UndecidedCase {"not_consulted_serving", 301, 3, 2},
                                           UndecidedCase {"not_consulted_upgrade", 301, 6, 2},
                                           UndecidedCase {"not_consulted_starting", 301, 5, 5},
                                           UndecidedCase {"uncommitted_serving", 302, 3, 2},
                                           UndecidedCase {"other_error_serving", 1, 3, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LeaderPropose, NoContextFreesTheValue)
{
    World w;
    w.install();
    u32 size = 0;
    void *msg = repltest::msgValue(1, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 1, 0, msg, size, nullptr));
}

}  // namespace
