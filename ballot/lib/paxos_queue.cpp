/*
 * A bounded first-in, first-out queue of untyped pointers, kept in a ring under one mutex.
 * Elements enter at iHead, the next slot to write, and leave from iTail, the oldest; the two are
 * equal when the queue is empty. Each operation checks the handle's magic number before it locks.
 * Callbacks run with the mutex held, so they must not call back into the same queue and should be
 * brief.
 */
#include "ballot/lib/paxos_queue.h"

#include <cstdlib>

#include "ballot/store/paxos_db_log.h"

namespace {

bool queueValid(void *pQueue)
{
    if (pQueue == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Queue is null.");
        return false;
    }
    if (static_cast<PAXOS_QUEUE_INFO_S *>(pQueue)->uiMagic != PAXOS_QUEUE_MAGIC) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Queue is invalid.");
        return false;
    }
    return true;
}

// iMax counts slots, not elements: in a queue made for 3 it is 4, and slot 3 is followed by slot
// 0.
int32_t nextSlot(const PAXOS_QUEUE_INFO_S *q, int32_t i)
{
    return (i + 1) % q->iMax;
}

// Holds the queue's mutex for the whole of an operation, callbacks included.
class QueueLock {
public:
    explicit QueueLock(PAXOS_QUEUE_INFO_S *q) : q_(q) { pthread_mutex_lock(&q_->lock); }
    ~QueueLock() { pthread_mutex_unlock(&q_->lock); }
    // A copy would unlock the mutex a second time.
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

private:
    PAXOS_QUEUE_INFO_S *q_;
};

// The caller holds the lock and has checked that the queue is not empty.
void *takeOldest(PAXOS_QUEUE_INFO_S *q)
{
    void *data = q->ppDatas[q->iTail];
    q->ppDatas[q->iTail] = nullptr;
    q->iTail = nextSlot(q, q->iTail);
    q->iElementNum--;
    return data;
}

}  // namespace

extern "C" void *paxosQueueCreate(int32_t iMax)
{
    if (iMax <= 0) {
        return nullptr;
    }
    // One slot always stays empty, so a full ring differs from an empty one. A queue for 3 has 4
    // slots, and is full when the slot after iHead is iTail.
    size_t slots = static_cast<size_t>(iMax) + 1;
    // Header and slots share one block, so a single free releases both. The zeroed block starts
    // with head, tail and count at 0.
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(calloc(1, sizeof(PAXOS_QUEUE_INFO_S) + slots * sizeof(void *)));
    if (q == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&q->lock, nullptr);
    q->uiMagic = PAXOS_QUEUE_MAGIC;
    q->iMax = iMax + 1;
    return q;
}

// On any result but 0 the pointer was not stored and still belongs to the caller. Null is refused
// because paxosQueueFetch returns null for an empty queue.
extern "C" int32_t paxosQueueAdd(void *pQueue, void *pData)
{
    if (pData == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not add data because of null data.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not add data because of invalid queue.");
        return PAXOS_ERROR_INVALID_QUEUE;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    if (nextSlot(q, q->iHead) == q->iTail) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Queue is full.");
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Can not add data because of full queue.");
        return PAXOS_ERROR_QUEUE_FULL;
    }
    q->ppDatas[q->iHead] = pData;
    q->iHead = nextSlot(q, q->iHead);
    q->iElementNum++;
    return 0;
}

// Null means an empty queue or an invalid one; only the invalid one is logged. The element
// returned is the caller's to release.
extern "C" void *paxosQueueFetch(void *pQueue)
{
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not fetch data from queue because of invalid queue.");
        return nullptr;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    if (q->iHead == q->iTail) {
        return nullptr;
    }
    return takeOldest(q);
}

extern "C" int32_t paxosQueueGetElementNum(void *pQueue)
{
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not calculate queue length because of invalid queue.");
        // Negative, so an invalid queue is not taken for an empty one.
        return -1;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    return q->iElementNum;
}

