// The SQL of the server's own tables: transactions and versions, the registry
// of databases and views in the metadata database, the product serial number,
// the key/value table of every file and the schema tables of upgrades.
#include <stdlib.h>
#include <string.h>

#include "platform/db_name.h"
#include "server/proto/arch_db_desc.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/storage/instance/cfg_attribute.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_start.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/sql/schema_rows.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"
#include "server/storage/copies/view_db.h"

namespace {

// The text belongs to SQLite and lasts only until the statement is stepped, reset or finalized, so
// handlers copy what they keep. A NULL cell gives a null pointer.
const char *colText(sqlite3_stmt *stmt, int i) { return reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)); }

// Copies at most size - 1 characters.
void copyText(char *out, size_t size, const char *text)
{
    // A null text becomes an empty string, and a longer one is cut but still terminated.
    snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Both instance-row handlers: the row's database becomes a listed record.
s32 loadInstanceRow(sqlite3_stmt *stmt, SqlExecContext *context, bool filtered)
{
    // Columns are read by position, so both queries on db_instance_record must keep the same
    // select list. The steps are ordered: classify and filter the row, check its name, remove an
    // instance of the same name, then create and list the new one. A failure returns -1 at the
    // step where it occurs.
    s32 dbId = sqlite3_column_int(stmt, 0);
    auto storeType = static_cast<DbStoreType>(sqlite3_column_int(stmt, 1));
    const char *dbType = colText(stmt, 2);
    const char *name = colText(stmt, 3);
    if (dbType == nullptr || name == nullptr) {
        VORN_LOG_WARN("db type or db name is null.");
        return -1;
    }
    // A view counts as cache whatever its type. Other databases are NVRAM only if the feature is
    // on and the type supports a write cache; the rest are plain store.
    DbMediaType media = storeType == DB_STORE_VIEW                                            ? DB_MEDIA_CACHE
                        : (vornServFacts().featureNvram() && isDbObjSupportWriteCache(dbType)) ? DB_MEDIA_NVRAM
                                                                                             : DB_MEDIA_STORE;
    // With opCode 1 only NVRAM databases load, with opCode 0 only the others; a different opCode
    // filters nothing. A row left out returns 0, because skipping it is not an error. Loading both
    // kinds therefore takes two passes or an unfiltered query.
    if (filtered && ((context->opCode == 1 && media != DB_MEDIA_NVRAM) ||
                     (context->opCode == 0 && media == DB_MEDIA_NVRAM))) {
        return 0;
    }
    // A stored name that could leave its directory is never loaded.
    if (!isSafeStoredDbName(name)) {
        VORN_LOG_ERR("exec query db inst sql fail, db name(%s) of id(%d) refused.", name, dbId);
        return -1;
    }
    // On a master, a type this server does not know is recorded as degraded, but the row goes on
    // and is loaded like the others.
    if (vornServFacts().role() == VORN_MASTER_ROLE && !isDBTypeExist(dbType)) {
        storagePeers().vornAddDegradeDbInfo(dbId, name, dbType);
    }
    // Loading a name again replaces its instance. The old id is looked up by name, since it may
    // differ from the id in this row, and is taken off the check list before the instance is
    // destroyed. If destroying fails, no second instance with that name is made.
    if (checkDbIsExist(name) == 1) {
        s32 oldId = getDbInstByDbName(name);
        storagePeers().removeDBCheckUnitFromList(oldId);
        if (destoryDbInst(name) != 0) {
            VORN_LOG_WARN("The DB with dbid(%d) and dbName(%s) has been existed, stop this instance faild.", dbId, name);
            return -1;
        }
        VORN_LOG_WARN("The DB with dbid(%d) and dbName(%s) has been existed, stop this instance success.", dbId, name);
    }
    u64 importSeq = (u64)sqlite3_column_int64(stmt, 4);
    DbInstElement *element = createDbInst(dbId, storeType, dbType, name, importSeq);
    if (element == nullptr) {
        VORN_LOG_WARN("exec query db inst sql fail, add result to db instance fail.");
        return -1;
    }
    // Reverses what createSqlInsertCfgDbInfo stores: virOption 2 is kept as one bit of
    // config_attribute and becomes 2 again here. Without the bit the option is 0.
    u64 attribute = (u64)sqlite3_column_int64(stmt, 6);
    element->info.virOption = checkConfigAttributeBitMap(&attribute, VORN_CFG_ATTR_VIR_REAL_DB) == 1 ? 2 : 0;
    if (element->info.virOption == 2) {
        VORN_LOG_INFO("VORN_VIR:dbid:%d,dbName:%s get virOption:%d.", dbId, name, element->info.virOption);
    }
    // Until this call succeeds the element belongs to this function and has to be freed here.
    // Afterwards the list holds it, so the failure further down must not free it.
    if (addInstToDbList(element) != 0) {
        freeDbInstElement(element);
        VORN_LOG_WARN("exec query db inst sql fail, add db instance to list fail.");
        return -1;
    }
    // Only disk databases are added to the sync list. The kind repeats the condition used for the
    // media above: 2 for a type with write cache while the feature is on, otherwise 0. The two
    // conditions have to change together.
    if (storeType == DB_STORE_DISK) {
        u32 kind = (vornServFacts().featureNvram() && isDbObjSupportWriteCache(dbType)) ? 2 : 0;
        if (paxosBinding().addDBInfoToSyncList(kind, name) != 0) {
            VORN_LOG_WARN("exec query db name sql fail, add db name to list fail.");
            return -1;
        }
    }
    // The name still points into the current row, so it has to be used before the statement is
    // stepped again.
    cleanExpiredDbFile(name);
    return 0;
}

// Allocates a zeroed result and stores it in the context, which then holds it. On failure *out is
// null and context->result is left as it was. An earlier result is overwritten and not freed, so
// the caller releases it first. Memory comes from calloc to match the free() in the handlers.
template <typename T>
s32 newResult(SqlExecContext *context, const char *failLine, T **out)
{
    *out = static_cast<T *>(calloc(1, sizeof(T)));
    if (*out == nullptr) {
        VORN_LOG_WARN("%s", failLine);
        return -1;
    }
    context->result = *out;
    return 0;
}

}  // namespace

