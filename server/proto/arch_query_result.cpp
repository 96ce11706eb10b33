/*
 * Turns the rows of a stepped SQLite statement into archive records and reads them back. The
 * summary comes first: a small archive of its own, holding the column count and then one record
 * per column, is serialized and stored as blob item 38 of the result archive. Each row then
 * becomes one record whose item numbers are the column indexes. Types and sizes come from the
 * installed column lookup, after the scan's table list has mapped the SQL table to its schema
 * name. A reader must decode the summary before the rows, because the row cells are read by the
 * summary's types.
 */
#include "server/proto/arch_query_result.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/sql_name.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace {

bool isEmpty(const char *s) { return s == nullptr || s[0] == '\0'; }

// The schema table name of result column i: "" for a column of no table,
// NULL when its table is missing from the scan's list.
const char *columnSchemaTable(sqlite3_stmt *stmt, s32 i, const ScanTblList *tables)
{
    // SQLite gives the original table name here, not an alias used in the query, and NULL for an
    // expression such as COUNT(*). The call exists only in SQLite builds with column metadata
    // enabled.
    const char *table = sqlite3_column_table_name(stmt, i);
    if (isEmpty(table)) {
        return "";
    }
    return findSchemaFromTblList(tables, table);
}

}  // namespace

// The first matching entry wins. The returned name belongs to the list, and a null list or table
// name gives nullptr like a table that is not found.
const char *findSchemaFromTblList(const ScanTblList *list, const char *tableName)
{
    if (list != nullptr && tableName != nullptr) {
        for (u32 i = 0; i < list->count; i++) {
            // SQLite reports a result column's table in its stored spelling
            // (or, from a statement prepared before the table was made again,
            // the spelling it had then); the scan may have named it otherwise.
            if (isSameSqlName(list->entries[i].tableName, tableName, VORN_NAME_LEN)) {
                return list->entries[i].schemaName;
            }
        }
    }
    VORN_LOG_WARN("not find table %s schema.", tableName != nullptr ? tableName : "");
    return nullptr;
}

// Asks the registry first and the schema catalogue second. Columns of no table and the reserved
// version column are u64 without a lookup, so a type the registry holds for the version column has
// no effect.
s32 getColumnTypeFromPlov(const char *schemaTable, const char *column, s32 dbId, u32 *cellType)
{
    if (isEmpty(schemaTable) || strcmp(column, VORN_RESERVED_VERSION_COLUMN) == 0) {
        *cellType = VORN_CELL_U64;
        return 0;
    }
    const VornColumnLookup *lookup = &vornColumnLookup();
    if (lookup->plovCellType(schemaTable, column, cellType) == 0) {
        return 0;
    }
    VORN_LOG_DBG("VORN_SCHEMA:VORN server get table:%s column:%s type from plov fail.", schemaTable, column);
    // The catalogue reports a 16-bit type, so it is received in a local and widened; the size is
    // not needed here.
    u16 type = 0;
    u32 size = 0;
    if (lookup->schemaField(dbId, schemaTable, column, &type, &size) == 0) {
        VORN_LOG_DBG("VORN_SCHEMA:VORN server get table:%s column:%s type:%d from schema ok.", schemaTable, column,
                     (int)type);
        *cellType = type;
        return 0;
    }
    VORN_LOG_WARN("VORN_SCHEMA:VORN server get table:%s column:%s type from schema fail.", schemaTable, column);
    return -1;
}

// Asks in the opposite order to getColumnTypeFromPlov: the catalogue first, then the registry. A
// column of no table succeeds with size 0, which setColumnValueToArchWithBlob then refuses.
s32 getColumnSizeFromPlov(const char *schemaTable, const char *column, s32 dbId, u32 *size)
{
    if (strcmp(column, VORN_RESERVED_VERSION_COLUMN) == 0) {
        *size = 8;
        return 0;
    }
    if (isEmpty(schemaTable)) {
        *size = 0;
        return 0;
    }
    const VornColumnLookup *lookup = &vornColumnLookup();
    u16 type = 0;
    if (lookup->schemaField(dbId, schemaTable, column, &type, size) == 0) {
        return 0;
    }
    if (lookup->plovColumnSize(schemaTable, column, size) == 0) {
        return 0;
    }
    VORN_LOG_WARN("get column info from plov failed, column name(%s) is not exist, return uint64.", column);
    return -1;
}

