#include "server/storage/req_processor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_state.h"
#include "server/core/serv_watchdog.h"
#include "server/storage/db_exec.h"
#include "server/storage/db_inst.h"

ReqProcessor *g_vornReqProcessor[VORN_REQ_PROCESSOR_NUM];

namespace {

struct ProcessorConf {
    u16 mode;
    u16 reqType;
    u32 count;
};
constexpr ProcessorConf processorConf[] = {
    {0, VORN_REQ_WRITE, 3}, {0, VORN_REQ_READ, 3}, {1, VORN_REQ_WRITE, 3},
    {1, VORN_REQ_READ, 3},  {2, VORN_REQ_WRITE, 3}, {2, VORN_REQ_READ, 3},
};

constexpr u64 kSlowPackageNs = 2000000000ULL;
// Writers a write processor runs side by side: each database with queued
// writes has one, and more wait for a writer to be free.
constexpr size_t kDbWritersMax = 8;
// Packages a writer runs before it ends and its database queues for a writer
// again, so that a busy database cannot keep others waiting for a free one.
constexpr u32 kWriterBurst = 16;
// How often a processor with writers running looks for databases whose
// writes arrived since.
constexpr auto kWriterPoll = std::chrono::milliseconds(1);

void runPackage(ReqProcessor *processor, VornReqPackage *package)
{
    void *watch = startVornServFlowMonitor(2);
    VORN_LOG_DBG("VORN server processor(%u) process package req type (%u), processorMode(%u).", processor->index,
                 package->reqType, package->processorMode);
    (void)processDbReqPackage(processor, package);
    callbackVornReqPackage(package);
    destoryVornReqPackage(package);
    endVornServFlowMonitor(watch);
}

// The writers of one pass of a write processor, by database.
struct DbWriters {
    struct Writer {
        s32 dbId;
        std::thread thread;
        bool done = false;
    };
    std::mutex mu;
    std::condition_variable changed;
    std::list<Writer> writers;