// EXCLUSIVE takes the lock at BEGIN and not at the first write, so a conflict with another
// connection shows up before any work is done.
s32 createSqlBeginTran(SqlExec *e, void *, SqlExecContext *c) { return sqlText(e, c, "BEGIN EXCLUSIVE TRANSACTION;"); }
s32 createSqlCommitTran(SqlExec *e, void *, SqlExecContext *c) { return sqlText(e, c, "COMMIT TRANSACTION;"); }
s32 createSqlRollbackTran(SqlExec *e, void *, SqlExecContext *c) { return sqlText(e, c, "ROLLBACK TRANSACTION;"); }

// There is no WHERE: the table is meant to hold a single row, which createSqlSetDefaultVersion
// puts there. On an empty table the statement succeeds and changes nothing.
s32 createSqlUpdateVersion(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "UPDATE db_snapshot_version_tbl SET version = version+1;");
}

// The handler reads the columns by position, version first and schema_version second.
s32 createSqlQueryVersion(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "SELECT version,schema_version FROM db_snapshot_version_tbl;");
}

// Leaves a SqlVersionResult in the context, replacing an earlier one. If the table held several
// rows, the last one would remain.
s32 procResultQueryVersion(sqlite3_stmt *stmt, SqlExecContext *c)
{
    SqlVersionResult *r = nullptr;
    free(c->result);
    // Set to null before the allocation, so that a failed calloc does not leave a freed pointer in
    // the context.
    c->result = nullptr;
    if (newResult(c, "Allocate memory for cfgVersion failed.", &r) != 0) {
        return -1;
    }
    r->version = (u64)sqlite3_column_int64(stmt, 0);
    r->schemaVersion = (u32)sqlite3_column_int64(stmt, 1);
    return 0;
}

