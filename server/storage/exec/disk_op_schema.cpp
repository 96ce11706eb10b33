// Rows of the disk-operation table that change a database's schema: the
// upgrade of one table (its schema rows, the table, its columns and indexes),
// and the creation of a database's tables and schema meta tables.
#include <stdlib.h>
#include <string.h>

#include "outside/objdesc/objdesc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

constexpr u64 kSingleIndex = 1;  // attribute bit 0
// These values decide how much work a table or field needs: 1 adds its schema row and creates it
// in the file, 2 only adds the schema row, 3 only updates that row. Indexes are handled apart from
// this, and any other value fails the upgrade.
constexpr u16 kExistNew = 1;
constexpr u16 kExistKept = 2;
constexpr u16 kExistChanged = 3;

// A name that does not fit is cut, and the result is always terminated: with size 4, "abcd"
// becomes "abc". A null name gives an empty text.
void copyName(char *out, size_t size, const char *name) { snprintf(out, size, "%s", name != nullptr ? name : ""); }

// The fields of a table record: a serialised archive of field records.
s32 readSchemaFields(u8 *blob, u32 length, SchemaTableInfo *table)
{
    // A table record without fields is valid and leaves the field list empty.
    if (length == 0) {
        return 0;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(blob, length);
    u32 count = 0;
    // The position must be moved to the first record before the loop, which reads forward from
    // there.
    if (a == nullptr || getArchiveObjOperNum(a, &count) != 0 || mvArchiveObjFristOperPos(a) != 0) {
        freeArchiveObj(a);
        return -1;
    }
    s32 ret = 0;
    // The first bad record ends the loop. Fields appended before it already belong to the table
    // and are freed with it by parseSchemaTableInfo; the one in hand is not linked yet, so it is
    // freed here.
    for (u32 i = 0; i < count && ret == 0; ++i) {
        u64 code = 0;
        char *name = nullptr;
        auto *f = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
        if (f == nullptr || IArchiveStartObjOper(a, &code) != 0 || code != VORN_OP_UPGRADE_FIELD_INFO ||
            IArchiveUpgradeFieldInfo(a, &name, &f->type, &f->size, &f->extendAttr, &f->existType) != 0 ||
            name == nullptr) {
            free(f);
            ret = -1;
        } else {
            // The name is copied into the record, so the field does not depend on the archive that
            // is freed below.
            copyName(f->name, sizeof(f->name), name);
            appendSchemaField(table, f);
        }
    }
    freeArchiveObj(a);
    return ret;
}

// The record that parseSchemaTableInfo left in the result slot, or null if there is none. The slot
// keeps it: callers must not free it through this pointer.
SchemaTableInfo *tableOf(DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    return sql != nullptr ? static_cast<SchemaTableInfo *>(sql->result) : nullptr;
}

// Runs a command on the table record with curSchemaField at the field.
s32 runOnField(u64 cmd, DbProcReqContext *context, SchemaFieldInfo *field)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr) {
        return -1;
    }
    sql->curSchemaField = field;
    s32 ret = runDiskOpSql(cmd, nullptr, context);
    // Reset so that a later command on the same SQL context does not find a field that may have
    // been freed by then.
    sql->curSchemaField = nullptr;
    return ret;
}

// Brings the table itself up to date. Only a new table has its fields handled here as well; for
// the others upgradeDbSchema calls upgradeField afterwards.
s32 upgradeTable(SchemaTableInfo *t, DbProcReqContext *context)
{
    switch (t->existType) {
        case kExistNew: {
            // The table must exist before the loop, since an index can only be made on an existing
            // table. Each further step runs only while ret is 0, so the first failure is the one
            // returned.
            s32 ret = runOnField(SQL_INSERT_SCHEMA_TABLE, context, nullptr);
            ret = ret != 0 ? ret : runOnField(SQL_CREATE_TBL_BY_SCHEMA, context, nullptr);
            for (SchemaFieldInfo *f = t->fieldFirst; ret == 0 && f != nullptr; f = f->next) {
                ret = runOnField(SQL_INSERT_SCHEMA_FIELD, context, f);
                if (ret == 0 && (f->extendAttr & kSingleIndex) != 0) {
                    ret = runOnField(SQL_SINGLE_INDEX, context, f);
                }
            }
            return ret;
        }
        case kExistKept:
            return runOnField(SQL_INSERT_SCHEMA_TABLE, context, nullptr);
        case kExistChanged:
            return runOnField(SQL_UPDATE_SCHEMA_TABLE, context, nullptr);
        default:
            VORN_LOG_WARN("VORN_SCHEMA:Unexpected existType:%d of table:%s schema fail.", t->existType, t->tableName);
            return -1;
    }
}

s32 upgradeField(SchemaFieldInfo *f, DbProcReqContext *context)
{
    s32 ret = 0;
    switch (f->existType) {
        case kExistKept:
            ret = runOnField(SQL_INSERT_SCHEMA_FIELD, context, f);
            break;
        case kExistChanged:
            ret = runOnField(SQL_UPDATE_SCHEMA_FIELD, context, f);
            break;
        case kExistNew:
            ret = runOnField(SQL_INSERT_SCHEMA_FIELD, context, f);
            // The column is added before the index step below, because SQLite cannot index a
            // column the table does not have.
            ret = ret != 0 ? ret : runOnField(SQL_ADD_FIELD_BY_SCHEMA, context, f);
            break;
        default:
            VORN_LOG_WARN("VORN_SCHEMA:Unexpected existType:%d of field:%s schema fail.", f->existType, f->name);
            return -1;
    }
    // Kept and changed fields get here too, so a field that gained the attribute in this upgrade
    // gets its index.
    if (ret == 0 && (f->extendAttr & kSingleIndex) != 0) {
        ret = runOnField(SQL_SINGLE_INDEX, context, f);
    }
    return ret;
}

