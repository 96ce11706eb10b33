/*
 * Creates, configures, starts, stops and destroys the consensus instances of the listed databases
 * through the function table that paxosBinding() returns. Bulk operations copy the matching
 * records out of the registry first and then call the library with the copies. The id that
 * createDbPaxosInst obtains is written into the database's record, and the later start, stop,
 * shrink and reconfiguration calls take it from there, so creation has to come first. Asynchronous
 * calls share one WaitContext: its pending count is set before the first call, the caller waits
 * for the answers, reads the result and then frees the context.
 */
#include "server/storage/instance/db_paxos.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/storage_log.h"

namespace {

using WriteGuard = std::unique_lock<std::shared_mutex>;

// Inclusive upper bound: stopAllPaxosInstOfSeparate walks priorities 0 to 5, which makes six
// passes.
constexpr u8 kMaxPriority = 5;
constexpr u32 kSeparateTries = 3;

// A database whose type this server does not know is listed but never
// started (no priority of a registered type takes it), and the master deletes
// it: it has no consensus instance to stop, shrink or reconfigure. Asking the
// library about it failed every expansion, so no node could join while it
// waited for its deletion.
bool isStartedOrKnown(const DbInstInfo &i) { return i.paxosInstId >= 0 || isDBTypeExist(i.dbType); }

// Database 0 is left out, while a negative id still passes. A record of an unregistered type
// passes as long as it holds an instance id of 0 or more, so an instance that exists can still be
// stopped.
bool isDiskInst(const DbInstInfo &i) { return i.dbId != 0 && i.storeType == DB_STORE_DISK && isStartedOrKnown(i); }

// The records a fan-out works on, copied once so that the count and the
// calls see the same records even when the registry changes in between.
template <typename Pick>
std::vector<DbInstInfo> pickInsts(Pick pick)
{
    std::vector<DbInstInfo> out;
    forEachDbInstRead([&](const DbInstInfo &i) {
        if (pick(i)) {
            out.push_back(i);
        }
        return 0;
    });
    return out;
}

// The count must be in place before the first library call, because an answer may arrive while
// later calls are still being made.
void setPending(WaitContext *context, size_t count)
{
    pthread_mutex_lock(&context->lock);
    context->pendingCount = (u32)count;
    pthread_mutex_unlock(&context->lock);
}

s32 takeResult(WaitContext *context)
{
    pthread_mutex_lock(&context->lock);
    s32 result = context->result;
    pthread_mutex_unlock(&context->lock);
    return result;
}

// Calls fn once per record with one shared context and blocks until each record is answered for. A
// refused call does not end the loop. With three records and the second refused, the pending count
// is 3: one answer is given here and the other two come from the library. The byPriority flag
// changes only what is logged, not which records are handled.
s32 fanOut(const std::vector<DbInstInfo> &insts, PaxosAsyncFn fn, bool byPriority)
{
    WaitContext *context = allocWaitContext();
    if (context == nullptr) {
        VORN_LOG_WARN("proc db paxos instance fail, alloc context failed.");
        return -1;
    }
    STORAGE_LOG_PRINT("all inst num = %d.", (int)insts.size());
    // With no record there would be no answer to end the wait, so an empty list succeeds at once.
    if (insts.empty()) {
        freeWaitContext(context);
        return 0;
    }
    setPending(context, insts.size());
    for (const DbInstInfo &i : insts) {
        s32 ret = fn(i.paxosInstId, context);
        if (ret != 0) {
            // A call that was refused will not report through the context, so its answer is given
            // here; otherwise the wait below would lack one.
            ntfWaitContextRet(context, -1);
            if (byPriority) {
                VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "proc db paxos instance fail, ret=%d, db id:%d,name %s.", ret,
                               i.dbId, i.dbName);
            } else {
                VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "proc db paxos instance fail, ret=%d.", ret);
            }
        } else if (!byPriority) {
            VORN_LOG_INFO("proc db paxos instance(%d) OK.", i.paxosInstId);
        } else {
            STORAGE_LOG_PRINT("proc db paxos instance(%d) OK.", i.paxosInstId);
        }
    }
    downWaitContext(context);
    STORAGE_LOG_PRINT("proc db all paxos instance finish.");
    // The result lives inside the context and has to be copied out before the context is freed.
    s32 result = takeResult(context);
    freeWaitContext(context);
    return result;
}

// These two give the library's calls the PaxosAsyncFn shape that fanOut expects, and look the
// binding up at each call.
s32 startAsync(s32 id, WaitContext *c) { return paxosBinding().startPaxosInstance(id, c); }
s32 stopAsync(s32 id, WaitContext *c) { return paxosBinding().stopPaxosInstance(id, c); }