// Inserts version 0 and the current schema version only if the table is empty. The subquery after
// FROM is a count, so it yields exactly one row even for an empty table. With no rows, 0 = 0 holds
// and one row is inserted; with one row, 0 = 1 fails and nothing is. It can therefore be run at
// each start.
s32 createSqlSetDefaultVersion(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c,
                   "INSERT INTO db_snapshot_version_tbl(version, schema_version) SELECT 0,%d FROM (SELECT count(*) FROM "
                   "db_snapshot_version_tbl) WHERE 0 = (SELECT COUNT(*) FROM db_snapshot_version_tbl);",
                   VORN_SERVICE_SCHEMA_VERSION);
}

// Touches only schema_version. The snapshot version counts on its own through
// createSqlUpdateVersion.
s32 createSqlUpdateSchemaVersion(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "UPDATE db_snapshot_version_tbl SET schema_version = %d;", VORN_SERVICE_SCHEMA_VERSION);
}

// The upgrade SQL comes from the server's own upgrade file, never a request.
s32 processSqlUpgrade(SqlExec *e, void *, SqlExecContext *c)
{
    // Here result carries the input of the command and not its output. The text goes through "%s",
    // so a percent sign in it is not taken as a format.
    const char *text = static_cast<const char *>(c->result);
    return text == nullptr ? -1 : sqlText(e, c, "%s", text);
}

// Creates both registry tables, since creating a view writes a row to each. UNIQUE on the file
// name makes a database name occur once, and autoincrement keeps the id of a deleted database from
// being given out again. SQLite does not enforce nvarchar lengths, so the sizes limit nothing by
// themselves.
s32 createSqlCreateCfgDb(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c,
                   "CREATE TABLE IF NOT EXISTS db_instance_record(id integer primary key autoincrement, db_store_type "
                   "INTEGER, db_type nvarchar(%d), db_file_name nvarchar(%d) UNIQUE, db_file_path nvarchar(%d), "
                   "paxos_log_file_name nvarchar(%d), paxos_log_file_path nvarchar(%d), import_seq integer DEFAULT 0, "
                   "is_support_export INTEGER DEFAULT 1,  config_attribute INTEGER DEFAULT 0, vorn_resverved_version "
                   "INTEGER DEFAULT 0);CREATE TABLE IF NOT EXISTS view_info_record(db_file_name nvarchar(%d) UNIQUE, "
                   "src_db_name nvarchar(%d), view_mode integer, view_tables nvarchar(%d), vorn_resverved_version "
                   "INTEGER DEFAULT 0);",
                   32, 32, 64, 32, 64, 32, 32, 1000);
}

