/*
 * Runs queued database requests on a fixed table of processors, each bound to one request type,
 * one mode and one residue class of database ids. submitDbReq queues a request with its database
 * and wakes the matching processor, whose thread enters startHandleDbRequest. A read processor
 * packages and runs requests on that thread, while a write processor hands its databases to its
 * DbWriters threads. Both ways lead through processDbReqPackage, which sets the results, and then
 * answerPackage, which calls back and releases. initDbExecutor fills the table before it starts
 * any processor, and exitDbExecutor ends all threads before it empties it.
 */
#include "server/storage/exec/req_processor.h"

#include <new>
#include <vector>

#include "platform/clock.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_state.h"
#include "server/core/serv_watchdog.h"
#include "server/storage/exec/db_exec.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/exec/req_processor_writers.h"
#include "server/storage/sql/wal_checkpointer.h"

// Indexed by getReqprocessorId. Slots are null before initDbExecutor and after exitDbExecutor, so
// lookups have to check for null.
ReqProcessor *g_vornReqProcessor[VORN_REQ_PROCESSOR_NUM];

namespace {

struct ProcessorConf {
    u16 mode;
    u16 reqType;
    u32 count;
};
// The row order and the counts of 3 must agree with the arithmetic in getReqprocessorId, because
// indexes are given out in sequence. The fourth row, reads of mode 1, gets 9 to 11, and the
// formula gives 1 * 6 + 3 = 9 as its base. The counts must add up to VORN_REQ_PROCESSOR_NUM, the
// size of the table.
constexpr ProcessorConf processorConf[] = {
    {0, VORN_REQ_WRITE, 3}, {0, VORN_REQ_READ, 3}, {1, VORN_REQ_WRITE, 3},
    {1, VORN_REQ_READ, 3},  {2, VORN_REQ_WRITE, 3}, {2, VORN_REQ_READ, 3},
};

// Two seconds; a package that takes longer is logged at info level.
constexpr u64 kSlowPackageNs = 2000000000ULL;

// Runs a package; true when every request of it succeeded.
bool executePackage(ReqProcessor *processor, VornReqPackage *package)
{
    void *watch = startVornServFlowMonitor(2);
    VORN_LOG_DBG("VORN server processor(%u) process package req type (%u), processorMode(%u).", processor->index,
                 package->reqType, package->processorMode);
    (void)processDbReqPackage(processor, package);
    endVornServFlowMonitor(watch);
    // The requests are checked one by one because a package can succeed as a whole while one of
    // its requests failed alone. DbWriters uses the answer to choose between its answerer thread
    // and answering on the writer's own thread.
    for (u16 i = 0; i < package->count; i++) {
        if (package->reqs[i]->result != 0) {
            return false;
        }
    }
    return true;
}

// The callbacks must come before the release, since they work on the package's requests and on its
// handedOn flags. For writes this runs on a DbWriters thread, not on the processor's.
void answerPackage(ReqProcessor *, VornReqPackage *package)
{
    void *watch = startVornServFlowMonitor(2);
    callbackVornReqPackage(package);
    destoryVornReqPackage(package);
    endVornServFlowMonitor(watch);
}

void runPackage(ReqProcessor *processor, VornReqPackage *package)
{
    (void)executePackage(processor, package);
    answerPackage(processor, package);
}

void startHandleDbRequest(ThreadProcessor *base)
{
    // The cast holds only while base is the first member of ReqProcessor.
    auto *processor = reinterpret_cast<ReqProcessor *>(base);
    // Everything queued before this point is served by this pass.
    takeThreadProcessorDataPending(base);
    if (getVornServState() == VORN_ABNORMAL_STATE) {
        // The requests stay queued; every processor is woken when the
        // server leaves the abnormal state.
        VORN_LOG_ERR("VORN server handle Db write request fail, VORN server is abnormal.");
        return;
    }
    // dispatch returns once the databases are handed out; it does not wait for their writes.
    if (processor->writers != nullptr) {
        processor->writers->dispatch(dbsOfProcessor(processor));
        return;
    }
    // A dispatch takes one read per database, so it is repeated until it leaves the package queue
    // empty. With three reads queued for one database and one for another, the passes run 2, 1 and
    // 1 packages, and the fourth finds none and returns.
    for (;;) {
        startDispatchDbRequest(processor);
        auto *package = static_cast<VornReqPackage *>(CLUSTER_QUEUE_FetchNoWait(processor->packageQueue));
        if (package == nullptr) {
            return;
        }
        while (package != nullptr) {
            runPackage(processor, package);
            package = static_cast<VornReqPackage *>(CLUSTER_QUEUE_FetchNoWait(processor->packageQueue));
        }
    }
}

// A write processor's suspend returns once its writers wrote what they had
// taken, and they take nothing more until it is resumed.
DbWriters *writersOf(ThreadProcessor *base) { return reinterpret_cast<ReqProcessor *>(base)->writers; }

// The processor's thread is suspended first, as it is the one that hands databases to the writers.
// pause then blocks until every package already taken is written and answered. If the thread
// cannot be suspended, the writers go on unpaused.
s32 suspendWriteProcessor(ThreadProcessor *base)
{
    s32 ret = suspendThreadProcessor(base);
    if (ret == 0) {
        writersOf(base)->pause();
    }
    return ret;
}

// If the thread cannot be resumed, the writers stay paused. A package dispatched between the two
// steps is still run, because paused writers accept packages already taken from a queue.
s32 resumeWriteProcessor(ThreadProcessor *base)
{
    s32 ret = resumeThreadProcessor(base);
    if (ret == 0) {
        writersOf(base)->resume();
    }
    return ret;
}

// Deleting the writers stops and joins their threads, so it comes before the mutex and the
// processor go. For a read processor the pointer is null and the delete does nothing. The package
// queue and the thread base are left to the caller.
void freeProcessor(ReqProcessor *processor)
{
    delete processor->writers;
    pthread_mutex_destroy(&processor->mutex);
    delete processor;
}

// Builds a processor without starting its thread. Each failure undoes the steps before it and
// returns null, so the caller never gets a half-built one.
ReqProcessor *createProcessor(u16 index, u16 mode, u16 reqType)
{
    // The zeroed fields matter: writers stays null for reads, which freeProcessor and
    // startHandleDbRequest depend on, and the counters start at 0.
    auto *processor = new (std::nothrow) ReqProcessor{};
    if (processor == nullptr) {
        VORN_LOG_ERR("VORN malloc memory for db processor failed.");
        return nullptr;
    }
    processor->index = index;
    processor->reqType = reqType;
    processor->processorMode = mode;
    // Starts high, at about 4.29 seconds in nanoseconds, so that the first faster package replaces
    // it. A start of 0 could never be undercut.
    processor->minTime = 4294967295ULL;
    pthread_mutex_init(&processor->mutex, nullptr);
    if (reqType == VORN_REQ_WRITE) {
        processor->writers = new (std::nothrow) DbWriters(processor, index, executePackage, answerPackage, takeDbPackage);
        if (processor->writers == nullptr || !processor->writers->start()) {
            VORN_LOG_ERR("create db writers of processor(%u) failed.", index);
            freeProcessor(processor);
            return nullptr;
        }
    }
    processor->packageQueue = CLUSTER_QUEUE_Create_Sub(VORN_PACKAGE_QUEUE_LEN, VORN_SERV_LOG_PID);
    if (processor->packageQueue == nullptr) {
        VORN_LOG_ERR("create db req queue failed.");
        freeProcessor(processor);
        return nullptr;
    }
    if (initThreadProcessor(&processor->base, startHandleDbRequest) != 0) {
        VORN_LOG_ERR("init  processor failed.");
        // No package has been queued yet, so the queue needs no function to release its items.
        CLUSTER_QUEUE_Destroy_Sub(processor->packageQueue, nullptr, VORN_SERV_LOG_PID);
        freeProcessor(processor);
        return nullptr;
    }
    // Replaces the plain suspend and resume, so that callers going through base also pause and
    // resume the writers.
    if (processor->writers != nullptr) {
        processor->base.suspend = suspendWriteProcessor;
        processor->base.resume = resumeWriteProcessor;
    }
    return processor;
}

// Does not check the range, so index must be below VORN_REQ_PROCESSOR_NUM. The call goes through
// the pointer in base to reach suspendWriteProcessor for write processors.
s32 suspendProcessorByIndex(u16 index)
{
    ReqProcessor *p = g_vornReqProcessor[index];
    return p == nullptr ? -1 : p->base.suspend(&p->base);
}

s32 resumeProcessorByIndex(u16 index)
{
    ReqProcessor *p = g_vornReqProcessor[index];
    return p == nullptr ? -1 : p->base.resume(&p->base);
}

// Releases packages still queued at shutdown; their callbacks are not run.
void freePackageItem(void *item) { destoryVornReqPackage(static_cast<VornReqPackage *>(item)); }

}  // namespace

