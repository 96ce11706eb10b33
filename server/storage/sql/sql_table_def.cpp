// The SQL definitions of business tables: CREATE TABLE and CREATE INDEX from
// object descriptions or from schema rows, ALTER TABLE ADD COLUMN and DROP
// TABLE. Every table, column and index name is checked and double-quoted.
#include <stdlib.h>
#include <string.h>

#include "platform/sql_name.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_log.h"
#include "server/storage/sql/table_desc.h"
#include "server/storage/storage_peers.h"

namespace {

// Closes the column list in both appendColumns and createSqlCreateTblBySchema, so a table still
// has one column when its description yields none.
const char *const kVersionColumn = "vorn_resverved_version";

// Owns the two lists that getIndexAttrByobjName fills, so getCreateIndexSqlStr can return from the
// middle of a loop without freeing them. It must not be copied: both copies would free the same
// lists.
struct IndexLists {
    PLOV_INDEX_ATTR_S *multi = nullptr;
    PLOV_INDEX_ATTR_S *other = nullptr;
    ~IndexLists()
    {
        freeAttrDescList(multi);
        freeAttrDescList(other);
    }
};

// A name that reaches SQL text must be a plain identifier.
bool checkNames(std::initializer_list<const char *> names)
{
    // Stops at the first refused name. A null name is logged as empty because %s needs a string.
    for (const char *n : names) {
        if (!isSqlIdentifier(n)) {
            VORN_LOG_WARN("VORN server refused sql name(%s).", n != nullptr ? n : "");
            return false;
        }
    }
    return true;
}

// Continues the text after the opening bracket that getCreateTableSqlStr wrote, and ends it with
// the version column and ");". On -1 the columns appended so far stay in text, so the caller must
// not run it.
s32 appendColumns(PLOV_OBJ_DESC_S *desc, std::string *text)
{
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    // Tells whether a column has been written, which is not the same as i being 0: when attribute
    // 0 has no column, the next one still must not begin with a comma.
    bool first = true;
    for (u32 i = 0; i < desc->attrNum; ++i) {
        if (attr->type != PLOV_ATTR_TYPE_NO_COLUMN) {
            const char *key = "";
            // A key that is not marked case-sensitive gets COLLATE NOCASE, so SQLite takes "Ab"
            // and "aB" for the same key and refuses the second row.
            if (isSameSqlName(attr->attrName, desc->keyName, PLOV_NAME_LEN)) {
                key = desc->caseSensitive == 1 ? " PRIMARY KEY " : " PRIMARY KEY COLLATE NOCASE ";
            }
            VORN_LOG_DBG("VORN server key = %s, alies=%s.", key, attr->attrName);
            char type[16] = {0};
            // The checks run left to right and the first failure ends the table, so a refused name
            // never reaches text.
            if (!checkNames({attr->attrName}) || getSqliteType(attr->type, type) != 0 ||
                sqlAppend(text, "%s%s %s%s DEFAULT %s", first ? "" : ",", sqlIdent(attr->attrName).c_str(), type, key,
                          attr->type == PLOV_ATTR_TYPE_TEXT ? "''" : "0") != 0) {
                VORN_LOG_WARN("VORN server get create table sql fail, sql string is too long.");
                return -1;
            }
            first = false;
        }
        // This step is also taken after the last attribute, so getNextAttrDesc must return a
        // non-null pointer there too, or the whole table fails.
        attr = getNextAttrDesc(desc, attr);
        if (attr == nullptr) {
            VORN_LOG_WARN("Return pointer is NULL, curAttrDesc is invalid.");
            return -1;
        }
    }
    if (sqlAppend(text, "%s%s INTEGER DEFAULT 1);", first ? "" : ",", sqlIdent(kVersionColumn).c_str()) != 0) {
        VORN_LOG_WARN("VORN server get create table sql fail, sql string is too long.");
        return -1;
    }
    return 0;
}

// Codes 0 to 9 are accepted: 8 gives TEXT, 9 gives BLOB and the rest give INTEGER. The leading
// space lets callers join the result straight onto the quoted name.
s32 getFieldTypeSqlStr(u16 type, const char **out)
{
    if (type > 9) {
        VORN_LOG_ERR("VORN_SCHEMA:unsupported type:%u", type);
        return -1;
    }
    *out = type == 8 ? " TEXT" : type == 9 ? " BLOB" : " INTEGER";
    return 0;
}

// Accepts the same codes as getFieldTypeSqlStr, and the two must stay in step. Type 9 takes 0 like
// the integer types, so a BLOB column left out of an INSERT holds the integer 0.
s32 getFieldDefaultValueSqlStr(u16 type, const char **out)
{
    if (type > 9) {
        VORN_LOG_ERR("VORN_SCHEMA:unsupported type:%u", type);
        return -1;
    }
    *out = type == 8 ? " DEFAULT ''" : " DEFAULT 0";
    return 0;
}

// Both results point at string literals, so the caller frees nothing. Type 8 gives " TEXT" and "
// DEFAULT ''"; type 10 returns -1.
s32 fieldTypeAndDefault(const SchemaFieldInfo *f, const char **type, const char **def)
{
    if (getFieldTypeSqlStr(f->type, type) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:get field:%s type fail", f->name);
        return -1;
    }
    if (getFieldDefaultValueSqlStr(f->type, def) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:get field:%s default value fail", f->name);
        return -1;
    }
    return 0;
}

// Reads one row operation of the input archive.
s32 readRowOp(void *input, RowOperation *op)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(input);
    if (archive == nullptr || getSetOpFromArch(archive, op) != 0 || op->tableName == nullptr) {
        return -1;
    }
    // The schema table name is optional: the table name stands for it.
    char *schema = nullptr;
    if (getTableSchemaFromArch(archive, &schema) == 0 && schema != nullptr) {
        op->schemaTableName = schema;
    } else {
        // A missing schema name does not fail the operation, so an error left by the attempt to
        // read it is cleared before success is returned.
        archive->ops->clearLastError(archive);
    }
    return 0;
}

