#include "ballot/store/paxos_db_sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_seam.h"
#include "platform/test_tmpdir.h"

namespace {

// A file that can't be opened yields an empty vector, so comparing against non-empty expected
// bytes also catches a deleted file.
std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on a connection of its own, so it works both before the store creates the database and
// while the store has it open. A failed ASSERT here returns only from this helper; the calling
// test carries on.
void exec(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

std::string queryOne(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        // The text belongs to the statement, so it is copied into the string before the finalize
        // below frees it.
        out = t != nullptr ? reinterpret_cast<const char *>(t) : "<null>";
    }
    // Finalizing has to come before closing, because sqlite3_close refuses to close a connection
    // that still has statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class SqliteLogTest : public ::testing::Test {
protected:
    zult_test::TempDir dir;
    zult_test::TempDir scripts;
    zult_test::TempDir repair;
    // Must stay declared after dir, since members are initialized in declaration order and this
    // one calls into it.
    std::string path = dir.file("paxos_db");

    void SetUp() override
    {
        paxosDbSeamSetScriptDir(scripts.path().c_str());
        paxosDbSeamSetRepairDir(repair.path().c_str());
        // Stand-ins of the outside scripts: the export keeps whatever the dump
        // could read, the import rebuilds the database from it.
        writeScript("vorn_export_db.sh",
                    "#!/bin/sh\nsqlite3 \"$1\" .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/' > \"$2\"\n");
        // With exec the shell is replaced by sqlite3, whose exit status becomes the script's own.
        writeScript("vorn_import_db.sh", "#!/bin/sh\nexec sqlite3 \"$1\" < \"$2\"\n");
    }
    void TearDown() override
    {
        paxosDbSeamSetScriptDir(nullptr);
        paxosDbSeamSetRepairDir(nullptr);
    }

    void writeScript(const std::string &name, const std::string &body)
    {
        std::string p = scripts.write(name, body);
        // The owner's execute bit lets the script be run directly. Tests call this again under the
        // same name to swap in a failing or working script.
        chmod(p.c_str(), 0700);
    }

    int32_t put(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key, const std::string &v)
    {
        return paxosSqliteDBSetKey(db, prefix, key, v.data(), static_cast<uint32_t>(v.size()));
    }

    // Copies the value out before freeing it. A missing value and an empty one both come back as
    // "", so callers tell them apart by ret.
    std::string get(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key, int32_t *ret)
    {
        PAXOS_VALUE_INFO_S v{};
        *ret = paxosSqliteDBGetKey(db, prefix, key, &v);
        std::string s = v.value != nullptr ? std::string(static_cast<char *>(v.value), v.len) : "";
        paxosSqliteDBFreeLog(v.value);
        return s;
    }
};

TEST_F(SqliteLogTest, KeysLandInTheirTablesAndMissingRowsReadAsNotFound)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(put(db, "", "42", "value"), 0);
    ASSERT_EQ(put(db, "paxos", "_pending_v", "12345678"), 0);
    int32_t ret = 1;
    EXPECT_EQ(get(db, "", "42", &ret), "value");
    EXPECT_EQ(ret, 0);
    get(db, "", "43", &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
    paxosSqliteDBDestroy(db);
    EXPECT_EQ(queryOne(path, "SELECT TYPEOF(Key) FROM PAXOS;"), "integer");
    // Prefix and key are joined without a separator: "paxos" and "_pending_v" give
    // "paxos_pending_v".
    EXPECT_EQ(queryOne(path, "SELECT Key FROM MANAGE;"), "paxos_pending_v");
    // WAL mode is recorded in the database file, so a new connection still reports it after the
    // store has closed.
    EXPECT_EQ(queryOne(path, "PRAGMA journal_mode;"), "wal");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(SqliteLogTest, AFailedEntryRollsTheWholeTransactionBack)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_NE(db, nullptr);
    // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open.
    // Version 1, inserted before the refused entry, therefore disappears only if the store rolls
    // back the whole transaction itself.
    exec(path,
         "CREATE TRIGGER refuse BEFORE INSERT ON MANAGE WHEN NEW.Key = 'paxos_bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    TRANSACTION_S *t = paxosDBTransactionInit(4);
    std::string v = "one";
    uint64_t n = 1;
    paxosDBTransactionPut(t, "", "1", v.data(), 3);
    paxosDBTransactionPut(t, "paxos", "_bad", &n, 8);
    EXPECT_EQ(paxosSqliteDBTransactionCommit(db, t), PAXOSDB_ERROR_TSACTION_CMT_FAILED);
    paxosDBTransactionDestroyList(t);
    int32_t ret = 0;
    get(db, "", "1", &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
    paxosSqliteDBDestroy(db);
}

TEST_F(SqliteLogTest, EpochCommitsAreStoredInTheManageTable)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    TRANSACTION_S *t = paxosDBTransactionInit(4);
    // No put is added to the list, so the stored epoch can come only from the commit type and the
    // epoch fields.
    t->commitType = PACKET_TYPE_EPOCH;
    t->accepttedEpoch = 903;
    t->lastEpoch = 902;
    ASSERT_EQ(paxosSqliteDBTransactionCommit(db, t), 0);
    paxosDBTransactionDestroyList(t);
    int32_t ret = 1;
    std::string acc = get(db, "paxos", "_acceptted_epoch", &ret);
    ASSERT_EQ(ret, 0);
    // The size is checked first because the memcpy below reads four bytes.
    ASSERT_EQ(acc.size(), 4U);
    uint32_t v = 0;
    memcpy(&v, acc.data(), 4);
    EXPECT_EQ(v, 903U);
    paxosSqliteDBDestroy(db);
}

// An older SQLite log's accepted batch that can no longer be completed makes
// the start drop the log (when it is the older member) or remove it (when a
// scan finds newer files beside it).
TEST_F(SqliteLogTest, PendingBatchIsUnusableWhenItCannotFollowTheCommittedRange)
{
    struct Case {
        const char *name;
        uint64_t first;
        uint64_t last;
        uint64_t pending;  // 0: no accepted batch stored
        int32_t members;
        bool unusable;
    };
    // With versions 5 to 9 committed, a pending 10 is the direct successor and usable, while 11
    // leaves 10 missing. The same 10 becomes unusable with two members, whereas 9 is already
    // committed and harmless.
    const Case cases[] = {
        {"no accepted batch", 5, 9, 0, 2, false},
        {"the batch after the last version", 5, 9, 10, 0, false},
        {"a gap after the last version", 5, 9, 11, 0, true},
        {"a batch but nothing committed", 0, 0, 3, 0, true},
        {"the next batch while a newer file follows", 5, 9, 10, 2, true},
        {"a batch already inside the range", 5, 9, 9, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zult_test::TempDir d;
        PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(d.file("paxos_db").c_str(), true, 4);
        ASSERT_NE(db, nullptr);
        if (c.pending != 0) {
            ASSERT_EQ(paxosSqliteDBSetKey(db, "paxos", "_pending_v", &c.pending, sizeof(c.pending)), 0);
        }
        // The range is set in the instance after opening, so each case controls it without storing
        // committed keys; only the pending version goes through the database.
        db->ullSqliteDBFirstCommitted = c.first;
        db->ullSqliteDBLastCommitted = c.last;
        EXPECT_EQ(paxosSqliteDBPendingUnusable(db, c.members), c.unusable);
        paxosSqliteDBDestroy(db);
    }
}

TEST_F(SqliteLogTest, RangeDeleteComparesVersionsAsNumbersInTheOlderLayout)
{
    // The table exists before the store opens it, so its text Key column stays in use. Compared as
    // text, '9' sorts after '10' and would survive; compared as numbers, 9 and 10 both go, the
    // bound included, and 11 remains.
    exec(path,
         "CREATE TABLE PAXOS(Key nvarchar(32), Value blob, Reserve1 nvarchar(16), Reserve2 nvarchar(16), "
         "Reserve3 nvarchar(16), UNIQUE(Key));"
         "INSERT INTO PAXOS(Key, Value) VALUES('9', x'01'), ('10', x'02'), ('11', x'03');");
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(paxosSqliteDBRemoveToLastVersion(db, "", "10"), 0);
    paxosSqliteDBDestroy(db);
    EXPECT_EQ(queryOne(path, "SELECT group_concat(Key) FROM PAXOS;"), "11");
}

TEST_F(SqliteLogTest, InitRefusesLastCommittedBelowFirst)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    uint64_t first = 9;
    uint64_t last = 3;
    // The bad range is written after the first open, which saw an empty database, so the second
    // open is the one that meets first 9 above last 3.
    paxosSqliteDBSetKey(db, "paxos", "_first_committed", &first, 8);
    paxosSqliteDBSetKey(db, "paxos", "_last_committed", &last, 8);
    paxosSqliteDBDestroy(db);
    EXPECT_EQ(paxosSqliteDBInit(path.c_str(), true, 4), nullptr);
}

// Overwrites the b-tree page of table PAXOS so that reading it reports corruption.
void corruptPaxosPage(const std::string &path)
{
    // The store must be closed before this runs. Closing the last connection moves WAL content
    // into the main file; otherwise an intact copy of the page in the WAL could hide the damage.
    std::string root = queryOne(path, "SELECT rootpage FROM sqlite_master WHERE name='PAXOS';");
    int page = std::stoi(root);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 0xFF is not a valid b-tree page type, and 64 bytes cover the page header. The schema on page
    // 1 stays readable, so the database can still be opened.
    std::vector<uint8_t> junk(64, 0xFF);
    // SQLite numbers pages from 1, so page 3 would start at (3 - 1) * 4096 = 8192. The offset
    // relies on a page size of 4096.
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(page - 1) * 4096), 64);
    ::close(fd);
}