// One static table serves the whole server: createDbPaxosInst passes its address for each
// instance, and dbPaxosCallbacks hands out a reference through which the null slots can be filled.
VornPaxosCallbacks s_callbacks{nullptr, nullptr, getDbSnapshotVersion, getDbRealSnapshotVersion,
                               nullptr, nullptr, nullptr};

}  // namespace

u8 getConsistentType() { return 1; }

VornPaxosCallbacks &dbPaxosCallbacks() { return s_callbacks; }

// Fills a zeroed parameter block, resolves the log paths and asks the library for an instance. Any
// non-zero library code becomes -1. The new id is only handed back through paxosInstId; storing it
// in the listed record is the caller's job.
s32 createDbPaxosInst(const DbInstInfo *record, u8 consistent, u8 dbChoseSqlite, s32 *paxosInstId)
{
    bool writeThrough = vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH && vornServFacts().role() != VORN_STANDBY_ROLE;
    auto *param = static_cast<PaxosInstLogParam *>(calloc(1, sizeof(PaxosInstLogParam)));
    if (param == nullptr) {
        VORN_LOG_WARN("Alloc mem failed.");
        return -1;
    }
    param->consistent = consistent;
    param->dbChoseSqlite = dbChoseSqlite;
    param->sync = 1;
    param->save2Disk = 1;
    bool nvramLog = record->mediaType == DB_MEDIA_NVRAM || isPaxosLogSupportWriteCacheByName(record->dbName);
    // Two conditions must hold: the database wants an NVRAM log, by its medium or its name, and
    // this node is not a non-standby member of a write-through cluster. An NVRAM database
    // therefore gets 0 on a write-through master but 1 on a write-through standby, because the
    // standby role makes writeThrough false.
    param->bIsNvramInst = nvramLog && !writeThrough ? 1 : 0;
    s32 ret = -1;
    const VornPaxosBinding &b = paxosBinding();
    if (getPaxosDbFilePath(record->mediaType, record, param->nvramLogPath, param->logPath) != 0) {
        VORN_LOG_WARN("get paxos db file path of cfg db fail.");
    } else {
        VORN_LOG_INFO("db id=%d,name=%s, media=%d, nvrampath =%s, diskpath = %s.", record->dbId, record->dbName,
                      record->mediaType, param->nvramLogPath, param->logPath);
        ret = b.createPaxosInstance(&s_callbacks, param, record, paxosInstId) == 0 ? 0 : -1;
    }
    // Reached on success and on failure alike; the block lives only as long as the create call.
    free(param);
    return ret;
}

// Stores the id straight into the caller's element and takes no lock itself, unlike
// initPaxosOfAllInst, which works on copies.
s32 initPaxosOfInst(DbInstElement *record)
{
    if (record->info.dbId < 0) {
        VORN_LOG_WARN("init paxos of all instance fail, db id of %s is error.", record->info.dbName);
        return -1;
    }
    s32 id = -1;
    if (createDbPaxosInst(&record->info, getConsistentType(), 0, &id) != 0) {
        VORN_LOG_WARN("create db paxos instance failed(dbid=%d, dbName=%s).", record->info.dbId, record->info.dbName);
        return -1;
    }
    record->info.paxosInstId = id;
    return 0;
}

// Creates instances one after another for the disk databases of one priority that are not being
// started separately. The first failure ends the pass; instances created before it stay, with
// their ids recorded.
s32 initPaxosOfAllInst(u8 priority)
{
    std::vector<DbInstInfo> insts =
        pickInsts([&](const DbInstInfo &i) { return isDiskInstOfPriority(i, priority) && i.isStarting == 0; });
    for (DbInstInfo &i : insts) {
        if (i.dbId < 0) {
            VORN_LOG_WARN("init paxos of all instance fail, db id of %s is error.", i.dbName);
            return -1;
        }
        s32 id = -1;
        if (createDbPaxosInst(&i, getConsistentType(), 0, &id) != 0) {
            VORN_LOG_WARN("init paxos of all instance fail, create DB paxos instance fail, db id:%d,name:%s.", i.dbId,
                          i.dbName);
            return -1;
        }
        // The loop variable is a copy, so the id has to go into the listed record, found again by
        // database id. The guard ends with each iteration, so the next create call runs without
        // the list's lock.
        WriteGuard guard(g_businessInstList.lock);
        DbInstInfo *live = findListedDbInstById(i.dbId);
        if (live != nullptr) {
            live->paxosInstId = id;
        }
    }
    return 0;
}

