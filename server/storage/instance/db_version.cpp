/*
 * Keeps the version counters of each database and uses them to tell whether a database has caught
 * up with its consensus instance. A start reads the one version stored in the file into all four
 * counters; afterwards callers raise them one by one as work passes each stage. The recovery waits
 * compare the real version with the highest one the consensus library reports, and the business
 * wait puts those still behind on the force-sync list when its time is up. Business records are
 * reached under the registry's lock, the metadata record through atomics without it.
 */
#include "server/storage/instance/db_version.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/storage/sql/db_cmd.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

using ReadGuard = std::shared_lock<std::shared_mutex>;
using WriteGuard = std::unique_lock<std::shared_mutex>;

// Number of looks, each followed by a one-second sleep: the metadata database gets about 45
// seconds to catch up, a priority of business databases about 15.
constexpr u32 kCfgRecoveryTries = 45;
constexpr u32 kDbRecoveryTries = 15;
constexpr u32 kOneSecondTicks = 100;

// The metadata database's counters live outside the registry's lock.
u64 cfgLoad(u64 &counter) { return std::atomic_ref<u64>(counter).load(); }
// The fields are plain integers, and std::atomic_ref protects them only if all concurrent access
// goes through it. New code that touches these counters of the running metadata record should
// therefore use these two helpers.
void cfgRaise(u64 &counter) { std::atomic_ref<u64>(counter).fetch_add(1); }

// The caller holds the registry's lock, and the result is valid only as long as it does. Records
// that were never started carry a negative id, so without the check for >= 0 a lookup of -1 would
// return the first of them.
DbInstInfo *listedByPaxosId(s32 paxosInstId)
{
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        if (paxosInstId >= 0 && e->info.paxosInstId == paxosInstId) {
            return &e->info;
        }
    }
    return nullptr;
}

bool isCfgPaxos(s32 paxosInstId) { return paxosInstId >= 0 && paxosInstId == g_cfgDbInst.paxosInstId; }
// Both sides are tested because the record's id is -1 while the metadata database is stopped; id 0
// then goes through the registry lookup like the rest.
bool isCfgId(s32 dbId) { return dbId == 0 && g_cfgDbInst.dbId == 0; }

// Raises one counter of the record found by pick (the metadata record first).
template <typename Pick>
s32 raise(bool cfg, u64 DbInstInfo::*counter, Pick pick, const char *missLine, s32 id, const char *debugLine)
{
    // The metadata record takes neither the lock nor a debug line, so raising its counter never
    // waits for the registry.
    if (cfg) {
        cfgRaise(g_cfgDbInst.*counter);
        return 0;
    }
    WriteGuard guard(g_businessInstList.lock);
    // The lookup runs inside the write lock, so the record cannot leave the list between being
    // found and being raised.
    DbInstInfo *info = pick();
    if (info == nullptr) {
        VORN_LOG_WARN(missLine, id);
        return -1;
    }
    info->*counter += 1;
    if (debugLine != nullptr) {
        // A debug line must take the id, the name and an unsigned long in this order; the miss
        // line takes the id alone.
        VORN_LOG_DBG(debugLine, info->dbId, info->dbName, (unsigned long)(info->*counter));
    }
    return 0;
}

// Reads one value of the record found by pick; *out = 0 on a miss when asked.
template <typename Pick, typename Value>
s32 readOf(bool cfg, Pick pick, Value value, u64 *out, const char *missLine, s32 id, bool zeroOnMiss)
{
    if (out == nullptr) {
        return -1;
    }
    // The flag passed to value tells it to load atomically, as no lock is held on this path. On
    // the other path the read lock is enough.
    if (cfg) {
        *out = value(g_cfgDbInst, true);
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = pick();
    if (info == nullptr) {
        VORN_LOG_INFO(missLine, id);
        // Most getters want 0 on a miss besides the -1, so that a caller who ignores the result
        // reads "no version" and not a stale number.
        if (zeroOnMiss) {
            *out = 0;
        }
        return -1;
    }
    *out = value(*info, false);
    return 0;
}

// The copy that counts for recovery: the cache copy where the database supports a cache, otherwise
// the disk copy. Pass cfg only for the live metadata record; for a copied record or one read under
// the lock a plain read will do. The casts are there because atomic_ref needs a non-const object.
u64 realVersionOf(const DbInstInfo &info, bool cfg)
{
    u64 &cache = const_cast<u64 &>(info.realCacheVersion);
    u64 &disk = const_cast<u64 &>(info.realDiskVersion);
    bool useCache = info.isSupportCache == 1;
    return cfg ? (useCache ? cfgLoad(cache) : cfgLoad(disk)) : (useCache ? cache : disk);
}

}  // namespace

