#include "server/storage/copies/db_file_copy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "platform/log_line.h"

#include "server/storage/sql/close_meter_vfs_test_support.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::StorageTest;

s64 scalarOf(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    s64 v = -999;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        v = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return v;
}

void makeDb(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

// The listed database is served by one pooled connection of the file.
void servedFrom(DbInstElement *e, const std::string &file)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    initSqliteConnPoolHead(&e->info.connPool[0]);
    ASSERT_EQ(0, initConnPool(&e->info.connPool[0], 1, file.c_str()));
    e->info.poolReady[0] = 1;
}

// The listed database "exp", of one row in cfg_node and its id table, made
// in dir and served from a pooled connection; its file's path.
std::string servedExpDb(DbInstElement *e, const std::string &dir)
{
    std::string file = dir + "/exp.db";
    makeDb(file, "CREATE TABLE cfg_node(node_name TEXT); INSERT INTO cfg_node VALUES('a');"
                 "CREATE TABLE db_info_tbl(key, value); INSERT INTO db_info_tbl VALUES('dbId','4');");
    servedFrom(e, file);
    return file;
}

TEST_F(StorageTest, BackupCopiesAWholeFile)
{
    std::string src = root() + "/src.db", des = root() + "/des.db";
    makeDb(src, "CREATE TABLE t(a); INSERT INTO t VALUES(1),(2),(3);");
    EXPECT_EQ(0, backupSqliteFile(src.c_str(), des.c_str()));
    EXPECT_EQ(3, scalarOf(des, "SELECT count(*) FROM t"));
}

TEST_F(StorageTest, BackupFromAMissingSourceFailsAndLeavesTheDestination)
{
    std::string des = root() + "/des.db", missing = root() + "/missing.db";
    makeDb(des, "CREATE TABLE t(a); INSERT INTO t VALUES(7);");
    EXPECT_EQ(-1, backupSqliteFile(missing.c_str(), des.c_str()));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(7, scalarOf(des, "SELECT a FROM t"));
}

TEST_F(StorageTest, BackupFromAFileThatIsNotADatabaseGives26)
{
    std::string junk = root_.write("junk.db", std::string(4096, 'j'));
    EXPECT_EQ(SQLITE_NOTADB, backupSqliteFile(junk.c_str(), (root() + "/des.db").c_str()));
}

TEST_F(StorageTest, ExportCopiesTheLiveDatabaseWithoutItsIdTable)
{
    std::string file = servedExpDb(listDb(4, "cfg_database", "exp"), root());
    std::filesystem::create_directories(root() + "/out");
    // A larger copy left by an earlier export is replaced whole (the copy is
    // written without a journal that could restore it).
    makeDb(root() + "/out/exp", "CREATE TABLE stale(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                "FROM n WHERE i < 5000) INSERT INTO stale SELECT randomblob(100) FROM n;");
    ASSERT_EQ(0, exportSqliteFile("exp", (root() + "/out").c_str()));
    EXPECT_EQ(1, scalarOf(root() + "/out/exp", "SELECT count(*) FROM cfg_node"));
    EXPECT_EQ(0, scalarOf(root() + "/out/exp", "SELECT count(*) FROM sqlite_master WHERE name='db_info_tbl'"));
    EXPECT_EQ(0, scalarOf(root() + "/out/exp", "SELECT count(*) FROM sqlite_master WHERE name='stale'"));
    EXPECT_EQ(0, scalarOf(root() + "/out/exp", "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"));
    // The pooled connection came back; with it taken the export fails at once.
    sqlite3 *held = getDbConnOfDbInstance(4, 0);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(-1, exportSqliteFile("exp", (root() + "/out").c_str()));
    addDbConnToDbInst(4, held, 0);
    EXPECT_EQ(-1, exportSqliteFile("none", (root() + "/out").c_str()));
}

// A connection opened through a layer over the default file system holds a
// file record of the layer's own shape: the export must not read it as the
// default layer's (it copies through the connection's reads instead).
TEST_F(StorageTest, ExportThroughAFileSystemLayerCopiesTheDatabase)
{
    storage_test::CloseMeterVfs layer;
    servedExpDb(listDb(4, "cfg_database", "exp"), root());
    std::filesystem::create_directories(root() + "/out");
    ASSERT_EQ(0, exportSqliteFile("exp", (root() + "/out").c_str()));
    EXPECT_EQ(1, scalarOf(root() + "/out/exp", "SELECT count(*) FROM cfg_node"));
    EXPECT_EQ(0, scalarOf(root() + "/out/exp", "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"));
    clearRegistry();  // the pool closes its connections while the layer stands
}

