/*
 * Holds publication work between the threads that produce it and those that send it. Applied
 * writes are copied into one of two queues, chosen by the database's type, and a semaphore is
 * posted for the consumer. Retry contexts go to one of another two queues, chosen by session, and
 * move from there into a held list until their dueMs has come. The init functions must run before
 * anything is added, fetched or waited for.
 */
#include "server/publish/pub_queue.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <cstring>
#include <list>
#include <mutex>

#include "outside/nodefabric/cluster_queue.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/publish/pub_env.h"

namespace {
constexpr u32 VORN_LOG_MODULE = VORN_SERV_LOG_PID;

struct PubQueue {
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem {};
    bool semReady = false;
};

struct RetryQueue {
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem {};
    bool semReady = false;
    // The bound on queue and held list together. The queue's own size is not enough, since moving
    // a context to held frees its place there.
    u32 capacity = 0;
    std::mutex heldLock;
    std::list<PubContext *> held;  // taken from the queue, not due yet
};

PubQueue s_block;
PubQueue s_unblock;
RetryQueue s_retryBlock;
RetryQueue s_retryUnblock;

RetryQueue &retryQueue(u8 blocking) { return blocking ? s_retryBlock : s_retryUnblock; }

// A semaphore is made once and never destroyed: the threads that wait on it
// have no stop signal and may still be waiting when the queues go.
void initSemOnce(sem_t &sem, bool &ready)
{
    // A second init skips sem_init, which is undefined on a semaphore already initialized. Posts
    // left from before stay counted, so a waiter may wake to an empty queue.
    if (!ready) {
        sem_init(&sem, 0, 0);
        ready = true;
    }
}

void waitSem(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// Takes over the entry in every case: on success the queue has it, on failure it is freed here, so
// a caller must not touch it after the call.
s32 addToPubQueue(PubQueue &q, PubQueueEntry *entry, const char *fullWords, u32 fullLevel)
{
    if (q.queue == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:VORN pub queue is null.");
        freePubQueueEntry(entry);
        return -1;
    }
    if (CLUSTER_QUEUE_Add(q.queue, entry) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:Add operation to Vorn pub queue failed.");
        VORN_LOG(fullLevel, "%s", fullWords);
        freePubQueueEntry(entry);
        return -1;
    }
    sem_post(&q.sem);
    return 0;
}

// Unlike a publication entry, a refused context is not freed and stays the caller's.
s32 addToRetryQueue(RetryQueue &q, PubContext *context)
{
    if (q.queue == nullptr || context == nullptr) {
        VORN_LOG_ERR("VORN Check queue is null.");
        return -1;
    }
    u32 queued = 0;
    (void)CLUSTER_QUEUE_GET_NUM(q.queue, &queued);
    size_t held = 0;
    {
        std::lock_guard<std::mutex> g(q.heldLock);
        held = q.held.size();
    }
    // With a capacity of 4, 3 queued and 1 held, the context is refused although the queue alone
    // has a free place.
    if (queued + held >= q.capacity) {
        VORN_LOG_ERR("Add operation to Vorn Check queue failed %d.", CLUSTER_QUEUE_ERR_FULL);
        return -1;
    }
    s32 ret = CLUSTER_QUEUE_Add(q.queue, context);
    if (ret != 0) {
        VORN_LOG_ERR("Add operation to Vorn Check queue failed %d.", ret);
        return -1;
    }
    sem_post(&q.sem);
    return 0;
}

// A null queue is passed over but the held list is emptied either way, so this also works on a
// pair that was only partly made.
void destroyRetry(RetryQueue &q, const char *words)
{
    if (q.queue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(
            q.queue, [](void *c) { vornFreeContextOfPubAck(static_cast<PubContext *>(c)); }, VORN_LOG_MODULE);
        q.queue = nullptr;
        VORN_LOG_INFO("%s", words);
    }
    std::lock_guard<std::mutex> g(q.heldLock);
    for (PubContext *c : q.held) {
        vornFreeContextOfPubAck(c);
    }
    q.held.clear();
}
}  // namespace

void freePubQueueEntry(PubQueueEntry *entry)
{
    if (entry != nullptr) {
        freeVornMemSub(entry->data);
        freeVornMemSub(entry);
    }
}

// A failed lookup of the name or type answers false, so the database counts as a blocking one and
// its writes are still queued.
bool isUnBolckDbInPub(s32 dbId)
{
    char name[64] {};
    s32 ret = vornInstLookup().dbNameById(dbId, name, sizeof(name));
    if (ret != 0) {
        VORN_LOG_ERR("Get db name failed,dbid(%d),ret(%d).", dbId, ret);
        return false;
    }
    char type[64] {};
    ret = vornInstLookup().dbTypeByName(name, type, sizeof(type));
    if (ret != 0) {
        VORN_LOG_ERR("Get db(%d) type failed, dbName(%s), ret(%d).", dbId, name, ret);
        return false;
    }
    ret = vornStrncmp(type, "VARAZ", 32);
    if (ret == 0) {
        VORN_LOG_DBG("Db(%d) is match, dbtype(%s), ret(%d).", dbId, type, ret);
    } else {
        VORN_LOG_DBG("Db(%d) dbtype(%s) is no need to put unblock queue,ret(%d).", dbId, type, ret);
    }
    return ret == 0;
}

s32 vornputcontextToPubQueue(u32 dbId, u64 version, const void *data, u32 size)
{
    auto *entry = static_cast<PubQueueEntry *>(allocVornMem((s32)sizeof(PubQueueEntry)));
    if (entry == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Allocate memory for pubThreadpara failed.");
        return -1;
    }
    // An empty write or null data takes the same path as a failed allocation: -1, with nothing
    // queued. Otherwise the entry gets its own copy, and the caller keeps its buffer.
    void *copy = size == 0 || data == nullptr ? nullptr : allocVornMem((s32)size);
    if (copy == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Allocate memory for resData failed.");
        freeVornMemSub(entry);
        return -1;
    }
    memcpy(copy, data, size);
    entry->dbId = dbId;
    entry->dataLen = size;
    entry->logVersion = version;
    entry->data = copy;
    s32 ret;
    if (isUnBolckDbInPub((s32)dbId)) {
        VORN_LOG_DBG("Put unblock db(%d) in unblock queue.", (s32)dbId);
        ret = addPubContextToUnBlockPubQueue(entry);
    } else {
        VORN_LOG_DBG("Put block db(%d) in block queue.", (s32)dbId);
        ret = addPubContextToBlockPubQueue(entry);
    }
    // The failed add has already freed the entry and its copy; freeing them here would be a double
    // free.
    if (ret != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:Add operation to Vorn queue failed,dbid(%d).", (s32)dbId);
        return -1;
    }
    return 0;
}

s32 addPubContextToBlockPubQueue(PubQueueEntry *entry)
{
    return addToPubQueue(s_block, entry, "VORN_PUB_SERV:Add operation to Vorn queue failed.", DBG_LOG_INFO);
}

s32 addPubContextToUnBlockPubQueue(PubQueueEntry *entry)
{
    return addToPubQueue(s_unblock, entry, "VORN_PUB_SERV:Add operation to Vorn unblock queue failed.",
                         DBG_LOG_ERROR);
}

// Does not post the semaphore, so it wakes no consumer waiting in waitPubQueueSem. On failure the
// entry is not freed and stays the caller's.
s32 addPubContextToPubQueue(PubQueueEntry *entry) { return CLUSTER_QUEUE_Add(s_block.queue, entry) == 0 ? 0 : -1; }

s32 addPubContextToUnBlockQueue(PubQueueEntry *entry)
{
    return CLUSTER_QUEUE_Add(s_unblock.queue, entry) == 0 ? 0 : -1;
}

// Returns null when nothing is queued. A fetched entry is the caller's to release with
// freePubQueueEntry.
PubQueueEntry *fetchPubContextFromPubQueue()
{
    return static_cast<PubQueueEntry *>(CLUSTER_QUEUE_FetchNoWait(s_block.queue));
}

PubQueueEntry *fetchPubContextFromUnBlockPubQueue()
{
    return static_cast<PubQueueEntry *>(CLUSTER_QUEUE_FetchNoWait(s_unblock.queue));
}

void waitPubQueueSem() { waitSem(&s_block.sem); }
void waitUnBlockPubQueueSem() { waitSem(&s_unblock.sem); }

// The kernel session has a retry queue of its own, so retries of other sessions do not use up its
// room. A failure leaves the context with the caller.
s32 addContextToRetryPubQueue(PubContext *context)
{
    if (context == nullptr) {
        return -1;
    }
    s32 ret = context->sid == VORN_SUB_KERNEL_SID ? addContextToUnblockRetryPubQueue(context)
                                                  : addContextToBlockRetryPubQueue(context);
    if (ret != 0) {
        VORN_LOG_ERR("Add operation to Vorn Check queue failed %d.", ret);
    }
    return ret;
}

s32 addContextToBlockRetryPubQueue(PubContext *context) { return addToRetryQueue(s_retryBlock, context); }
s32 addContextToUnblockRetryPubQueue(PubContext *context) { return addToRetryQueue(s_retryUnblock, context); }

PubContext *fetchContextMgFromRetryPubQueue()
{
    return static_cast<PubContext *>(CLUSTER_QUEUE_FetchNoWait(s_retryBlock.queue));
}

PubContext *fetchContextMgFromUnblockRetryPubQueue()
{
    return static_cast<PubContext *>(CLUSTER_QUEUE_FetchNoWait(s_retryUnblock.queue));
}

PubContext *fetchDueRetryContext(u8 blocking)
{
    RetryQueue &q = retryQueue(blocking);
    u64 now = vornMonoMs();
    std::lock_guard<std::mutex> g(q.heldLock);
    // Whatever is newly queued joins the held-back list in arrival order, so
    // the contexts of one subscriber keep their order.
    while (auto *c = static_cast<PubContext *>(CLUSTER_QUEUE_FetchNoWait(q.queue))) {
        q.held.push_back(c);
    }
    // Takes the first due context in arrival order, not the one due earliest. At now = 1000 with
    // dueMs 1500, 900 and 800 in the list, the one of 900 is returned and the others stay.
    for (auto it = q.held.begin(); it != q.held.end(); ++it) {
        if ((*it)->dueMs <= now) {
            PubContext *c = *it;
            q.held.erase(it);
            return c;
        }
    }
    return nullptr;
}

// Sleeps until a context is added, the nearest held one falls due, or maxWaitMs has passed.
// fetchDueRetryContext does not lower the semaphore, so earlier posts can end the wait at once,
// and the caller must accept null from its next fetch.
void waitRetryQueue(u8 blocking, u32 maxWaitMs)
{
    RetryQueue &q = retryQueue(blocking);
    u64 waitMs = maxWaitMs;
    {
        std::lock_guard<std::mutex> g(q.heldLock);
        u64 now = vornMonoMs();
        for (PubContext *c : q.held) {
            u64 left = c->dueMs > now ? c->dueMs - now : 0;
            waitMs = left < waitMs ? left : waitMs;
        }
    }
    if (waitMs == 0) {
        return;
    }
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += (time_t)(waitMs / 1000);
    until.tv_nsec += (long)(waitMs % 1000) * 1000000L;
    // tv_nsec must stay below one second. Waiting 2500 ms from 10 s and 700000000 ns gives 12 s
    // and 1200000000 ns, which carries to 13 s and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(&q.sem, &until) != 0 && errno == EINTR) {
    }
}

