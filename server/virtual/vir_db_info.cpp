/*
 * Keeps the registry of virtual databases in memory: a list of records under a read-write lock,
 * and under a separate mutex the lowest id seen so far with the ids of rows kept as deleted.
 * Loading a row adds a record or, for a deleted one, notes its id; new ids are handed out below
 * the lowest, so that none comes round again. Lookups that return a record and the changes to
 * single records expect the caller to hold the list lock, while the summaries and copies take it
 * themselves. A new database is placed on the real database of its type that holds the fewest.
 */
#include "server/virtual/vir_db_info.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <set>

#include "outside/objdesc/objdesc.h"
#include "platform/text_copy.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/storage/instance/db_inst.h"

namespace {

// The list owns its records: they are deleted when removed, and count must change together with
// records, under the write lock.
struct VirDbInfoList {
    std::list<VirDbInfo *> records;
    s32 count = 0;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};

VirDbInfoList g_virDbInfoListHead;
// 0 means that no id has been seen yet. It moves downwards only, except in initVirDbInfoModule,
// which sets it back.
s32 g_minVirDbId = 0;
// The ids whose rows are known kept as deleted: loaded, or noted when a
// deletion wrote one. Only the lowest is needed.
std::set<s32> g_keptVirDbIds;
// Guards g_minVirDbId and g_keptVirDbIds. addVirDbInfoToList takes it while its caller holds the
// list lock, so the list lock must not be requested while this one is held, or two threads could
// wait for each other.
std::mutex g_minVirDbIdLock;

// Names compare equal only with the same length and text, over 32 characters.
bool sameVirName(const char *a, const char *b)
{
    // A null name matches nothing, not even another null.
    return a != nullptr && b != nullptr && vornStrncmp(a, b, VORN_VIR_NAME_LEN) == 0;
}

void copyName(char out[VORN_VIR_NAME_LEN], const char *in) { vornCopyText(out, VORN_VIR_NAME_LEN, in); }

void logNotRecovered(const VirDbInfo *r)
{
    VORN_LOG_INFO("VORN_VIR:virDbId:%d virDbName:%s,realDbid:%d,realDbName %s not recover.", r->virDbId,
                  r->virDbName, r->realDbId, r->realDbName);
}

bool checkVirDbType(const VirDbInfo *rec, const void *arg)
{
    if (rec == nullptr || arg == nullptr) {
        VORN_LOG_WARN("VORN_VIR:null parameter.");
        return false;
    }
    return sameVirName(rec->dbType, static_cast<const char *>(arg));
}

}  // namespace

// Takes no list lock, so nothing else may be using the list while it runs. Unlike stopLoadVirMeta
// it also forgets the lowest id, and numbering starts afresh.
s32 initVirDbInfoModule()
{
    for (VirDbInfo *r : g_virDbInfoListHead.records) {
        delete r;
    }
    g_virDbInfoListHead.records.clear();
    g_virDbInfoListHead.count = 0;
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    g_minVirDbId = 0;
    g_keptVirDbIds.clear();
    return 0;
}

s32 exitVirDbInfoModule() { return 0; }

// Whoever calls addVirDbInfoToList, delVirDbInfoFromList or updateVirDbStatus holds the write
// lock; for a lookup by id or name the read lock is enough. Functions that lock for themselves,
// such as copyVirDbInfo, must not be called with the write lock held.
void writeLockVirDbInfoList() { pthread_rwlock_wrlock(&g_virDbInfoListHead.lock); }
void readLockVirDbInfoList() { pthread_rwlock_rdlock(&g_virDbInfoListHead.lock); }
void unLockVirDbInfoList() { pthread_rwlock_unlock(&g_virDbInfoListHead.lock); }

// Ownership passes to the list only when this returns 0. On -1 the record is still the caller's to
// delete, as addLoadedVirDbInfo does.
s32 addVirDbInfoToList(VirDbInfo *rec)
{
    if (rec == nullptr) {
        VORN_LOG_ERR("VORN_VIR:NULL virDbItem");
        return -1;
    }
    VORN_LOG_INFO("VORN_VIR:virDb virDbid:%d, virdbName:%s,realDbId:%d,realDbType:%s ,status:%d is added",
                  rec->virDbId, rec->virDbName, rec->realDbId, rec->realDbName, (s32)rec->status);
    try {
        g_virDbInfoListHead.records.push_back(rec);
    } catch (...) {
        return -1;
    }
    g_virDbInfoListHead.count++;
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    // A loaded row can only push the lowest id down: with -103 known, -101 changes nothing and
    // -106 becomes the new lowest.
    if (rec->virDbId < g_minVirDbId) {
        g_minVirDbId = rec->virDbId;
    }
    return 0;
}

