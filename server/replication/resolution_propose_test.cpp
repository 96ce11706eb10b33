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

struct TestContext {
    u64 serial;
    s32 dbId;
    u64 times[3];
    u64 decision;
    ARCHIVE_OBJ_S *archive;
};

int s_contextsFreed = 0;

void installContextAccess()
{
    VornReplEnv env = vornReplEnv();
    env.readProposalContext = [](void *c, u64 *serial, s32 *dbId, u64 times[3], ARCHIVE_OBJ_S **archive) {
        auto *t = static_cast<TestContext *>(c);
        *serial = t->serial;
        *dbId = t->dbId;
        for (int i = 0; i < 3; i++) {
            times[i] = t->times[i];
        }
        *archive = t->archive;
    };
    env.setProposalDecisionTime = [](void *c, u64 now) { static_cast<TestContext *>(c)->decision = now; };
    env.freeProposalContext = [](void *c) {
        s_contextsFreed++;
        delete static_cast<TestContext *>(c);
    };
    installVornReplEnv(env);
    s_contextsFreed = 0;
}

TestContext *newContext(u64 serial) { return new TestContext {serial, 101, {1, 2, 3}, 0, createArchiveObj()}; }

TEST(LeaderPropose, DecidedValueReachesTheProcessorsWithItsRequest)
{
    World w;
    w.install();
    w.committed[1] = 1;
    installContextAccess();
    ASSERT_EQ(0, initResolutionQueue());
    u32 size = 0;
    void *msg = repltest::mallocValue(1, 1, &size);
    EXPECT_EQ(0, processPaxosPropose(1, 1, 0, msg, size, newContext(55)));
    EXPECT_EQ(1, s_contextsFreed);
    EXPECT_TRUE(startHandleResolution(1000));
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
    installContextAccess();
    ASSERT_EQ(0, initResolutionQueue());
    u32 size = 0;
    void *msg = repltest::mallocValue(1, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 1, c.result, msg, size, newContext(77)));
    EXPECT_FALSE(startHandleResolution(0));
    clearResolutionQueue();
    EXPECT_EQ(c.stateAfter, w.servState);
    EXPECT_EQ((std::vector<std::pair<s32, u64>> {{101, 77}}), w.released);
    EXPECT_EQ(1, s_contextsFreed);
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
    void *msg = repltest::mallocValue(1, 1, &size);
    EXPECT_EQ(-1, processPaxosPropose(1, 1, 0, msg, size, nullptr));
}

}  // namespace
