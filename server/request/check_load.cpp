// Loading the check index: table and column keys from the object
// descriptions when a database's unit is built, record keys lazily from
// SQLite when a check meets a key it does not know.
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <set>
#include <string>

#include "server/proto/vorn_log.h"
#include "server/core/mon_adaptor.h"
#include "server/proto/vorn_msg_code.h"
#include "outside/nodefabric/node_identity.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/request/request.h"
#include "server/storage/sql/table_desc.h"
#include "server/storage/storage_peers.h"

namespace {

// A 64-bit unsigned key is stored as the signed integer of its bits: its
// text is written and read back as the unsigned value the admission claims.
bool isU64Key(const PLOV_OBJ_DESC_S *desc)
{
    s32 type = getObjectKeyTypeOfDesc(desc);
    return type == VORN_CELL_U64 || type == VORN_CELL_U64_EXT;
}

// A private index, built where no check can see it and then published into
// the live one under its mutex.
struct PrivateIndex {
    // The destructor frees whatever was not merged: nothing after a successful publish, and the
    // whole half-built index after a failed load.
    PrivateIndex() { initDBHashTable(&table); }
    ~PrivateIndex() { destoryDBHashTable(&table); }
    DBHashTable table;
};

// Inserts a schema key when absent. A live index (one that checks may use)
// is locked around each insert; a private one needs no lock.
s32 insertIfAbsent(DBHashTable *index, const char *key, bool live = false)
{
    // The lock covers both the lookup and the insert, so no other thread can add the same key
    // between them. The caller must not already hold the mutex when live is set.
    if (live) {
        lockHash(index);
    }
    s32 ret = 0;
    if (lookupHashTable(index, key) == nullptr) {
        // Serial number 0 and the done state mark a key that came from loading and that no running
        // request has claimed.
        CheckHashNode value{0, 0, VORN_PROC_REQ_DONE};
        ret = insertDBHashTable(index, key, &value);
    }
    if (live) {
        unlockHash(index);
    }
    return ret;
}

// The table key of `table`, the column key of every attribute of the
// description and the version column key, each when absent.
s32 loadTableKeys(PLOV_OBJ_DESC_S *desc, const char *table, DBHashTable *index, bool live)
{
    // One buffer serves all the keys in turn, since insertDBHashTable stores its own copy.
    char key[VORN_CHECK_KEY_LEN] = {};
    if (generateTableStr(key, table) != 0 || insertIfAbsent(index, key, live) != 0) {
        VORN_LOG_WARN("insert talbeStr name into hashtable failed.");
        return -1;
    }
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    // The walk ends at attrNum or at a null attribute, whichever comes first. A failure part way
    // leaves the keys already inserted in the index; loadDBInfo copes by discarding its private
    // index.
    for (u32 i = 0; i < desc->attrNum && attr != nullptr; i++, attr = getNextAttrDesc(desc, attr)) {
        if (generateColumnStr(key, table, attr->attrName) != 0 || insertIfAbsent(index, key, live) != 0) {
            VORN_LOG_WARN("insert columnStr into hash table fail.");
            return -1;
        }
    }
    // The version column is not taken from the attribute list but added by name for each table, so
    // that it is known as a column like the others.
    if (generateColumnStr(key, table, VORN_VERSION_COLUMN) != 0 || insertIfAbsent(index, key, live) != 0) {
        VORN_LOG_WARN("insert columnStr into hash table fail.");
        return -1;
    }
    return 0;
}

// The keys of one table of a schema catalogue.
s32 loadSchemaTableToHash(const VornSchemaTable &table, DBHashTable *index)
{
    char key[VORN_CHECK_KEY_LEN] = {};
    if (generateTableStr(key, table.name.c_str()) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:insert talbeStr:%s into hashtable failed,ret:%d.", table.name.c_str(), -1);
        return -1;
    }
    // insertIfAbsent would do this lookup itself; it is repeated here so that only a table that is
    // really new gets logged. A table already known still goes on to its fields, and columns it
    // lacked are added.
    if (lookupHashTable(index, key) == nullptr) {
        s32 ret = insertIfAbsent(index, key);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:insert talbeStr:%s into hashtable failed,ret:%d.", table.name.c_str(), ret);
            return -1;
        }
        VORN_LOG_INFO("VORN_SCHEMA:insert talbeStr:%s field_num:%u into hashtable.", table.name.c_str(),
                      static_cast<u32>(table.fields.size()));
    }
    for (const std::string &field : table.fields) {
        if (generateColumnStr(key, table.name.c_str(), field.c_str()) != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:insert columnStr:%s into hash table fail.ret:%d", field.c_str(), -1);
            return -1;
        }
        // A column the object descriptions have already brought in is left alone, with no insert
        // and no log line.
        if (lookupHashTable(index, key) != nullptr) {
            continue;
        }
        s32 ret = insertIfAbsent(index, key);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:insert columnStr:%s into hash table fail.ret:%d", key, ret);
            return -1;
        }
        VORN_LOG_INFO("VORN_SCHEMA:insert columnStr:%s into hash table ok", key);
    }
    if (generateColumnStr(key, table.name.c_str(), VORN_VERSION_COLUMN) != 0 || insertIfAbsent(index, key) != 0) {
        VORN_LOG_WARN("insert columnStr into hash table fail.");
        return -1;
    }
    return 0;
}

