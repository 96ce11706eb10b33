/*
 * Answers admission and store type questions from the shared instance list, and does the work that
 * walks it: making directories, creating tables and testing SQLite files for damage. The admission
 * calls for single databases meet in checkOne, which reads the state under the list's shared lock
 * and turns to the restart marks only when the database is not listed. The marks have a mutex of
 * their own, released before the list lock is taken, so the two are not held together. Directory
 * creation holds the list lock exclusively, while table creation and the damage check of all
 * databases walk a list from getAllDBInsts, which they must free.
 */
#include "server/storage/instance/db_admission.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/core/serv_facts.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_log.h"

namespace {

using ReadGuard = std::shared_lock<std::shared_mutex>;

// Compares with the quoted words themselves, not with the value of a constant. A match makes the
// by-name tests ask about the whole list instead of looking one database up.
bool isAllDbName(const char *name)
{
    return isSameDbName(name, "VORN_DB_DEFAULT_NAME") || isSameDbName(name, "vorn");
}

// The databases whose restart reads their record again: between the old
// record's removal and the new one's arrival they are listed nowhere, and
// their requests are answered as those of a stopped database (busy), not as
// those of a database that does not exist.
std::mutex s_restartingLock;
std::vector<std::pair<s32, std::string>> s_restarting;

// The predicate runs with s_restartingLock held, and std::mutex is not recursive, so it must not
// call markDbInstRestarting or another of these helpers.
template <typename Match>
bool isRestarting(Match match)
{
    std::lock_guard<std::mutex> guard(s_restartingLock);
    return std::any_of(s_restarting.begin(), s_restarting.end(), match);
}
bool isRestartingId(s32 dbId)
{
    return isRestarting([&](const auto &r) { return r.first == dbId; });
}
bool isRestartingName(const char *dbName)
{
    return isRestarting([&](const auto &r) { return isSameDbName(r.second.c_str(), dbName); });
}

bool canWrite(u8 state) { return state == DB_INST_READY; }
// A recovering database serves reads but no writes; a state other than recovering or ready refuses
// both.
bool canRead(u8 state) { return state == DB_INST_RECOVERING || state == DB_INST_READY; }

// The state of a listed database by id or name; -1 when unknown.
template <typename Find>
s32 stateOf(Find find, u8 *state)
{
    // The finder runs under the lock and the state is copied out before its release, so no pointer
    // into the list outlives the guard. For an unknown database the output stays untouched.
    ReadGuard guard(g_businessInstList.lock);
    const DbInstInfo *info = find();
    if (info == nullptr) {
        return -1;
    }
    *state = info->instState;
    return 0;
}

// Makes the directory of every database the predicate picks; the first
// failure ends the walk with -1.
template <typename Pick>
s32 makeDirsOf(Pick pick, DbMediaType media, bool cleanOldImports)
{
    // Held exclusively and across the file system calls, as cleanLastImportDbFile gets the live
    // element itself. Admission tests wait until the walk ends, and the predicate must not take
    // this lock again.
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (!pick(e->info)) {
            continue;
        }
        if (cleanOldImports) {
            cleanLastImportDbFile(e);
        }
        char dir[VORN_PATH_LEN];
        // Directories made before a failure stay in place; nothing is rolled back.
        if (getDbDirPathOfInst(media, &e->info, dir) != 0 || vornMkdir(dir) != 0) {
            VORN_LOG_WARN("create vorn instance fail, mkdir (%s) failed.", dir);
            return -1;
        }
    }
    return 0;
}

// One copy's check: its own connection, outside any pool.
s32 checkCopy(const DbInstInfo *info, DbMediaType media, u32 checkMode)
{
    char path[VORN_PATH_LEN];
    // A copy whose path cannot be worked out counts as undamaged.
    if (getDbFilePathOfInst(media, info, path) != 0) {
        return 0;
    }
    sqlite3 *conn = nullptr;
    s32 rc = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    s32 damaged = 0;
    // Without SQLITE_OPEN_CREATE a missing file fails to open and leaves the result at 0. SQLite
    // reads the file's content only when it is first needed, so damage can pass the open and is
    // then left to the connection check.
    if (rc == SQLITE_CORRUPT) {
        damaged = 1;
    } else if (rc == SQLITE_OK) {
        damaged = sqliteConnMalformedCheck(conn, path, checkMode) == 1 ? 1 : 0;
    }
    // SQLite usually hands back a handle even when the open fails, so it is closed on both paths;
    // closing null does nothing.
    sqlite3_close_v2(conn);
    if (damaged == 1) {
        VORN_LOG_ERR("dbid:%d,dbpath:%s is malformed.", info->dbId, path);
    }
    VORN_LOG_DBG("dbid:%d,dbpath:%s, is malformed:%d.", info->dbId, path, damaged);
    return damaged;
}

}  // namespace

