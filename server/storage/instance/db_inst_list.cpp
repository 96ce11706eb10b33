// The instance record and the registry: creation, listing, removal, the
// record's state.
#include "server/storage/instance/db_inst.h"

#include <stdlib.h>
#include <string.h>

#include <climits>

#include "outside/objdesc/objdesc.h"
#include "platform/text_copy.h"
#include "server/core/serv_facts.h"
#include "server/storage/instance/db_inst_internal.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_log.h"

using namespace db_inst_detail;

// Memory databases get ids counting down from -2, which keeps them apart from -1, the "no id"
// value, and from 0, the metadata database.
BusinessInstList g_businessInstList{{}, -2, {nullptr, nullptr, 0}};
// Until the metadata database is created the process has none: no id and no
// consensus group, so membership changes on a node without it have nothing to
// reconfigure and lookups of database 0 find nothing.
DbInstInfo g_cfgDbInst = [] {
    DbInstInfo c{};
    c.dbId = -1;
    c.paxosInstId = -1;
    return c;
}();

namespace {

void copyName(char out[VORN_DB_NAME_LEN], const char *name) { vornCopyText(out, VORN_DB_NAME_LEN, name); }

// Finishes the three pools and the queues of a record (write lock held for a
// listed one) and frees the element.
void finishAndFree(DbInstElement *element)
{
    // Pools go first, because they live inside the element that is freed below. Modes whose pool
    // was not ready are skipped by finiConnOfInst.
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        finiConnOfInst(&element->info, mode);
    }
    freeDbInstElement(element);
}

}  // namespace

DbInstElement *db_inst_detail::findElementByName(const char *name)
{
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (isSameDbName(e->info.dbName, name)) {
            return e;
        }
    }
    return nullptr;
}

// A null on either side is unequal, even to another null. Both reads are bounded by the buffer
// length, so a full buffer without a terminator is not overrun.
bool isSameDbName(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return strnlen(a, VORN_DB_NAME_LEN) == strnlen(b, VORN_DB_NAME_LEN) && strncmp(a, b, VORN_DB_NAME_LEN) == 0;
}

// Links the element itself, not a copy, at the tail, so walks meet records in the order they were
// added. Both links are overwritten, so the element must not be on another list.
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

// The element must be on this very list, since a null link is read as being at its head or tail.
// Removing a sole element sets first and last to null and takes the count from 1 to 0. The memory
// stays the caller's to free.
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

// The pointer leads into the listed element, so it is good only while the caller keeps the lock.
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

s32 initInstManager()
{
    WriteGuard guard(g_businessInstList.lock);
    // Only the list head is reset and no element is freed, so the registry has to be empty by this
    // point.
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

// Write cache outranks read cache: a type supporting both is NVRAM while that feature is on and
// CACHE while it is off. A type with neither is STORE.
DbMediaType bulidDbInstMediaType(const char *dbType)
{
    if (vornServFacts().featureNvram() && isDbObjSupportWriteCache(dbType)) {
        return DB_MEDIA_NVRAM;
    }
    return isDbObjSupportReadCache(dbType) ? DB_MEDIA_CACHE : DB_MEDIA_STORE;
}

// Builds a record that is not yet listed; it belongs to the caller until addInstToDbList succeeds.
DbInstElement *createDbInst(s32 dbId, DbStoreType storeType, const char *dbType, const char *dbName, u64 importSeq)
{
    // A name that could leave its directory never becomes a record: its
    // directory would be made and later removed recursively.
    if (dbName == nullptr || !isSafeStoredDbName(dbName) || strnlen(dbName, VORN_DB_NAME_LEN) >= VORN_DB_NAME_LEN) {
        VORN_LOG_WARN("create vorn instance fail, check param fail.");
        return nullptr;
    }
    // Zeroed memory leaves each poolReady flag at 0, so finiConnOfInst passes over pools that were
    // never opened.
    auto *element = static_cast<DbInstElement *>(calloc(1, sizeof(DbInstElement)));
    if (element == nullptr) {
        return nullptr;
    }
    DbInstInfo &info = element->info;
    // Zero would count as a real consensus id in getDbIdOfPaxosInst, so "none" has to be set
    // explicitly.
    info.paxosInstId = -1;
    info.dbId = dbId;
    info.storeType = storeType;
    info.importSeq = importSeq;
    info.isSupportExport = isDbObjSupportImportExport(dbType) ? 1 : 0;
    if (createReqQueueOfInst(&info) != 0) {
        VORN_LOG_WARN("create db req queue for instance (%d) failed.", dbId);
        free(element);
        return nullptr;
    }
    bool nvram = vornServFacts().featureNvram();
    info.isSupportWriteCache = (nvram && isDbObjSupportWriteCache(dbType)) ? 1 : 0;
    // Write cache support implies cache support, even for a type without read cache.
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

void freeDbInstElement(DbInstElement *element)
{
    if (element == nullptr) {
        return;
    }
    destoryReqQueueOfInst(&element->info);
    free(element);
}

// On success the registry owns the element; on -1 it is still the caller's.
s32 addInstToDbList(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    WriteGuard guard(g_businessInstList.lock);
    if (element->info.storeType == DB_STORE_MEMORY) {
        // The id is refused at INT_MIN because the decrement below would overflow. Otherwise a
        // memory database's id from createDbInst is replaced: the first gets -2, the next -3.
        if (g_businessInstList.nextMemDbId == INT_MIN) {
            return -1;
        }
        element->info.dbId = g_businessInstList.nextMemDbId--;
    }
    appendDbInstElement(&g_businessInstList.list, element);
    return 0;
}

// The argument serves only for its name; the listed element with that name is what gets freed.
// That may be the argument itself, so it must not be used after a success.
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

// Unlike delInstToDbList, this does not finish the pools, so any ready pool has to be finished
// beforehand.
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

// Works in three steps: read the consensus id under the read lock, stop that instance with no lock
// held, then unlink and free under the write lock. Holding the lock during the stop would block
// the registry's users, and std::shared_mutex cannot be taken again by a thread that already holds
// it.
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
        // Only the id is carried out of this scope; a pointer to the element could dangle once the
        // lock is released.
        paxosId = found->info.paxosInstId;
    }
    if (paxosId != -1) {
        paxosBinding().stopPaxosInstance(paxosId, nullptr);
        paxosBinding().finiPaxosInstance(paxosId);
        VORN_LOG_INFO("vorn server destory paxos success(name:%s).", name);
    }
    WriteGuard guard(g_businessInstList.lock);
    // The record is searched for again because another thread may have removed it between the
    // locks. In that case the result is -1 although the consensus instance has already been
    // stopped.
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

// Empties the registry except for a listed record with id 0: ids 1, 0, 2 leave just 0 and a count
// of 1. Pools are not finished here.
void freeDbInstance()
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *e = g_businessInstList.list.first;
    while (e != nullptr) {
        // The successor is read first, since unlinking clears the element's links and the free
        // releases it.
        DbInstElement *next = e->next;
        if (e->info.dbId != 0) {
            unlinkDbInstElement(&g_businessInstList.list, e);
            freeDbInstElement(e);
        }
        e = next;
    }
}

s32 setDbInstState(s32 dbId, DbInstState state)
{
    // The callback runs only for a listed record, under the write lock. Id 0 without a listed
    // record still returns 0, with the metadata record updated and no line logged; any other
    // unknown id returns -1.
    return setInstField(dbId, &DbInstInfo::instState, state, [&](const DbInstInfo &info) {
        STORAGE_LOG_PRINT("db id(%s-%d) state(%u) set done.", info.dbName, dbId, state);
    });
}
