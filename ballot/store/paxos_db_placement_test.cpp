#include "ballot/store/paxos_db_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ballot/store/paxos_store_fixture.h"

// Where an instance's log files live, on a real store: a move between disk
// and NVRAM carries what the placement moved to asks for, and a removal of old
// logs leaves every member.
namespace {

using store_test::dirEntries;
using store_test::Store;
using store_test::valueFor;

class LogPlacement : public ::testing::Test {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{7, disk.path(), nvram.path()};

    void expectReadable(uint64_t from, uint64_t to)
    {
        for (uint64_t v = from; v <= to; v++) {
            int32_t ret = 1;
            EXPECT_EQ(store.read(v, &ret), valueFor(v)) << "version " << v;
            EXPECT_EQ(ret, 0) << "version " << v;
        }
    }

    // Versions 1..4, which a rotation split into two members: files 1 and 4.
    void openWithTwoMembers()
    {
        store.param().setFileSplitNum = 3;
        ASSERT_EQ(store.open(), 0);
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(store.round(1), 0);
        }
        ASSERT_EQ(store.db()->fileDbFileNum, 2);
    }
};

TEST_F(LogPlacement, EveryNvramMemberComesBackToDisk)
{
    store.param().bIsNvramInst = true;
    openWithTwoMembers();
    ASSERT_EQ(dirEntries(nvram.path()), (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_4-magic.log"}));
    ASSERT_EQ(dirEntries(disk.path()).size(), 0U);
    ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
    EXPECT_EQ(dirEntries(disk.path()),
              (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_4-magic.log"}));
    EXPECT_EQ(dirEntries(nvram.path()).size(), 0U);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(store.db()->paxosDbFileType[k], PAXOS_DB_TYPE_DISK_FILE) << "member " << k;
        EXPECT_EQ(store.db()->fileConnAll[k].fileConn->dbType, PAXOS_DB_TYPE_DISK_FILE) << "member " << k;
    }
    EXPECT_EQ(store.db()->fileConn, store.db()->fileConnAll[0].fileConn);
    expectReadable(1, 4);
    // The newest member on disk takes the writes, and a restart at the disk
    // placement finds every version.
    ASSERT_EQ(store.round(1), 0);
    store.close();
    store.param().bIsNvramInst = false;
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    expectReadable(1, 5);
}

TEST_F(LogPlacement, AMoveBackLeavesAMemberAlreadyOnDiskWhereItIs)
{
    openWithTwoMembers();
    // Only the newest member goes to NVRAM; the older one stays on disk.
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), false), 0);
    ASSERT_EQ(dirEntries(nvram.path()), std::vector<std::string>{"paxos_db_4-magic.log"});
    ASSERT_EQ(dirEntries(disk.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    ASSERT_EQ(store.round(1), 0);
    PXLG_FILE_INSTANCE_INFO_S *older = store.db()->fileConnAll[1].fileConn;

    ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
    // The member on disk is neither copied onto itself nor opened again.
    EXPECT_EQ(store.db()->fileConnAll[1].fileConn, older);
    EXPECT_EQ(store.db()->paxosDbFileType[0], PAXOS_DB_TYPE_DISK_FILE);
    EXPECT_EQ(dirEntries(disk.path()),
              (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_4-magic.log"}));
    EXPECT_EQ(dirEntries(nvram.path()).size(), 0U);
    expectReadable(1, 5);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    expectReadable(1, 5);
}

TEST_F(LogPlacement, RemovalLeavesMembersThatAreNotTheNewestFiles)
{
    openWithTwoMembers();
    // Files named after later versions that are no members (left by a copy
    // cut short, say) put both members outside the two newest names.
    disk.write("paxos_db_90-magic.log", "left over");
    disk.write("paxos_db_91-magic.log", "left over");
    uint32_t removed = 9;
    ASSERT_EQ(paxosRemoveLogAsyncCount(store.id(), &removed), 0);
    EXPECT_EQ(removed, 0U);
    EXPECT_EQ(dirEntries(disk.path()), (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_4-magic.log",
                                                                 "paxos_db_90-magic.log", "paxos_db_91-magic.log"}));
    expectReadable(1, 4);
}

}  // namespace
