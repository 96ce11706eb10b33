/*
 * Opens and closes the memory pools of view databases, for one start priority or one name. An open
 * takes two passes: copyViews fills a private list of matching records, from which openViews
 * builds the view files, and openViews then walks the live registry list under its write lock to
 * open each pool. A close goes straight to the live records and removes each directory after its
 * pool. When the start step of a priority fails, it calls closeDbViewConnect, so the pools opened
 * before the failure do not stay behind.
 */
#include "server/storage/copies/db_view_conn.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "server/core/vorn_file_util.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"
#include "server/storage/copies/view_db.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;

// Id 0 stands for the metadata database and never counts as a view, whatever its store type.
bool isView(const DbInstInfo &i) { return i.dbId != 0 && i.storeType == DB_STORE_VIEW; }

// Starts from copies of the whole registry and strips what does not match, so the caller's list
// ends up with the picked views alone. No match leaves it empty with result 0.
template <typename Pick>
s32 copyViews(DbInstList *list, Pick pick)
{
    if (list == nullptr || getAllDBInsts(list) != 0) {
        VORN_LOG_WARN("Get view insts info failed, alloc mem failed.");
        return -1;
    }
    DbInstElement *e = list->first;
    while (e != nullptr) {
        // The successor is read before the element may be unlinked and freed; reading e->next
        // afterwards would touch released memory.
        DbInstElement *next = e->next;
        if (!isView(e->info) || !pick(e->info)) {
            unlinkDbInstElement(list, e);
            free(e);
        }
        e = next;
    }
    return 0;
}

void removeMemDir(const DbInstInfo &info)
{
    char dir[VORN_PATH_LEN];
    if (getDbDirPathOfInst(DB_MEDIA_CACHE, &info, dir) == 0) {
        (void)vornRemoveTree(dir);
    }
}

// Builds the view files of the copies, then opens the pool of each listed
// view the pick keeps, under the write lock.
template <typename Pick>
s32 openViews(DbInstList *copies, u32 capacity, Pick pick, bool *found)
{
    (void)getViewDbFileOfInst(copies);
    // The files are built before this lock is taken: prepareViewFileOfInst takes the same mutex
    // shared, and a thread that holds a std::shared_mutex must not lock it again.
    WriteGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        DbInstInfo &info = e->info;
        if (!isView(info) || !pick(info)) {
            continue;
        }
        *found = true;
        // A record still starting is passed over but already counts as found, so a start by name
        // returns 0 for it.
        if (info.isStarting == 1) {
            VORN_LOG_INFO("Db id:%d,name%s is starting.", info.dbId, info.dbName);
            continue;
        }
        // The first failure ends the walk; pools opened earlier in it stay open until the caller
        // closes them.
        if (initConnMemOfInst(&info, capacity) != 0) {
            VORN_LOG_WARN("init conn view of db(%d) fail.", info.dbId);
            return -1;
        }
    }
    return 0;
}

template <typename Pick>
s32 closeMemPools(Pick pick)
{
    return forEachDbInstWrite([&](DbInstInfo &info) {
        if (pick(info)) {
            (void)finiConnMemOfInst(&info);
        }
        return 0;
    });
}

}  // namespace

s32 getAllViewInfoFromCfgDb()
{
    // Each row is recorded by its row handler (saveViewInfoToDbList).
    s32 ret = runDbCmds(0, getReadProcessorMode(0), {SQL_QUERY_VIEW});
    if (ret == -2) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    return 0;
}

s32 getViewInsts(u8 priority, DbInstList *list)
{
    return copyViews(list, [priority](const DbInstInfo &i) { return i.startPriority == priority; });
}

s32 getViewInstsByName(const char *name, DbInstList *list)
{
    if (name == nullptr) {
        return -1;
    }
    return copyViews(list, [name](const DbInstInfo &i) { return isSameDbName(i.dbName, name); });
}

s32 getViewDbFileOfInst(DbInstList *list)
{
    if (list == nullptr) {
        return -1;
    }
    for (DbInstElement *e = list->first; e != nullptr; e = e->next) {
        if (prepareViewFileOfInst(e) != 0) {
            VORN_LOG_WARN("prepare view file of db(%s) fail.", e->info.dbName);
        }
    }
    return 0;
}

