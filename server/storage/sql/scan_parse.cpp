/*
 * Turns the scan objects of a request archive into SQL fragments, one object per call, gathered in
 * a shared SqlExecContext. A call reads its object, checks the names in it, appends to a bounded
 * text and, for most kinds, raises a counter that decides whether the next fragment starts with a
 * keyword or a separator. Compared values stay out of the text: a condition writes one ? and
 * queues its value in scanValues, so both must keep the same order. A failed call can leave tables
 * or partial text behind, so staging has to stop there.
 */
#include "server/storage/sql/scan_parse.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/sql_name.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/sql/scan_condition.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_peers.h"
#include "server/storage/storage_log.h"

namespace {

// Largest text a 2048-byte staging field holds.
constexpr size_t kTextMax = VORN_SCAN_TEXT_LEN - 1;
// The matching limit for the shorter order text, again with one byte kept for the terminator.
constexpr size_t kShortMax = VORN_SCAN_SHORT_TEXT_LEN - 1;

struct CompareText {
    u32 op;
    const char *text;
};
// Each text holds exactly one ?, because parseWhere queues exactly one value per condition.
// CONTAINS adds its outer wildcards in SQL, so the bound value carries only the text searched for.
const CompareText kCompareTexts[] = {
    {VORN_SCAN_LT, "<?"},
    {VORN_SCAN_LE, "<=?"},
    {VORN_SCAN_EQ, "=?"},
    {VORN_SCAN_GT, ">?"},
    {VORN_SCAN_GE, ">=?"},
    {VORN_SCAN_NE, "!=?"},
    {VORN_SCAN_CONTAINS, " LIKE '%'||?||'%' ESCAPE '/'"},
};

// The escape character of the "contains" comparison's LIKE.
constexpr u8 kLikeEscape = '/';

// Gives null for a code without a row, which parseWhere turns into a failure before it changes the
// where text.
const char *compareText(u32 op)
{
    for (const CompareText &row : kCompareTexts) {
        if (row.op == op) {
            return row.text;
        }
    }
    return nullptr;
}

// Appends when the text then still fits within max characters.
bool append(char *text, size_t max, const std::string &piece)
{
    // The piece goes in whole or not at all, so a failed call leaves the text as it was. With max
    // 2047, a text of 2029 characters takes a piece of 18 but not one of 19.
    size_t len = strlen(text);
    if (len + piece.size() > max) {
        return false;
    }
    memcpy(text + len, piece.data(), piece.size());
    text[len + piece.size()] = '\0';
    return true;
}

// The schema table of the current object (item 15), or the table itself.
std::string schemaOf(ARCHIVE_OBJ_S *archive, const char *table)
{
    // The table must not be null here, since the fallback builds a std::string from it.
    char *schema = nullptr;
    if (getTableSchemaFromArch(archive, &schema) == 0 && schema != nullptr) {
        return schema;
    }
    // A schema name is optional, so the failed read must not stay behind as an error of the
    // archive.
    archive->ops->clearLastError(archive);
    return table;
}

bool namesOk(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (!isScanIdentifier(name)) {
            VORN_LOG_WARN("VORN server parse scan fail, name(%s) is not allowed.", name == nullptr ? "" : name);
            return false;
        }
    }
    return true;
}

// The comparison that follows a sign guard orders a u64 column as unsigned,
// since SQLite holds it as a signed 64-bit integer.
std::string signGuard(const std::string &term, u32 op, const VornValue &value)
{
    // Equality and inequality need no guard: they give the same answer whether the 64 bits are
    // read as signed or unsigned.
    if (value.type != VORN_CELL_U64 || (op != VORN_SCAN_LT && op != VORN_SCAN_LE && op != VORN_SCAN_GT &&
                                        op != VORN_SCAN_GE)) {
        return "";
    }
    bool below = op == VORN_SCAN_LT || op == VORN_SCAN_LE;
    // A negative signed reading means the value is 2^63 or more. A column that reads as
    // non-negative is then smaller, and one that reads as negative compares correctly as it is:
    // less than 2^63+5 gives t.c >= 0 OR t.c<?.
    if (value.value.s < 0) {
        return term + (below ? " >= 0 OR " : " < 0 AND ");
    }
    // Below 2^63 a column that reads as negative is the larger one: greater than 5 gives t.c < 0
    // OR t.c>?, at most 5 gives t.c >= 0 AND t.c<=?.
    return term + (below ? " >= 0 AND " : " < 0 OR ");
}

