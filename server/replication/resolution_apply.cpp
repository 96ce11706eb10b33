/*
 * Carries decided values from the resolution queues to the database processors in version order,
 * reading missing versions back from the consensus log. Each queue has one thread looping in
 * startHandleResolution, which takes a resolution, checks it against the snapshot version of its
 * instance, queues the versions in between and then the resolution itself. The snapshot version
 * moves on after a successful insert, so it marks where the next gap begins. A similar walk, made
 * for processor threads, brings a disk copy forward by its own version counter.
 */
#include "server/replication/resolution_apply.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"
#include "server/core/serv_state.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {

// One committed value of the log, deserialised: null when it cannot be read
// (code in *ret).
ARCHIVE_OBJ_S *readLogArchive(s32 paxosId, u64 version, s32 *ret)
{
    const VornPaxosLib &lib = vornPaxosLib();
    void *value = nullptr;
    u32 length = 0;
    *ret = lib.paxosReadLog(paxosId, version, &value, &length);
    if (*ret != 0) {
        VORN_LOG_WARN("vorn server read paxos log fail, return(%d).", *ret);
        return nullptr;
    }
    ARCHIVE_OBJ_S *archive = value != nullptr ? deserArchiveObj(value, length) : nullptr;
    // Released whether or not the decode worked, so the returned archive must not point into the
    // log's memory.
    lib.paxosFreeLogUsedMemory(value);
    if (archive == nullptr) {
        VORN_LOG_ERR("Deserialize data failed.");
        *ret = -1;
    }
    return archive;
}

// Lets a resolution through only when it is newer than the snapshot version, which it hands back
// as the start of the gap. This discards repeated and late deliveries: at snapshot version 10,
// resolutions 9 and 10 are refused and 11 passes.
s32 checkResultion(const VornResolution *r, u64 *snapshot)
{
    const VornReplEnv &env = vornReplEnv();
    if (vornServFacts().servState() == VORN_ABNORMAL_STATE) {
        VORN_LOG_ERR("vorn server handle resolution fail, vorn server is abnormal.");
        return -1;
    }
    if (env.getDbSnapshotVersion(r->paxosInstId, snapshot) != 0) {
        VORN_LOG_ERR("vorn servr handle resolution fail, get snapshot version fail.");
        return -1;
    }
    if (*snapshot >= r->version) {
        VORN_LOG_ERR("vorn servr handle resolution fail, snapshot version(%lu) larger than resolution version(%lu)",
                     (unsigned long)*snapshot, (unsigned long)r->version);
        return -1;
    }
    return 0;
}

// The versions between the snapshot version and the resolution, read from
// the log and queued one by one in ascending order. Only the resolution
// thread runs this, so it may wait for room in a full write queue rather
// than read ahead of what the processors take.
s32 processResolutionGap(s32 dbId, const VornResolution *r, u64 snapshot)
{
    const VornReplEnv &env = vornReplEnv();
    // With snapshot version 10 and resolution 13 this queues 11 and 12; 13 is left to
    // handleResultion, which adds its message and times.
    for (u64 v = snapshot + 1; v < r->version; v++) {
        s32 ret = 0;
        ARCHIVE_OBJ_S *archive = readLogArchive(r->paxosInstId, v, &ret);
        if (archive == nullptr) {
            VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "Read paxos log failed, ret=%d.", ret);
            return ret;
        }
        ret = env.insertDBReqToQueue(static_cast<u32>(dbId), r->serialNum, v, archive, nullptr, nullptr, 0, nullptr);
        // The same version is offered until it is taken, since moving on would break the order;
        // the archive stays with this function meanwhile.
        while (ret == VORN_ERR_IN_PROCESS) {
            ZULT_msleep(VORN_GAP_FULL_RETRY_MS);
            ret = env.insertDBReqToQueue(static_cast<u32>(dbId), r->serialNum, v, archive, nullptr, nullptr, 0,
                                         nullptr);
        }
        if (ret != 0) {
            // A refused archive was not taken over. Versions queued earlier stay counted, so the
            // next attempt resumes after them.
            freeArchiveObj(archive);
            return ret;
        }
        (void)env.setDbSnapshotVersion(r->paxosInstId);
    }
    return 0;
}

s32 cacheUpResultion(s32 dbId, VornResolution *r)
{
    u64 snapshot = 0;
    if (checkResultion(r, &snapshot) != 0) {
        VORN_LOG_WARN("vorn server handle resolution fail, check resolution fail.");
        return -1;
    }
    if (snapshot + 1 < r->version && processResolutionGap(dbId, r, snapshot) != 0) {
        VORN_LOG_ERR("vorn server handle resolution gap fail(dbId=%d,snapshot version = %llu, resolution version = "
                     "%llu).",
                     dbId, (unsigned long long)snapshot, (unsigned long long)r->version);
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "vorn server handle resolution fail, cache up resolution fail.");
        return -1;
    }
    return 0;
}

std::mutex s_threadLock;
std::condition_variable s_threadExited;
// Atomic because the threads poll it without s_threadLock, which guards the running count.
std::atomic<bool> s_resolutionThreadExitFlag{false};
u32 s_threadsRunning = 0;
u8 g_resolutioRunFlag = 0;

// The resolution thread of one queue; its number is the thread's argument.
void *resolutionProcThread(void *arg)
{
    u32 queue = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
    // The flag is looked at between passes: an idle pass waits at most 100 ms, and a resolution
    // already taken is finished first.
    while (!s_resolutionThreadExitFlag.load()) {
        (void)startHandleResolution(queue, 100);
    }
    std::lock_guard<std::mutex> guard(s_threadLock);
    s_threadsRunning--;
    s_threadExited.notify_all();
    return nullptr;
}

}  // namespace