// Turns a create request into registry rows. The parts of the archive are read in a fixed order:
// name and type, then the view details, then the virOption. A view gets one row in each registry
// table, another database a row in db_instance_record only. Repeating a request for a stored name
// inserts nothing and does not fail.
s32 createSqlInsertCfgDbInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(input);
    char *name = nullptr, *type = nullptr, *parent = nullptr, *tables = nullptr;
    s32 storeType = 0, viewMode = 0, virOption = 0;
    if (archive == nullptr || IArchiveCreateDBDes(archive, &name, &type) != 0 || name == nullptr || type == nullptr) {
        VORN_LOG_INFO("create insert cfg db sql fail, parse create info from archive fail.");
        return -1;
    }
    // A new database's name becomes a file and directory name.
    if (!vornIsDbName(name) || !isDBTypeExist(type)) {
        VORN_LOG_WARN("create insert cfg db sql fail, db name(%s) or type(%s) refused.", name, type);
        return -1;
    }
    // For a view both the parent and the table list are required. For other stores they may stay
    // null, as they are not used below.
    if (IArchiveCreateViewDBDes(archive, &storeType, &parent, &viewMode, &tables) != 0 ||
        (storeType == DB_STORE_VIEW && (parent == nullptr || tables == nullptr))) {
        VORN_LOG_INFO("create insert cfg db sql fail, parse create view db info from archive fail.");
        return -1;
    }
    // The return value is not checked. virOption starts at 0, and only the value 2 has an effect
    // further down.
    IArchiveCreateDBVirModeDes(archive, &virOption);
    // These strings end up between single quotes in the SQL, so they pass through sqlLiteral
    // first. The formats below must use the converted copies and not the raw names.
    const std::string n = sqlLiteral(name), t = sqlLiteral(type);
    const char *store = VORN_STORE_ROOT;
    if (storeType == DB_STORE_VIEW) {
        // The parent is held to the same rule that loadInstanceRow applies to stored names.
        if (!isSafeStoredDbName(parent)) {
            VORN_LOG_INFO("create insert cfg db sql fail, parse create view db info from archive fail.");
            return -1;
        }
        const std::string p = sqlLiteral(parent), v = sqlLiteral(tables);
        // Each INSERT has its own guard on the file name, so if only one of the two rows is
        // missing, only that one is added. Numbers written as '%d' in quotes become integers again
        // through the column's INTEGER affinity. The config_attribute of a view keeps its default
        // of 0.
        return sqlText(e, c,
                       "INSERT INTO view_info_record(db_file_name, src_db_name, view_mode, view_tables) SELECT '%s', "
                       "'%s', '%d', '%s' FROM (SELECT count(*) FROM view_info_record) WHERE 0 = (SELECT COUNT(*) FROM "
                       "view_info_record WHERE db_file_name = '%s');INSERT INTO db_instance_record(db_store_type, "
                       "db_type, db_file_name, db_file_path, paxos_log_file_name, paxos_log_file_path) SELECT '%d', "
                       "'%s', '%s', '%s','%s%s', '%s' FROM (SELECT count(*) FROM db_instance_record) WHERE 0 = (SELECT "
                       "COUNT(*) FROM db_instance_record WHERE db_file_name = '%s');",
                       n.c_str(), p.c_str(), viewMode, v.c_str(), n.c_str(), 1, t.c_str(), n.c_str(), store,
                       VORN_PAXOS_LOG_PREFIX, n.c_str(), store, n.c_str());
    }
    // A bit map and not a plain flag: it is stored as a number in config_attribute, and
    // loadInstanceRow tests the single bit.
    u64 attribute = 0;
    if (virOption == 2) {
        VORN_LOG_INFO("VORN_VIR:vorn server create realDb %s.", name);
        setConfigAttributeBitMap(&attribute, VORN_CFG_ATTR_VIR_REAL_DB);
    }
    // The count subquery supplies the one row to select from, and the WHERE clause drops it when
    // the name is already stored. The paxos log file is named by the prefix followed by the
    // database name, and both paths are the store root.
    return sqlText(e, c,
                   "INSERT INTO db_instance_record(db_store_type, db_type, db_file_name, db_file_path, "
                   "paxos_log_file_name, paxos_log_file_path,config_attribute) SELECT '%d', '%s', '%s', '%s','%s%s', "
                   "'%s','%lu' FROM (SELECT count(*) FROM db_instance_record) WHERE 0 = (SELECT COUNT(*) FROM "
                   "db_instance_record WHERE db_file_name = '%s');",
                   storeType, t.c_str(), n.c_str(), store, VORN_PAXOS_LOG_PREFIX, n.c_str(), store,
                   (unsigned long)attribute, n.c_str());
}

// Deletes the registry rows of a database. A name without a row is no error in SQL: the statements
// then remove nothing.
s32 createSqlDeleteCfgDbInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    char *name = nullptr;
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(input);
    if (archive == nullptr || IArchiveDelDBDes(archive, &name) != 0 || name == nullptr) {
        VORN_LOG_INFO("create delete cfg db sql fail, parse delete info from archive fail.");
        return -1;
    }
    const std::string n = sqlLiteral(name);
    DbInstInfo info{};
    // Whether the name is a view is looked up in the list of instances and not in the table. The
    // SQL must therefore be built while the instance is still listed, or the row in
    // view_info_record is not included.
    if (dumpVornInstByDbName(name, &info) == 0 && info.storeType == DB_STORE_VIEW) {
        return sqlText(e, c,
                       "DELETE FROM view_info_record WHERE db_file_name = '%s';DELETE FROM db_instance_record WHERE "
                       "db_file_name = '%s';",
                       n.c_str(), n.c_str());
    }
    return sqlText(e, c, "DELETE FROM db_instance_record WHERE db_file_name = '%s';", n.c_str());
}