// Counts contexts not yet due as well, so a depth above 0 does not mean fetchDueRetryContext will
// return one.
u32 retryQueueDepth(u8 blocking)
{
    RetryQueue &q = retryQueue(blocking);
    u32 queued = 0;
    (void)CLUSTER_QUEUE_GET_NUM(q.queue, &queued);
    std::lock_guard<std::mutex> g(q.heldLock);
    return queued + (u32)q.held.size();
}

s32 initServPubQueue()
{
    s_block.queue = CLUSTER_QUEUE_Create_Sub(VORN_PUB_QUEUE_SIZE, VORN_LOG_MODULE);
    if (s_block.queue == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Init pub queue failed.");
        return -1;
    }
    s_unblock.queue = CLUSTER_QUEUE_Create_Sub(VORN_PUB_QUEUE_SIZE, VORN_LOG_MODULE);
    if (s_unblock.queue == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Init unblock pub queue failed.");
        // The block queue is still empty, so no release function is passed. The pointer is cleared
        // so that addToPubQueue sees null instead of a destroyed queue.
        CLUSTER_QUEUE_Destroy_Sub(s_block.queue, nullptr, VORN_LOG_MODULE);
        s_block.queue = nullptr;
        return -1;
    }
    initSemOnce(s_block.sem, s_block.semReady);
    initSemOnce(s_unblock.sem, s_unblock.semReady);
    return 0;
}

