// The recovering leader's handling of LAST answers, driven through the
// simulator: a member answering more than once keeps one peer-table entry,
// and an answer from a node outside the map moves nothing.
#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/sim/paxos_sim.h"

namespace {

using ballot_sim::Sim;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new engine_test::LibraryEnv);

// A LAST built from protocol state c (a copy: the node itself is untouched).
std::vector<uint8_t> lastFrom(PaxosCore c)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(paxosOutBuild(&c, PAXOS_MSG_LAST, nullptr, &bytes));
    return bytes;
}

// Node from's LAST as it would answer the COLLECT it last took.
std::vector<uint8_t> lastOf(Sim &sim, uint32_t from)
{
    return lastFrom(sim.core(from));
}

uint32_t entriesOf(const LEADER_RECOVERY_S &r, uint32_t nodeId)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.uiPeerLastIndex; i++) {
        n += r.stPeerLast[i].uiNodeId == nodeId ? 1 : 0;
    }
    return n;
}

// The leader to be elected hears no LAST but the ones the test hands it.
void electWithLastsHeld(Sim &sim, uint32_t leader)
{
    for (uint32_t i = 0; i < sim.size(); i++) {
        if (i != leader) {
            sim.block(sim.node(i).nid, sim.node(leader).nid, PAXOS_MSG_LAST);
        }
    }
    sim.elect(leader);
    sim.runFor(50);  // the COLLECTs are taken; their LASTs are dropped
    ASSERT_EQ(sim.core(leader).enPaxosSubState, PAXOS_SUB_STATE_RECOVERY_COLLECT);
}

void deliver(Sim &sim, uint32_t from, uint32_t to, const std::vector<uint8_t> &bytes, int times = 1)
{
    for (int k = 0; k < times; k++) {
        sim.inject(sim.node(from).nid, sim.node(to).nid, bytes);
    }
    sim.runFor(50);
}

TEST(PaxosSimLast, RepeatedLastKeepsOneEntryPerMemberAndTheRightCatchupSource)
{
    zult_test::TempDir dir;
    Sim sim(5, dir.path(), 1);
    addStandardChecks(sim);
    sim.settle();
    sim.propose("a");
    sim.settle();
    // b is committed on 0, 3 and 4 only: 1 and 2 lag one version behind.
    sim.block(sim.node(0).nid, sim.node(1).nid, PAXOS_MSG_COMMIT);
    sim.block(sim.node(0).nid, sim.node(2).nid, PAXOS_MSG_COMMIT);
    sim.propose("b");
    sim.settle();
    sim.unblockAll();
    ASSERT_EQ(sim.core(3).ullLastCommittedInDB, 2U);
    ASSERT_EQ(sim.core(1).ullLastCommittedInDB, 1U);
    ASSERT_EQ(sim.core(2).ullLastCommittedInDB, 1U);

    electWithLastsHeld(sim, 1);
    const LEADER_RECOVERY_S &r = sim.core(1).stLeaderRecovery;
    // Node 2 answers far more often than the table has room for members.
    deliver(sim, 2, 1, lastOf(sim, 2), PAXOS_MAX_NODE_NUM + 6);
    EXPECT_EQ(entriesOf(r, sim.node(2).nodeId), 1U);
    EXPECT_EQ(r.uiPeerLastIndex, 2U);
    EXPECT_EQ(r.uiLastAckNum, 2U);
    ASSERT_EQ(sim.core(1).enPaxosSubState, PAXOS_SUB_STATE_RECOVERY_COLLECT);

    // Node 3, the one member holding b committed, is still taken, and is the
    // one the leader catches up from.
    const uint64_t catchups = sim.sent(PAXOS_MSG_CATCHUP);
    deliver(sim, 3, 1, lastOf(sim, 3));
    EXPECT_EQ(r.uiCurrentCatchupTargetNodeId, sim.node(3).nodeId);
    EXPECT_GT(sim.sent(PAXOS_MSG_CATCHUP), catchups);
    EXPECT_EQ(entriesOf(r, sim.node(3).nodeId), 1U);
    EXPECT_EQ(r.peerMaxLastCommittedVersion, 2U);
    EXPECT_EQ(r.stPeerLast[r.uiPeerMaxLastCommittedPeerIndex].uiNodeId, sim.node(3).nodeId);

    sim.settle();
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_TRUE(sim.node(1).started);
    EXPECT_EQ(sim.node(1).startCode, 0U);
    std::string v;
    ASSERT_TRUE(sim.storedValue(1, 2, &v));
    EXPECT_EQ(v, "b");
    sim.propose("c");
    sim.settle();
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (uint32_t i = 0; i < 5; i++) {
        ASSERT_TRUE(sim.storedValue(i, 3, &v)) << "node " << i;
        EXPECT_EQ(v, "c") << "node " << i;
    }
}

TEST(PaxosSimLast, LastFromANonMemberMovesNothing)
{
    zult_test::TempDir dir;
    Sim sim(3, dir.path(), 1, 1);  // node 3 is a spare, outside the map
    addStandardChecks(sim);
    sim.settle();
    sim.propose("a");
    sim.settle();
    electWithLastsHeld(sim, 0);
    const PaxosCore *leader = &sim.core(0);
    const LEADER_RECOVERY_S &r = leader->stLeaderRecovery;
    const LEADER_RECOVERY_S before = r;
    const paxos_epoch_t epoch = leader->uiAcceptedEpoch;

    // The spare claims far more than anyone holds, under a higher epoch.
    PaxosCore spare = sim.core(3);
    spare.ullFirstCommitted = 1;
    spare.ullLastCommittedInDB = 50;
    spare.ullLastSnapshotVersion = 50;
    spare.uiAcceptedEpoch = epoch + 100;
    spare.uiLastEpoch = epoch + 99;
    std::vector<uint8_t> forged = lastFrom(spare);
    const uint64_t catchups = sim.sent(PAXOS_MSG_CATCHUP);
    deliver(sim, 3, 0, forged);

    EXPECT_EQ(entriesOf(r, sim.node(3).nodeId), 0U);
    EXPECT_EQ(r.uiPeerLastIndex, before.uiPeerLastIndex);
    EXPECT_EQ(r.uiLastAckNum, before.uiLastAckNum);
    EXPECT_EQ(r.peerMaxLastCommittedVersion, before.peerMaxLastCommittedVersion);
    EXPECT_EQ(r.peerMaxSnapshotVersion, before.peerMaxSnapshotVersion);
    EXPECT_EQ(r.peerMaxLastEpoch, before.peerMaxLastEpoch);
    EXPECT_EQ(r.uiPeerMaxLastCommittedPeerIndex, before.uiPeerMaxLastCommittedPeerIndex);
    EXPECT_EQ(leader->uiAcceptedEpoch, epoch);

    // The members' own answers finish the recovery with nothing to catch up.
    sim.unblockAll();
    deliver(sim, 1, 0, lastOf(sim, 1));
    sim.settle();
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_TRUE(sim.node(0).started);
    EXPECT_EQ(sim.node(0).startCode, 0U);
    EXPECT_EQ(sim.sent(PAXOS_MSG_CATCHUP), catchups);
    EXPECT_EQ(leader->ullLastCommitted, 1U);
    sim.propose("b");
    sim.settle();
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string v;
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(sim.storedValue(i, 2, &v)) << "node " << i;
        EXPECT_EQ(v, "b") << "node " << i;
    }
}

}  // namespace