s32 initConnMemOfInst(DbInstInfo *info, u32 capacity)
{
    if (info == nullptr) {
        return -1;
    }
    if (initConnOfInst(info, capacity, PROC_MODE_MEMORY) != 0) {
        VORN_LOG_WARN("init instance conn pool fail, init conn mem fail.");
        // The directory was filled before the open, so a failed open takes the built file away
        // with it.
        removeMemDir(*info);
        return -1;
    }
    STORAGE_LOG_PRINT("init conn view of db(%d) succ.", info->dbId);
    return 0;
}

s32 finiConnMemOfInst(DbInstInfo *info)
{
    if (info == nullptr) {
        return -1;
    }
    // A second close finds the flag no longer 1 and returns 0 without touching the directory. This
    // also lets the close of all instances pass over those with no memory pool.
    if (info->poolReady[PROC_MODE_MEMORY] != 1) {
        VORN_LOG_DBG("db(%d) mem is not ready, return ok.", info->dbId);
        return 0;
    }
    finiConnOfInst(info, PROC_MODE_MEMORY);
    removeMemDir(*info);
    VORN_LOG_INFO("fini conn mem of db(%d) succ.", info->dbId);
    return 0;
}

s32 initConnViewOfAllInst(u32 capacity, u8 priority)
{
    DbInstList copies {};
    if (getViewInsts(priority, &copies) != 0) {
        VORN_LOG_WARN("Get view db file inst failed.");
        VORN_LOG_WARN("VORN serv get view file of inst failed.");
        return -1;
    }
    bool found = false;
    s32 ret = openViews(&copies, capacity, [priority](const DbInstInfo &i) { return i.startPriority == priority; },
                        &found);
    freeInstElementList(&copies);
    return ret;
}

s32 startDbViewConnect(u8 priority)
{
    if (initConnViewOfAllInst(VORN_DB_POOL_CONNS, priority) != 0) {
        VORN_LOG_WARN("start conn view connect fail.");
        (void)closeDbViewConnect();
        return -1;
    }
    return 0;
}

s32 stopDbViewConnect() { return finiConnMemOfAllInst(); }

// Disk databases pass this test as well, but finiConnMemOfInst skips them unless their memory pool
// is ready.
s32 finiConnMemOfAllInst()
{
    return closeMemPools([](const DbInstInfo &i) { return i.storeType != DB_STORE_MEMORY; });
}

s32 closeDbViewConnect()
{
    return closeMemPools([](const DbInstInfo &) { return true; });
}

s32 initConnViewOfInstByName(const char *name, u32 capacity)
{
    DbInstList copies {};
    if (getViewInstsByName(name, &copies) != 0) {
        VORN_LOG_WARN("VORN serv get view insts by name(%s) failed.", name != nullptr ? name : "");
        return -1;
    }
    bool found = false;
    s32 ret = openViews(&copies, capacity, [name](const DbInstInfo &i) { return isSameDbName(i.dbName, name); },
                        &found);
    freeInstElementList(&copies);
    if (ret != 0) {
        VORN_LOG_WARN("init conn view fail.");
        return -1;
    }
    // Tells a missing view from an open that went well: for a disk database's name nothing passes
    // isView, so openViews returns 0 and found stays false.
    if (!found) {
        VORN_LOG_WARN("not find db info of %s", name);
        return -1;
    }
    return 0;
}

s32 finiConnMemOfInstByName(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    // Held from the lookup to the end of the close, so the record cannot leave the list in
    // between.
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstByName(name);
    if (info == nullptr) {
        VORN_LOG_WARN("not find db info of %s", name);
        return -1;
    }
    return finiConnMemOfInst(info);
}

s32 startDbViewConnectByName(const char *name) { return initConnViewOfInstByName(name, VORN_DB_POOL_CONNS); }

s32 stopDbViewConnectByName(const char *name) { return finiConnMemOfInstByName(name); }
