/*
 * Checks the executor and the builders against the fixture's SQLite connection. Golden tests
 * compare the text a builder writes, through textOf, without running it; other tests run commands
 * through execSqliteCmd or a SqlExec filled in by hand, and scalar reads tables back straight from
 * SQLite, past the code under test. ctx_->result carries data both ways: schema builders take
 * their input from it and query commands leave heap memory there, so a test that uses it clears it
 * before moving on.
 */
#include "server/storage/sql/sql_exec.h"

#include <string.h>

#include <functional>

#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_test_support.h"

namespace {

// Opcode of the record an archive is positioned at (unused).
u64 s_opcode = 0;

using storage_test::FakeEnv;
using storage_test::SqlConnTest;

// What builders write, and single values read back, on the fixture's file.
class SqlTest : public SqlConnTest {
protected:
    // The text a command's builder writes, or "<fail>".
    std::string textOf(u64 cmd, void *input = nullptr)
    {
        SqlExec *exec = createSqlExec(cmd);
        if (exec == nullptr) {
            return "<no row>";
        }
        std::string out = exec->build(exec, input, ctx_) == 0 ? exec->sql : "<fail>";
        freeSqlExec(exec);
        return out;
    }

    s32 exec(const char *sql) { return sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr); }

    // Reads the first column of the first row. A failed prepare gives -999 and an empty result
    // -998, so a check for 0 cannot pass because the table is missing.
    s64 scalar(const char *sql)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(conn_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            return -999;
        }
        s64 v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -998;
        sqlite3_finalize(stmt);
        return v;
    }
};

TEST_F(SqlTest, UnknownCommandFailsAndTouchesNothing)
{
    // The first six numbers are gaps in VornSqlCmd and 99 lies past its last entry, 46, so the
    // lookup finds no row for them.
    for (u64 cmd : {5, 8, 9, 11, 12, 16, 99}) {
        EXPECT_EQ(-1, execSqliteCmd(cmd, nullptr, ctx_));
    }
    // SQL_BEGIN does have a row, so here the -1 can only come from the connection check.
    ctx_->conn = nullptr;
    EXPECT_EQ(-1, execSqliteCmd(SQL_BEGIN, nullptr, ctx_));
}