// Here table is the name written into the SQL and obj the name its description is found by. For
// table t with a multi index over x and y and a unique index on z, the text is the CREATE TABLE,
// then "t_idx" on "t"("x","y"), then the unique "t_z_idx" on "t"("z"), all in one string that must
// fit the SQL buffer.
s32 buildTableAndIndexes(SqlExec *e, SqlExecContext *c, const char *table, const char *obj)
{
    std::string text;
    // The table comes first because its indexes cannot be created without it, and because this
    // call checks the table name, which getCreateIndexSqlStr uses unchecked.
    if (getCreateTableSqlStr(table, obj, &text, c) != 0) {
        VORN_LOG_WARN("create table sqlstr fail");
        return -1;
    }
    if (getCreateIndexSqlStr(table, obj, &text) != 0) {
        VORN_LOG_WARN("create index sqlstr fail");
        return -1;
    }
    return sqlTakeText(e, c, text);
}

}  // namespace

// When owned comes back true the caller must release the description through freeSchemaPlovObj, as
// getCreateTableSqlStr does; otherwise it must leave it alone.
PLOV_OBJ_DESC_S *findTableDesc(s32 dbId, const char *objName, bool *owned)
{
    return VornTableDesc::find(dbId, objName, storagePeers().schemaPlovObj, owned);
}

// Appends to text rather than replacing it, so callers can put further statements behind it. The
// context only supplies the database id for the lookup.
s32 getCreateTableSqlStr(const char *tableName, const char *objName, std::string *text, SqlExecContext *context)
{
    if (!checkNames({tableName, objName})) {
        return -1;
    }
    bool owned = false;
    PLOV_OBJ_DESC_S *desc = findTableDesc(context->dbId, objName, &owned);
    if (desc == nullptr) {
        VORN_LOG_WARN("find object desc by tableName(%s) failed.", objName);
        return -1;
    }
    s32 ret = sqlAppend(text, "CREATE TABLE IF NOT EXISTS %s(", sqlIdent(tableName).c_str());
    if (ret == 0) {
        ret = appendColumns(desc, text);
    }
    // The description is released on success and on failure alike, which is why ret is carried
    // down to here instead of returning early. It cannot go sooner, since appendColumns reads the
    // attribute names from it.
    if (owned) {
        storagePeers().freeSchemaPlovObj(desc);
    }
    if (ret != 0) {
        VORN_LOG_WARN("Get sql of tableName(%s) failed.", tableName);
    }
    return ret;
}

