/*
 * Runs the start and stop of database instances against real SQLite files and a fake consensus
 * library. The larger fixture starts the metadata database, records twenty databases in it and
 * loads them into the registry; its tests then start them by priority: pools and tables first,
 * consensus instances next, the wait for recovery last. Undoing goes the other way round. Results
 * are read from the registry's records, from the files through separate connections, from the
 * fake's call list and from the process's open descriptors. Role, write mode and planted failures
 * are static members of the fakes, so a test sets them before the call they should affect.
 */
#include "server/storage/instance/db_service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/proto/arch_db_desc.h"
#include "server/request/request.h"
#include "server/storage/instance/cfg_attribute.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/sql/close_meter_vfs_test_support.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/instance/db_paxos.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/paxos_fake_test_support.h"
#include "server/request/request_compose.h"
#include "server/storage/storage_compose.h"
#include "server/storage/storage_peers.h"
#include "server/storage/storage_test_support.h"

namespace {

// Opcode of the record an archive is positioned at (unused).
u64 s_opcode = 0;

using storage_test::FakeEnv;
using storage_test::FakePaxos;
using storage_test::FakePaxosTest;

// The count includes the two dot entries and the descriptor opendir itself holds, so it is no
// exact number of open files. That surplus is the same at each call, which makes only the
// comparison of two counts meaningful.
size_t openDescriptors()
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n;
}

// Returns the rows as text, columns parted by a bar and each row ended by a newline: a version row
// of 0 and 20170937 gives "0|20170937\n". A failed open or an empty result gives an empty string,
// so an expectation of some text also proves that the file is there.
std::string sqliteOut(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    std::string out;
    // Read-only, so that looking at a missing file does not create it and hide that the code under
    // test never made it.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql,
            [](void *o, int n, char **vals, char **) {
                auto *s = static_cast<std::string *>(o);
                for (int i = 0; i < n; ++i) {
                    *s += (vals[i] != nullptr ? vals[i] : "NULL");
                    *s += i + 1 < n ? "|" : "\n";
                }
                // Any other value would make sqlite3_exec abort after the first row.
                return 0;
            },
            &out, nullptr);
    }
    // Runs after a failed open as well, since SQLite usually hands back a handle then too; closing
    // a null handle does nothing.
    sqlite3_close(db);
    return out;
}

class ServiceTest : public FakePaxosTest {
protected:
    // The disk operations run as the request processors run them, so a
    // database's tables are made by the operations the server uses.
    void SetUp() override
    {
        FakePaxosTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // set-up would go on with a half-made environment.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, regSqliteToDbDiskOps());
        VornReqEnv env = vornReqEnv();
        offerStorageToRequest(env);
        (void)installVornReqEnv(env);
    }
    void TearDown() override
    {
        // Puts an empty environment in place before the base fixture is torn down, so the request
        // layer no longer points at the storage operations offered in SetUp.
        installVornReqEnv(VornReqEnv{});
        FakePaxosTest::TearDown();
    }
    std::string storeFile(const char *name, u64 seq = 0)
    {
        // With the default sequence "db1" gives root/ORX/vorn/store/db1_0/db1: the directory
        // carries the sequence number, the file does not.
        return root() + "/ORX/vorn/store/" + name + "_" + std::to_string(seq) + "/" + name;
    }
    // Writes a database row into the metadata database.
    void addRow(const char *name, const char *type)
    {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        OArchiveStartObjOper(a, 18);
        OArchiveCreateDBDes(a, name, type);
        // Turns the archive from writing to reading; the insert command takes its column values
        // from it, so this must follow the description and precede runDbCmds.
        IArchiveStartObjOper(a, &s_opcode);
        ASSERT_EQ(0, runDbCmds(0, 0, {SQL_INSERT_CFG_DB_INFO}, a));
        freeArchiveObj(a);
    }
    // The database-service rows this part owns, for one priority.
    s32 serviceFlow(u8 p)
    {
        // When a later step fails, the earlier ones are undone in reverse: consensus instances go
        // before the pools they work on. A failed first step is returned without any undoing here.
        if (startDbInstance(p) != 0) {
            return -1;
        }
        if (startPaxosInstanceOfDb(p) != 0) {
            stopDbInstance();
            return -1;
        }
        if (waitDbRecovery(p) != 0) {
            stopPaxosInstanceOfDb();
            stopDbInstance();
            return -1;
        }
        forEachDbInstRead([&](const DbInstInfo &i) {
            if (isDiskInstOfPriority(i, p)) {
                // The walk hands out const records under the read lock; the cast lets the test
                // play the step that marks an instance ready, which the three calls above do not
                // do.
                const_cast<DbInstInfo &>(i).instState = DB_INST_READY;  // the "set db inst ready" row
            }
            return 0;
        });
        return 0;
    }
};

