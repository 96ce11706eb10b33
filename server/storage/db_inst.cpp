// The instance record, the registry and its lookups.
#include "server/storage/db_inst.h"

#include <stdlib.h>
#include <string.h>

#include <climits>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_log.h"

// Keeps the process-wide registry of open databases: a linked list of records, each with its ids,
// names, state, three connection pools and six request queues, plus a separate record for the
// metadata database. A record is built by createDbInst, listed by addInstToDbList, and later
// unlinked and freed by name. Lookups and connection loans hold the list's lock shared; listing,
// removal and field changes hold it exclusively. Helpers that return a bare record or element
// expect the caller to hold that lock. Functions that take it must not be called with it held,
// since std::shared_mutex is not recursive.
BusinessInstList g_businessInstList{{}, -2, {nullptr, nullptr, 0}};
// Until the metadata database is created the process has none: no id and no
// consensus group, so membership changes on a node without it have nothing to
// reconfigure and lookups of database 0 find nothing.
DbInstInfo g_cfgDbInst = [] {
    DbInstInfo c{};
    // Zeroing alone would leave both ids at 0, which the lookups below accept as a created
    // metadata database and as a valid consensus group.
    c.dbId = -1;
    c.paxosInstId = -1;
    return c;
}();

namespace {

using ReadGuard = std::shared_lock<std::shared_mutex>;
using WriteGuard = std::unique_lock<std::shared_mutex>;

// Cuts a longer name to VORN_DB_NAME_LEN - 1 bytes. The memset supplies the terminator that
// strncpy leaves out on a cut, so other code may copy the whole array with memcpy.
void copyName(char out[VORN_DB_NAME_LEN], const char *name)
{
    memset(out, 0, VORN_DB_NAME_LEN);
    if (name != nullptr) {
        strncpy(out, name, VORN_DB_NAME_LEN - 1);
    }
}

// Needs the registry lock, shared or exclusive, and the result is good only while it is held. A
// null name matches no record, because isSameDbName refuses nulls.
DbInstElement *findElementByName(const char *name)
{
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (isSameDbName(e->info.dbName, name)) {
            return e;
        }
    }
    return nullptr;
}

// Set at run time through setDbDiskReqFreeFunc. Queues hold plain void pointers, so the registry
// needs this function to release what is still waiting in them.
std::atomic<void (*)(void *)> s_freeDbDiskReq{nullptr};

void freeQueuedReq(void *req)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread stores a new
    // one in between.
    auto fn = s_freeDbDiskReq.load();
    if (fn != nullptr) {
        fn(req);
    }
}

// Finishes the three pools and the queues of a record (write lock held for a
// listed one) and frees the element.
void finishAndFree(DbInstElement *element)
{
    // Modes whose pool was never opened are skipped by finiConnOfInst, so this works for a record
    // with any mix of open pools.
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        finiConnOfInst(&element->info, mode);
    }
    freeDbInstElement(element);
}

// Copies the records chosen by pick into a fresh caller list.
template <typename Pick>
s32 copyInsts(DbInstList *list, Pick pick)
{
    // The caller's list is reset without freeing what it held, so it should come in empty. On
    // success the copies belong to the caller, who releases them with freeInstElementList. The
    // pick function runs under the shared lock and must not take the registry lock itself.
    if (list == nullptr) {
        return -1;
    }
    *list = DbInstList{nullptr, nullptr, 0};
    ReadGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (!pick(e->info)) {
            continue;
        }
        auto *copy = static_cast<DbInstElement *>(malloc(sizeof(DbInstElement)));
        if (copy == nullptr) {
            VORN_LOG_ERR("Alloc mem for saving db instance failed.");
            // Drops the copies made so far, so a failed call leaves an empty list rather than a
            // partial one.
            freeInstElementList(list);
            return -1;
        }
        // This is a shallow copy: the queue pointers still name the live record's queues. A copy
        // must therefore never go through freeDbInstElement, which would destroy them.
        copy->info = e->info;
        appendDbInstElement(list, copy);
    }
    return 0;
}

