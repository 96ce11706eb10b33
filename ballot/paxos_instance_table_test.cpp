// The instance tables: the process's table (the API's) and one a simulator
// keeps share one id space with the log store, so they never hand out the
// same id, and an instance's store view is bound to its id while it lives.
#include "ballot/paxos_instance_table.h"

#include <gtest/gtest.h>

namespace {

TEST(PaxosInstanceTable, AnOwnTableAndTheApisShareTheIdsButNotTheInstances)
{
    PaxosInstanceTable own;
    int32_t mine = -1;
    int32_t apis = -1;
    ASSERT_EQ(own.create(&mine), 0);
    ASSERT_EQ(paxosCreate(&apis), 0);
    EXPECT_NE(mine, apis);
    ASSERT_NE(own.get(mine), nullptr);
    EXPECT_EQ(own.get(mine)->iPaxosInstanceId, mine);
    EXPECT_EQ(paxosGetInstanceByInstanceId(mine), own.get(mine));  // the store finds it by its id
    // The API neither finds nor changes the own table's instance.
    EXPECT_EQ(paxosGetEngineInstance(mine), nullptr);
    EXPECT_EQ(paxosRegisterCb(mine, PAXOS_CALLBACK_S{}), PAXOS_ERROR_INSTANCE_NOT_EXIST);
    EXPECT_EQ(own.get(apis), nullptr);
    own.destroy(mine);
    EXPECT_EQ(own.get(mine), nullptr);
    EXPECT_EQ(paxosGetInstanceByInstanceId(mine), nullptr);
    EXPECT_EQ(paxosDestroy(apis), 0);
}

// An id the store has bound to a view of its own (as its tests do) is not
// handed out.
TEST(PaxosInstanceTable, AnIdBoundInTheStoreIsSkipped)
{
    PaxosInstanceTable own;
    int32_t first = -1;
    ASSERT_EQ(own.create(&first), 0);
    own.destroy(first);
    PAXOS_INSTANCE_S view{};
    paxosSetInstanceByInstanceId(first, &view);
    int32_t next = -1;
    ASSERT_EQ(own.create(&next), 0);
    EXPECT_NE(next, first);
    EXPECT_EQ(paxosGetInstanceByInstanceId(first), &view);
    own.destroy(next);
    paxosSetInstanceByInstanceId(first, nullptr);
}

}  // namespace
