// Builders, binders and row handlers of the SQL commands, and the helpers
// every builder uses to write text safely: names that come from descriptions,
// schema rows or requests are checked and double-quoted; text literals of the
// server's own templates have every single quote doubled; values of business
// rows and scans are bound parameters.
#ifndef VORN_SERVER_STORAGE_SQL_BUILDERS_H
#define VORN_SERVER_STORAGE_SQL_BUILDERS_H

#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/storage/sql/check_fields.h"
#include "server/storage/sql/sql_exec.h"

// isSqlIdentifier: the name rule admission applies too (check_fields.h).
// The name double-quoted (a name passed isSqlIdentifier holds no quote).
std::string sqlIdent(const char *name);
// The text with every single quote doubled (to stand between single quotes).
std::string sqlLiteral(const char *text);
// Formats into the command's text and takes the context's connection; -1
// when the text would not fit its 4096 bytes.
s32 sqlText(SqlExec *exec, SqlExecContext *context, const char *format, ...) __attribute__((format(printf, 3, 4)));
s32 sqlAppend(std::string *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
s32 sqlTakeText(SqlExec *exec, SqlExecContext *context, const std::string &text);

// Result records of the value readers.
struct SqlVersionResult {
    u64 version;
    u32 schemaVersion;
};
// One key and record version of command 20.
struct SqlRecordVersion {
    SqlRecordVersion *next;
    s64 version;
    char key[256];
};
struct SqlRecordVersionList {
    SqlRecordVersion *first;
    SqlRecordVersion *last;
};
void freeSqlRecordVersionList(SqlRecordVersionList *list);
// Input of command 29.
struct SqlDbInfoPair {
    char key[256];
    char value[256];
};

// Server tables.
s32 createSqlBeginTran(SqlExec *, void *, SqlExecContext *);
s32 createSqlCommitTran(SqlExec *, void *, SqlExecContext *);
s32 createSqlRollbackTran(SqlExec *, void *, SqlExecContext *);
s32 createSqlUpdateVersion(SqlExec *, void *, SqlExecContext *);
s32 createSqlQueryVersion(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryVersion(sqlite3_stmt *, SqlExecContext *);
s32 createSqlSetDefaultVersion(SqlExec *, void *, SqlExecContext *);
s32 createSqlUpdateSchemaVersion(SqlExec *, void *, SqlExecContext *);
s32 processSqlUpgrade(SqlExec *, void *, SqlExecContext *);
s32 createSqlCreateCfgDb(SqlExec *, void *, SqlExecContext *);
s32 createSqlInsertCfgDbInfo(SqlExec *, void *, SqlExecContext *);
s32 createSqlDeleteCfgDbInfo(SqlExec *, void *, SqlExecContext *);
s32 createSqlQueryDbInst(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryDbInst(sqlite3_stmt *, SqlExecContext *);
s32 createSqlQuerySingleDbInst(SqlExec *, void *, SqlExecContext *);
s32 procResultQuerySingleDbInst(sqlite3_stmt *, SqlExecContext *);
s32 createSqlQueryView(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryView(sqlite3_stmt *, SqlExecContext *);
s32 createSqlQueryVirDbInst(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryVirDbInst(sqlite3_stmt *, SqlExecContext *);
s32 createSqlCreateCfgProSNTbl(SqlExec *, void *, SqlExecContext *);
s32 createSqlSetDefaultProductSN(SqlExec *, void *, SqlExecContext *);
s32 createSqlQueryProSN(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryProSN(sqlite3_stmt *, SqlExecContext *);
s32 createSqlCreateVersTbl(SqlExec *, void *, SqlExecContext *);
s32 createSqlCreateDbInfoTbl(SqlExec *, void *, SqlExecContext *);
s32 createSqlSetDbInfo(SqlExec *, void *, SqlExecContext *);
s32 createSqlQueryDbInfo(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryDbInfo(sqlite3_stmt *, SqlExecContext *);
// The statements that make a database's two schema meta tables when absent.
const char *schemaMetaTablesSql();
s32 createSqlCreateMetaTbl(SqlExec *, void *, SqlExecContext *);
s32 createSqlGetAllSchemaTbls(SqlExec *, void *, SqlExecContext *);
s32 procGetSchemaTblsResult(sqlite3_stmt *, SqlExecContext *);
s32 createSqGetMetaTblInfo(SqlExec *, void *, SqlExecContext *);
s32 procGetMetaTblInfoResult(sqlite3_stmt *, SqlExecContext *);
s32 createSqGetMetaFieldInfo(SqlExec *, void *, SqlExecContext *);
s32 procGetMetaFieldInfoResult(sqlite3_stmt *, SqlExecContext *);
s32 createSqlInsertSchemaTable(SqlExec *, void *, SqlExecContext *);
s32 createSqlUpdateSchemaTable(SqlExec *, void *, SqlExecContext *);
s32 createSqlInsertSchemaField(SqlExec *, void *, SqlExecContext *);
s32 createSqlUpdateSchemaField(SqlExec *, void *, SqlExecContext *);

// Business table definitions.
s32 createSqlCreateTbl(SqlExec *, void *, SqlExecContext *);
s32 createSqlCreateTable(SqlExec *, void *, SqlExecContext *);
s32 createSqlDeleteTable(SqlExec *, void *, SqlExecContext *);
s32 createSqlCreateTblBySchema(SqlExec *, void *, SqlExecContext *);
s32 createSqlAddFieldBySchema(SqlExec *, void *, SqlExecContext *);
s32 createSqlMultiIndex(SqlExec *, void *, SqlExecContext *);
s32 createSqlSingleIndex(SqlExec *, void *, SqlExecContext *);
// CREATE TABLE and its indexes for table name T with the layout of objName.
s32 getCreateTableSqlStr(const char *tableName, const char *objName, std::string *text, SqlExecContext *context);
s32 getCreateIndexSqlStr(const char *tableName, const char *objName, std::string *text);

// Business rows and scans.
s32 createSqlSet(SqlExec *, void *, SqlExecContext *);
s32 preProcSet(sqlite3_stmt *, SqlExecContext *);
s32 createSqlUpdateTblVersion(SqlExec *, void *, SqlExecContext *);
s32 preProcUpdateTblVersion(sqlite3_stmt *, SqlExecContext *);
s32 createSqlScan(SqlExec *, void *, SqlExecContext *);
s32 preProcScan(sqlite3_stmt *, SqlExecContext *);
// Binds the staged condition values in order (scans and command 20).
s32 bindScanValues(sqlite3_stmt *, SqlExecContext *);
s32 procResultScan(sqlite3_stmt *, SqlExecContext *);
s32 createSqlQueryRecordVersion(SqlExec *, void *, SqlExecContext *);
s32 procResultQueryRecordVersion(sqlite3_stmt *, SqlExecContext *);
s32 bindSqliteParam(sqlite3_stmt *stmt, int index, const VornValue *value);
// The table's description: the schema catalogue first, then the registry.
// *owned tells whether the caller frees it (storagePeers().freeSchemaPlovObj).
PLOV_OBJ_DESC_S *findTableDesc(s32 dbId, const char *objName, bool *owned);

#endif