// The tables of a disk database's own schema catalogue (the configuration
// database has none).
s32 loadDiskSchemaDbInfo(s32 dbId, DBHashTable *index)
{
    if (dbId == 0) {
        return 0;
    }
    std::vector<VornSchemaTable> tables;
    s32 ret = vornReqEnv().getDbSchemaTables(dbId, &tables);
    // A result of 1 means the database is not in the catalogue list. That is no error: such a
    // database simply has no extra tables. Other non-zero results fail the load.
    if (ret == 1) {
        VORN_LOG_DBG("VORN_SCHEMA:can not find db:%d from list.", dbId);
        return 0;
    }
    if (ret != 0) {
        return -1;
    }
    for (const VornSchemaTable &table : tables) {
        ret = loadSchemaTableToHash(table, index);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_SCHEMA:load schema table:%s from dbid:%d fail,ret:%d.", table.name.c_str(), dbId, ret);
            break;
        }
    }
    VORN_LOG_INFO("VORN_SCHEMA:load schema db:%d to hash table.", dbId);
    return ret;
}

// The description of an object, by the rule every reader follows.
class ObjDesc : public VornTableDesc {
public:
    ObjDesc(s32 dbId, const char *objName)
        : VornTableDesc(dbId, objName, storagePeers().schemaPlovObj, storagePeers().freeSchemaPlovObj)
    {
    }
};