// The bound value of a "contains" condition matches as a literal substring:
// its LIKE wildcards and the escape character itself are escaped.
VornOwnedValue containsLiteral(const VornValue &value)
{
    VornOwnedValue owned(value);
    if (value.type != VORN_CELL_STRING && value.type != VORN_CELL_BLOB) {
        return owned;
    }
    std::vector<u8> escaped;
    // Twice the size covers a value in which every byte needs an escape.
    escaped.reserve(owned.bytes.size() * 2);
    for (u32 i = 0; i < value.length; ++i) {
        u8 c = owned.bytes[i];
        // The escape character is included, or a / in the value would act on the character after
        // it. As an example, 50%_a becomes 50/%/_a.
        if (c == '%' || c == '_' || c == kLikeEscape) {
            escaped.push_back(kLikeEscape);
        }
        escaped.push_back(c);
    }
    // The length is taken before the terminator is added, so the terminator is not counted: the 5
    // bytes of the example become 7.
    owned.value.length = (u32)escaped.size();
    escaped.push_back(0);
    owned.bytes = std::move(escaped);
    // The value points into bytes, so its pointer is set only after the new buffer has been moved
    // in; one into the replaced buffer would dangle.
    if (value.type == VORN_CELL_STRING) {
        owned.value.value.str = reinterpret_cast<const char *>(owned.bytes.data());
    } else {
        owned.value.value.blob = owned.bytes.data();
    }
    return owned;
}

s32 parseWhere(ARCHIVE_OBJ_S *archive, SqlExecContext *context, bool noCase)
{
    char *table = nullptr;
    char *column = nullptr;
    // No row of kCompareTexts has the code 7, so an operator that was never set is refused.
    u32 op = 7;
    VornValue value {};
    if (IArchiveScanWhere(archive, &table, &column, &op, &value) != 0) {
        VORN_LOG_WARN("VORN server parse scan where fail, get where from archive fail.");
        return -1;
    }
    // The name check has to come first: it stops a null table before schemaOf uses it.
    if (!namesOk({table, column}) || addTblToContext(context, table, schemaOf(archive, table).c_str()) != 0) {
        return -1;
    }
    const char *opText = compareText(op);
    if (opText == nullptr) {
        VORN_LOG_WARN("undefine VORN logic operation.");
        return -1;
    }
    char *text = context->whereText;
    std::string term = std::string(table) + "." + column;
    std::string piece = context->whereCount == 0 ? " WHERE " : " AND ";
    // The parentheses keep an OR of the sign guard inside this condition. Without them, a=? AND c
    // < 0 OR c>? would accept rows that fail the first comparison.
    piece += " (" + signGuard(term, op, value) + term + opText + (noCase ? " COLLATE NOCASE " : "") + " )";
    if (!append(text, kTextMax, piece)) {
        VORN_LOG_WARN("VORN server parse scan where fail, where string is too long.");
        return -1;
    }
    // Queued only once its ? is in the text, so a condition that does not fit leaves no stray
    // value to shift the later parameters.
    if (op == VORN_SCAN_CONTAINS) {
        context->scanValues.push_back(containsLiteral(value));
    } else {
        context->scanValues.emplace_back(value);
    }
    context->whereCount++;
    return 0;
}

}  // namespace

