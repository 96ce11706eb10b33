/*
 * Runs the record functions on a store whose disk and nvram directories are temporary. The tests
 * fill the log through the fixture's rounds or a direct commit, then check it through positions,
 * catch-up lists and, after a restart, the reloaded instance. Lists read from the store own their
 * elements and are destroyed with freeValue, while lists built from local records are destroyed
 * with a null callback. Accept-log results reach the instance when the report is taken, so a check
 * on the epoch flag depends on which side of that call it stands.
 */
#include "ballot/store/paxos_db_record.h"

#include <gtest/gtest.h>

#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;
using store_test::valueFor;

class RecordTest : public ::testing::Test {
protected:
    // Both directories are declared before the store because its constructor takes their paths,
    // and reverse destruction lets the store go before they do.
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{17, disk.path(), nvram.path()};

    void SetUp() override { ASSERT_EQ(store.open(), 0); }

    // Keeps the list order, so a comparison checks which versions were read and also their
    // sequence. The elements stay owned by the list.
    std::vector<uint64_t> versionsOf(PAXOS_LIST_S *list)
    {
        std::vector<uint64_t> out;
        PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
        while (paxosIteratorHasNext(it)) {
            out.push_back(static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it))->version);
        }
        return out;
    }

    // The buffer goes back through paxosDBFreeLog before the record that holds its pointer is
    // freed.
    static void freeValue(paxos_elem_t e)
    {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
        paxosDBFreeLog(vp->value.buffer);
        free(vp);
    }
};

TEST_F(RecordTest, PositionsAreZeroInAFreshStoreAndFollowTheWrites)
{
    PAXOS_DB_POSITIONS_S p{};
    // A stale 99 shows that reading a fresh store writes 0 instead of leaving the field alone.
    p.lastCommitted = 99;
    ASSERT_TRUE(paxosReadPositions(store.id(), &p));
    EXPECT_EQ(p.firstCommitted, 0U);
    EXPECT_EQ(p.lastCommitted, 0U);
    EXPECT_EQ(p.acceptedEpoch, 0U);
    store.inst().uiAcceptedEpoch = 9;
    store.inst().uiLastEpoch = 8;
    // The flag marks the epochs as still to be stored; the round below stores them, so 9 and 8 can
    // be read back.
    store.inst().bIsEpochNeedFlush = true;
    ASSERT_EQ(store.round(3), 0);
    ASSERT_TRUE(paxosReadPositions(store.id(), &p));
    EXPECT_EQ(p.firstCommitted, 1U);
    EXPECT_EQ(p.lastCommitted, 3U);
    EXPECT_EQ(p.acceptedEpoch, 9U);
    EXPECT_EQ(p.lastEpoch, 8U);
    EXPECT_FALSE(paxosReadPositions(99, &p));
}