// Expects a table name that has already been checked, and checks only the attribute names itself.
// An object without indexes leaves text unchanged and returns 0.
s32 getCreateIndexSqlStr(const char *tableName, const char *objName, std::string *text)
{
    IndexLists lists;
    if (getIndexAttrByobjName(objName, &lists.multi, &lists.other) != 0) {
        VORN_LOG_WARN("get index list info fail.");
        return -1;
    }
    const std::string t = sqlIdent(tableName);
    if (lists.multi != nullptr) {
        std::string columns;
        // The list order becomes the column order of the index, which decides the leading columns
        // a query can search by.
        for (PLOV_INDEX_ATTR_S *a = lists.multi; a != nullptr; a = a->next) {
            if (!checkNames({a->attrName}) ||
                sqlAppend(&columns, "%s%s", a == lists.multi ? "" : ",", sqlIdent(a->attrName).c_str()) != 0) {
                VORN_LOG_WARN("get union index sqlstr fail.");
                return -1;
            }
        }
        // SQLite keeps index names unique across a database, not per table, so the table name
        // leads. Without it, IF NOT EXISTS would silently skip a second table's index.
        std::string name = std::string(tableName) + "_idx";
        if (sqlAppend(text, "CREATE INDEX IF NOT EXISTS %s on %s(%s);", sqlIdent(name.c_str()).c_str(), t.c_str(),
                      columns.c_str()) != 0) {
            VORN_LOG_WARN("VORN server get create union index sql fail, sql string is too long.");
            VORN_LOG_WARN("get union index sqlstr fail.");
            return -1;
        }
    }
    for (PLOV_INDEX_ATTR_S *a = lists.other; a != nullptr; a = a->next) {
        // Other kinds in this list get no statement and are not an error.
        if (a->indexKind != PLOV_INDEX_SINGLE && a->indexKind != PLOV_INDEX_UNIQUE) {
            continue;
        }
        // Table t and attribute a give "t_a_idx", for a plain and a unique index alike.
        std::string name = std::string(tableName) + "_" + a->attrName + "_idx";
        if (!checkNames({a->attrName}) ||
            sqlAppend(text, "%s %s on %s(%s);",
                      a->indexKind == PLOV_INDEX_UNIQUE ? "CREATE UNIQUE INDEX IF NOT EXISTS"
                                                        : "CREATE INDEX IF NOT EXISTS",
                      sqlIdent(name.c_str()).c_str(), t.c_str(), sqlIdent(a->attrName).c_str()) != 0) {
            VORN_LOG_WARN(a->indexKind == PLOV_INDEX_UNIQUE
                              ? "VORN server get create unique index sql fail, sql string is too long."
                              : "VORN server get create common index sql fail, sql string is too long.");
            VORN_LOG_WARN("get other index sqlstr fail.");
            return -1;
        }
    }
    return 0;
}

// The archive carries just a table name here, so that name also selects the description.
s32 createSqlCreateTbl(SqlExec *e, void *input, SqlExecContext *c)
{
    char *table = nullptr;
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(input);
    if (archive == nullptr || IArchiveTableDes(archive, &table) != 0 || table == nullptr) {
        VORN_LOG_WARN("create delete record sql fail, get set opertion from archive fail.");
        return -1;
    }
    return buildTableAndIndexes(e, c, table, table);
}

// A separate schema name lets a table take its columns from another object: table t_1 with schema
// name t is created as "t_1" with the columns and indexes described for t.
s32 createSqlCreateTable(SqlExec *e, void *input, SqlExecContext *c)
{
    RowOperation op{};
    if (readRowOp(input, &op) != 0) {
        VORN_LOG_WARN("get item failed.");
        return -1;
    }
    return buildTableAndIndexes(e, c, op.tableName, op.schemaTableName != nullptr ? op.schemaTableName : op.tableName);
}

s32 createSqlDeleteTable(SqlExec *e, void *input, SqlExecContext *c)
{
    RowOperation op{};
    if (readRowOp(input, &op) != 0 || !checkNames({op.tableName})) {
        VORN_LOG_WARN("%s", "");
        return -1;
    }
    // The schema rows of a table an upgrade added go with it, in the same
    // statement and so the same transaction on every copy: left behind they
    // would keep the table from being added again. Names match as SQLite
    // names tables, without regard to case; a file that never had the meta
    // tables gets them empty.
    std::string name = sqlLiteral(op.tableName);
    std::string text;
    // The SQL for the meta tables must stand before the DELETEs, because SQLite refuses a DELETE
    // on a table that does not exist. It goes in as an argument, not as part of the format, so a
    // percent sign in it would stay plain text.
    if (sqlAppend(&text, "DROP TABLE IF EXISTS %s;%s", sqlIdent(op.tableName).c_str(), schemaMetaTablesSql()) != 0 ||
        sqlAppend(&text,
                  "DELETE FROM vorn_field_schema_info WHERE table_name = '%s' COLLATE NOCASE;"
                  "DELETE FROM vorn_table_schema_info WHERE table_name = '%s' COLLATE NOCASE;",
                  name.c_str(), name.c_str()) != 0) {
        return -1;
    }
    return sqlTakeText(e, c, text);
}

