// The SQL of business rows and scans: the insert, update and delete of one
// keyed row, the record version of one row, and the scan and record-version
// queries. Names are checked and double-quoted; keys and values are bound.
#include <stdlib.h>
#include <string.h>

#include "platform/numeric.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sql_read_guard.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

// createSqlSet picks the statement by these values of setKind, and preProcSet tests the delete
// value again to choose how the key is bound, so a change here reaches both the text and the
// binding.
constexpr u64 kSetInsert = 8;
constexpr u64 kSetUpdate = 9;
constexpr u64 kSetDelete = 12;

// Stops at the first name that isSqlIdentifier refuses and logs it. Table and column names cannot
// be bound as parameters, so the builders pass them through here before quoting them into a text.
bool namesOk(std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (!isSqlIdentifier(n)) {
            VORN_LOG_WARN("VORN server refused sql name(%s).", n != nullptr ? n : "");
            return false;
        }
    }
    return true;
}

// Gives the name under which the table's description is looked up. It may differ from
// op.tableName, which is the name that goes into the SQL text, so the two must not be swapped.
const char *schemaNameOf(const RowOperation &op)
{
    return op.schemaTableName != nullptr ? op.schemaTableName : op.tableName;
}

// The description's key cell type and case flag; -1 when there is none.
s32 keyTypeOf(s32 dbId, const char *objName, u8 *caseSensitive)
{
    bool owned = false;
    PLOV_OBJ_DESC_S *desc = findTableDesc(dbId, objName, &owned);
    if (desc == nullptr) {
        VORN_LOG_WARN("vorn not find table(%s) in plov.", objName != nullptr ? objName : "");
        return -1;
    }
    s32 type = getObjectKeyTypeOfDesc(desc);
    if (caseSensitive != nullptr) {
        *caseSensitive = desc->caseSensitive;
    }
    // An owned description is freed here, so the type and the case flag are copied out first. One
    // that is not owned must be left alone.
    if (owned) {
        storagePeers().freeSchemaPlovObj(desc);
    }
    return type;
}

// Binds a key text by the key's cell type at a parameter.
s32 bindKey(sqlite3_stmt *stmt, int index, s32 keyType, const char *key, u32 keyLen, const char *table)
{
    // Refuses the -1 that keyTypeOf gives for a table without a description, so such a write fails
    // here instead of binding its key under a guessed type.
    if (keyType < 0 || keyType > 10) {
        VORN_LOG_WARN("bind param failed, unknown type:%d, table:%s", keyType, table);
        return -1;
    }
    s32 ret;
    if (keyType <= 3) {
        ret = sqlite3_bind_int64(stmt, index, ZULT_StrToS64(key));
    } else if (keyType == 8 || keyType == 9) {
        // SQLITE_STATIC makes SQLite keep the pointer and not a copy: the key's memory must stay
        // unchanged until the statement has run and is finalized or bound anew.
        ret = sqlite3_bind_text(stmt, index, key, (int)keyLen, SQLITE_STATIC);
    } else {
        // Unsigned keys are stored by their 64 bits, as SQLite integers are signed:
        // 18446744073709551615 is bound as -1. Lookups must use the same cast to find the row.
        ret = sqlite3_bind_int64(stmt, index, (sqlite3_int64)ZULT_StrToU64(key));
    }
    if (ret != SQLITE_OK) {
        VORN_LOG_WARN("VORN server bind sqlite insert sql text fail(ret=%d).", ret);
        return -1;
    }
    return 0;
}

// A keyLen of 0 means the length is not given and is measured with strlen; a null key becomes an
// empty text of length 0. The length serves text binds only: the numeric parsers get just the
// pointer, so the key must be terminated too.
const char *keyText(const RowOperation &op, u32 *len)
{
    *len = op.key != nullptr ? (op.keyLen != 0 ? op.keyLen : (u32)strlen(op.key)) : 0;
    return op.key != nullptr ? op.key : "";
}

