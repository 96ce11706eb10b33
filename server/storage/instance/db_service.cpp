/*
 * Brings the listed databases up and down, for a whole priority or for one name: connection pools,
 * version and table setup, and consensus instances through db_paxos. Pools live inside the records
 * of g_businessInstList and are opened and closed there under the list's write lock, while the
 * longer setup steps run on copied records without it. A start opens the pool first, then prepares
 * the tables and versions, and creates and starts the consensus instance last. Functions that take
 * the lock themselves must not be called with it held, since std::shared_mutex is not recursive.
 */
#include "server/storage/instance/db_service.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <vector>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/copies/db_malformed.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_paxos.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_table.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/side_by_side.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"
#include "server/storage/storage_peers.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;
using ReadGuard = std::shared_lock<std::shared_mutex>;

// The common filter of the per-priority passes: a disk database of that priority that is not
// already being started on its own. It reads only the record it is given, which may be a copy.
bool takesPart(const DbInstInfo &info, u8 priority)
{
    if (!isDiskInstOfPriority(info, priority)) {
        return false;
    }
    if (info.isStarting == 1) {
        VORN_LOG_INFO("Db id:%d,name%s is starting.", info.dbId, info.dbName);
        return false;
    }
    return true;
}

// Closes the connection pools of the business databases (all but the
// metadata one), several databases at a time: the last close of a file folds
// its write-ahead log in and syncs it, so a stop in turn waits for every
// database's sync one after another (a new master stops its former service
// before it starts again). Each job touches only its own record; the caller
// holds the list's lock throughout, so no job takes it. The databases whose
// pools were closed are returned.
constexpr u32 kCloseWidth = 8;

std::vector<DbInstElement *> closeConnsSideBySide()
{
    std::vector<DbInstElement *> closing;
    std::vector<std::function<s32()>> jobs;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        // Database 0 is the metadata one, which keeps its connections here.
        if (e->info.dbId == 0) {
            continue;
        }
        closing.push_back(e);
        // The job captures the record's address by value, because e has moved on by the time the
        // jobs run.
        jobs.push_back([info = &e->info] {
            for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
                finiConnOfInst(info, mode);
            }
            return 0;
        });
    }
    (void)runSideBySide(jobs, kCloseWidth);
    // The elements still belong to the list; these pointers hold only while the caller keeps the
    // write lock.
    return closing;
}

// The mode decides the location for disk and memory pools; any other mode follows the record's own
// medium. A PROC_MODE_CACHE pool of an NVRAM database thus resolves to its NVRAM path, while its
// PROC_MODE_DISK pool resolves to DB_MEDIA_STORE.
DbMediaType pathMediaOf(const DbInstInfo &info, u32 mode)
{
    return mode == PROC_MODE_DISK ? DB_MEDIA_STORE : mode == PROC_MODE_MEMORY ? DB_MEDIA_CACHE : info.mediaType;
}

// Removes a malformed file at stop and marks this node's copy invalid when
// it was the NVRAM copy of a write-back cluster.
void removeIfMalformed(const DbInstInfo &info)
{
    if (isNeedRemoveMalformedDbFile(&info) != 1) {
        return;
    }
    removeMalformedDbFile(&info);
    if (vornServFacts().featureNvram() && info.isSupportWriteCache == 1 && vornServFacts().clsWriteMode() == VORN_CLS_WRITE_BACK) {
        VORN_LOG_WARN("set  node dirty invalid.");
        setDirtyNodeInvalid();
    }
}

// The table-description archive of one business table.
ARCHIVE_OBJ_S *tableArchive(const char *table)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        return nullptr;
    }
    if (OArchiveStartObjOper(a, 46) != 0) {
        freeArchiveObj(a);
        return nullptr;
    }
    a->ops->setString(a, 39, table);
    // The record just written is the current one its readers read.
    if (a->ops->getLastError(a) != 0) {
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

// The read-cache pool of a database started by name.
s32 openCachePoolByName(const char *name)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *live = findListedDbInstByName(name);
    return live == nullptr ? -1 : initConnOfInst(live, VORN_DB_POOL_CONNS, PROC_MODE_CACHE);
}

}  // namespace