// The select list must match the positions that loadInstanceRow reads: id 0, store type 1, type 2,
// name 3, import_seq 4 and config_attribute 6.
s32 createSqlQueryDbInst(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c,
                   "SELECT id, db_store_type, db_type, db_file_name, import_seq, is_support_export, config_attribute "
                   "FROM db_instance_record;");
}

// Used for loading the whole registry, where opCode decides which media kinds this pass takes.
s32 procResultQueryDbInst(sqlite3_stmt *stmt, SqlExecContext *c) { return loadInstanceRow(stmt, c, true); }

// Selects the same columns as createSqlQueryDbInst, because the rows go to the same loader. The
// file name is UNIQUE, so at most one row comes back.
s32 createSqlQuerySingleDbInst(SqlExec *e, void *input, SqlExecContext *c)
{
    const char *name = static_cast<const char *>(input);
    if (name == nullptr) {
        return -1;
    }
    return sqlText(e, c,
                   "SELECT id, db_store_type, db_type, db_file_name, import_seq, is_support_export, config_attribute "
                   "FROM db_instance_record where db_file_name = '%s';",
                   sqlLiteral(name).c_str());
}

// Not filtered: the database was asked for by name, so it is loaded whatever its media kind and
// the opCode.
s32 procResultQuerySingleDbInst(sqlite3_stmt *stmt, SqlExecContext *c) { return loadInstanceRow(stmt, c, false); }

s32 createSqlQueryView(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "SELECT db_file_name, src_db_name, view_mode, view_tables FROM view_info_record;");
}

// A row needs a view name and a table list. A missing source name is passed on as an empty string
// and does not fail the row.
s32 procResultQueryView(sqlite3_stmt *stmt, SqlExecContext *)
{
    const char *name = colText(stmt, 0);
    const char *src = colText(stmt, 1);
    u32 mode = (u32)sqlite3_column_int(stmt, 2);
    const char *tables = colText(stmt, 3);
    if (name == nullptr || tables == nullptr) {
        return -1;
    }
    if (saveViewInfoToDbList(name, src != nullptr ? src : "", mode, tables) != 0) {
        VORN_LOG_WARN("save view info to db list failed");
        return -1;
    }
    return 0;
}

s32 createSqlQueryVirDbInst(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "SELECT dbid, dbName, status, realDbId, realDbName, dbType,sn FROM vir_db_record;");
}

// The three names are required. The numeric columns are not checked, and SQLite reads a NULL there
// as 0. The result of addVirDbInfo is handed on, so a failure there fails the row.
s32 procResultQueryVirDbInst(sqlite3_stmt *stmt, SqlExecContext *)
{
    const char *virName = colText(stmt, 1);
    const char *realName = colText(stmt, 4);
    const char *dbType = colText(stmt, 5);
    if (virName == nullptr || realName == nullptr || dbType == nullptr) {
        VORN_LOG_WARN("VORN_VIR:search failed.");
        return -1;
    }
    return storagePeers().addVirDbInfo(sqlite3_column_int(stmt, 0), virName, (u32)sqlite3_column_int(stmt, 2),
                                       sqlite3_column_int(stmt, 3), realName, dbType, (u32)sqlite3_column_int(stmt, 6));
}

s32 createSqlCreateCfgProSNTbl(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "CREATE TABLE IF NOT EXISTS db_product_sn(product_sn nvarchar(%d));", 32);
}

// Stores the serial number once. A row that is already there stays, even if the server now reports
// another number.
s32 createSqlSetDefaultProductSN(SqlExec *e, void *, SqlExecContext *c)
{
    char sn[32] = {0};
    if (vornServFacts().productSN(sn, sizeof(sn)) != 0) {
        VORN_LOG_WARN("Get product SN failed, product SN is %s.", sn);
        return -1;
    }
    // An empty number must not be stored: the guard below counts rows and not contents, so an
    // empty row would keep the real number out later on.
    if (sn[0] == '\0') {
        VORN_LOG_WARN("Get product SN failed, product SN is NULL.");
        return -1;
    }
    return sqlText(e, c,
                   "INSERT INTO db_product_sn(product_sn) SELECT '%s' FROM (SELECT count(*) FROM db_product_sn) WHERE 0 "
                   "= (SELECT COUNT(*) FROM db_product_sn);",
                   sqlLiteral(sn).c_str());
}