s32 makeDbDirectory(DbMediaType media, const char *dbName)
{
    char dir[VORN_PATH_LEN];
    if (getDbDirPath(media, dbName, dir) != 0 || vornMkdir(dir) != 0) {
        VORN_LOG_WARN("VORN server mkdir fail(%s).", dbName != nullptr ? dbName : "");
        return -1;
    }
    return 0;
}

s32 makeAllDbDirectory()
{
    // Leaves out the metadata database (id 0), and cleans up after each database's last import
    // before its directory is made.
    return makeDirsOf([](const DbInstInfo &i) { return i.storeType == DB_STORE_DISK && i.dbId != 0; },
                      DB_MEDIA_STORE, true);
}

s32 makeDbDirectoryByPrio(u8 priority, DbMediaType media)
{
    // Only views are left out: unlike makeAllDbDirectory, this also picks memory databases and id
    // 0 when their priority matches.
    return makeDirsOf([&](const DbInstInfo &i) { return i.startPriority == priority && i.storeType != DB_STORE_VIEW; },
                      media, false);
}

s32 makeNonMirrorDbDirectory()
{
    // Priority 1 is not covered here, and a failure at one priority leaves the later ones
    // untouched.
    for (u8 priority : {2, 3, 4, 5}) {
        if (makeDbDirectoryByPrio(priority, DB_MEDIA_STORE) != 0) {
            return -1;
        }
    }
    return 0;
}

s32 initAllDbTable(u8 priority)
{
    // A list of its own lets the tables be created without holding the registry's lock.
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    s32 ret = 0;
    // The first failure ends the loop through ret rather than a return, so the list is still freed
    // below.
    for (DbInstElement *e = list.first; e != nullptr && ret == 0; e = e->next) {
        const DbInstInfo &i = e->info;
        if (i.storeType != DB_STORE_DISK || i.dbId == 0 || i.startPriority != priority) {
            continue;
        }
        // A database still being started is passed over without failing the call, so 0 does not
        // mean that each database of this priority has its tables.
        if (i.isStarting == 1) {
            VORN_LOG_WARN("Db id:%d,name%s is starting.", i.dbId, i.dbName);
            continue;
        }
        if (initDbTable(i.dbId, i.dbType, PROC_MODE_DISK) != 0) {
            VORN_LOG_WARN("init db(%d) type(%s)table failed", i.dbId, i.dbType);
            ret = -1;
        }
    }
    freeInstElementList(&list);
    return ret;
}

u32 getDbStoreTypeByName(const char *dbName)
{
    if (dbName == nullptr) {
        return DB_STORE_UNKNOWN;
    }
    // The metadata database is answered from its own record, without the list lock; the lookup by
    // id does the same for 0.
    if (strcmp(dbName, VORN_CFG_DB_NAME) == 0) {
        return g_cfgDbInst.storeType;
    }
    ReadGuard guard(g_businessInstList.lock);
    const DbInstInfo *info = findListedDbInstByName(dbName);
    return info != nullptr ? info->storeType : DB_STORE_UNKNOWN;
}

u32 getDbStoreTypeByDbId(s32 dbId)
{
    if (dbId == 0) {
        return g_cfgDbInst.storeType;
    }
    ReadGuard guard(g_businessInstList.lock);
    const DbInstInfo *info = findListedDbInstById(dbId);
    return info != nullptr ? info->storeType : DB_STORE_UNKNOWN;
}

namespace {

// 1 when every listed database passes the test; the first that fails gives 0.
s32 allPass(bool (*allowed)(u8), bool tell)
{
    // An empty list passes, so with nothing registered both tests answer 1.
    ReadGuard guard(g_businessInstList.lock);
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (!allowed(e->info.instState)) {
            if (tell) {
                VORN_LOG_INFO("dbid(%d,%s)is not normal:%u.", e->info.dbId, e->info.dbName, e->info.instState);
            }
            return 0;
        }
    }
    return 1;
}

}  // namespace

s32 checkAllDbInstStateCanWrite() { return allPass(canWrite, true); }
s32 checkAllDbInstStateCanRead() { return allPass(canRead, false); }

namespace {

// One admission test: all databases, or the listed one the finder gives; an
// unknown one is -1 with the warning of its kind.
template <typename Find, typename Warn>
s32 checkOne(bool all, s32 (*allTest)(), bool (*allowed)(u8), Find find, Warn warn, bool restarting, u8 *flag)
{
    // On -1 the flag is left as it was, so callers must look at the result before the flag.
    if (flag == nullptr) {
        return -1;
    }
    if (all) {
        *flag = (u8)allTest();
        return 0;
    }
    u8 state = 0;
    // The callers have read the restart mark before this lookup. In the other order, a restart
    // ending in between could be missed in both places and a known database reported as unknown.
    if (stateOf(find, &state) != 0) {
        // The mark counts only for an unlisted database. Once listed again, its real state decides
        // even while the mark stands.
        if (restarting) {
            *flag = 0;
            return 0;
        }
        warn();
        return -1;
    }
    *flag = allowed(state) ? 1 : 0;
    return 0;
}

}  // namespace