// Opens the pool of one mode inside the record, creating the directory first. It takes no lock, so
// for a listed record the caller must hold the list's write lock. The capacity must be 1 to 255
// because it is narrowed to a u8 below: 256 would turn into 0.
s32 initConnOfInst(DbInstInfo *info, u32 capacity, u32 mode)
{
    if (info == nullptr || mode >= VORN_PROC_MODE_NUM || capacity == 0 || capacity > 255) {
        return -1;
    }
    DbMediaType media = pathMediaOf(*info, mode);
    char dir[VORN_PATH_LEN], file[VORN_PATH_LEN];
    if (getDbDirPathOfInst(media, info, dir) != 0 || getDbFilePathOfInst(media, info, file) != 0) {
        return -1;
    }
    if (vornMkdir(dir) != 0) {
        VORN_LOG_WARN("create vorn instance fail, mkdir (%s) failed.", dir);
        return -1;
    }
    VORN_LOG_INFO("create vorn instance mkdir (%s) success.", dir);
    // A pool left from an earlier start is closed before its head is initialised again; resetting
    // the head first would lose track of the old connections.
    finiConnOfInst(info, mode);
    initSqliteConnPoolHead(&info->connPool[mode]);
    if (initConnPool(&info->connPool[mode], (u8)capacity, file) != 0) {
        VORN_LOG_WARN("init instance conn pool fail, init conn pool fail.");
        return -1;
    }
    VORN_LOG_INFO("create vorn instance name(%s) mode(%u) conn success.", info->dbName, mode);
    // Set only once the pool has opened, because startDbInstanceByName takes the disk flag as a
    // sign that the database is running.
    info->poolReady[mode] = 1;
    return 0;
}

s32 initConnDiskOfInst(DbInstInfo *info, u32 capacity) { return initConnOfInst(info, capacity, PROC_MODE_DISK); }

s32 initConnDiskOfAllInst(u32 capacity, u8 priority)
{
    return forEachDbInstWrite([&](DbInstInfo &info) {
        // The condition covers the whole conjunction: a record that does not take part yields 0,
        // as does one whose pool opens, and only a failed open yields -1.
        return takesPart(info, priority) && initConnDiskOfInst(&info, capacity) != 0 ? -1 : 0;
    });
}

s32 initConnWriteCacheOfAllInst(u32 capacity, u8 priority)
{
    return forEachDbInstWrite([&](DbInstInfo &info) {
        if (takesPart(info, priority) && initConnOfInst(&info, capacity, PROC_MODE_CACHE) != 0) {
            VORN_LOG_WARN("VORN server init write cache conn fail.");
            return -1;
        }
        return 0;
    });
}

s32 initConnDiskOfInstByName(const char *name, u32 capacity)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstElement *found = nullptr;
    // The search is written out because the storage type has to match as well as the name; a
    // record of that name with another storage type is passed over.
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr && found == nullptr; e = e->next) {
        if (isSameDbName(e->info.dbName, name) && e->info.storeType == DB_STORE_DISK) {
            found = e;
        }
    }
    if (found == nullptr) {
        VORN_LOG_WARN("not find db info of %s", name);
        return -1;
    }
    // The cleanup runs before the new pool is opened on the database.
    cleanLastImportDbFile(found);
    return initConnDiskOfInst(&found->info, capacity);
}

s32 finiConnDiskOfInstByName(const char *name)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstByName(name);
    if (info == nullptr) {
        VORN_LOG_WARN("not find db info of %s", name);
        return -1;
    }
    finiConnOfInst(info, PROC_MODE_DISK);
    return 0;
}