// Quotes a name as an SQL identifier, doubling the quotes inside it, so a"b becomes "a""b".
// Identifiers cannot be bound as parameters, so column names have to be made fit for the statement
// text this way.
std::string quoteIdent(const char *name)
{
    std::string out = "\"";
    for (const char *p = name; *p != 0; p++) {
        out += *p;
        if (*p == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Fills the context with the condition, the bound key and the two result columns, then runs the
// read. The caller must have set recordVersions and the table on the context before. Returns 0,
// -1, or VORN_ERR_IN_PROCESS when the database is busy and the caller may try again.
s32 execSqlOfQueryRecordVersion(PLOV_OBJ_DESC_S *desc, DbProcReqContext *context, const char *keyText)
{
    char escaped[512];
    // Only the result matters here: a key that does not fit 512 bytes with its quotes doubled is
    // turned down before a query is run. The query itself uses the original keyText.
    if (vornCheckConvertKeyValue(keyText, escaped, sizeof(escaped)) != 0) {
        VORN_LOG_WARN("vorn check convert character ' fail.");
        return -1;
    }
    std::string keyColumn = quoteIdent(desc->keyName);
    // The table's own rule decides both halves of the query. When case is ignored, the condition
    // matches with NOCASE and the key comes back through LOWER, so that it agrees with the
    // lower-cased key text a request carries.
    bool caseSensitive = isDbObjCaseSensitiveByDesc(desc);
    // The key text is bound, never pasted into the statement.
    context->queryWhere = "where " + keyColumn + " = ?" + (caseSensitive ? "" : " COLLATE NOCASE");
    // Exactly one value, for the single "?" in the condition.
    context->bindValues.assign(1, keyText);
    if (isU64Key(desc)) {
        // The column holds the signed integer with the same bits, so the unsigned text is
        // converted before binding: 18446744073709551615 is searched for as -1.
        // loadKeyAndVersionInfo turns the result back.
        context->bindValues[0] = std::to_string(static_cast<s64>(strtoull(keyText, nullptr, 10)));
    }
    context->queryColumns = (caseSensitive ? keyColumn : "LOWER(" + keyColumn + ")") + "," + quoteIdent(VORN_VERSION_COLUMN);
    if (context->recordVersions == nullptr) {
        VORN_LOG_WARN("get db instance info from cfg db fail, result is NULL.");
        return -1;
    }
    if (execDbDiskOp(VORN_OP_READ_RECORD_VERSION, nullptr, context) != 0) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail,errCode:%d.", context->sqlResult);
        // A corrupt file is not a busy database: retrying would never end.
        u32 code = context->sqlResult & 0xff;
        // The low byte is the primary SQLite code, so extended codes count too:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
        return code == SQLITE_BUSY || code == SQLITE_LOCKED ? VORN_ERR_IN_PROCESS : -1;
    }
    return 0;
}

// Disk databases are read in their disk copy; in-memory and view databases
// have their memory copy only.
u32 readModeOf(s32 dbId) { return vornReqEnv().getDbStoreTypeByDbId(dbId) == VORN_DB_STORE_DISK ? 0 : 2; }

// Runs one key query in a context of its own, which is given back whether the query worked or not.
// The rows go straight into the caller's vector, to which the context only points, so the vector
// must outlive the call.
s32 queryRecordVersion(s32 dbId, const char *table, const char *objName, const char *keyText,
                       std::vector<RecordVersionRow> *rows, PLOV_OBJ_DESC_S *desc)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), readModeOf(dbId));
    if (context == nullptr) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    context->recordVersions = rows;
    context->tables.push_back(DbCtxTable{table, objName});
    s32 ret = execSqlOfQueryRecordVersion(desc, context, keyText);
    (void)destoryDbProcReqContext(context);
    return ret;
}

// Loads the tables of every description registered for the database type, then those of the
// database's own catalogue. Index must be a private one, as nothing here locks it.
s32 loadDiskDBInfo(const char *dbType, s32 dbId, DBHashTable *index)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(dbType, &descs, &count) != 0) {
        VORN_LOG_WARN("get obj desc info fail.");
        return -1;
    }
    s32 ret = 0;
    // The first failure ends the loop through ret and not by a return, so the description list is
    // still freed below.
    for (u32 i = 0; i < count && ret == 0; i++) {
        ret = loadTableInfo(descs[i], index);
        if (ret != 0) {
            VORN_LOG_WARN("insert table info of %s into hashtable failed.", descs[i]->objName);
        }
    }
    freeObjectDescList(descs);
    // The catalogue comes second and only adds keys that are absent, so a table found in both
    // sources is entered once.
    if (ret == 0 && loadDiskSchemaDbInfo(dbId, index) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:get schema hash table error.dbid:%d", dbId);
        ret = -1;
    }
    return ret;
}

