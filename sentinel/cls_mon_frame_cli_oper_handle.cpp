/*
 * Runs queued client operations on two worker threads, each with its own queue and semaphore, so
 * that short control operations need not wait behind long ones. addClsMonOpToQueue wraps a
 * request, chooses the lane by opcode and posts the semaphore; the worker wakes, fetches the
 * operation, picks the data its callback expects, runs it and frees it. One lock guards both queue
 * pointers and the count of waiting membership operations. Start-up makes semaphores, queues and
 * threads in that order, and teardown stops the threads before it destroys the queues.
 */
#include "sentinel/cls_mon_frame_cli_oper_handle.h"

#include <errno.h>
#include <semaphore.h>

#include <atomic>
#include <mutex>

#include "outside/nodefabric/cluster_queue.h"
#include "platform/thread.h"
#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_mem.h"
#include "sentinel/sentinel.h"
#include "sentinel/sentinel_seam.h"

namespace {

// One queue with its semaphore, exit flag and worker.
struct ClsMonOperLane {
    // Null before creation and after teardown; addToLane refuses operations then.
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem;
    // A sem_t cannot tell whether it is initialised, so this keeps it from being initialised or
    // destroyed twice.
    bool semReady = false;
    std::atomic<bool> exitFlag{false};
    // Set before the thread is created and cleared as the worker's last act; stopLane waits on it
    // in place of a join.
    std::atomic<bool> running{false};
    u32 membershipQueued = 0;  // queued membership operations, under s_laneLock
};

ClsMonOperLane g_clsMonOperLane;         // g_clsMonOperQueue, g_clsMonOperSem
ClsMonOperLane g_clsMonOperUnblockLane;  // g_clsMonOperUnblockQueue, g_clsMonOperUnblockSem
std::mutex s_laneLock;                   // queue pointers against teardown

// Frees the archive and the operation, but not the context, which the operation only points to.
void releaseOper(CLS_MON_CLI_OPER_S *oper)
{
    freeArchiveObj(oper->archive);
    freeClsMonMem(oper);
}

void releaseQueuedOper(void *item) { releaseOper(static_cast<CLS_MON_CLI_OPER_S *>(item)); }

// The operations that change who serves: configure, stop, expand, shrink and
// sync.
bool isMembershipOp(u32 opcode) { return opcode >= CLS_MON_OPER_CONF_SERVER && opcode <= CLS_MON_OPER_SYNC; }

// On 0 the lane owns the operation; on -1 it is still the caller's.
s32 addToLane(ClsMonOperLane &lane, CLS_MON_CLI_OPER_S *oper, const char *nullText, const char *fullText)
{
    std::lock_guard<std::mutex> lock(s_laneLock);
    if (lane.queue == nullptr) {
        CLS_MON_LOG_ERR("%s", nullText);
        return -1;
    }
    if (CLUSTER_QUEUE_Add(lane.queue, oper) != 0) {
        CLS_MON_LOG_ERR("%s", fullText);
        return -1;
    }
    // Counted under the same lock as the add, so the worker cannot fetch the operation first. If
    // it could, it would find 0 and skip the decrement, and the count would then stay at 1 with
    // nothing waiting. The post comes last, so a woken worker finds the operation in the queue.
    lane.membershipQueued += isMembershipOp(oper->opcode) ? 1 : 0;
    (void)sem_post(&lane.sem);
    return 0;
}

CLS_MON_CLI_OPER_S *fetchFromLane(ClsMonOperLane &lane)
{
    std::lock_guard<std::mutex> lock(s_laneLock);
    auto *oper = static_cast<CLS_MON_CLI_OPER_S *>(CLUSTER_QUEUE_FetchNoWait(lane.queue));
    // The test for more than 0 keeps the unsigned count from wrapping round to 4294967295.
    if (oper != nullptr && isMembershipOp(oper->opcode) && lane.membershipQueued > 0) {
        lane.membershipQueued--;
    }
    return oper;
}

// For these the callback gets null and 0 even if the operation carries an archive.
bool needsNoData(u32 opcode)
{
    return opcode == CLS_MON_OPER_STOP_SERVER || opcode == CLS_MON_OPER_SINGLE_WRITE_BACK ||
           opcode == CLS_MON_OPER_SINGLE_WRITE_THROUGH || opcode == CLS_MON_OPER_START_FEATURE;
}

// For these the callback gets the context and length given to addClsMonOpToQueue, and the archive
// is not passed on.
bool takesContext(u32 opcode)
{
    return opcode == CLS_MON_OPER_FS_REPAIR || opcode == CLS_MON_OPER_DB_REPAIR ||
           opcode == CLS_MON_OPER_RESTART_DB_INSTANCE || opcode == CLS_MON_OPER_LOCK_IMPORT_PROCESS ||
           opcode == CLS_MON_OPER_UNLOCK_IMPORT_PROCESS;
}

// One pass: wait for an operation, run it, release it.
void handleOneOper(ClsMonOperLane &lane, bool unblock)
{
    // A signal can end sem_wait without a post; going on then would look for an operation that was
    // never announced.
    while (sem_wait(&lane.sem) != 0 && errno == EINTR) {
    }
    // The post from stopLane has no operation behind it, so the flag is checked before fetching.
    // Operations still queued are left for clearClsMonCliOpQueue to free.
    if (lane.exitFlag.load()) {
        return;
    }
    CLS_MON_CLI_OPER_S *oper = fetchFromLane(lane);
    if (oper == nullptr) {
        CLS_MON_LOG_ERR("cluster monitor client fetch resolution fail, oper is NULL.");
        return;
    }
    void *data = nullptr;
    u32 dataLen = 0;
    if (!unblock && needsNoData(oper->opcode)) {
        data = nullptr;
    } else if (!unblock && takesContext(oper->opcode)) {
        data = oper->ctx;
        dataLen = oper->len;
    } else {
        // Everything else needs an archive with a readable length, and on the unblock lane that
        // holds for every opcode. An operation without one is freed and its callback never runs.
        if (oper->archive == nullptr || getArchiveObjLen(oper->archive, &dataLen) != 0) {
            releaseOper(oper);
            CLS_MON_LOG_ERR("cluster monitor client get archive len failed.");
            return;
        }
        data = oper->archive;
    }
    // A failure is only logged, as the sender of a queued request was answered when it was queued.
    // The archive is freed right after, so a callback must not keep the pointer.
    if (execClsMonCliOper(oper->pid, oper->opcode, data, dataLen) != 0) {
        CLS_MON_LOG_ERR("cluster monitor exec oper failed(pid=%u, opcode=%u).", oper->pid, oper->opcode);
    }
    releaseOper(oper);
}

void *runLane(ClsMonOperLane &lane, bool unblock)
{
    while (!lane.exitFlag.load()) {
        handleOneOper(lane, unblock);
    }
    if (unblock) {
        CLS_MON_LOG_ERR("cls mon cli unblock process thread has been exited !");
    } else {
        CLS_MON_LOG_ERR("resolution process thread has been exited !");
    }
    // Nothing may touch the lane after this, since stopLane is then free to destroy the semaphore.
    lane.running.store(false);
    return nullptr;
}

void *clsMonCliProcThread(void *) { return runLane(g_clsMonOperLane, false); }

void *clsMonCliUnblockProcThread(void *) { return runLane(g_clsMonOperUnblockLane, true); }

// Creates only what is missing, so a repeated call keeps existing queues and their contents, and a
// call after a partial failure picks up where the last one ended.
s32 initClsMonOperQueue()
{
    std::lock_guard<std::mutex> lock(s_laneLock);
    if (g_clsMonOperLane.queue == nullptr) {
        g_clsMonOperLane.queue = CLUSTER_QUEUE_Create_Sub(CLS_MON_OPER_QUEUE_LEN, CLS_MON_LOG_PID);
    }
    if (g_clsMonOperLane.queue == nullptr) {
        CLS_MON_LOG_ERR("Init cluster monitor operation queue failed.");
        return -1;
    }
    if (g_clsMonOperUnblockLane.queue == nullptr) {
        g_clsMonOperUnblockLane.queue = CLUSTER_QUEUE_Create_Sub(CLS_MON_OPER_QUEUE_LEN, CLS_MON_LOG_PID);
    }
    if (g_clsMonOperUnblockLane.queue == nullptr) {
        CLS_MON_LOG_ERR("Init cluster monitor unblock operation queue failed.");
        return -1;
    }
    return 0;
}

s32 startLane(ClsMonOperLane &lane, ZULT_THREAD_ROUTINE routine, const char *failText)
{
    if (lane.running.load()) {
        return 0;
    }
    // Set before the thread exists: if it were set afterwards, a worker that had already ended
    // would have cleared it too early, and stopLane would wait for ever. For the same reason a
    // failed creation takes it back.
    lane.running.store(true);
    if (clsMonCreateThread(routine, nullptr) != 0) {
        lane.running.store(false);
        CLS_MON_LOG_ERR("%s", failText);
        return -1;
    }
    return 0;
}

s32 initClsMonOperThread()
{
    if (startLane(g_clsMonOperLane, clsMonCliProcThread, "create thread for cluster monitor oper failed!") != 0) {
        return -1;
    }
    return startLane(g_clsMonOperUnblockLane, clsMonCliUnblockProcThread,
                     "create thread for cluster monitor unblock oper failed!");
}

// Starts at 0 because each post stands for one queued operation. The exit flag must be cleared
// before the worker starts, or its loop would end at once.
void initLaneSem(ClsMonOperLane &lane)
{
    if (!lane.semReady) {
        (void)sem_init(&lane.sem, 0, 0);
        lane.semReady = true;
    }
    lane.exitFlag.store(false);
}

// The order matters: the flag first, then a post to wake a sleeping worker, then the wait, and the
// semaphore is destroyed only when nobody can be waiting on it.
void stopLane(ClsMonOperLane &lane)
{
    lane.exitFlag.store(true);
    if (lane.semReady) {
        (void)sem_post(&lane.sem);
    }
    // The worker may be inside a long operation; it ends after that one.
    while (lane.running.load()) {
        ZULT_sleep(1);
    }
    if (lane.semReady) {
        (void)sem_destroy(&lane.sem);
        lane.semReady = false;
    }
}

}  // namespace