// Opens the disk pool only; the consensus instance is a separate step, initDbPaxosInst.
s32 initDbInst(DbInstElement *element)
{
    WriteGuard guard(g_businessInstList.lock);
    if (initConnDiskOfInst(&element->info, VORN_DB_POOL_CONNS) != 0) {
        VORN_LOG_WARN("init db instance fail, init instance connect pool fail.");
        return -1;
    }
    return 0;
}

// initPaxosOfInst leaves the new id in the element and the start reads it from there, so the two
// steps cannot be swapped.
s32 initDbPaxosInst(DbInstElement *element)
{
    if (initPaxosOfInst(element) != 0) {
        VORN_LOG_WARN("init db instance fail, init paxos instance fail.");
        return -1;
    }
    if (startPaxosOfInst(element->info.paxosInstId) != 0) {
        VORN_LOG_WARN("init db instance fail, start paxos instance fail.");
        return -1;
    }
    return 0;
}

// Records the database's own id inside the database as a text pair, creating the info table in the
// same run. For database 7 the pair is "dbId" and "7". The code -2 is told apart only for the log;
// the caller sees -1 for either failure.
s32 initDbIdInfoOfInst(s32 dbId, u32 mode)
{
    SqlDbInfoPair pair{};
    snprintf(pair.key, sizeof(pair.key), "dbId");
    snprintf(pair.value, sizeof(pair.value), "%d", dbId);
    s32 ret = runDbCmds(dbId, (u16)mode, {SQL_CREATE_DB_INFO_TBL, SQL_SET_DB_INFO}, &pair);
    if (ret == -2) {
        VORN_LOG_WARN("init snapshot version of instance fail, create read req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("init db info of instance fail, exec init db info cmd fail.");
        return -1;
    }
    return 0;
}

// Walks a private list from getAllDBInsts, so the commands run without the registry's lock. The
// first failure ends the loop, and the list is freed in either case.
s32 initDbInfoOfAllInst(u8 priority)
{
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    s32 ret = 0;
    for (DbInstElement *e = list.first; e != nullptr && ret == 0; e = e->next) {
        if (takesPart(e->info, priority) && initDbIdInfoOfInst(e->info.dbId, PROC_MODE_DISK) != 0) {
            VORN_LOG_WARN("init db(%d) dbInfo failed.", e->info.dbId);
            ret = -1;
        }
    }
    freeInstElementList(&list);
    return ret;
}

// Creates the tables registered for the database type, with one archive and one command run per
// table. It stops at the first failure, leaving the tables created so far, and reduces any error
// code to -1.
s32 initDbTablesOfInst(s32 dbId, u32 mode, const char *dbType)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(dbType, &descs, &count) != 0) {
        VORN_LOG_WARN("get table info fail.");
        return -1;
    }
    s32 ret = 0;
    for (u32 i = 0; i < count && ret == 0; ++i) {
        ARCHIVE_OBJ_S *a = tableArchive(descs[i]->objName);
        // A missing archive counts as a failed table, so no command is run without its parameters.
        ret = a != nullptr ? runDbCmds(dbId, (u16)mode, {SQL_CREATE_TBL}, a) : -1;
        freeArchiveObj(a);
        if (ret != 0) {
            VORN_LOG_WARN("create table (%s) fail.", descs[i]->objName);
        }
    }
    freeObjectDescList(descs);
    return ret == 0 ? 0 : -1;
}

// Closes the business databases and also removes their records from the registry, whereas
// stopDbInstance keeps the records. It takes the write lock itself, so a failing start may call it
// only after releasing that lock.
s32 closeDbConnect()
{
    WriteGuard guard(g_businessInstList.lock);
    std::vector<DbInstElement *> closing = closeConnsSideBySide();
    for (DbInstElement *e : closing) {
        unlinkDbInstElement(&g_businessInstList.list, e);
        // Comes after the pools are closed, so no connection of theirs has the file open when it
        // is removed, and before the element is freed, because the check reads the record.
        removeIfMalformed(e->info);
        freeDbInstElement(e);
    }
    return 0;
}

