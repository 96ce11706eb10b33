#include "server/schema/schema_load.h"

#include <sqlite3.h>
#include <string.h>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/schema_catalogue.h"
#include "server/storage/instance/db_inst.h"
#include "server/request/request.h"
#include "server/storage/exec/disk_op_context.h"

namespace {

// The processor mode a database's schema rows are read in: the cache
// connections where the database has a cache, the disk ones otherwise.
u16 readModeOf(const DbInstInfo &info)
{
    if (info.storeType != DB_STORE_DISK) {
        return 2;
    }
    return info.isSupportCache != 0 || info.isSupportWriteCache != 0 ? 1 : 0;
}

s32 readModeOfDb(s32 dbId, u16 *mode)
{
    DbInstList list {};
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    s32 ret = -1;
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        if (e->info.dbId == dbId) {
            *mode = readModeOf(e->info);
            ret = 0;
            break;
        }
    }
    freeInstElementList(&list);
    return ret;
}

// 1 when the copy has the schema meta tables, 0 when it has none (a copy
// made before they existed, or fetched from such a copy), -1 when it cannot
// be asked.
s32 hasSchemaMetaTables(s32 dbId, u16 mode)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), mode);
    if (context == nullptr) {
        return -1;
    }
    sqlite3_stmt *stmt = nullptr;
    s32 ret = -1;
    if (sqlite3_prepare_v2(context->conn,
                           "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='vorn_table_schema_info';",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        ret = sqlite3_column_int(stmt, 0) > 0 ? 1 : 0;
    }
    sqlite3_finalize(stmt);
    (void)destoryDbProcReqContext(context);
    return ret;
}

// Leaves out of a list of tables read from the schema rows those the file
// does not hold: rows a deleted table left behind (a file of an earlier
// release kept them) describe no table, and a catalogue entry for one would
// answer for a table that does not exist. 0, or -1 when the file cannot be
// asked.
s32 keepTablesTheFileHolds(s32 dbId, u16 mode, SchemaTableInfo **first)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), mode);
    if (context == nullptr) {
        return -1;
    }
    sqlite3_stmt *stmt = nullptr;
    s32 ret = sqlite3_prepare_v2(context->conn, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;",
                                 -1, &stmt, nullptr) == SQLITE_OK
                  ? 0
                  : -1;
    for (SchemaTableInfo **link = first; ret == 0 && *link != nullptr;) {
        SchemaTableInfo *t = *link;
        bool held = false;
        if (sqlite3_reset(stmt) != SQLITE_OK ||
            sqlite3_bind_text(stmt, 1, t->tableName, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(stmt) != SQLITE_ROW) {
            ret = -1;
            break;
        }
        held = sqlite3_column_int(stmt, 0) > 0;
        if (held) {
            link = &t->next;
            continue;
        }
        VORN_LOG_WARN("VORN_SCHEMA:db:%d has schema rows of table:%s but no such table, not loaded", dbId,
                      t->tableName);
        *link = t->next;
        t->next = nullptr;
        destorySchemaTableInfo(t);
    }
    sqlite3_finalize(stmt);
    (void)destoryDbProcReqContext(context);
    return ret;
}

s32 readTableNamesFromFile(s32 dbId, SchemaTableInfo **first)
{
    u16 mode = 0;
    if (readModeOfDb(dbId, &mode) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Load vorn info from db fail, create read req context fail.dbid:%d", dbId);
        return -1;
    }
    // Without the meta tables the copy stores no table of its own: nothing
    // to load, as for meta tables without rows.
    s32 has = hasSchemaMetaTables(dbId, mode);
    if (has == 0) {
        VORN_LOG_DBG("VORN_SCHEMA:db:%d has no schema meta tables", dbId);
        *first = nullptr;
        return 0;
    }
    if (has < 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Load vorn info from db fail, create read req context fail.dbid:%d", dbId);
        return -1;
    }
    void *result = first;
    s32 ret = execDiskOpOnDb(VORN_OP_READ_ALL_SCHEMA, nullptr, dbId, mode, &result);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Exec dbid:%d disk op fail, ret:%d", dbId, ret);
        return ret;
    }
    ret = keepTablesTheFileHolds(dbId, mode, first);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:dbid:%d could not be asked which of its schema rows' tables it holds", dbId);
    }
    return ret;
}

s32 readTableFromFile(s32 dbId, SchemaTableInfo *table)
{
    u16 mode = 0;
    if (readModeOfDb(dbId, &mode) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Load vorn info from db fail, create read req context fail.dbid:%d", dbId);
        return -1;
    }
    void *result = table;
    s32 ret = execDiskOpOnDb(VORN_OP_READ_TABLE_SCHEMA, nullptr, dbId, mode, &result);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Exec dbid:%d disk op fail, ret:%d", dbId, ret);
    }
    return ret;
}

