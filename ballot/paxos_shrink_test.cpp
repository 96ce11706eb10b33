// Shrinking a running instance's node map through the API: the request is
// checked on the caller's thread and installed by the worker, under the
// library mutex the API and the message dispatch read the map with.
#include <gtest/gtest.h>

#include "ballot/paxos_engine_test_support.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

uint32_t memberCount(Instance &inst)
{
    pthread_mutex_lock(&g_paxosMutex);
    uint32_t n = inst.engine()->stNodemapInfo.totalNodeNum;
    pthread_mutex_unlock(&g_paxosMutex);
    return n;
}

PAXOS_INIT_PARAM_S mapOf(Instance &inst, uint32_t n, uint32_t leader = 0)
{
    return PAXOS_INIT_PARAM_S{701, n, inst.nodes, &inst.nodes[0], &inst.nodes[leader], LEADER};
}

TEST(PaxosShrink, RefusalsComeFromTheCallersThread)
{
    Instance inst(701, LEADER, 3);
    ASSERT_EQ(inst.start(), 0);
    inst.nodes[3] = {{3, 2, PAXOS_MODULE_PID}, 4};
    struct Case {
        PAXOS_INIT_PARAM_S map;
        int32_t result;
    };
    const Case cases[] = {
        {mapOf(inst, 4), PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED},      // more members
        {mapOf(inst, 2, 1), PAXOS_ERROR_SHRINK_CONF_MASTER_CHANGE},    // another leader
        {mapOf(inst, 3), 0},                                           // the same map: nothing to do
        {PAXOS_INIT_PARAM_S{701, 2, nullptr, nullptr, nullptr, LEADER}, PAXOS_ERROR_ARGS_INVALID},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(paxosShrinkConf(inst.id, c.map), c.result) << c.map.totalNodeNum;
    }
    EXPECT_EQ(memberCount(inst), 3U);
    EXPECT_EQ(paxosShrinkConf(-1, mapOf(inst, 2)), PAXOS_ERROR_ARGS_INVALID);
}

// A leader whose two acceptors are gone shrinks to itself alone and then
// commits on its own.
TEST(PaxosShrink, TheWorkerInstallsTheSmallerMapAndRoundsUseIt)
{
    Instance inst(702, LEADER, 3);
    ASSERT_EQ(inst.start(), 0);
    PAXOS_INIT_PARAM_S two{702, 2, inst.nodes, &inst.nodes[0], &inst.nodes[0], LEADER};
    ASSERT_EQ(paxosShrinkConf(inst.id, two), 0);
    ASSERT_TRUE(waitFor([&] { return memberCount(inst) == 2; }));
    PAXOS_INIT_PARAM_S one{702, 1, inst.nodes, &inst.nodes[0], &inst.nodes[0], LEADER};
    ASSERT_EQ(paxosShrinkConf(inst.id, one), 0);
    ASSERT_TRUE(waitFor([&] { return memberCount(inst) == 1; }));
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    EXPECT_EQ(inst.results.resultOf[1], 0U);
    EXPECT_EQ(inst.results.versionOf[1], 1U);
}

}  // namespace