s32 startPaxosOfInst(s32 paxosInstId)
{
    if (paxosBinding().startPaxosInstance(paxosInstId, nullptr) != 0) {
        VORN_LOG_WARN("start db paxos instance fail.");
        return -1;
    }
    return 0;
}

s32 procAllPaoxsInstSync(PaxosAsyncFn fn) { return fanOut(pickInsts(isDiskInst), fn, false); }

// Selects by storage type and priority alone, without the database id and type tests of
// isDiskInst. A record marked as starting is passed over, so a bulk start or stop leaves it to
// whoever is starting it.
s32 procAllPaoxsInstSyncByPriority(PaxosAsyncFn fn, u8 priority)
{
    std::vector<DbInstInfo> insts = pickInsts([&](const DbInstInfo &i) {
        if (i.storeType != DB_STORE_DISK || i.startPriority != priority) {
            return false;
        }
        if (i.isStarting == 1) {
            VORN_LOG_INFO("Db id:%d,name%s is starting.", i.dbId, i.dbName);
            return false;
        }
        return true;
    });
    return fanOut(insts, fn, true);
}

s32 stopAllPaxosInst()
{
    s32 ret = procAllPaoxsInstSync(stopAsync);
    if (ret != 0) {
        VORN_LOG_WARN("stop all paxos inst failed.");
    }
    return ret;
}

s32 startPaxosOfAllInstByPriority(u8 priority) { return procAllPaoxsInstSyncByPriority(startAsync, priority); }
s32 stopPaxosOfAllInstByPriority(u8 priority) { return procAllPaoxsInstSyncByPriority(stopAsync, priority); }

// Works synchronously and gives up at the first failure, so later instances of the priority may be
// left unconfigured. Records marked as starting are included here.
s32 confPaxosOfAllInstByPriority(u8 priority)
{
    std::vector<DbInstInfo> insts =
        pickInsts([&](const DbInstInfo &i) { return i.storeType == DB_STORE_DISK && i.startPriority == priority; });
    for (const DbInstInfo &i : insts) {
        if (paxosBinding().confPaxosInstance(i.mediaType, i.paxosInstId, i.dbId) != 0) {
            return -1;
        }
    }
    return 0;
}

// Retries the start of one priority on the master, up to three rounds of stop, configure and
// start. If rounds one and two fail and the third succeeds, the result is 0; if all three fail, it
// is the code of the step that failed last. A node that is not the master returns 0 without
// trying.
s32 tryStartAllPaxosInstOfSeparate(u8 priority)
{
    u16 master = 0;
    s32 ret = vornServFacts().clsMasterId(&master);
    if (ret != 0) {
        VORN_LOG_WARN("Get master id failed.");
        return ret;
    }
    if (master != vornServFacts().localNodeId()) {
        VORN_LOG_INFO("The node is not master.");
        return 0;
    }
    for (u32 t = 0; t < kSeparateTries; ++t) {
        VORN_LOG_INFO("Try %d restart paxos instance of priority %u.", (int)t, priority);
        // Each round begins with a stop, because a failed start may have left some of the
        // instances running.
        ret = stopPaxosOfAllInstByPriority(priority);
        if (ret != 0) {
            VORN_LOG_WARN("start paxos instance fail.%u", priority);
            continue;
        }
        ret = confPaxosOfAllInstByPriority(priority);
        if (ret != 0) {
            VORN_LOG_WARN("conf paxos instance fail.");
            continue;
        }
        ret = startPaxosOfAllInstByPriority(priority);
        if (ret == 0) {
            VORN_LOG_INFO("Try start ok.");
            break;
        }
        VORN_LOG_WARN("start paxos instance fail.");
    }
    return ret;
}

// Configuration comes before the start. Only a failed start goes on to the retry rounds; a failed
// configuration is returned directly.
s32 startAllPaxosInstOfSeparate(u8 priority)
{
    if (confPaxosOfAllInstByPriority(priority) != 0) {
        VORN_LOG_WARN("conf paxos instance fail.");
        return -1;
    }
    if (startPaxosOfAllInstByPriority(priority) != 0) {
        VORN_LOG_WARN("start paxos instance fail.");
        return tryStartAllPaxosInstOfSeparate(priority);
    }
    return 0;
}

s32 stopAllPaxosInstOfSeparate()
{
    for (u8 p = 0; p <= kMaxPriority; ++p) {
        if (stopPaxosOfAllInstByPriority(p) != 0) {
            VORN_LOG_WARN("start paxos instance fail.%u", p);
            return -1;
        }
    }
    return 0;
}

