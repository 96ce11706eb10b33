// Every transaction the log store commits is counted once in the instance's
// write statistics; a refused one is not.
#include <gtest/gtest.h>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;

class WriteCountTest : public ::testing::TestWithParam<bool> {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{43, disk.path(), nvram.path()};
};

TEST_P(WriteCountTest, EachCommittedTransactionCountsOnce)
{
    store.param().dbChoseSqlite = GetParam();
    ASSERT_EQ(store.open(), 0);
    PAXOS_DIAGNOSE_S &d = store.inst().stDiagnose;
    memset(&d, 0, sizeof(d));
    d.diagnoseMinWriteTime = 1000;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(store.round(2), 0);  // an accept log and its commit log
    }
    EXPECT_EQ(d.diagnoseAllWriteNum, 6U);
    EXPECT_EQ(d.diagnoseWriteMaxIndex, 6);
    EXPECT_EQ(d.diagnoseWriteIndex, 6);
    EXPECT_LE(d.diagnoseMaxWriteTime, d.diagnoseAllWriteTime);

    // A transaction for an instance without store is refused and not counted.
    TRANSACTION_S *t = paxosDBTransactionInit(store.id());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(paxosDBTransactionCommit(200, t), PAXOSDB_ERROR_DB_NOT_EXIST);
    EXPECT_EQ(d.diagnoseAllWriteNum, 6U);
}

INSTANTIATE_TEST_SUITE_P(Backends, WriteCountTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Sqlite") : std::string("LogFiles");
                         });

}  // namespace
