#include "server/storage/copies/write_cache.h"

#include <mutex>
#include <shared_mutex>

#include "server/storage/instance/cfg_db.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;

// The live record of an id under the write lock held by the caller.
DbInstInfo *liveRecord(s32 dbId) { return dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId); }

// Takes every request out of a queue and frees it.
void drainQueue(CLUSTER_QUEUE_S *queue)
{
    if (queue == nullptr) {
        return;
    }
    while (void *req = CLUSTER_QUEUE_FetchNoWait(queue)) {
        freeDbQueuedReq(req);
    }
}

}  // namespace

s32 initConnWriteCacheOfInst(DbInstInfo *info, u32 capacity)
{
    if (info == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    if (info->isSupportWriteCache == 0) {
        VORN_LOG_INFO("db(%d) don't support write cache, return ok.", info->dbId);
        return 0;
    }
    s32 ret;
    {
        WriteGuard guard(g_businessInstList.lock);
        ret = initConnOfInst(info, capacity, PROC_MODE_CACHE);
    }
    if (ret != 0) {
        VORN_LOG_WARN("init instance conn pool fail, init conn write cache fail.");
        return -1;
    }
    // The id, name and type do not change while the database is served.
    s32 dbId = info->dbId;
    // The metadata database's tables are the server's own.
    s32 tables = dbId == 0 ? createCfgDbTable(PROC_MODE_CACHE) : initDbTablesOfInst(dbId, PROC_MODE_CACHE, info->dbType);
    if (tables != 0) {
        VORN_LOG_WARN("init nvram db(%s) table failed.", info->dbName);
        return -1;
    }
    if (initSnapshotVersionOfInst(dbId, PROC_MODE_CACHE) != 0) {
        VORN_LOG_WARN("init nvram db(%s) snapshot failed.", info->dbName);
        return -1;
    }
    if (initDbIdInfoOfInst(dbId, PROC_MODE_CACHE) != 0) {
        VORN_LOG_WARN("init nvram db(%s) dbId info failed.", info->dbName);
        return -1;
    }
    return 0;
}

s32 createWriteCacheCfgDbConn()
{
    if (initConnWriteCacheOfInst(&g_cfgDbInst, VORN_DB_POOL_CONNS) != 0) {
        VORN_LOG_WARN("VORN server init cache conn fail.");
        return -1;
    }
    return 0;
}

s32 createDiskCfgDbConn()
{
    if (initConnDiskOfInstByDbId(0, VORN_DB_POOL_CONNS) != 0) {
        VORN_LOG_WARN("VORN server init disk conn fail.");
        return -1;
    }
    return 0;
}

s32 initConnDiskOfInstByDbId(s32 dbId, u32 capacity)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = liveRecord(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no db (dbid %d) in vorn server.", dbId);
        return -1;
    }
    return initConnDiskOfInst(info, capacity);
}

s32 finiConnDiskOfInstByDbId(s32 dbId)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = liveRecord(dbId);
    if (info != nullptr) {
        finiConnOfInst(info, PROC_MODE_DISK);
    }
    return 0;
}

void finiConnDiskOfAllInst(u8 priority)
{
    // Closing a listed record's pool takes the write lock (a borrower tests
    // the pool under the read lock).
    (void)forEachDbInstWrite([priority](DbInstInfo &info) {
        if (info.dbId != 0 && info.storeType != DB_STORE_VIEW && info.startPriority == priority) {
            finiConnOfInst(&info, PROC_MODE_DISK);
            drainQueue(info.writeQueue[PROC_MODE_DISK]);
        }
        return 0;
    });
}