void markDbInstRestarting(s32 dbId, const char *dbName, bool restarting)
{
    std::lock_guard<std::mutex> guard(s_restartingLock);
    auto same = [&](const auto &r) { return r.first == dbId && r.second == dbName; };
    // Removing the pair first keeps at most one entry for it: marking (7, "r") twice and clearing
    // it once leaves nothing behind. Clearing needs the same id and the exact same name, and the
    // name must not be null.
    s_restarting.erase(std::remove_if(s_restarting.begin(), s_restarting.end(), same), s_restarting.end());
    if (restarting) {
        s_restarting.emplace_back(dbId, dbName);
    }
}

s32 checkDbInstCanWriteById(s32 dbId, u8 *flag)
{
    // Id -1 never reaches the finder, so a database listed under -1 can only be asked about by
    // name.
    return checkOne(
        dbId == -1, checkAllDbInstStateCanWrite, canWrite, [&] { return findListedDbInstById(dbId); },
        [&] { VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "not find db info of %d", dbId); }, isRestartingId(dbId), flag);
}

s32 checkDbInstCanReadById(s32 dbId, u8 *flag)
{
    return checkOne(
        dbId == -1, checkAllDbInstStateCanRead, canRead, [&] { return findListedDbInstById(dbId); },
        [&] { VORN_LOG_WARN("not find db info of %d", dbId); }, isRestartingId(dbId), flag);
}

bool isDbInstStoppedById(s32 dbId)
{
    if (dbId == 0) {
        return false;
    }
    // Unlike in the read and write tests, the mark wins here even over a listed record that is
    // already ready.
    if (isRestartingId(dbId)) {
        return true;
    }
    ReadGuard guard(g_businessInstList.lock);
    const DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr || info->instState != DB_INST_INIT || info->isStarting != 0) {
        return false;
    }
    // The initial state alone is not enough: one pool still open means the database does not count
    // as stopped.
    for (u8 ready : info->poolReady) {
        if (ready != 0) {
            return false;
        }
    }
    return true;
}

s32 checkDbInstCanWriteByName(const char *dbName, u8 *flag)
{
    // Null is refused here because the name comparisons in the arguments run before checkOne does.
    if (dbName == nullptr) {
        return -1;
    }
    return checkOne(
        isAllDbName(dbName), checkAllDbInstStateCanWrite, canWrite, [&] { return findListedDbInstByName(dbName); },
        [&] { VORN_LOG_WARN("not find db info of %s", dbName); }, isRestartingName(dbName), flag);
}

s32 checkDbInstCanReadByName(const char *dbName, u8 *flag)
{
    if (dbName == nullptr) {
        return -1;
    }
    return checkOne(
        isAllDbName(dbName), checkAllDbInstStateCanRead, canRead, [&] { return findListedDbInstByName(dbName); },
        [&] { VORN_LOG_WARN("not find db info of %s", dbName); }, isRestartingName(dbName), flag);
}

s32 isDbMalformedByPath(const char *path)
{
    if (path == nullptr) {
        return 1;
    }
    // A check never makes a file: a path without one cannot be opened.
    sqlite3 *conn = nullptr;
    // A failed open counts as damage here, the opposite of checkCopy, where a missing file gives
    // 0.
    if (sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return 1;
    }
    s32 damaged = sqliteConnMalformedCheck(conn, path, 1) == 1 ? 1 : 0;
    sqlite3_close_v2(conn);
    return damaged;
}

s32 isDbConnMalformed(const DbInstInfo *info, u32 checkMode)
{
    if (info == nullptr) {
        return 0;
    }
    // Without write cache support only the disk copy is examined.
    if (info->isSupportWriteCache != 1) {
        return checkCopy(info, DB_MEDIA_STORE, checkMode);
    }
    if (!vornServFacts().featureNvram()) {
        return 0;
    }
    if (checkCopy(info, DB_MEDIA_NVRAM, checkMode) == 1) {
        return 1;
    }
    // The disk copy is examined only in write-through mode. In another mode a damaged disk file
    // beside a good NVRAM copy still gives 0.
    return vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH ? checkCopy(info, DB_MEDIA_STORE, checkMode) : 0;
}

s32 allDbConnMalformedCheck()
{
    DbInstList list;
    // Failing to get the list is reported as damage, so 1 does not prove that a file is broken.
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_WARN("get all instance info fail.");
        return 1;
    }
    s32 damaged = 0;
    for (DbInstElement *e = list.first; e != nullptr && damaged == 0; e = e->next) {
        if (isDbConnMalformed(&e->info, 0) == 1) {
            VORN_LOG_WARN("dbid(%d) is malformed.", e->info.dbId);
            damaged = 1;
        }
    }
    freeInstElementList(&list);
    return damaged;
}
