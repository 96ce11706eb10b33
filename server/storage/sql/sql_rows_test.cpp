/*
 * Checks the SQL command builders and row handlers in two ways: by comparing the text a command
 * builds, and by running the command on a SQLite connection and reading the tables back. RowsTest
 * supplies two empty tables and helpers that stage a command in the shared context ctx_, build it
 * with text() or query its effect with scalar(). ScanTest adds three rows and handles the staging
 * and release of scan results. A test stages ctx_ first, then builds or executes. Where it lends
 * ctx_->result an object of its own, it sets the field back to null before tear-down.
 */
#include <string.h>

#include "server/proto/arch_query_result.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/result_rows_test_support.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_test_support.h"

namespace {

// Opcode of the record an archive is positioned at (unused).
u64 s_opcode = 0;

using storage_test::SqlConnTest;

// A business database file with the fixture's tables cfg_node (text key,
// keys without case) and cfg_param (u64 key, keys with case).
class RowsTest : public SqlConnTest {
protected:
    RowsTest() : SqlConnTest(true) {}

    void SetUp() override
    {
        SqlConnTest::SetUp();
        // A failed ASSERT in the base set-up only returns from that function, so the failure has
        // to be asked for here. Without the check the loop would go on with a connection or
        // context that was never set up.
        if (HasFatalFailure()) {
            return;
        }
        // The tables come from SQL_CREATE_TBL itself, not from handwritten SQL, so tests start
        // with the columns, defaults and indexes that command makes, and with no rows.
        for (const char *t : {"cfg_node", "cfg_param"}) {
            ARCHIVE_OBJ_S *a = tableArchive(t);
            ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_TBL, a, ctx_));
            freeArchiveObj(a);
        }
    }

    // Writes an object holding the table name, then opens the same archive for reading, because
    // the builders expect it positioned at the record. The caller owns the archive and releases it
    // with freeArchiveObj.
    static ARCHIVE_OBJ_S *tableArchive(const char *table)
    {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        OArchiveStartObjOper(a, 46);
        a->ops->setString(a, 39, table);
        IArchiveStartObjOper(a, &s_opcode);
        return a;
    }

    // Stages one row operation for SQL_SET. The tests show what the kinds build: 8 inserts the key
    // if it is missing and then updates, 9 only updates, 12 deletes. Table and key are assigned as
    // given, so callers keep them in local arrays that last until the command has run. The key
    // length comes from strlen, so a key ends at its first zero byte.
    void stageSet(u64 kind, char *table, char *key, const char *keyColumn,
                  std::initializer_list<std::pair<const char *, VornValue>> columns)
    {
        ctx_->setKind = kind;
        // Starts from an empty operation so that nothing of an earlier stageSet in the same test
        // carries over.
        ctx_->pendingRowOp = RowOperation{};
        ctx_->pendingRowOp.tableName = table;
        ctx_->pendingRowOp.key = key;
        ctx_->pendingRowOp.keyLen = (u16)strlen(key);
        snprintf(ctx_->keyColumn, sizeof(ctx_->keyColumn), "%s", keyColumn);
        // Names and values are matched by position: pair 0 becomes :colValue0, pair 1 :colValue1.
        // Both lists are emptied together, or a second staging would add to the first and shift
        // the numbers.
        ctx_->setColumns.clear();
        ctx_->setValues.clear();
        for (const auto &[name, value] : columns) {
            ctx_->setColumns.emplace_back(name);
            ctx_->setValues.emplace_back(value);
        }
    }

    // Builds a command without running it. A builder that refuses its input yields "<fail>", so
    // tests can compare success and refusal in the same way. The text is copied into the string
    // before freeSqlExec releases its owner.
    std::string text(u64 cmd, void *input = nullptr)
    {
        SqlExec *e = createSqlExec(cmd);
        std::string out = e->build(e, input, ctx_) == 0 ? e->sql : "<fail>";
        freeSqlExec(e);
        return out;
    }

    // Returns the first column of the first row, read straight from the connection without the
    // command layer. SQL that cannot be prepared gives -999 and a query without a row gives -998,
    // both distinct from the -1 that one test expects as real data. A NULL cell reads as 0.
    s64 scalar(const std::string &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            return -999;
        }
        s64 v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -998;
        sqlite3_finalize(stmt);
        return v;
    }

    static VornValue str(const char *s)
    {
        VornValue v{};
        setVornValueString(&v, s);
        return v;
    }
    static VornValue u32v(u32 x)
    {
        VornValue v{};
        v.type = VORN_CELL_U32;
        v.value.u = x;
        return v;
    }
};

