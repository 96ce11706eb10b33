/*
 * Keeps an in-memory list of database entries, each owning a vector of tables whose fields form a
 * linked list. Lookups walk from entry to table to field by linear search and take no lock
 * themselves, so their callers hold g_allDbSchemaLock. The dump functions, adoptSchemaTable,
 * dropSchemaTable and clearDbsSchemaList take that lock on their own and must not be called with
 * it held. Changes come in through adoptSchemaTable, which merges an upgraded table over its
 * namesake or starts an entry, and leave through dropSchemaTable, delSchemaDbFromList or the full
 * clear at init and fini.
 */
#include "server/schema/schema_catalogue.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <new>

#include "platform/sql_name.h"
#include "server/proto/vorn_log.h"

// Statically initialised because initVornSchemaManager already takes it, through
// clearDbsSchemaList.
pthread_rwlock_t g_allDbSchemaLock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// The entries in the order they were added.
std::list<SchemaDbInfo *> g_allDbSchemaInfoHead;

// Table and field names match as SQLite matches them: without regard to
// ASCII case.
bool sameName(const char *a, const char *b) { return isSameSqlName(a, b, VORN_SCHEMA_NAME_LEN); }

// Holds the catalogue's read lock for a scope, so each early return of a dump function releases
// it.
class ReadLock {
public:
    ReadLock() { lockReadDbsSchemaList(); }
    ~ReadLock() { unlockDbsSchemaList(); }
    // A copy would unlock a second time in its destructor, hence no copying.
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
};

// The same for the write lock; it may span several lookups and changes, which then appear to
// readers as one step.
class WriteLock {
public:
    WriteLock() { lockWriteDbsSchemaList(); }
    ~WriteLock() { unlockDbsSchemaList(); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
};

}  // namespace

s32 initVornSchemaManager()
{
    // The lock is statically initialised; a second start finds an empty list.
    clearDbsSchemaList();
    return 0;
}

// Frees the entries but leaves the lock itself alive, so the manager can be initialised again in
// the same process.
s32 finiVornSchemaManager()
{
    clearDbsSchemaList();
    return 0;
}

void lockReadDbsSchemaList() { (void)pthread_rwlock_rdlock(&g_allDbSchemaLock); }
void lockWriteDbsSchemaList() { (void)pthread_rwlock_wrlock(&g_allDbSchemaLock); }
// Ends a read hold and a write hold alike.
void unlockDbsSchemaList() { (void)pthread_rwlock_unlock(&g_allDbSchemaLock); }