// Takes the table from context->result and ignores the input archive, so the caller must have set
// result beforehand.
s32 createSqlCreateTblBySchema(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    if (t == nullptr || !checkNames({t->tableName})) {
        return -1;
    }
    std::string text;
    sqlAppend(&text, "CREATE TABLE IF NOT EXISTS %s(", sqlIdent(t->tableName).c_str());
    // Each field ends with its own comma, which works because the version column follows in any
    // case. A key field id of type 8 gives "id" TEXT PRIMARY KEY DEFAULT '', with no NOCASE
    // variant as in appendColumns.
    for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
        const char *type = nullptr, *def = nullptr;
        if (!checkNames({f->name}) || fieldTypeAndDefault(f, &type, &def) != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:create field sql fail, fieldType=%u", f->type);
            return -1;
        }
        bool key = isSameSqlName(f->name, t->keyName, VORN_SCHEMA_NAME_LEN);
        if (sqlAppend(&text, "%s%s%s%s,", sqlIdent(f->name).c_str(), type, key ? " PRIMARY KEY" : "", def) != 0) {
            return -1;
        }
    }
    if (sqlAppend(&text, "%s INTEGER DEFAULT 1);", sqlIdent(kVersionColumn).c_str()) != 0) {
        return -1;
    }
    VORN_LOG_DBG("VORN_SCHEMA:create tbl sql:%s", text.c_str());
    return sqlTakeText(e, c, text);
}

// Adds the one field in curSchemaField to the table in result. SQLite adds a single column per
// ALTER TABLE, so several new fields need several calls. The default is what existing rows show
// for the new column.
s32 createSqlAddFieldBySchema(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    auto *f = static_cast<SchemaFieldInfo *>(c->curSchemaField);
    const char *type = nullptr, *def = nullptr;
    if (t == nullptr || f == nullptr || !checkNames({t->tableName, f->name}) ||
        fieldTypeAndDefault(f, &type, &def) != 0) {
        return -1;
    }
    s32 ret = sqlText(e, c, "ALTER TABLE %s ADD COLUMN %s%s%s;", sqlIdent(t->tableName).c_str(),
                      sqlIdent(f->name).c_str(), type, def);
    // After an overflow sqlText has emptied e->sql, so the log never shows a cut statement.
    VORN_LOG_DBG("VORN_SCHEMA:add field sql:%s", e->sql);
    return ret;
}

// Builds one index over the fields flagged VORN_SCHEMA_FIELD_MULTI_INDEX, in field order. With a
// and b flagged in table t the result is "t_a_b_idx" on "t"("a","b"). At least one field must
// carry the flag, since SQLite does not accept an empty column list.
s32 createSqlMultiIndex(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    if (t == nullptr || !checkNames({t->tableName})) {
        return -1;
    }
    std::string name = std::string(t->tableName) + "_";
    std::string columns;
    for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
        if ((f->extendAttr & VORN_SCHEMA_FIELD_MULTI_INDEX) == 0) {
            continue;
        }
        // The comma depends on columns being empty, not on the first field, because unflagged
        // fields may come before the first flagged one.
        if (!checkNames({f->name}) ||
            sqlAppend(&columns, "%s%s", columns.empty() ? "" : ",", sqlIdent(f->name).c_str()) != 0) {
            return -1;
        }
        name += std::string(f->name) + "_";
    }
    name += "idx";
    s32 ret = sqlText(e, c, "CREATE INDEX IF NOT EXISTS %s on %s(%s);", sqlIdent(name.c_str()).c_str(),
                      sqlIdent(t->tableName).c_str(), columns.c_str());
    VORN_LOG_INFO("VORN_SCHEMA:multi index sql:%s", e->sql);
    return ret;
}

s32 createSqlSingleIndex(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    auto *f = static_cast<SchemaFieldInfo *>(c->curSchemaField);
    if (t == nullptr || f == nullptr || !checkNames({t->tableName, f->name})) {
        return -1;
    }
    // The name has the same form as in getCreateIndexSqlStr, so IF NOT EXISTS skips a field that
    // was already indexed from its object description.
    std::string name = std::string(t->tableName) + "_" + f->name + "_idx";
    s32 ret = sqlText(e, c, "CREATE INDEX IF NOT EXISTS %s on %s(%s);", sqlIdent(name.c_str()).c_str(),
                      sqlIdent(t->tableName).c_str(), sqlIdent(f->name).c_str());
    VORN_LOG_INFO("VORN_SCHEMA:single index sql:%s", e->sql);
    return ret;
}
