/*
 * Sets up a fake cluster and a local database file with unreadable content, then checks when that
 * file may be removed. Each test chooses the feature, run mode and write mode first, creates the
 * damaged database, and then changes only the cluster state between expectations. The cluster
 * state is a global shared with the code under test, so it is written under its lock and reset
 * around each use.
 */
#include "server/storage/copies/db_malformed.h"

#include <filesystem>

#include "server/core/cls_info.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

struct Cluster {
    u16 master, slave;
    // Bit n stands for node n: 3 means nodes 0 and 1, and 0x5 means nodes 0 and 2.
    u32 nodeMap;
    std::vector<std::pair<u16, u8>> nodeFlags;  // node-row dirty flags
};

class Malformed : public StorageTest {
protected:
    void TearDown() override
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        // Without the reset, a later test would start with this one's nodes and flags.
        resetVornClsInfoLocked();
        StorageTest::TearDown();
    }
    static void setCluster(const Cluster &c)
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        resetVornClsInfoLocked();
        g_vornClsInfo.masterNid = c.master;
        g_vornClsInfo.slaveNid = c.slave;
        g_vornClsInfo.nodeMap = c.nodeMap;
        for (auto [node, flag] : c.nodeFlags) {
            g_vornClsInfo.vornDirtyFalg.flagBitMap[VORN_DIRTY_NODE_TYPE][node] = flag;
        }
    }
    // A listed database whose working copy is damaged.
    DbInstInfo damaged(s32 id, const char *type, const char *name)
    {
        listDb(id, type, name);
        DbInstInfo info{};
        EXPECT_EQ(0, dumpVornInstByDbName(name, &info));
        // The path depends on the run mode at this moment, so a test must set FakeEnv before
        // calling this, or the damage lands in a different file from the one checked later.
        DbMediaType media = info.isSupportWriteCache == 1 ? DB_MEDIA_NVRAM : DB_MEDIA_STORE;
        char path[VORN_PATH_LEN];
        EXPECT_EQ(0, getDbFilePathOfInst(media, &info, path));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE *f = fopen(path, "w");
        EXPECT_NE(nullptr, f);
        // A SQLite file begins with a fixed header string, which this text lacks.
        fputs("no database header here, only damage", f);
        fclose(f);
        return info;
    }
};

TEST_F(Malformed, WithoutTheWriteCacheTheLastCopyIsNeverDeleted)
{
    DbInstInfo info = damaged(5, "disk_database", "a");
    setCluster({0, VORN_INVALID_NID, 1, {}});
    EXPECT_EQ(0, isNeedRemoveMalformedDbFile(&info));
    // Map 3 adds node 1. No flag is set as valid, so the node count alone changes the answer from
    // 0 to 1.
    setCluster({0, 1, 3, {}});
    EXPECT_EQ(1, isNeedRemoveMalformedDbFile(&info));
    listDb(6, "disk_database", "sound");
    DbInstInfo sound{};
    ASSERT_EQ(0, dumpVornInstByDbName("sound", &sound));
    // The two-node cluster is still in place, so this 0 comes from the lack of damage and not from
    // the lack of another copy.
    EXPECT_EQ(0, isNeedRemoveMalformedDbFile(&sound));
}

TEST_F(Malformed, SharedDeploymentAsksTheSlavesFlag)
{
    FakeEnv::nvram = true;
    FakeEnv::runMode = 2;
    DbInstInfo info = damaged(5, "disk_database", "a");
    // In the last case node 1 is flagged valid but no slave is set, and only the slave's flag
    // counts on this branch.
    struct Case {
        Cluster cluster;
        s32 expected;
    } cases[] = {
        {{0, 1, 3, {{1, VORN_DIRTY_FLAG_VALID}}}, 1},
        {{0, 1, 3, {{1, VORN_DIRTY_FLAG_INVALID}}}, 0},
        {{0, VORN_INVALID_NID, 3, {{1, VORN_DIRTY_FLAG_VALID}}}, 0},
    };
    for (const Case &c : cases) {
        setCluster(c.cluster);
        EXPECT_EQ(c.expected, isNeedRemoveMalformedDbFile(&info)) << c.cluster.slave;
    }
}

TEST_F(Malformed, WriteBackCacheAsksEveryOtherNodeOfTheMap)
{
    FakeEnv::nvram = true;
    FakeEnv::runMode = 2;
    // Write mode 1 with a write-cache record leads to the loop over the node map instead of the
    // slave's flag.
    FakeEnv::writeMode = 1;
    DbInstInfo info = damaged(5, "wc_database", "w");
    ASSERT_EQ(1, info.isSupportWriteCache);
    // The local node's own flag never counts; a node outside the map neither.
    setCluster({0, 1, 0x5, {{0, VORN_DIRTY_FLAG_VALID}, {3, VORN_DIRTY_FLAG_VALID}}});
    EXPECT_EQ(0, isNeedRemoveMalformedDbFile(&info));
    // Node 2 is in the map and is not the slave, which shows that any other mapped node is enough.
    setCluster({0, 1, 0x5, {{2, VORN_DIRTY_FLAG_VALID}}});
    EXPECT_EQ(1, isNeedRemoveMalformedDbFile(&info));
    EXPECT_EQ(1, isExistValidNode(&info));
}

}  // namespace