// An export must leave this process's locks on the live file in place:
// with them gone, another process that opens and closes the database takes
// it for unused, folds the write-ahead log in and deletes it, and the
// server's next commits go into the deleted log and are lost.
TEST_F(StorageTest, AnotherProcessReadingAfterAnExportLosesNoLaterCommit)
{
    std::string file = servedExpDb(listDb(4, "cfg_database", "exp"), root());
    std::filesystem::create_directories(root() + "/out");
    ASSERT_EQ(0, exportSqliteFile("exp", (root() + "/out").c_str()));

    // Another process reads the live database and goes.
    ASSERT_EQ(0, std::system(("/usr/bin/sqlite3 '" + file + "' 'SELECT count(*) FROM cfg_node;' >/dev/null").c_str()));
    sqlite3 *live = getDbConnOfDbInstance(4, 0);
    ASSERT_NE(nullptr, live);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(live, "INSERT INTO cfg_node VALUES('b');", nullptr, nullptr, nullptr));
    addDbConnToDbInst(4, live, 0);
    EXPECT_TRUE(std::filesystem::exists(file + "-wal"));
    EXPECT_EQ(2, scalarOf(file, "SELECT count(*) FROM cfg_node"));
}

// What another connection of the live database is doing while it is
// exported, and the rows the copy must hold: the committed ones, wherever
// they lie (the file or the write-ahead log), and none of an open write.
struct ExportUnderAnotherConnCase {
    const char *name;
    const char *other;  // run on the other connection before the export
    s64 rows;
};

TEST_F(StorageTest, ExportHoldsTheCommittedRowsWhateverAnotherConnectionDoes)
{
    const ExportUnderAnotherConnCase cases[] = {
        {"rows only in the log", "INSERT INTO cfg_node SELECT 'b' FROM cfg_node;", 2},
        {"a reader holding the log", "INSERT INTO cfg_node SELECT 'b' FROM cfg_node;"
                                     "BEGIN; SELECT count(*) FROM cfg_node;", 2},
        {"a writer not yet committed", "INSERT INTO cfg_node SELECT 'b' FROM cfg_node;"
                                       "BEGIN; INSERT INTO cfg_node VALUES('x'),('y'),('z');", 2},
        {"nothing", "", 1},
    };
    // The export a transfer sends (not made durable here) holds the same.
    const std::pair<const char *, s32 (*)(const char *, const char *)> exports[] = {
        {"export", exportSqliteFile}, {"export for a transfer", exportDbForTransfer}};
    for (const auto &[exportName, exportDb] : exports)
    for (const ExportUnderAnotherConnCase &c : cases) {
        SCOPED_TRACE(std::string(exportName) + ": " + c.name);
        clearRegistry();
        initInstManager();
        std::string dir = root() + "/" + exportName + std::to_string(&c - cases);
        std::filesystem::create_directories(dir + "/out");
        std::string file = servedExpDb(listDb(4, "cfg_database", "exp"), dir);
        // The other connection leaves what it writes in the log.
        sqlite3 *other = createSqliteConn(file.c_str());
        ASSERT_NE(nullptr, other);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, nullptr));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, c.other, nullptr, nullptr, nullptr));

        ASSERT_EQ(0, exportDb("exp", (dir + "/out").c_str()));
        std::string copy = dir + "/out/exp";
        EXPECT_EQ(c.rows, scalarOf(copy, "SELECT count(*) FROM cfg_node"));
        EXPECT_EQ(0, scalarOf(copy, "SELECT count(*) FROM sqlite_master WHERE name='db_info_tbl'"));
        EXPECT_EQ(0, scalarOf(copy, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"));
        // The copy is whole in its one file (a transfer sends that file
        // alone) and opens without a log: header bytes 18 and 19 are 1.
        EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
        std::string head = zult_test::TempDir::read(copy).substr(0, 20);
        ASSERT_EQ(20u, head.size());
        EXPECT_EQ(1, head[18]);
        EXPECT_EQ(1, head[19]);

        // The export left no transaction open on the pooled connection: once
        // the other one is done, the log folds into the file whole.
        (void)sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        int logFrames = -1, folded = -2;
        EXPECT_EQ(SQLITE_OK,
                  sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &folded));
        EXPECT_EQ(logFrames, folded);
        destorySqliteConn(other);
    }
}