// IArchiveResultSummary expects this exact order: the count record with item 33, then one record
// per column in result order.
s32 OArchiveResultSummary(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId)
{
    if (OArchiveStartObjOper(a, VORN_OP_RESULT_COLUMN_NUM) != 0) {
        VORN_LOG_ERR("Start obj fail");
        return -1;
    }
    a->ops->setUint32(a, 33, (u32)n);
    for (s32 i = 0; i < n; i++) {
        if (OArchiveStartObjOper(a, VORN_OP_RESULT_COLUMN_INFO) != 0) {
            VORN_LOG_ERR("Start obj fail");
            return -1;
        }
        const char *schema = columnSchemaTable(stmt, i, tables);
        const char *name = sqlite3_column_name(stmt, i);
        u32 cellType = 0;
        // One column that cannot be resolved fails the whole summary, so the scan is refused
        // before a row is added.
        if (schema == nullptr || name == nullptr || getColumnTypeFromPlov(schema, name, dbId, &cellType) != 0) {
            return -1;
        }
        a->ops->setString(a, 36, schema);
        a->ops->setString(a, 35, name);
        a->ops->setInt32(a, 34, (s32)cellType);
    }
    return a->ops->getLastError(a);
}

// On success the caller owns *blob and frees it with freeVornMemSub. On failure neither output is
// written.
s32 getResultSummaryBlob(sqlite3_stmt *stmt, s32 n, u8 **blob, u32 *len, const ScanTblList *tables, s32 dbId)
{
    // One record for the count plus one for each column: 3 columns need 4 records.
    ARCHIVE_OBJ_S *summary = createArchiveObjWithRecordNum((u32)n + 1);
    if (summary == nullptr) {
        VORN_LOG_ERR("archive obj is NULL, add scan cloumn to archive fail.");
        return -1;
    }
    s32 ret = OArchiveResultSummary(summary, stmt, n, tables, dbId);
    u8 *buf = nullptr;
    u32 size = 0;
    if (ret != 0) {
        VORN_LOG_ERR("serialize archive fail(error code:%d) when add scan cloumn to archive.", ret);
    } else if (getArchiveObjLen(summary, &size) != 0) {
        VORN_LOG_ERR("get archive length fail, add scan cloumn to archive.");
        ret = -1;
    } else if ((buf = (u8 *)allocVornMem((s32)size)) == nullptr) {
        VORN_LOG_ERR("malloc memory fail, add scan cloumn to archive fail.");
        ret = -1;
    } else if (serArchiveObj(summary, buf, size) != 0) {
        VORN_LOG_ERR("serilize archive obj fail, add scan cloumn to archive fail.");
        freeVornMemSub(buf);
        ret = -1;
    } else {
        *blob = buf;
        *len = size;
    }
    // Reached on success and failure alike, since each step of the chain above runs only if the
    // ones before it succeeded.
    freeArchiveObj(summary);
    return ret == 0 ? 0 : -1;
}

s32 OArchiveResultSummaryBlob(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId)
{
    u8 *blob = nullptr;
    u32 len = 0;
    if (getResultSummaryBlob(stmt, n, &blob, &len, tables, dbId) != 0) {
        VORN_LOG_ERR("get result summary blob fail.");
        return -1;
    }
    a->ops->setBlob(a, 38, blob, len);
    freeVornMemSub(blob);
    return a->ops->getLastError(a);
}

// To be called once, before the first addResultRecordToArch, as readers take the first record for
// the summary.
s32 addResultSummaryToArch(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId)
{
    if (a == nullptr || stmt == nullptr) {
        VORN_LOG_ERR("add result summary to archive failed, param is NULL");
        return -1;
    }
    // Starts the record that item 38 is then set in.
    s32 ret = OArchiveStartObjOper(a, VORN_OP_RESULT_SUMMARY);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d) when add result summary to archive.", ret);
        return -1;
    }
    ret = OArchiveResultSummaryBlob(a, stmt, n, tables, dbId);
    if (ret != 0) {
        VORN_LOG_ERR("serialize archive failed (error code:%d) when add result summary blob to archive.", ret);
        return -1;
    }
    return 0;
}