u16 getReqprocessorId(u32 dbId, u32 reqType, u16 mode)
{
    // 0xffff lies beyond the table, so callers that compare the index with VORN_REQ_PROCESSOR_NUM
    // reject it.
    if (mode > 2) {
        return 0xffff;
    }
    // Each mode owns six indexes, writes first and then reads. Reads of database 7 in mode 1 give
    // 7 % 3 + (6 + 3) = 10, and the highest index is 2 + (12 + 3) = 17. Any type other than
    // VORN_REQ_WRITE counts as a read.
    u16 base = static_cast<u16>(mode * 6 + (reqType == VORN_REQ_WRITE ? 0 : 3));
    return static_cast<u16>(dbId % 3 + base);
}

s32 initDbExecutor()
{
    // Started before the processors because the writers leave the checkpoints of their commits to
    // this thread.
    if (startWalCheckpointer() != 0) {
        VORN_LOG_ERR("VORN_START_STOP:start the checkpoint thread fail.");
        return -1;
    }
    u16 index = 0;
    // All processors are created before the first one starts, since a running processor may notify
    // another through the table.
    for (const ProcessorConf &row : processorConf) {
        for (u32 i = 0; i < row.count; i++, index++) {
            g_vornReqProcessor[index] = createProcessor(index, row.mode, row.reqType);
            if (g_vornReqProcessor[index] == nullptr) {
                // Also copes with a partly filled table: the slots not reached are null and
                // skipped, and the checkpoint thread is stopped too.
                exitDbExecutor();
                return -1;
            }
        }
    }
    for (u16 i = 0; i < VORN_REQ_PROCESSOR_NUM; i++) {
        ReqProcessor *p = g_vornReqProcessor[i];
        if (p->base.start(&p->base) != 0) {
            VORN_LOG_ERR("VORN_START_STOP:start processor %d fail.", i);
            break;
        }
        VORN_LOG_INFO("VORN_START_STOP: start processor %d success.", i);
    }
    // Requests may wait in the databases' queues from before a stop: each
    // processor looks at its queues once, without waiting for an arrival.
    wakeupAllDbProcessorWork();
    return 0;
}

