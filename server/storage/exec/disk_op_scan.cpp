// Rows of the disk-operation table that open and close a scan and read the
// record versions of a write's check.
#include <string.h>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/sql/scan_parse.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/sql/sql_read_guard.h"
#include "server/storage/storage_log.h"

s32 parseDbId(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    s32 dbId = -1;
    if (IArchiveDBIdDes(archive, &dbId) != 0) {
        VORN_LOG_WARN("VORN server parse db id fail, get db id from archive fail.");
        return -1;
    }
    // A context that already reads a database reads only that one: the scan
    // was admitted for it.
    if (context->conn != nullptr && context->dbId != -1 && context->dbId != dbId) {
        VORN_LOG_WARN("VORN server parse db id fail, scan of db(%d) on a context of db(%d).", dbId, context->dbId);
        return -1;
    }
    context->dbId = dbId;
    return 0;
}

s32 createScanConn(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    if (context->dbId == -1) {
        VORN_LOG_WARN("VORN server create scan connect fail, check db id or handle fail.");
        return -1;
    }
    if (context->conn != nullptr) {
        return 0;
    }
    context->conn = getDbConnOfDbInstance(context->dbId, context->processorMode);
    if (context->conn == nullptr) {
        VORN_LOG_WARN("VORN server create scan connect fail, get db conn of db instance(dbid=%d) fail.",
                      context->dbId);
        return -1;
    }
    return 0;
}

namespace {

// The answer to a scan that failed: refused by the guard of a client's
// statement, stopped by its bounds, or the failure as it came.
s32 scanFailure(s32 ret, s32 sqliteCode)
{
    if (sqliteCode == SQLITE_AUTH) {
        return VORN_ERR_REQ_REFUSED;
    }
    return isClientSqlLimit(sqliteCode) ? VORN_ERR_QUERY_LIMIT : ret;
}

}  // namespace

s32 execSqliteScan(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr) {
        return -1;
    }
    sql->result = nullptr;
    sql->lastError = 0;
    s32 ret = runDiskOpSql(SQL_SCAN, nullptr, context);
    auto *reply = static_cast<ARCHIVE_OBJ_S *>(sql->result);
    sql->result = nullptr;
    if (ret != 0) {
        freeArchiveObj(reply);
        // Read before the connection runs anything else.
        bool noColumn = sql->conn != nullptr && strncmp(sqlite3_errmsg(sql->conn), "no such column", 14) == 0;
        // A table the file does not hold (deleted, never made in this
        // database, or outside a view's tables) is said as such, not as a
        // statement that failed; so is a column its table does not have, as
        // a write naming one is answered.
        if (!scanTablesInFile(sql->conn, sql->scanTables)) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server scan of a table the database file does not hold.");
            return VORN_ERR_NOT_DISK_DB;
        }
        if (noColumn) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server scan of a column its table does not have.");
            return VORN_ERR_FIELD_SCHEMA_VERSION;
        }
        return scanFailure(ret, sql->lastError);
    }
    freeArchiveObj(context->resultArchive);
    context->resultArchive = reply;
    return 0;
}

// The request side names the columns (key first, version second), the table
// and the condition, whose "?" take its values in order.
s32 getRecordVersion(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr || context->recordVersions == nullptr || context->tables.empty() ||
        context->queryColumns.size() >= sizeof(sql->columnText) ||
        context->queryWhere.size() >= sizeof(sql->whereText)) {
        return -1;
    }
    sql->scanTables.clear();
    for (const DbCtxTable &t : context->tables) {
        if (addTblToContext(sql, t.table.c_str(), t.objName.empty() ? t.table.c_str() : t.objName.c_str()) != 0) {
            return -1;
        }
    }
    snprintf(sql->columnText, sizeof(sql->columnText), "%s", context->queryColumns.c_str());
    snprintf(sql->whereText, sizeof(sql->whereText), "%s", context->queryWhere.c_str());
    sql->scanValues.clear();
    for (const std::string &v : context->bindValues) {
        VornValue value{};
        value.type = VORN_CELL_STRING;
        value.value.str = v.c_str();
        value.length = static_cast<u32>(v.size());
        sql->scanValues.emplace_back(value);
    }
    SqlRecordVersionList list{nullptr, nullptr};
    sql->result = &list;
    s32 ret = runDiskOpSql(SQL_QUERY_RECORD_VERSION, nullptr, context);
    sql->result = nullptr;
    for (SqlRecordVersion *e = list.first; ret == 0 && e != nullptr; e = e->next) {
        context->recordVersions->push_back(RecordVersionRow{e->version, e->key});
    }
    freeSqlRecordVersionList(&list);
    // The staged texts served this query only.
    sql->columnText[0] = sql->whereText[0] = '\0';
    sql->scanValues.clear();
    sql->scanTables.clear();
    return ret;
}