// The parsed record leaves the context with the object: the post step hands
// it on, and a failed exec step frees it (the post step does not run then).
void releaseTable(DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql != nullptr) {
        destorySchemaTableInfo(static_cast<SchemaTableInfo *>(sql->result));
        sql->result = nullptr;
    }
}

}  // namespace

// The first step of a table upgrade: it builds the record that the next two steps work on. ret
// starts at -1, so a missing context, a failed allocation and a bad archive all leave through the
// same cleanup.
s32 parseSchemaTableInfo(ARCHIVE_OBJ_S *archive, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    SchemaTableInfo *t = generateSchemaTableInfo();
    char *name = nullptr, *key = nullptr;
    u8 *blob = nullptr;
    u32 length = 0;
    s32 ret = -1;
    if (sql != nullptr && t != nullptr &&
        IArchiveUpgradeTableInfo(archive, &name, &key, &t->extendAttr, &blob, &length, &t->existType) == 0 &&
        name != nullptr && key != nullptr) {
        copyName(t->tableName, sizeof(t->tableName), name);
        copyName(t->keyName, sizeof(t->keyName), key);
        ret = readSchemaFields(blob, length, t);
    }
    if (ret != 0) {
        VORN_LOG_WARN("Deser schema table info fail:ret%d", ret);
        destorySchemaTableInfo(t);
        return -1;
    }
    VORN_LOG_INFO("VORN_SCHEMA:table:%s,key:%s,existType:%u,attr:%llu", t->tableName, t->keyName, t->existType,
                  (unsigned long long)t->extendAttr);
    // From here the slot holds the record, and a later step has to free it or hand it on.
    sql->result = t;
    return 0;
}

s32 upgradeDbSchema(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SchemaTableInfo *t = tableOf(context);
    if (t == nullptr) {
        return -1;
    }
    s32 ret = upgradeTable(t, context);
    if (ret == 0) {
        u32 multi = 0;
        for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
            if ((f->extendAttr & VORN_SCHEMA_FIELD_MULTI_INDEX) != 0) {
                VORN_LOG_INFO("VORN_SCHEMA:table:%s field:%s is in the multi index.", t->tableName, f->name);
                ++multi;
            }
        }
        // An index over several columns needs at least two: with fields a and b marked, multi is 2
        // and one command covers both; with only a marked it is 1 and no index is made.
        if (multi >= 2) {
            ret = runOnField(SQL_MULTI_INDEX, context, nullptr);
        }
    }
    // The fields of a new table were written by upgradeTable; a second pass would insert their
    // schema rows again.
    if (ret == 0 && t->existType != kExistNew) {
        for (SchemaFieldInfo *f = t->fieldFirst; ret == 0 && f != nullptr; f = f->next) {
            ret = upgradeField(f, context);
        }
    }
    if (ret != 0) {
        releaseTable(context);
    }
    return ret;
}

s32 procAfterUpdateSchema(ARCHIVE_OBJ_S *, DbProcReqContext *context)
{
    SchemaTableInfo *t = tableOf(context);
    if (t == nullptr) {
        return -1;
    }
    // The rows are in the file by now. If the record is used for another upgrade, these marks make
    // it update the rows rather than insert them twice.
    t->existType = kExistChanged;
    for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
        f->existType = kExistChanged;
    }
    // On success the catalogue takes over the record. On failure it is still owned here, and it is
    // freed only after the log line has used its table name.
    s32 ret = storagePeers().adoptSchemaTable(context->dbId, t);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:update db shema dbid:%d, table:%s fail.", context->dbId, t->tableName);
        releaseTable(context);
        // A catalogue that refuses by its rules refuses on every copy: the
        // request fails alone; any other failure is this node's own.
        return ret == VORN_ERR_REQ_REFUSED ? ret : -1;
    }
    // The slot is emptied without freeing, since the record now belongs to the catalogue and a
    // later releaseTable would otherwise destroy it.
    diskOpSqlContext(context)->result = nullptr;
    return 0;
}

s32 createSchemaMetaTable(s32 dbId, u16 processorMode)
{
    // Runs on an operation context of its own. The row needs no archive and returns no value, so
    // both are null.
    s32 ret = execDiskOpOnDb(VORN_OP_CREATE_SCHEMA_TABLES, nullptr, dbId, processorMode, nullptr);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:create db meta table fail.ret:%d", ret);
    }
    return ret;
}

s32 initDbTable(s32 dbId, const char *dbType, u16 processorMode)
{
    s32 ret = 0;
    // Id 0 is the metadata database, whose tables have their own builder. A failure there returns
    // at once, before the schema meta tables are tried.
    if (dbId == 0) {
        ret = createCfgDbTable(processorMode);
        if (ret != 0) {
            VORN_LOG_WARN("create nvram cfg table fail.");
            return -1;
        }
    } else {
        // Every table of the type that is missing; the first failure stops.
        ret = initDbTablesOfInst(dbId, processorMode, dbType);
    }
    // The meta tables are made even when a table failed.
    s32 meta = createSchemaMetaTable(dbId, processorMode);
    if (meta != 0) {
        VORN_LOG_WARN("create schema meta table fail.ret:%d", meta);
    }
    // Both parts must succeed. The single codes are not passed on: ret 0 with a failed meta step
    // still gives -1.
    return ret == 0 && meta == 0 ? 0 : -1;
}