TEST_F(SqliteLogTest, CorruptDatabaseIsRepairedAndTheLogFilesStayIntact)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_EQ(put(db, "", "1", "one"), 0);
    ASSERT_EQ(put(db, "paxos", "_last_committed", "\x01\0\0\0\0\0\0\0"), 0);
    paxosSqliteDBDestroy(db);
    // These neighbours share the database's name as a prefix, so a cleanup that matched by prefix
    // alone would destroy them.
    std::string logFile = dir.write("paxos_db_5-magic.log", std::string(300, 'L'));
    std::string epochFile = dir.write("paxos_db-epoch.log", std::string(56, 'E'));
    std::string other = dir.write("paxos_dbx", "another database");
    corruptPaxosPage(path);

    db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_NE(db, nullptr);
    int32_t ret = 0;
    get(db, "", "1", &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR);  // the read meets the damage and repairs at once
    EXPECT_EQ(db->Is_open, 1);
    EXPECT_EQ(queryOne(path, "PRAGMA quick_check;"), "ok");
    ASSERT_EQ(put(db, "", "2", "two"), 0);
    EXPECT_EQ(get(db, "", "2", &ret), "two");
    paxosSqliteDBDestroy(db);
    EXPECT_EQ(readFile(logFile), std::vector<uint8_t>(300, 'L'));
    EXPECT_EQ(readFile(epochFile), std::vector<uint8_t>(56, 'E'));
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    EXPECT_EQ(access((repair.path() + "/4").c_str(), F_OK), -1);
}