// Locks the one entry's tables through its own lock, apart from g_allDbSchemaLock. A null entry
// and a pthread error both come back as -1, and then nothing is held.
s32 lockReadTablesSchemaListOfDb(SchemaDbInfo *db)
{
    if (db == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    return pthread_rwlock_rdlock(&db->lock) == 0 ? 0 : -1;
}

s32 lockWriteTablesSchemaListOfDb(SchemaDbInfo *db)
{
    if (db == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    return pthread_rwlock_wrlock(&db->lock) == 0 ? 0 : -1;
}

// Releases either kind of hold on the entry's own lock.
s32 unlockTablesSchemaListOfDb(SchemaDbInfo *db)
{
    if (db == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    return pthread_rwlock_unlock(&db->lock) == 0 ? 0 : -1;
}

// Returns an entry outside the list with no tables; it belongs to the caller until
// addDbSchemaToSchemaList accepts it.
SchemaDbInfo *generateSchemaDbInfo(s32 dbId)
{
    auto *db = new (std::nothrow) SchemaDbInfo {};
    // Reached with db null or with a lock that failed to initialise; deleting null is harmless,
    // and a failed lock needs no destroy.
    if (db == nullptr || pthread_rwlock_init(&db->lock, nullptr) != 0) {
        delete db;
        VORN_LOG_WARN("VORN_SCHEMA:Alloc mem fail,dbid:%d", dbId);
        return nullptr;
    }
    db->dbId = dbId;
    return db;
}

// Takes ownership only when it returns 0. A refused entry, null or with a dbId already listed,
// stays with the caller, who still has to destroy it.
s32 addDbSchemaToSchemaList(SchemaDbInfo *db)
{
    if (db == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    if (findDbSchemaFromList(db->dbId) != nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:There is exist db:%d is schema list,not allow add repeat", db->dbId);
        return -1;
    }
    g_allDbSchemaInfoHead.push_back(db);
    return 0;
}

SchemaDbInfo *findDbSchemaFromList(s32 dbId)
{
    for (SchemaDbInfo *db : g_allDbSchemaInfoHead) {
        if (db->dbId == dbId) {
            return db;
        }
    }
    return nullptr;
}

// Takes no lock, so the caller holds the write lock. A missing entry is -1 here, unlike a missing
// table in delTableSchemaOfDb, which is 0.
s32 delSchemaDbFromList(s32 dbId)
{
    auto it = std::find_if(g_allDbSchemaInfoHead.begin(), g_allDbSchemaInfoHead.end(),
                           [dbId](const SchemaDbInfo *db) { return db->dbId == dbId; });
    if (it == g_allDbSchemaInfoHead.end()) {
        return -1;
    }
    SchemaDbInfo *db = *it;
    // Unlinked before it is freed, so the list holds no pointer to a destroyed entry.
    g_allDbSchemaInfoHead.erase(it);
    destorySchemaDbInfo(db);
    VORN_LOG_INFO("VORN_SCHEMA:delete db:%d schema info", dbId);
    return 0;
}

// Frees the entry with every table still in its vector. It does not unlink the entry, so one that
// is listed has to be taken out of the list as well.
void destorySchemaDbInfo(SchemaDbInfo *db)
{
    if (db == nullptr) {
        return;
    }
    for (SchemaTableInfo *t : db->tables) {
        destorySchemaTableInfo(t);
    }
    (void)pthread_rwlock_destroy(&db->lock);
    delete db;
}

void clearDbsSchemaList()
{
    // Held across the loop and the clear, since in between the list still holds pointers to freed
    // entries.
    WriteLock lock;
    for (SchemaDbInfo *db : g_allDbSchemaInfoHead) {
        destorySchemaDbInfo(db);
    }
    g_allDbSchemaInfoHead.clear();
}

// The entry owns the table once this returns 0. Names are not compared with those already there;
// of two alike, findTableSchemaFromDb returns the one added first.
s32 addTableSchemaToDb(SchemaDbInfo *db, SchemaTableInfo *table)
{
    if (db == nullptr || table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    db->tables.push_back(table);
    return 0;
}

SchemaTableInfo *findTableSchemaFromDb(SchemaDbInfo *db, const char *name)
{
    if (db == nullptr || name == nullptr) {
        return nullptr;
    }
    for (SchemaTableInfo *t : db->tables) {
        if (sameName(t->tableName, name)) {
            return t;
        }
    }
    return nullptr;
}

s32 delTableSchemaOfDb(SchemaDbInfo *db, const char *name)
{
    if (db == nullptr || name == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    auto it = std::find_if(db->tables.begin(), db->tables.end(),
                           [name](const SchemaTableInfo *t) { return sameName(t->tableName, name); });
    if (it != db->tables.end()) {
        // Destroyed before the erase, because erasing invalidates the iterator that leads to the
        // table.
        destorySchemaTableInfo(*it);
        db->tables.erase(it);
    }
    return 0;
}

// The result points into the catalogue and no lock is taken here. A null name finds nothing and is
// logged as an empty string.
SchemaTableInfo *findTableSchemaFromDbsList(s32 dbId, const char *name)
{
    SchemaDbInfo *db = findDbSchemaFromList(dbId);
    if (db == nullptr) {
        VORN_LOG_DBG("VORN_SCHEMA:not find schema info dbid:%d.", dbId);
        return nullptr;
    }
    SchemaTableInfo *t = findTableSchemaFromDb(db, name);
    if (t == nullptr) {
        VORN_LOG_DBG("VORN_SCHEMA:not find table:%s info dbid:%d.", name != nullptr ? name : "", dbId);
    }
    return t;
}

// Overwrites out without freeing fields it may already hold, so pass an empty one. The copied
// fields come from malloc and are the caller's to free, also after running out of memory halfway.
s32 dumpTableSchemaFromDbsList(s32 dbId, const char *name, SchemaTableInfo *out)
{
    if (name == nullptr || out == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    // Kept until the last field is copied, since t and its fields may be freed by a writer as soon
    // as it is released.
    ReadLock lock;
    SchemaTableInfo *t = findTableSchemaFromDbsList(dbId, name);
    if (t == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:not find table:%s info dbid:%d.", name, dbId);
        return -1;
    }
    *out = *t;
    // The struct copy also brought the catalogue's own list pointers and count. They are reset so
    // that appending builds a separate list and counts from zero.
    out->fieldFirst = out->fieldLast = nullptr;
    out->fieldNum = 0;
    out->next = nullptr;
    for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
        auto *copy = static_cast<SchemaFieldInfo *>(malloc(sizeof(SchemaFieldInfo)));
        if (copy == nullptr) {
            VORN_LOG_WARN("VORN_SCHEMA:alloc mem fail.");
            return -1;
        }
        *copy = *f;
        appendSchemaField(out, copy);
    }
    return 0;
}

SchemaFieldInfo *findFieldSchemaFromTableByName(SchemaTableInfo *table, const char *name)
{
    if (table == nullptr || name == nullptr) {
        return nullptr;
    }
    for (SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next) {
        if (sameName(f->name, name)) {
            return f;
        }
    }
    return nullptr;
}

// A missing database or table yields a null table, which the field lookup answers with null, so
// one check covers every miss.
SchemaFieldInfo *findFieldSchemaFromDbsList(s32 dbId, const char *table, const char *field)
{
    SchemaFieldInfo *f = findFieldSchemaFromTableByName(findTableSchemaFromDbsList(dbId, table), field);
    if (f == nullptr) {
        VORN_LOG_DBG("VORN_SCHEMA:not find table:%s field:%s info dbid:%d.", table != nullptr ? table : "",
                     field != nullptr ? field : "", dbId);
    }
    return f;
}

s32 dumpFieldSchemaFromDbsList(s32 dbId, const char *table, const char *field, SchemaFieldInfo *out)
{
    if (out == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    ReadLock lock;
    SchemaFieldInfo *f = findFieldSchemaFromDbsList(dbId, table, field);
    if (f == nullptr) {
        return -1;
    }
    *out = *f;
    // The copied links lead to neighbours inside the catalogue, which may be freed once the lock
    // goes.
    out->next = out->prev = nullptr;
    return 0;
}

namespace {

// An upgrade adds fields or changes the ones it names; a field it leaves out
// stays as the stored rows keep it. The table's fields become the old ones
// in their order (each replaced where the upgrade names it), then the new
// ones, as the stored rows lie; the replaced old fields stay with old.
void keepUnnamedFields(SchemaTableInfo *old, SchemaTableInfo *table)
{
    // The vectors hold every field pointer while both linked lists are emptied and rebuilt. With
    // old fields nk, nv, nx and an upgrade naming nv and ny, merged becomes nk, new nv, nx, ny,
    // and replaced holds the old nv.
    std::vector<SchemaFieldInfo *> named, merged, replaced;
    for (SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next) {
        named.push_back(f);
    }
    for (SchemaFieldInfo *o = old->fieldFirst; o != nullptr; o = o->next) {
        auto it = std::find_if(named.begin(), named.end(),
                               [o](const SchemaFieldInfo *f) { return sameName(f->name, o->name); });
        if (it == named.end()) {
            merged.push_back(o);
        } else {
            merged.push_back(*it);
            replaced.push_back(o);
            // What remains in named after the loop matched no old field, so it is new and goes to
            // the end.
            named.erase(it);
        }
    }
    merged.insert(merged.end(), named.begin(), named.end());
    // Both lists start again from empty, so each field ends up in exactly one of the two tables
    // and is not freed twice.
    for (SchemaTableInfo *t : {old, table}) {
        t->fieldFirst = t->fieldLast = nullptr;
        t->fieldNum = 0;
    }
    for (SchemaFieldInfo *f : merged) {
        appendSchemaField(table, f);
    }
    for (SchemaFieldInfo *f : replaced) {
        appendSchemaField(old, f);
    }
}

}  // namespace

s32 adoptSchemaTable(s32 dbId, SchemaTableInfo *table)
{
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    // The table is still the caller's alone, so marking it needs no lock.
    table->existType = SCHEMA_EXIST_IN_DB;
    for (SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next) {
        f->existType = SCHEMA_EXIST_IN_DB;
    }
    table->next = nullptr;
    // Covers lookup, merge and replacement, so readers see either the old table or the complete
    // new one, and two adoptions for a new database cannot both start an entry.
    WriteLock lock;
    SchemaDbInfo *db = findDbSchemaFromList(dbId);
    if (db != nullptr) {
        VORN_LOG_INFO("VORN_SCHEMA:update db shema dbid:%d, table:%s.", dbId, table->tableName);
        auto it = std::find_if(db->tables.begin(), db->tables.end(),
                               [table](const SchemaTableInfo *t) { return sameName(t->tableName, table->tableName); });
        if (it != db->tables.end()) {
            // Has to come before the destroy: it moves the unnamed fields out of the old table,
            // which then takes only its replaced fields with it. The new table goes into the same
            // slot, keeping the order of tables.
            keepUnnamedFields(*it, table);
            destorySchemaTableInfo(*it);
            *it = table;
        } else {
            db->tables.push_back(table);
        }
        return 0;
    }
    VORN_LOG_INFO("VORN_SCHEMA:Add db shema dbid:%d, table:%s.", dbId, table->tableName);
    db = generateSchemaDbInfo(dbId);
    if (db == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Add db shema dbid:%d,ret:%d.", dbId, -1);
        return -1;
    }
    db->tables.push_back(table);
    s32 ret = addDbSchemaToSchemaList(db);
    if (ret != 0) {
        // Emptied first because destorySchemaDbInfo would destroy the table too, and on failure it
        // still belongs to the caller.
        db->tables.clear();
        destorySchemaDbInfo(db);
        VORN_LOG_WARN("VORN_SCHEMA:Add db shema dbid:%d,ret:%d.", dbId, ret);
    }
    return ret;
}

s32 dropSchemaTable(s32 dbId, const char *name)
{
    if (name == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    WriteLock lock;
    SchemaDbInfo *db = findDbSchemaFromList(dbId);
    // Looked up beforehand so that the deletion is logged only when there is a table to delete.
    if (db != nullptr && findTableSchemaFromDb(db, name) != nullptr) {
        VORN_LOG_INFO("VORN_SCHEMA:delete db:%d table:%s schema info", dbId, name);
        return delTableSchemaOfDb(db, name);
    }
    return 0;
}