// A fresh start must leave version 0 and database id 0 in the file, and the same id 0 must be
// found from the consensus instance. The table texts are compared whole and in creation order, so
// a changed column or a changed order of creation shows up here.
TEST_F(ServiceTest, MetadataDatabaseStartsWithItsTablesAndStops)
{
    ASSERT_EQ(0, startServCfgDb());
    std::string file = storeFile(VORN_CFG_DB_NAME);
    EXPECT_EQ("CREATE TABLE db_instance_record(id integer primary key autoincrement, db_store_type INTEGER, db_type "
              "nvarchar(32), db_file_name nvarchar(32) UNIQUE, db_file_path nvarchar(64), paxos_log_file_name "
              "nvarchar(32), paxos_log_file_path nvarchar(64), import_seq integer DEFAULT 0, is_support_export INTEGER "
              "DEFAULT 1,  config_attribute INTEGER DEFAULT 0, vorn_resverved_version INTEGER DEFAULT 0)\n"
              "CREATE TABLE sqlite_sequence(name,seq)\n"
              "CREATE TABLE view_info_record(db_file_name nvarchar(32) UNIQUE, src_db_name nvarchar(32), view_mode "
              "integer, view_tables nvarchar(1000), vorn_resverved_version INTEGER DEFAULT 0)\n"
              "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER)\n"
              "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value  nvarchar(256))\n",
              sqliteOut(file, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY rowid"));
    EXPECT_EQ("0|20170937\n", sqliteOut(file, "SELECT version, schema_version FROM db_snapshot_version_tbl"));
    EXPECT_EQ("dbId|0\n", sqliteOut(file, "SELECT key, value FROM db_info_tbl"));
    EXPECT_EQ(DB_INST_READY, g_cfgDbInst.instState);
    EXPECT_EQ(1, checkDbIsExist(VORN_CFG_DB_NAME));
    // Kept in a local because the check after the stop needs the id, when the record may no longer
    // hold it.
    s32 id = g_cfgDbInst.paxosInstId;
    EXPECT_EQ(1u, FakePaxos::started.count(id));
    EXPECT_EQ(0, getDbIdOfPaxosInst(id));
    ASSERT_EQ(0, stopServCfgDb());
    EXPECT_EQ(0u, FakePaxos::live.count(id));
    // The id going back to -1 is what makes db_version.cpp stop treating id 0 as the running
    // metadata database.
    EXPECT_EQ(-1, g_cfgDbInst.dbId);
    EXPECT_EQ(0, checkDbIsExist(VORN_CFG_DB_NAME));
}

TEST_F(ServiceTest, MetadataDatabaseThatDoesNotCatchUpFailsAndLeavesNothing)
{
    // The fake claims version 5 as the highest one while a new file stands at 0. Nothing raises
    // the counter in this test, so the wait can only run out.
    FakePaxos::maxVersion[1] = 5;  // the metadata database's instance is the first
    size_t fds = openDescriptors();
    EXPECT_EQ(-1, startServCfgDb());
    EXPECT_EQ(0u, FakePaxos::live.size());
    EXPECT_EQ(0, checkDbIsExist(VORN_CFG_DB_NAME));
    EXPECT_EQ(0, g_cfgDbInst.poolReady[0]);
    // Equal counts show that the failed start closed each connection it had opened, not just that
    // it reset the pool flags.
    EXPECT_EQ(fds, openDescriptors());
}

// Adds a running metadata database and a loaded registry of twenty databases, none of them
// started. Each test chooses which priorities to start.
class BusinessTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // Taken before the metadata database starts, so the count is reached again only once that
        // database is stopped too, not merely the business ones.
        baseFds_ = openDescriptors();
        ASSERT_EQ(0, startServCfgDb());
        const char *types[] = {"wc_database", "cfg_database", "rc_database", "disk_database", "vp_database",
                               "dd_database", "VARAZ", "ha_service_db", "vir_real_database", "cfg_database"};
        // The ten types are used twice, so db1 and db11 share one. As cfg_database stands in the
        // list at places 1 and 9, it is also the type of db9 and db19.
        for (int i = 0; i < 20; ++i) {
            std::string name = "db" + std::to_string(i);
            addRow(name.c_str(), types[i % 10]);
        }
        ASSERT_EQ(0, getAllInstFromCfgDb(VORN_LOAD_ALL));
    }
    void TearDown() override
    {
        // Consensus instances, pools, registry, metadata database: the reverse of the start. Some
        // tests have already run these calls, so they must bear being repeated with nothing left
        // to stop.
        stopPaxosInstanceOfDb();
        stopDbInstance();
        stopLoadAllDbInst();
        stopServCfgDb();
        ServiceTest::TearDown();
    }
    size_t baseFds_ = 0;
};

