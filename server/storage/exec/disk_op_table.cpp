/*
 * Maps operation codes to the functions that carry them out, up to three per code, and registers
 * that map with request execution at start-up. Simple rows are template instances that run one SQL
 * command on the archive or on a record the caller supplied. Scan and set parsers stage their
 * texts and values on the SQL context instead, and a scan is run from there by a later operation.
 * That SQL context, found through the operation context, is the state the rows share, so the
 * operations of one request must run in order on the same operation context.
 */
#include "server/storage/exec/disk_op_table.h"

#include "server/proto/vorn_msg_code.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/sql/scan_parse.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/set_parse.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

// A row that only runs one SQL command, with the object's archive as input.
template <u64 Cmd>
s32 sqlRow(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    // The command is a template argument, so each instance has the plain two-argument signature
    // that the table stores.
    return runDiskOpSql(Cmd, archive, context);
}

// A row that only runs one SQL command whose input is the record the caller
// put in the SQL context's result slot (upgrade text, table record).
template <u64 Cmd>
s32 sqlRowOfResult(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    // A missing SQL context fails with -1, while an empty result slot is passed on as a null
    // input.
    return sql == nullptr ? -1 : runDiskOpSql(Cmd, sql->result, context);
}

// Clears what a failed object left staged: the request fails as a whole and
// its savepoint is rolled back, so nothing of it may run with a later one.
void dropSetStaging(SqlExecContext *sql)
{
    sql->setInfoSaved = 0;
    sql->setKind = 0;
    sql->setColumns.clear();
    sql->setValues.clear();
    sql->setColumnTextLen = 0;
}

// A row whose function stages on the SQL context (scan and set parsing).
template <s32 (*Fn)(ARCHIVE_OBJ_S *, SqlExecContext *)>
s32 staged(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr) {
        return -1;
    }
    // Cleared first, so that a code left by an earlier row is not reported as the failure of this
    // one.
    sql->lastError = 0;
    s32 ret = Fn(archive, sql);
    if (ret != 0) {
        // Only a positive code came from SQLite. If Fn returns -1 with lastError 19 (a constraint
        // failure), sqlResult becomes 19 and the row still returns -1; a plain parse failure
        // leaves sqlResult as it was.
        if (sql->lastError > 0) {
            context->sqlResult = static_cast<u32>(sql->lastError);
        }
        // Done on failure only: after a success the staging has to stay for the rows that follow.
        dropSetStaging(sql);
    }
    return ret;
}

// The database-info value of a file: its owner's DB id.
s32 setDbInfo(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    // The pair lives on the stack, which is enough because the command has finished when the call
    // returns. For database 7 it stores the value "7" under the key "dbId".
    SqlDbInfoPair pair{};
    snprintf(pair.key, sizeof(pair.key), "dbId");
    snprintf(pair.value, sizeof(pair.value), "%d", context->dbId);
    return runDiskOpSql(SQL_SET_DB_INFO, &pair, context);
}

s32 getDbInfo(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    // The same key that setDbInfo writes; the two must stay equal. It is an array because the
    // input parameter is not const, and being static it is shared by all calls, so nothing may
    // write to it.
    static char key[] = "dbId";
    return runDiskOpSql(SQL_QUERY_DB_INFO, key, context);
}

// The table schema rows of the table named in the record of the result slot,
// then its field rows.
s32 getMetaTableInfo(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    // The caller must have put a table record with its name filled in into the result slot before
    // the run; without one the row fails with -1.
    SqlExecContext *sql = diskOpSqlContext(context);
    auto *table = sql != nullptr ? static_cast<SchemaTableInfo *>(sql->result) : nullptr;
    return table == nullptr ? -1 : runDiskOpSql(SQL_GET_META_TBL_INFO, table->tableName, context);
}

