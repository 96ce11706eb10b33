/*
 * Gathers the column writes of a request in the SQL context until they can run as one statement.
 * An insert, update or delete is read into curRowOp, checked, compared with the staged record and
 * then added, after a flush if IsNextSetOper asks for one. setInfoSaved tells whether a record is
 * staged and steers both the comparison and the flush. The caller has to finish with
 * execSqliteSet, or the last record stays unwritten.
 */
#include "server/storage/sql/set_parse.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "outside/objdesc/objdesc.h"
#include "platform/sql_name.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/sql/check_fields.h"
#include "server/storage/sql/table_desc.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

// The description of a written table, by the rule every reader follows.
class WrittenTableDesc : public VornTableDesc {
public:
    WrittenTableDesc(s32 dbId, const char *schema)
        : VornTableDesc(dbId, schema, storagePeers().schemaPlovObj, storagePeers().freeSchemaPlovObj)
    {
    }
};

constexpr u32 kNameCompareLen = 512;
constexpr u32 kInsertFixed = 74;
constexpr u32 kUpdateFixed = 46;

bool isMergeKind(u64 kind)
{
    return kind == VORN_SET_KIND_INSERT || kind == VORN_SET_KIND_UPDATE || kind == VORN_SET_KIND_DELETE;
}

size_t textLen(const char *text) { return text == nullptr ? 0 : strnlen(text, kNameCompareLen); }

bool sameText(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        // Two nulls match, but a null and an empty string count as different keys.
        return a == b;
    }
    return strncmp(a, b, kNameCompareLen) == 0;
}

// The tag of one column in the statement: "=:colValue<index>,".
size_t tagLen(u32 index) { return std::string("=:colValue" + std::to_string(index) + ",").size(); }

const char *schemaNameOf(const RowOperation &op)
{
    return op.schemaTableName != nullptr && op.schemaTableName[0] != '\0' ? op.schemaTableName : op.tableName;
}

// The names, key and value of the operation just read, by the rule
// admission applied: a refusal here is the same on every copy.
s32 checkCurRowOp(const SqlExecContext *context, u64 opCode)
{
    const RowOperation &op = context->curRowOp;
    bool isRowOp = opCode == VORN_OP_INSERT || opCode == VORN_OP_UPDATE || opCode == VORN_OP_DELETE;
    const char *schema = schemaNameOf(op);
    WrittenTableDesc desc(context->dbId, isRowOp ? schema : nullptr);
    return checkRowOpFields(desc.get(), op, opCode, nullptr, 0, context->serverOwnWrite);
}

s32 parseSetOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context, u64 kind, u64 opCode)
{
    if (archive == nullptr || context == nullptr ||
        tryGetSetOpFromArch(archive, &context->curRowOp, nullptr, nullptr, nullptr) != 0) {
        VORN_LOG_WARN("get set op from arch failed");
        return -1;
    }
    // The check comes before any flush or staging, so a refused operation leaves the staged record
    // as it was. Its code reaches the caller unchanged instead of becoming -1.
    s32 ret = checkCurRowOp(context, opCode);
    if (ret != 0) {
        return ret;
    }
    // Must be set before the calls below: IsNextSetOper compares it with setKind, and
    // addSetInfoToContext copies it there when it opens a new record.
    context->nextSetKind = kind;
    if (IsNextSetOper(context) && flushPendingSetOper(context) != 0) {
        return -1;
    }
    return addSetInfoToContext(context);
}

}  // namespace

bool IsNextSetOper(const SqlExecContext *context)
{
    if (context->setInfoSaved == 0) {
        return false;
    }
    const RowOperation &cur = context->curRowOp;
    const RowOperation &pending = context->pendingRowOp;
    // Table names match whatever their ASCII case, but keys must match exactly: CFG_NODE joins
    // cfg_node, whereas key a does not join key A.
    if (context->setKind != context->nextSetKind || !isSameSqlName(cur.tableName, pending.tableName, kNameCompareLen) ||
        !sameText(cur.key, pending.key)) {
        return true;
    }
    size_t estimate = context->setColumnTextLen;
    size_t column = textLen(cur.columnName) + tagLen((u32)context->setColumns.size());
    if (context->setKind == VORN_SET_KIND_INSERT) {
        // With table cfg_node (8), key column node_name (9) and new column site (4, tag 12) this
        // adds 16 + 18 + 16 + 74 = 124, so the pending insert runs first once setColumnTextLen
        // reaches 3972.
        estimate += 2 * textLen(pending.tableName) + 2 * strlen(context->keyColumn) + column + kInsertFixed;
    } else if (context->setKind == VORN_SET_KIND_UPDATE) {
        estimate += textLen(pending.tableName) + column + strlen(context->keyColumn) + kUpdateFixed;
    }
    if (estimate >= VORN_SET_SQL_LIMIT) {
        VORN_LOG_INFO("sqlStr is too long, len=%d colNum=%d.", (int)estimate, (int)context->setColumns.size());
        return true;
    }
    return false;
}

