// Lookups of the registry and copies of its records into a caller's list.
#include <stdlib.h>
#include <string.h>

#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_internal.h"
#include "server/storage/storage_log.h"

using namespace db_inst_detail;

namespace {

// Copies the records chosen by pick into a fresh caller list.
template <typename Pick>
s32 copyInsts(DbInstList *list, Pick pick)
{
    // The list is overwritten without freeing what it held, so a caller that reuses one must
    // release it first with freeInstElementList.
    if (list == nullptr) {
        return -1;
    }
    *list = DbInstList{nullptr, nullptr, 0};
    // The read lock covers the whole walk, so no writer can change the registry between two copies
    // and the list is one consistent picture. The pick callback also runs under this lock and must
    // therefore not ask for the write lock.
    ReadGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (!pick(e->info)) {
            continue;
        }
        auto *copy = static_cast<DbInstElement *>(malloc(sizeof(DbInstElement)));
        // A failed allocation gives up the copies made so far: the caller gets -1 and an empty
        // list, never a partial one.
        if (copy == nullptr) {
            VORN_LOG_ERR("Alloc mem for saving db instance failed.");
            freeInstElementList(list);
            return -1;
        }
        // The record is copied whole, so its queue pointers still refer to the registry's own
        // queues. Releasing the list frees the elements and leaves those queues alone.
        copy->info = e->info;
        appendDbInstElement(list, copy);
    }
    return 0;
}

bool skipStarting(const DbInstInfo &info)
{
    if (info.isStarting == 1) {
        VORN_LOG_INFO("Db id:%d,name%s is starting.", info.dbId, info.dbName);
        return true;
    }
    return false;
}

}  // namespace

// Answers from the registry alone, 1 for a listed name and 0 otherwise. Unlike isDbInstExistByName
// it has no special answer for VORN_CFG_DB_NAME.
s32 checkDbIsExist(const char *name)
{
    ReadGuard guard(g_businessInstList.lock);
    if (findElementByName(name) != nullptr) {
        return 1;
    }
    VORN_LOG_INFO("check db is exist or not, there is no VORN id in memory(db file name:%s).", name);
    return 0;
}

s32 isDbInstExistByName(const char *name)
{
    // A null name is answered with 1, just like an existing database, so a result of 1 does not
    // prove that a record was found.
    if (name == nullptr) {
        VORN_LOG_WARN("null input.");
        return 1;
    }
    // The configuration database's name counts as existing without a search of the registry, so
    // neither the lock nor a listed record is needed.
    if (isSameDbName(name, VORN_CFG_DB_NAME)) {
        return 1;
    }
    ReadGuard guard(g_businessInstList.lock);
    return findElementByName(name) != nullptr ? 1 : 0;
}

// The id itself is the result, with -1 for an unknown name; getDbIdByDbName delivers the status
// and the id separately.
s32 getDbInstByDbName(const char *name)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr) {
        VORN_LOG_LIMIT(900, DBG_LOG_INFO, "Get db instance fail, there is no VORN id in memory(db file name:%s).",
                       name);
        return -1;
    }
    return e->info.dbId;
}

s32 getDbIdByDbName(s32 *out, const char *name)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    // A null out is tested only after the search, so it ends in the same -1 and the same log line
    // as an unknown name.
    if (e == nullptr || out == nullptr) {
        VORN_LOG_INFO("get dbId fail, there is no DB with Name(%s) in memory).", name);
        return -1;
    }
    *out = e->info.dbId;
    return 0;
}

// The caller receives a pointer into the registry's own record, not a copy of the name. The read
// lock ends with this call, so the pointer is good only while that record stays listed.
s32 getDbNameByDbInst(s32 dbId, char **out)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr || out == nullptr) {
        VORN_LOG_INFO("get db name fail, there is no VORN name with id(%d) in memory).", dbId);
        return -1;
    }
    *out = info->dbName;
    return 0;
}

s32 getDbTypeByName(const char *name, char out[VORN_DB_NAME_LEN])
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr || out == nullptr) {
        VORN_LOG_INFO("not find db info of %s", name);
        return -1;
    }
    // The full VORN_DB_NAME_LEN bytes are copied whatever the length of the text, so out must have
    // room for all of them.
    memcpy(out, e->info.dbType, VORN_DB_NAME_LEN);
    return 0;
}

s32 getDbImportSeqByName(const char *name, u64 *out)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr || out == nullptr) {
        VORN_LOG_DBG("get db Import Seg fail, there is no VORN id in memory(db file name:%s).", name);
        return -1;
    }
    *out = e->info.importSeq;
    return 0;
}

u32 getRealDbCntByDbType(const char *dbType)
{
    u32 n = 0;
    // The callback returns 0 for each record so that the walk goes on to the end instead of
    // stopping at the first match.
    forEachDbInstRead([&](const DbInstInfo &info) {
        n += (strncmp(info.dbType, dbType, VORN_DB_NAME_LEN) == 0 && info.virOption == 2) ? 1 : 0;
        return 0;
    });
    VORN_LOG_INFO("VORN_VIR:dbType:%s realDb cnt:%u", dbType, n);
    return n;
}

// Busy means a reference count above zero and is reported as -1, while checkDbIsBusyById reports
// busy as 1; test for nonzero rather than for one of the values. An unknown name counts as not
// busy.
s32 checkDbIsBusy(const char *name)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr) {
        VORN_LOG_INFO("check db is busy fail, there is no VORN id in memory(db file name:%s).", name);
        return 0;
    }
    if (e->info.refCount > 0) {
        VORN_LOG_WARN("VORN server check DB busy fail, DB is busy(reference count= %d)", e->info.refCount);
        return -1;
    }
    return 0;
}