// Removes every record with the id and returns 0 even when there is none. Pointers obtained
// earlier from the lookups are dead afterwards.
s32 delVirDbInfoFromList(s32 virDbId)
{
    auto &records = g_virDbInfoListHead.records;
    for (auto it = records.begin(); it != records.end();) {
        if ((*it)->virDbId != virDbId) {
            ++it;
            continue;
        }
        VORN_LOG_INFO("VORN_VIR:delete virdb %d name %s dbtype %s .", virDbId, (*it)->virDbName, (*it)->dbType);
        delete *it;
        it = records.erase(it);
        g_virDbInfoListHead.count--;
    }
    return 0;
}

// The pointer leads into the list and holds only as long as the caller keeps the lock;
// copyVirDbInfo gives a copy that outlasts it.
VirDbInfo *getVirDbInfoByDbId(s32 virDbId)
{
    for (VirDbInfo *r : g_virDbInfoListHead.records) {
        if (r->virDbId == virDbId) {
            return r;
        }
    }
    VORN_LOG_DBG("VORN_VIR:not find virDbId:%d from virdb info.", virDbId);
    return nullptr;
}

VirDbInfo *getVirDbInfoByName(const char *name)
{
    for (VirDbInfo *r : g_virDbInfoListHead.records) {
        if (sameVirName(r->virDbName, name)) {
            return r;
        }
    }
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_VIR:not find virDbName:%s from virdb info.", name != nullptr ? name : "");
    return nullptr;
}

// Setting the status a record already has counts as success and is not logged; -1 means that there
// is no such record.
s32 updateVirDbStatus(s32 virDbId, u32 status)
{
    VirDbInfo *r = getVirDbInfoByDbId(virDbId);
    if (r == nullptr) {
        VORN_LOG_WARN("VORN_VIR:can't find virDbId:%d.", virDbId);
        return -1;
    }
    u16 next = static_cast<u16>(status);
    if (r->status != next) {
        VORN_LOG_INFO("VORN_VIR: virDbId:%d  status from %d to %u.", virDbId, (s32)r->status, (u32)next);
        r->status = next;
    }
    return 0;
}

s32 virDbInfoCount() { return g_virDbInfoListHead.count; }

// Groups the records by real database: -100 and -101 on 3 and -102 on 5 give a node for 3 with
// count 2 and one for 5 with count 1. A null filter takes every record. A real database without a
// matching record gets no node, so assignRealDbInfoByType has to add those itself.
s32 getRealDbOfExistVirDb(RealDbList *list, VirDbFilter filter, const void *arg)
{
    if (list == nullptr) {
        return -1;
    }
    readLockVirDbInfoList();
    try {
        for (const VirDbInfo *r : g_virDbInfoListHead.records) {
            if (filter != nullptr && !filter(r, arg)) {
                continue;
            }
            RealDbNode *node = findRealDbNode(list, r->realDbId);
            if (node == nullptr) {
                RealDbNode fresh {};
                fresh.realDbId = r->realDbId;
                copyName(fresh.realDbName, r->realDbName);
                copyName(fresh.dbType, r->dbType);
                list->push_back(std::move(fresh));
                node = &list->back();
                VORN_LOG_DBG("VORN_VIR:add realDbId:%d realDbName:%s to list.", r->realDbId, r->realDbName);
            }
            VirDbNode member {};
            member.virDbId = r->virDbId;
            copyName(member.virDbName, r->virDbName);
            member.sn = r->sn;
            member.status = r->status;
            node->members.push_back(member);
            node->count++;
        }
    } catch (...) {
        VORN_LOG_ERR("VORN_VIR:alloc mem failed.");
        unLockVirDbInfoList();
        // A half-built list would give wrong counts, so the caller gets an empty one with the -1,
        // including anything it held before the call.
        freeRealDbList(list);
        return -1;
    }
    unLockVirDbInfoList();
    return 0;
}

