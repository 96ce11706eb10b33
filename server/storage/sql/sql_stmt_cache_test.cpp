#include "server/storage/sql/sql_stmt_cache.h"

#include <string>

#include "server/storage/sql/sql_exec.h"
#include "server/storage/sql/sql_read_guard.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::SqlConnTest;

// A server connection on a file of its own, with a table of rows.
class StmtCacheTest : public SqlConnTest {
protected:
    void SetUp() override
    {
        SqlConnTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);", nullptr, nullptr,
                                          nullptr));
    }

    // Runs text through the executor with the given binder and row handler.
    s32 run(const char *text, SqlStmtFn bind = nullptr, SqlStmtFn row = nullptr, u8 readOnly = 0)
    {
        SqlExec *e = createSqlExec(SQL_BEGIN);
        e->conn = conn_;
        snprintf(e->sql, VORN_SQL_TEXT_LEN, "%s", text);
        e->bind = bind;
        e->row = row;
        e->readGuard = readOnly;
        s32 ret = execSql(e, ctx_);
        freeSqlExec(e);
        return ret;
    }
};

s64 s_bindKey = 0;
std::vector<std::string> s_rows;

s32 bindKey(sqlite3_stmt *s, SqlExecContext *)
{
    return sqlite3_bind_int64(s, 1, s_bindKey) == SQLITE_OK ? 0 : -1;
}
// The binder runs for every statement of a text; BEGIN and COMMIT have no
// parameters.
s32 bindKeyAndText(sqlite3_stmt *s, SqlExecContext *)
{
    if (sqlite3_bind_parameter_count(s) == 0) {
        return 0;
    }
    s32 a = sqlite3_bind_int64(s, 1, s_bindKey);
    s32 b = sqlite3_bind_text(s, 2, ("v" + std::to_string(s_bindKey)).c_str(), -1, SQLITE_TRANSIENT);
    return a == SQLITE_OK && b == SQLITE_OK ? 0 : -1;
}
s32 collect(sqlite3_stmt *s, SqlExecContext *)
{
    const unsigned char *t = sqlite3_column_text(s, 0);
    s_rows.emplace_back(t == nullptr ? "<null>" : reinterpret_cast<const char *>(t));
    return 0;
}

// The statements of a repeated command are prepared once per connection
// and run with fresh bindings each time; the rows all land.
TEST_F(StmtCacheTest, RepeatedCommandsReuseTheirStatements)
{
    for (s_bindKey = 1; s_bindKey <= 50; s_bindKey++) {
        ASSERT_EQ(0, run("BEGIN;INSERT INTO t(k, v) VALUES(?, ?);COMMIT;", bindKeyAndText));
    }
    // BEGIN, the insert and COMMIT: three texts kept, whatever the count.
    EXPECT_EQ(3u, sqlStmtCacheSize(conn_));
    s_rows.clear();
    ASSERT_EQ(0, run("SELECT count(*) || ',' || sum(k) FROM t;", nullptr, collect));
    EXPECT_EQ((std::vector<std::string>{"50,1275"}), s_rows);

    // A kept statement's bindings do not outlive its run: with no binder the
    // parameter is NULL, so the key is chosen by SQLite instead of repeating 50.
    ASSERT_EQ(0, run("BEGIN;INSERT INTO t(k, v) VALUES(?, ?);COMMIT;"));
    s_rows.clear();
    ASSERT_EQ(0, run("SELECT count(*) || ',' || count(v) FROM t;", nullptr, collect));
    EXPECT_EQ((std::vector<std::string>{"51,50"}), s_rows);
}