TEST_F(StorageTest, TransferToThisNodeIsALocalCopy)
{
    std::string src = root_.write("f.db", "content");
    std::filesystem::create_directories(root() + "/to");
    EXPECT_EQ(0, putSqliteFileToDir(src.c_str(), 0, (root() + "/to").c_str(), 10));
    EXPECT_EQ("content", zult_test::TempDir::read(root() + "/to/f.db"));
    EXPECT_EQ(0, getSqliteFileFormDir(0, src.c_str(), (root() + "/to/g.db").c_str(), 60));
    EXPECT_EQ(-1, putSqliteFileToDir((root() + "/nothing").c_str(), 0, (root() + "/to").c_str(), 10));
    // A put into a directory that does not exist yet makes it and lands inside.
    EXPECT_EQ(0, putSqliteFileToDir(src.c_str(), 0, (root() + "/new/dir").c_str(), 10));
    EXPECT_EQ("content", zult_test::TempDir::read(root() + "/new/dir/f.db"));
}

std::mutex s_linesLock;
std::vector<std::pair<u32, std::string>> s_lines;
void keepLine(u32 level, const char *text)
{
    std::lock_guard<std::mutex> hold(s_linesLock);
    s_lines.emplace_back(level, text);
}

// A transfer to a peer that works is an ordinary event: it runs the transfer
// script with the peer's address and writes no error line (the address it
// names is at most a debug line).
TEST_F(StorageTest, TransferToAPeerThatWorksLogsNoError)
{
    const std::string savedConfig = getNodeConfigPath();
    std::filesystem::create_directories(root() + "/etc");
    std::filesystem::create_directories(root() + "/ORX/script");
    std::string conf = root_.write("etc/vorn-node.conf", "node_id=0\nnode_ip.0=127.0.0.1\nnode_ip.1=127.0.0.2\n");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    setNodeConfigPath(conf);
    ASSERT_EQ(reloadNodeConfig(), 0);
    // The transfer script records its arguments and succeeds.
    std::string script = root_.write(std::string(VORN_PUT_FILE_SCRIPT).substr(1),
                                     "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/put.args\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::string src = root_.write("f.db", "content");
    {
        std::lock_guard<std::mutex> hold(s_linesLock);
        s_lines.clear();
    }
    setVornSeamLogHook(keepLine);
    s32 ret = putSqliteFileToDir(src.c_str(), 1, "/ORX/in", 10);
    setVornSeamLogHook(nullptr);
    setNodeConfigPath(savedConfig);
    (void)reloadNodeConfig();

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(zult_test::TempDir::read(root() + "/ORX/script/put.args"), "127.0.0.2 " + src + " /ORX/in 10\n");
    std::lock_guard<std::mutex> hold(s_linesLock);
    for (const auto &[level, text] : s_lines) {
        EXPECT_GT(level, static_cast<u32>(DBG_LOG_WARNING)) << "a working transfer logged: " << text;
    }
}

TEST_F(StorageTest, TypeOfAnImportedDatabaseIsReadByBoundName)
{
    std::string meta = root() + "/meta.db";
    makeDb(meta, "CREATE TABLE db_instance_record(db_type, db_file_name);"
                 "INSERT INTO db_instance_record VALUES('cfg_database','db1'),('disk_database','o''x');");
    char out[32] = "unchanged";
    EXPECT_EQ(0, getDbTypeFromImportMetaDb(meta.c_str(), "db1", out));
    EXPECT_STREQ("cfg_database", out);
    EXPECT_EQ(0, getDbTypeFromImportMetaDb(meta.c_str(), "o'x", out));
    EXPECT_STREQ("disk_database", out);
    snprintf(out, sizeof(out), "unchanged");
    EXPECT_EQ(0, getDbTypeFromImportMetaDb(meta.c_str(), "x' OR '1'='1", out));
    EXPECT_STREQ("unchanged", out);
    EXPECT_EQ(-1, getDbTypeFromImportMetaDb((root() + "/missing.db").c_str(), "db1", out));
}

}  // namespace