s32 getAllRealDbOfExistVirDb(RealDbList *list) { return getRealDbOfExistVirDb(list, nullptr, nullptr); }

s32 getRealDbByDbType(RealDbList *list, const char *dbType) { return getRealDbOfExistVirDb(list, checkVirDbType, dbType); }

// Counts the records of the type whatever their status, so a database still being created or
// deleted takes up a place too. The limit itself already counts as reached.
bool isVirDbNumReachMax(const char *dbType)
{
    u32 n = 0;
    readLockVirDbInfoList();
    for (const VirDbInfo *r : g_virDbInfoListHead.records) {
        n += sameVirName(r->dbType, dbType) ? 1 : 0;
    }
    unLockVirDbInfoList();
    if (n >= VORN_VIR_DB_MAX_PER_TYPE) {
        VORN_LOG_WARN("VORN_VIR:vir db cnt of %s reach %d.", dbType, (s32)n);
        return true;
    }
    return false;
}

// Collects every record that is not in the created state. Only the id is filled in; name, serial
// number and status stay zero, so the caller has to look up the rest.
s32 findAllNeedRecoverVirDb(VirDbNodeList *list)
{
    if (list == nullptr) {
        return -1;
    }
    readLockVirDbInfoList();
    try {
        for (const VirDbInfo *r : g_virDbInfoListHead.records) {
            if (r->status == VORN_VIR_DB_STATUS_CREATED) {
                continue;
            }
            VirDbNode node {};
            node.virDbId = r->virDbId;
            list->push_back(node);
            logNotRecovered(r);
        }
    } catch (...) {
        unLockVirDbInfoList();
        list->clear();
        return -1;
    }
    unLockVirDbInfoList();
    return 0;
}

// True for an empty list as well. The first record not yet created settles the answer, so at most
// one is logged.
bool isAllVirDbRecover()
{
    bool all = true;
    readLockVirDbInfoList();
    for (const VirDbInfo *r : g_virDbInfoListHead.records) {
        if (r->status != VORN_VIR_DB_STATUS_CREATED) {
            logNotRecovered(r);
            all = false;
            break;
        }
    }
    unLockVirDbInfoList();
    return all;
}

// Empties the registry under the write lock; a caller that still holds a record pointer from
// before must not use it.
s32 stopLoadVirMeta()
{
    writeLockVirDbInfoList();
    for (VirDbInfo *r : g_virDbInfoListHead.records) {
        delete r;
    }
    g_virDbInfoListHead.records.clear();
    g_virDbInfoListHead.count = 0;
    unLockVirDbInfoList();
    // The kept rows are learnt again from the rows loaded next; the lowest
    // id given stays, so no id goes round twice in this process either.
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    g_keptVirDbIds.clear();
    return 0;
}

// The copy is made under the lock, so the caller can use it after the record is gone. With a null
// out it only tells whether the record exists.
s32 copyVirDbInfo(s32 virDbId, VirDbInfo *out)
{
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByDbId(virDbId);
    if (r != nullptr && out != nullptr) {
        *out = *r;
    }
    unLockVirDbInfoList();
    return r != nullptr ? 0 : -1;
}

s32 assignVirDbIdByType(s32 *virDbId)
{
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    // With nothing seen the lowest id is 0, which lies above the range, so the first id of the
    // range is given. After that each id is one less than the lowest: -107 known gives -108. The
    // result is stored at once, so an id is used up even if the creation fails later.
    s32 id = g_minVirDbId <= VORN_VIR_DB_ID_FIRST ? g_minVirDbId - 1 : VORN_VIR_DB_ID_FIRST;
    g_minVirDbId = id;
    *virDbId = id;
    VORN_LOG_INFO("VORN_VIR:assign virDbId:%d.", id);
    return 0;
}

s32 getMinVirDbId()
{
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    return g_minVirDbId;
}