// A failed step gives back its code, and the kept statement runs again
// afterwards; the failure leaves no transaction open.
TEST_F(StmtCacheTest, AStepFailureLeavesTheStatementUsable)
{
    s_bindKey = 7;
    ASSERT_EQ(0, run("INSERT INTO t(k, v) VALUES(?, 'x');", bindKey));
    EXPECT_EQ(SQLITE_CONSTRAINT, run("INSERT INTO t(k, v) VALUES(?, 'x');", bindKey));
    EXPECT_EQ(SQLITE_CONSTRAINT, ctx_->lastError);
    EXPECT_EQ(1, sqlite3_get_autocommit(conn_));
    s_bindKey = 8;
    EXPECT_EQ(0, run("INSERT INTO t(k, v) VALUES(?, 'x');", bindKey));
    s_rows.clear();
    ASSERT_EQ(0, run("SELECT group_concat(k) FROM t;", nullptr, collect));
    EXPECT_EQ((std::vector<std::string>{"7,8"}), s_rows);
}

// A statement kept across a change of its table still reads the new table.
TEST_F(StmtCacheTest, KeptStatementsFollowSchemaChanges)
{
    ASSERT_EQ(0, run("INSERT INTO t(k, v) VALUES(1, 'old');"));
    s_rows.clear();
    ASSERT_EQ(0, run("SELECT v FROM t;", nullptr, collect));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_, "DROP TABLE t; CREATE TABLE t(v TEXT, k INTEGER); INSERT INTO t "
                                             "VALUES('new', 2);",
                                      nullptr, nullptr, nullptr));
    ASSERT_EQ(0, run("SELECT v FROM t;", nullptr, collect));
    EXPECT_EQ((std::vector<std::string>{"old", "new"}), s_rows);
}

// A client's condition is prepared under its authorizer every time and
// never kept; refused texts keep nothing either.
TEST_F(StmtCacheTest, ClientConditionsAreNeverKept)
{
    ctx_->scanTables = {ScanTableName{"t", "t"}};
    s_rows.clear();
    EXPECT_EQ(0, run("SELECT v FROM t WHERE k > 0", nullptr, collect, SQL_GUARD_CLIENT_SCAN));
    EXPECT_EQ(0, run("SELECT v FROM t WHERE k > 0", nullptr, collect, SQL_GUARD_CLIENT_SCAN));
    EXPECT_EQ(0u, sqlStmtCacheSize(conn_));
    EXPECT_EQ(-1, run("SELECT name FROM sqlite_master", nullptr, collect, SQL_GUARD_CLIENT_SCAN));
    EXPECT_EQ(-1, run("SELECT name FROM sqlite_master", nullptr, collect, SQL_GUARD_NAMED_READ));
    EXPECT_EQ(-1, run("SELEC nonsense"));
    EXPECT_EQ(0u, sqlStmtCacheSize(conn_));
}

// The server's key lookup (a read of the tables it names) is prepared once
// per connection. Its kept statement stays under the guard: when another
// connection turns the table into a view over a table the read does not
// name, SQLite prepares the statement again at its next step and the guard
// refuses it, as it refuses a first prepare of such a read.
TEST_F(StmtCacheTest, NamedReadsAreKeptAndStayGuardedWhenPreparedAgain)
{
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_, "INSERT INTO t VALUES(1, 'a'), (2, 'b'); CREATE TABLE u(k INTEGER "
                                             "PRIMARY KEY, v TEXT); INSERT INTO u VALUES(1, 'secret');",
                                      nullptr, nullptr, nullptr));
    ctx_->scanTables = {ScanTableName{"t", "t"}};
    const char *read = "SELECT v FROM t WHERE k = ?";
    s_rows.clear();
    for (s_bindKey = 1; s_bindKey <= 2; s_bindKey++) {
        ASSERT_EQ(0, run(read, bindKey, collect, SQL_GUARD_NAMED_READ));
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), s_rows);
    EXPECT_EQ(1u, sqlStmtCacheSize(conn_));
    EXPECT_EQ(-1, run("SELECT v FROM u WHERE k = ?", bindKey, collect, SQL_GUARD_NAMED_READ));
    EXPECT_EQ(1u, sqlStmtCacheSize(conn_));
    // Putting the guard on and off expires no statement: the kept read and a
    // kept write around it ran as first prepared.
    s_bindKey = 3;
    ASSERT_EQ(0, run("INSERT INTO t(k, v) VALUES(?, 'c');", bindKey));
    ASSERT_EQ(0, run(read, bindKey, collect, SQL_GUARD_NAMED_READ));
    s_bindKey = 4;
    ASSERT_EQ(0, run("INSERT INTO t(k, v) VALUES(?, 'c');", bindKey));
    ASSERT_EQ(0, run(read, bindKey, collect, SQL_GUARD_NAMED_READ));
    for (sqlite3_stmt *kept = sqlite3_next_stmt(conn_, nullptr); kept != nullptr;
         kept = sqlite3_next_stmt(conn_, kept)) {
        EXPECT_EQ(0, sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0)) << sqlite3_sql(kept);
    }
    ASSERT_EQ((std::vector<std::string>{"a", "b", "c", "c"}), s_rows);

    sqlite3 *other = createSqliteConn(file_.c_str());
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "DROP TABLE t; CREATE VIEW t AS SELECT k, v FROM u;", nullptr, nullptr,
                                      nullptr));
    EXPECT_EQ(0, destorySqliteConn(other));
    s_rows.clear();
    s_bindKey = 1;
    EXPECT_NE(0, run(read, bindKey, collect, SQL_GUARD_NAMED_READ));
    EXPECT_TRUE(s_rows.empty()) << s_rows.front();
}