// Opens the disk pools on the listed records, then prepares each database of the priority on a
// copied list. A failure in that loop ends in closeDbConnect, which does not look at priorities:
// if priority 2 fails, business databases already started at priority 1 are closed and unlisted
// too.
s32 startDbInstance(u8 priority)
{
    if (initConnDiskOfAllInst(VORN_DB_POOL_CONNS, priority) != 0) {
        VORN_LOG_WARN("init conn pool instance fail.");
        return -1;
    }
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_WARN("get all instance info fail.");
        return -1;
    }
    s32 ret = 0;
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        DbInstInfo &i = e->info;
        if (!takesPart(i, priority)) {
            continue;
        }
        // The chain runs each step only if the one before succeeded: snapshot version, id, tables,
        // and then the query that reads the versions back into the copied record.
        if (initSnapshotVersionOfInst(i.dbId, PROC_MODE_DISK) != 0) {
            VORN_LOG_WARN("init db(%d) snapshot version failed", i.dbId);
            ret = -1;
        } else if (initDbIdInfoOfInst(i.dbId, PROC_MODE_DISK) != 0) {
            VORN_LOG_WARN("init db(%d) db info failed", i.dbId);
            ret = -1;
        } else if (initDbTable(i.dbId, i.dbType, PROC_MODE_DISK) != 0) {
            // With the tables of its type, the schema meta tables: a node that
            // had no copy (a standby when the database was made, its version
            // one the master counts as in sync) starts it from an empty file,
            // and the schema catalogue's load that follows reads them.
            VORN_LOG_WARN("init db(%d) type(%s)table failed", i.dbId, i.dbType);
            ret = -1;
        } else if (querySnapshotVersion(i.dbId, &i.snapshotVersion, &i.diskQueueVersion, &i.realCacheVersion,
                                        &i.realDiskVersion, &i.schemaVersion) != 0) {
            VORN_LOG_WARN("%s", "");
            ret = -1;
        }
        if (ret != 0) {
            break;
        }
        // The versions just queried exist only in the copy, which is thrown away with the list, so
        // they are handed on here.
        setSnapshotVersionByInst(e);
        STORAGE_LOG_PRINT("db id = %d name = %s realSnapshotversion = %lu ", i.dbId, i.dbName,
                          (unsigned long)i.realDiskVersion);
    }
    freeInstElementList(&list);
    if (ret != 0) {
        closeDbConnect();
    }
    return ret;
}

// Opens the PROC_MODE_CACHE pools of the priority and, on a non-standby node of a write-through
// cluster, prepares the disk side as well. Failures are gathered in one message so that the
// cleanup stands in a single place; it closes and unlists the business databases of other
// priorities too.
s32 startMirrorDbInstance(u8 priority)
{
    const char *fail = nullptr;
    if (initConnWriteCacheOfAllInst(VORN_DB_POOL_CONNS, priority) != 0) {
        fail = "init all db table fail.";
    } else if (vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH && vornServFacts().role() != VORN_STANDBY_ROLE) {
        if (initConnDiskOfAllInst(VORN_DB_POOL_CONNS, priority) != 0) {
            fail = "init conn pool instance fail.";
        } else if (initSnapshotVersionOfAllInst(priority) != 0) {
            fail = "get snap shot verison instance fail.";
        } else {
            DbInstList list;
            s32 ret = getAllDBInsts(&list);
            for (DbInstElement *e = list.first; ret == 0 && e != nullptr; e = e->next) {
                if (takesPart(e->info, priority)) {
                    ret = initDbTable(e->info.dbId, e->info.dbType, PROC_MODE_DISK);
                }
            }
            freeInstElementList(&list);
            // The id rows are written only when the tables were created, since the second call is
            // skipped if ret is not 0.
            if (ret != 0 || initDbInfoOfAllInst(priority) != 0) {
                fail = "init all db table fail.";
            }
        }
    }
    // Needed in both write modes, but pointless after a failure, so the earlier message is kept.
    if (fail == nullptr && getSnapshotVersionOfAllInst(priority) != 0) {
        fail = "get snap shot verison instance fail.";
    }
    if (fail != nullptr) {
        closeDbConnect();
        VORN_LOG_WARN("%s", fail);
        return -1;
    }
    return 0;
}