s32 checkDbIsBusyById(s32 dbId)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_INFO("check db is busy fail, there is no VORN id in memory(db id:%d).", dbId);
        return 0;
    }
    // Picks the one pool to inspect. A store other than disk uses the memory pool; a disk store
    // uses the cache pool if that is ready and the disk pool otherwise.
    u32 mode = info->storeType != DB_STORE_DISK ? PROC_MODE_MEMORY
               : info->poolReady[PROC_MODE_CACHE] == 1 ? PROC_MODE_CACHE
                                                       : PROC_MODE_DISK;
    // A pool that is not open lends nothing out.
    SqliteConnPool &pool = info->connPool[mode];
    bool busy = false;
    if (info->poolReady[mode] == 1) {
        pthread_mutex_lock(&pool.mutex);
        // Fewer free connections than the capacity means some are lent out: with capacity 8 and 7
        // free, one is in use and the database is busy. The counters are read under the pool's own
        // mutex, taken while the registry lock is held, so code holding this mutex must not go on
        // to wait for the registry lock.
        busy = pool.freeCount < pool.capacity;
        pthread_mutex_unlock(&pool.mutex);
    }
    if (busy) {
        VORN_LOG_WARN("VORN server check DB busy fail, DB is busy.");
        return 1;
    }
    return 0;
}

s32 openDbInst(const char *name)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr) {
        VORN_LOG_INFO("open db instance fail, there is no VORN id in memory(db file name:%s).", name);
        return -1;
    }
    // Recovering and ready are the two states that may be opened; another state gives -1, the same
    // result as an unknown name.
    if (e->info.instState != DB_INST_RECOVERING && e->info.instState != DB_INST_READY) {
        VORN_LOG_INFO("open db instance fail, (db file name:%s) is not ready.", name);
        return -1;
    }
    return e->info.dbId;
}

s32 closeDbInst(s32 dbId)
{
    WriteGuard guard(g_businessInstList.lock);
    if (findListedDbInstById(dbId) == nullptr) {
        VORN_LOG_INFO("close db instance fail, there is no VORN id in memory(db id:%d).", dbId);
        return -1;
    }
    return 0;
}

s32 getAllExportDBName(char **names, u32 *count)
{
    if (names == nullptr || count == nullptr) {
        return -1;
    }
    ReadGuard guard(g_businessInstList.lock);
    auto exportable = [](const DbInstInfo &i) {
        return i.dbId != 0 && i.isSupportExport == 1 && i.storeType == DB_STORE_DISK;
    };
    // Counting and copying happen under one hold of the read lock, so the second walk finds
    // exactly the n records the first one counted and cannot run past the buffer.
    u32 n = 0;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        n += exportable(e->info) ? 1 : 0;
    }
    // One zeroed slot more than needed keeps the request nonzero when nothing is exportable and
    // leaves an empty name at the end. With n = 2 the names start at offsets 0 and
    // VORN_DB_NAME_LEN, and the third slot stays zero. The caller owns the buffer and releases it
    // with free.
    char *out = static_cast<char *>(calloc(n + 1, VORN_DB_NAME_LEN));
    if (out == nullptr) {
        VORN_LOG_ERR("alloc memory failed.");
        return -1;
    }
    u32 i = 0;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (exportable(e->info)) {
            memcpy(out + VORN_DB_NAME_LEN * i++, e->info.dbName, VORN_DB_NAME_LEN);
        }
    }
    *names = out;
    *count = n;
    return 0;
}

s32 getAllDBInsts(DbInstList *list)
{
    return copyInsts(list, [](const DbInstInfo &) { return true; });
}

// Instances that are still starting are included here; the disk and view variants below leave them
// out.
s32 getDBInstsByDBType(const char *dbType, DbInstList *list)
{
    return copyInsts(list, [&](const DbInstInfo &i) { return strncmp(i.dbType, dbType, VORN_DB_NAME_LEN) == 0; });
}

s32 getDiskDbInstByDbType(const char *dbType, DbInstList *list)
{
    return copyInsts(list, [&](const DbInstInfo &i) {
        // The starting test comes last so that its log line appears only for records that match
        // the type and the store.
        return strncmp(i.dbType, dbType, VORN_DB_NAME_LEN) == 0 && i.storeType == DB_STORE_DISK && !skipStarting(i);
    });
}

s32 getViewDbInstByDbType(const char *dbType, DbInstList *list)
{
    return copyInsts(list, [&](const DbInstInfo &i) {
        return strncmp(i.dbType, dbType, VORN_DB_NAME_LEN) == 0 && i.storeType == DB_STORE_VIEW && !skipStarting(i);
    });
}

s32 getRealDBInstsByDBType(const char *dbType, DbInstList *list)
{
    return copyInsts(list,
                     [&](const DbInstInfo &i) { return strncmp(i.dbType, dbType, VORN_DB_NAME_LEN) == 0 && i.virOption == 2; });
}

// Works only on lists whose elements came from malloc, as copyInsts makes them. The list is reset
// at the end, so a second call finds nothing to free.
void freeInstElementList(DbInstList *list)
{
    if (list == nullptr) {
        return;
    }
    DbInstElement *e = list->first;
    while (e != nullptr) {
        DbInstElement *next = e->next;
        free(e);
        e = next;
    }
    *list = DbInstList{nullptr, nullptr, 0};
}

s32 dumpVornInstByDbName(const char *name, DbInstInfo *out)
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr || out == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "not find db info:%s by pro.", name);
        return -1;
    }
    *out = e->info;
    return 0;
}