TEST_F(BusinessTest, DiskFlowOverPrioritiesBringsTwentyDatabasesToReady)
{
    EXPECT_EQ(21u, g_businessInstList.list.count);  // with the metadata element
    // Priorities 1 to 5 together must cover all twenty databases; the count of ready ones after
    // the walk proves that none has a priority outside this range.
    for (u8 p = 1; p <= 5; ++p) {
        ASSERT_EQ(0, serviceFlow(p)) << "priority " << (int)p;
    }
    u32 ready = 0;
    forEachDbInstRead([&](const DbInstInfo &i) {
        // Id 0 is the metadata database's element, which is listed with the others but started by
        // its own path.
        if (i.dbId != 0) {
            ready += i.instState == DB_INST_READY ? 1 : 0;
            EXPECT_GT(i.paxosInstId, 0) << i.dbName;
            EXPECT_EQ(1, i.poolReady[PROC_MODE_DISK]) << i.dbName;
            std::string file = storeFile(i.dbName);
            EXPECT_EQ("ok\n", sqliteOut(file, "PRAGMA integrity_check")) << file;
            // The id in the file must be the one in the registry, or a later start would tie the
            // file to another record.
            EXPECT_EQ("dbId|" + std::to_string(i.dbId) + "\n", sqliteOut(file, "SELECT key, value FROM db_info_tbl"));
        }
        return 0;
    });
    EXPECT_EQ(20u, ready);
    // db1 takes the type at place 1, cfg_database, so it must hold that type's tables. In LIKE the
    // underscore stands for any one character, so the pattern is a little wider than it looks.
    EXPECT_EQ("cfg_node\ncfg_param\n",
              sqliteOut(storeFile("db1"), "SELECT name FROM sqlite_master WHERE name LIKE 'cfg_%' AND type='table' "
                                          "ORDER BY name"));
    // The consensus log path of a database lies beside its file.
    bool sawLog = false;
    for (const auto &c : FakePaxos::calls) {
        // A search within the text, since the recorded call holds more than the path.
        sawLog = sawLog || c.find(root() + "/ORX/vorn/store/db1_0/paxos_db1") != std::string::npos;
    }
    EXPECT_TRUE(sawLog);
}