// Sends a non-empty stored blob whole, whatever its declared size: 8 bytes in a column declared as
// 4 go out as 8. Any other value that gets here, such as NULL or an empty blob, goes out as zeroes
// of the declared size. The size is therefore looked up first, and a column without one fails even
// when it holds data.
s32 setColumnValueToArchWithBlob(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 index, const char *schemaTable, s32 dbId)
{
    u32 declared = 0;
    if (getColumnSizeFromPlov(schemaTable, sqlite3_column_name(stmt, index), dbId, &declared) != 0) {
        VORN_LOG_ERR("VORN server get column size from plov fail.");
        return -1;
    }
    if (declared == 0) {
        VORN_LOG_ERR("VORN server get column size is 0.");
        return -1;
    }
    if (sqlite3_column_type(stmt, index) == SQLITE_BLOB) {
        const void *data = sqlite3_column_blob(stmt, index);
        u32 size = (u32)sqlite3_column_bytes(stmt, index);
        // SQLite returns a null pointer for a zero-length blob, so an empty value falls through to
        // the zeroes.
        if (size > 0 && data != nullptr) {
            a->ops->setBlob(a, (u32)index, data, size);
            return a->ops->getLastError(a);
        }
        VORN_LOG_DBG("Db data size :%u.", size);
    }
    std::vector<u8> zeros;
    // An allocation failure is turned into -1 here, so the exception does not reach callers that
    // work with return codes.
    try {
        zeros.assign(declared, 0);
    } catch (...) {
        VORN_LOG_ERR("VORN server malloc mem fail.");
        return -1;
    }
    a->ops->setBlob(a, (u32)index, zeros.data(), declared);
    return a->ops->getLastError(a);
}

s32 setColumnValueByType(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 index, u32 cellType, const char *schemaTable,
                         s32 dbId)
{
    const u32 item = (u32)index;
    // Read before sqlite3_column_text or sqlite3_column_int64 is called, because after a
    // conversion the type SQLite reports is undefined.
    const int storage = sqlite3_column_type(stmt, index);
    // Stored text wins over the declared type. A u32 column holding text is sent as a string item,
    // although the summary still says u32.
    if (storage == SQLITE_TEXT) {
        a->ops->setString(a, item, (const char *)sqlite3_column_text(stmt, index));
        return a->ops->getLastError(a);
    }
    if (cellType == VORN_CELL_BLOB) {
        return setColumnValueToArchWithBlob(a, stmt, index, schemaTable, dbId);
    }
    // INTEGER, BLOB and NULL read as their integer value (NULL as 0); a REAL
    // is converted to an integer for the numeric kinds and keeps its decimal
    // text for a string column.
    const s64 v = sqlite3_column_int64(stmt, index);
    VornValue cell{};
    cell.type = cellType;
    switch (cellType) {
        case VORN_CELL_S8:
        case VORN_CELL_S16:
        case VORN_CELL_S32:
        case VORN_CELL_S64:
        case VORN_CELL_U8:
        case VORN_CELL_U16:
        case VORN_CELL_U32:
        case VORN_CELL_U64:
        case VORN_CELL_U64_EXT:
            // One signed 64-bit value serves the unsigned kinds too. The tests expect -1 in a u64
            // column to arrive as all ones and 300 in an s8 column as 44.
            cell.value.s = v;
            return setCellValToItem(a, item, &cell);
        case VORN_CELL_STRING: {
            // Without this case 0.5 would go through the integer value and be sent as "0".
            if (storage == SQLITE_FLOAT) {
                a->ops->setString(a, item, (const char *)sqlite3_column_text(stmt, index));
                return a->ops->getLastError(a);
            }
            // The longest 64-bit value, -9223372036854775808, takes 20 characters and a
            // terminator, so 32 bytes hold any of them.
            char text[32];
            snprintf(text, sizeof(text), "%" PRId64, v);
            a->ops->setString(a, item, text);
            return a->ops->getLastError(a);
        }
        default:
            VORN_LOG_ERR("VORN server set column data failed, error type(%d).", (int)cellType);
            return -1;
    }
}

// Looks the type up again for every cell instead of taking it from the summary. The two agree only
// while the installed lookup keeps giving the same answers during a scan.
s32 setColumnValueToArch(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 index, const ScanTblList *tables, s32 dbId)
{
    const char *schema = columnSchemaTable(stmt, index, tables);
    const char *name = sqlite3_column_name(stmt, index);
    if (schema == nullptr || name == nullptr) {
        return -1;
    }
    u32 cellType = 0;
    if (getColumnTypeFromPlov(schema, name, dbId, &cellType) != 0) {
        VORN_LOG_DBG("VORN server get column type from plov fail.");
        return -1;
    }
    return setColumnValueByType(a, stmt, index, cellType, schema, dbId);
}

s32 OArchiveResultRecord(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId)
{
    for (s32 i = 0; i < n; i++) {
        // The column index, from 0, is the item number in the record; IArchiveResultRecord relies
        // on this to pair items with columns.
        if (setColumnValueToArch(a, stmt, i, tables, dbId) != 0) {
            VORN_LOG_ERR("VORN server set column data to archive fail.");
            return -1;
        }
    }
    return a->ops->getLastError(a);
}