bool isDiskInstOfPriority(const DbInstInfo &info, u8 priority)
{
    // Id 0 is left out because the metadata database's element is in the list too but is started
    // and waited for separately.
    return info.dbId != 0 && info.storeType == DB_STORE_DISK && info.startPriority == priority;
}

// Goes by consensus instance id, whereas the three setters after it go by database id. Each call
// adds exactly one, so it has to be made once per version.
s32 setDbSnapshotVersion(s32 paxosInstId)
{
    return raise(isCfgPaxos(paxosInstId), &DbInstInfo::snapshotVersion, [&] { return listedByPaxosId(paxosInstId); },
                 "can not search right instance(paxos instance id = %d) in vorn server.", paxosInstId, nullptr);
}

s32 setDbSnapshotVersionOfDiskQueue(s32 dbId)
{
    return raise(isCfgId(dbId), &DbInstInfo::diskQueueVersion, [&] { return findListedDbInstById(dbId); },
                 "can not search right instance(db id = %d) in vorn server.", dbId,
                 "db id = %d name = %s  realDiskSnapshotversion = %lu");
}

s32 setDbRealCacheSnapshotVersion(s32 dbId)
{
    return raise(isCfgId(dbId), &DbInstInfo::realCacheVersion, [&] { return findListedDbInstById(dbId); },
                 "can not search right instance(paxos instance id = %d) in vorn server.", dbId,
                 "db id = %d name = %s  realSnapshotversion = %lu");
}

s32 setDbRealDiskSnapshotVersion(s32 dbId)
{
    return raise(isCfgId(dbId), &DbInstInfo::realDiskVersion, [&] { return findListedDbInstById(dbId); },
                 "can not search right instance(db id = %d) in vorn server.", dbId,
                 "db id = %d name = %s  realDiskSnapshotversion = %lu");
}

s32 updateDbRealCacheSnapshortVersion(s32 dbId)
{
    s32 ret = setDbRealCacheSnapshotVersion(dbId);
    if (ret != 0) {
        // A miss has already been logged by raise; this adds the caller's level and hands the -1
        // on.
        VORN_LOG_WARN("there is no  db  instance(id = %d).", dbId);
    }
    return ret;
}

s32 updateDbRealDiskSnapshortVersion(s32 dbId)
{
    s32 ret = setDbRealDiskSnapshotVersion(dbId);
    if (ret != 0) {
        VORN_LOG_WARN("there is no  db  instance(id = %d).", dbId);
    }
    return ret;
}

s32 getDbSnapshotVersion(s32 paxosInstId, u64 *out)
{
    return readOf(
        isCfgPaxos(paxosInstId), [&] { return listedByPaxosId(paxosInstId); },
        [](const DbInstInfo &i, bool cfg) { return cfg ? cfgLoad(const_cast<u64 &>(i.snapshotVersion)) : i.snapshotVersion; },
        out, "there is no paxos of vorn instance(%d) in vorn server.", paxosInstId, true);
}

s32 getDbRealSnapshotVersion(s32 paxosInstId, u64 *out)
{
    // Write-cache databases answer with their cache copy's version unless this
    // node writes through to disk (write-through mode, not standby).
    bool writeThrough = vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH && vornServFacts().role() != VORN_STANDBY_ROLE;
    // The write mode and role are read once before the lock is taken. With the cache at 9 and the
    // disk at 4, a write-cache database answers 9, or 4 on a node that writes through and is not
    // standby. Databases without write cache give the disk version in each case.
    return readOf(
        isCfgPaxos(paxosInstId), [&] { return listedByPaxosId(paxosInstId); },
        [&](const DbInstInfo &i, bool cfg) {
            u64 &c = const_cast<u64 &>(i.realCacheVersion);
            u64 &d = const_cast<u64 &>(i.realDiskVersion);
            bool cache = i.isSupportWriteCache == 1 && !writeThrough;
            return cfg ? cfgLoad(cache ? c : d) : (cache ? c : d);
        },
        out, "there is no paxos of vorn instance(%d) in vorn server.", paxosInstId, true);
}