const SchemaDbReader kFileReader = {readTableNamesFromFile, readTableFromFile};
SchemaDbReader s_reader = kFileReader;

// Reads a database's stored tables into a new entry; NULL with ret -1 on
// failure, NULL with ret 0 when the database stores none.
SchemaDbInfo *readSchemaOfDb(s32 dbId, s32 *ret)
{
    *ret = -1;
    SchemaDbInfo *db = generateSchemaDbInfo(dbId);
    if (db == nullptr) {
        return nullptr;
    }
    SchemaTableInfo *first = nullptr;
    s32 r = s_reader.readTableNames(dbId, &first);
    // The entry owns each table from here, whatever happens next.
    while (first != nullptr) {
        SchemaTableInfo *next = first->next;
        first->next = nullptr;
        (void)addTableSchemaToDb(db, first);
        first = next;
    }
    for (size_t i = 0; r == 0 && i < db->tables.size(); ++i) {
        SchemaTableInfo *t = db->tables[i];
        r = loadSchemaTableInfoFromDb(dbId, t->tableName, t);
        if (r == 0) {
            VORN_LOG_INFO("VORN_SCHEMA:load table:%s field_num:%u of dbid:%d ok", t->tableName,
                          (unsigned)t->fieldNum, dbId);
        } else {
            VORN_LOG_WARN("VORN_SCHEMA:load table:%s of dbid:%d fail", t->tableName, dbId);
        }
    }
    if (r != 0) {
        VORN_LOG_ERR("VORN_SCHEMA:load table names of dbid:%d fail", dbId);
        destorySchemaDbInfo(db);
        return nullptr;
    }
    *ret = 0;
    if (db->tables.empty()) {
        VORN_LOG_DBG("VORN_SCHEMA:there is no schema table data in db:%d", dbId);
        destorySchemaDbInfo(db);
        return nullptr;
    }
    return db;
}

}  // namespace

void setSchemaDbReader(const SchemaDbReader *reader) { s_reader = reader != nullptr ? *reader : kFileReader; }

s32 loadSchemaTableInfoFromDb(s32 dbId, const char *tableName, SchemaTableInfo *table)
{
    if (tableName == nullptr || table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    if (table->tableName != tableName) {
        snprintf(table->tableName, sizeof(table->tableName), "%s", tableName);
    }
    return s_reader.readTable(dbId, table);
}

s32 loadSchemeByDbId(s32 dbId)
{
    s32 ret = 0;
    SchemaDbInfo *db = readSchemaOfDb(dbId, &ret);
    if (db == nullptr) {
        return ret;
    }
    lockWriteDbsSchemaList();
    ret = addDbSchemaToSchemaList(db);
    unlockDbsSchemaList();
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:add dbid:%d to list fail", dbId);
        destorySchemaDbInfo(db);
        return -1;
    }
    VORN_LOG_INFO("VORN_SCHEMA:add dbid:%d to list", dbId);
    return 0;
}

s32 reloadSchemaOfDb(s32 dbId)
{
    if (dbId == 0) {
        return 0;
    }
    // Read first: a failed read leaves no stale entry behind either.
    s32 ret = 0;
    SchemaDbInfo *db = readSchemaOfDb(dbId, &ret);
    lockWriteDbsSchemaList();
    (void)delSchemaDbFromList(dbId);
    if (db != nullptr) {
        ret = addDbSchemaToSchemaList(db);
    }
    unlockDbsSchemaList();
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:reload schema of db:%d fail.", dbId);
        return -1;
    }
    VORN_LOG_INFO("VORN_SCHEMA:reload schema of db:%d, tables:%s.", dbId, db != nullptr ? "kept" : "none");
    return 0;
}

s32 removeSchemaOfDb(s32 dbId)
{
    lockWriteDbsSchemaList();
    s32 ret = delSchemaDbFromList(dbId);
    unlockDbsSchemaList();
    return ret;
}

s32 loadSchemaOfDb(u8 startPriority)
{
    DbInstList list {};
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:get all instance info fail.");
        return -1;
    }
    s32 ret = 0;
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        const DbInstInfo &info = e->info;
        if (info.dbId == 0 || info.storeType != DB_STORE_DISK || info.startPriority != startPriority) {
            continue;
        }
        ret = loadSchemeByDbId(info.dbId);
        if (ret != 0) {
            VORN_LOG_ERR("VORN_SCHEMA:load schema of db:%d fail.", info.dbId);
            break;
        }
    }
    freeInstElementList(&list);
    return ret;
}

s32 destorySchemaOfDb()
{
    clearDbsSchemaList();
    return 0;
}