// Used as the last test in the pick functions, so the log line appears just for records that
// matched in every other respect.
bool skipStarting(const DbInstInfo &info)
{
    if (info.isStarting == 1) {
        VORN_LOG_INFO("Db id:%d,name%s is starting.", info.dbId, info.dbName);
        return true;
    }
    return false;
}

// The record whose queues serve a database id (the metadata database's own
// record for id 0); the registry's lock is held by the caller.
DbInstInfo *queueOwner(s32 dbId)
{
    return dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
}

// Writes one field of the metadata database's record (id 0) and then of the
// listed record with the id, under the write lock.
template <typename T, typename Done>
s32 setInstField(s32 dbId, T DbInstInfo::*field, T value, Done done)
{
    // For id 0 the metadata record is written first, and a missing listed record then counts as
    // success, without a call to done. For another id a missing record gives -1. Since done runs
    // under the exclusive lock, it must not call anything that takes the registry lock.
    if (dbId == 0) {
        g_cfgDbInst.*field = value;
    }
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        if (dbId == 0) {
            return 0;
        }
        VORN_LOG_WARN("find db instance fail, there is no db with id(%d) in memory.", dbId);
        return -1;
    }
    info->*field = value;
    done(*info);
    return 0;
}

}  // namespace

// Two nulls do not count as equal. Reads stop at VORN_DB_NAME_LEN bytes, so an unterminated array
// of that size can be compared as well.
bool isSameDbName(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return strnlen(a, VORN_DB_NAME_LEN) == strnlen(b, VORN_DB_NAME_LEN) && strncmp(a, b, VORN_DB_NAME_LEN) == 0;
}

// Sets both links itself, so an element straight from malloc may be passed. For the registry's own
// list the caller holds the exclusive lock.
void appendDbInstElement(DbInstList *list, DbInstElement *element)
{
    element->next = nullptr;
    element->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = element;
    } else {
        list->first = element;
    }
    list->last = element;
    list->count++;
}

// The element must be on this very list, since a null prev or next is taken to mean that it is the
// first or last one. Removing a sole element sets both ends to null. The element is not freed, and
// its links are cleared so that it can be appended again.
void unlinkDbInstElement(DbInstList *list, DbInstElement *element)
{
    if (element->prev != nullptr) {
        element->prev->next = element->next;
    } else {
        list->first = element->next;
    }
    if (element->next != nullptr) {
        element->next->prev = element->prev;
    } else {
        list->last = element->prev;
    }
    element->next = element->prev = nullptr;
    list->count--;
}

// Searches the list alone, not g_cfgDbInst. The caller holds the registry lock for as long as it
// uses the returned pointer.
DbInstInfo *findListedDbInstById(s32 dbId)
{
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (e->info.dbId == dbId) {
            return &e->info;
        }
    }
    return nullptr;
}

DbInstInfo *findListedDbInstByName(const char *name)
{
    DbInstElement *e = findElementByName(name);
    return e != nullptr ? &e->info : nullptr;
}

// Empties the list without freeing any records, so it belongs before the first addInstToDbList.
// The id counter starts at -2 because -1 stands for no database.
s32 initInstManager()
{
    WriteGuard guard(g_businessInstList.lock);
    g_businessInstList.list = DbInstList{nullptr, nullptr, 0};
    g_businessInstList.nextMemDbId = -2;
    return 0;
}

s32 finiInstManager()
{
    WriteGuard guard(g_businessInstList.lock);
    g_businessInstList.nextMemDbId = -2;
    return 0;
}

// NVRAM wins when a type supports both caches. With the NVRAM feature off, the same type falls
// through to the read-cache test and ends as cache or store.
DbMediaType bulidDbInstMediaType(const char *dbType)
{
    if (vornServFacts().featureNvram() && isDbObjSupportWriteCache(dbType)) {
        return DB_MEDIA_NVRAM;
    }
    return isDbObjSupportReadCache(dbType) ? DB_MEDIA_CACHE : DB_MEDIA_STORE;
}