s32 createSqlQueryProSN(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "SELECT product_sn FROM db_product_sn;");
}

s32 procResultQueryProSN(sqlite3_stmt *stmt, SqlExecContext *c)
{
    // A statement without result columns has nothing to read. This counts as success and leaves an
    // earlier result in place.
    if (sqlite3_column_count(stmt) == 0) {
        return 0;
    }
    const char *sn = colText(stmt, 0);
    if (sn == nullptr) {
        return -1;
    }
    // The earlier result is released only once the new text is known to be present, so a NULL
    // number fails without losing it.
    free(c->result);
    c->result = nullptr;
    char *out = nullptr;
    auto *block = static_cast<char *>(calloc(1, 32));
    if (block == nullptr) {
        VORN_LOG_WARN("Allocate memory for cfgVersion failed.");
        return -1;
    }
    out = block;
    // The block has 32 bytes, so at most 31 characters and the terminator are kept. The context
    // holds the block until the next result replaces it or its user frees it.
    copyText(out, 32, sn);
    c->result = out;
    return 0;
}

s32 createSqlCreateVersTbl(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "CREATE TABLE IF NOT EXISTS db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);");
}

// UNIQUE on key is what lets a lookup by key expect at most one row.
s32 createSqlCreateDbInfoTbl(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "CREATE TABLE IF NOT EXISTS db_info_tbl(key nvarchar(%d) UNIQUE, value  nvarchar(%d));", 256,
                   256);
}

// Adds a pair only if its key is not there yet. With key a stored as 1, setting a to 2 finds a
// count of 1, the condition 0 = 1 fails, and the value stays 1. Changing a stored value needs
// another statement.
s32 createSqlSetDbInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    const auto *pair = static_cast<const SqlDbInfoPair *>(input);
    if (pair == nullptr) {
        return -1;
    }
    const std::string k = sqlLiteral(pair->key), v = sqlLiteral(pair->value);
    return sqlText(e, c,
                   "INSERT INTO db_info_tbl(key, value) SELECT '%s','%s' FROM (SELECT count(*) FROM db_info_tbl where "
                   "key = '%s') WHERE 0 = (SELECT COUNT(*) FROM db_info_tbl where key = '%s');",
                   k.c_str(), v.c_str(), k.c_str(), k.c_str());
}

s32 createSqlQueryDbInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    const char *key = static_cast<const char *>(input);
    if (key == nullptr) {
        return -1;
    }
    return sqlText(e, c, "SELECT value FROM db_info_tbl where key = '%s';", sqlLiteral(key).c_str());
}

// Copies at most 255 characters into a block of its own. A NULL value gives an empty string. A key
// without a row never gets here, so c->result then keeps what it held before the query.
s32 procResultQueryDbInfo(sqlite3_stmt *stmt, SqlExecContext *c)
{
    free(c->result);
    c->result = nullptr;
    auto *block = static_cast<char *>(calloc(1, 256));
    if (block == nullptr) {
        VORN_LOG_WARN("Allocate memory for db info failed.");
        return -1;
    }
    copyText(block, 256, colText(stmt, 0));
    c->result = block;
    return 0;
}

// Two tables: one row for each table, and one for each field of a table. IF NOT EXISTS allows the
// text to be put in front of other statements, as the table deletion does. The primary keys
// compare case-sensitively, so lookups that accept a name in another case add COLLATE NOCASE
// themselves.
const char *schemaMetaTablesSql()
{
    return "CREATE TABLE IF NOT EXISTS vorn_table_schema_info(table_name nvarchar(256) PRIMARY KEY  DEFAULT '', "
           "key_name  nvarchar(256), extend_attr INTEGER DEFAULT 0);CREATE TABLE IF NOT EXISTS "
           "vorn_field_schema_info(table_name nvarchar(256) DEFAULT '', field_name nvarchar(256) DEFAULT '', "
           "field_type INTEGER DEFAULT 0,field_size INTEGER DEFAULT 0, extend_attr INTEGER DEFAULT 0, primary "
           "key(table_name, field_name));";
}

