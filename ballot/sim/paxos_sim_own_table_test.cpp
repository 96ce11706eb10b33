// The simulator's instances are its own: set up and run through the same
// steps as the worker's, but never found through the API.
#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/sim/paxos_sim.h"

namespace {

using ballot_sim::Sim;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new engine_test::LibraryEnv);

TEST(PaxosSimOwnTable, TheApiFindsNoneOfItsInstances)
{
    zult_test::TempDir dir;
    Sim sim(3, dir.path(), 1);
    addStandardChecks(sim);
    sim.propose("a");
    sim.settle();
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(sim.reports().at("a").result, 0U);
    char value = 'b';
    for (uint32_t i = 0; i < sim.size(); i++) {
        int32_t id = sim.node(i).id;
        ASSERT_EQ(sim.core(i).iPaxosInstanceId, id);
        EXPECT_EQ(paxosGetEngineInstance(id), nullptr) << i;
        EXPECT_EQ(paxosProposeValue(id, &value, 1, nullptr), PAXOS_ERROR_INSTANCE_NOT_EXIST) << i;
    }
}

}  // namespace