void exitDbExecutor()
{
    // Every thread has left its loop before any processor goes: a processor
    // still finishing a package notifies others (the disk copy).
    for (ReqProcessor *p : g_vornReqProcessor) {
        if (p != nullptr) {
            (void)postFiniThreadProcessor(&p->base);
        }
    }
    for (ReqProcessor *p : g_vornReqProcessor) {
        if (p != nullptr) {
            waitThreadProcessorDone(&p->base);
        }
    }
    // Then the writers write what they had taken and end, while every
    // processor they may notify is still there.
    for (ReqProcessor *p : g_vornReqProcessor) {
        if (p != nullptr && p->writers != nullptr) {
            p->writers->stop();
        }
    }
    // The checkpoints their last commits asked for run before it ends.
    stopWalCheckpointer();
    for (auto &slot : g_vornReqProcessor) {
        ReqProcessor *p = slot;
        if (p == nullptr) {
            continue;
        }
        // The slot is cleared before the processor is freed, so a later lookup finds null and not
        // a dangling pointer.
        slot = nullptr;
        destoryThreadProcessor(&p->base);
        CLUSTER_QUEUE_Destroy_Sub(p->packageQueue, freePackageItem, VORN_SERV_LOG_PID);
        freeProcessor(p);
    }
}

void notifyProcessorSemUp(u32 dbId, u32 reqType, u16 mode)
{
    u16 index = getReqprocessorId(dbId, reqType, mode);
    if (index >= VORN_REQ_PROCESSOR_NUM) {
        VORN_LOG_ERR("VORN server notify processor fail. no find procssor for req:%u, mode:%u", reqType, mode);
        return;
    }
    ReqProcessor *p = g_vornReqProcessor[index];
    // The request is not lost here: it stays in its database's queue, which is looked at when the
    // executor starts again.
    if (p == nullptr) {
        VORN_LOG_ERR("VORN server get processor fail");
        return;
    }
    (void)notifyThreadProcessorDataOnce(&p->base);
}

