// The leader's propose callback: a decided value becomes a resolution that
// carries the client's message, serial number and times; an undecided one
// releases the request and, on a serving node, takes it out of service.
#include "server/replication/resolution_propose.h"

#include <gtest/gtest.h>

#include "server/replication/paxos_bind.h"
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

// A proposal left undecided because this server stopped its instance (a
// client's stop or restart of the database) is released without taking the
// node out of service; once the instance started again, an undecided
// proposal is a consensus fault as before.
TEST(LeaderPropose, UndecidedUnderThisServersOwnStopKeepsTheNodeServing)
{
    World w;
    w.install();
    VornPaxosLib lib = vornPaxosLib();
    lib.paxosStop = [](s32 id, INFORM_CALLBACK cb, void *context) {
        cb(id, 0, context);
        return (s32)0;
    };
    lib.paxosStart = lib.paxosStop;
    installVornPaxosLib(lib);
    ASSERT_EQ(0, initResolutionQueue());
    ASSERT_EQ(0, stopPaxosInstance(1));
    u64 serial = 80;
    for (u32 result : {301u, 302u}) {
        u32 size = 0;
        void *msg = repltest::msgValue(1, 1, &size);
        EXPECT_EQ(-1, processPaxosPropose(1, 1, result, msg, size, newContext(serial++)));
        EXPECT_EQ(VORN_NORMAL_STATE, w.servState) << result;
    }
    // Another instance's undecided proposal is still a fault.
    u32 size = 0;
    void *other = repltest::msgValue(2, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(2, 1, 302, other, size, newContext(serial++)));
    EXPECT_EQ(VORN_READY_STATE, w.servState);
    w.servState = VORN_NORMAL_STATE;
    ASSERT_EQ(0, startPaxosInstance(1));
    void *again = repltest::msgValue(1, 2, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 2, 302, again, size, newContext(serial++)));
    EXPECT_EQ(VORN_READY_STATE, w.servState);
    EXPECT_FALSE(startHandleResolution(resolutionQueueOf(1), 0));
    clearResolutionQueue();
    EXPECT_EQ(w.released.size(), 4u);
}

TEST(LeaderPropose, NoContextFreesTheValue)
{
    World w;
    w.install();
    u32 size = 0;
    void *msg = repltest::msgValue(1, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 1, 0, msg, size, nullptr));
}

}  // namespace