s32 handleResultion(VornResolution *r)
{
    const VornReplEnv &env = vornReplEnv();
    s32 dbId = vornInstLookup().dbIdOfPaxosInst(r->paxosInstId);
    if (dbId < 0) {
        VORN_LOG_ERR("vorn server handle resolution fail, get db id of paxos instance fail.");
        return -1;
    }
    s32 ret = cacheUpResultion(dbId, r);
    if (ret == 0) {
        ret = env.insertDBReqToQueue(static_cast<u32>(dbId), r->serialNum, r->version, r->archive,
                                     r->proposalArchive, r->msg, static_cast<s32>(r->msgLength), &r->times);
        // A full queue is not waited for here. The snapshot version stays put, so a later
        // resolution of this instance finds this version missing and reads it from the log.
        if (ret != 0) {
            VORN_LOG_WARN("vorn servr handle resolution fail, insert resolution to queue fail.");
        }
    }
    if (ret != 0) {
        // Serial number 0 marks a value learned from others, which has no request in flight here.
        if (r->serialNum != 0) {
            env.releaseInFlight(dbId, r->serialNum);
        }
        return -1;
    }
    return 0;
}

bool startHandleResolution(u32 queue, u32 waitMs)
{
    VornResolution *r = fetchResolution(queue, waitMs);
    if (r == nullptr) {
        return false;
    }
    if (handleResultion(r) == 0) {
        (void)vornReplEnv().setDbSnapshotVersion(r->paxosInstId);
        // The archives and message have moved to the pipeline. The times go with the record, so
        // insertDBReqToQueue must not keep the pointer it was given.
        freeResolution(r);
    } else {
        VORN_LOG_WARN("vorn servr handle resolution fail, vorn server check resolution fail.");
        dropResolution(r);
    }
    return true;
}

s32 startResolutionHandleModule()
{
    std::lock_guard<std::mutex> guard(s_threadLock);
    if (s_threadsRunning != 0) {
        return 0;
    }
    s_resolutionThreadExitFlag = false;
    for (u32 q = 0; q < VORN_RESOLUTION_QUEUE_NUM; q++) {
        // The queue number travels inside the pointer itself, so nothing has to outlive the loop.
        // If a later creation fails, the earlier threads stay counted and
        // stopResolutionHandleModule can still end them.
        if (ZULT_CreateThread(resolutionProcThread, reinterpret_cast<void *>(static_cast<uintptr_t>(q)), nullptr) !=
            0) {
            VORN_LOG_ERR("Fail to create thread for process resolution on server!");
            return -1;
        }
        s_threadsRunning++;
    }
    g_resolutioRunFlag = 1;
    return 0;
}

// Ends the resolution threads' loops and waits for them, so the queues can go.
void stopResolutionHandleModule()
{
    std::unique_lock<std::mutex> guard(s_threadLock);
    s_resolutionThreadExitFlag = true;
    // Waiting gives up the lock, which the threads need to lower the count; with none running it
    // returns at once.
    s_threadExited.wait(guard, [] { return s_threadsRunning == 0; });
    g_resolutioRunFlag = 0;
}

// Returns 0 only when everything below version is queued; after -1 the part already queued stays
// counted. With the disk copy at 20 and version 24 it queues 21, 22 and 23.
s32 processResolutionGapOfCache(s32 dbId, u64 version, u64 serialNum, u16 processorMode)
{
    const VornReplEnv &env = vornReplEnv();
    u64 diskQueue = 0;
    if (env.getDbSnapshotVersionOfDiskQueue(dbId, &diskQueue) != 0) {
        VORN_LOG_ERR("get SnapshotVersion Of DiskQueue fail,dbId(%d).", dbId);
        return -1;
    }
    s32 paxosId = -1;
    if (vornInstLookup().paxosIdByDbId(dbId, &paxosId) != 0) {
        VORN_LOG_ERR("get paxosId fail,dbId(%d).", dbId);
        return -1;
    }
    if (diskQueue + 1 < version) {
        VORN_LOG_WARN("dbId(%d),curVersion(%lu),version(%lu).", dbId, (unsigned long)diskQueue,
                      (unsigned long)version);
    }
    // A processor thread never waits for room in a queue it may be the one
    // to drain: a bounded batch, and a full queue ends the walk; the versions
    // left are read again at the next cache write.
    u32 queued = 0;
    for (u64 v = diskQueue + 1; v < version; v++) {
        // Tested before the read, so no archive is held on this exit. A gap of exactly 256
        // versions still ends in 0.
        if (queued >= VORN_CACHE_GAP_BATCH) {
            VORN_LOG_WARN("dbId(%d) disk copy gap left at version(%lu).", dbId, (unsigned long)v);
            return -1;
        }
        s32 ret = 0;
        ARCHIVE_OBJ_S *archive = readLogArchive(paxosId, v, &ret);
        if (archive == nullptr) {
            VORN_LOG_ERR("Read paxos log failed.");
            return -1;
        }
        ret = env.queueDiskCopyReq(dbId, serialNum, v, processorMode, archive);
        if (ret != 0) {
            VORN_LOG_ERR("VORN server create db disk request fail.");
            freeArchiveObj(archive);
            return -1;
        }
        (void)env.setDbSnapshotVersionOfDiskQueue(dbId);
        queued++;
    }
    return 0;
}