// The column assignments of a row statement. Built by plain appends: this
// runs once per written row.
s32 appendAssignments(SqlExecContext *c, std::string *text)
{
    for (size_t i = 0; i < c->setColumns.size(); ++i) {
        if (!namesOk({c->setColumns[i].c_str()})) {
            VORN_LOG_WARN("VORN server parse set column fail, column string is too long.");
            return -1;
        }
        // Each parameter carries its column's position, which bindValues uses to find it again.
        // Columns a and b give "a"=:colValue0,"b"=:colValue1, with a comma at the end.
        text->append(1, '"').append(c->setColumns[i]).append("\"=:colValue").append(std::to_string(i)).append(1, ',');
    }
    // The last comma becomes the space that parts the assignments from WHERE, which the callers
    // append without a space of their own.
    if (!text->empty() && text->back() == ',') {
        text->back() = ' ';
    }
    // The size is that of the whole statement so far, including what the caller put in before the
    // assignments.
    if (text->size() >= VORN_SQL_TEXT_LEN) {
        VORN_LOG_WARN("VORN server parse set column fail, column string is too long.");
        return -1;
    }
    return 0;
}

// Writes a row whether or not its key exists, with two statements in one text. The first adds a
// row holding only the key and is ignored when the key is already there; the second then sets the
// columns in either case. Their order matters: an update run first would find no row for a new
// key.
s32 createSqlInsert(SqlExec *e, SqlExecContext *c)
{
    const std::string t = sqlIdent(c->pendingRowOp.tableName), k = sqlIdent(c->keyColumn);
    std::string text;
    text.reserve(256);
    text.append("INSERT OR IGNORE INTO ").append(t).append(1, '(').append(k).append(") VALUES(:keyValue);UPDATE ");
    text.append(t).append(" SET ");
    if (appendAssignments(c, &text) != 0) {
        return -1;
    }
    text.append("WHERE ").append(k).append(" = :keyValue;");
    return sqlTakeText(e, c, text);
}

// Changes an existing row only; a key that is not there updates nothing. The description is needed
// for its case flag: 1 compares the key by the column's own collation, another value adds COLLATE
// NOCASE, under which 'Ab' also matches 'AB' (ASCII letters only).
s32 createSqlUpdate(SqlExec *e, SqlExecContext *c)
{
    u8 caseSensitive = 0;
    if (keyTypeOf(c->dbId, schemaNameOf(c->pendingRowOp), &caseSensitive) < 0) {
        VORN_LOG_WARN("proc sensive of table(%s) in fail.", c->pendingRowOp.tableName);
        return -1;
    }
    const std::string t = sqlIdent(c->pendingRowOp.tableName), k = sqlIdent(c->keyColumn);
    std::string text;
    if (sqlAppend(&text, "UPDATE %s SET ", t.c_str()) != 0 || appendAssignments(c, &text) != 0 ||
        sqlAppend(&text, "WHERE %s = :keyValue%s", k.c_str(), caseSensitive == 1 ? ";" : " COLLATE NOCASE;") != 0) {
        VORN_LOG_WARN("VORN server parse set column fail, sql string is too long.");
        return -1;
    }
    return sqlTakeText(e, c, text);
}

// The key is a positional parameter here, not :keyValue as in the insert and update, so preProcSet
// binds it at index 1 in a branch of its own.
s32 createSqlDelete(SqlExec *e, SqlExecContext *c)
{
    return sqlText(e, c, "DELETE FROM %s WHERE %s = ?;", sqlIdent(c->pendingRowOp.tableName).c_str(),
                   sqlIdent(c->keyColumn).c_str());
}

// Finds each parameter by name, so setValues must be in the same order as setColumns: value 0 goes
// to :colValue0.
s32 bindValues(sqlite3_stmt *stmt, SqlExecContext *c)
{
    for (size_t i = 0; i < c->setValues.size(); ++i) {
        char name[32];
        snprintf(name, sizeof(name), ":colValue%zu", i);
        int index = sqlite3_bind_parameter_index(stmt, name);
        // Index 0 means this statement has no such parameter. That is normal for the first half of
        // an insert, which holds only :keyValue, so the value is skipped and not reported as a
        // failure.
        if (index == 0) {
            if (storageSqlTraceOn()) {
                VORN_LOG_DBG("There is no need to bind colValue When VORN Server bind value sql parameter %s.", name);
            }
            continue;
        }
        if (bindSqliteParam(stmt, index, &c->setValues[i].value) != 0) {
            VORN_LOG_WARN("VORN server bind sqlite sql param[%s] fail(error:%s).", name,
                          sqlite3_errmsg(sqlite3_db_handle(stmt)));
            return -1;
        }
    }
    return 0;
}

