/*
 * Answers questions about a database's copies from its record, and changes run statuses. The
 * metadata database's record, g_cfgDbInst, lies outside the registry list but is read and written
 * under the same g_businessInstList lock, shared for the questions and exclusive for the status
 * changes. An unknown database gets 0 or false, except from getDbRealSnapshotVersionById, which
 * returns -1. The lock is released on return, so an answer can be out of date by the time the
 * caller uses it.
 */
#include "server/storage/copies/cache_query.h"

#include <mutex>
#include <shared_mutex>

#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_log.h"

namespace {

constexpr u16 kWriteThrough = 2;

const char *statusName(u8 status) { return status == 1 ? "pause" : "normal"; }

void setRunStatus(DbInstInfo &info, u8 status)
{
    // Logged before the store, while the record still holds the old status.
    VORN_LOG_INFO("VORN_WRITE_CTRL: change inst(%s) run status(%s to %s)", info.dbName, statusName(info.runStatus),
                  statusName(status));
    info.runStatus = status;
}

// Runs fn on the record of the id (the metadata database's own record for
// its id) under the read lock; false when the id is unknown.
template <typename Fn>
bool withDbInst(s32 dbId, Fn fn)
{
    // fn runs with this lock held, so it must not take the lock again, and it should copy out what
    // it needs and not keep the reference.
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    if (dbId == 0) {
        fn(g_cfgDbInst);
        return true;
    }
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no vorn instance(dbId=%d) in vorn server, get db connect fail.", dbId);
        return false;
    }
    fn(*info);
    return true;
}

}  // namespace

s32 getDbIsSupportCacheOfDbInst(s32 dbId)
{
    if (dbId == -1) {
        VORN_LOG_DBG("invalid db id not support cache.");
        return 0;
    }
    s32 answer = 0;
    (void)withDbInst(dbId, [&answer](const DbInstInfo &i) {
        answer = i.poolReady[PROC_MODE_CACHE] != 0 && i.isSupportCache != 0 ? 1 : 0;
    });
    return answer;
}

s32 isNeedWriteDisk(s32 dbId, u32 processorMode)
{
    if (dbId == -1) {
        VORN_LOG_DBG("db id is invalid.");
        return 0;
    }
    u16 role = vornServFacts().role();
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_DBG("standby node  do not  need write disk.");
        return 0;
    }
    if (processorMode != PROC_MODE_CACHE) {
        VORN_LOG_DBG("view or disk req  do not  need write disk.");
        return 0;
    }
    s32 answer = 0;
    (void)withDbInst(dbId, [&answer](const DbInstInfo &i) {
        // The disk pool must be open, and a write-cache database needs write mode 2 as well: with
        // the pool open, mode 1 gives 0 and mode 2 gives 1. The metadata database, id 0, is exempt
        // from the mode check and follows its disk pool alone.
        answer = i.poolReady[PROC_MODE_DISK] != 0 ? 1 : 0;
        // A write-cache database's disk copy is written only in write-through.
        if (i.dbId != 0 && i.isSupportWriteCache != 0 && vornServFacts().clsWriteMode() != kWriteThrough) {
            answer = 0;
        }
    });
    return answer;
}

// The choice follows isSupportCache, not whether the cache pool is open: with cache version 9 and
// disk version 4, a database that supports a cache reports 9 even while that pool is closed.
s32 getDbRealSnapshotVersionById(s32 dbId, u64 *version)
{
    if (version == nullptr) {
        return -1;
    }
    *version = 0;
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    const DbInstInfo *info = dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no db of vorn instance(%d) in vorn server.", dbId);
        return -1;
    }
    *version = info->isSupportCache != 0 ? info->realCacheVersion : info->realDiskVersion;
    return 0;
}

void setCycleReqCtrlInfo()
{
    (void)forEachDbInstWrite([](DbInstInfo &i) {
        // Uses the same choice of copy as getDbRealSnapshotVersionById, so the noted start can be
        // compared with what that function returns later.
        if (i.storeType == DB_STORE_DISK) {
            i.reqCtrlStartVersion = i.isSupportCache != 0 ? i.realCacheVersion : i.realDiskVersion;
        }
        return 0;
    });
    VORN_LOG_INFO("VORN_REQ_CTRL: set cycle req ctrl start snapshot success.");
}

// Sets the status of one database whatever its write-cache support; an unknown id changes nothing
// and is not reported.
void chgDbWriteCacheInstRunStatus(s32 dbId, u8 status)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    if (dbId == 0) {
        setRunStatus(g_cfgDbInst, status);
        return;
    }
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (e->info.dbId == dbId) {
            setRunStatus(e->info, status);
        }
    }
}

void chgWriteCacheInstRunStatus(u8 status)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    // The metadata database changes status without a test of its write-cache support, unlike the
    // listed ones below.
    g_cfgDbInst.runStatus = status;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (e->info.isSupportWriteCache != 0) {
            setRunStatus(e->info, status);
        }
    }
}

u8 getCfgDbRunStatus()
{
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    return g_cfgDbInst.runStatus;
}

u8 isDbSupportWriteCacheByName(const char *name)
{
    if (name == nullptr) {
        VORN_LOG_WARN("db name is null.");
        return 0;
    }
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    if (isSameDbName(name, VORN_CFG_DB_NAME)) {
        return g_cfgDbInst.isSupportWriteCache;
    }
    const DbInstInfo *info = findListedDbInstByName(name);
    if (info == nullptr) {
        VORN_LOG_WARN("not find db info of %s", name);
        return 0;
    }
    return info->isSupportWriteCache;
}

// Searches the registry alone and does not turn to g_cfgDbInst for id 0.
bool isBusinessDbSupportWriteCache(s32 dbId)
{
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    const DbInstInfo *info = findListedDbInstById(dbId);
    return info != nullptr && info->isSupportWriteCache == 1;
}