// Prompts every processor to look at its queues. It does not lift a suspension; that is the work
// of wakeupAllDbProcessor.
void wakeupAllDbProcessorWork()
{
    for (ReqProcessor *p : g_vornReqProcessor) {
        if (p != nullptr) {
            (void)p->base.handleData(&p->base);
        }
    }
}

// On 0 the package belongs to the processor's queue; on -1 the caller still owns it and must free
// it.
s32 addDBRequestToManager(VornReqPackage *package)
{
    ReqProcessor *p = package->processorIndex < VORN_REQ_PROCESSOR_NUM ? g_vornReqProcessor[package->processorIndex]
                                                                         : nullptr;
    if (p == nullptr) {
        VORN_LOG_ERR("Get processor by id failed.");
        return -1;
    }
    pthread_mutex_lock(&p->mutex);
    s32 ret = CLUSTER_QUEUE_Add(p->packageQueue, package);
    if (ret == 0) {
        // Counts requests, not packages.
        p->queuedNum += package->count;
    }
    pthread_mutex_unlock(&p->mutex);
    if (ret != 0) {
        VORN_LOG_ERR("Add operation to Vorn db req queue failed.");
        return -1;
    }
    return 0;
}

void updateProcessorResult(u16 index, s32 result)
{
    ReqProcessor *p = index < VORN_REQ_PROCESSOR_NUM ? g_vornReqProcessor[index] : nullptr;
    if (p == nullptr) {
        return;
    }
    // The lock is needed because several writers of one processor can report results at the same
    // time.
    pthread_mutex_lock(&p->mutex);
    (result == 0 ? p->succeedNum : p->failedNum)++;
    pthread_mutex_unlock(&p->mutex);
}

void updateProcessorCostTime(u16 index, u64 ns)
{
    ReqProcessor *p = index < VORN_REQ_PROCESSOR_NUM ? g_vornReqProcessor[index] : nullptr;
    if (p == nullptr) {
        return;
    }
    pthread_mutex_lock(&p->mutex);
    if (ns > p->maxTime) {
        VORN_LOG_DBG("VORN server req processor(%u) update max cost time from (%lu) to (%lu).", index, p->maxTime, ns);
        p->maxTime = ns;
    }
    // Not an else of the test above: the first package may set both the maximum and the minimum.
    if (ns < p->minTime) {
        VORN_LOG_DBG("VORN server req processor(%u) update min cost time from (%lu) to (%lu).", index, p->minTime, ns);
        p->minTime = ns;
    }
    p->totalTime += ns;
    // Cost is summed per package and divided by the requests queued: two single reads of 10 and 30
    // ns average 20 ns. The test for zero avoids a division by zero.
    p->averageTime = p->queuedNum == 0 ? 0 : p->totalTime / p->queuedNum;
    pthread_mutex_unlock(&p->mutex);
}