// The table list of a scan: checked names, quoted, separated by ",".
s32 getScanTblName(SqlExecContext *c, std::string *out)
{
    for (const auto &t : c->scanTables) {
        if (!namesOk({t.tableName.c_str()}) ||
            sqlAppend(out, "%s%s", out->empty() ? "" : ",", sqlIdent(t.tableName.c_str()).c_str()) != 0 ||
            out->size() >= 512) {
            VORN_LOG_WARN("VORN server parse scan table name fail, table string is too long.");
            return -1;
        }
        // Adds to the count already in the context and does not reset it, so building a second
        // text from the same context counts its tables again.
        c->tableCount++;
    }
    return 0;
}

}  // namespace

// Binds by the value's own cell type. Text and blobs are bound without a copy, so the buffers
// behind v must outlive the statement's run. Unsigned values above the signed range are stored as
// negative numbers with the same bits, and a reader has to cast them back. An unknown type binds
// nothing and returns -1.
s32 bindSqliteParam(sqlite3_stmt *stmt, int index, const VornValue *v)
{
    s32 ret;
    switch (v->type) {
    case VORN_CELL_S8:
    case VORN_CELL_S16:
    case VORN_CELL_S32:
    case VORN_CELL_S64:
        ret = sqlite3_bind_int64(stmt, index, v->value.s);
        break;
    case VORN_CELL_U8:
    case VORN_CELL_U16:
    case VORN_CELL_U32:
    case VORN_CELL_U64:
    case VORN_CELL_U64_EXT:
        ret = sqlite3_bind_int64(stmt, index, (sqlite3_int64)v->value.u);
        break;
    case VORN_CELL_STRING:
        ret = sqlite3_bind_text(stmt, index, v->value.str != nullptr ? v->value.str : "", (int)v->length, SQLITE_STATIC);
        break;
    case VORN_CELL_BLOB:
        ret = sqlite3_bind_blob(stmt, index, v->value.blob, (int)v->length, SQLITE_STATIC);
        break;
    default:
        VORN_LOG_WARN("bind param failed, unknown type:%d.", v->type);
        return -1;
    }
    return ret == SQLITE_OK ? 0 : -1;
}

s32 createSqlSet(SqlExec *e, void *, SqlExecContext *c)
{
    e->conn = c->conn;
    if (c->pendingRowOp.tableName == nullptr || !namesOk({c->pendingRowOp.tableName, c->keyColumn})) {
        return -1;
    }
    if (storageSqlTraceOn()) {
        VORN_LOG_DBG("set oper write disk table:%s oper:%llu key:%s.", c->pendingRowOp.tableName,
                     (unsigned long long)c->setKind, c->pendingRowOp.key != nullptr ? c->pendingRowOp.key : "");
    }
    // Kept so that preProcSet need not search for the description again for each statement of the
    // text. A -1 does not end the call here: preProcSet then repeats the lookup, while
    // createSqlUpdate fails by its own.
    c->setKeyType = keyTypeOf(c->dbId, schemaNameOf(c->pendingRowOp), nullptr);
    switch (c->setKind) {
    case kSetInsert:
        return createSqlInsert(e, c);
    case kSetUpdate:
        return createSqlUpdate(e, c);
    case kSetDelete:
        return createSqlDelete(e, c);
    default:
        // Another kind of operation leaves an empty text and counts as success.
        e->sql[0] = '\0';
        return 0;
    }
}