// Joins two sources: the records say how many virtual databases each real one holds, and the
// instance list says which real ones exist now. A real database found only among the instances
// joins with a count of 0, so an unused one is preferred.
s32 assignRealDbInfoByType(const char *dbType, s32 *realDbId, char realDbName[VORN_VIR_NAME_LEN])
{
    RealDbList list;
    s32 ret = getRealDbByDbType(&list, dbType);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get realdb list of %s failed,ret%d.", dbType, ret);
        return ret;
    }
    DbInstList insts {};
    ret = getRealDBInstsByDBType(dbType, &insts);
    if (ret != 0) {
        freeRealDbList(&list);
        VORN_LOG_ERR("VORN_VIR:get realdb instance list of %s failed,ret%d.", dbType, ret);
        return ret;
    }
    // Only a real database in service is chosen: a record may still name one
    // that is gone, and a create placed there would never finish.
    std::set<s32> served;
    for (const DbInstElement *e = insts.first; e != nullptr; e = e->next) {
        served.insert(e->info.dbId);
        if (findRealDbNode(&list, e->info.dbId) != nullptr) {
            continue;
        }
        RealDbNode node {};
        node.realDbId = e->info.dbId;
        copyName(node.realDbName, e->info.dbName);
        copyName(node.dbType, e->info.dbType);
        list.push_back(std::move(node));
    }
    freeInstElementList(&insts);
    const RealDbNode *chosen = nullptr;
    // The limit is the starting mark and the comparison is strict, so a real database that is
    // already full is passed over and, on a tie, the earlier in the list wins: counts 2, 1, 1 give
    // the second. If all are full, chosen stays null and the call fails.
    s32 least = (s32)VORN_VIR_DB_MAX_PER_TYPE;
    for (const RealDbNode &n : list) {
        if (served.count(n.realDbId) != 0 && n.count < least) {
            least = n.count;
            chosen = &n;
        }
    }
    if (chosen == nullptr) {
        VORN_LOG_ERR("VORN_VIR:can't find min RealDbNode of %s.", dbType);
        freeRealDbList(&list);
        return -1;
    }
    *realDbId = chosen->realDbId;
    copyName(realDbName, chosen->realDbName);
    VORN_LOG_INFO("VORN_VIR:assign %s realDb%d %s.", dbType, chosen->realDbId, chosen->realDbName);
    freeRealDbList(&list);
    return 0;
}

bool isOperVirDbById(s32 dbId) { return dbId <= VORN_VIR_DB_ID_FIRST; }

// The first table's description speaks for the whole type. A type without tables does not support
// virtual databases, and support is false whenever the lookup fails.
s32 isDbTypeSupportVirDb(const char *dbType, bool *support)
{
    *support = false;
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    s32 ret = findObjectDescsByDbType(dbType, &descs, &count);
    if (ret != 0) {
        VORN_LOG_DBG("VORN_VIR:get tables of dbtype:%s failed.", dbType != nullptr ? dbType : "");
        return ret;
    }
    *support = count > 0 && descs[0]->virtualDb != 0;
    freeObjectDescList(descs);
    return 0;
}

RealDbNode *findRealDbNode(RealDbList *list, s32 realDbId)
{
    auto it = std::find_if(list->begin(), list->end(), [&](const RealDbNode &n) { return n.realDbId == realDbId; });
    return it == list->end() ? nullptr : &*it;
}

void freeRealDbList(RealDbList *list) { list->clear(); }

void freeVirDbListOfRealDbList(VirDbNodeList *list) { list->clear(); }

// The name is both input and output, so the result is built in a second buffer: vir_item with -100
// and 0 becomes vir_item_100_0. On -1 the name is left as it was.
s32 makeVirDbName(char name[128], s32 virDbId, u32 sn)
{
    char out[128] = {};
    // Widened before the sign is turned, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    s64 id = virDbId < 0 ? -(s64)virDbId : (s64)virDbId;
    s32 n = snprintf(out, sizeof(out), "%s_%lld_%u", name, (long long)id, sn);
    // snprintf returns the length the whole text would need, so a name that was cut short in out
    // is caught here as well.
    if (n < 0 || (u32)n > VORN_VIR_TABLE_NAME_MAX) {
        VORN_LOG_ERR("VORN_VIR: table %s of virdb %d sn %u does not fit %u characters in its real db.", name, virDbId,
                     sn, VORN_VIR_TABLE_NAME_MAX);
        return -1;
    }
    memcpy(name, out, sizeof(out));
    return 0;
}