// Pins the SQL made from the two descriptions. The text key of cfg_node gets COLLATE NOCASE while
// the integer key of cfg_param does not, and the indexes follow in the same text as the table.
TEST_F(RowsTest, TableDefinitionsFromDescriptions)
{
    ARCHIVE_OBJ_S *a = tableArchive("cfg_node");
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS \"cfg_node\"(\"node_name\" TEXT PRIMARY KEY COLLATE NOCASE  DEFAULT '',"
              "\"node_id\" INTEGER DEFAULT 0,\"site\" TEXT DEFAULT '',\"weight\" INTEGER DEFAULT 0,\"payload\" BLOB "
              "DEFAULT 0,\"vorn_resverved_version\" INTEGER DEFAULT 1);CREATE INDEX IF NOT EXISTS \"cfg_node_idx\" on "
              "\"cfg_node\"(\"site\",\"weight\");CREATE UNIQUE INDEX IF NOT EXISTS \"cfg_node_node_id_idx\" on "
              "\"cfg_node\"(\"node_id\");",
              text(SQL_CREATE_TBL, a));
    freeArchiveObj(a);
    a = tableArchive("cfg_param");
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS \"cfg_param\"(\"param_id\" INTEGER PRIMARY KEY  DEFAULT 0,\"value\" TEXT "
              "DEFAULT '',\"vorn_resverved_version\" INTEGER DEFAULT 1);CREATE INDEX IF NOT EXISTS "
              "\"cfg_param_value_idx\" on \"cfg_param\"(\"value\");",
              text(SQL_CREATE_TBL, a));
    freeArchiveObj(a);
    // A name holding a quote is refused while building, so the statement after it never becomes
    // part of any SQL text.
    a = tableArchive("cfg_node\"; DROP TABLE x;--");
    EXPECT_EQ("<fail>", text(SQL_CREATE_TBL, a));
    freeArchiveObj(a);
    // The index exists because SetUp ran the whole text, which shows that execSqliteCmd carries
    // out the statements after the first one as well.
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_node_node_id_idx'"));
}

// A key named in another ASCII case than its field is that field: the table
// is made with it as its primary key.
TEST_F(RowsTest, AKeyNamedInAnotherCaseIsItsFieldsPrimaryKey)
{
    SchemaTableInfo *t = generateSchemaTableInfo();
    snprintf(t->tableName, sizeof(t->tableName), "s");
    snprintf(t->keyName, sizeof(t->keyName), "ID");
    for (const char *name : {"name", "id"}) {
        // calloc leaves extendAttr at 0. The field is handed to the table's list and is not freed
        // separately.
        auto *field = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
        snprintf(field->name, sizeof(field->name), "%s", name);
        field->type = 8;
        appendSchemaField(t, field);
    }
    ctx_->result = t;
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS \"s\"(\"name\" TEXT DEFAULT '',\"id\" TEXT PRIMARY KEY DEFAULT '',"
              "\"vorn_resverved_version\" INTEGER DEFAULT 1);",
              text(SQL_CREATE_TBL_BY_SCHEMA));
    // The context only borrows the table here, so the pointer is taken out before the table is
    // destroyed and the fixture never sees a dangling result.
    ctx_->result = nullptr;
    destorySchemaTableInfo(t);
}

