#include "server/storage/sql/sql_read_guard.h"

#include <atomic>
#include <string>
#include <vector>

#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_test_support.h"
#include "server/proto/clock_test_support.h"

namespace {

using storage_test::SqlConnTest;

// Every look at the storage clock moves it on by a second.
std::atomic<u64> s_nowNs{0};
u64 jumpingClock() { return s_nowNs += 1000000000ULL; }

// Two tables of 50 rows each and the server's key/value table, on a fresh file.
class ReadGuardTest : public SqlConnTest {
protected:
    void SetUp() override
    {
        SqlConnTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(SQLITE_OK, exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT); CREATE TABLE u(k TEXT PRIMARY KEY, "
                                  "v TEXT); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                                  "50) INSERT INTO t SELECT 'k' || x, 'v' || x FROM n; INSERT INTO u SELECT * FROM t;"
                                  "INSERT INTO t VALUES('long', printf('%.200c', 'a'));"));
        ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_DB_INFO_TBL, nullptr, ctx_));
    }
    void TearDown() override
    {
        useTestClock(nullptr, storage_test::instantSleep);
        SqlConnTest::TearDown();
    }

    s32 exec(const char *sql) { return sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr); }

    // The result of preparing text under a guard over the named tables.
    s32 prepare(const std::string &text, std::initializer_list<const char *> tables, u8 level)
    {
        std::vector<ScanTableName> named;
        for (const char *t : tables) {
            named.push_back({t, t});
        }
        sqlite3_stmt *stmt = nullptr;
        s32 ret = prepareGuardedRead(conn_, text.c_str(), named, level, &stmt);
        EXPECT_EQ(ret == SQLITE_OK, stmt != nullptr) << text;
        sqlite3_finalize(stmt);
        return ret;
    }

    // Steps text to its end; SQLITE_DONE or the failing code.
    s32 runToEnd(const char *text)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(conn_, text, -1, &stmt, nullptr) != SQLITE_OK) {
            return -1;
        }
        s32 ret;
        while ((ret = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        return ret;
    }
};

TEST_F(ReadGuardTest, AClientConditionMayCompareAndCallListedFunctionsOnly)
{
    struct Row {
        const char *condition;
        bool allowed;
    };
    const Row rows[] = {
        {"t.v = 'v1'", true},
        {"length(t.v) > 1 AND upper(t.v) LIKE 'V%' AND substr(t.k, 1, 1) = 'k'", true},
        {"coalesce(t.v, '') <> '' AND abs(-1) = 1 AND round(1.4) = 1", true},
        {"date('now') > '2000-01-01' AND strftime('%Y', 'now') > '1999'", true},
        {"t.k IN ('k1', 'k2') AND t.v BETWEEN 'a' AND 'z'", true},
        {"length(fts3_tokenizer('simple')) = 8", false},
        {"length(randomblob(100000000)) > 0", false},
        {"zeroblob(1000000000) IS NOT NULL", false},
        {"load_extension('/tmp/x.so') IS NULL", false},
        {"printf('%.*c', 100000000, 'x') <> ''", false},
        {"sqlite_version() <> ''", false},
        {"(WITH RECURSIVE t(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM t) SELECT count(*) FROM t) > 0", false},
        {"(SELECT count(*) FROM db_info_tbl) > 0", false},
        {"(SELECT count(*) FROM u) > 0", false},
    };
    for (const Row &r : rows) {
        std::string text = std::string("SELECT t.k FROM \"t\" WHERE (") + r.condition + ") LIMIT 100;";
        EXPECT_EQ(prepare(text, {"t"}, SQL_GUARD_CLIENT_SCAN), r.allowed ? SQLITE_OK : SQLITE_AUTH) << r.condition;
    }
    // A second statement, or one that writes, is not a read.
    EXPECT_EQ(SQLITE_AUTH, prepare("SELECT t.k FROM t; SELECT 1;", {"t"}, SQL_GUARD_CLIENT_SCAN));
    EXPECT_EQ(SQLITE_AUTH, prepare("DELETE FROM t;", {"t"}, SQL_GUARD_NAMED_READ));
}

