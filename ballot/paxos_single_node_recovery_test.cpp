// A one-member leader's start: epochs, the log aligned with the server's
// snapshot, and versions continuing after the log's last.
#include <gtest/gtest.h>

#include "ballot/paxos_db_record.h"
#include "ballot/paxos_engine_test_support.h"
#include "ballot/paxos_leader_consult.h"
#include "ballot/paxos_mem.h"
#include "ballot/paxos_serialize.h"
#include "ballot/paxos_serialize_tlv.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

// Keeps one Instance through several runs, so each later start reads the log and epochs the
// earlier run left in the store.
struct Restartable {
    explicit Restartable(uint32_t cluster) : inst(cluster) {}
    // Clears the start and stop counts and the per-context results between stop and start, under
    // the lock that guards them. It hands back start's own code, so a test can also expect a
    // refused start.
    int restart()
    {
        inst.stop();
        {
            std::lock_guard<std::mutex> g(inst.results.lock);
            inst.results.starts = 0;
            inst.results.stops = 0;
            inst.results.perContext.clear();
        }
        return inst.start();
    }
    void commit(uintptr_t from, uintptr_t to)
    {
        // Counted before the first propose, so that a completion arriving while the loop still
        // runs is not missed. For commit(1, 10) the wait ends at before + 10.
        int before = inst.results.proposedBack();
        for (uintptr_t c = from; c <= to; c++) {
            ASSERT_EQ(inst.propose(c), 0);
        }
        ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == before + static_cast<int>(to - from + 1); }));
    }
    Instance inst;
};

TEST(SingleNodeRecovery, EmptyStoreTakesEpoch101AndStartsAtVersion1)
{
    // g_snapshot is a global shared by the tests, so it is set before the instance starts and
    // reads its position.
    g_snapshot = 0;
    Restartable r(501);
    ASSERT_EQ(r.inst.start(), 0);
    EXPECT_EQ(r.inst.engine()->uiAcceptedEpoch, 101U);  // node id 1
    EXPECT_EQ(r.inst.engine()->uiLastEpoch, 0U);
    r.commit(1, 1);
    EXPECT_EQ(r.inst.results.versionOf[1], 1U);
    // The epoch was stored: the next start builds on it.
    ASSERT_EQ(r.restart(), 0);
    EXPECT_EQ(r.inst.engine()->uiAcceptedEpoch, 201U);
    EXPECT_EQ(r.inst.engine()->uiLastEpoch, 101U);
}

// Log and snapshot both end at 10 here, so the restart has nothing to hand back and learned stays
// empty, while the next proposals get 11 and 12.
TEST(SingleNodeRecovery, VersionsContinueAfterTheLogsLast)
{
    g_snapshot = 0;
    Restartable r(502);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    g_snapshot = 10;
    ASSERT_EQ(r.restart(), 0);
    r.commit(11, 12);
    EXPECT_EQ(r.inst.results.versionOf[11], 11U);
    EXPECT_EQ(r.inst.results.versionOf[12], 12U);
    EXPECT_TRUE(r.inst.results.learned.empty());
}

TEST(SingleNodeRecovery, ASnapshotBehindTheLogGetsTheMissingValuesInOrder)
{
    g_snapshot = 0;
    Restartable r(503);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    g_snapshot = 4;
    ASSERT_EQ(r.restart(), 0);
    ASSERT_EQ(r.inst.results.learned.size(), 6U);
    // The first version the snapshot lacks is 4 + 1, and 5 to 10 make the six learned values.
    version_t expect = 5;
    for (auto &kv : r.inst.results.learned) {
        EXPECT_EQ(kv.first, expect);
        // The letter follows from the version: 5 gives sixteen 'f' and 10 gives sixteen 'k'. This
        // holds because versions and contexts run alike in the first run.
        EXPECT_EQ(kv.second, std::string(16, static_cast<char>('a' + expect % 26)));
        expect++;
    }
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 11U);
}