// Covers the definitions built from schema rows instead of descriptions. Types 7 and 2 give
// INTEGER, 8 gives TEXT and 9 gives BLOB. The fields with attribute 2, name and c, are the ones
// that enter the index, in list order, which also forms its name s_name_c_idx.
TEST_F(RowsTest, TableDefinitionsFromSchemaRows)
{
    SchemaTableInfo *t = generateSchemaTableInfo();
    snprintf(t->tableName, sizeof(t->tableName), "s");
    snprintf(t->keyName, sizeof(t->keyName), "id");
    struct F {
        const char *name;
        u16 type;
        u64 attr;
    } fields[] = {{"id", 7, 0}, {"name", 8, 2}, {"blob", 9, 0}, {"c", 2, 2}};
    for (const auto &f : fields) {
        auto *field = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
        snprintf(field->name, sizeof(field->name), "%s", f.name);
        field->type = f.type;
        field->extendAttr = f.attr;
        appendSchemaField(t, field);
    }
    ctx_->result = t;
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS \"s\"(\"id\" INTEGER PRIMARY KEY DEFAULT 0,\"name\" TEXT DEFAULT '',\"blob\" "
              "BLOB DEFAULT 0,\"c\" INTEGER DEFAULT 0,\"vorn_resverved_version\" INTEGER DEFAULT 1);",
              text(SQL_CREATE_TBL_BY_SCHEMA));
    EXPECT_EQ("CREATE INDEX IF NOT EXISTS \"s_name_c_idx\" on \"s\"(\"name\",\"c\");", text(SQL_MULTI_INDEX));
    // The second field, name, is the current one: SQL_ADD_FIELD_BY_SCHEMA and SQL_SINGLE_INDEX
    // work on curSchemaField, while the table commands walk the whole list.
    ctx_->curSchemaField = t->fieldFirst->next;
    EXPECT_EQ("ALTER TABLE \"s\" ADD COLUMN \"name\" TEXT DEFAULT '';", text(SQL_ADD_FIELD_BY_SCHEMA));
    EXPECT_EQ("CREATE INDEX IF NOT EXISTS \"s_name_idx\" on \"s\"(\"name\");", text(SQL_SINGLE_INDEX));
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_TBL_BY_SCHEMA, nullptr, ctx_));
    ASSERT_EQ(0, execSqliteCmd(SQL_MULTI_INDEX, nullptr, ctx_));
    t->fieldLast->type = 10;  // no column type
    EXPECT_EQ("<fail>", text(SQL_CREATE_TBL_BY_SCHEMA));
    // The same field of type 10 that made the whole table definition fail must also fail when it
    // is added alone.
    ctx_->curSchemaField = t->fieldLast;
    EXPECT_EQ("<fail>", text(SQL_ADD_FIELD_BY_SCHEMA));
    snprintf(t->fieldFirst->name, sizeof(t->fieldFirst->name), "id INTEGER); DROP TABLE cfg_node;--");
    // The last field gets a valid type again, so that the refusal below can come only from the
    // name of the first field.
    t->fieldLast->type = 2;
    EXPECT_EQ("<fail>", text(SQL_CREATE_TBL_BY_SCHEMA));
    ctx_->result = nullptr;
    ctx_->curSchemaField = nullptr;
    destorySchemaTableInfo(t);
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_node'"));
}