// A view database has only the tables named in its comma-separated list, so each name is looked up
// on its own. A listed table without a description fails the whole load, because checks would
// otherwise take the table for unknown.
s32 loadViewDBInfo(const char *dbType, s32 dbId, DBHashTable *index)
{
    std::string list;
    if (vornReqEnv().getViewTablesByDbId(dbId, &list) != 0) {
        VORN_LOG_WARN("get obj view info fail.");
        return -1;
    }
    u32 pos = 0;
    char name[100];
    while (getTableName(list.c_str(), &pos, name) == 0) {
        PLOV_OBJ_DESC_S **descs = nullptr;
        u32 count = 0;
        if (findObjectDescsByDbTypeAndTableName(dbType, name, &descs, &count) != 0 || count == 0) {
            freeObjectDescList(descs);
            VORN_LOG_WARN("get table[%s] descs failed.", name);
            return -1;
        }
        // Only the first description found for the name is used.
        s32 ret = loadTableInfo(descs[0], index);
        freeObjectDescList(descs);
        if (ret != 0) {
            VORN_LOG_WARN("insert table info of %s into hashtable failed.", name);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Copies src with every single quote doubled, so it's becomes it''s. Fails on a null pointer and
// when the result would not fit; dst may then hold an unterminated part and must not be used.
s32 vornCheckConvertKeyValue(const char *src, char *dst, u32 size)
{
    if (src == nullptr || dst == nullptr) {
        VORN_LOG_WARN("check convert param ' failed.");
        return -1;
    }
    size_t len = strlen(src);
    // A cheap first test: text that is too long even without doubling need not be copied at all.
    if (len >= size) {
        VORN_LOG_WARN("in value is out of range, len(%d)", (int)len);
        return -1;
    }
    u32 out = 0;
    for (const char *p = src; *p != 0; p++) {
        // Room is kept for the worst case of one step, a quote and its double, plus the
        // terminator. With size 512 the last start allowed is 509: the pair takes 509 and 510, and
        // the terminator 511.
        if (out > size - 3) {
            VORN_LOG_WARN("convert value is out of range, len(%d)", (int)out);
            return -1;
        }
        dst[out++] = *p;
        if (*p == '\'') {
            dst[out++] = '\'';
        }
    }
    dst[out] = 0;
    return 0;
}

// Reads the stored rows for one key and enters them as done, with their versions. A key that is
// not stored gives no rows and still returns 0, so the caller has to look in the index again to
// learn whether the record exists. VORN_ERR_IN_PROCESS from the query is passed on. The caller
// must not hold the index's mutex, which is taken here for each insert.
s32 loadKeyAndVersionInfo(DBHashTable *index, s32 dbId, const char *table, const char *objName, const char *keyText)
{
    ObjDesc owned(dbId, objName);
    PLOV_OBJ_DESC_S *desc = owned.get();
    if (desc == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:not find dbid:%d, table:%s info schema fail.", dbId, table);
        return -1;
    }
    std::vector<RecordVersionRow> rows;
    s32 ret = queryRecordVersion(dbId, table, objName, keyText, &rows, desc);
    if (ret != 0) {
        return ret;
    }
    bool u64Key = isU64Key(desc);
    // The key is built from the text the database returned, not from keyText. For a table that
    // ignores case this is the lower-cased form.
    for (RecordVersionRow &row : rows) {
        std::string text = row.key;
        if (u64Key) {
            // The reverse of the conversion made for the query: a stored -1 becomes
            // 18446744073709551615, the text under which requests name the record.
            text = std::to_string(static_cast<u64>(strtoll(row.key.c_str(), nullptr, 10)));
            VORN_LOG_DBG("load hash table uint64key:uint64Value=%llu,key=%s",
                         (unsigned long long)strtoull(text.c_str(), nullptr, 10), row.key.c_str());
        }
        char key[VORN_CHECK_KEY_LEN] = {};
        if (generateKeyStr(key, table, text.c_str()) != 0) {
            return -1;
        }
        CheckHashNode value{0, static_cast<u64>(row.version), VORN_PROC_REQ_DONE};
        // The lock is taken only now, after the query, so slow file access does not hold up other
        // checks on this database.
        lockHash(index);
        ret = insertDBHashTable(index, key, &value);
        unlockHash(index);
        if (ret != 0) {
            return -1;
        }
    }
    return 0;
}

// Takes no lock, so the index must be private or its mutex already held.
s32 loadTableInfo(PLOV_OBJ_DESC_S *desc, DBHashTable *index)
{
    return loadTableKeys(desc, desc->objName, index, false);
}

// Passes live as false because the caller has the mutex: locking it again in the same thread would
// block for good.
s32 loadTableKeysLocked(PLOV_OBJ_DESC_S *desc, const char *table, DBHashTable *index)
{
    return loadTableKeys(desc, table, index, false);
}

// Reads the column names of the table from the file into a lower-cased set and then looks for each
// described column in it. Failures of any kind give -1, so that a read error is not mistaken for a
// missing table.
s32 isTableLaidOutInFile(s32 dbId, const char *table, PLOV_OBJ_DESC_S *desc)
{
    if (desc == nullptr || table == nullptr) {
        return -1;
    }
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), readModeOf(dbId));
    if (context == nullptr) {
        return -1;
    }
    // Column names as SQLite compares them: without regard to ASCII case.
    auto lower = [](const char *text) {
        std::string out = text != nullptr ? text : "";
        for (char &c : out) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        return out;
    };
    std::set<std::string> columns;
    sqlite3_stmt *stmt = nullptr;
    s32 ret = sqlite3_prepare_v2(context->conn, "SELECT name FROM pragma_table_info(?1);", -1, &stmt, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_bind_text(stmt, 1, table, -1, SQLITE_TRANSIENT) == SQLITE_OK
                  ? 0
                  : -1;
    s32 step = SQLITE_DONE;
    while (ret == 0 && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        columns.insert(lower(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))));
    }
    // A walk that ends with anything but SQLITE_DONE broke off early. The set is then incomplete,
    // and comparing it could report a wrong layout for a table that is fine.
    if (ret != 0 || step != SQLITE_DONE) {
        // The message belongs to the connection, so it is read before the statement is finalized
        // and the context given back.
        VORN_LOG_WARN("read columns of table(%s) of db(%d) fail:%s", table, dbId, sqlite3_errmsg(context->conn));
        ret = -1;
    }
    (void)sqlite3_finalize(stmt);
    (void)destoryDbProcReqContext(context);
    if (ret != 0) {
        return -1;
    }
    if (columns.empty() || columns.count(lower(VORN_VERSION_COLUMN)) == 0) {
        return 0;
    }
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    for (u32 i = 0; i < desc->attrNum && attr != nullptr; i++, attr = getNextAttrDesc(desc, attr)) {
        // The attribute name is the column name; the alias stands in when that is empty.
        const char *name = attr->attrName[0] != '\0' ? attr->attrName : attr->aliasName;
        // Attributes typed as having no column are passed over, since the file cannot show them.
        // The test goes one way only: extra columns in the file do not make the layout differ.
        if (attr->type != PLOV_ATTR_TYPE_NO_COLUMN && columns.count(lower(name)) == 0) {
            return 0;
        }
    }
    return 1;
}