// Whole texts are compared, double blanks included. CREATE TABLE IF NOT EXISTS leaves an existing
// table as it is, so a column changed here reaches new tables only. Two texts spell out the schema
// version 20170937, while VersionAndInfoTablesRoundTrip compares the stored value with
// VORN_SERVICE_SCHEMA_VERSION, so they have to change together.
TEST_F(SqlTest, GoldenTextsOfFixedCommands)
{
    struct Row {
        u64 cmd;
        const char *text;
    } rows[] = {
        {SQL_BEGIN, "BEGIN EXCLUSIVE TRANSACTION;"},
        {SQL_COMMIT, "COMMIT TRANSACTION;"},
        {SQL_ROLLBACK, "ROLLBACK TRANSACTION;"},
        {SQL_UPDATE_VERSION, "UPDATE db_snapshot_version_tbl SET version = version+1;"},
        {SQL_QUERY_VERSION, "SELECT version,schema_version FROM db_snapshot_version_tbl;"},
        {SQL_SET_DEFAULT_VERSION,
         "INSERT INTO db_snapshot_version_tbl(version, schema_version) SELECT 0,20170937 FROM (SELECT count(*) FROM "
         "db_snapshot_version_tbl) WHERE 0 = (SELECT COUNT(*) FROM db_snapshot_version_tbl);"},
        {SQL_UPDATE_SCHEMA_VERSION, "UPDATE db_snapshot_version_tbl SET schema_version = 20170937;"},
        {SQL_CREATE_VERSION_TBL,
         "CREATE TABLE IF NOT EXISTS db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);"},
        {SQL_CREATE_CFG_DB,
         "CREATE TABLE IF NOT EXISTS db_instance_record(id integer primary key autoincrement, db_store_type INTEGER, "
         "db_type nvarchar(32), db_file_name nvarchar(32) UNIQUE, db_file_path nvarchar(64), paxos_log_file_name "
         "nvarchar(32), paxos_log_file_path nvarchar(64), import_seq integer DEFAULT 0, is_support_export INTEGER "
         "DEFAULT 1,  config_attribute INTEGER DEFAULT 0, vorn_resverved_version INTEGER DEFAULT 0);CREATE TABLE IF NOT "
         "EXISTS view_info_record(db_file_name nvarchar(32) UNIQUE, src_db_name nvarchar(32), view_mode integer, "
         "view_tables nvarchar(1000), vorn_resverved_version INTEGER DEFAULT 0);"},
        {SQL_CREATE_PRO_SN_TBL, "CREATE TABLE IF NOT EXISTS db_product_sn(product_sn nvarchar(32));"},
        {SQL_QUERY_PRO_SN, "SELECT product_sn FROM db_product_sn;"},
        {SQL_CREATE_DB_INFO_TBL, "CREATE TABLE IF NOT EXISTS db_info_tbl(key nvarchar(256) UNIQUE, value  nvarchar(256));"},
        {SQL_QUERY_DB_INST,
         "SELECT id, db_store_type, db_type, db_file_name, import_seq, is_support_export, config_attribute FROM "
         "db_instance_record;"},
        {SQL_QUERY_VIEW, "SELECT db_file_name, src_db_name, view_mode, view_tables FROM view_info_record;"},
        {SQL_QUERY_VIR_DB_INST, "SELECT dbid, dbName, status, realDbId, realDbName, dbType,sn FROM vir_db_record;"},
        {SQL_GET_ALL_SCHEMA_TBLS, "SELECT table_name FROM vorn_table_schema_info;"},
        {SQL_CREATE_META_TBL,
         "CREATE TABLE IF NOT EXISTS vorn_table_schema_info(table_name nvarchar(256) PRIMARY KEY  DEFAULT '', key_name  "
         "nvarchar(256), extend_attr INTEGER DEFAULT 0);CREATE TABLE IF NOT EXISTS vorn_field_schema_info(table_name "
         "nvarchar(256) DEFAULT '', field_name nvarchar(256) DEFAULT '', field_type INTEGER DEFAULT 0,field_size "
         "INTEGER DEFAULT 0, extend_attr INTEGER DEFAULT 0, primary key(table_name, field_name));"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        EXPECT_EQ(r.text, textOf(r.cmd));
    }
}

TEST_F(SqlTest, GoldenTextsOfInputCommandsQuoteTheirLiterals)
{
    SqlDbInfoPair pair{};
    snprintf(pair.key, sizeof(pair.key), "dbId");
    snprintf(pair.value, sizeof(pair.value), "o'k");
    EXPECT_EQ("INSERT INTO db_info_tbl(key, value) SELECT 'dbId','o''k' FROM (SELECT count(*) FROM db_info_tbl where "
              "key = 'dbId') WHERE 0 = (SELECT COUNT(*) FROM db_info_tbl where key = 'dbId');",
              textOf(SQL_SET_DB_INFO, &pair));
    // Doubling the quote after k keeps the semicolon, the DROP and the comment dashes inside the
    // literal, so the command stays one SELECT.
    char key[] = "k'; DROP TABLE x;--";
    EXPECT_EQ("SELECT value FROM db_info_tbl where key = 'k''; DROP TABLE x;--';", textOf(SQL_QUERY_DB_INFO, key));
    char name[] = "db1";
    EXPECT_EQ("SELECT id, db_store_type, db_type, db_file_name, import_seq, is_support_export, config_attribute FROM "
              "db_instance_record where db_file_name = 'db1';",
              textOf(SQL_QUERY_SINGLE_DB_INST, name));
    char table[] = "t";
    // A table's schema rows are found by its name in any case, as SQLite
    // finds the table.
    EXPECT_EQ("SELECT table_name,key_name,extend_attr  FROM vorn_table_schema_info where table_name = 't' COLLATE "
              "NOCASE;",
              textOf(SQL_GET_META_TBL_INFO, table));
    EXPECT_EQ("SELECT field_name,field_type,field_size, extend_attr FROM vorn_field_schema_info where table_name = 't' "
              "COLLATE NOCASE ORDER BY rowid;",
              textOf(SQL_GET_META_FIELD_INFO, table));
    SchemaTableInfo t{};
    snprintf(t.tableName, sizeof(t.tableName), "s");
    snprintf(t.keyName, sizeof(t.keyName), "id");
    t.extendAttr = 3;
    SchemaFieldInfo f{};
    snprintf(f.name, sizeof(f.name), "name");
    f.type = 8;
    f.size = 64;
    f.extendAttr = 2;
    // The four schema builders below get no input argument; they read the table from ctx_->result
    // and the field from ctx_->curSchemaField.
    ctx_->result = &t;
    ctx_->curSchemaField = &f;
    // Inserting a table first clears its field rows and its table row, whatever the case of the
    // name, so none survive next to the new entry.
    EXPECT_EQ("DELETE FROM vorn_field_schema_info WHERE table_name = 's' COLLATE NOCASE;DELETE FROM "
              "vorn_table_schema_info WHERE table_name = 's' COLLATE NOCASE;INSERT INTO "
              "vorn_table_schema_info(table_name, key_name, extend_attr) VALUES ('s','id',3);",
              textOf(SQL_INSERT_SCHEMA_TABLE));
    EXPECT_EQ("UPDATE vorn_table_schema_info SET extend_attr=3 where table_name='s';", textOf(SQL_UPDATE_SCHEMA_TABLE));
    EXPECT_EQ("INSERT INTO vorn_field_schema_info(table_name, field_name, field_type, field_size, extend_attr) VALUES "
              "('s','name',8,64,2);",
              textOf(SQL_INSERT_SCHEMA_FIELD));
    EXPECT_EQ("UPDATE vorn_field_schema_info SET field_size=64, extend_attr=2 where table_name='s' AND field_name='name';",
              textOf(SQL_UPDATE_SCHEMA_FIELD));
    // Both point at locals of this test and must not be left in the context once those are gone.
    ctx_->result = nullptr;
    ctx_->curSchemaField = nullptr;
}

// Writes the database's name and type, then the view part if storeType is not 0 and the virtual
// mode part if virOption is not 0, and last positions the archive for the builder to read. The
// caller releases it with freeArchiveObj.
ARCHIVE_OBJ_S *createDbArchive(const char *name, const char *type, s32 storeType = 0, const char *parent = nullptr,
                               const char *tables = nullptr, s32 virOption = 0)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    OArchiveStartObjOper(a, 18);
    OArchiveCreateDBDes(a, name, type);
    if (storeType != 0) {
        OArchiveCreateViewDBDes(a, storeType, parent, 1, tables);
    }
    if (virOption != 0) {
        OArchiveCreateDBVirModeDes(a, virOption);
    }
    IArchiveStartObjOper(a, &s_opcode);
    return a;
}

