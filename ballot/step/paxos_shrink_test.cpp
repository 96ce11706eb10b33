// Shrinking a running instance's node map through the API: the request is
// checked on the caller's thread and installed by the worker, under the
// library mutex the API and the message dispatch read the map with.
#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"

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
    EmptyPeers peers;  // the other two members answer its recovery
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
    EmptyPeers peers;  // the other two members answer its recovery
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

struct EventCalls {
    std::mutex lock;
    std::vector<uint32_t> results;
};

int32_t onEvent(int32_t, uint32_t result, void *context)
{
    auto *calls = static_cast<EventCalls *>(context);
    std::lock_guard<std::mutex> g(calls->lock);
    calls->results.push_back(result);
    return 0;
}

void setUnderMutex(bool *flag, bool value)
{
    pthread_mutex_lock(&g_paxosMutex);
    *flag = value;
    pthread_mutex_unlock(&g_paxosMutex);
}

// Answers of the node-fault event outside a membership change, and for bad
// arguments: each refusal makes no callback.
TEST(PaxosClusterEvent, RefusalsAndTheIgnoredEvent)
{
    EmptyPeers peers;  // the other two members answer its recovery
    Instance inst(703, LEADER, 3);
    EventCalls calls;
    PAXOS_NODE_INFO_S failed = inst.nodes[2];
    // Not started yet: the instance takes no event.
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, &calls),
              PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN);
    ASSERT_EQ(inst.start(), 0);
    struct Case {
        int32_t id;
        PAXOS_NODE_INFO_S *node;
        PAXOS_EVENT_TYPE_E event;
        INFORM_CALLBACK cb;
        int32_t result;
    };
    const Case cases[] = {
        {inst.id, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, PAXOS_ERROR_IGNORE_EVENT},  // nothing running
        {inst.id, &failed, PAXOS_EVENT_BUTT, onEvent, PAXOS_ERROR_PROCESSING_EVENT},    // unknown kind
        {inst.id, nullptr, PAXOS_NODE_FAULT_EVENT, onEvent, PAXOS_ERROR_ARGS_INVALID},
        {inst.id, &failed, PAXOS_NODE_FAULT_EVENT, nullptr, PAXOS_ERROR_ARGS_INVALID},
        {PAXOS_MAX_INSTANCE_NUM, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, PAXOS_ERROR_ARGS_INVALID},
        {0, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, PAXOS_ERROR_INSTANCE_NOT_EXIST},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(paxosProcClusterEvent(c.id, c.node, c.event, c.cb, &calls), c.result) << c.result;
    }
    std::lock_guard<std::mutex> g(calls.lock);
    EXPECT_TRUE(calls.results.empty());
}

// During a reconfiguration the event waits for it (its callback comes from
// the reconfiguration's end), and a second one is refused meanwhile.
TEST(PaxosClusterEvent, DuringAReconfigurationTheEventWaits)
{
    EmptyPeers peers;  // the other two members answer its recovery
    Instance inst(704, LEADER, 3);
    ASSERT_EQ(inst.start(), 0);
    EventCalls calls;
    PAXOS_NODE_INFO_S failed = inst.nodes[2];
    setUnderMutex(&inst.engine()->bReconfPending, true);
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, &calls), 0);
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &failed, PAXOS_NODE_FAULT_EVENT, onEvent, &calls),
              PAXOS_ERROR_PROCESSING_EVENT);
    pthread_mutex_lock(&g_paxosMutex);
    EXPECT_TRUE(inst.engine()->bIsProcEvent);
    EXPECT_EQ(inst.engine()->stProEventCallback.context, &calls);
    inst.engine()->bReconfPending = false;
    pthread_mutex_unlock(&g_paxosMutex);
    std::lock_guard<std::mutex> g(calls.lock);
    EXPECT_TRUE(calls.results.empty());
}

// During a shrink the callback comes at once with 0; a member of the map is
// handed to the worker for a re-count (once), a node outside it is not.
TEST(PaxosClusterEvent, DuringAShrinkTheCallbackComesAtOnce)
{
    EmptyPeers peers;  // the other two members answer its recovery
    Instance inst(705, LEADER, 3);
    ASSERT_EQ(inst.start(), 0);
    EventCalls calls;
    PAXOS_NODE_INFO_S member = inst.nodes[2];
    PAXOS_NODE_INFO_S stranger = {{9, 2, PAXOS_MODULE_PID}, 10};
    // Hold the worker so the request can be seen before it is taken.
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
    setUnderMutex(&inst.engine()->bShrinkPending, true);
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &stranger, PAXOS_NODE_FAULT_EVENT, onEvent, &calls), 0);
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &member, PAXOS_NODE_FAULT_EVENT, onEvent, &calls), 0);
    EXPECT_EQ(paxosProcClusterEvent(inst.id, &member, PAXOS_NODE_FAULT_EVENT, onEvent, &calls), 0);
    {
        std::lock_guard<std::mutex> g(calls.lock);
        EXPECT_EQ(calls.results, (std::vector<uint32_t>{0, 0, 0}));
    }
    pthread_mutex_lock(&g_paxosMutex);
    EXPECT_EQ(inst.engine()->uiFaultRequestNum, 1U);
    EXPECT_EQ(inst.engine()->uiFaultRequestIds[0], member.uiNodeId);
    inst.engine()->bShrinkPending = false;
    pthread_mutex_unlock(&g_paxosMutex);
    // A stop and a new start forget what the last run never took.
    inst.stop();
    {
        std::lock_guard<std::mutex> g(inst.results.lock);
        inst.results.starts = 0;
        inst.results.stops = 0;
    }
    ASSERT_EQ(inst.start(), 0);
    pthread_mutex_lock(&g_paxosMutex);
    EXPECT_EQ(inst.engine()->uiFaultRequestNum, 0U);
    pthread_mutex_unlock(&g_paxosMutex);
}

}  // namespace
