/*
 * Tests the cache copy on SQLite files on disk: a live write-ahead-log database must arrive whole,
 * a missing source must leave nothing behind, and a database without read cache or a node of
 * another role must get no pool. Each test lists its databases through the fixture, opens by name
 * and then reads poolReady, since a return of 0 alone does not prove that a pool was opened.
 */
#include "server/storage/copies/cache_file.h"

#include <filesystem>

#include "server/storage/copies/cache_query.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/sql/sqlite_cli_test_support.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;
namespace fs = std::filesystem;

class CacheFile : public StorageTest {
protected:
    std::string file(DbMediaType media, DbInstElement *e)
    {
        char path[VORN_PATH_LEN];
        EXPECT_EQ(0, getDbFilePathOfInst(media, &e->info, path));
        return path;
    }
    std::string dump(const std::string &path) { return sqlite_cli::dump(path); }
};

TEST_F(CacheFile, LiveWalDatabaseIsCopiedWhole)
{
    DbInstElement *rc = listDb(1, "rc_database", "rc");
    std::string disk = file(DB_MEDIA_STORE, rc);
    fs::create_directories(fs::path(disk).parent_path());
    // A writer keeps the database open in WAL mode with its rows still in the
    // log, as a serving disk pool does.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(disk.c_str(), &writer));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer,
                                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                      "CREATE TABLE t(k TEXT PRIMARY KEY, v INT);"
                                      "INSERT INTO t VALUES('a',1),('b',2);",
                                      nullptr, nullptr, nullptr));
    // Confirms the setup: with automatic checkpoints off and the writer still open, the rows are
    // in the log, and a copy of the main file alone would miss them.
    ASSERT_TRUE(fs::exists(disk + "-wal"));
    ASSERT_EQ(0, initConnCacheOfInstByName("rc", 4));
    EXPECT_EQ(1, rc->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_EQ(1, getDbIsSupportCacheOfDbInst(1));
    std::string cache = file(DB_MEDIA_CACHE, rc);
    EXPECT_EQ(dump(cache), dump(disk));
    // Equal dumps could also come from two empty databases; finding the second row rules that out.
    EXPECT_NE(dump(cache).find("'b',2"), std::string::npos);
    sqlite3_close(writer);
    ASSERT_EQ(0, stopDbCacheConnect());
    EXPECT_EQ(0, rc->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_EQ(0, getDbIsSupportCacheOfDbInst(1));
}

TEST_F(CacheFile, MissingDiskFileOpensNoCacheAndLeavesNoDirectory)
{
    DbInstElement *rc = listDb(1, "rc_database", "rc");
    // The backup opens its source read only, so the absent file is an error and not a new empty
    // database; the failed open then removes the directory it had made.
    EXPECT_EQ(-1, initConnCacheOfInstByName("rc", 4));
    EXPECT_EQ(0, rc->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_FALSE(fs::exists(fs::path(file(DB_MEDIA_CACHE, rc)).parent_path()));
    EXPECT_EQ(-1, startDbCacheConnect(rc->info.startPriority));
}

TEST_F(CacheFile, OnlyReadCacheDatabasesOnMasterOrSlaveGetACache)
{
    DbInstElement *plain = listDb(1, "disk_database", "d");
    DbInstElement *rc = listDb(2, "rc_database", "rc");
    EXPECT_EQ(0, initConnCacheOfInstByName("d", 4));
    EXPECT_EQ(0, plain->info.poolReady[PROC_MODE_CACHE]);
    // Role 3 is neither master nor slave, so the open returns 0 before the missing disk file of rc
    // can matter.
    FakeEnv::role = 3;
    EXPECT_EQ(0, initConnCacheOfInstByName("rc", 4));
    EXPECT_EQ(0, rc->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_EQ(-1, finiConnCacheOfInstByName("unknown"));
}

}  // namespace