s32 exitServPubQueue()
{
    struct Row {
        PubQueue *q;
        const char *words;
    } rows[] = {{&s_block, "VORN_PUB_SERV:Exit vorn pub queue."},
                {&s_unblock, "VORN_PUB_SERV:Exit vorn unblock pub queue."}};
    for (Row &r : rows) {
        if (r.q->queue != nullptr) {
            // Entries still queued own their data: release them with the queue.
            CLUSTER_QUEUE_Destroy_Sub(
                r.q->queue, [](void *e) { freePubQueueEntry(static_cast<PubQueueEntry *>(e)); }, VORN_LOG_MODULE);
            // Cleared so that a second exit passes this queue over.
            r.q->queue = nullptr;
            VORN_LOG_INFO("%s", r.words);
        }
    }
    return 0;
}

s32 initServRetryPubQueue()
{
    s_retryBlock.queue = CLUSTER_QUEUE_Create_Sub(VORN_RETRY_PUB_QUEUE_SIZE, VORN_LOG_MODULE);
    s_retryUnblock.queue = CLUSTER_QUEUE_Create_Sub(VORN_UNBLOCK_RETRY_PUB_QUEUE_SIZE, VORN_LOG_MODULE);
    // Either failure undoes both, since destroyRetry skips the queue that was not made.
    if (s_retryBlock.queue == nullptr || s_retryUnblock.queue == nullptr) {
        VORN_LOG_ERR("Init Check queue failed.");
        destroyRetry(s_retryBlock, "Exit vorn Check queue.");
        destroyRetry(s_retryUnblock, "Exit vorn unblock retry pub queue.");
        return -1;
    }
    s_retryBlock.capacity = VORN_RETRY_PUB_QUEUE_SIZE;
    s_retryUnblock.capacity = VORN_UNBLOCK_RETRY_PUB_QUEUE_SIZE;
    initSemOnce(s_retryBlock.sem, s_retryBlock.semReady);
    initSemOnce(s_retryUnblock.sem, s_retryUnblock.semReady);
    return 0;
}

s32 exitServRetryPubQueue()
{
    destroyRetry(s_retryBlock, "Exit vorn Check queue.");
    destroyRetry(s_retryUnblock, "Exit vorn unblock retry pub queue.");
    return 0;
}