TEST_F(ReadGuardTest, ClientsReadOnlyTablesOfTheFileThatAreNotTheServers)
{
    struct Row {
        const char *table;
        s32 client;
        s32 named;
    };
    const Row rows[] = {
        {"t", SQLITE_OK, SQLITE_OK},
        {"db_info_tbl", SQLITE_AUTH, SQLITE_OK},
        {"DB_INFO_TBL", SQLITE_AUTH, SQLITE_OK},
        {"sqlite_master", SQLITE_AUTH, SQLITE_OK},
        // Neither a table of the file nor one SQLite makes on first use.
        {"pragma_table_list", SQLITE_AUTH, SQLITE_AUTH},
        {"dbstat", SQLITE_AUTH, SQLITE_AUTH},
        {"nosuch", SQLITE_ERROR, SQLITE_ERROR},
    };
    for (const Row &r : rows) {
        std::string text = std::string("SELECT count(*) FROM \"") + r.table + "\";";
        EXPECT_EQ(prepare(text, {r.table}, SQL_GUARD_CLIENT_SCAN), r.client) << r.table;
        // The server's own lookups (the index of a write's check) read its
        // registry through the named-read guard.
        EXPECT_EQ(prepare(text, {r.table}, SQL_GUARD_NAMED_READ), r.named) << r.table;
    }
    // A table the statement does not name is never read.
    EXPECT_EQ(SQLITE_AUTH, prepare("SELECT t.k FROM t, u;", {"t"}, SQL_GUARD_NAMED_READ));
}

TEST_F(ReadGuardTest, ATableAnotherConnectionMadeIsATableOfTheFile)
{
    ASSERT_EQ(SQLITE_OK, prepare("SELECT count(*) FROM \"t\";", {"t"}, SQL_GUARD_CLIENT_SCAN));
    sqlite3 *other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.c_str(), &other));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "CREATE TABLE w(k TEXT);", nullptr, nullptr, nullptr));
    sqlite3_close(other);
    EXPECT_EQ(SQLITE_OK, prepare("SELECT count(*) FROM \"w\";", {"w"}, SQL_GUARD_CLIENT_SCAN));
}

TEST_F(ReadGuardTest, BoundsStopALongClientStatementAndLeaveTheConnectionAsItWas)
{
    const char *crossJoin = "SELECT t.k FROM t, u WHERE length(t.v || u.v) < 0;";
    const char *blowUp = "SELECT length(replace(replace(v, 'a', v), 'a', v)) FROM t WHERE k = 'long';";
    int lengthBefore = sqlite3_limit(conn_, SQLITE_LIMIT_LENGTH, -1);
    useTestClock(jumpingClock, storage_test::instantSleep);
    {
        ClientSqlBounds bounds(conn_, SQL_GUARD_CLIENT_SCAN);
        EXPECT_EQ(SQLITE_INTERRUPT, runToEnd(crossJoin));
        // 200 x 200 x 200 bytes: past the largest value a client may make.
        EXPECT_EQ(SQLITE_TOOBIG, runToEnd(blowUp));
        EXPECT_TRUE(isClientSqlLimit(SQLITE_INTERRUPT));
        EXPECT_TRUE(isClientSqlLimit(SQLITE_TOOBIG));
        EXPECT_FALSE(isClientSqlLimit(SQLITE_BUSY));
    }
    EXPECT_EQ(lengthBefore, sqlite3_limit(conn_, SQLITE_LIMIT_LENGTH, -1));
    // With the clock still jumping, the same statements run to their end.
    EXPECT_EQ(SQLITE_DONE, runToEnd(crossJoin));
    EXPECT_EQ(SQLITE_DONE, runToEnd(blowUp));
    {
        ClientSqlBounds none(conn_, SQL_GUARD_NAMED_READ);
        EXPECT_EQ(SQLITE_DONE, runToEnd(crossJoin));
    }
}

}  // namespace