// Returns a record that is not yet listed and belongs to the caller, who passes it to
// addInstToDbList or releases it with freeDbInstElement. The length test demands room for the
// terminator, so copyName never shortens a database name; a long type name is cut.
DbInstElement *createDbInst(s32 dbId, DbStoreType storeType, const char *dbType, const char *dbName, u64 importSeq)
{
    // A name that could leave its directory never becomes a record: its
    // directory would be made and later removed recursively.
    if (dbName == nullptr || !isSafeStoredDbName(dbName) || strnlen(dbName, VORN_DB_NAME_LEN) >= VORN_DB_NAME_LEN) {
        VORN_LOG_WARN("create vorn instance fail, check param fail.");
        return nullptr;
    }
    // The zeroed memory also marks all three pools as not ready, which finiConnOfInst and the
    // connection functions rely on.
    auto *element = static_cast<DbInstElement *>(calloc(1, sizeof(DbInstElement)));
    if (element == nullptr) {
        return nullptr;
    }
    DbInstInfo &info = element->info;
    // Must not stay at 0 from calloc, because getDbIdOfPaxosInst treats ids from 0 upwards as real
    // groups.
    info.paxosInstId = -1;
    info.dbId = dbId;
    info.storeType = storeType;
    info.importSeq = importSeq;
    info.isSupportExport = isDbObjSupportImportExport(dbType) ? 1 : 0;
    if (createReqQueueOfInst(&info) != 0) {
        VORN_LOG_WARN("create db req queue for instance (%d) failed.", dbId);
        // A plain free is enough here, since createReqQueueOfInst has already destroyed the queues
        // it managed to create.
        free(element);
        return nullptr;
    }
    bool nvram = vornServFacts().featureNvram();
    info.isSupportWriteCache = (nvram && isDbObjSupportWriteCache(dbType)) ? 1 : 0;
    // Write-cache support implies cache support, even for a type that does not support the read
    // cache.
    info.isSupportCache = (isDbObjSupportReadCache(dbType) || info.isSupportWriteCache) ? 1 : 0;
    info.mediaType = bulidDbInstMediaType(dbType);
    VORN_LOG_INFO("dbId(%d) dbName(%s) isSupportCache = %d, isSupportWriteCache = %d.", dbId, dbName,
                  info.isSupportCache, info.isSupportWriteCache);
    copyName(info.dbName, dbName);
    copyName(info.dbType, dbType);
    info.viewMode = 1;
    info.startPriority = getDbObjStartPriority(dbType);
    return element;
}

// Destroys the queues along with the requests still in them, but closes no connection pool. The
// element must already be off the list.
void freeDbInstElement(DbInstElement *element)
{
    if (element == nullptr) {
        return;
    }
    destoryReqQueueOfInst(&element->info);
    free(element);
}

// On success the registry owns the element; on -1 it stays with the caller. Names are not checked
// for duplicates here, and lookups by name return the earliest listed match.
s32 addInstToDbList(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    WriteGuard guard(g_businessInstList.lock);
    if (element->info.storeType == DB_STORE_MEMORY) {
        // In-memory databases get ids counting down: the first gets -2, the next -3. The counter
        // stops at INT_MIN because one more decrement would overflow a signed integer.
        if (g_businessInstList.nextMemDbId == INT_MIN) {
            return -1;
        }
        element->info.dbId = g_businessInstList.nextMemDbId--;
    }
    appendDbInstElement(&g_businessInstList.list, element);
    return 0;
}

// The argument serves just for its name: the listed record with that name is the one unlinked and
// freed. If the caller passed that same record, its pointer is dangling afterwards.
s32 delInstToDbList(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *found = findElementByName(element->info.dbName);
    if (found == nullptr) {
        return -1;
    }
    unlinkDbInstElement(&g_businessInstList.list, found);
    VORN_LOG_INFO("vorn server del db success(name:%s).", found->info.dbName);
    finishAndFree(found);
    return 0;
}

s32 removeInstByDbName(const char *name)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *found = findElementByName(name);
    if (found == nullptr) {
        VORN_LOG_WARN("vorn server remove db instance fail, there is no db(name:%s) in memory", name);
        return -1;
    }
    unlinkDbInstElement(&g_businessInstList.list, found);
    STORAGE_LOG_PRINT("vorn server remove db success(name:%s).", name);
    freeDbInstElement(found);
    return 0;
}