// Visits from oldest to newest and removes nothing. The first non-zero result of the callback ends
// the walk and is returned.
extern "C" int32_t paxosQueueWalk(void *pQueue, int32_t (*pfnWalkProc)(void *data, void *param), void *pParam)
{
    if (pfnWalkProc == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not traverse queue because of null access callback.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not traverse queue because of invalid queue.");
        return PAXOS_ERROR_INVALID_QUEUE;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    if (q->iHead == q->iTail) {
        PAXOS_DB_LOG(DBG_LOG_DEBUG, "No need to traverse queue because of empty queue.");
        return 0;
    }
    for (int32_t i = q->iTail; i != q->iHead; i = nextSlot(q, i)) {
        int32_t ret = pfnWalkProc(q->ppDatas[i], pParam);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Visits at most num elements, oldest first, and leaves them queued; a num of 0 or less visits
// none and returns 0.
extern "C" int32_t paxosQueueGetElems(void *pQueue, int32_t num, int32_t (*visitCallback)(void *data, void *param),
                                      void *pParam)
{
    if (visitCallback == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not access data from queue because of null access callback.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not access data from queue because of invalid queue.");
        return PAXOS_ERROR_INVALID_QUEUE;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    int32_t visited = 0;
    for (int32_t i = q->iTail; i != q->iHead && visited < num; i = nextSlot(q, i), visited++) {
        int32_t ret = visitCallback(q->ppDatas[i], pParam);
        // The callback's way to stop early with success, where other non-zero values are passed on
        // as errors.
        if (ret == PAXOS_BATCH_END) {
            return 0;
        }
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Shows the callback each oldest element and removes it only if the callback accepts it with 0. A
// refusal is not reported: the result is still 0, so the callback must record through pParam what
// it took.
extern "C" int32_t paxosQueueRemoveElems(void *pQueue, uint32_t num,
                                         int32_t (*visitCallback)(void *data, void *param), void *pParam)
{
    if (visitCallback == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not fetch data from queue because of null fetch callback.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not fetch data from queue because of invalid queue.");
        return PAXOS_ERROR_INVALID_QUEUE;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    if (q->iHead == q->iTail) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not fetch data from queue because of empty queue.");
        return PAXOS_QUEUE_EMPTY;
    }
    // With A, B and C queued, num 5 and a callback that refuses C, A and B are removed and C stays
    // the oldest.
    for (uint32_t visited = 0; visited < num && q->iHead != q->iTail; visited++) {
        if (visitCallback(q->ppDatas[q->iTail], pParam) != 0) {
            break;
        }
        (void)takeOldest(q);
    }
    return 0;
}

extern "C" int32_t paxosQueueClear(void *pQueue, void (*visitCallback)(void *data))
{
    if (visitCallback == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not clear data from queue because of null clear callback.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Can not clear data from queue because of invalid queue.");
        return PAXOS_ERROR_INVALID_QUEUE;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    QueueLock lock(q);
    while (q->iHead != q->iTail) {
        // The element is already out of the queue when the callback gets it, so the callback must
        // release it or keep it.
        visitCallback(takeOldest(q));
    }
    return 0;
}

// No other thread may still be using the queue, since its mutex and memory are gone on return.
extern "C" void paxosQueueDestroy(void *pQueue, void (*pfnFree)(void *data))
{
    if (!queueValid(pQueue)) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Can not destroy queue because of invalid queue.");
        return;
    }
    auto *q = static_cast<PAXOS_QUEUE_INFO_S *>(pQueue);
    // Locked by hand, because a QueueLock would unlock at the end of the scope, after the queue is
    // freed.
    pthread_mutex_lock(&q->lock);
    q->uiMagic = 0;
    while (q->iHead != q->iTail) {
        void *data = takeOldest(q);
        // Without a release function the pointers are just dropped, and their owner must free them
        // by other means.
        if (pfnFree != nullptr) {
            pfnFree(data);
        }
    }
    // Unlocked first, as destroying a locked mutex is undefined.
    pthread_mutex_unlock(&q->lock);
    pthread_mutex_destroy(&q->lock);
    free(q);
}