s32 flushPendingSetOper(SqlExecContext *context)
{
    // With nothing staged, or a table kind in setKind, this succeeds without running anything, so
    // callers need not test first.
    if (context->setInfoSaved == 0 || !isMergeKind(context->setKind)) {
        return 0;
    }
    s32 ret = execSqliteCmd(SQL_SET, nullptr, context);
    if (ret != 0) {
        VORN_LOG_WARN("exec set op failed, ret:%d", ret);
        return -1;
    }
    // Cleared only after success, because the command works from these fields. After a failure the
    // record stays staged, and a later flush would run it again.
    context->setInfoSaved = 0;
    context->setColumns.clear();
    context->setValues.clear();
    context->setColumnTextLen = 0;
    return 0;
}

s32 addSetInfoToContext(SqlExecContext *context)
{
    const RowOperation &cur = context->curRowOp;
    if (context->setInfoSaved == 0) {
        const char *schema = schemaNameOf(cur);
        WrittenTableDesc written(context->dbId, schema);
        PLOV_OBJ_DESC_S *desc = written.get();
        if (desc == nullptr) {
            VORN_LOG_WARN("VORN_SCHEMA:NOT find dbid:%d, table:%s info in schema.", context->dbId,
                          schema != nullptr ? schema : "");
            return -1;
        }
        // This copies pointers, not text: the table name and key still lie in the archive, which
        // must therefore outlive the flush.
        context->pendingRowOp = cur;
        context->setInfoSaved = 1;
        context->setKind = context->nextSetKind;
        context->setColumns.clear();
        context->setValues.clear();
        context->setColumnTextLen = 0;
        // Copied because written ends with this block, while later operations and the length
        // estimate still need the key name.
        snprintf(context->keyColumn, sizeof(context->keyColumn), "%s", desc->keyName);
    }
    // The row is addressed by the operation's key, so a value given for the key column is dropped.
    // The record is already staged by now, so a delete that names only its key column still runs.
    if (cur.columnName == nullptr || cur.columnName[0] == '\0' || isSameSqlName(cur.columnName, context->keyColumn)) {
        VORN_LOG_DBG("key column no need to save again.");
        return 0;
    }
    u32 index = (u32)context->setColumns.size();
    context->setColumnTextLen += (u32)(textLen(cur.columnName) + tagLen(index));
    context->setColumns.emplace_back(cur.columnName);
    // Kept in step with setColumns, so the same position in both belongs to one column. Unlike the
    // names in pendingRowOp, text and blob bytes are copied here.
    context->setValues.emplace_back(cur.value);
    return 0;
}

s32 parseInsertOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return parseSetOper(archive, context, VORN_SET_KIND_INSERT, VORN_OP_INSERT);
}

s32 parseUpdateOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return parseSetOper(archive, context, VORN_SET_KIND_UPDATE, VORN_OP_UPDATE);
}

s32 parseDeleteOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return parseSetOper(archive, context, VORN_SET_KIND_DELETE, VORN_OP_DELETE);
}

s32 execSqliteSet(ARCHIVE_OBJ_S *, SqlExecContext *context)
{
    return context == nullptr ? -1 : flushPendingSetOper(context);
}

namespace {

s32 tableOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context, u64 kind, u64 cmd, u64 opCode)
{
    if (context == nullptr || flushPendingSetOper(context) != 0) {
        return -1;
    }
    RowOperation op{};
    if (archive != nullptr && tryGetSetOpFromArch(archive, &op, nullptr, nullptr, nullptr) == 0) {
        context->curRowOp = op;
        s32 ret = checkCurRowOp(context, opCode);
        if (ret != 0) {
            return ret;
        }
    }
    // With setInfoSaved at 0, the next row operation opens a new record and looks up its own
    // description, and a close straight after finds nothing to run.
    context->setKind = kind;
    context->setInfoSaved = 0;
    return execSqliteCmd(cmd, archive, context);
}

}  // namespace

s32 createTableOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return tableOper(archive, context, VORN_SET_KIND_CREATE_TABLE, SQL_CREATE_TABLE, VORN_OP_CREATE_TABLE);
}

s32 deleteTableOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return tableOper(archive, context, VORN_SET_KIND_DELETE_TABLE, SQL_DELETE_TABLE, VORN_OP_DELETE_TABLE);
}

s32 updateRecordVersion(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    // Read into a local, so this function itself leaves curRowOp and the staged record alone.
    RowOperation op{};
    if (archive == nullptr || context == nullptr || tryGetSetOpFromArch(archive, &op, nullptr, nullptr, nullptr) != 0) {
        VORN_LOG_WARN("get set op from arch failed");
        return -1;
    }
    s32 ret = checkRowOpFields(nullptr, op, VORN_OP_SET_VERSION, nullptr, 0);
    return ret != 0 ? ret : execSqliteCmd(SQL_UPDATE_TBL_VERSION, archive, context);
}