s32 getDbRealDiskSnapshotVersion(s32 paxosInstId, u64 *out)
{
    return readOf(
        isCfgPaxos(paxosInstId), [&] { return listedByPaxosId(paxosInstId); },
        [](const DbInstInfo &i, bool cfg) { return cfg ? cfgLoad(const_cast<u64 &>(i.realDiskVersion)) : i.realDiskVersion; },
        out, "there is no paxos of vorn instance(%d) in vorn server.", paxosInstId, true);
}

s32 getDbSnapshotVersionOfDiskQueue(s32 dbId, u64 *out)
{
    return readOf(
        isCfgId(dbId), [&] { return findListedDbInstById(dbId); },
        [](const DbInstInfo &i, bool cfg) { return cfg ? cfgLoad(const_cast<u64 &>(i.diskQueueVersion)) : i.diskQueueVersion; },
        out, "there is no db (dbid %d) in vorn server.", dbId, true);
}

s32 getDbRealSnapVersion(s32 dbId, u64 *out)
{
    // The last argument is false, so a miss leaves the caller's value as it was and only the -1
    // reports it.
    return readOf(
        isCfgId(dbId), [&] { return findListedDbInstById(dbId); },
        [](const DbInstInfo &i, bool cfg) { return cfg ? cfgLoad(const_cast<u64 &>(i.realCacheVersion)) : i.realCacheVersion; },
        out, "get db realsnapshot fail, there is no db  with id(%d) in memory).", dbId, false);
}

