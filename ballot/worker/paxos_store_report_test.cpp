#include "ballot/worker/paxos_store_report.h"

#include <gtest/gtest.h>

#include "ballot/store/paxos_db_report.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;

class StoreReportTest : public ::testing::Test {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{21, disk.path(), nvram.path()};

    void SetUp() override { ASSERT_EQ(store.open(), 0); }
};

// A store that starts a new file every five versions.
class SplitStoreReportTest : public StoreReportTest {
protected:
    void SetUp() override
    {
        store.param().setFileSplitNum = 5;
        StoreReportTest::SetUp();
    }
};

// The engine flags new epochs after a write that stored the old ones: a
// second take must not clear the new flag with the old write's report.
TEST_F(StoreReportTest, StoredEpochsAreReportedOnce)
{
    store.inst().uiAcceptedEpoch = store.inst().uiLastEpoch = 5;
    store.inst().bIsEpochNeedFlush = true;
    ASSERT_EQ(store.round(1), 0);
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);
    store.inst().uiAcceptedEpoch = store.inst().uiLastEpoch = 6;
    store.inst().bIsEpochNeedFlush = true;
    store.takeReport();
    EXPECT_TRUE(store.inst().bIsEpochNeedFlush);
    ASSERT_EQ(store.round(1), 0);
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 6U);
}

// A rotation keeps the current file as the older member: the log now begins
// where that file begins, which the instance learns from the store.
TEST_F(SplitStoreReportTest, TheLogsFirstVersionAfterARotationComesFromTheStore)
{
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    EXPECT_EQ(store.inst().ullFirstCommitted, 1U);
    ASSERT_EQ(store.round(1), 0);  // version 11 starts a third file; the first goes
    EXPECT_EQ(store.inst().ullFirstCommitted, 6U);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullFirstCommitted, 6U);
}

// After a snapshot is installed the instance holds that every member's log
// starts at the snapshot; the first write that finds its file already begins
// there ends that state, and the instance learns it from the store.
TEST_F(StoreReportTest, TheSharedSnapshotStartEndsAtTheFirstWriteThatFindsItsFile)
{
    store.inst().bAllSnapshotEqualExist = true;
    store.inst().ullLastSnapshotVersion = 0;
    ASSERT_EQ(store.round(1), 0);
    EXPECT_FALSE(store.inst().bAllSnapshotEqualExist);
    EXPECT_EQ(store.db()->fileDbFileNum, 1);
}

// A leader learning values below its current file while an older log file
// stands beside it does not store them, and the instance learns that it must
// not count on the older log from then on.
TEST_F(SplitStoreReportTest, ALearntBatchTheStoreSkipsIsReported)
{
    for (int i = 0; i < 7; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    ASSERT_EQ(store.db()->fileDbFileNum, 2);
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    store.inst().ullLastCommitted = store.inst().ullLastCommittedInDB = 2;
    EXPECT_FALSE(store.inst().stRecoverInfo.bNotWriteSqlite);
    ASSERT_EQ(store.learn(3, 1), 0);
    EXPECT_TRUE(store.inst().stRecoverInfo.bNotWriteSqlite);
}

TEST_F(StoreReportTest, AnUnknownInstanceReportsNothing)
{
    PAXOS_DB_REPORT_S r{};
    r.epochsFlushed = true;
    EXPECT_FALSE(paxosDBTakeReport(PAXOS_DB_MAX_INSTANCE - 1, &r));
    EXPECT_FALSE(r.epochsFlushed);
    EXPECT_FALSE(paxosDBTakeReport(-1, &r));
}

}  // namespace
