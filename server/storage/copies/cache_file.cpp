/*
 * Opens and closes the cache pools of read-cache databases. An open rebuilds the cache directory
 * from the disk file and then starts the PROC_MODE_CACHE pool on it; a failure at either step
 * removes the directory. The by-name and whole-registry functions take the write lock of
 * g_businessInstList and call the per-record ones, which take no lock of their own, since one
 * thread must not lock a std::shared_mutex twice. Opening does nothing and reports success on a
 * node that is neither master nor slave; closing has no such check.
 */
#include "server/storage/copies/cache_file.h"

#include <mutex>
#include <shared_mutex>

#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/storage_log.h"

namespace {

constexpr u32 kCachePoolCapacity = 4;

// A write-cache database does not count as one even when its cache flag is set, so
// initConnCacheOfInst skips it.
bool isReadCacheDb(const DbInstInfo &info) { return info.isSupportCache == 1 && info.isSupportWriteCache == 0; }

bool isMasterOrSlave()
{
    u16 role = vornServFacts().role();
    return role == VORN_MASTER_ROLE || role == VORN_SLAVE_ROLE;
}

// Opens the cache pool of a listed record (write lock held by the caller).
s32 openCache(DbInstElement *element, u32 capacity)
{
    if (initConnCacheOfInst(element, capacity) != 0) {
        VORN_LOG_WARN("init conn cache of db(%d) fail.", element->info.dbId);
        return -1;
    }
    return 0;
}

}  // namespace

s32 clearCacheFileOfInst(DbInstElement *element)
{
    char dir[VORN_PATH_LEN];
    if (element == nullptr || getDbDirPathOfInst(DB_MEDIA_CACHE, &element->info, dir) != 0) {
        return -1;
    }
    return vornRemoveTree(dir);
}

// The order is fixed: remove the old directory, make it anew, back the disk file up into it.
// Removal comes first so that no earlier cache file, or log beside it, mixes with the new copy;
// the directory must exist because SQLite creates a file but not its parent directory.
s32 prepareCacheFileOfInst(DbInstElement *element)
{
    char dir[VORN_PATH_LEN];
    char cacheFile[VORN_PATH_LEN];
    char diskFile[VORN_PATH_LEN];
    if (element == nullptr || getDbDirPathOfInst(DB_MEDIA_CACHE, &element->info, dir) != 0 ||
        getDbFilePathOfInst(DB_MEDIA_CACHE, &element->info, cacheFile) != 0 ||
        getDbFilePathOfInst(DB_MEDIA_STORE, &element->info, diskFile) != 0) {
        return -1;
    }
    (void)clearCacheFileOfInst(element);
    if (vornMkdir(dir) != 0) {
        VORN_LOG_WARN("mkdir (%s) failed.", dir);
        return -1;
    }
    // An online backup reads the live database with its write-ahead log as
    // one consistent copy; a plain file copy could catch it half written.
    if (backupSqliteFile(diskFile, cacheFile) != 0) {
        VORN_LOG_WARN("copy db file(%s) to cache failed.", diskFile);
        return -1;
    }
    return 0;
}

// A return of 0 does not prove that a cache was opened: it is also the answer for a database
// without read cache and for a node of another role. poolReady[PROC_MODE_CACHE] tells the cases
// apart.
s32 initConnCacheOfInst(DbInstElement *element, u32 capacity)
{
    if (element == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    DbInstInfo &info = element->info;
    if (!isReadCacheDb(info)) {
        VORN_LOG_INFO("db(%d) don't support cache, return ok.", info.dbId);
        return 0;
    }
    if (!isMasterOrSlave()) {
        VORN_LOG_DBG("VORN serv master role is not master or slave, return VORN_OK.");
        return 0;
    }
    // A cache that could not be copied is not opened: the database stays
    // served from its disk copy.
    if (prepareCacheFileOfInst(element) != 0 || initConnOfInst(&info, capacity, PROC_MODE_CACHE) != 0) {
        VORN_LOG_WARN("init instance conn pool fail, init conn cache fail.");
        (void)clearCacheFileOfInst(element);
        return -1;
    }
    STORAGE_LOG_PRINT("init conn cache of db(%d) succ.", info.dbId);
    return 0;
}

s32 finiConnCacheOfInst(DbInstElement *element)
{
    if (element == nullptr) {
        return -1;
    }
    // A pool that is not open counts as closed, so the close functions can run over databases that
    // never had a cache.
    if (element->info.poolReady[PROC_MODE_CACHE] != 1) {
        VORN_LOG_DBG("db(%d) cache is not ready, return ok.", element->info.dbId);
        return 0;
    }
    finiConnOfInst(&element->info, PROC_MODE_CACHE);
    STORAGE_LOG_PRINT("fini conn cache of db(%d) succ.", element->info.dbId);
    return 0;
}

s32 initConnCacheOfInstByName(const char *name, u32 capacity)
{
    if (name == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    // The role is checked before the name is looked up, so an unknown name gives 0 on a node of
    // another role and -1 on a master or slave.
    if (!isMasterOrSlave()) {
        return 0;
    }
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (isSameDbName(e->info.dbName, name)) {
            if (initConnCacheOfInst(e, capacity) != 0) {
                VORN_LOG_WARN("init conn cache fail.");
                return -1;
            }
            return 0;
        }
    }
    VORN_LOG_WARN("not find db info of %s", name);
    return -1;
}

s32 finiConnCacheOfInstByName(const char *name)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (name != nullptr && isSameDbName(e->info.dbName, name)) {
            return finiConnCacheOfInst(e);
        }
    }
    VORN_LOG_WARN("not find db info of %s", name != nullptr ? name : "");
    return -1;
}

s32 initConnCacheOfAllInst(u32 capacity, u8 priority)
{
    if (!isMasterOrSlave()) {
        return 0;
    }
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        const DbInstInfo &info = e->info;
        if (info.dbId == 0 || info.storeType != DB_STORE_DISK || info.startPriority != priority) {
            continue;
        }
        if (info.isStarting == 1) {
            VORN_LOG_INFO("Db id:%d,name%s is starting.", info.dbId, info.dbName);
            continue;
        }
        // The first failure ends the loop, and caches opened earlier in it stay open until the
        // caller closes them, as startDbCacheConnect does.
        if (openCache(e, capacity) != 0) {
            return -1;
        }
    }
    return 0;
}

s32 finiConnCacheOfAllInst()
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        (void)finiConnCacheOfInst(e);
    }
    return 0;
}

s32 closeDbCacheConnect() { return finiConnCacheOfAllInst(); }

s32 startDbCacheConnect(u8 priority)
{
    // The undo goes over the whole registry, so it also closes caches opened under other
    // priorities.
    if (initConnCacheOfAllInst(kCachePoolCapacity, priority) != 0) {
        VORN_LOG_WARN("start conn cache connect fail.");
        (void)closeDbCacheConnect();
        return -1;
    }
    return 0;
}

s32 stopDbCacheConnect() { return finiConnCacheOfAllInst(); }