TEST_F(RecordTest, CatchUpReadStopsAtTheByteBound)
{
    // Each value counts its length plus 32; two of half the bound fill it exactly.
    std::string half(PAXOS_CATCHUP_READ_LIMIT / 2 - 32, 'h');
    store.valueOf = [&](uint64_t) { return half; };
    ASSERT_EQ(store.round(3), 0);
    PAXOS_LIST_S *list = paxosListCreate();
    version_t end = 0;
    ASSERT_EQ(paxosGetElemsFromDB(store.id(), list, 1, 3, &end), 0);
    EXPECT_EQ(versionsOf(list), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(end, 2U);
    paxosListDestroy(list, freeValue);

    // Each value now counts one byte more than half the bound, so the second no longer fits and
    // the read ends at version 4.
    std::string longer(PAXOS_CATCHUP_READ_LIMIT / 2 - 31, 'l');
    store.valueOf = [&](uint64_t) { return longer; };
    ASSERT_EQ(store.round(2), 0);
    list = paxosListCreate();
    ASSERT_EQ(paxosGetElemsFromDB(store.id(), list, 4, 5, &end), 0);
    EXPECT_EQ(versionsOf(list), std::vector<uint64_t>{4});
    EXPECT_EQ(end, 4U);
    paxosListDestroy(list, freeValue);
}

TEST_F(RecordTest, CatchUpTakesAnOversizedFirstValueAlone)
{
    std::string big(PAXOS_CATCHUP_READ_LIMIT + 10, 'b');
    store.valueOf = [&](uint64_t) { return big; };
    ASSERT_EQ(store.round(2), 0);
    PAXOS_LIST_S *list = paxosListCreate();
    version_t end = 0;
    ASSERT_EQ(paxosGetElemsFromDB(store.id(), list, 1, 2, &end), 0);
    EXPECT_EQ(versionsOf(list), std::vector<uint64_t>{1});
    EXPECT_EQ(end, 1U);
    paxosListDestroy(list, freeValue);
    list = paxosListCreate();
    // Versions 5 and 6 lie past the last committed version 2, so the read returns 1 and adds
    // nothing.
    EXPECT_EQ(paxosGetElemsFromDB(store.id(), list, 5, 6, &end), 1);
    EXPECT_TRUE(paxosListIsEmpty(list));
    paxosListDestroy(list, freeValue);
}

TEST_F(RecordTest, DirectCommitWritesTheValuesAndTheLastVersion)
{
    ASSERT_EQ(store.round(2), 0);
    std::vector<std::string> values = {valueFor(3), valueFor(4)};
    // The records point into the strings held by values, so that vector must not change while the
    // list is in use.
    VERSION_PROPOSAL_S a{3, {static_cast<uint32_t>(values[0].size()), values[0].data()}};
    VERSION_PROPOSAL_S b{4, {static_cast<uint32_t>(values[1].size()), values[1].data()}};
    PAXOS_LIST_S *list = paxosListCreate();
    paxosListAppend(list, &a);
    paxosListAppend(list, &b);
    store.inst().enPaxosState = PAXOS_STATE_RECOVERING;
    ASSERT_EQ(paxosWriteCommitLogToDB(store.id(), list, static_cast<uint32_t>(values[0].size() + values[1].size()), 1,
                                      false),
              0);
    paxosListDestroy(list, nullptr);
    // The restart makes the checks below see what was stored, not what was left in memory.
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 4U);
    int32_t ret = 1;
    EXPECT_EQ(store.read(4, &ret), valueFor(4));
    PAXOS_LIST_S *empty = paxosListCreate();
    EXPECT_EQ(paxosWriteCommitLogToDB(store.id(), empty, 0, 1, false), PAXOS_ERROR_WRITE_DB_FAILED);
    paxosListDestroy(empty, nullptr);
}

TEST_F(RecordTest, LeaderAcceptLogChecksItsFirstVersionAndKeepsTheEpochFlagOnFailure)
{
    std::vector<std::string> values = {valueFor(1), valueFor(2)};
    VERSION_PROPOSAL_S a{2, {static_cast<uint32_t>(values[0].size()), values[0].data()}};
    PAXOS_BATCH_RECORD_S batch{};
    batch.stVersionProposalList = paxosListCreate();
    paxosListAppend(batch.stVersionProposalList, &a);
    batch.uiBatchNum = 1;
    batch.stBatchProposal.size = a.value.size;
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    store.inst().stBatchRecord = &batch;
    store.inst().bIsEpochNeedFlush = true;
    store.inst().uiAcceptedEpoch = 200;
    EXPECT_FALSE(paxosLeaderWriteAcceptLog(&store.inst()));  // version 2 does not follow 0
    store.takeReport();
    EXPECT_TRUE(store.inst().bIsEpochNeedFlush);
    a.version = 1;
    EXPECT_TRUE(paxosLeaderWriteAcceptLog(&store.inst()));
    EXPECT_TRUE(store.inst().bIsEpochNeedFlush);  // the store itself leaves the instance alone
    store.takeReport();
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);
    uint64_t pending = 0;
    ASSERT_TRUE(paxosReadVersion(store.id(), "_pending_v", &pending));
    EXPECT_EQ(pending, 1U);
    // The batch lives in this stack frame, so the instance has to drop its pointer before the
    // restart.
    store.inst().stBatchRecord = nullptr;
    paxosListDestroy(batch.stVersionProposalList, nullptr);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 200U);
}

}  // namespace