s32 createSqlCreateMetaTbl(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "%s", schemaMetaTablesSql());
}

s32 createSqlGetAllSchemaTbls(SqlExec *e, void *, SqlExecContext *c)
{
    return sqlText(e, c, "SELECT table_name FROM vorn_table_schema_info;");
}

// Adds one table, with only its name filled in, to the end of the caller's list. The caller passes
// the address of its head pointer in result and owns the tables collected there, including those
// added before a later row failed.
s32 procGetSchemaTblsResult(sqlite3_stmt *stmt, SqlExecContext *c)
{
    const char *name = colText(stmt, 0);
    if (name == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get null result .");
        return -1;
    }
    SchemaTableInfo *table = generateSchemaTableInfo();
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:alloc mem fail.");
        return -1;
    }
    copyText(table->tableName, sizeof(table->tableName), name);
    // result holds the head of the list (a pointer to the first table).
    auto **head = static_cast<SchemaTableInfo **>(c->result);
    // The new table is not linked to anything yet, so it has to be destroyed here.
    if (head == nullptr) {
        destorySchemaTableInfo(table);
        return -1;
    }
    // Walks to the null link at the end, which keeps the tables in query order. For the first row
    // that link is the caller's own head; for the second it is the next field of the first table.
    // Only the local pointer moves, so c->result still refers to the head.
    while (*head != nullptr) {
        head = &(*head)->next;
    }
    *head = table;
    VORN_LOG_INFO("VORN_SCHEMA:Get table:%s.", name);
    return 0;
}

// Accepts the name in any ASCII case and returns table_name as stored, so the caller learns the
// exact spelling.
s32 createSqGetMetaTblInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    const char *table = static_cast<const char *>(input);
    if (table == nullptr) {
        return -1;
    }
    return sqlText(e, c, "SELECT table_name,key_name,extend_attr  FROM vorn_table_schema_info where table_name = '%s' "
                   "COLLATE NOCASE;",
                   sqlLiteral(table).c_str());
}

// Fills a SchemaTableInfo that the caller has put into result; nothing is allocated here. The
// names are overwritten with the stored ones, and names longer than the arrays are cut.
s32 procGetMetaTblInfoResult(sqlite3_stmt *stmt, SqlExecContext *c)
{
    const char *name = colText(stmt, 0);
    const char *key = colText(stmt, 1);
    if (name == nullptr || key == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get null result .");
        return -1;
    }
    auto *table = static_cast<SchemaTableInfo *>(c->result);
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get null result of table:%s.", name);
        return -1;
    }
    copyText(table->tableName, sizeof(table->tableName), name);
    copyText(table->keyName, sizeof(table->keyName), key);
    table->extendAttr = (u64)sqlite3_column_int64(stmt, 2);
    VORN_LOG_INFO("VORN_SCHEMA:Get table:%s key:%s,exten_attr:%llu.", name, key, (unsigned long long)table->extendAttr);
    return 0;
}

// The field table is an ordinary rowid table, so sorting by rowid follows insertion as long as
// fields are inserted in their defined order.
s32 createSqGetMetaFieldInfo(SqlExec *e, void *input, SqlExecContext *c)
{
    const char *table = static_cast<const char *>(input);
    if (table == nullptr) {
        return -1;
    }
    // In the order the fields were defined: the primary key's index would
    // otherwise hand them out by name.
    return sqlText(e, c,
                   "SELECT field_name,field_type,field_size, extend_attr FROM vorn_field_schema_info where table_name = "
                   "'%s' COLLATE NOCASE ORDER BY rowid;",
                   sqlLiteral(table).c_str());
}