// Cuts the next name from a comma-separated list and moves *pos past its comma. For "t1,t2" the
// calls give "t1" with *pos 3, then "t2" with *pos 5, then -1. An empty name gives -1 as well, and
// so does one of more than 99 characters. Start with *pos at 0 and leave it alone between calls.
s32 getTableName(const char *list, u32 *pos, char name[100])
{
    memset(name, 0, 100);
    u32 len = 0;
    // Reading stops after 1000 characters of the list, or at its terminator.
    while (*pos < 1000 && list[*pos] != 0) {
        char c = list[(*pos)++];
        if (c == ',') {
            break;
        }
        if (len >= 99) {
            return -1;
        }
        name[len++] = c;
    }
    return len == 0 ? -1 : 0;
}

// The database's check unit must already be in the list, as its index is the target. On failure
// the live index is left as it was.
s32 loadDBInfo(const char *dbType, s32 dbId)
{
    DBHashTable *live = getCheckHashTable(dbId);
    if (live == nullptr) {
        VORN_LOG_WARN("get hash table error.");
        return -1;
    }
    // Built privately and published at once: checks may already use the
    // live index of a database loaded after its unit is listed.
    auto built = std::make_unique<PrivateIndex>();
    s32 ret = 0;
    // A view database loads only its listed tables; the others load every table of their type and
    // their own catalogue.
    if (vornReqEnv().getDbStoreTypeByDbId(dbId) == VORN_DB_STORE_VIEW) {
        ret = loadViewDBInfo(dbType, dbId, &built->table);
    } else {
        ret = loadDiskDBInfo(dbType, dbId, &built->table);
    }
    if (ret == 0) {
        // Keys that requests have claimed in the live index meanwhile keep their state; the loaded
        // duplicates are freed by the merge.
        mergeDBHashTable(live, &built->table);
    }
    return ret;
}