s32 processDbReqPackage(ReqProcessor *processor, VornReqPackage *package)
{
    u64 start = ZULT_GetNanoSecond();
    // Stays -1 for an unknown type, so every request of such a package is marked failed.
    s32 ret = -1;
    if (package->reqType == VORN_REQ_READ) {
        ret = execDBReadOp(package);
    } else if (package->reqType == VORN_REQ_WRITE) {
        ret = execDBWriteOp(package);
        if (ret == 0) {
            updateVornReqPackageSnapshot(package);
        }
    } else {
        VORN_LOG_ERR("VORN db package req type is invalid.");
    }
    // Includes the snapshot update but not the callbacks, which run later in answerPackage.
    u64 cost = ZULT_GetNanoSecond() - start;
    updateProcessorCostTime(processor->index, cost);
    const char *kind = package->reqType == VORN_REQ_READ ? "read" : "write";
    if (cost > kSlowPackageNs) {
        VORN_LOG_INFO("VORN_SLOW:VORN server db(dbid:%d oper type = %s, processorMode = %u) cost time: %lu us.",
                      package->dbId, kind, package->processorMode, cost / 1000);
    }
    VORN_LOG_DBG("VORN_PERF:VORN server db(dbid:%d oper type = %s, oper num = %d, processorMode = %u) cost time: %lu us.",
                 package->dbId, kind, package->count, package->processorMode, cost / 1000);
    // Must happen before the package is answered, as executePackage reads these results.
    setVornReqPackageResult(package, ret);
    return ret;
}

namespace {
// Lets controlEachProcessor reach the table by index; an empty slot gives null.
ThreadProcessor *reqProcessorAt(u16 index)
{
    ReqProcessor *p = g_vornReqProcessor[index];
    return p == nullptr ? nullptr : &p->base;
}
}  // namespace

s32 hangAllDbProcessor()
{
    // The flag true asks for suspension, and wakeupAllDbProcessor passes false to resume. The
    // messages are for begin, failure and success, in that order.
    return controlEachProcessor(VORN_REQ_PROCESSOR_NUM, reqProcessorAt, true,
                                {"VORN_WRITE_CTRL:begin suspend processor(%d).",
                                 "VORN_WRITE_CTRL:suspend processor(%d) failed.",
                                 "VORN_WRITE_CTRL:suspend processor(%d) success."});
}

s32 wakeupAllDbProcessor()
{
    return controlEachProcessor(VORN_REQ_PROCESSOR_NUM, reqProcessorAt, false,
                                {"VORN_WRITE_CTRL:begin resume processor %d.", "VORN_WRITE_CTRL:resume processor %d fail.",
                                 "VORN_WRITE_CTRL:resume processor %d success."});
}

namespace {
// Runs op on the six processors of a database, in the order they are
// suspended, up to the first that fails.
s32 eachProcessorOfDb(s32 dbId, s32 (*op)(u16))
{
    u32 id = static_cast<u32>(dbId);
    for (u16 mode = 0; mode < 3; mode++) {
        // For database 4 the order is 4, 1, 10, 7, 16, 13: the reads before the writes in each
        // mode. A failure returns at once and leaves the processors already handled as op left
        // them.
        for (u32 kind : {VORN_REQ_READ, VORN_REQ_WRITE}) {
            if (op(getReqprocessorId(id, kind, mode)) != 0) {
                return -1;
            }
        }
    }
    return 0;
}
}  // namespace

// Processors are shared by residue class, so hanging database 4 also holds up databases 1 and 7.
s32 hangDbProcessor(s32 dbId) { return eachProcessorOfDb(dbId, suspendProcessorByIndex); }

s32 wakeupDbProcessor(s32 dbId) { return eachProcessorOfDb(dbId, resumeProcessorByIndex); }

s32 submitDbReq(s32 dbId, DbDiskReq *req)
{
    // Once queued the request belongs to the writers, which may have run and
    // freed it before the wake-up below: read what it needs first.
    const u32 reqType = req->reqType;
    const u16 mode = req->processorMode;
    s32 ret = addDbReqToInstanceQueue(dbId, req, reqType, mode);
    if (ret != 0) {
        VORN_LOG_ERR("Submit request to db Req queue fail.");
        return ret;
    }
    // A database being written needs no wake-up: its writer looks again.
    u16 index = getReqprocessorId(static_cast<u32>(dbId), reqType, mode);
    ReqProcessor *p = index < VORN_REQ_PROCESSOR_NUM ? g_vornReqProcessor[index] : nullptr;
    // This must come after the request is queued. Asked earlier, the writer could find the queue
    // empty and let the database go before the request arrived, and nobody would be woken. Read
    // processors have no writers, so a read goes on to the wake-up.
    if (p != nullptr && p->writers != nullptr && p->writers->seenByWriter(dbId)) {
        return 0;
    }
    notifyProcessorSemUp(static_cast<u32>(dbId), reqType, mode);
    return 0;
}
