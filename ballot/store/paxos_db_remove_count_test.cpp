// Log removal tells its caller how many old log files went, so that "nothing
// removed" can be told apart from a removal.
#include <gtest/gtest.h>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::dirEntries;
using store_test::Store;

TEST(RemoveLogCount, CountsTheFilesRemovedAndZeroWhenNothingIsOld)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{41, disk.path(), nvram.path()};
    store.param().setFileSplitNum = 2;
    ASSERT_EQ(store.open(), 0);

    uint32_t removed = 99;
    ASSERT_EQ(paxosRemoveLogAsyncCount(store.id(), &removed), 0);
    EXPECT_EQ(removed, 0U);  // one file: nothing to remove

    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    size_t before = dirEntries(disk.path()).size();
    ASSERT_GT(before, 3U);
    // A file of another database in the same directory is never counted.
    disk.write("paxos_db_2_1-magic.log", "other database");
    ASSERT_EQ(paxosRemoveLogAsyncCount(store.id(), &removed), 0);
    EXPECT_EQ(removed, static_cast<uint32_t>(before - 2));
    EXPECT_EQ(dirEntries(disk.path()).size(), 3U);

    // Only the two newest are left: a second removal removes nothing.
    removed = 99;
    ASSERT_EQ(paxosRemoveLogAsyncCount(store.id(), &removed), 0);
    EXPECT_EQ(removed, 0U);
    EXPECT_EQ(paxosRemoveLogAsyncCount(store.id(), nullptr), 0);

    removed = 99;
    EXPECT_EQ(paxosRemoveLogAsyncCount(256, &removed), PAXOSDB_ERROR_INVALID_ARG);
    EXPECT_EQ(paxosRemoveLogAsyncCount(200, &removed), PAXOSDB_ERROR_DB_NOT_EXIST);
    EXPECT_EQ(removed, 0U);
}

TEST(RemoveLogCount, SqliteBackEndRemovesNothing)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{42, disk.path(), nvram.path()};
    store.param().dbChoseSqlite = true;
    ASSERT_EQ(store.open(), 0);
    uint32_t removed = 99;
    ASSERT_EQ(paxosRemoveLogAsyncCount(store.id(), &removed), 0);
    EXPECT_EQ(removed, 0U);
    EXPECT_EQ(access(store.diskPrefix().c_str(), F_OK), 0);
}

}  // namespace