s32 getDbSnapshotVersionByDbName(const char *name, u64 *out)
{
    if (out == nullptr) {
        return -1;
    }
    // Compared first, since the metadata counter needs no registry lock.
    if (isSameDbName(name, VORN_CFG_DB_NAME)) {
        *out = cfgLoad(g_cfgDbInst.snapshotVersion);
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstByName(name);
    if (info == nullptr) {
        VORN_LOG_INFO("there is no paxos of vorn name(%s) in vorn server.", name);
        *out = 0;
        return -1;
    }
    *out = info->snapshotVersion;
    return 0;
}

s32 initSnapshotVersionOfInst(s32 dbId, u32 mode)
{
    s32 ret = runDbCmds(dbId, (u16)mode, {SQL_CREATE_VERSION_TBL, SQL_SET_DEFAULT_VERSION});
    // From runDbCmds -2 means that no context could be made, and other non-zero values that a
    // command failed. Callers get -1 for both; only the log tells them apart.
    if (ret == -2) {
        VORN_LOG_WARN("init snapshot version of instance fail, create read req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("init snapshot version of instance fail, exec init snapshot version cmd fail.");
        return -1;
    }
    return 0;
}

s32 initSnapshotVersionOfAllInst(u8 priority)
{
    // Works on a copy of the list, because the commands borrow connections under the registry's
    // lock and could not run inside a walk that holds it.
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    s32 ret = 0;
    // Ends at the first failure but still reaches the release of the copied list below.
    for (DbInstElement *e = list.first; e != nullptr && ret == 0; e = e->next) {
        if (isDiskInstOfPriority(e->info, priority) && initSnapshotVersionOfInst(e->info.dbId, PROC_MODE_DISK) != 0) {
            VORN_LOG_WARN("init snapshot version failed.");
            ret = -1;
        }
    }
    freeInstElementList(&list);
    return ret;
}

s32 queryCfgVersion(s32 dbId, u64 *a, u64 *b, u64 *c, u32 *schema)
{
    SqlVersionResult version{};
    bool found = false;
    // The callback gets the context while it still owns the result. It copies the row, frees it
    // and clears the pointer, so that the clean-up of the context does not free it again.
    s32 ret = runDbCmds(dbId, getReadProcessorMode(dbId), {SQL_QUERY_VERSION}, nullptr,
                        [&](s32, SqlExecContext *context) {
                            auto *r = static_cast<SqlVersionResult *>(context->result);
                            if (r != nullptr) {
                                version = *r;
                                found = true;
                                free(r);
                                context->result = nullptr;
                            }
                        });
    if (ret == -2) {
        VORN_LOG_WARN("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    if (ret != 0) {
        VORN_LOG_WARN("get db instance info from cfg db fail, exec read cfg cmd fail.");
        return -1;
    }
    // A flag is needed because 0 is a valid version: a new file stores exactly that, so the number
    // cannot show that no row was read.
    if (!found) {
        VORN_LOG_WARN("get db instance info from cfg db fail, result is NULL.");
        return -1;
    }
    *a = *b = *c = version.version;
    *schema = version.schemaVersion;
    return 0;
}

s32 querySnapshotVersion(s32 dbId, u64 *snapshot, u64 *diskQueue, u64 *realCache, u64 *realDisk, u32 *schema)
{
    // One stored number fills all counters: with 57 in the file, the snapshot, cache and disk
    // versions become 57 here and the disk queue copies it below. The outputs are not written on
    // failure.
    if (queryCfgVersion(dbId, snapshot, realCache, realDisk, schema) != 0) {
        return -1;
    }
    *diskQueue = *realDisk;
    return 0;
}

s32 getSnapshotVersionOfAllInst(u8 priority)
{
    // Queried on copies (each query borrows a pooled connection under the
    // registry's lock), then written into the live records.
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return -1;
    }
    s32 ret = 0;
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        DbInstInfo &i = e->info;
        if (!isDiskInstOfPriority(i, priority)) {
            continue;
        }
        if (querySnapshotVersion(i.dbId, &i.snapshotVersion, &i.diskQueueVersion, &i.realCacheVersion,
                                 &i.realDiskVersion, &i.schemaVersion) != 0) {
            VORN_LOG_WARN("%s", "");
            ret = -1;
            // Databases handled before the failing one keep the versions already written to their
            // records; the caller has to treat the whole start as failed.
            break;
        }
        setSnapshotVersionByInst(e);
        STORAGE_LOG_PRINT("db id = %d name = %s realSnapshotversion = %lu ", i.dbId, i.dbName,
                          (unsigned long)i.realCacheVersion);
    }
    freeInstElementList(&list);
    return ret;
}

void setSnapshotVersionByInst(const DbInstElement *copy)
{
    WriteGuard guard(g_businessInstList.lock);
    // Looked up again by id, as the record may have left the list since it was copied; the values
    // are then dropped silently. Only the version fields are written, so other changes made to the
    // live record in the meantime are kept.
    DbInstInfo *info = findListedDbInstById(copy->info.dbId);
    if (info == nullptr) {
        return;
    }
    info->snapshotVersion = copy->info.snapshotVersion;
    info->diskQueueVersion = copy->info.diskQueueVersion;
    info->realCacheVersion = copy->info.realCacheVersion;
    info->realDiskVersion = copy->info.realDiskVersion;
    info->schemaVersion = copy->info.schemaVersion;
}

s32 initAllDbSnapshotVersionOfDisk()
{
    forEachDbInstWrite([](DbInstInfo &info) {
        // Brings the disk counters level with the cache ones: with snapshot and cache at 12 and
        // disk at 9, both disk counters become 12. Databases without write cache and the metadata
        // element stay as they are.
        if (info.isSupportWriteCache == 1 && info.dbId != 0) {
            info.diskQueueVersion = info.snapshotVersion;
            info.realDiskVersion = info.realCacheVersion;
        }
        // Zero lets the walk go on to the next record.
        return 0;
    });
    VORN_LOG_INFO("initAllDbSnapshotVersionOfDisk success.");
    return 0;
}

// Takes a file path, not a registry name, and opens a connection of its own, so it also works for
// a file that no record or pool stands for. The output is written only on success.
s32 querySnapshotByDBName(const char *path, u64 *out)
{
    // The id -1 ties the context to no listed database; the connection is supplied by hand below.
    SqlExecContext *context = createSqlExecContext(-1, 0);
    if (context == nullptr) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    context->conn = createSqliteConn(path);
    // A failed open is turned into the same -1 as a failed query, so the branches below need only
    // one test.
    s32 ret = context->conn != nullptr ? execSqliteCmd(SQL_QUERY_VERSION, nullptr, context) : -1;
    auto *r = static_cast<SqlVersionResult *>(context->result);
    if (ret != 0) {
        VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:get product sn info from cfg db fail, exec read cfg cmd fail.");
    } else if (r == nullptr) {
        VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:get db snapshot info from db(%s), the result is empty.", path);
        ret = -1;
    } else {
        *out = r->version;
    }
    // Reached on each path after the context is made; freeing a null result does nothing.
    free(r);
    if (context->conn != nullptr) {
        destorySqliteConn(context->conn);
        // The connection was closed just above, so the pointer is cleared before the context is
        // destroyed.
        context->conn = nullptr;
    }
    destorySqlExecContext(context);
    return ret;
}

s32 waitCfgDbRecovery(s32 paxosInstId)
{
    STORAGE_LOG_PRINT("VORN server wait cfg db recovery begin");
    u64 target = 0;
    // Read once before the loop, so the target stays fixed: versions committed during the wait do
    // not put off its end.
    if (paxosBinding().paxosGetMaxVersion(paxosInstId, &target) != 0) {
        VORN_LOG_WARN("get db paxos last committed version fail");
        return -1;
    }
    for (u32 i = 0; i < kCfgRecoveryTries; ++i) {
        // Reaching the target is enough and being past it counts as well. The counter is raised by
        // other threads, hence the atomic read.
        if (realVersionOf(g_cfgDbInst, true) >= target) {
            STORAGE_LOG_PRINT("VORN server wait cfg db recovery success");
            return 0;
        }
        vornSleepTicks(kOneSecondTicks);
    }
    VORN_LOG_WARN("VORN server wait cfg db recovery fail");
    return -1;
}

// Returns 1 when no started database of the priority is behind, which includes a priority without
// databases. A list that cannot be copied gives 0, so the waiting loop simply looks again.
s32 isAllDbRecoveryByPriority(u8 priority)
{
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return 0;
    }
    s32 all = 1;
    for (DbInstElement *e = list.first; e != nullptr && all == 1; e = e->next) {
        const DbInstInfo &i = e->info;
        if (!isDiskInstOfPriority(i, priority)) {
            continue;
        }
        // Skipped, not counted as behind, so one database being started by itself does not hold up
        // the whole priority.
        if (i.isStarting == 1) {
            VORN_LOG_INFO("Db id:%d,name%s is starting.", i.dbId, i.dbName);
            continue;
        }
        u64 target = 0;
        // Asked afresh at each look, so the target may grow between tries, unlike in the wait for
        // the metadata database.
        if (paxosBinding().paxosGetMaxVersion(i.paxosInstId, &target) != 0) {
            VORN_LOG_WARN("get db paxos last committed version fail");
            all = 0;
            break;
        }
        u64 real = realVersionOf(i, false);
        if (real < target) {
            VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                           "db id = %d name = %s lastcommittedversion = %lu realSnapshotversion = %lu is not recovery",
                           i.dbId, i.dbName, (unsigned long)target, (unsigned long)real);
            // One laggard settles the answer, so the walk ends here. Databases after it are not
            // examined in this look and keep their place on the force-sync list.
            all = 0;
            break;
        }
        // A database that has caught up needs no forced sync any more, even if a later one in the
        // list is still behind.
        delForceSyncDBName(i.dbName);
    }
    freeInstElementList(&list);
    return all;
}