// Instances are created for the whole priority before any is started, because the bulk start takes
// the ids from the records that creation filled in.
s32 startPaxosInstanceOfDb(u8 priority)
{
    if (initPaxosOfAllInst(priority) != 0) {
        VORN_LOG_WARN("init paxos instance fail.");
        return -1;
    }
    if (startPaxosOfAllInstByPriority(priority) != 0) {
        VORN_LOG_WARN("start paxos instance fail.");
        return -1;
    }
    storageEnv().releaseFreeMemory();
    return 0;
}

s32 waitDbRecovery(u8 priority)
{
    u64 start = vornMonoNs();
    s32 ret = waitAllDbRecoveryByPriority(priority);
    // The difference is divided by 1000 before logging, so 2500000 ns appears as 2500, in
    // microseconds. It is logged before the result is checked, so a failed wait shows its duration
    // too.
    STORAGE_LOG_PRINT("VORN server all db recovery cost time: %lu", (unsigned long)((vornMonoNs() - start) / 1000));
    if (ret != 0) {
        VORN_LOG_WARN("wait all db recovery fail.");
        return -1;
    }
    return 0;
}

// Closes the pools but leaves the records listed, so a later start finds them again.
s32 stopDbInstance()
{
    WriteGuard guard(g_businessInstList.lock);
    std::vector<DbInstElement *> closing = closeConnsSideBySide();
    for (DbInstElement *e : closing) {
        // The request queue goes only after the pools of the database have been closed.
        destoryReqQueueOfInst(&e->info);
        removeIfMalformed(e->info);
    }
    // Resets the id counter so that numbering does not carry on from where the stopped run had got
    // to.
    g_businessInstList.nextMemDbId = -2;
    return 0;
}

s32 stopPaxosInstanceOfDb()
{
    // The result is not looked at: the instances are destroyed below even if one of them did not
    // stop properly.
    stopAllPaxosInst();
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return 0;
    }
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        if (i.dbId == 0 || i.storeType != DB_STORE_DISK || i.paxosInstId < 0) {
            continue;
        }
        paxosBinding().finiPaxosInstance(i.paxosInstId);
        // The id is released with the instance; after the check that still
        // reads it, the record forgets it.
        WriteGuard guard(g_businessInstList.lock);
        DbInstInfo *live = findListedDbInstById(i.dbId);
        // The list walked here is a copy made earlier, so the listed record is cleared only if it
        // still holds the id that was just destroyed.
        if (live != nullptr && live->paxosInstId == i.paxosInstId) {
            live->paxosInstId = -1;
        }
    }
    freeInstElementList(&list);
    return 0;
}

namespace {
// Stores an id by database name, or clears it with -1; a name no longer listed is ignored. It
// takes the write lock, so the caller must not hold it.
void setListedPaxosId(const char *name, s32 id)
{
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *live = findListedDbInstByName(name);
    if (live != nullptr) {
        live->paxosInstId = id;
    }
}
}  // namespace