// Call it after sqlite3_step has returned a row and before the next step. A failure can leave a
// started record with only some of its cells, so the archive should then be dropped.
s32 addResultRecordToArch(ARCHIVE_OBJ_S *a, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId)
{
    if (a == nullptr || stmt == nullptr) {
        VORN_LOG_ERR("add result summary to archive failed, param is NULL");
        return -1;
    }
    s32 ret = OArchiveStartObjOper(a, VORN_OP_RESULT_RECORD);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d) when add result summary to archive.", ret);
        return -1;
    }
    ret = OArchiveResultRecord(a, stmt, n, tables, dbId);
    if (ret != 0) {
        VORN_LOG_ERR("serialize archive failed (error code:%d) when add scan cloumn to archive.", ret);
        return -1;
    }
    return 0;
}

s32 IArchiveResultSummaryBlob(ARCHIVE_OBJ_S *a, u8 **blob, u32 *len)
{
    a->ops->getBlob(a, 38, blob, len);
    return a->ops->getLastError(a);
}

// Works on the archive deserialized from the blob of item 38. The outputs are written only on
// success.
s32 IArchiveResultSummary(ARCHIVE_OBJ_S *summary, VornResultColumn **columns, u32 *n)
{
    u64 opcode = 0;
    if (IArchiveStartObjOper(summary, &opcode) != 0 || opcode != VORN_OP_RESULT_COLUMN_NUM) {
        VORN_LOG_ERR("Get opCode failed.");
        return -1;
    }
    u32 count = 0;
    summary->ops->getUint32(summary, 33, &count);
    u32 records = 0;
    // The records include the count record itself, so a valid count is below their number: with 4
    // records at most 3 columns are accepted. This bounds the allocation below by what the archive
    // holds.
    if (summary->ops->getLastError(summary) != 0 || getArchiveObjOperNum(summary, &records) != 0 ||
        count >= records) {
        VORN_LOG_ERR("Get opCode failed.");
        return -1;
    }
    // With no columns one element is still allocated, so success gives a non-null array.
    auto *cols = (VornResultColumn *)allocVornMem((s32)(sizeof(VornResultColumn) * (count > 0 ? count : 1)));
    if (cols == nullptr) {
        VORN_LOG_ERR("colInfoBuff is null.");
        return -1;
    }
    for (u32 i = 0; i < count; i++) {
        if (IArchiveStartObjOper(summary, &opcode) != 0 || opcode != VORN_OP_RESULT_COLUMN_INFO) {
            VORN_LOG_ERR("Get opCode failed.");
            freeVornMemSub(cols);
            return -1;
        }
        char *schema = nullptr;
        char *name = nullptr;
        summary->ops->getString(summary, 36, &schema);
        summary->ops->getString(summary, 35, &name);
        summary->ops->getInt32(summary, 34, &cols[i].cellType);
        cols[i].schemaTable = schema;
        cols[i].columnName = name;
    }
    // The item reads in the loop are not checked one by one. The error is looked at here, before
    // the array is handed out.
    if (summary->ops->getLastError(summary) != 0) {
        freeVornMemSub(cols);
        return -1;
    }
    *columns = cols;
    *n = count;
    return 0;
}

// The caller must already have moved the archive to a row record with IArchiveStartObjOper, and
// the columns must come from the same result's summary.
s32 IArchiveResultRecord(VornResultContext *ctx)
{
    ARCHIVE_OBJ_S *a = ctx->archive;
    for (u32 i = 0; i < ctx->n; i++) {
        VornResultCell *cell = &ctx->cells[i];
        const VornResultColumn *col = &ctx->columns[i];
        memset(cell, 0, sizeof(*cell));
        // The archive item is read by this type, so it has to be set after the memset and before
        // getCellValFromItem.
        cell->value.type = (u32)col->cellType;
        getCellValFromItem(a, i, &cell->value);
        // The names are borrowed from the summary's columns, so the cells must not be used after
        // the summary archive is freed.
        cell->columnName = col->columnName;
        cell->columnNameLen = col->columnName != nullptr ? (u32)strlen(col->columnName) : 0;
        cell->schemaTable = col->schemaTable;
        cell->schemaTableLen = col->schemaTable != nullptr ? (u32)strlen(col->schemaTable) : 0;
        // Checked per cell, so reading stops at the first bad one and the cells after it are not
        // filled.
        if (a->ops->getLastError(a) != 0) {
            VORN_LOG_ERR("parse result record fail, parse cell from archive fail.");
            return -1;
        }
    }
    return 0;
}