// Works in two phases. The consensus id is read under the shared lock, the group is stopped with
// no registry lock held, and the record is then removed under the exclusive lock.
s32 destoryDbInst(const char *name)
{
    s32 paxosId = -1;
    {
        ReadGuard guard(g_businessInstList.lock);
        DbInstElement *found = findElementByName(name);
        if (found == nullptr) {
            VORN_LOG_WARN("vorn server destory db instance fail, there is no db(name:%s) in memory", name);
            return -1;
        }
        paxosId = found->info.paxosInstId;
    }
    // An id of -1 means the database has no consensus group, so there is nothing to stop.
    if (paxosId != -1) {
        paxosBinding().stopPaxosInstance(paxosId);
        paxosBinding().finiPaxosInstance(paxosId);
        VORN_LOG_INFO("vorn server destory paxos success(name:%s).", name);
    }
    WriteGuard guard(g_businessInstList.lock);
    // The list may have changed while no lock was held, so the record is looked up again instead
    // of keeping a pointer from the first phase.
    DbInstElement *found = findElementByName(name);
    if (found == nullptr) {
        VORN_LOG_WARN("vorn server destory db instance fail, there is no db(name:%s) in memory", name);
        return -1;
    }
    // The id is gone with the instance: a later destroy must not reach an id
    // the library has since given to another database.
    if (found->info.paxosInstId == paxosId) {
        found->info.paxosInstId = -1;
    }
    unlinkDbInstElement(&g_businessInstList.list, found);
    VORN_LOG_INFO("vorn server destory db success(name:%s),dbid:%d.", name, found->info.dbId);
    finishAndFree(found);
    return 0;
}

// Empties the list except for a record with id 0, which stays linked.
void freeDbInstance()
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *e = g_businessInstList.list.first;
    while (e != nullptr) {
        // Read before the element is freed, since unlinking clears its links and freeing ends its
        // memory.
        DbInstElement *next = e->next;
        if (e->info.dbId != 0) {
            unlinkDbInstElement(&g_businessInstList.list, e);
            freeDbInstElement(e);
        }
        e = next;
    }
}

s32 checkDbIsExist(const char *name)
{
    ReadGuard guard(g_businessInstList.lock);
    if (findElementByName(name) != nullptr) {
        return 1;
    }
    VORN_LOG_INFO("check db is exist or not, there is no VORN id in memory(db file name:%s).", name);
    return 0;
}

// Answers 1 for a null name and for the metadata database's name, even when no such record is
// listed. checkDbIsExist, in contrast, consults the list alone.
s32 isDbInstExistByName(const char *name)
{
    if (name == nullptr) {
        VORN_LOG_WARN("null input.");
        return 1;
    }
    if (isSameDbName(name, VORN_CFG_DB_NAME)) {
        return 1;
    }
    ReadGuard guard(g_businessInstList.lock);
    return findElementByName(name) != nullptr ? 1 : 0;
}

// Compare the result with -1 rather than testing for a negative value: in-memory databases have
// valid ids from -2 downwards.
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
    if (e == nullptr || out == nullptr) {
        VORN_LOG_INFO("get dbId fail, there is no DB with Name(%s) in memory).", name);
        return -1;
    }
    *out = e->info.dbId;
    return 0;
}

// The pointer handed out leads into the record itself, not to a copy. The caller must not free it,
// and it dies with the record.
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

// The buffer must hold the full VORN_DB_NAME_LEN bytes, because the whole array is copied whatever
// the length of the type.
s32 getDbTypeByName(const char *name, char out[VORN_DB_NAME_LEN])
{
    ReadGuard guard(g_businessInstList.lock);
    DbInstElement *e = findElementByName(name);
    if (e == nullptr || out == nullptr) {
        VORN_LOG_INFO("not find db info of %s", name);
        return -1;
    }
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
    forEachDbInstRead([&](const DbInstInfo &info) {
        n += (strncmp(info.dbType, dbType, VORN_DB_NAME_LEN) == 0 && info.virOption == 2) ? 1 : 0;
        return 0;
    });
    VORN_LOG_INFO("VORN_VIR:dbType:%s realDb cnt:%u", dbType, n);
    return n;
}