// A node that had no copy of a database (a standby when it was made, with a
// version the master counts as in sync) starts it from an empty file: that
// file must hold the schema meta tables as a created one does, or the load of
// the schema catalogue that follows fails and the start of work with it.
TEST_F(BusinessTest, StartMakesTheSchemaMetaTablesInAFileItCreates)
{
    for (u8 p = 1; p <= 5; ++p) {
        // Only the first step runs, without consensus instances, which shows that the meta tables
        // come from preparing the pools and files.
        ASSERT_EQ(0, startDbInstance(p)) << "priority " << (int)p;
    }
    u32 seen = 0;
    forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.dbId != 0) {
            ++seen;
            EXPECT_EQ("vorn_field_schema_info\nvorn_table_schema_info\n",
                      sqliteOut(storeFile(i.dbName), "SELECT name FROM sqlite_master WHERE type='table' AND name "
                                                     "LIKE 'vorn_%schema_info' ORDER BY name"))
                << i.dbName;
            // The table must exist and be empty: a missing table would give an empty string
            // instead of "0\n".
            EXPECT_EQ("0\n", sqliteOut(storeFile(i.dbName), "SELECT count(*) FROM vorn_table_schema_info")) << i.dbName;
        }
        return 0;
    });
    // Without this count the test would pass on an empty registry, as the expectations inside the
    // walk would never run.
    EXPECT_EQ(20u, seen);
}

// The same for the mirrored databases of the write-through flow, whose disk
// copies a slave prepares beside their write-cache copies.
TEST_F(BusinessTest, MirroredStartMakesTheSchemaMetaTablesInTheDiskFile)
{
    // Both values are set before the start, because the choice between disk and write-cache copies
    // is made while the pools are opened.
    FakeEnv::nvram = true;
    FakeEnv::writeMode = 2;
    ASSERT_EQ(0, startMirrorDbInstance(1));
    u32 seen = 0;
    forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.dbId != 0 && i.startPriority == 1) {
            ++seen;
            EXPECT_EQ("vorn_field_schema_info\nvorn_table_schema_info\n",
                      sqliteOut(storeFile(i.dbName), "SELECT name FROM sqlite_master WHERE type='table' AND name "
                                                     "LIKE 'vorn_%schema_info' ORDER BY name"))
                << i.dbName;
        }
        return 0;
    });
    // Makes sure that the walk really met mirrored databases of priority 1 and did not pass by
    // skipping everything.
    EXPECT_EQ(6u, seen);
}

TEST_F(BusinessTest, FailureAtOneDatabaseLeavesNoRecordPoolOrDescriptor)
{
    // Two priorities run first so that the undoing has live pools and instances to clear, not only
    // those of the failing priority.
    ASSERT_EQ(0, serviceFlow(1));
    ASSERT_EQ(0, serviceFlow(2));
    // db3's file cannot be opened: a directory stands in its place.
    std::filesystem::create_directories(storeFile("db3"));
    // An expectation rather than an assertion, so the undoing below still runs and is checked if
    // this one fails.
    EXPECT_EQ(-1, serviceFlow(3));
    // What the start-work flow undoes after a failed row: the service rows
    // of every priority, the load and the metadata database.
    stopPaxosInstanceOfDb();
    stopDbInstance();
    stopLoadAllDbInst();
    stopServCfgDb();
    EXPECT_EQ(0u, g_businessInstList.list.count);
    EXPECT_TRUE(FakePaxos::live.empty());
    // The metadata record is looked at by itself, in each processor mode, because it lives outside
    // the registry list that was just found empty.
    for (u32 m = 0; m < VORN_PROC_MODE_NUM; ++m) {
        EXPECT_EQ(0, g_cfgDbInst.poolReady[m]);
    }
    EXPECT_EQ(baseFds_, openDescriptors());
}