// Binds one prepared statement of the text that createSqlSet built. An insert's text holds two
// statements with separate parameters, so each needs its own call.
s32 preProcSet(sqlite3_stmt *stmt, SqlExecContext *c)
{
    const RowOperation &op = c->pendingRowOp;
    s32 keyType = c->setKeyType >= 0 ? c->setKeyType : keyTypeOf(c->dbId, schemaNameOf(op), nullptr);
    u32 keyLen = 0;
    const char *key = keyText(op, &keyLen);
    if (c->setKind == kSetDelete) {
        // A U64 key must be bound as the integer it was stored as. Bound as the text
        // 18446744073709551615 it would not match the stored -1. Keys of other types are bound as
        // text, and for a numeric column SQLite's affinity rules convert that text before
        // comparing.
        if (keyType == VORN_CELL_U64) {
            u64 v = ZULT_StrToU64(key);
            VORN_LOG_DBG("delete key:uint64Value=%llu,int64Value=%lld,key=%s", (unsigned long long)v, (long long)v, key);
            return sqlite3_bind_int64(stmt, 1, (sqlite3_int64)v) == SQLITE_OK ? 0 : -1;
        }
        return sqlite3_bind_text(stmt, 1, key, (int)keyLen, SQLITE_STATIC) == SQLITE_OK ? 0 : -1;
    }
    int keyIndex = sqlite3_bind_parameter_index(stmt, ":keyValue");
    // A statement without :keyValue is accepted, and its column values are still bound below.
    if (keyIndex == 0) {
        if (storageSqlTraceOn()) {
            VORN_LOG_INFO("There is no need to bind colValue When VORN Server bind insert sql parameter.");
        }
    } else if (bindKey(stmt, keyIndex, keyType, key, keyLen, op.tableName) != 0) {
        VORN_LOG_WARN("bind key failed");
        return -1;
    }
    if (bindValues(stmt, c) != 0) {
        VORN_LOG_WARN("bind value faild");
        return -1;
    }
    return 0;
}

// Builds the update of one version cell from an archive. The decoded operation stays in
// c->curRowOp, from which preProcUpdateTblVersion takes the version and key, so this must run
// first on the same context.
s32 createSqlUpdateTblVersion(SqlExec *e, void *input, SqlExecContext *c)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(input);
    if (archive == nullptr || getSetOpFromArch(archive, &c->curRowOp) != 0 || c->curRowOp.tableName == nullptr) {
        VORN_LOG_WARN("%s", "");
        return -1;
    }
    const RowOperation &op = c->curRowOp;
    bool owned = false;
    PLOV_OBJ_DESC_S *desc = findTableDesc(c->dbId, schemaNameOf(op), &owned);
    if (desc == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NOT find dbid:%d, table:%s info in schema.", c->dbId, schemaNameOf(op));
        return -1;
    }
    // Copied into a string because the description may be freed just below, while the name is
    // still needed for the check and the text.
    std::string keyColumn = desc->keyName;
    if (owned) {
        storagePeers().freeSchemaPlovObj(desc);
    }
    if (!namesOk({op.tableName, op.columnName, keyColumn.c_str()})) {
        return -1;
    }
    // The version and the key are bound (preProcUpdateTblVersion).
    return sqlText(e, c, "UPDATE %s SET %s = ? WHERE %s = ?;", sqlIdent(op.tableName).c_str(),
                   sqlIdent(op.columnName).c_str(), sqlIdent(keyColumn.c_str()).c_str());
}

s32 preProcUpdateTblVersion(sqlite3_stmt *stmt, SqlExecContext *c)
{
    const RowOperation &op = c->curRowOp;
    s32 keyType = keyTypeOf(c->dbId, schemaNameOf(op), nullptr);
    u32 keyLen = 0;
    const char *key = keyText(op, &keyLen);
    if (keyType == VORN_CELL_U64) {
        u64 v = ZULT_StrToU64(key);
        VORN_LOG_WARN("updateversion key:uint64Value=%llu,int64Value=%lld,key=%s", (unsigned long long)v, (long long)v,
                      key);
    }
    // The parameters follow the order of the text: the version is 1, the key 2. A key type of -1
    // makes bindKey refuse the statement.
    if (sqlite3_bind_int64(stmt, 1, (sqlite3_int64)op.value.value.u) != SQLITE_OK ||
        bindKey(stmt, 2, keyType, key, keyLen, op.tableName) != 0) {
        return -1;
    }
    return 0;
}