// Takes one row through its life with kinds 8, 9 and 12, checking the text before each new form is
// run. After the delete the table is empty again, which the last check relies on.
TEST_F(RowsTest, InsertThenUpdateThenDeleteOfOneKeyedRow)
{
    char table[] = "cfg_node", key[] = "Alpha";
    // The quote in x'y needs no doubling here because the value is bound to :colValue1. Only the
    // handwritten check further down has to spell it as 'x''y'.
    stageSet(8, table, key, "node_name", {{"node_id", u32v(7)}, {"site", str("x'y")}});
    EXPECT_EQ("INSERT OR IGNORE INTO \"cfg_node\"(\"node_name\") VALUES(:keyValue);UPDATE \"cfg_node\" SET "
              "\"node_id\"=:colValue0,\"site\"=:colValue1 WHERE \"node_name\" = :keyValue;",
              text(SQL_SET));
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    // Kind 8 on a key that exists: the INSERT is ignored and the UPDATE sets node_id from 7 to 8.
    // Site is not staged, so it keeps its value, and the check for 8 includes it in its condition.
    stageSet(8, table, key, "node_name", {{"node_id", u32v(8)}});
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM cfg_node"));
    EXPECT_EQ(8, scalar("SELECT node_id FROM cfg_node WHERE node_name='Alpha' AND site='x''y'"));
    char lower[] = "alpha";
    // The key is given as alpha while the row is stored as Alpha. The update still finds it,
    // through COLLATE NOCASE in its condition.
    stageSet(9, table, lower, "node_name", {{"weight", u32v(3)}});
    EXPECT_EQ("UPDATE \"cfg_node\" SET \"weight\"=:colValue0 WHERE \"node_name\" = :keyValue COLLATE NOCASE;",
              text(SQL_SET));
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    EXPECT_EQ(3, scalar("SELECT weight FROM cfg_node"));
    // A delete needs no columns. Its key is bound to a positional placeholder, unlike the named
    // :keyValue of the other kinds.
    stageSet(12, table, key, "node_name", {});
    EXPECT_EQ("DELETE FROM \"cfg_node\" WHERE \"node_name\" = ?;", text(SQL_SET));
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM cfg_node"));
    // A column name that is not an identifier never reaches SQL.
    stageSet(8, table, key, "node_name", {{"site = 'x', node_id", u32v(1)}});
    EXPECT_EQ(-1, execSqliteCmd(SQL_SET, nullptr, ctx_));
    // The count also shows that the INSERT half did not run. It names only the key column and
    // would have left a row behind had the refusal come between the two statements.
    EXPECT_EQ(0, scalar("SELECT count(*) FROM cfg_node"));
}

// The key text is 2^64 - 1. SQLite integers are signed 64-bit, so the same 64 bits are stored and
// read back as -1. Insert, version update and delete have to convert the key alike, or the later
// ones would miss the row.
TEST_F(RowsTest, LargestUnsignedKeyIsBoundAsItsBitPatternAndFoundByEveryStatement)
{
    char table[] = "cfg_param", key[] = "18446744073709551615";
    stageSet(8, table, key, "param_id", {{"value", str("v")}});
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    EXPECT_EQ(-1, scalar("SELECT param_id FROM cfg_param"));
    // The record version of the same row, key and version bound.
    ARCHIVE_OBJ_S *a = createArchiveObj();
    RowOperation op{};
    op.tableName = table;
    op.tableNameLen = (u16)strlen(table);
    op.key = key;
    op.keyLen = (u16)strlen(key);
    char column[] = "vorn_resverved_version";
    op.columnName = column;
    op.columnNameLen = (u16)strlen(column);
    op.value.type = VORN_CELL_U64;
    op.value.value.u = 42;
    ASSERT_EQ(0, addSetOpToArch(a, &op, 41));
    IArchiveStartObjOper(a, &s_opcode);
    EXPECT_EQ("UPDATE \"cfg_param\" SET \"vorn_resverved_version\" = ? WHERE \"param_id\" = ?;",
              text(SQL_UPDATE_TBL_VERSION, a));
    freeArchiveObj(a);
    // The archive is built anew for the run, so execution starts from a freshly positioned record
    // and not from one that the text build has already read.
    a = createArchiveObj();
    addSetOpToArch(a, &op, 41);
    IArchiveStartObjOper(a, &s_opcode);
    ASSERT_EQ(0, execSqliteCmd(SQL_UPDATE_TBL_VERSION, a, ctx_));
    freeArchiveObj(a);
    // Reading 42 proves that the update reached the row: an update matching nothing would also
    // succeed, but leave the default of 1.
    EXPECT_EQ(42, scalar("SELECT vorn_resverved_version FROM cfg_param"));
    stageSet(12, table, key, "param_id", {});
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM cfg_param"));
}