bool isScanIdentifier(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        char c = *p;
        // The ranges are written out, so only ASCII passes, whatever the locale. Dots, quotes and
        // spaces must fail because the fragments use names unquoted: t.a would read as a table and
        // a column.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

s32 addTblToContext(SqlExecContext *context, const char *tableName, const char *schemaName)
{
    if (context == nullptr || tableName == nullptr) {
        return -1;
    }
    // One table named in two ASCII cases is one table to SQLite: listed
    // twice, the statement would name it twice and its columns ambiguously.
    for (const ScanTableName &entry : context->scanTables) {
        // A repeat counts as success and keeps the first spelling and schema name; the later ones
        // are dropped.
        if (isSameSqlName(entry.tableName.c_str(), tableName)) {
            return 0;
        }
    }
    context->scanTables.push_back({tableName, schemaName != nullptr ? schemaName : tableName});
    return 0;
}

s32 parseScanColumn(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    char *table = nullptr;
    char *column = nullptr;
    if (IArchiveScanColumn(archive, &table, &column) != 0) {
        VORN_LOG_WARN("VORN server parse scan column fail, get column from archive fail.");
        return -1;
    }
    if (!namesOk({table, column}) || addTblToContext(context, table, schemaOf(archive, table).c_str()) != 0) {
        return -1;
    }
    // The comma goes in front, so the text does not end in one: t.a first, then t.a,u.b.
    std::string piece = std::string(context->columnCount != 0 ? "," : "") + table + "." + column;
    if (!append(context->columnText, kTextMax, piece)) {
        VORN_LOG_WARN("VORN server parse scan column fail, column string is too long.");
        return -1;
    }
    context->columnCount++;
    return 0;
}

s32 parseScanAllColumn(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    char *table = nullptr;
    if (IArchiveScanAllColumn(archive, &table) != 0) {
        VORN_LOG_WARN("VORN server parse scan column fail, get column from archive fail.");
        return -1;
    }
    // Null is kept away from schemaOf here, and namesOk then refuses it.
    std::string schema = table != nullptr ? schemaOf(archive, table) : "";
    if (!namesOk({table}) || addTblToContext(context, table, schema.c_str()) != 0) {
        return -1;
    }
    // The separator is appended separately because the columns below carry their comma behind
    // them. For columns a and b the text becomes t.a,t.b,t.vorn_resverved_version.
    if (context->columnCount != 0 && !append(context->columnText, kTextMax, ",")) {
        VORN_LOG_WARN("VORN server parse scan column fail, column string is too long.");
        return -1;
    }
    bool owned = false;
    // The lookup uses the schema name, while the columns are written under the table name of the
    // request. The owned flag tells whether the description must be freed here.
    PLOV_OBJ_DESC_S *desc = findTableDesc(context->dbId, schema.c_str(), &owned);
    if (desc == nullptr) {
        VORN_LOG_WARN("get table info from plov failed, table name(%s) is not exist.", schema.c_str());
        return -1;
    }
    s32 ret = 0;
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    // The step to the next attribute sits in the loop header so that continue takes it too.
    for (u32 i = 0; i < desc->attrNum && ret == 0; ++i, attr = getNextAttrDesc(desc, attr)) {
        if (attr->type == PLOV_ATTR_TYPE_NO_COLUMN) {
            continue;
        }
        const char *name = attr->attrName[0] != '\0' ? attr->attrName : attr->aliasName;
        // Names from a description built of schema rows are checked like any.
        if (!namesOk({name}) || !append(context->columnText, kTextMax, std::string(table) + "." + name + ",")) {
            VORN_LOG_WARN("VORN server parse scan column fail, column string is too long, length(%u).",
                          (unsigned)strlen(context->columnText));
            ret = -1;
        } else {
            context->columnCount++;
        }
    }
    // Freed before the result is examined, so a failed column releases the description as well.
    if (owned) {
        storagePeers().freeSchemaPlovObj(desc);
    }
    // Goes last and without a comma, which completes the list the loop left ending in one.
    if (ret != 0 || !append(context->columnText, kTextMax, std::string(table) + ".vorn_resverved_version")) {
        VORN_LOG_WARN("VORN server parse scan column fail, column string is too long.");
        return -1;
    }
    context->columnCount++;
    return 0;
}

s32 parseScanWhere(ARCHIVE_OBJ_S *archive, SqlExecContext *context) { return parseWhere(archive, context, false); }

s32 parseScanWhereNoCase(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    return parseWhere(archive, context, true);
}

s32 parseScanSimpleWhere(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    char *text = nullptr;
    // This text brings its own WHERE, so it is accepted only while whereText is empty. Conditions
    // staged later follow it with AND.
    if (IArchiveScanSimpleWhere(archive, &text) != 0 || text == nullptr || context->whereText[0] != '\0') {
        VORN_LOG_WARN("VORN server parse scan all where fail.");
        return -1;
    }
    // The text runs later only as one read-only statement (SQL command 7);
    // it must also stay inside the parenthesis it is put in and hold no
    // query of its own.
    if (!isContainedCondition(text)) {
        VORN_LOG_WARN("VORN server parse scan all where fail, condition leaves its clause or holds a query.");
        return VORN_ERR_REQ_REFUSED;
    }
    // The wrapper takes 8 characters, which leaves 2039 for the condition. Its parentheses keep an
    // OR in the text from mixing with later AND terms.
    if (!append(context->whereText, kTextMax, std::string("WHERE (") + text + ")")) {
        VORN_LOG_WARN("VORN server parse scan all where fail,all where string is too long.");
        return -1;
    }
    context->whereCount++;
    return 0;
}

s32 parseScanJoin(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    char *tableA = nullptr;
    char *columnA = nullptr;
    char *tableB = nullptr;
    char *columnB = nullptr;
    if (IArchiveScanJoin(archive, &tableA, &columnA, &tableB, &columnB) != 0) {
        VORN_LOG_WARN("VORN server parse scan join fail, get join from archive fail.");
        return -1;
    }
    // The four names are checked before anything is added, so a bad one leaves the table list and
    // the texts unchanged.
    if (!namesOk({tableA, columnA, tableB, columnB})) {
        return -1;
    }
    std::string schemaA = schemaOf(archive, tableA);
    char *schema = nullptr;
    std::string schemaB = getScanTableSchemaFromArch(archive, &schema) == 0 && schema != nullptr ? schema : tableB;
    // Cleared in either case, since a missing schema name for the second table does not fail the
    // join.
    archive->ops->clearLastError(archive);
    if (addTblToContext(context, tableB, schemaB.c_str()) != 0 || addTblToContext(context, tableA, schemaA.c_str()) != 0) {
        return -1;
    }
    // As the first condition, a join puts WHERE into whereText and only a.x = b.y into joinText.
    // After another condition, joinText starts with AND instead.
    bool ok = context->whereCount == 0 ? append(context->whereText, kTextMax, "WHERE ")
                                       : append(context->joinText, kTextMax, "AND ");
    ok = ok && append(context->joinText, kTextMax,
                      std::string(tableA) + "." + columnA + " = " + tableB + "." + columnB);
    if (!ok) {
        VORN_LOG_WARN("VORN server parse scan join fail, join string is too long.");
        return -1;
    }
    context->whereCount++;
    return 0;
}

s32 parseScanOrder(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    static const char *const kDirections[] = {" ASC", " DESC"};
    char *table = nullptr;
    char *column = nullptr;
    u32 direction = 0;
    if (IArchiveScanOrder(archive, &table, &column, &direction) != 0 || !namesOk({table, column})) {
        return -1;
    }
    // Must come before direction is used as an index into the two entries of kDirections.
    if (direction > 1) {
        VORN_LOG_WARN("VORN server parse scan order fail, not recognize order");
        return -1;
    }
    // The table is not added to the scan's table list here, so another object of the request has
    // to name it.
    std::string piece = std::string(context->orderCount == 0 ? " ORDER BY " : ", ") + table + "." + column +
                        kDirections[direction];
    if (!append(context->orderText, kShortMax, piece)) {
        VORN_LOG_WARN("VORN server parse scan order fail, order string is too long.");
        return -1;
    }
    context->orderCount++;
    return 0;
}

s32 parseScanLimit(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    u64 offset = 0;
    u64 count = 0;
    if (IArchiveScanLimit(archive, &offset, &count) != 0) {
        VORN_LOG_WARN("VORN server parse scan limit fail, get limit from archive fail.");
        return -1;
    }
    // A limit beyond what one result archive holds is cut to that, so the
    // count kept in 32 bits is the count the statement uses.
    if (count > VORN_SCAN_ROW_LIMIT_MAX) {
        count = VORN_SCAN_ROW_LIMIT_MAX;
    }
    // Both texts are overwritten, so a later limit object replaces an earlier one. The offset is
    // not cut.
    snprintf(context->limitText, sizeof(context->limitText), "LIMIT %lu", (unsigned long)count);
    snprintf(context->offsetText, sizeof(context->offsetText), "OFFSET %lu", (unsigned long)offset);
    context->rowLimit = (u32)count;
    return 0;
}

s32 parseScanDistinct(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    u32 flag = 0;
    if (IArchiveScanDistinct(archive, &flag) != 0) {
        return -1;
    }
    // Other values are accepted and change nothing, while a second object with flag 1 fails below.
    if (flag != 1) {
        return 0;
    }
    if (context->distinctText[0] != '\0') {
        return -1;
    }
    snprintf(context->distinctText, sizeof(context->distinctText), "DISTINCT");
    return 0;
}

s32 parseScanAggregation(ARCHIVE_OBJ_S *archive, SqlExecContext *context)
{
    static const char *const kCountPrefix[] = {"COUNT(", "COUNT(DISTINCT "};
    char *table = nullptr;
    char *column = nullptr;
    char *alias = nullptr;
    u32 kind = 2;
    if (IArchiveAggregation(archive, &table, &column, &alias, &kind) != 0) {
        VORN_LOG_WARN("VORN server parse scan aggregation fail, get aggregation from archive fail.");
        return -1;
    }
    // The star is let through for COUNT(*); table and alias must be plain identifiers.
    bool columnOk = column != nullptr && (strcmp(column, "*") == 0 || isScanIdentifier(column));
    if (!namesOk({table, alias}) || !columnOk) {
        return -1;
    }
    if (addTblToContext(context, table, schemaOf(archive, table).c_str()) != 0) {
        return -1;
    }
    // kind indexes the two prefixes, so it is checked before use. Its initial 2 is out of range,
    // which makes an unset kind fail as well.
    if (kind > 1) {
        VORN_LOG_WARN("VORN server add aggregation to sql fail, %d is known.", (int)kind);
        return -1;
    }
    // A column or count staged earlier calls for a comma: after t.a, counting rows as n adds
    // ,COUNT(*) n and a space. The counted column is written without its table.
    std::string piece = std::string(context->aggregationCount != 0 || context->columnCount != 0 ? "," : "") +
                        kCountPrefix[kind] + column + ") " + alias + " ";
    if (!append(context->aggregationText, kTextMax, piece)) {
        VORN_LOG_WARN("VORN server parse scan aggregation column fail, column string is too long.");
        return -1;
    }
    context->aggregationCount++;
    return 0;
}