// Brings one database into service for checking, in a fixed order: find its type and id, add its
// unit, then fill the unit's index. If filling fails the unit is removed again, so that checks do
// not run against an empty index.
s32 loadSingleDBInfo(const char *dbName)
{
    char type[32] = {};
    if (vornInstLookup().dbTypeByName(dbName, type, sizeof(type)) != 0) {
        VORN_LOG_WARN("get db type by name(%s) failed.", dbName);
        return -1;
    }
    s32 dbId = lookupDbIdByName(dbName);
    if (dbId == -1 || addDBCheckUnitToList(dbId) != 0) {
        VORN_LOG_ERR("add hash table to list failed.");
        return -1;
    }
    if (loadDBInfo(type, dbId) != 0) {
        VORN_LOG_WARN("load db info with db name failed.");
        (void)removeDBCheckUnitFromList(dbId);
        return -1;
    }
    return 0;
}

namespace {

// Builds the check units of every instance of the database types of one
// start priority, the instances chosen by store type (all, view or disk).
s32 loadHashTableDataByPriority(u8 priority, u32 storeFilter)
{
    // The list is one block of fixed-length names, PLOV_DB_TYPE_LEN characters each, and is freed
    // in one call at the end.
    char (*types)[PLOV_DB_TYPE_LEN] = nullptr;
    u32 count = 0;
    if (findAllRegistedDbTypeByPriority(priority, &types, &count) != 0) {
        VORN_LOG_WARN("get db info fail.");
        return -1;
    }
    s32 ret = 0;
    for (u32 i = 0; i < count && ret == 0; i++) {
        std::vector<ReqInstElement> insts;
        if (vornReqEnv().getDBInstsByDBType(types[i], storeFilter, &insts) != 0) {
            VORN_LOG_ERR("get instance info fail.");
            ret = -1;
            break;
        }
        // The metadata database is no business instance: its unit is built
        // with the units of its type.
        if (storeFilter != VORN_DB_STORE_VIEW && strcmp(types[i], "vorn_metadata") == 0 && !isHashTableExist(0)) {
            // Only the id matters for loading, so the other fields stay zero. Database 0 is put in
            // front of the type's other instances, and the isHashTableExist test keeps a later
            // start step from adding it a second time.
            ReqInstElement meta{};
            meta.dbId = 0;
            insts.insert(insts.begin(), meta);
        }
        for (const ReqInstElement &inst : insts) {
            // The unit has to be listed first, because loadDBInfo finds the index through it.
            if (addDBCheckUnitToList(inst.dbId) != 0) {
                VORN_LOG_ERR("add hash table to list failed.dbFileName:%s", inst.name);
                ret = -1;
                // This leaves the inner loop only; the outer one ends because ret is no longer 0,
                // and the type list is still freed.
                break;
            }
            if (loadDBInfo(types[i], inst.dbId) != 0) {
                VORN_LOG_WARN("load db info with db name failed.dbFileName:%s", inst.name);
                ret = -1;
                break;
            }
        }
        if (ret != 0) {
            VORN_LOG_WARN("load dbinfo into hashtable failed.dbType:%s", types[i]);
        }
    }
    freeRegistedDbTypeList(types);
    return ret;
}

// The start steps: only the master checks requests, so only it builds units;
// a failure releases every unit (the step's undo runs on none of them).
s32 startCheckModuleByPriority(u8 priority, u32 storeFilter, const char *failText)
{
    u16 master = 0;
    (void)getVornClsMasterId(&master);
    u16 local = getLocalNodeId();
    // On other nodes the step counts as done, so that their start goes on without any check units.
    if (local != master) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN serv know this is not master(nodeId:%u,masterId:%u)", local, master);
        return 0;
    }
    if (loadHashTableDataByPriority(priority, storeFilter) != 0) {
        VORN_LOG_WARN("%s", failText);
        releaseDBCheckUnitList();
        return -1;
    }
    return 0;
}

