// The SQL executor: every numbered SQL command of the server is a row of
// g_sqlExecFuncTbl {number, builder, binder, row handler, done handler}; the
// builder writes the text (up to 4096 bytes, one or more statements), the
// executor prepares and runs the statements in order on the context's
// connection, binds each, hands every row to the row handler and turns step
// errors into the server's exception kinds.
#ifndef VORN_SERVER_STORAGE_SQL_EXEC_H
#define VORN_SERVER_STORAGE_SQL_EXEC_H

#include <sqlite3.h>

#include "platform/types.h"
#include "server/storage/sql/sql_context.h"

constexpr u32 VORN_SQL_TEXT_LEN = 4096;

struct SqlExec;
using SqlBuildFn = s32 (*)(SqlExec *exec, void *input, SqlExecContext *context);
using SqlStmtFn = s32 (*)(sqlite3_stmt *stmt, SqlExecContext *context);

struct SqlExec {
    char *sql;
    sqlite3 *conn;
    SqlBuildFn build;
    SqlStmtFn bind;
    SqlStmtFn row;
    SqlStmtFn done;
    // The guard of a text that a request shapes (SqlReadGuard): none, a
    // read of the named tables only, or a client's scan with its bounds.
    u8 readGuard;
};

struct SqlExecRow {
    u64 cmd;
    SqlBuildFn build;
    SqlStmtFn bind;
    SqlStmtFn row;
    SqlStmtFn done;
    u8 readGuard;
};

// SQL command numbers.
enum VornSqlCmd : u64 {
    SQL_BEGIN = 0,
    SQL_COMMIT = 1,
    SQL_ROLLBACK = 2,
    SQL_UPDATE_VERSION = 3,
    SQL_QUERY_VERSION = 4,
    SQL_SET_DEFAULT_VERSION = 6,
    SQL_SCAN = 7,
    SQL_UPDATE_TBL_VERSION = 10,
    SQL_CREATE_CFG_DB = 13,
    SQL_INSERT_CFG_DB_INFO = 14,
    SQL_DELETE_CFG_DB_INFO = 15,
    SQL_CREATE_VERSION_TBL = 17,
    SQL_CREATE_TBL = 18,
    SQL_QUERY_DB_INST = 19,
    SQL_QUERY_RECORD_VERSION = 20,
    SQL_UPGRADE = 21,
    SQL_UPDATE_SCHEMA_VERSION = 22,
    SQL_CREATE_PRO_SN_TBL = 23,
    SQL_QUERY_PRO_SN = 24,
    SQL_SET_DEFAULT_PRO_SN = 25,
    SQL_QUERY_VIEW = 26,
    SQL_SET = 27,
    SQL_CREATE_DB_INFO_TBL = 28,
    SQL_SET_DB_INFO = 29,
    SQL_QUERY_DB_INFO = 30,
    SQL_CREATE_TABLE = 31,
    SQL_DELETE_TABLE = 32,
    SQL_QUERY_VIR_DB_INST = 33,
    SQL_QUERY_SINGLE_DB_INST = 34,
    SQL_CREATE_META_TBL = 35,
    SQL_GET_META_TBL_INFO = 36,
    SQL_GET_META_FIELD_INFO = 37,
    SQL_INSERT_SCHEMA_TABLE = 38,
    SQL_UPDATE_SCHEMA_TABLE = 39,
    SQL_INSERT_SCHEMA_FIELD = 40,
    SQL_UPDATE_SCHEMA_FIELD = 41,
    SQL_CREATE_TBL_BY_SCHEMA = 42,
    SQL_ADD_FIELD_BY_SCHEMA = 43,
    SQL_GET_ALL_SCHEMA_TBLS = 44,
    SQL_MULTI_INDEX = 45,
    SQL_SINGLE_INDEX = 46,
};

extern const SqlExecRow g_sqlExecFuncTbl[41];

// True while debug lines of SQL commands are written (checked once a second).
bool storageSqlTraceOn();

// The one entry point: 0; -1 for a missing connection, an unknown number, a
// builder, prepare, bind or handler failure; the SQLite code of a failed step.
s32 execSqliteCmd(u64 cmd, void *input, SqlExecContext *context);

s32 searchSqlHandleFunc(u64 cmd, const SqlExecRow **row);
SqlExec *createSqlExec(u64 cmd);
void freeSqlExec(SqlExec *exec);
s32 execSql(SqlExec *exec, SqlExecContext *context);
s32 stepExecSql(sqlite3_stmt *stmt, SqlExec *exec, SqlExecContext *context);
void vornDoSqliteFault(s32 code, SqlExecContext *context);
void showExecSql(const SqlExec *exec, SqlExecContext *context, const char *rest);

#endif