TEST_F(SqliteLogTest, FailedImportPutsTheDamagedDatabaseBack)
{
    // The import leaves a partial file at its target before failing, so the test covers both the
    // error status and the leftovers.
    writeScript("vorn_import_db.sh", "#!/bin/sh\necho partial > \"$1\"\nexit 1\n");
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_EQ(put(db, "", "1", "one"), 0);
    // Closing rather than destroying keeps the instance, which is started again below.
    paxosSqliteDBClose(db);
    corruptPaxosPage(path);
    std::vector<uint8_t> damaged = readFile(path);
    // Setting the flag by hand makes the start go through the repair without a read having to hit
    // the damage first.
    db->Is_malformcheck = true;
    EXPECT_EQ(paxosSqliteDBStart(db), PAXOSDB_ERROR_INIT_FAILED);
    paxosSqliteDBDestroy(db);
    // Neither the import's leftovers nor an empty database take its place.
    EXPECT_EQ(readFile(path), damaged);
    EXPECT_EQ(access(dir.file(".paxos_db.repair").c_str(), F_OK), -1);
    EXPECT_EQ(access((repair.path() + "/4").c_str(), F_OK), -1);

    // With a working import the next repair rebuilds it.
    writeScript("vorn_import_db.sh", "#!/bin/sh\nexec sqlite3 \"$1\" < \"$2\"\n");
    // Opening succeeds even though the page is still damaged, so the flag is needed again to bring
    // on the repair.
    db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_NE(db, nullptr);
    db->Is_malformcheck = true;
    ASSERT_EQ(paxosSqliteDBStart(db), 0);
    EXPECT_EQ(queryOne(path, "PRAGMA quick_check;"), "ok");
    EXPECT_EQ(access(dir.file(".paxos_db.repair").c_str(), F_OK), -1);
    paxosSqliteDBDestroy(db);
}

// Here the export step fails, and the start must report the same error as when the import fails.
TEST_F(SqliteLogTest, FailedRepairFailsTheStart)
{
    writeScript("vorn_export_db.sh", "#!/bin/sh\nexit 1\n");
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *db = paxosSqliteDBInit(path.c_str(), true, 4);
    ASSERT_EQ(put(db, "", "1", "one"), 0);
    paxosSqliteDBClose(db);
    corruptPaxosPage(path);
    db->Is_malformcheck = true;
    EXPECT_EQ(paxosSqliteDBStart(db), PAXOSDB_ERROR_INIT_FAILED);
    paxosSqliteDBDestroy(db);
}

}  // namespace