// The name of a virtual database's table inside its real database.
void virTableName(char name[128], s32 virDbId, u32 sn)
{
    // Built in a second buffer because snprintf must not read from the array it writes. The sign
    // of the id is dropped to keep a minus out of the table name: "cfg" with id -12 and sn 3 gives
    // "cfg_12_3".
    char out[128];
    snprintf(out, sizeof(out), "%s_%d_%u", name, virDbId < 0 ? -virDbId : virDbId, sn);
    memcpy(name, out, sizeof(out));
}

}  // namespace

s32 startOpsCheckModule(u8 priority)
{
    // VORN_DB_STORE_UNKNOWN as the filter selects instances of every store type.
    return startCheckModuleByPriority(priority, VORN_DB_STORE_UNKNOWN, "VORN serv load hash tabel data failed.");
}

s32 startViewDbCheckModule(u8 priority)
{
    return startCheckModuleByPriority(priority, VORN_DB_STORE_VIEW, "VORN serv view db load hash tabel data failed.");
}

s32 startDiskDbCheckModule(u8 priority)
{
    return startCheckModuleByPriority(priority, VORN_DB_STORE_DISK, "VORN serv disk db load hash tabel data failed.");
}

// Adds keys straight to the real database's live index and not through a private one as loadDBInfo
// does, so checks may see some of the tables before the others. The real database's unit must
// exist already. Keys that are present stay as they are, so loading the same virtual database
// again adds nothing.
s32 loadDiskVirDBInfo(const char *dbType, s32 realDbId, s32 virDbId, u32 sn)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(dbType, &descs, &count) != 0) {
        VORN_LOG_WARN("VORN_VIR:get obj desc info fail.");
        return -1;
    }
    DBHashTable *index = getCheckHashTable(realDbId);
    if (index == nullptr) {
        // The descriptions were fetched before the index was looked up, so this way out has to
        // free them too.
        freeObjectDescList(descs);
        VORN_LOG_WARN("VORN_VIR:get hash table error.");
        return -1;
    }
    s32 ret = 0;
    for (u32 i = 0; i < count && ret == 0; i++) {
        // The shared description keeps its name: the virtual name is built
        // aside, and the live index is locked per insert.
        char name[128] = {};
        snprintf(name, sizeof(name), "%s", descs[i]->objName);
        virTableName(name, virDbId, sn);
        // The virtual name goes into the column keys as well as the table key, which keeps the
        // columns of two virtual databases of one type apart.
        ret = loadTableKeys(descs[i], name, index, true);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_VIR: insert table info of %s into hashtable failed.", name);
        }
    }
    freeObjectDescList(descs);
    return ret;
}

// Drops the units of every database at once, whichever start step built them.
s32 stopOpsCheckModule()
{
    releaseDBCheckUnitList();
    return 0;
}