TEST_F(SqlTest, CreateAndDeleteDatabaseRowsRunAndRepeatSafely)
{
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_CFG_DB, nullptr, ctx_));
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_CFG_DB, nullptr, ctx_));
    ARCHIVE_OBJ_S *a = createDbArchive("db1", "cfg_database");
    // One archive serves this textOf call and both runs below, so the builder has to be able to
    // read it more than once.
    EXPECT_EQ("INSERT INTO db_instance_record(db_store_type, db_type, db_file_name, db_file_path, paxos_log_file_name, "
              "paxos_log_file_path,config_attribute) SELECT '0', 'cfg_database', 'db1', '/ORX/vorn/store','paxos_db1', "
              "'/ORX/vorn/store','0' FROM (SELECT count(*) FROM db_instance_record) WHERE 0 = (SELECT COUNT(*) FROM "
              "db_instance_record WHERE db_file_name = 'db1');",
              textOf(SQL_INSERT_CFG_DB_INFO, a));
    EXPECT_EQ(0, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
    EXPECT_EQ(0, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
    // The second insert returned 0 but added no row: its WHERE found db1 already there.
    EXPECT_EQ(1, scalar("SELECT count(*) FROM db_instance_record"));
    freeArchiveObj(a);
    a = createDbArchive("v1", "cfg_database", 1, "db1", "cfg_node");
    EXPECT_EQ("INSERT INTO view_info_record(db_file_name, src_db_name, view_mode, view_tables) SELECT 'v1', 'db1', "
              "'1', 'cfg_node' FROM (SELECT count(*) FROM view_info_record) WHERE 0 = (SELECT COUNT(*) FROM "
              "view_info_record WHERE db_file_name = 'v1');INSERT INTO db_instance_record(db_store_type, db_type, "
              "db_file_name, db_file_path, paxos_log_file_name, paxos_log_file_path) SELECT '1', 'cfg_database', "
              "'v1', '/ORX/vorn/store','paxos_v1', '/ORX/vorn/store' FROM (SELECT count(*) FROM db_instance_record) "
              "WHERE 0 = (SELECT COUNT(*) FROM db_instance_record WHERE db_file_name = 'v1');",
              textOf(SQL_INSERT_CFG_DB_INFO, a));
    EXPECT_EQ(0, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
    freeArchiveObj(a);
    EXPECT_EQ(1, scalar("SELECT count(*) FROM view_info_record WHERE db_file_name='v1' AND src_db_name='db1'"));
    EXPECT_EQ(1, scalar("SELECT rowid < (SELECT rowid FROM db_instance_record WHERE db_file_name='v1') FROM "
                        "db_instance_record WHERE db_file_name='db1'"));
    a = createDbArchive("r1", "vir_real_database", 0, nullptr, nullptr, 2);
    EXPECT_EQ(0, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
    freeArchiveObj(a);
    // The archive was given option 2, yet the row stores 1, whereas the plain db1 above was
    // written with 0.
    EXPECT_EQ(1, scalar("SELECT config_attribute FROM db_instance_record WHERE db_file_name='r1'"));
    // Deleting a listed view removes both rows.
    listDb(7, "cfg_database", "v1", DB_STORE_VIEW);
    a = createArchiveObj();
    OArchiveStartObjOper(a, 23);
    OArchiveDelDBDes(a, "v1");
    IArchiveStartObjOper(a, &s_opcode);
    // A delete record carries just the name. v1 was listed with DB_STORE_VIEW above and gets two
    // deletes; db1 further down gets one.
    EXPECT_EQ("DELETE FROM view_info_record WHERE db_file_name = 'v1';DELETE FROM db_instance_record WHERE "
              "db_file_name = 'v1';",
              textOf(SQL_DELETE_CFG_DB_INFO, a));
    EXPECT_EQ(0, execSqliteCmd(SQL_DELETE_CFG_DB_INFO, a, ctx_));
    freeArchiveObj(a);
    a = createArchiveObj();
    OArchiveStartObjOper(a, 23);
    OArchiveDelDBDes(a, "db1");
    // Only the text is checked for db1; the delete is not run, so its row stays and the last check
    // counts v1 alone.
    EXPECT_EQ("DELETE FROM db_instance_record WHERE db_file_name = 'db1';", textOf(SQL_DELETE_CFG_DB_INFO, a));
    freeArchiveObj(a);
    EXPECT_EQ(0, scalar("SELECT count(*) FROM view_info_record"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM db_instance_record WHERE db_file_name='v1'"));
}

TEST_F(SqlTest, NamesThatCouldNotBeFilesAreRefusedBeforeAnySql)
{
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_CFG_DB, nullptr, ctx_));
    // A quote in a name could close the SQL literal, and dots or slashes could change a path made
    // from it; each of these has to end in -1.
    for (const char *bad : {"..", "a/b", "x'); DROP TABLE db_instance_record;--", ""}) {
        SCOPED_TRACE(bad);
        ARCHIVE_OBJ_S *a = createDbArchive(bad, "cfg_database");
        EXPECT_EQ(-1, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
        freeArchiveObj(a);
    }
    ARCHIVE_OBJ_S *a = createDbArchive("ok", "no_such_type");
    EXPECT_EQ(-1, execSqliteCmd(SQL_INSERT_CFG_DB_INFO, a, ctx_));
    freeArchiveObj(a);
    // 0 also shows that the table still exists, because scalar gives -999 for a dropped one.
    EXPECT_EQ(0, scalar("SELECT count(*) FROM db_instance_record"));
}

TEST_F(SqlTest, TwoStatementsRunInOrderWithTheBinderBeforeEach)
{
    // The handlers are plain function pointers, so the lambdas cannot capture; they reach the test
    // through statics, which are cleared first because they outlive a run of the test.
    static int binds = 0;
    static std::vector<std::string> rows;
    binds = 0;
    rows.clear();
    ASSERT_EQ(0, exec("CREATE TABLE a(x TEXT); INSERT INTO a VALUES('one'); CREATE TABLE b(y TEXT); "
                      "INSERT INTO b VALUES('two');"));
    // SQL_BEGIN only serves to get an allocated executor: its builder is never called, so
    // connection, text, binder and row handler are set by hand.
    SqlExec *e = createSqlExec(SQL_BEGIN);
    ASSERT_NE(nullptr, e);
    e->conn = conn_;
    // The three blanks cause a third pass that prepares to no statement, so binds must end at 2
    // and not 3.
    snprintf(e->sql, VORN_SQL_TEXT_LEN, "SELECT x FROM a;SELECT y FROM b;   ");
    e->bind = [](sqlite3_stmt *, SqlExecContext *) {
        ++binds;
        return 0;
    };
    e->row = [](sqlite3_stmt *s, SqlExecContext *) {
        // SQLite's text pointer lasts only until the next step, so the value is copied into a
        // string.
        rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        return 0;
    };
    EXPECT_EQ(0, execSql(e, ctx_));
    freeSqlExec(e);
    EXPECT_EQ(2, binds);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), rows);
}

TEST_F(SqlTest, StepErrorsBecomeExceptionKindsAndTheirCodes)
{
    ASSERT_EQ(0, exec("CREATE TABLE u(k INTEGER PRIMARY KEY); INSERT INTO u VALUES(1);"));
    SqlExec *e = createSqlExec(SQL_BEGIN);
    e->conn = conn_;
    snprintf(e->sql, VORN_SQL_TEXT_LEN, "INSERT INTO u VALUES(1);");
    // Key 1 is already there, so the step fails with a code outside the fault table: the code goes
    // back unchanged and the exception kind is 0.
    EXPECT_EQ(SQLITE_CONSTRAINT, execSql(e, ctx_));
    EXPECT_EQ(0u, FakeEnv::lastException.load());
    EXPECT_EQ(SQLITE_CONSTRAINT, ctx_->lastError);
    freeSqlExec(e);
    SqlExecContext probe;
    for (auto [code, kind] : {std::pair{SQLITE_FULL, 5u}, {SQLITE_CORRUPT, 6u}, {SQLITE_READONLY, 3u}, {SQLITE_BUSY, 0u}}) {
        // 99 is no kind of the fault table, so the 0 expected for SQLITE_BUSY shows that
        // processException was really called.
        FakeEnv::lastException = 99;
        vornDoSqliteFault(code, &probe);
        EXPECT_EQ(kind, FakeEnv::lastException.load());
    }
}

TEST_F(SqlTest, VersionAndInfoTablesRoundTrip)
{
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_VERSION_TBL, nullptr, ctx_));
    ASSERT_EQ(0, execSqliteCmd(SQL_SET_DEFAULT_VERSION, nullptr, ctx_));
    // The inner SELECT count(*) always gives one row, and the WHERE lets it through only while the
    // table is empty. The first run sees a count of 0 and inserts; this one sees 1 and inserts
    // nothing, still returning 0.
    ASSERT_EQ(0, execSqliteCmd(SQL_SET_DEFAULT_VERSION, nullptr, ctx_));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM db_snapshot_version_tbl"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, execSqliteCmd(SQL_UPDATE_VERSION, nullptr, ctx_));
    }
    ASSERT_EQ(0, execSqliteCmd(SQL_QUERY_VERSION, nullptr, ctx_));
    auto *v = static_cast<SqlVersionResult *>(ctx_->result);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(3u, v->version);
    EXPECT_EQ(VORN_SERVICE_SCHEMA_VERSION, v->schemaVersion);
    // The query left this in heap memory that the caller has to free; the pointer is then cleared
    // so that the freed result is not taken for a live one.
    free(v);
    ctx_->result = nullptr;
    ASSERT_EQ(0, execSqliteCmd(SQL_CREATE_DB_INFO_TBL, nullptr, ctx_));
    SqlDbInfoPair first{"dbId", "5"}, second{"dbId", "6"};
    ASSERT_EQ(0, execSqliteCmd(SQL_SET_DB_INFO, &first, ctx_));
    // The key exists by now, so the second pair adds nothing and "5" stays, though the command
    // reports success: SQL_SET_DB_INFO does not overwrite.
    ASSERT_EQ(0, execSqliteCmd(SQL_SET_DB_INFO, &second, ctx_));
    char key[] = "dbId";
    ASSERT_EQ(0, execSqliteCmd(SQL_QUERY_DB_INFO, key, ctx_));
    EXPECT_STREQ("5", static_cast<char *>(ctx_->result));
    free(ctx_->result);
    ctx_->result = nullptr;
}

}  // namespace