// The log ends at 5 but the server already holds 12, so context 6 gets version 13, and 6 to 12 are
// not handed out again.
TEST(SingleNodeRecovery, ASnapshotAheadOfTheLogMovesTheVersionsOn)
{
    g_snapshot = 0;
    Restartable r(504);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 5);
    g_snapshot = 12;
    ASSERT_EQ(r.restart(), 0);
    r.commit(6, 6);
    EXPECT_EQ(r.inst.results.versionOf[6], 13U);
    version_t maxV = 0;
    ASSERT_EQ(paxosGetMaxVersion(r.inst.id, &maxV), 0);
    EXPECT_EQ(maxV, 13U);
    g_snapshot = 0;
}

// Leaves an accepted, never committed batch for versions from..from+n-1 in
// the stopped instance's log, as a time with several members would have.
void leaveAcceptedBatch(Restartable &r, version_t from, uint32_t n)
{
    std::vector<std::string> values;
    std::vector<VERSION_PROPOSAL_S> items;
    for (uint32_t i = 0; i < n; i++) {
        values.push_back("accepted-" + std::to_string(from + i));
    }
    PAXOS_LIST_S *list = paxosListCreate();
    // Built only after the values loop has ended: each item points into a string of values, and a
    // growing vector may move its strings and leave those pointers dangling.
    for (uint32_t i = 0; i < n; i++) {
        items.push_back(VERSION_PROPOSAL_S{from + i, {static_cast<uint32_t>(values[i].size()), values[i].data()}});
    }
    // The list holds addresses of the elements of items, so items must have its final size before
    // the first append.
    for (VERSION_PROPOSAL_S &vp : items) {
        paxosListAppend(list, &vp);
    }
    PAXOS_MSG_OP_BEGIN_S begin{};
    ASSERT_EQ(paxosEncodeCodecProposals(list, &begin.tlvBatchBody, &begin.tlvBatchLen), 0);
    paxosListDestroy(list, nullptr);
    begin.uiBatchNum = n;
    // The batch has to follow directly on the last committed version, so a batch from 11 needs a
    // log that ends at 10.
    ASSERT_EQ(r.inst.engine()->ullLastCommitted + 1, from);
    ASSERT_EQ(paxosDBStart(r.inst.id), 0);
    // Written as the acceptor it then was.
    uint32_t role = r.inst.engine()->stNodemap.role;
    r.inst.engine()->stNodemap.role = PAXOS_ROLE_ACCEPTOR;
    // An EXPECT and not an ASSERT, so that after a failure the role is still put back, the store
    // closed and the body freed.
    EXPECT_TRUE(paxosAcceptorWriteAcceptLog(r.inst.engine(), &begin));
    r.inst.engine()->stNodemap.role = role;
    paxosDBClose(r.inst.id);
    paxosFree(begin.tlvBatchBody);
}

// The pending batch holds 11 and 12 and the snapshot reaches 12, so the restart drops it and the
// next proposal gets 13.
TEST(SingleNodeRecovery, AnAcceptedBatchTheSnapshotHoldsIsDropped)
{
    g_snapshot = 0;
    Restartable r(505);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    g_snapshot = 12;
    ASSERT_EQ(r.restart(), 0);
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 13U);
    g_snapshot = 0;
}

TEST(SingleNodeRecovery, AnAcceptedBatchThatMustBeCommittedIsNeverDropped)
{
    g_snapshot = 0;
    Restartable r(506);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    g_snapshot = 10;
    // Without the direct commit the start is refused, and the batch stays.
    EXPECT_NE(r.restart(), 0);
    PAXOS_UNCOMMITTED_VALUE u{};
    // Asks for what is pending after version 10; finding 11 proves that the refused start left the
    // batch in the log.
    ASSERT_EQ(paxosReadUncommittedValue(r.inst.id, &u, 10), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(u.ullPendingVersion, 11U);
    paxosDBFreeLog(u.tlvBatchBody);
}

// The larger of the two epochs is cut down to its hundreds, then 100 and the node id are added.
// For node 3, 205 becomes 200 + 100 + 3 = 303, and of 199 and 1001 the latter counts, giving 1103.
TEST(SingleNodeRecovery, NewEpochNamesItsNode)
{
    PAXOS_ENGINE_INSTANCE_S inst{};
    PAXOS_NODE_INFO_S self{{3, 2, 1037}, 3};
    inst.stNodemapInfo.selfInfo = &self;
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 205, 205), 303U);
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 0, 0), 103U);
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 199, 1001), 1103U);
}

}  // namespace