// Appends one field per row to the caller's SchemaTableInfo. It is meant to follow
// procGetMetaTblInfoResult on the same object, which sets the table name that the log line prints.
s32 procGetMetaFieldInfoResult(sqlite3_stmt *stmt, SqlExecContext *c)
{
    auto *table = static_cast<SchemaTableInfo *>(c->result);
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get null result of table");
        return -1;
    }
    const char *name = colText(stmt, 0);
    if (name == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Get null result of field");
        return -1;
    }
    auto *field = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
    if (field == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Alloc mem fail");
        return -1;
    }
    copyText(field->name, sizeof(field->name), name);
    field->type = (u16)sqlite3_column_int(stmt, 1);
    field->size = (u32)sqlite3_column_int(stmt, 2);
    field->extendAttr = (u64)sqlite3_column_int64(stmt, 3);
    // From here on the field belongs to the table's list and is released with the table, so no
    // return after this may free it.
    appendSchemaField(table, field);
    VORN_LOG_DBG("VORN_SCHEMA:Add field:%s type:%u size:%u attr:%llu to Table:%s ", field->name, field->type,
                 field->size, (unsigned long long)field->extendAttr, table->tableName);
    return 0;
}

s32 createSqlInsertSchemaTable(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    if (t == nullptr) {
        return -1;
    }
    // A table first stored has no schema rows of its own: rows under its
    // name are what a deleted table left in a file of an earlier release,
    // and go, so that the table can be added again.
    std::string name = sqlLiteral(t->tableName);
    // The deletes come before the INSERT so that an old row does not break the primary key. They
    // ignore case because the key itself does not: without that, ut and UT could both be stored.
    // Since the field rows go too, this has to run before the fields are added with
    // createSqlInsertSchemaField.
    return sqlText(e, c,
                   "DELETE FROM vorn_field_schema_info WHERE table_name = '%s' COLLATE NOCASE;DELETE FROM "
                   "vorn_table_schema_info WHERE table_name = '%s' COLLATE NOCASE;INSERT INTO "
                   "vorn_table_schema_info(table_name, key_name, extend_attr) VALUES ('%s','%s',%llu);",
                   name.c_str(), name.c_str(), name.c_str(), sqlLiteral(t->keyName).c_str(),
                   (unsigned long long)t->extendAttr);
}

// Only extend_attr changes. The name is compared exactly here, so the table must carry the stored
// spelling, as procGetMetaTblInfoResult leaves it. A name that matches no row changes nothing and
// is no error.
s32 createSqlUpdateSchemaTable(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    if (t == nullptr) {
        return -1;
    }
    return sqlText(e, c, "UPDATE vorn_table_schema_info SET extend_attr=%llu where table_name='%s';",
                   (unsigned long long)t->extendAttr, sqlLiteral(t->tableName).c_str());
}

// Stores the one field that curSchemaField points to, under the table in result, so the caller
// moves the pointer and runs the command once for each field. The pair of table and field name is
// the primary key: inserting the same field twice fails.
s32 createSqlInsertSchemaField(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    auto *f = static_cast<SchemaFieldInfo *>(c->curSchemaField);
    if (t == nullptr || f == nullptr) {
        return -1;
    }
    return sqlText(e, c,
                   "INSERT INTO vorn_field_schema_info(table_name, field_name, field_type, field_size, extend_attr) "
                   "VALUES ('%s','%s',%u,%u,%llu);",
                   sqlLiteral(t->tableName).c_str(), sqlLiteral(f->name).c_str(), f->type, f->size,
                   (unsigned long long)f->extendAttr);
}

// Changes the size and attributes of the current field; its name and type stay as stored. Both
// names are compared exactly, and a field that is not stored is not added.
s32 createSqlUpdateSchemaField(SqlExec *e, void *, SqlExecContext *c)
{
    auto *t = static_cast<SchemaTableInfo *>(c->result);
    auto *f = static_cast<SchemaFieldInfo *>(c->curSchemaField);
    if (t == nullptr || f == nullptr) {
        return -1;
    }
    return sqlText(e, c,
                   "UPDATE vorn_field_schema_info SET field_size=%u, extend_attr=%llu where table_name='%s' AND "
                   "field_name='%s';",
                   f->size, (unsigned long long)f->extendAttr, sqlLiteral(t->tableName).c_str(),
                   sqlLiteral(f->name).c_str());
}