// Walks the whole priority, unlike the check above which ends at the first laggard, so each
// database behind is listed for a forced sync.
void handleDbRecoveryResultByPriority(u8 priority)
{
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        return;
    }
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        if (!isDiskInstOfPriority(i, priority) || i.isStarting == 1) {
            continue;
        }
        u64 target = 0;
        s32 ret = paxosBinding().paxosGetMaxVersion(i.paxosInstId, &target);
        if (ret != 0) {
            VORN_LOG_WARN("Get db paxos last committed version fail, ret=%d.", ret);
            // Without a target nothing can be said about this database, so it is left off the list
            // and the others are still examined.
            continue;
        }
        u64 real = realVersionOf(i, false);
        if (real < target) {
            addForceSyncList(i.dbName);
            VORN_LOG_WARN("VORN id=%d name=%s lastcommittedversion=%lu realSnapshotversion=%lu force sync.", i.dbId,
                          i.dbName, (unsigned long)target, (unsigned long)real);
        }
    }
    freeInstElementList(&list);
}

s32 waitAllDbRecoveryByPriority(u8 priority)
{
    // Unless the separate-deployment feature is on, only the master waits; other roles report
    // success at once without looking at a version.
    if (!vornServFacts().featureSepDeploy() && vornServFacts().role() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("VORN serv master state is %u, return.", vornServFacts().role());
        return 0;
    }
    STORAGE_LOG_PRINT("VORN server wait all db recover begin");
    for (u32 i = 0; i < kDbRecoveryTries; ++i) {
        // The first look comes before any sleep, so databases that are already level cost no
        // delay.
        if (isAllDbRecoveryByPriority(priority) == 1) {
            STORAGE_LOG_PRINT("VORN server wait all db recover success");
            return 0;
        }
        vornSleepTicks(kOneSecondTicks);
    }
    // Done only after the last try, so a database that was merely slow for a few seconds is not
    // marked for a forced sync.
    handleDbRecoveryResultByPriority(priority);
    VORN_LOG_WARN("VORN server wait all db recover fail");
    return -1;
}