// A new master stops its former service before it starts again, and each
// database's last close folds its log in and syncs the file: the stop closes
// several databases at once, and still closes every one of them.
TEST_F(BusinessTest, StopClosesSeveralDatabasesAtOnceAndEveryPool)
{
    // Made before the flows because an SQLite connection keeps the VFS it was opened with; one put
    // in place later would not see these files close.
    storage_test::CloseMeterVfs meter;
    for (u8 p = 1; p <= 5; ++p) {
        ASSERT_EQ(0, serviceFlow(p)) << "priority " << (int)p;
    }
    stopPaxosInstanceOfDb();
    // Armed after the consensus instances are gone, so only closes done by stopDbInstance are
    // counted.
    meter.arm();
    EXPECT_EQ(0, stopDbInstance());
    meter.disarm();
    // The meter gives the highest number of closes under way at one time; 1 would mean that the
    // files were closed one after another.
    EXPECT_GE(meter.most(), 2);
    forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.dbId != 0) {
            for (u32 m = 0; m < VORN_PROC_MODE_NUM; ++m) {
                EXPECT_EQ(0, i.poolReady[m]) << i.dbName << " mode " << m;
            }
        }
        return 0;
    });
    stopLoadAllDbInst();
    stopServCfgDb();
    EXPECT_EQ(baseFds_, openDescriptors());
}

TEST_F(BusinessTest, FailedConsensusCreationStopsThePriority)
{
    // The count is taken now, after the metadata database's own creation, so the planted failure
    // falls inside priority 2.
    FakePaxos::failCreateAt = FakePaxos::creates + 1;  // the second database of the priority
    EXPECT_EQ(-1, serviceFlow(2));
    forEachDbInstRead([&](const DbInstInfo &i) {
        // The first database of the priority got its instance, yet its pool must be closed as
        // well: a failure undoes the step as a whole.
        EXPECT_EQ(0, i.poolReady[PROC_MODE_DISK]) << i.dbName;
        return 0;
    });
}

TEST_F(BusinessTest, StoppedByNameKeepsTheRecordAndForgetsItsInstance)
{
    ASSERT_EQ(0, serviceFlow(2));
    s32 id = getPaxosIdOfDbInst(getDbInstByDbName("db1"));
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, stopDbInstanceByName("db1"));
    // With the id back at -1 nothing can be looked up or destroyed through the old number, which
    // the next lines hand to a different instance.
    EXPECT_EQ(-1, getPaxosIdOfDbInst(getDbInstByDbName("db1")));
    EXPECT_EQ(0u, FakePaxos::live.count(id));
    // The library gives the id to another instance; destroying db1 now must
    // not reach it.
    s32 other = -1;
    FakePaxos::nextId = id;
    PaxosInstLogParam param {};
    DbInstInfo record {};
    ASSERT_EQ(0, paxosBinding().createPaxosInstance(&dbPaxosCallbacks(), &param, &record, &other));
    ASSERT_EQ(id, other);
    ASSERT_EQ(0, destoryDbInst("db1"));
    // Had the record kept its old id, destroying db1 would have taken this instance down and the
    // count would be 0.
    EXPECT_EQ(1u, FakePaxos::live.count(other));
    // Started again by name it serves with a new instance.
}

TEST_F(BusinessTest, StartByNameRebuildsPoolAndInstance)
{
    ASSERT_EQ(0, serviceFlow(2));
    ASSERT_EQ(0, stopDbInstanceByName("db1"));
    ASSERT_EQ(0, startDbInstanceByName("db1"));
    // Filled with a copy of the record, so the values can be compared without holding the
    // registry's lock.
    DbInstInfo info{};
    ASSERT_EQ(0, dumpVornInstByDbName("db1", &info));
    EXPECT_EQ(1, info.poolReady[PROC_MODE_DISK]);
    EXPECT_EQ(1u, FakePaxos::started.count(info.paxosInstId));
    EXPECT_EQ(-1, startDbInstanceByName("nope"));
}

