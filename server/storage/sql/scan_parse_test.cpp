/*
 * Checks scan staging from archive to result rows. The stage function writes objects into an
 * archive, reads them back through the parse functions and leaves their fragments in a context,
 * which the first tests compare with exact texts, counts and table lists. The golden test hands
 * such a context to createSqlScan and runs the statement on an in-memory SQLite database with the
 * staged values bound, so both the SQL text and its meaning are checked. Fragments accumulate in a
 * context, so each staging run starts with a new one.
 */
#include "server/storage/sql/scan_parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"

namespace {

using ParseFn = s32 (*)(ARCHIVE_OBJ_S *, SqlExecContext *);

// The scan rows of the disk-operation table.
struct ScanRow {
    u64 opcode;
    ParseFn parse;
};
// Maps the opcode read from the archive to its parse function. An object kind staged by a test
// needs a row here, or stage reports a failure.
const ScanRow kScanRows[] = {
    {27, parseScanColumn}, {28, parseScanWhere},    {29, parseScanOrder},         {30, parseScanLimit},
    {31, parseScanJoin},   {51, parseScanAggregation}, {52, parseScanWhereNoCase}, {73, parseScanDistinct},
    {74, parseScanSimpleWhere},
};

// Lets unique_ptr release the archive through freeArchiveObj on the early returns of stage too.
struct ArchiveDeleter {
    void operator()(ARCHIVE_OBJ_S *a) const { freeArchiveObj(a); }
};
using ArchivePtr = std::unique_ptr<ARCHIVE_OBJ_S, ArchiveDeleter>;

// Builds an archive with the given writers, then stages every object of it
// into a fresh context the way the request processors do. The result of the
// first failing object, or 0.
s32 stage(const std::vector<std::function<s32(ARCHIVE_OBJ_S *)>> &writers, SqlExecContext *context)
{
    ArchivePtr archive(createArchiveObj());
    for (const auto &write : writers) {
        // EXPECT is used because the fatal ASSERT macros only work in functions that return void.
        EXPECT_EQ(write(archive.get()), 0);
    }
    u32 count = 0;
    getArchiveObjOperNum(archive.get(), &count);
    // Writing comes first and reading second, so the position goes back to the first object before
    // the loop.
    mvArchiveObjFristOperPos(archive.get());
    for (u32 i = 0; i < count; ++i) {
        u64 opcode = 0;
        if (IArchiveStartObjOper(archive.get(), &opcode) != 0) {
            return -1;
        }
        ParseFn fn = nullptr;
        for (const ScanRow &row : kScanRows) {
            if (row.opcode == opcode) {
                fn = row.parse;
            }
        }
        if (fn == nullptr) {
            ADD_FAILURE() << "no scan row for opcode " << opcode;
            return -1;
        }
        s32 ret = fn(archive.get(), context);
        // The context keeps what was staged before the failure, which lets tests look at the texts
        // and counts afterwards.
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// The writers made here and below capture string pointers, not the characters, so the strings must
// live until stage has run.
auto column(const char *t, const char *c)
{
    return [=](ARCHIVE_OBJ_S *a) { return addScanColumnToArch(a, t, c); };
}
auto where(const char *t, const char *c, u32 op, VornValue v, u64 opcode = 28)
{
    // The value is captured by copy, so the address passed on is that of the lambda's own copy and
    // the caller's value may be gone by then.
    return [=](ARCHIVE_OBJ_S *a) { return addScanWhereToArch(a, t, c, op, &v, opcode); };
}
auto simpleWhere(const char *text)
{
    return [=](ARCHIVE_OBJ_S *a) { return addScanSimpleWhereToArch(a, text); };
}
auto join(const char *ta, const char *ca, const char *tb, const char *cb)
{
    return [=](ARCHIVE_OBJ_S *a) {
        // Built inside the lambda, so the description lives for the length of the writer call.
        ScanJoinDes j {ta, ca, tb, cb};
        return addScanJoinToArch(a, &j);
    };
}
VornValue u64Value(u64 v)
{
    // The braces zero the fields that are not set below.
    VornValue value {};
    value.type = VORN_CELL_U64;
    value.value.u = v;
    return value;
}
VornValue textValue(const char *s)
{
    VornValue value {};
    setVornValueString(&value, s);
    return value;
}

TEST(ScanParse, ColumnsBuildTheColumnTextAndTheTableList)
{
    SqlExecContext c;
    ASSERT_EQ(stage({column("t", "a"), column("u", "b"), column("t", "c")}, &c), 0);
    EXPECT_STREQ(c.columnText, "t.a,u.b,t.c");
    EXPECT_EQ(c.columnCount, 3);
    // Three columns but two tables: the second use of t finds its entry and adds none.
    ASSERT_EQ(c.scanTables.size(), 2u);
    EXPECT_EQ(c.scanTables[0].tableName, "t");
    EXPECT_EQ(c.scanTables[1].tableName, "u");
    EXPECT_EQ(c.scanTables[1].schemaName, "u");
}

// A table named in another ASCII case is one table to SQLite: listed once,
// under the first spelling, so the statement names it once.
TEST(ScanParse, ATableNamedInAnotherCaseIsListedOnce)
{
    SqlExecContext c;
    ASSERT_EQ(stage({column("T", "a"), where("t", "c", 2, u64Value(5)), column("Cfg_X", "b"), column("cfg_x", "d")},
                    &c),
              0);
    // The where object's t matches T, and cfg_x matches Cfg_X, so four objects leave two entries
    // with the first spellings.
    ASSERT_EQ(c.scanTables.size(), 2u);
    EXPECT_EQ(c.scanTables[0].tableName, "T");
    EXPECT_EQ(c.scanTables[1].tableName, "Cfg_X");
}

struct WhereCase {
    const char *name;
    u32 op;
    VornValue value;
    u64 opcode;
    const char *whereText;
};

// Covers the sign guard on both sides of 2^63. The value 2^63+5 reads as negative when signed, so
// less-than accepts the non-negative columns outright; 5 reads as positive, so greater-than
// accepts the negative ones. The double space after WHERE is part of the exact text, since the
// keyword ends with a space and the parenthesis starts with one.
TEST(ScanParse, WhereConditions)
{
    const WhereCase cases[] = {
        {"u64 above 2^63, less than", 0, u64Value((1ULL << 63) + 5), 28, " WHERE  (t.c >= 0 OR t.c<? )"},
        {"u64 small, greater than", 3, u64Value(5), 28, " WHERE  (t.c < 0 OR t.c>? )"},
        {"u64 small, at most", 1, u64Value(5), 28, " WHERE  (t.c >= 0 AND t.c<=? )"},
        {"u64 above 2^63, at least", 4, u64Value((1ULL << 63) + 1), 28, " WHERE  (t.c < 0 AND t.c>=? )"},
        {"u64 equality has no guard", 2, u64Value(5), 28, " WHERE  (t.c=? )"},
        {"case-insensitive equality", 2, textValue("Ab"), 52, " WHERE  (t.c=? COLLATE NOCASE  )"},
        {"contains", 6, textValue("x"), 28, " WHERE  (t.c LIKE '%'||?||'%' ESCAPE '/' )"},
    };
    for (const WhereCase &wc : cases) {
        SCOPED_TRACE(wc.name);
        SqlExecContext c;
        ASSERT_EQ(stage({where("t", "c", wc.op, wc.value, wc.opcode)}, &c), 0);
        EXPECT_STREQ(c.whereText, wc.whereText);
        ASSERT_EQ(c.scanValues.size(), 1u);
        EXPECT_EQ(c.scanValues[0].value.type, wc.value.type);
    }
    SqlExecContext c;
    // Code 9 has no comparison text, so staging fails.
    EXPECT_EQ(stage({where("t", "c", 9, u64Value(1))}, &c), -1);
}

TEST(ScanParse, SecondConditionJoinsWithAnd)
{
    SqlExecContext c;
    ASSERT_EQ(stage({where("t", "a", 2, textValue("x")), where("t", "b", 5, textValue("y"))}, &c), 0);
    EXPECT_STREQ(c.whereText, " WHERE  (t.a=? ) AND  (t.b!=? )");
    ASSERT_EQ(c.scanValues.size(), 2u);
    // The second value belongs to the second ?, so the order in the list matters as much as the
    // count.
    EXPECT_STREQ(c.scanValues[1].value.value.str, "y");
}

TEST(ScanParse, TextWhereOnlyFirst)
{
    SqlExecContext c;
    // The text condition needs an empty where text, so it fails after another condition; the
    // reverse order works and joins with AND.
    EXPECT_EQ(stage({where("t", "a", 2, textValue("x")), simpleWhere("t.b > 1")}, &c), -1);
    SqlExecContext d;
    ASSERT_EQ(stage({simpleWhere("t.b > 1"), where("t", "a", 2, textValue("x"))}, &d), 0);
    EXPECT_STREQ(d.whereText, "WHERE (t.b > 1) AND  (t.a=? )");
}

TEST(ScanParse, ATextWhereThatLeavesItsParenthesisIsRefused)
{
    const char *escapes[] = {
        "1=1) UNION SELECT name, sql, 1, 1 FROM sqlite_master --",
        "1=1) UNION SELECT name, sql, 1, 1 FROM sqlite_master WHERE (1=1",
        "1=1; DELETE FROM t",
        "t.a IN (SELECT b FROM u)",
    };
    for (const char *text : escapes) {
        SCOPED_TRACE(text);
        SqlExecContext c;
        EXPECT_EQ(stage({simpleWhere(text)}, &c), VORN_ERR_REQ_REFUSED);
        // The refusal comes before the append, so nothing of the condition reaches the where text.
        EXPECT_STREQ(c.whereText, "");
    }
    SqlExecContext ok;
    // The parenthesis inside the literal does not count as closing the clause, so this text is
    // accepted unchanged.
    ASSERT_EQ(stage({simpleWhere("t.n = 'a)' OR (t.c > 1)")}, &ok), 0);
    EXPECT_STREQ(ok.whereText, "WHERE (t.n = 'a)' OR (t.c > 1))");
}

TEST(ScanParse, JoinAsOnlyCondition)
{
    SqlExecContext c;
    ASSERT_EQ(stage({join("a", "x", "b", "y")}, &c), 0);
    // The first condition being a join, the where text holds only the keyword and the equality
    // sits in the join text.
    EXPECT_STREQ(c.whereText, "WHERE ");
    EXPECT_STREQ(c.joinText, "a.x = b.y");
    ASSERT_EQ(c.scanTables.size(), 2u);
    // The join adds its second table first, and the list keeps that order.
    EXPECT_EQ(c.scanTables[0].tableName, "b");
    EXPECT_EQ(c.scanTables[1].tableName, "a");
}

TEST(ScanParse, OrderLimitDistinct)
{
    SqlExecContext c;
    ASSERT_EQ(stage({[](ARCHIVE_OBJ_S *a) { return addScanOrderToArch(a, "t", "a", 0); },
                     [](ARCHIVE_OBJ_S *a) { return addScanOrderToArch(a, "t", "b", 1); },
                     [](ARCHIVE_OBJ_S *a) { return addScanLimitToArch(a, 10, 5); },
                     [](ARCHIVE_OBJ_S *a) { return addScanDistinctToArch(a); }},
                    &c),
              0);
    EXPECT_STREQ(c.orderText, " ORDER BY t.a ASC, t.b DESC");
    EXPECT_STREQ(c.limitText, "LIMIT 5");
    EXPECT_STREQ(c.offsetText, "OFFSET 10");
    EXPECT_EQ(c.rowLimit, 5u);
    EXPECT_STREQ(c.distinctText, "DISTINCT");
    SqlExecContext d;
    // Only 0 and 1 are directions, so 2 fails.
    EXPECT_EQ(stage({[](ARCHIVE_OBJ_S *a) { return addScanOrderToArch(a, "t", "a", 2); }}, &d), -1);
}

TEST(ScanParse, LimitAboveTheLargestIsCutInTextAndCount)
{
    SqlExecContext c;
    // Without the cut, 2^32+7 stored in 32 bits would become 7, and the kept count would differ
    // from the one in the text.
    ASSERT_EQ(stage({[](ARCHIVE_OBJ_S *a) { return addScanLimitToArch(a, 0, (1ULL << 32) + 7); }}, &c), 0);
    EXPECT_EQ(c.rowLimit, VORN_SCAN_ROW_LIMIT_MAX);
    EXPECT_EQ(std::string(c.limitText), "LIMIT " + std::to_string(VORN_SCAN_ROW_LIMIT_MAX));
}

TEST(ScanParse, CountingColumns)
{
    SqlExecContext c;
    ASSERT_EQ(stage({column("t", "a"),
                     [](ARCHIVE_OBJ_S *a) { return addScanAggregationToArch(a, "t", "*", "n", 0); },
                     [](ARCHIVE_OBJ_S *a) { return addScanAggregationToArch(a, "t", "b", "d", 1); }},
                    &c),
              0);
    // The first comma comes from the column staged before it, the second from the first count.
    EXPECT_STREQ(c.aggregationText, ",COUNT(*) n ,COUNT(DISTINCT b) d ");
    EXPECT_EQ(c.aggregationCount, 2);
    SqlExecContext d;
    EXPECT_EQ(stage({[](ARCHIVE_OBJ_S *a) { return addScanAggregationToArch(a, "t", "b", "d", 2); }}, &d), -1);
}

TEST(ScanParse, NamesThatAreNotIdentifiersAreRefused)
{
    for (const char *bad : {"t x", "t'", "t\"", "t;", "", "t.a"}) {
        SCOPED_TRACE(bad);
        SqlExecContext c;
        EXPECT_EQ(stage({column(bad, "a")}, &c), -1);
        SqlExecContext d;
        EXPECT_EQ(stage({where("t", bad, 2, textValue("x"))}, &d), -1);
        SqlExecContext e;
        EXPECT_EQ(stage({join("a", "x", bad, "y")}, &e), -1);
        // The bad name is the third of four, and still no part of the join is written.
        EXPECT_STREQ(e.joinText, "");
    }
}

TEST(ScanParse, TextsThatWouldNotFitFail)
{
    std::string longName(200, 'c');
    std::vector<std::function<s32(ARCHIVE_OBJ_S *)>> writers;
    // The first column takes 202 characters and each later one 203 with its comma. Ten give 2029;
    // an eleventh would need 2232, more than the 2047 that fit, so it fails and the count stays at
    // 10.
    for (int i = 0; i < 11; ++i) {
        writers.push_back(column("t", longName.c_str()));
    }
    SqlExecContext c;
    EXPECT_EQ(stage(writers, &c), -1);
    EXPECT_LE(strlen(c.columnText), 2047u);
    EXPECT_EQ(c.columnCount, 10);
}

}  // namespace

// The staged scan through the executor's statement builder: the exact
// statement, run on a real SQLite database with the staged values bound.
#include <sqlite3.h>

#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sql_exec.h"

namespace {

// Each object opens its own in-memory database, so cases share no rows. The c value of row b is
// 2^63+5 when read as unsigned, which is what the sign guard cases rely on.
struct Db {
    sqlite3 *conn = nullptr;
    Db()
    {
        sqlite3_open(":memory:", &conn);
        sqlite3_exec(conn,
                     "CREATE TABLE t(k TEXT, c INTEGER, n TEXT);"
                     "INSERT INTO t VALUES('a', 5, 'Ab'), ('b', -9223372036854775803, 'x'), ('c', 7, 'ab');"
                     "CREATE TABLE u(k TEXT, w INTEGER);"
                     "INSERT INTO u VALUES('a', 1), ('c', 3);",
                     nullptr, nullptr, nullptr);
    }
    ~Db() { sqlite3_close(conn); }
};

std::string scanSql(SqlExecContext *c)
{
    // exec only points to this buffer; the return makes a std::string copy before the buffer goes
    // away.
    char buffer[VORN_SQL_TEXT_LEN] = {};
    SqlExec exec {};
    exec.sql = buffer;
    EXPECT_EQ(createSqlScan(&exec, nullptr, c), 0);
    return buffer;
}

std::vector<std::string> rows(sqlite3 *conn, const std::string &sql, SqlExecContext *c)
{
    std::vector<std::string> out;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn) << " in " << sql;
        return out;
    }
    for (size_t i = 0; i < c->scanValues.size(); ++i) {
        // SQLite numbers parameters from 1, so the value at index 0 goes to the first ?.
        EXPECT_EQ(bindSqliteParam(stmt, (int)i + 1, &c->scanValues[i].value), 0);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char *text = sqlite3_column_text(stmt, i);
            // The column text is copied at once, because SQLite may release it at the next step.
            // NULL gets a visible word, and columns are joined with a bar, as in a|1.
            row += (i == 0 ? "" : "|") + std::string(text != nullptr ? (const char *)text : "NULL");
        }
        out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
}

// The order of objects matters: it sets the order of columns and tables in the expected statement.
struct GoldenCase {
    const char *name;
    std::vector<std::function<s32(ARCHIVE_OBJ_S *)>> objects;
    const char *sql;
    std::vector<std::string> rows;
};

// Rows follow from the data. Greater than 6 drops a with 5 and keeps b, which is huge when
// unsigned, and c with 7. Less than 2^63+6 keeps all three, as b holds 2^63+5. Matching AB without
// case finds a and c; descending order with offset 1 leaves a. The join drops b, which has no
// partner in u. Ab, x and ab count as 3 distinct values because that comparison respects case.
// Statements without a limit object end with LIMIT 100.
TEST(ScanParseGolden, StagedScansGiveTheseStatementsAndRows)
{
    const GoldenCase cases[] = {
        {"unsigned comparison above 2^63 sees the huge value as large",
         {column("t", "k"), where("t", "c", 3, u64Value(6))},
         "SELECT  t.k FROM \"t\"  WHERE  (t.c < 0 OR t.c>? )   LIMIT 100 ;",
         {"b", "c"}},
        {"unsigned less-than leaves the huge value out",
         {column("t", "k"), where("t", "c", 0, u64Value((1ULL << 63) + 6))},
         "SELECT  t.k FROM \"t\"  WHERE  (t.c >= 0 OR t.c<? )   LIMIT 100 ;",
         {"a", "b", "c"}},
        {"case-insensitive match, order, limit and offset",
         {column("t", "k"), where("t", "n", 2, textValue("AB"), 52),
          [](ARCHIVE_OBJ_S *a) { return addScanOrderToArch(a, "t", "k", 1); },
          [](ARCHIVE_OBJ_S *a) { return addScanLimitToArch(a, 1, 1); }},
         "SELECT  t.k FROM \"t\"  WHERE  (t.n=? COLLATE NOCASE  )   ORDER BY t.k DESC LIMIT 1 OFFSET 1;",
         {"a"}},
        {"join of two tables",
         {column("t", "k"), column("u", "w"), join("t", "k", "u", "k")},
         "SELECT  t.k,u.w FROM \"t\",\"u\" WHERE  t.k = u.k  LIMIT 100 ;",
         {"a|1", "c|3"}},
        {"counting with distinct",
         {[](ARCHIVE_OBJ_S *a) { return addScanAggregationToArch(a, "t", "n", "cnt", 1); }},
         "SELECT   COUNT(DISTINCT n) cnt  FROM \"t\"    LIMIT 100 ;",
         {"3"}},
    };
    for (const GoldenCase &g : cases) {
        SCOPED_TRACE(g.name);
        Db db;
        SqlExecContext c;
        ASSERT_EQ(stage(g.objects, &c), 0);
        std::string sql = scanSql(&c);
        EXPECT_EQ(sql, g.sql);
        // The context is passed on as well, since it holds the values for the parameters of the
        // statement.
        EXPECT_EQ(rows(db.conn, sql, &c), g.rows);
    }
}

}  // namespace