// Tries the mapped name of each table of the type and stops at the first that does not fit, so the
// id and serial number can be rejected before any table is made. A type with no tables passes.
s32 checkVirDbNamesFit(const char *dbType, s32 virDbId, u32 sn)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(dbType, &descs, &count) != 0) {
        VORN_LOG_WARN("VORN_VIR:get obj desc info fail.");
        return -1;
    }
    s32 ret = 0;
    for (u32 i = 0; i < count && ret == 0; i++) {
        char name[128] = {};
        // makeVirDbName overwrites its argument, so it works on a copy and the shared description
        // keeps its name.
        snprintf(name, sizeof(name), "%s", descs[i]->objName);
        ret = makeVirDbName(name, virDbId, sn);
    }
    freeObjectDescList(descs);
    return ret;
}

// Tells whether the row of a deleted database has to stay so that its id is still known after the
// next load. For -105 the answer is no when -106 is created or being deleted, or when -107 is
// already kept. A lower record in another status does not count, because its row may not have been
// written.
bool keepsRowOfDeletedVirDb(s32 virDbId)
{
    // A row that surely stays below it: a database created or being deleted
    // (its row was written), or a row kept as deleted.
    readLockVirDbInfoList();
    bool undercut = false;
    for (const VirDbInfo *r : g_virDbInfoListHead.records) {
        undercut = undercut || (r->virDbId < virDbId && (r->status == VORN_VIR_DB_STATUS_CREATED ||
                                                         r->status == VORN_VIR_DB_STATUS_DELETING));
    }
    unLockVirDbInfoList();
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    // The set is ordered, so its first element is the lowest kept id. An equal id still gives
    // true, so asking again about a row already kept does not change the answer.
    return !undercut && (g_keptVirDbIds.empty() || *g_keptVirDbIds.begin() >= virDbId);
}

void noteKeptRowOfDeletedVirDb(s32 virDbId)
{
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    (void)g_keptVirDbIds.insert(virDbId);
    g_minVirDbId = std::min(g_minVirDbId, virDbId);
}

// Hands over the kept ids higher than the given one and forgets them, since the lower row makes
// them unnecessary. With -107, -104 and -102 kept, -105 returns -104 and -102 and leaves -107. The
// given id itself stays, and the copy is made before the erase so that a failed allocation loses
// nothing.
std::vector<s32> takeKeptRowsAbove(s32 virDbId)
{
    std::lock_guard<std::mutex> guard(g_minVirDbIdLock);
    std::vector<s32> above(g_keptVirDbIds.upper_bound(virDbId), g_keptVirDbIds.end());
    g_keptVirDbIds.erase(g_keptVirDbIds.upper_bound(virDbId), g_keptVirDbIds.end());
    return above;
}

// A row marked deleted makes no record but still lowers the lowest id, which keeps its number from
// being given again.
s32 addLoadedVirDbInfo(s32 virDbId, const char *virDbName, u32 status, s32 realDbId, const char *realDbName,
                       const char *dbType, u32 sn)
{
    if (status == VORN_VIR_DB_STATUS_DELETED) {
        noteKeptRowOfDeletedVirDb(virDbId);
        return 0;
    }
    auto *rec = new (std::nothrow) VirDbInfo {};
    if (rec == nullptr) {
        VORN_LOG_ERR("VORN_VIR: malloc mem failed.");
        return -1;
    }
    rec->virDbId = virDbId;
    copyName(rec->virDbName, virDbName);
    rec->status = status;
    rec->realDbId = realDbId;
    copyName(rec->realDbName, realDbName);
    copyName(rec->dbType, dbType);
    rec->sn = sn;
    writeLockVirDbInfoList();
    // Looking up, removing the old record and adding the new one happen under one write lock, so
    // no reader sees the id missing or twice. A row loaded again replaces its record.
    if (getVirDbInfoByDbId(virDbId) != nullptr) {
        VORN_LOG_INFO("VORN_VIR:virDb dbid:%d, virDbName:%s is exist.", virDbId, rec->virDbName);
        delVirDbInfoFromList(virDbId);
    }
    s32 ret = addVirDbInfoToList(rec);
    unLockVirDbInfoList();
    if (ret != 0) {
        // The list did not take the record, so it is still owned here.
        delete rec;
    }
    return ret;
}