    bool isWriting(s32 dbId)
    {
        return std::any_of(writers.begin(), writers.end(), [&](const Writer &w) { return w.dbId == dbId; });
    }
    // Joins the writers that ended; true when one did.
    bool reap(std::unique_lock<std::mutex> &lock)
    {
        std::vector<std::thread> ended;
        for (auto it = writers.begin(); it != writers.end();) {
            if (it->done) {
                ended.push_back(std::move(it->thread));
                it = writers.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (std::thread &t : ended) {
            t.join();
        }
        lock.lock();
        return !ended.empty();
    }
};

// A database's writer: its first package, then those queued after it, one
// transaction each and in version order, until its queue is empty or its
// burst is spent.
void writeDb(ReqProcessor *processor, VornReqPackage *first, DbWriters *set, DbWriters::Writer *self)
{
    s32 dbId = first->dbId;
    VornReqPackage *package = first;
    for (u32 n = 0; package != nullptr; package = ++n < kWriterBurst ? takeDbPackage(processor, dbId) : nullptr) {
        runPackage(processor, package);
    }
    std::lock_guard<std::mutex> guard(set->mu);
    self->done = true;
    set->changed.notify_all();
}

// Starts a writer for each served database with queued writes that has
// none, as long as writers are free; true when one started.
bool startWriters(ReqProcessor *processor, DbWriters *set)
{
    bool started = false;
    for (s32 dbId : dbsOfProcessor(processor)) {
        {
            std::lock_guard<std::mutex> guard(set->mu);
            if (set->writers.size() >= kDbWritersMax) {
                break;
            }
            if (set->isWriting(dbId)) {
                continue;
            }
        }
        VornReqPackage *first = takeDbPackage(processor, dbId);
        if (first == nullptr) {
            continue;
        }
        started = true;
        std::unique_lock<std::mutex> lock(set->mu);
        DbWriters::Writer &w = set->writers.emplace_back();
        w.dbId = dbId;
        try {
            w.thread = std::thread(writeDb, processor, first, set, &w);
            continue;
        } catch (const std::system_error &) {
            set->writers.pop_back();
        }
        lock.unlock();
        // No thread to spare: this database is written here.
        DbWriters::Writer here{dbId};
        writeDb(processor, first, set, &here);
    }
    return started;
}

// One pass of a write processor. Every database it serves with queued
// writes gets a writer of its own, so that one database's commit (its sync
// to disk) never waits behind another's; a database is only ever written by
// one writer at a time, and writers end when their database has nothing
// queued. The pass ends when no writer is left and nothing is queued.
void runWritePass(ReqProcessor *processor)
{
    DbWriters set;
    for (;;) {
        bool started = startWriters(processor, &set);
        std::unique_lock<std::mutex> lock(set.mu);
        // A writer that ended may have left its database's queue full (its
        // burst spent) after the look above: the queues are looked at again
        // before the pass may end.
        if (set.reap(lock) || started) {
            continue;
        }
        if (set.writers.empty()) {
            return;
        }
        (void)set.changed.wait_for(lock, kWriterPoll);
    }
}

void startHandleDbRequest(ThreadProcessor *base)
{
    auto *processor = reinterpret_cast<ReqProcessor *>(base);
    // Everything queued before this point is served by this pass.
    takeThreadProcessorDataPending(base);
    if (getVornServState() == VORN_ABNORMAL_STATE) {
        // The requests stay queued; every processor is woken when the
        // server leaves the abnormal state.
        VORN_LOG_ERR("VORN server handle Db write request fail, VORN server is abnormal.");
        return;
    }
    if (processor->reqType == VORN_REQ_WRITE) {
        runWritePass(processor);
        return;
    }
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

ReqProcessor *createProcessor(u16 index, u16 mode, u16 reqType)
{
    auto *processor = new (std::nothrow) ReqProcessor{};
    if (processor == nullptr) {
        VORN_LOG_ERR("VORN malloc memory for db processor failed.");
        return nullptr;
    }
    processor->index = index;
    processor->reqType = reqType;
    processor->processorMode = mode;
    processor->minTime = 4294967295ULL;
    pthread_mutex_init(&processor->mutex, nullptr);
    processor->packageQueue = CLUSTER_QUEUE_Create_Sub(VORN_PACKAGE_QUEUE_LEN, VORN_SERV_LOG_PID);
    if (processor->packageQueue == nullptr) {
        VORN_LOG_ERR("create db req queue failed.");
        pthread_mutex_destroy(&processor->mutex);
        delete processor;
        return nullptr;
    }
    if (initThreadProcessor(&processor->base, startHandleDbRequest) != 0) {
        VORN_LOG_ERR("init  processor failed.");
        CLUSTER_QUEUE_Destroy_Sub(processor->packageQueue, nullptr, VORN_SERV_LOG_PID);
        pthread_mutex_destroy(&processor->mutex);
        delete processor;
        return nullptr;
    }
    return processor;
}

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

void freePackageItem(void *item) { destoryVornReqPackage(static_cast<VornReqPackage *>(item)); }

}  // namespace

u16 getReqprocessorId(u32 dbId, u32 reqType, u16 mode)
{
    if (mode > 2) {
        return 0xffff;
    }
    u16 base = static_cast<u16>(mode * 6 + (reqType == VORN_REQ_WRITE ? 0 : 3));
    return static_cast<u16>(dbId % 3 + base);
}

s32 initDbExecutor()
{
    u16 index = 0;
    for (const ProcessorConf &row : processorConf) {
        for (u32 i = 0; i < row.count; i++, index++) {
            g_vornReqProcessor[index] = createProcessor(index, row.mode, row.reqType);
            if (g_vornReqProcessor[index] == nullptr) {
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
    for (auto &slot : g_vornReqProcessor) {
        ReqProcessor *p = slot;
        if (p == nullptr) {
            continue;
        }
        slot = nullptr;
        destoryThreadProcessor(&p->base);
        CLUSTER_QUEUE_Destroy_Sub(p->packageQueue, freePackageItem, VORN_SERV_LOG_PID);
        pthread_mutex_destroy(&p->mutex);
        delete p;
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
    if (p == nullptr) {
        VORN_LOG_ERR("VORN server get processor fail");
        return;
    }
    (void)notifyThreadProcessorDataOnce(&p->base);
}

void wakeupAllDbProcessorWork()
{
    for (ReqProcessor *p : g_vornReqProcessor) {
        if (p != nullptr) {
            (void)p->base.handleData(&p->base);
        }
    }
}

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
    if (ns < p->minTime) {
        VORN_LOG_DBG("VORN server req processor(%u) update min cost time from (%lu) to (%lu).", index, p->minTime, ns);
        p->minTime = ns;
    }
    p->totalTime += ns;
    p->averageTime = p->queuedNum == 0 ? 0 : p->totalTime / p->queuedNum;
    pthread_mutex_unlock(&p->mutex);
}

s32 processDbReqPackage(ReqProcessor *processor, VornReqPackage *package)
{
    u64 start = ZULT_GetNanoSecond();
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
    u64 cost = ZULT_GetNanoSecond() - start;
    updateProcessorCostTime(processor->index, cost);
    const char *kind = package->reqType == VORN_REQ_READ ? "read" : "write";
    if (cost > kSlowPackageNs) {
        VORN_LOG_INFO("VORN_SLOW:VORN server db(dbid:%d oper type = %s, processorMode = %u) cost time: %lu us.",
                      package->dbId, kind, package->processorMode, cost / 1000);
    }
    VORN_LOG_DBG("VORN_PERF:VORN server db(dbid:%d oper type = %s, oper num = %d, processorMode = %u) cost time: %lu us.",
                 package->dbId, kind, package->count, package->processorMode, cost / 1000);
    setVornReqPackageResult(package, ret);
    return ret;
}

namespace {
ThreadProcessor *reqProcessorAt(u16 index)
{
    ReqProcessor *p = g_vornReqProcessor[index];
    return p == nullptr ? nullptr : &p->base;
}
}  // namespace

s32 hangAllDbProcessor()
{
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
        for (u32 kind : {VORN_REQ_READ, VORN_REQ_WRITE}) {
            if (op(getReqprocessorId(id, kind, mode)) != 0) {
                return -1;
            }
        }
    }
    return 0;
}
}  // namespace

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
    notifyProcessorSemUp(static_cast<u32>(dbId), reqType, mode);
    return 0;
}
