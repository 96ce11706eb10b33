/*
 * Tests admission, directories, damage checks and parts of starting and stopping disk databases.
 * The admission cases register records with listDb and set their states directly, so they need no
 * open pool. Where files matter, real SQLite files are made below the fixture's root and filled or
 * inspected through sqlite_cli rather than the pools under test. Role, NVRAM and write mode come
 * from the static FakeEnv, which has to be set before the start it should influence.
 */
#include "server/storage/instance/db_admission.h"

#include <filesystem>

#include "server/storage/instance/db_inst_start.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/exec/disk_op_test_support.h"

namespace {

using storage_test::DiskOpTest;
using storage_test::FakeEnv;
using storage_test::StorageTest;

class Admission : public StorageTest {};

TEST_F(Admission, StatesDecideWhoMayReadAndWrite)
{
    // Each row gives a state and the two answers expected for it: recovering is the one state
    // where they differ.
    struct Case {
        DbInstState state;
        u8 canRead, canWrite;
    } cases[] = {
        {DB_INST_INIT, 0, 0},          {DB_INST_RECOVERING, 1, 0}, {DB_INST_READY, 1, 1},
        {DB_INST_VIEW_RELOADING, 0, 0}, {DB_INST_NOT_READY, 0, 0},
    };
    listDb(5, "disk_database", "a");
    for (const Case &c : cases) {
        ASSERT_EQ(0, setDbInstState(5, c.state));
        // 9 is neither answer, so a call that returns 0 without writing its flag is caught.
        u8 r = 9, w = 9;
        EXPECT_EQ(0, checkDbInstCanReadById(5, &r));
        // Reading is asked by id and writing by name, so one pass covers both kinds of lookup.
        EXPECT_EQ(0, checkDbInstCanWriteByName("a", &w));
        EXPECT_EQ(c.canRead, r) << (int)c.state;
        EXPECT_EQ(c.canWrite, w) << (int)c.state;
    }
    u8 flag = 0;
    EXPECT_EQ(-1, checkDbInstCanReadById(6, &flag));
    EXPECT_EQ(-1, checkDbInstCanWriteById(6, &flag));
    EXPECT_EQ(-1, checkDbInstCanReadByName("b", &flag));
}

// A restart reads the database's record again, and for a moment it is
// listed nowhere: marked as restarting, it is answered as one that may not
// be read or written now and as stopped (busy), never as unknown; once the
// mark goes, an unlisted database is unknown again.
TEST_F(Admission, ADatabaseBeingRestartedIsNeverUnknown)
{
    // Marked without ever being listed, which is just how a database looks in the middle of its
    // restart.
    markDbInstRestarting(7, "r", true);
    u8 flag = 9;
    EXPECT_EQ(0, checkDbInstCanWriteById(7, &flag));
    EXPECT_EQ(0, flag);
    flag = 9;
    EXPECT_EQ(0, checkDbInstCanReadById(7, &flag));
    EXPECT_EQ(0, flag);
    flag = 9;
    EXPECT_EQ(0, checkDbInstCanReadByName("r", &flag));
    EXPECT_EQ(0, flag);
    EXPECT_TRUE(isDbInstStoppedById(7));
    // Listed again and serving while the mark stands: it serves.
    listDb(7, "disk_database", "r");
    // The record is now found first, so its ready state gives 1 although the mark is still there.
    ASSERT_EQ(0, setDbInstState(7, DB_INST_READY));
    EXPECT_EQ(0, checkDbInstCanWriteById(7, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(-1, checkDbInstCanWriteById(8, &flag)) << "another id is not marked";
    markDbInstRestarting(7, "r", false);
    // With the mark gone the listed record answers, and it is ready, not stopped. Before this the
    // mark alone would have made it true.
    EXPECT_FALSE(isDbInstStoppedById(7));
    markDbInstRestarting(9, "q", true);
    markDbInstRestarting(9, "q", false);
    // "q" was never listed, so once its mark is cleared nothing is left to answer for it.
    EXPECT_EQ(-1, checkDbInstCanReadByName("q", &flag));
}

TEST_F(Admission, TheAllNamesAskAboutEveryDatabase)
{
    u8 flag = 0;
    // An empty registry may be written.
    EXPECT_EQ(0, checkDbInstCanWriteByName("vorn", &flag));
    EXPECT_EQ(1, flag);
    listDb(5, "disk_database", "a");
    listDb(6, "disk_database", "b");
    ASSERT_EQ(0, setDbInstState(5, DB_INST_READY));
    // One recovering database beside a ready one separates the two tests: the write walk stops at
    // "b" and gives 0, while the read walk accepts both and gives 1.
    ASSERT_EQ(0, setDbInstState(6, DB_INST_RECOVERING));
    for (const char *all : {"vorn", "VORN_DB_DEFAULT_NAME"}) {
        EXPECT_EQ(0, checkDbInstCanWriteByName(all, &flag));
        EXPECT_EQ(0, flag) << all;
        EXPECT_EQ(0, checkDbInstCanReadByName(all, &flag));
        EXPECT_EQ(1, flag) << all;
    }
    EXPECT_EQ(0, checkDbInstCanWriteById(-1, &flag));
    EXPECT_EQ(0, flag);
    ASSERT_EQ(0, setDbInstState(6, DB_INST_READY));
    // With "b" ready as well, no listed database refuses a write any more.
    EXPECT_EQ(1, checkAllDbInstStateCanWrite());
}

TEST_F(Admission, StoreTypesByNameAndId)
{
    listDb(5, "disk_database", "a");
    // This one has id -1, which the admission tests by id take to mean all databases; here it is
    // looked up by name.
    listDb(-1, "dd_database", "m", DB_STORE_MEMORY);
    EXPECT_EQ(DB_STORE_DISK, getDbStoreTypeByName("a"));
    EXPECT_EQ(DB_STORE_MEMORY, getDbStoreTypeByName("m"));
    EXPECT_EQ(DB_STORE_UNKNOWN, getDbStoreTypeByName("zz"));
    EXPECT_EQ(DB_STORE_DISK, getDbStoreTypeByDbId(5));
    EXPECT_EQ(DB_STORE_UNKNOWN, getDbStoreTypeByDbId(77));
}

TEST_F(Admission, DirectoriesByPriorityLeaveViewsAndOtherPrioritiesAlone)
{
    listDb(5, "wc_database", "p1");     // priority 1
    listDb(6, "cfg_database", "p2");    // priority 2
    listDb(7, "disk_database", "p3");   // priority 3
    listDb(8, "vp_database", "v4", DB_STORE_VIEW);
    // The walk begins at priority 2, which leaves out "p1", and a view is refused whatever its
    // priority. The two missing directories below prove one filter each.
    ASSERT_EQ(0, makeNonMirrorDbDirectory());
    std::string store = root() + "/ORX/vorn/store/";
    EXPECT_FALSE(std::filesystem::exists(store + "p1_0"));
    EXPECT_TRUE(std::filesystem::exists(store + "p2_0"));
    EXPECT_TRUE(std::filesystem::exists(store + "p3_0"));
    EXPECT_FALSE(std::filesystem::exists(store + "v4_0"));
}

TEST_F(Admission, DamageOfAFileAndOfADatabaseCopy)
{
    listDb(5, "disk_database", "a");
    DbInstInfo info{};
    // The checks take a record, not a name, so they work on this copy and need no registry lock.
    ASSERT_EQ(0, dumpVornInstByDbName("a", &info));
    std::string dir = root() + "/ORX/vorn/store/a_0";
    std::filesystem::create_directories(dir);
    std::string file = dir + "/a";
    // No file: a path check counts it damaged, a copy check does not (it
    // never makes one either).
    EXPECT_EQ(1, isDbMalformedByPath(file.c_str()));
    EXPECT_EQ(0, isDbConnMalformed(&info, 0));
    EXPECT_FALSE(std::filesystem::exists(file));
    sqlite_cli::sql(file, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
    EXPECT_EQ(0, isDbMalformedByPath(file.c_str()));
    EXPECT_EQ(0, isDbConnMalformed(&info, 1));
    EXPECT_EQ(0, allDbConnMalformedCheck());
    // Mode "r+" keeps the rest of the file and overwrites its first 33 bytes, where SQLite expects
    // its 16-byte header string. The open itself can still succeed, so the connection check has to
    // find this damage.
    FILE *f = fopen(file.c_str(), "r+");
    ASSERT_NE(nullptr, f);
    fputs("this is no database header at all", f);
    fclose(f);
    EXPECT_EQ(1, isDbMalformedByPath(file.c_str()));
    EXPECT_EQ(1, isDbConnMalformed(&info, 0));
    // The walk over all databases must reach the same file through the list.
    EXPECT_EQ(1, allDbConnMalformedCheck());
}

class Tables : public DiskOpTest {};

TEST_F(Tables, ATableThatCannotBeMadeStopsTheRestButNotTheMetaTables)
{
    listDb(9, "vp_database", "vp");
    {
        // The pool is opened on the live list element, hence the exclusive lock; the inner scope
        // releases it before initDbTable is called.
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        ASSERT_EQ(0, initConnOfInst(findListedDbInstById(9), 4, PROC_MODE_DISK));
    }
    std::string file = storeFile("vp");
    // An index bears the first table's name: the table cannot be made.
    sqlite_cli::sql(file, "CREATE TABLE x(a); CREATE INDEX vp_item ON x(a);");
    // Tables and indexes share one namespace in SQLite, so creating a table called vp_item fails
    // while the index has that name.
    EXPECT_EQ(-1, initDbTable(9, "vp_database", PROC_MODE_DISK));
    // An empty answer shows that creation stopped at vp_item and never got to vp_other.
    EXPECT_EQ("", sqlite_cli::run("-readonly '" + file + "' \"SELECT name FROM sqlite_master WHERE name='vp_other'\""));
    // Both schema info tables exist although the call returned -1, so a failed call does not mean
    // an untouched file.
    EXPECT_EQ("2\n", sqlite_cli::run("-readonly '" + file +
                                     "' \"SELECT count(*) FROM sqlite_master WHERE name LIKE 'vorn_%schema_info'\""));
}

TEST_F(Tables, FilesOfAnOlderDatabaseOfTheSameNameAreRemoved)
{
    listDb(9, "disk_database", "old");
    std::string dir = root() + "/ORX/vorn/store/old_0";
    std::filesystem::create_directories(dir);
    // Written before db_info_tbl existed: kept.
    sqlite_cli::sql(dir + "/old", "CREATE TABLE t(a);");
    // The call returns 0 whether or not it removes anything, so each step looks at the directory
    // to learn what happened.
    EXPECT_EQ(0, cleanExpiredDbFile("old"));
    EXPECT_TRUE(std::filesystem::exists(dir));
    char value[256];
    // Without db_info_tbl there is no recorded id to compare, and the query itself fails.
    EXPECT_EQ(-1, queryDbInfo((dir + "/old").c_str(), "dbId", value));
    // Its own id: kept; another database's: removed.
    sqlite_cli::sql(dir + "/old", "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
                                  "INSERT INTO db_info_tbl VALUES('dbId','9');");
    EXPECT_EQ(0, cleanExpiredDbFile("old"));
    EXPECT_TRUE(std::filesystem::exists(dir));
    ASSERT_EQ(0, queryDbInfo((dir + "/old").c_str(), "dbId", value));
    EXPECT_STREQ("9", value);
    // The file now claims id 4 while "old" is listed as 9, so it belongs to another database and
    // its whole directory goes.
    sqlite_cli::sql(dir + "/old", "UPDATE db_info_tbl SET value='4';");
    EXPECT_EQ(0, cleanExpiredDbFile("old"));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(Tables, StandbyKeepsNoDiskDatabaseAndWriteBackClosesTheWriteCacheDiskPool)
{
    FakeEnv::role = VORN_STANDBY_ROLE;
    DbInstElement *plain = listDb(9, "disk_database", "plain");
    // On a standby the start succeeds without making the database, so only the existence check
    // tells this from a real start.
    ASSERT_EQ(0, startDiskDbInst(plain));
    EXPECT_EQ(0, checkDbIsExist("plain"));

    FakeEnv::role = VORN_MASTER_ROLE;
    FakeEnv::nvram = true;
    FakeEnv::writeMode = 1;
    FakeEnv::runMode = 2;
    DbInstElement *wc = listDb(10, "wc_database", "wc");
    // A precondition: the pool expectations below concern only a database with write cache
    // support.
    ASSERT_EQ(1, wc->info.isSupportWriteCache);
    ASSERT_EQ(0, startDiskDbInst(wc));
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("wc", &info));
    // The disk pool is closed by the end of the start, yet both files exist, so the disk copy was
    // made before its pool was closed.
    EXPECT_EQ(0, info.poolReady[PROC_MODE_DISK]);
    EXPECT_EQ(1, info.poolReady[PROC_MODE_CACHE]);
    EXPECT_TRUE(std::filesystem::exists(storeFile("wc")));
    EXPECT_TRUE(std::filesystem::exists(root() + "/ORX/vorn/nvram/wc_0/wc"));
}

TEST_F(Tables, StopOfAnUnknownDatabaseStillRemovesItsDirectories)
{
    std::string dir = root() + "/ORX/vorn/store/gone_0";
    std::filesystem::create_directories(dir);
    // "gone" was never listed, so the stop has no record to work from, yet it succeeds and clears
    // what is left on disk.
    EXPECT_EQ(0, stopDiskDbInst("gone"));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