s32 shrinkDbInst(DbMediaType media, s32 paxosInstId, s32 dbId)
{
    // The last argument is 0 for a plain shrink; rollbackReconfAllDbInst passes 1 to the same
    // library function.
    s32 ret = paxosBinding().shrinkConfPaxosInst(media, paxosInstId, dbId, 0);
    return STORAGE_LOG_OUTCOME(ret, "vorn server shrink conf paxos instance(%d) success.",
                               "vorn server shrink conf paxos instance(%d) fail.", paxosInstId);
}

s32 shrinkAllDbInst()
{
    for (const DbInstInfo &i : pickInsts(isDiskInst)) {
        s32 ret = shrinkDbInst(i.mediaType, i.paxosInstId, i.dbId);
        if (ret != 0) {
            VORN_LOG_WARN("vorn server shrink all db instance(%d) failed.", i.dbId);
            return ret;
        }
    }
    VORN_LOG_INFO("vorn server shrink all db instance success.");
    return 0;
}

// Asks for the reconfiguration of each disk instance, waits for the answers, and rolls back over
// the disk instances if anything failed. It stops asking at the first refusal.
s32 reconfAllDbInst()
{
    WaitContext *context = allocWaitContext();
    if (context == nullptr) {
        VORN_LOG_WARN("proc db paxos reconf instance fail, alloc context failed.");
        return -1;
    }
    // One copy serves the count and the calls.
    std::vector<DbInstInfo> insts = pickInsts(isDiskInst);
    VORN_LOG_INFO("reconf inst num = %d.", (int)insts.size());
    if (insts.empty()) {
        freeWaitContext(context);
        return 0;
    }
    setPending(context, insts.size());
    const VornPaxosBinding &b = paxosBinding();
    s32 failed = 0;
    for (size_t n = 0; n < insts.size(); ++n) {
        const DbInstInfo &i = insts[n];
        s32 ret = b.reConfPaxosInstance(i.mediaType, i.paxosInstId, i.dbId, 0, context);
        if (ret != 0) {
            VORN_LOG_WARN("vorn server reconf all db instance(paxosInstId:%d dbId:%u) fail,ret:%d.", i.paxosInstId,
                          (u32)i.dbId, ret);
            failed = ret;
            // The failed one and every one not asked count as answered.
            for (size_t rest = n; rest < insts.size(); ++rest) {
                ntfWaitContextRet(context, ret);
            }
            break;
        }
    }
    downWaitContext(context);
    // The code of a refused call takes precedence over whatever the context collected.
    s32 result = failed != 0 ? failed : takeResult(context);
    freeWaitContext(context);
    if (failed == 0) {
        VORN_LOG_INFO("vorn server reconf all db instance %d.", result);
    }
    // The rollback starts only after the wait, when the accepted calls have answered. The caller
    // still receives the original error, not the outcome of the rollback.
    if (result != 0) {
        rollbackReconfAllDbInst();
    }
    return result;
}

s32 rollbackReconfAllDbInst()
{
    s32 last = 0;
    // The loop carries on after a failure so that one stubborn instance does not keep the others
    // from being rolled back.
    for (const DbInstInfo &i : pickInsts(isDiskInst)) {
        last = paxosBinding().shrinkConfPaxosInst(i.mediaType, i.paxosInstId, i.dbId, 1);
        if (last != 0) {
            VORN_LOG_WARN("vorn server recover reconf all db instance(paxosInstId:%d dbId:%u) ret:%d.", i.paxosInstId,
                          (u32)i.dbId, last);
        }
    }
    VORN_LOG_INFO("vorn server reconf all db rollback instance %d.", last);
    return last;
}

void finiDbPaxosInst(const char *dbName)
{
    s32 id = -1;
    {
        // Only the id is read under the shared lock, which is released before the library is
        // called.
        std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
        DbInstInfo *info = findListedDbInstByName(dbName);
        if (info == nullptr) {
            return;
        }
        id = info->paxosInstId;
    }
    if (id < 0) {
        return;
    }
    paxosBinding().stopPaxosInstance(id, nullptr);
    paxosBinding().finiPaxosInstance(id);
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstByName(dbName);
    // The lock was open during the library calls, so the record may be gone or may hold a newer
    // id. It is cleared only if it still holds the id destroyed here.
    if (info != nullptr && info->paxosInstId == id) {
        info->paxosInstId = -1;
    }
}