// Started again while it runs, a database keeps its pool and its one
// consensus instance and still answers from its file.
TEST_F(BusinessTest, StartByNameOfARunningDatabaseLeavesItServing)
{
    ASSERT_EQ(0, serviceFlow(2));
    DbInstInfo before{};
    ASSERT_EQ(0, dumpVornInstByDbName("db1", &before));
    ASSERT_GT(before.paxosInstId, 0);
    size_t instances = FakePaxos::live.size();
    // Refusing is the expected answer. The checks after it matter more: same instance id, same
    // number of live instances, pool still ready.
    EXPECT_EQ(-1, startDbInstanceByName("db1"));
    DbInstInfo after{};
    ASSERT_EQ(0, dumpVornInstByDbName("db1", &after));
    EXPECT_EQ(before.paxosInstId, after.paxosInstId);
    EXPECT_EQ(1, after.poolReady[PROC_MODE_DISK]);
    EXPECT_EQ(instances, FakePaxos::live.size());
    EXPECT_EQ(1u, FakePaxos::started.count(before.paxosInstId));
    // Borrows a connection as a request would, to show that the pool behind the ready flag still
    // works.
    sqlite3 *conn = getDbConnOfDbInstance(after.dbId, PROC_MODE_DISK);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr));
    // The borrowed connection goes back to the pool, so that the stop in TearDown finds it there.
    addDbConnToDbInst(after.dbId, conn, PROC_MODE_DISK);
}

TEST_F(BusinessTest, OneRefusedAsyncStartFailsTheFanOutAfterTheOthersAnswer)
{
    // Creating and starting are called apart, because the failure can be planted only once db2 has
    // its instance id and must be there before the start.
    ASSERT_EQ(0, startDbInstance(2));
    ASSERT_EQ(0, initPaxosOfAllInst(2));
    FakePaxos::failAsyncStart.insert(getPaxosIdOfDbInst(getDbInstByDbName("db2")));
    EXPECT_EQ(-1, startPaxosOfAllInstByPriority(2));
    // Waits until the fake's pending answers are in, so none arrives while the next call or the
    // tear-down is at work.
    FakePaxos::joinAnswers();
    EXPECT_EQ(0, startPaxosOfAllInstByPriority(9));  // a priority without databases
}

TEST_F(BusinessTest, ReconfigurationWhoseSecondCallFailsWaitsForTheFirstAndRollsBack)
{
    ASSERT_EQ(0, serviceFlow(2));
    // Counted from zero: the first call is accepted and will answer later, the second is refused.
    FakePaxos::failReconfAt = 1;
    EXPECT_EQ(408, reconfAllDbInst());
    // Joined before the list is copied, so no answer is still being written to it.
    FakePaxos::joinAnswers();
    std::vector<std::string> calls = FakePaxos::calls;
    // rfind with position 0 matches only at the start of the text, which makes it a test for the
    // prefix.
    auto answer = std::find_if(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("answer", 0) == 0; });
    auto rollback =
        std::find_if(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("rollback", 0) == 0; });
    ASSERT_NE(calls.end(), answer);
    ASSERT_NE(calls.end(), rollback);
    // The roll-back must come after the first answer; started earlier it would meet a change still
    // in progress.
    EXPECT_LT(answer - calls.begin(), rollback - calls.begin());
}