// Starts one listed database: disk pool, version query, instance creation, id in the record,
// start, and a cache pool if its medium needs one. A failure after the disk pool has opened goes
// through one undo block that clears the id and closes that pool.
s32 startDbInstanceByName(const char *name)
{
    DbInstInfo copy{};
    if (dumpVornInstByDbName(name, &copy) != 0) {
        VORN_LOG_WARN("not find db(%s) info in mem.", name);
        return -1;
    }
    // A database that still has its consensus instance or its disk pool is
    // running: a second start would open the pool over the live one and
    // create a second instance of the same cluster id, whose failure then
    // closes the running database's pool.
    if (copy.paxosInstId != -1 || copy.poolReady[PROC_MODE_DISK] == 1) {
        VORN_LOG_WARN("db(%s) is running, not started again.", name);
        return -1;
    }
    if (initConnDiskOfInstByName(name, VORN_DB_POOL_CONNS) != 0) {
        VORN_LOG_WARN("init conn pool instance fail.");
        return -1;
    }
    // This element is only a carrier for the copied record, as setSnapshotVersionByInst takes an
    // element; it is not linked into the registry.
    DbInstElement element{};
    element.info = copy;
    DbInstInfo &i = element.info;
    const char *fail = nullptr;
    s32 id = -1;
    if (querySnapshotVersion(i.dbId, &i.snapshotVersion, &i.diskQueueVersion, &i.realCacheVersion,
                             &i.realDiskVersion, &i.schemaVersion) != 0) {
        fail = "VORN server query db snapshot version failed(dbName=%s).";
    } else if (createDbPaxosInst(&i, getConsistentType(), 0, &id) != 0) {
        fail = "create db paxos instance fail.";
    } else {
        // The record knows its instance before the start: the library asks
        // for the database's versions while it starts.
        setListedPaxosId(name, id);
        if (paxosBinding().startPaxosInstance(id, nullptr) != 0) {
            fail = "start db paxos instance fail.";
            // The cache pool is tried only when the instance has started, and only for
            // DB_MEDIA_CACHE.
            id = -1;  // the failed start stopped and destroyed it
        } else if (i.mediaType == DB_MEDIA_CACHE && openCachePoolByName(name) != 0) {
            fail = "init conn cache fail.";
            // Here the instance did start, so it has to be stopped and then destroyed by hand
            // before the common undo runs.
            paxosBinding().stopPaxosInstance(id, nullptr);
            paxosBinding().finiPaxosInstance(id);
            id = -1;
        }
    }
    if (fail != nullptr) {
        VORN_LOG_WARN(fail, name);
        // Clearing the id lets a later call pass the running check above, which requires -1. Both
        // undo calls take the list's lock themselves, so it is not held here.
        setListedPaxosId(name, -1);
        finiConnDiskOfInstByName(name);
        return -1;
    }
    setSnapshotVersionByInst(&element);
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *live = findListedDbInstByName(name);
    if (live != nullptr) {
        live->paxosInstId = id;
    }
    return 0;
}

// Marks the record first, then ends the consensus instance, and closes the cache and disk pools
// last. The first block has its own scope because finiDbPaxosInst locks the same mutex; still
// holding it there would deadlock.
s32 stopDbInstanceByName(const char *name)
{
    {
        WriteGuard guard(g_businessInstList.lock);
        DbInstInfo *info = findListedDbInstByName(name);
        if (info == nullptr) {
            VORN_LOG_WARN("not find db(%s) info in mem.", name);
            return -1;
        }
        info->instState = DB_INST_INIT;
    }
    finiDbPaxosInst(name);
    WriteGuard guard(g_businessInstList.lock);
    // The lock was open in between, so the earlier pointer may be stale and the record is looked
    // up again. If it has gone, there is nothing left to close.
    DbInstInfo *info = findListedDbInstByName(name);
    if (info != nullptr) {
        finiConnOfInst(info, PROC_MODE_CACHE);
        finiConnOfInst(info, PROC_MODE_DISK);
    }
    return 0;
}

void setDirtyNodeInvalid()
{
    u8 block[24] = {0};
    u16 node = vornServFacts().localNodeId();
    // Only node ids 0 to 7 have a byte to mark. For node 3, byte 3 becomes 2 and the other 23
    // bytes stay 0.
    if (node <= 7) {
        block[node] = 2;
    }
    // A failed write is only logged; the callers get no result and carry on with their stop.
    if (storageEnv().setDirtyFlagSync(block) != 0) {
        VORN_LOG_WARN("set node:%u node dirty invalid failed.", node);
    }
}