// Joins clause texts already prepared in the context; an unused clause is empty and leaves only
// spaces. joinText comes after whereText, so it must be valid SQL in that place.
s32 createSqlScan(SqlExec *e, void *, SqlExecContext *c)
{
    std::string tables;
    if (getScanTblName(c, &tables) != 0) {
        VORN_LOG_WARN("Create sql scan fail.");
        return -1;
    }
    // No limit means the default; a limit above the largest is cut to it, in
    // the text and in the count that sizes the result archive.
    if (c->limitText[0] == '\0') {
        c->rowLimit = VORN_SCAN_DEFAULT_LIMIT;
        snprintf(c->limitText, sizeof(c->limitText), "LIMIT %d", (int)VORN_SCAN_DEFAULT_LIMIT);
    } else if (c->rowLimit > VORN_SCAN_ROW_LIMIT_MAX) {
        c->rowLimit = VORN_SCAN_ROW_LIMIT_MAX;
        snprintf(c->limitText, sizeof(c->limitText), "LIMIT %u", VORN_SCAN_ROW_LIMIT_MAX);
    }
    if (c->aggregationCount == 0) {
        return sqlText(e, c, "SELECT %s %s FROM %s %s %s %s %s %s;", c->distinctText, c->columnText, tables.c_str(),
                       c->whereText, c->joinText, c->orderText, c->limitText, c->offsetText);
    }
    // Plain columns beside aggregates need a GROUP BY over those same columns. columnText is used
    // in both places and no comma is added between it and aggregationText, so the comma has to
    // come with aggregationText: one at the end of columnText would break the GROUP BY.
    if (c->columnCount != 0) {
        return sqlText(e, c, "SELECT %s %s %s FROM %s %s %s GROUP BY %s %s %s %s;", c->distinctText, c->columnText,
                       c->aggregationText, tables.c_str(), c->whereText, c->joinText, c->columnText, c->orderText,
                       c->limitText, c->offsetText);
    }
    // With aggregates alone there is nothing to group by, and the whole selection gives a single
    // row.
    return sqlText(e, c, "SELECT %s %s %s FROM %s %s %s %s %s %s;", c->distinctText, c->columnText, c->aggregationText,
                   tables.c_str(), c->whereText, c->joinText, c->orderText, c->limitText, c->offsetText);
}

// The scan's parameters are positional and SQLite counts them from 1, so scanValues must follow
// the order of the placeholders in the text: element 0 is parameter 1.
s32 bindScanValues(sqlite3_stmt *stmt, SqlExecContext *c)
{
    for (size_t i = 0; i < c->scanValues.size(); ++i) {
        const VornValue &v = c->scanValues[i].value;
        if (v.type > VORN_CELL_TYPE_MAX) {
            VORN_LOG_WARN("VORN server bind sqlite param failed, unknown vorn type(%d).", v.type);
            return -1;
        }
        if (bindSqliteParam(stmt, (int)i + 1, &v) != 0) {
            VORN_LOG_WARN("VORN server bind sqlite scan param failed, ret=%d", -1);
            return -1;
        }
    }
    return 0;
}

// Prepares the answer before the first row is stepped: the archive is created, its summary written
// and the parameters bound. Until it is stored in c->result the archive belongs to this function,
// and each failure after its creation frees it.
s32 preProcScan(sqlite3_stmt *stmt, SqlExecContext *c)
{
    int n = sqlite3_column_count(stmt);
    if (n > (int)VORN_SCAN_RESULT_COLUMNS_MAX) {
        VORN_LOG_WARN("Reslut column num is too large %d.", n);
        return -1;
    }
    u32 limit = c->rowLimit > VORN_SCAN_ROW_LIMIT_MAX ? VORN_SCAN_ROW_LIMIT_MAX : c->rowLimit;
    // One record more than the row limit, for the summary that goes in ahead of the rows: a limit
    // of 100 makes room for 101.
    ARCHIVE_OBJ_S *archive = createArchiveObjWithRecordNum(limit + 1);
    if (archive == nullptr) {
        VORN_LOG_WARN("create archive failed when return result of sql exec.");
        return -1;
    }
    std::vector<ScanTblEntry> entries = scanTblEntries(c);
    ScanTblList list{entries.data(), (u32)entries.size()};
    if (addResultSummaryToArch(archive, stmt, n, &list, c->dbId) != 0) {
        VORN_LOG_WARN("add result summary to archive fail when return result of sql exec.");
        freeArchiveObj(archive);
        return -1;
    }
    if (bindScanValues(stmt, c) != 0) {
        freeArchiveObj(archive);
        return -1;
    }
    c->resultColumnCount = (u32)n;
    c->answerBytes = 0;
    c->result = archive;
    return 0;
}