// A database whose type left the object descriptions is listed but never
// started: an expansion, its roll-back, a shrink and the stop of every
// instance leave it out (the library refuses an instance that does not
// exist), and the other databases are still asked.
TEST_F(BusinessTest, ANeverStartedDatabaseOfAnUnknownTypeIsLeftOutOfClusterChanges)
{
    // Recorded while its type existed; the type is gone at this load.
    addRow("gone.db", "disk_database");
    // The type is changed straight in the file, since the row was first written with a type that
    // the code knows.
    sqlite3 *meta = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(storeFile("vorn_metadata.db").c_str(), &meta));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(meta, "UPDATE db_instance_record SET db_type='gone_type' "
                                            "WHERE db_file_name='gone.db'",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(meta);
    // A second load, as SetUp ran the first one before this row was written.
    ASSERT_EQ(0, getAllInstFromCfgDb(VORN_LOAD_ALL));
    for (u8 p = 1; p <= 5; ++p) {
        ASSERT_EQ(0, serviceFlow(p)) << "priority " << (int)p;
    }
    DbInstInfo gone{};
    ASSERT_EQ(0, dumpVornInstByDbName("gone.db", &gone));
    ASSERT_LT(gone.paxosInstId, 0);
    s32 db2 = getPaxosIdOfDbInst(getDbInstByDbName("db2"));
    // Drops the calls of the start, so the search below sees only what the cluster changes asked
    // for.
    FakePaxos::calls.clear();
    EXPECT_EQ(0, reconfAllDbInst());
    FakePaxos::joinAnswers();
    EXPECT_EQ(0, rollbackReconfAllDbInst());
    EXPECT_EQ(0, shrinkAllDbInst());
    std::vector<std::string> calls = FakePaxos::calls;
    for (const char *step : {"reconf ", "rollback ", "shrink "}) {
        // Whole texts are compared, so an id that merely begins with the same digits does not
        // match. db2 is the counter-check: without it an empty call list would pass.
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), step + std::to_string(gone.paxosInstId)))
            << step;
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), step + std::to_string(db2))) << step;
    }
}

TEST_F(BusinessTest, RecoveryWaitsOnTheMasterAndReportsEveryLaggard)
{
    ASSERT_EQ(0, startDbInstance(2));
    ASSERT_EQ(0, startPaxosInstanceOfDb(2));
    s32 a = getPaxosIdOfDbInst(getDbInstByDbName("db1"));
    s32 b = getPaxosIdOfDbInst(getDbInstByDbName("db2"));
    // Both files are new and stand at version 0, so 0 < 3 and 0 < 4 make both databases laggards.
    FakePaxos::maxVersion[a] = 3;
    FakePaxos::maxVersion[b] = 4;
    FakeEnv::role = 2;
    EXPECT_EQ(0, waitAllDbRecoveryByPriority(2));  // a slave does not wait
    FakeEnv::role = 1;
    EXPECT_EQ(0, isAllDbRecoveryByPriority(2));
    EXPECT_EQ(-1, waitAllDbRecoveryByPriority(2));
    // isAllDbRecoveryByPriority stops at the first laggard; that db2 is listed too shows the
    // separate walk made once the tries have run out.
    EXPECT_EQ((std::vector<std::string>{"db1", "db2"}), getNeedForceSyncList());
    // A starting record does not hold the wait up.
    forEachDbInstWrite([](DbInstInfo &i) {
        if (isSameDbName(i.dbName, "db1") || isSameDbName(i.dbName, "db2")) {
            i.isStarting = 1;
        }
        return 0;
    });
    // The versions still lag, but both laggards are now skipped and the other databases of the
    // priority are level.
    EXPECT_EQ(1, isAllDbRecoveryByPriority(2));
}