// Many distinct texts keep at most the bound, and all still run.
TEST_F(StmtCacheTest, TheCacheIsBounded)
{
    for (u32 i = 0; i < 3 * VORN_STMT_CACHE_MAX; i++) {
        std::string text = "INSERT INTO t(k, v) VALUES(" + std::to_string(i + 1) + ", 'b');";
        ASSERT_EQ(0, run(text.c_str())) << i;
        ASSERT_LE(sqlStmtCacheSize(conn_), VORN_STMT_CACHE_MAX);
    }
    s_rows.clear();
    ASSERT_EQ(0, run("SELECT count(*) FROM t;", nullptr, collect));
    EXPECT_EQ((std::vector<std::string>{std::to_string(3 * VORN_STMT_CACHE_MAX)}), s_rows);
}

// A connection with kept statements closes (its statements finalized
// first), and a pool of such connections is destroyed cleanly.
TEST_F(StmtCacheTest, ConnectionsWithKeptStatementsClose)
{
    ASSERT_EQ(0, run("SELECT 1;"));
    ASSERT_GT(sqlStmtCacheSize(conn_), 0u);
    EXPECT_EQ(0, destorySqliteConn(conn_));
    EXPECT_EQ(0u, sqlStmtCacheSize(conn_));
    conn_ = nullptr;

    SqliteConnPool pool;
    initSqliteConnPoolHead(&pool);
    ASSERT_EQ(0, initConnPool(&pool, 2, file_.c_str()));
    sqlite3 *c = getConnFromPool(&pool);
    ASSERT_NE(nullptr, c);
    ctx_->conn = c;
    conn_ = c;
    ASSERT_EQ(0, run("SELECT count(*) FROM t;"));
    EXPECT_EQ(1u, sqlStmtCacheSize(c));
    ASSERT_EQ(0, addConnToPool(&pool, c));
    conn_ = nullptr;
    EXPECT_EQ(0, destoryConnPool(&pool));
}

// A connection the server did not open through createSqliteConn keeps
// nothing, so closing it with sqlite3_close still succeeds.
TEST_F(StmtCacheTest, ForeignConnectionsKeepNothing)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
    ctx_->conn = other;
    sqlite3 *mine = conn_;
    conn_ = other;
    EXPECT_EQ(0, run("SELECT count(*) FROM t;"));
    EXPECT_EQ(0u, sqlStmtCacheSize(other));
    EXPECT_EQ(SQLITE_OK, sqlite3_close(other));
    conn_ = mine;
    ctx_->conn = mine;
}

}  // namespace