namespace {

// What one row adds to a scan's answer: its text and blob bytes, 8 for any
// other cell. Read by type, so no value is converted on its way.
u64 scanRowBytes(sqlite3_stmt *stmt, u32 columns)
{
    u64 bytes = 0;
    for (u32 i = 0; i < columns; ++i) {
        int type = sqlite3_column_type(stmt, (int)i);
        // A text or blob counts 8 on top of its bytes, so even empty ones add up. A row with a
        // 5-byte text, an integer and a NULL counts 13 + 8 + 8 = 29.
        bytes += type == SQLITE_TEXT || type == SQLITE_BLOB ? (u64)sqlite3_column_bytes(stmt, (int)i) + 8 : 8;
    }
    return bytes;
}

}  // namespace

// Runs once for each row, after preProcScan has set c->result. On a failure it frees the archive
// and clears the pointer, so nobody frees it twice and a further call returns -1.
s32 procResultScan(sqlite3_stmt *stmt, SqlExecContext *c)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(c->result);
    if (archive == nullptr) {
        return -1;
    }
    // The column types are noted from the first row only.
    if (!c->columnTypesKnown) {
        for (u32 i = 0; i < c->resultColumnCount; ++i) {
            c->resultColumnTypes[i] = (u32)sqlite3_column_type(stmt, (int)i);
        }
        c->columnTypesKnown = 1;
    }
    c->answerBytes += scanRowBytes(stmt, c->resultColumnCount);
    // Checked before the row is added, so the row that passes the bound is never copied into the
    // archive. With one 1 MiB text per row, 15 rows count 15728760 bytes and the 16th brings
    // 16777344, above 16777216, and stops the scan.
    if (c->answerBytes > VORN_CLIENT_SCAN_ANSWER_MAX) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server stopped a client's scan: its answer passed %llu bytes.",
                       (unsigned long long)VORN_CLIENT_SCAN_ANSWER_MAX);
        freeArchiveObj(archive);
        c->result = nullptr;
        return SQLITE_TOOBIG;
    }
    // Each cell is typed by its own value (a NULL in the first row must not
    // decide the type of the rows after it).
    std::vector<ScanTblEntry> entries = scanTblEntries(c);
    ScanTblList list{entries.data(), (u32)entries.size()};
    if (addResultRecordToArch(archive, stmt, (s32)c->resultColumnCount, &list, c->dbId) != 0) {
        VORN_LOG_WARN("add result to archive fail when return result of sql exec.");
        freeArchiveObj(archive);
        c->result = nullptr;
        return -1;
    }
    return 0;
}

// columnText must select the key first and the version second, as procResultQueryRecordVersion
// reads them by position. No limit is added, so every matching row becomes a list entry.
s32 createSqlQueryRecordVersion(SqlExec *e, void *, SqlExecContext *c)
{
    std::string tables;
    if (getScanTblName(c, &tables) != 0) {
        VORN_LOG_WARN("Get record version fail.");
        return -1;
    }
    return sqlText(e, c, "SELECT %s FROM %s %s;", c->columnText, tables.c_str(), c->whereText);
}

s32 procResultQueryRecordVersion(sqlite3_stmt *stmt, SqlExecContext *c)
{
    if (sqlite3_column_count(stmt) == 0) {
        return 0;
    }
    auto *list = static_cast<SqlRecordVersionList *>(c->result);
    // SQLite owns this text and may drop it at the next step, so it is copied into the entry
    // below.
    const char *key = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    if (list == nullptr || key == nullptr) {
        return -1;
    }
    // Zeroed memory leaves next null, which ends the list at the new entry.
    auto *entry = static_cast<SqlRecordVersion *>(calloc(1, sizeof(SqlRecordVersion)));
    if (entry == nullptr) {
        VORN_LOG_WARN("Allocate memory for data item failed.");
        return -1;
    }
    entry->version = sqlite3_column_int64(stmt, 1);
    // A key longer than the entry's array is cut to fit and stays terminated.
    snprintf(entry->key, sizeof(entry->key), "%s", key);
    // Appending at the tail keeps the entries in the order the query returned them.
    if (list->last != nullptr) {
        list->last->next = entry;
    } else {
        list->first = entry;
    }
    list->last = entry;
    return 0;
}

// Frees the entries but not the list itself, which must not be null. Both ends are reset, so the
// list can be filled again or freed a second time without harm.
void freeSqlRecordVersionList(SqlRecordVersionList *list)
{
    SqlRecordVersion *e = list->first;
    while (e != nullptr) {
        SqlRecordVersion *next = e->next;
        free(e);
        e = next;
    }
    list->first = list->last = nullptr;
}