// Stands in the second column of the same table row, so it runs after getMetaTableInfo and uses
// the same record.
s32 getMetaFieldInfo(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    auto *table = sql != nullptr ? static_cast<SchemaTableInfo *>(sql->result) : nullptr;
    return table == nullptr ? -1 : runDiskOpSql(SQL_GET_META_FIELD_INFO, table->tableName, context);
}

// A deleted table leaves the schema catalogue on every copy, as its schema
// rows left the file with it.
s32 forgetDeletedTable(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    // The name is taken from the row operation kept on the SQL context, not from the archive.
    // Without a name there is nothing to forget and the step succeeds.
    SqlExecContext *sql = diskOpSqlContext(context);
    const char *name = sql != nullptr ? sql->curRowOp.tableName : nullptr;
    return name == nullptr ? 0 : storagePeers().dropSchemaTable(context->dbId, name);
}

}  // namespace

// After the code come the first step, the exec step and the post step; null means that step has no
// work. A row with three nulls still makes its code known. The size is fixed by
// VORN_SQLITE_OPER_NUM: too many rows do not compile, but too few leave zeroed rows at the end, so
// the constant must change together with the rows.
const DbDiskOp g_sqliteOperTbl[VORN_SQLITE_OPER_NUM] = {
    {VORN_OP_CREATE_CFG_DB, nullptr, sqlRow<SQL_CREATE_CFG_DB>, nullptr},
    {VORN_OP_CREATE_SERIAL_TABLE, sqlRow<SQL_CREATE_PRO_SN_TBL>, sqlRow<SQL_SET_DEFAULT_PRO_SN>, nullptr},
    {VORN_OP_CREATE_DB, nullptr, insertDbInfoToCfg, updateDbInst},
    {VORN_OP_DELETE_DB, nullptr, deleteDbInfoFromCfg, deleteDbInst},
    {VORN_OP_CREATE_TABLE_DES, nullptr, sqlRow<SQL_CREATE_TBL>, nullptr},
    {VORN_OP_READ_INST_TABLE, nullptr, sqlRow<SQL_QUERY_DB_INST>, nullptr},
    {VORN_OP_TRANS_BEGIN, nullptr, sqlRow<SQL_BEGIN>, nullptr},
    {VORN_OP_TRANS_COMMIT, nullptr, sqlRow<SQL_COMMIT>, nullptr},
    {VORN_OP_TRANS_ROLLBACK, nullptr, sqlRow<SQL_ROLLBACK>, nullptr},
    {VORN_OP_WRITE_SNAPSHOT_VERSION, nullptr, sqlRow<SQL_UPDATE_VERSION>, nullptr},
    {VORN_OP_READ_SNAPSHOT_VERSION, nullptr, sqlRow<SQL_QUERY_VERSION>, nullptr},
    {VORN_OP_READ_SERIAL_TABLE, nullptr, sqlRow<SQL_QUERY_PRO_SN>, nullptr},
    {VORN_OP_CREATE_VERSION_TABLE, sqlRow<SQL_CREATE_VERSION_TBL>, sqlRow<SQL_SET_DEFAULT_VERSION>, nullptr},
    {VORN_OP_SCAN_COLUMN, staged<parseScanColumn>, nullptr, nullptr},
    {VORN_OP_SCAN_ALL_COLUMN, staged<parseScanAllColumn>, nullptr, nullptr},
    {VORN_OP_SCAN_WHERE, staged<parseScanWhere>, nullptr, nullptr},
    {VORN_OP_SCAN_SIMPLE_WHERE, staged<parseScanSimpleWhere>, nullptr, nullptr},
    {VORN_OP_SCAN_ORDER, staged<parseScanOrder>, nullptr, nullptr},
    {VORN_OP_SCAN_LIMIT, staged<parseScanLimit>, nullptr, nullptr},
    {VORN_OP_SCAN_JOIN, staged<parseScanJoin>, nullptr, nullptr},
    {VORN_OP_SCAN_DISTINCT, staged<parseScanDistinct>, nullptr, nullptr},
    {VORN_OP_SCAN_EXEC, nullptr, execSqliteScan, nullptr},
    {VORN_OP_INSERT, nullptr, staged<parseInsertOper>, nullptr},
    {VORN_OP_UPDATE, nullptr, staged<parseUpdateOper>, nullptr},
    {VORN_OP_SET_VERSION, nullptr, staged<updateRecordVersion>, nullptr},
    {VORN_OP_DELETE, nullptr, staged<parseDeleteOper>, nullptr},
    {VORN_OP_SET_SERI_ID, nullptr, nullptr, nullptr},
    {VORN_OP_SET_DB_ID, nullptr, nullptr, nullptr},
    {VORN_OP_SET_TABLE_NAME, nullptr, staged<execSqliteSet>, nullptr},
    {VORN_OP_SCAN_DB_ID, nullptr, parseDbId, createScanConn},
    {VORN_OP_READ_RECORD_VERSION, getRecordVersion, nullptr, nullptr},
    {VORN_OP_OPEN_DB, nullptr, openDb, nullptr},
    {VORN_OP_CLOSE_DB, nullptr, closeDb, nullptr},
    {VORN_OP_RUN_UPGRADE_SQL, nullptr, sqlRowOfResult<SQL_UPGRADE>, nullptr},
    {VORN_OP_WRITE_SCHEMA_VERSION, nullptr, sqlRow<SQL_UPDATE_SCHEMA_VERSION>, nullptr},
    {VORN_OP_SCAN_AGGREGATION, staged<parseScanAggregation>, nullptr, nullptr},
    {VORN_OP_SCAN_WHERE_NOCASE, staged<parseScanWhereNoCase>, nullptr, nullptr},
    {VORN_OP_READ_VIEW_INFO, nullptr, sqlRow<SQL_QUERY_VIEW>, nullptr},
    {VORN_OP_FLUSH_VIEW_DB, nullptr, flushDb, nullptr},
    {VORN_OP_CREATE_DB_INFO_TABLE, sqlRow<SQL_CREATE_DB_INFO_TBL>, setDbInfo, nullptr},
    {VORN_OP_READ_DB_INFO_TABLE, nullptr, getDbInfo, nullptr},
    {VORN_OP_SCAN_ISOLATION_LEVEL, nullptr, nullptr, nullptr},
    {VORN_OP_CREATE_TABLE, nullptr, staged<createTableOper>, nullptr},
    {VORN_OP_DELETE_TABLE, nullptr, staged<deleteTableOper>, forgetDeletedTable},
    {VORN_OP_READ_VIR_INSTS, nullptr, sqlRow<SQL_QUERY_VIR_DB_INST>, nullptr},
    {VORN_OP_READ_VIR_INST, nullptr, querySingleDbInstInfo, nullptr},
    {VORN_OP_CREATE_SCHEMA_TABLES, nullptr, sqlRow<SQL_CREATE_META_TBL>, nullptr},
    {VORN_OP_READ_TABLE_SCHEMA, getMetaTableInfo, getMetaFieldInfo, nullptr},
    {VORN_OP_READ_ALL_SCHEMA, nullptr, sqlRow<SQL_GET_ALL_SCHEMA_TBLS>, nullptr},
    {VORN_OP_UPGRADE_COMMON_INFO, nullptr, nullptr, nullptr},
    {VORN_OP_UPGRADE_TABLE_INFO, parseSchemaTableInfo, upgradeDbSchema, procAfterUpdateSchema},
};

// The table has static storage, so its address stays valid for the whole run.
s32 regSqliteToDbDiskOps() { return regDbDiskOps(g_sqliteOperTbl, VORN_SQLITE_OPER_NUM); }

// Opens no database: the only thing that can fail here is the registration, and without it request
// execution has no functions for these codes.
s32 initSqlite()
{
    if (regSqliteToDbDiskOps() != 0) {
        VORN_LOG_ERR("VORN server register sqlite disk operation fail.");
        return -1;
    }
    return 0;
}