// Two keys are stored, one being the part of the other before its quote. If the quote ended the
// key, the update would hit the row o instead of o'brien.
TEST_F(RowsTest, RecordVersionOfAKeyWithAQuoteMatchesExactlyThatKey)
{
    char table[] = "cfg_node", key[] = "o'brien", other[] = "o";
    stageSet(8, table, key, "node_name", {{"node_id", u32v(1)}});
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    stageSet(8, table, other, "node_name", {{"node_id", u32v(2)}});
    ASSERT_EQ(0, execSqliteCmd(SQL_SET, nullptr, ctx_));
    RowOperation op{};
    char column[] = "vorn_resverved_version";
    op.tableName = table;
    op.tableNameLen = (u16)strlen(table);
    op.key = key;
    op.keyLen = (u16)strlen(key);
    op.columnName = column;
    op.columnNameLen = (u16)strlen(column);
    op.value.type = VORN_CELL_U64;
    op.value.value.u = 9;
    ARCHIVE_OBJ_S *a = createArchiveObj();
    addSetOpToArch(a, &op, 41);
    IArchiveStartObjOper(a, &s_opcode);
    ASSERT_EQ(0, execSqliteCmd(SQL_UPDATE_TBL_VERSION, a, ctx_));
    freeArchiveObj(a);
    EXPECT_EQ(9, scalar("SELECT vorn_resverved_version FROM cfg_node WHERE node_name='o''brien'"));
    // 1 is the column's default, so the neighbouring row was left alone.
    EXPECT_EQ(1, scalar("SELECT vorn_resverved_version FROM cfg_node WHERE node_name='o'"));
}

// Adds three rows to cfg_node and owns the archive a scan leaves in ctx_->result, which TearDown
// releases. A test that runs several scans frees each archive itself and sets the pointer to null,
// and a test that puts something else there has to take it out again.
class ScanTest : public RowsTest {
protected:
    void SetUp() override
    {
        RowsTest::SetUp();
        // Row 1 has no site: the text column's first value is NULL.
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_,
                                          "INSERT INTO cfg_node(node_name,node_id,site) VALUES('a',1,NULL),('b',2,'east'),"
                                          "('c',3,'west');",
                                          nullptr, nullptr, nullptr));
    }
    // Fills the context with the parts of one scan. Of the two table names, the first goes into
    // the SQL and the second picks the description that types the cells. Values are appended to
    // scanValues and not replaced, so a test that stages values repeatedly clears them in between.
    void stageScan(const char *columns, const char *where, std::initializer_list<VornValue> values = {})
    {
        ctx_->scanTables = {ScanTableName{"cfg_node", "cfg_node"}};
        snprintf(ctx_->columnText, sizeof(ctx_->columnText), "%s", columns);
        ctx_->columnCount = 1;
        snprintf(ctx_->whereText, sizeof(ctx_->whereText), "%s", where);
        for (const auto &v : values) {
            ctx_->scanValues.emplace_back(v);
        }
    }
    // Rows of the result archive, each cell as text.
    std::vector<std::vector<std::string>> rows()
    {
        return storage_test::resultRows(static_cast<ARCHIVE_OBJ_S *>(ctx_->result));
    }
    void TearDown() override
    {
        freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(ctx_->result));
        ctx_->result = nullptr;
        RowsTest::TearDown();
    }
};