TEST_F(BusinessTest, StartReadsTheStoredVersionIntoAllFourCounters)
{
    ASSERT_EQ(0, serviceFlow(3));
    s32 id = getDbInstByDbName("db3");
    for (int i = 0; i < 57; ++i) {
        // Each run raises the stored version by one, from 0 to 57. The counters in the registry
        // are not touched by this, so the query below must have read the file.
        ASSERT_EQ(0, runDbCmds(id, 0, {SQL_UPDATE_VERSION}));
    }
    u64 s = 0, q = 0, c = 0, d = 0;
    u32 schema = 0;
    ASSERT_EQ(0, querySnapshotVersion(id, &s, &q, &c, &d, &schema));
    EXPECT_EQ(57u, s);
    EXPECT_EQ(57u, q);
    EXPECT_EQ(57u, c);
    EXPECT_EQ(57u, d);
    EXPECT_EQ(VORN_SERVICE_SCHEMA_VERSION, schema);
    u64 byPath = 0;
    // Goes by path over a connection of its own, so it must agree with the query that went through
    // the pool.
    ASSERT_EQ(0, querySnapshotByDBName(storeFile("db3").c_str(), &byPath));
    EXPECT_EQ(57u, byPath);
}

TEST_F(BusinessTest, RealVersionForConsensusFollowsWriteModeAndRole)
{
    FakeEnv::nvram = true;
    DbInstElement *e = createDbInst(500, DB_STORE_DISK, "wc_database", "wcdb", 0);
    // The fields are set before the element is listed; from then on the registry's lock guards
    // them.
    e->info.paxosInstId = 77;
    e->info.realCacheVersion = 9;
    e->info.realDiskVersion = 4;
    ASSERT_EQ(0, addInstToDbList(e));
    struct Row {
        u16 writeMode, role;
        // The cache copy stands at 9 and the disk copy at 4. Only write mode 2 with role 1 answers
        // with the disk's 4; in mode 2 role 3 still gets 9, and in mode 1 both roles do.
        u64 want;
    } rows[] = {{1, 1, 9}, {2, 1, 4}, {2, 3, 9}, {1, 3, 9}};
    for (const auto &r : rows) {
        FakeEnv::writeMode = r.writeMode;
        FakeEnv::role = r.role;
        u64 v = 0;
        ASSERT_EQ(0, getDbRealSnapshotVersion(77, &v));
        EXPECT_EQ(r.want, v) << r.writeMode << "/" << r.role;
    }
    u64 unchanged = 123;
    EXPECT_EQ(-1, getDbRealSnapVersion(4242, &unchanged));
    // This getter leaves the output alone on a miss, whereas most of its neighbours set it to 0.
    EXPECT_EQ(123u, unchanged);
}

TEST_F(ServiceTest, ConfigAttributeBits)
{
    u64 word = 0;
    setConfigAttributeBitMap(&word, 0);
    EXPECT_EQ(1, checkConfigAttributeBitMap(&word, 0));
    // Bit 0 was set, so bit 1 must stay clear: the second argument picks one bit and setting it
    // must not spill into the next.
    EXPECT_EQ(0, checkConfigAttributeBitMap(&word, 1));
    u64 zero = 0;
    EXPECT_EQ(0, checkConfigAttributeBitMap(&zero, 0));
}

TEST_F(ServiceTest, ProductSerialNumberTable)
{
    const VornServFacts saved = vornServFacts();
    VornServFacts facts = saved;
    facts.productSN = [](char *sn, u32 len) {
        // The quote in the serial number would end a plainly quoted SQL text early, so reading it
        // back whole shows that the value is passed on properly.
        snprintf(sn, len, "SN-0'42");
        return 0;
    };
    setVornServFacts(&facts);
    std::string file = root() + "/meta.db";
    ASSERT_EQ(0, createCfgProSNTable(file.c_str()));
    // The second call on the same file must succeed without adding a row, which the count of 1
    // below confirms.
    ASSERT_EQ(0, createCfgProSNTable(file.c_str()));
    char sn[32] = {0};
    ASSERT_EQ(0, queryCfgProSN(file.c_str(), sn));
    EXPECT_STREQ("SN-0'42", sn);
    EXPECT_EQ("1\n", sqliteOut(file, "SELECT count(*) FROM db_product_sn"));
    // The facts are shared by the whole process, so the saved ones go back for the tests that
    // follow.
    setVornServFacts(&saved);
}

}  // namespace