bool isClsMonUnblockOp(u32 opcode)
{
    return opcode == CLS_MON_OPER_CHECK_SERVER || opcode == CLS_MON_OPER_START_CYCLE_REQ_CTRL ||
           opcode == CLS_MON_OPER_STOP_CYCLE_REQ_CTRL;
}

// Semaphores come first, because an add posts one as soon as the queue exists and a new worker
// waits on it at once.
s32 initClsMonOperHandle()
{
    initLaneSem(g_clsMonOperLane);
    initLaneSem(g_clsMonOperUnblockLane);
    if (initClsMonOperQueue() != 0) {
        CLS_MON_LOG_ERR("cluster monitor init oper queue failed.");
        return -1;
    }
    if (initClsMonOperThread() != 0) {
        CLS_MON_LOG_ERR("cluster monitor init oper thread failed.");
        return -1;
    }
    return 0;
}

void clearClsMonCliOpQueue()
{
    std::lock_guard<std::mutex> lock(s_laneLock);
    // The release function frees what was never fetched, archives included.
    CLUSTER_QUEUE_Destroy_Sub(g_clsMonOperLane.queue, releaseQueuedOper, CLS_MON_LOG_PID);
    g_clsMonOperLane.queue = nullptr;
    // The destroyed operations did not pass through fetchFromLane, which would have counted them
    // down.
    g_clsMonOperLane.membershipQueued = 0;
    CLUSTER_QUEUE_Destroy_Sub(g_clsMonOperUnblockLane.queue, releaseQueuedOper, CLS_MON_LOG_PID);
    g_clsMonOperUnblockLane.queue = nullptr;
}