// The value 1 is bound to the placeholder and matches the three rows. Row 1 has a NULL site, so
// the type of the column cannot be settled from its first cell.
TEST_F(ScanTest, ScanTextBindsValuesAndTypesEachCell)
{
    stageScan("cfg_node.node_name,cfg_node.site", "WHERE cfg_node.node_id >= ?", {u32v(1)});
    EXPECT_EQ("SELECT  cfg_node.node_name,cfg_node.site FROM \"cfg_node\" WHERE cfg_node.node_id >= ?   LIMIT 100 ;",
              text(SQL_SCAN));
    ctx_->tableCount = 0;
    ASSERT_EQ(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
    // No limit was staged: the scan falls back to 100, puts it into the text and writes it back to
    // the context.
    EXPECT_EQ(100u, ctx_->rowLimit);
    auto r = rows();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("east", r[1][1]);  // not "0": typed by its own value
    EXPECT_EQ("west", r[2][1]);
}

// Each condition is a complete one followed by a second statement. The scan must fail as a whole,
// leaving neither a result nor a side effect.
TEST_F(ScanTest, ConditionsRunAsOneReadOnlyStatement)
{
    const char *attacks[] = {
        "WHERE 1=1; DELETE FROM cfg_node",
        "WHERE 1=1; DROP TABLE cfg_node;--",
        "WHERE (SELECT count(*) FROM sqlite_master) > 0; INSERT INTO cfg_node(node_name) VALUES('z')",
    };
    for (const char *where : attacks) {
        SCOPED_TRACE(where);
        stageScan("cfg_node.node_name", where);
        EXPECT_NE(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
        EXPECT_EQ(nullptr, ctx_->result);
        ctx_->scanValues.clear();
    }
    // Three rows rule out both the DELETE and the INSERT, and the table itself must still be
    // there.
    EXPECT_EQ(3, scalar("SELECT count(*) FROM cfg_node"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_node'"));
}

// A subquery may read the table that the scan names, but not another table or the SQLite
// catalogue. The fifth case is allowed and finds one row, since only node 2 has the site east.
TEST_F(ScanTest, AConditionReadsOnlyTheTablesTheScanNames)
{
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_, "INSERT INTO cfg_param(param_id,value) VALUES(1,'secret');", nullptr,
                                      nullptr, nullptr));
    struct Case {
        const char *where;
        size_t rows;  // 0: refused
    };
    const Case cases[] = {
        {"WHERE (1=1) UNION SELECT name FROM sqlite_master", 0},
        {"WHERE (cfg_node.node_name IN (SELECT name FROM sqlite_master))", 0},
        {"WHERE (cfg_node.node_name IN (SELECT value FROM cfg_param))", 0},
        {"WHERE (EXISTS (SELECT 1 FROM sqlite_temp_master))", 0},
        {"WHERE (cfg_node.node_id IN (SELECT node_id FROM cfg_node WHERE site = 'east'))", 1},
        // A recursive query may run without end: refused, bounded or not.
        {"WHERE (cfg_node.node_id IN (WITH c(x) AS (SELECT 2 UNION ALL SELECT x+1 FROM c WHERE x<3) "
         "SELECT x FROM c))",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        stageScan("cfg_node.node_name", c.where);
        if (c.rows == 0) {
            EXPECT_NE(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
            EXPECT_EQ(nullptr, ctx_->result);
            continue;
        }
        ASSERT_EQ(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
        EXPECT_EQ(c.rows, rows().size());
        // Freed in the loop because a later refused case expects a null result, which an archive
        // left from this case would spoil.
        freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(ctx_->result));
        ctx_->result = nullptr;
    }
}

// The limit is staged both as a number and as text, each 4294967295. Afterwards the number equals
// VORN_SCAN_ROW_LIMIT_MAX, and the three rows still come back.
TEST_F(ScanTest, ALimitBeyondTheCapIsCutInTextAndCount)
{
    stageScan("cfg_node.node_name", "");
    ctx_->rowLimit = 0xFFFFFFFFu;
    snprintf(ctx_->limitText, sizeof(ctx_->limitText), "LIMIT %u", 0xFFFFFFFFu);
    ASSERT_EQ(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
    EXPECT_EQ(VORN_SCAN_ROW_LIMIT_MAX, ctx_->rowLimit);
    EXPECT_EQ(3u, rows().size());
}

TEST_F(ScanTest, TooManyResultColumnsFailBeforeAnyRow)
{
    std::string cols;
    // The comma goes before each column but the first, giving 51 columns. The staged columnCount
    // is still 1, so the refusal cannot rest on that field.
    for (int i = 0; i < 51; ++i) {
        cols += std::string(i ? "," : "") + "cfg_node.node_id";
    }
    stageScan(cols.c_str(), "");
    EXPECT_EQ(-1, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
    EXPECT_EQ(nullptr, ctx_->result);
}

// The SQL is valid, as cfg_node exists, so the failure arises only when a row's cells are to be
// encoded. No partly filled archive may remain in the context.
TEST_F(ScanTest, ARowThatCannotBeEncodedFailsTheScan)
{
    stageScan("cfg_node.node_name", "");
    ctx_->scanTables = {ScanTableName{"cfg_node", "no_such_object"}};  // no description types the cells
    EXPECT_NE(0, execSqliteCmd(SQL_SCAN, nullptr, ctx_));
    EXPECT_EQ(nullptr, ctx_->result);
}

// Pins texts that other tests only run. The record version query, unlike a scan, carries no LIMIT.
TEST_F(RowsTest, GoldenTextsOfRecordVersionsTableCreationAndDrop)
{
    ctx_->scanTables = {ScanTableName{"cfg_node", "cfg_node"}};
    snprintf(ctx_->columnText, sizeof(ctx_->columnText), "cfg_node.node_name,cfg_node.vorn_resverved_version");
    snprintf(ctx_->whereText, sizeof(ctx_->whereText), "WHERE cfg_node.node_id > ?");
    EXPECT_EQ("SELECT cfg_node.node_name,cfg_node.vorn_resverved_version FROM \"cfg_node\" WHERE cfg_node.node_id > ?;",
              text(SQL_QUERY_RECORD_VERSION));
    // Command 31: table x with the layout and indexes of cfg_param.
    char table[] = "x", schema[] = "cfg_param", key[] = "k", column[] = "value";
    RowOperation op{};
    op.tableName = table;
    op.tableNameLen = 1;
    op.key = key;
    op.keyLen = 1;
    op.columnName = column;
    op.columnNameLen = (u16)strlen(column);
    op.value.type = VORN_CELL_U64;
    ARCHIVE_OBJ_S *a = createArchiveObj();
    addSetOpToArch(a, &op, 89);
    // The description name follows the row operation in the archive: the columns come from
    // cfg_param, while the table and its index are named after x.
    addSetTableSchemaToArch(a, schema);
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS \"x\"(\"param_id\" INTEGER PRIMARY KEY  DEFAULT 0,\"value\" TEXT DEFAULT "
              "'',\"vorn_resverved_version\" INTEGER DEFAULT 1);CREATE INDEX IF NOT EXISTS \"x_value_idx\" on "
              "\"x\"(\"value\");",
              text(SQL_CREATE_TABLE, a));
    // The schema tables are created between the drop and the two deletes, so that the deletes also
    // work in a file that never had them.
    EXPECT_EQ(std::string("DROP TABLE IF EXISTS \"x\";") + schemaMetaTablesSql() +
                  "DELETE FROM vorn_field_schema_info WHERE table_name = 'x' COLLATE NOCASE;"
                  "DELETE FROM vorn_table_schema_info WHERE table_name = 'x' COLLATE NOCASE;",
              text(SQL_DELETE_TABLE, a));
    freeArchiveObj(a);
    char upgrade[] = "ALTER TABLE t ADD COLUMN c INTEGER;";
    ctx_->result = upgrade;
    EXPECT_EQ(upgrade, text(SQL_UPGRADE));
    ctx_->result = nullptr;
}

// A deleted table takes its schema rows with it, named in any case, and
// only its own; a file without the meta tables gets them empty. The rows of
// a table are found by its name in any case too.
TEST_F(RowsTest, DeletingATableTakesItsSchemaRowsAndNoOthers)
{
    // Runs one table deletion and returns the command's code. The name is copied into a writable
    // buffer that lives until the command is done.
    auto deleteTable = [&](const char *name) {
        char table[64], none[] = "";
        snprintf(table, sizeof(table), "%s", name);
        RowOperation op{};
        op.tableName = table;
        op.tableNameLen = (u16)strlen(table);
        op.key = none;
        op.columnName = none;
        ARCHIVE_OBJ_S *a = createArchiveObj();
        addSetOpToArch(a, &op, 90);
        IArchiveStartObjOper(a, &s_opcode);
        s32 ret = execSqliteCmd(SQL_DELETE_TABLE, a, ctx_);
        freeArchiveObj(a);
        return ret;
    };
    ASSERT_EQ(0, deleteTable("cfg_param"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_param'"));
    // This also proves that the table was created: with the table missing, scalar would give -999
    // and not 0.
    EXPECT_EQ(0, scalar("SELECT count(*) FROM vorn_table_schema_info"));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn_,
                                      "CREATE TABLE ut(nk INTEGER PRIMARY KEY, nv TEXT);"
                                      "INSERT INTO vorn_table_schema_info VALUES ('ut','nk',0),('other','k',0);"
                                      "INSERT INTO vorn_field_schema_info VALUES ('ut','nk',6,4,0),('ut','nv',8,32,0),"
                                      "('other','k',8,64,0);",
                                      nullptr, nullptr, nullptr));
    SchemaTableInfo *found = generateSchemaTableInfo();
    ctx_->result = found;
    char upper[] = "UT";
    // The table command fills in the names and the field command then appends to the same
    // SchemaTableInfo. Asked for UT, they return the stored spelling ut.
    ASSERT_EQ(0, execSqliteCmd(SQL_GET_META_TBL_INFO, upper, ctx_));
    ASSERT_EQ(0, execSqliteCmd(SQL_GET_META_FIELD_INFO, upper, ctx_));
    ctx_->result = nullptr;
    EXPECT_STREQ("ut", found->tableName);
    EXPECT_STREQ("nk", found->keyName);
    // Only the fields nk and nv belong to ut; the row of other must not be counted.
    EXPECT_EQ(2u, found->fieldNum);
    destorySchemaTableInfo(found);
    ASSERT_EQ(0, deleteTable("UT"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name='ut'"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM vorn_table_schema_info WHERE table_name='ut'"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM vorn_field_schema_info WHERE table_name='ut'"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM vorn_table_schema_info WHERE table_name='other'"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM vorn_field_schema_info WHERE table_name='other'"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name='cfg_node'"));
}

// Collects key and version of the selected rows in a linked list, in query order.
TEST_F(ScanTest, RecordVersionsOfSelectedRowsInOrder)
{
    stageScan("cfg_node.node_name,cfg_node.vorn_resverved_version", "WHERE cfg_node.node_id > ?");
    SqlRecordVersionList list{};
    // The list head lives on the stack and is only lent to the context. Its nodes are released by
    // freeSqlRecordVersionList at the end.
    ctx_->result = &list;
    // Replaces the staged condition, whose placeholder had no value. node_id > 1 leaves rows b and
    // c, both still with the default version 1.
    snprintf(ctx_->whereText, sizeof(ctx_->whereText), "WHERE cfg_node.node_id > 1 ORDER BY cfg_node.node_id");
    ASSERT_EQ(0, execSqliteCmd(SQL_QUERY_RECORD_VERSION, nullptr, ctx_));
    ctx_->result = nullptr;
    ASSERT_NE(nullptr, list.first);
    EXPECT_STREQ("b", list.first->key);
    EXPECT_EQ(1, list.first->version);
    ASSERT_NE(nullptr, list.first->next);
    EXPECT_STREQ("c", list.first->next->key);
    freeSqlRecordVersionList(&list);
}

}  // namespace