// Judges by the record's reference count and reports busy as -1, while checkDbIsBusyById judges by
// lent connections and reports busy as 1. Both return 0 for an unknown database.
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
    // Picks one pool to examine: the memory pool for anything not stored on disk, otherwise the
    // cache pool if it is open, and the disk pool if not.
    u32 mode = info->storeType != DB_STORE_DISK ? PROC_MODE_MEMORY
               : info->poolReady[PROC_MODE_CACHE] == 1 ? PROC_MODE_CACHE
                                                       : PROC_MODE_DISK;
    // A pool that is not open lends nothing out.
    SqliteConnPool &pool = info->connPool[mode];
    bool busy = false;
    if (info->poolReady[mode] == 1) {
        // The shared registry lock does not stop other threads from borrowing connections, so the
        // counts are read under the pool's own mutex. With a capacity of 4 and 3 free, one
        // connection is out and the database is busy.
        pthread_mutex_lock(&pool.mutex);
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
    // Any state other than recovering or ready is refused. Success changes nothing in the record
    // and just yields its id.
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

// Returns one block of fixed-size slots, with name i at offset i * VORN_DB_NAME_LEN. The caller
// releases the whole block with free. On failure neither output is written.
s32 getAllExportDBName(char **names, u32 *count)
{
    if (names == nullptr || count == nullptr) {
        return -1;
    }
    // Held over both passes, so the number of names counted still fits the number copied.
    ReadGuard guard(g_businessInstList.lock);
    auto exportable = [](const DbInstInfo &i) {
        return i.dbId != 0 && i.isSupportExport == 1 && i.storeType == DB_STORE_DISK;
    };
    u32 n = 0;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        n += exportable(e->info) ? 1 : 0;
    }
    // One spare zeroed slot follows the names, so the allocation has a nonzero size even when
    // nothing is exportable.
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

s32 getDBInstsByDBType(const char *dbType, DbInstList *list)
{
    return copyInsts(list, [&](const DbInstInfo &i) { return strncmp(i.dbType, dbType, VORN_DB_NAME_LEN) == 0; });
}

// Leaves out databases that are still starting, as does getViewDbInstByDbType; getDBInstsByDBType
// includes them.
s32 getDiskDbInstByDbType(const char *dbType, DbInstList *list)
{
    return copyInsts(list, [&](const DbInstInfo &i) {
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

// For caller lists filled by copyInsts, never for the registry's list.
void freeInstElementList(DbInstList *list)
{
    if (list == nullptr) {
        return;
    }
    DbInstElement *e = list->first;
    while (e != nullptr) {
        DbInstElement *next = e->next;
        // Plain free on purpose: the queues and pools named in a copy belong to the live record.
        free(e);
        e = next;
    }
    *list = DbInstList{nullptr, nullptr, 0};
}

// Fills a shallow snapshot whose queue pointers remain the live record's, so the caller must not
// destroy them.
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

// A null result covers a bad mode, an unknown id, a closed pool and a pool that gave no
// connection. A connection obtained here goes back through addDbConnToDbInst with the same id and
// mode.
sqlite3 *getDbConnOfDbInstance(s32 dbId, u32 mode)
{
    if (mode >= VORN_PROC_MODE_NUM) {
        return nullptr;
    }
    // The take happens under the read lock: pools are destroyed under the
    // write lock only, so the pool tested ready is the pool taken from.
    ReadGuard guard(g_businessInstList.lock);
    // Before the metadata database exists its id is -1, so id 0 falls through to the list. The
    // extra test for 0 keeps an argument of -1 from matching that placeholder.
    DbInstInfo *info = dbId == getCfgDbId() && dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no vorn instance(dbId=%d) in vorn server, get db connect fail.", dbId);
        return nullptr;
    }
    if (info->poolReady[mode] != 1) {
        return nullptr;
    }
    return getConnFromPool(&info->connPool[mode]);
}

// Takes over the connection on every path: it goes back to the pool or is closed, so the caller
// must not touch it afterwards. Closing covers a database removed while the connection was out, a
// pool no longer open, and a pool that refuses it.
void addDbConnToDbInst(s32 dbId, sqlite3 *conn, u32 mode)
{
    if (conn == nullptr) {
        return;
    }
    if (mode >= VORN_PROC_MODE_NUM) {
        destorySqliteConn(conn);
        return;
    }
    ReadGuard guard(g_businessInstList.lock);
    bool cfg = dbId == 0 && getCfgDbId() == 0;
    DbInstInfo *info = cfg ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no vorn instance(db id is:%d) in vorn server, destory this conn.", dbId);
        destorySqliteConn(conn);
        return;
    }
    if (info->poolReady[mode] != 1) {
        destorySqliteConn(conn);
        return;
    }
    if (addConnToPool(&info->connPool[mode], conn) != 0) {
        if (cfg) {
            VORN_LOG_WARN("add db conn to pool fail(db id is:%d), destory this conn.", dbId);
        }
        destorySqliteConn(conn);
    }
}

// A second call does nothing, because the ready flag is cleared before the pool is destroyed. For
// a listed record the caller holds the exclusive lock, which keeps borrowers out.
void finiConnOfInst(DbInstInfo *info, u32 mode)
{
    if (info == nullptr || mode >= VORN_PROC_MODE_NUM || info->poolReady[mode] != 1) {
        return;
    }
    info->poolReady[mode] = 0;
    destoryConnPool(&info->connPool[mode]);
}

s32 createReqQueueOfInst(DbInstInfo *info)
{
    if (info == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    // All pointers are cleared before any queue is created, so that cleanup after a failure
    // halfway meets either a real queue or null. Queues the record already had would be lost, so
    // it must have none.
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        info->writeQueue[mode] = nullptr;
        info->readQueue[mode] = nullptr;
    }
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        info->writeQueue[mode] = CLUSTER_QUEUE_Create_Sub(VORN_WRITE_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
        info->readQueue[mode] = CLUSTER_QUEUE_Create_Sub(VORN_READ_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
        if (info->writeQueue[mode] == nullptr || info->readQueue[mode] == nullptr) {
            destoryReqQueueOfInst(info);
            return -1;
        }
    }
    return 0;
}

s32 destoryReqQueueOfInst(DbInstInfo *info)
{
    if (info == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        // Iterates over the addresses of the pointers so that each can be set to null after its
        // queue is gone, which makes a repeated call harmless. Requests still waiting are handed
        // to freeQueuedReq.
        for (CLUSTER_QUEUE_S **q : {&info->writeQueue[mode], &info->readQueue[mode]}) {
            if (*q != nullptr) {
                CLUSTER_QUEUE_Destroy_Sub(*q, freeQueuedReq, VORN_SERV_LOG_PID);
                *q = nullptr;
            }
        }
    }
    return 0;
}

s32 initReqQueueOfInst(DbInstInfo *info) { return createReqQueueOfInst(info); }

void setDbDiskReqFreeFunc(void (*freeFunc)(void *req)) { s_freeDbDiskReq.store(freeFunc); }

// On 0 the queue holds the request. VORN_DB_REQ_NO_QUEUE, VORN_DB_REQ_QUEUE_FULL and -1 all leave
// it with the caller. Any type other than VORN_REQ_TYPE_WRITE goes to the read queue.
s32 addDbReqToInstanceQueue(s32 dbId, void *req, u32 reqType, u32 mode)
{
    if (mode >= VORN_PROC_MODE_NUM) {
        return -1;
    }
    CLUSTER_QUEUE_S *queue = nullptr;
    {
        ReadGuard guard(g_businessInstList.lock);
        DbInstInfo *info = queueOwner(dbId);
        if (info != nullptr) {
            queue = reqType == VORN_REQ_TYPE_WRITE ? info->writeQueue[mode] : info->readQueue[mode];
        }
    }
    if (queue == nullptr) {
        VORN_LOG_WARN("VORN server get req queue is NULL, dbid(%d).", dbId);
        return VORN_DB_REQ_NO_QUEUE;
    }
    // A full queue is reported, never fatal: the caller still owns the
    // request and decides (refuse one not yet decided, keep a decided one).
    s32 ret = CLUSTER_QUEUE_Add(queue, req);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Add operation to Vorn db req queue with dbid(%d) failed.ret:%d", dbId, ret);
        return ret == CLUSTER_QUEUE_ERR_FULL ? VORN_DB_REQ_QUEUE_FULL : -1;
    }
    // Has to run after the shared lock is released, since it may reach setDbQueueState, which
    // takes the lock exclusively.
    updateDbQueueState(dbId, mode, queue);
    return 0;
}

void updateDbQueueState(s32 dbId, u32 mode, CLUSTER_QUEUE_S *queue)
{
    if (mode != PROC_MODE_DISK) {
        return;
    }
    u32 level = 0;
    u8 state = 0;
    if (CLUSTER_QUEUE_GET_UTILL(queue, &level) != 0 || getDbQueueState(dbId, &state) != 0) {
        return;
    }
    // The gap between the two limits keeps the state from flapping. A level of 80 sets state 1, a
    // drop to 78 leaves it there, and 75 clears it; on the way up, 78 leaves state 0 alone.
    if (level >= 80 && state != 1) {
        setDbQueueState(dbId, 1);
    } else if (level <= 75 && state != 0) {
        setDbQueueState(dbId, 0);
    }
}

s32 setDbQueueState(s32 dbId, u8 state)
{
    return setInstField(dbId, &DbInstInfo::queueState, state, [&](const DbInstInfo &) {
        VORN_LOG_INFO("db id(%d) set db queue state(%d) done.", dbId, state);
    });
}

s32 getDbQueueState(s32 dbId, u8 *out)
{
    if (out == nullptr) {
        return -1;
    }
    if (dbId == 0) {
        *out = g_cfgDbInst.queueState;
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("find db instance fail, there is no db with id(%d) in memory.", dbId);
        return -1;
    }
    *out = info->queueState;
    return 0;
}

s32 setDbInstState(s32 dbId, DbInstState state)
{
    return setInstField(dbId, &DbInstInfo::instState, state, [&](const DbInstInfo &info) {
        STORAGE_LOG_PRINT("db id(%s-%d) state(%u) set done.", info.dbName, dbId, state);
    });
}

s32 getCfgDbId() { return g_cfgDbInst.dbId; }
u32 getCfgSchemaVersion() { return g_cfgDbInst.schemaVersion; }
CLUSTER_QUEUE_S *getCfgWriteQueue(u32 mode) { return mode < VORN_PROC_MODE_NUM ? g_cfgDbInst.writeQueue[mode] : nullptr; }
CLUSTER_QUEUE_S *getCfgReadQueue(u32 mode) { return mode < VORN_PROC_MODE_NUM ? g_cfgDbInst.readQueue[mode] : nullptr; }

s32 setCfgDbPaxosId(s32 id)
{
    g_cfgDbInst.paxosInstId = id;
    return 0;
}
s32 getCfgDbPaxosId() { return g_cfgDbInst.paxosInstId; }
s32 getCfgDbPaxosInstance() { return g_cfgDbInst.paxosInstId; }

// Folds two cases into -1: an unknown database and one without a consensus group. getPaxosIdByDbId
// tells them apart by its return value.
s32 getPaxosIdOfDbInst(s32 dbId)
{
    s32 id = -1;
    return getPaxosIdByDbId(dbId, &id) == 0 ? id : -1;
}

s32 getPaxosIdByDbId(s32 dbId, s32 *out)
{
    if (out == nullptr) {
        return -1;
    }
    if (dbId == 0 && g_cfgDbInst.dbId == 0) {
        *out = g_cfgDbInst.paxosInstId;
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_INFO("there is no paxos of vorn dbid(%d) in vorn server.", dbId);
        return -1;
    }
    *out = info->paxosInstId;
    return 0;
}

s32 getDbIdOfPaxosInst(s32 paxosInstId)
{
    // The test for 0 or more matters because records without a group hold -1; without it, asking
    // for -1 would match the first of them.
    if (paxosInstId >= 0 && paxosInstId == g_cfgDbInst.paxosInstId) {
        return g_cfgDbInst.dbId;
    }
    ReadGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (paxosInstId >= 0 && e->info.paxosInstId == paxosInstId) {
            return e->info.dbId;
        }
    }
    VORN_LOG_INFO("there is no db id march with paxos instance(%d) in vorn Server.", paxosInstId);
    return -1;
}

// Lets code that takes requests off a queue itself release them the same way as queue destruction
// does.
void freeDbQueuedReq(void *req) { freeQueuedReq(req); }