// Covers operations still in the queue; one that the worker has already fetched and is running no
// longer counts.
bool clsMonMembershipOperWaiting()
{
    std::lock_guard<std::mutex> lock(s_laneLock);
    return g_clsMonOperLane.membershipQueued != 0;
}

s32 destoryClsMonOperHandle()
{
    // Both workers must have ended before the queues go, since they fetch from them. This can take
    // as long as the operation that is running.
    stopLane(g_clsMonOperLane);
    stopLane(g_clsMonOperUnblockLane);
    clearClsMonCliOpQueue();
    CLS_MON_LOG_INFO("exit cluster monitor oper queue.");
    CLS_MON_LOG_INFO("exit cluster monitor unblock oper queue.");
    CLS_MON_LOG_WARN("cluster monitor destory operation failed.");
    return 0;
}

s32 addClsMonCliOpToQueue(CLS_MON_CLI_OPER_S *oper)
{
    return addToLane(g_clsMonOperLane, oper, "cluster monitor operation queue is null.",
                     "add operation to cluster monitor queue failed.");
}

s32 addClsMonCliUnblockOpToQueue(CLS_MON_CLI_OPER_S *oper)
{
    return addToLane(g_clsMonOperUnblockLane, oper, "cluster monitor operation unblock queue is null.",
                     "add operation to cluster monitor unblock queue failed.");
}

// Does not wait on the semaphore, so the post made for the fetched operation stays behind.
CLS_MON_CLI_OPER_S *fetchClsMonCliOpFromQueue() { return fetchFromLane(g_clsMonOperLane); }

CLS_MON_CLI_OPER_S *fetchClsMonCliUnblockOpFromQueue() { return fetchFromLane(g_clsMonOperUnblockLane); }

// On 0 the archive belongs to the operation and is freed after it has run or at teardown; on -1 it
// stays with the caller. The context stays the caller's in both cases and must outlive the
// operation.
extern "C" s32 addClsMonOpToQueue(u16 pid, ARCHIVE_OBJ_S *archive, u32 opcode, void *ctx, u32 len)
{
    auto *oper = static_cast<CLS_MON_CLI_OPER_S *>(allocClsMonMem(sizeof(CLS_MON_CLI_OPER_S)));
    if (oper == nullptr) {
        CLS_MON_LOG_ERR("cluster monitor client add operation to queue failed, malloc failed.");
        return -1;
    }
    oper->pid = pid;
    oper->reserve = 0;
    oper->opcode = opcode;
    oper->archive = archive;
    oper->ctx = ctx;
    oper->len = len;
    if (isClsMonUnblockOp(opcode)) {
        if (addClsMonCliUnblockOpToQueue(oper) != 0) {
            // Only the wrapper is freed, not the archive as releaseOper would do, because the
            // caller still owns that after a failure.
            freeClsMonMem(oper);
            CLS_MON_LOG_ERR("cluster monitor add operation(opcode=%u) to unblock queue failed.", opcode);
            return -1;
        }
        return 0;
    }
    if (addClsMonCliOpToQueue(oper) != 0) {
        freeClsMonMem(oper);
        CLS_MON_LOG_ERR("cluster monitor add operation(opcode=%u) to queue failed.", opcode);
        return -1;
    }
    return 0;
}
