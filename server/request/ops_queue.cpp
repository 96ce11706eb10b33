/*
 * Holds operations in a fixed ring under one mutex: they are added at the tail and can be read or
 * taken at either end. The head is the oldest record, the tail the next free slot, and the two are
 * equal when the ring is empty. A record belongs to the queue from a successful add until it is
 * fetched; reading leaves it there, and destroying the queue frees whatever remains.
 */
#include "server/request/ops_queue.h"

#include <new>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

namespace {

bool valid(const OpsQueue *queue) { return queue != nullptr && queue->magic == VORN_OPS_QUEUE_MAGIC; }

// Slot 0 is treated apart because subtracting 1 from an unsigned 0 would wrap to a huge index; it
// steps back to slot 20000 instead.
u32 before(u32 slot) { return slot == 0 ? VORN_OPS_QUEUE_SIZE - 1 : slot - 1; }

// Reads or takes one end of the queue under its mutex.
OpsInfo *accessEnd(OpsQueue *queue, bool newest, bool take)
{
    if (!valid(queue)) {
        VORN_LOG_WARN("The ops queue is invalid.");
        return nullptr;
    }
    pthread_mutex_lock(&queue->mutex);
    OpsInfo *op = nullptr;
    if (queue->head != queue->tail) {
        u32 slot = newest ? before(queue->tail) : queue->head;
        op = queue->slots[slot];
        if (take) {
            queue->slots[slot] = nullptr;
            if (newest) {
                // The tail moves back onto the slot just emptied, so the next add reuses it.
                queue->tail = slot;
            } else {
                queue->head = (queue->head + 1) % VORN_OPS_QUEUE_SIZE;
            }
        }
    }
    pthread_mutex_unlock(&queue->mutex);
    // Only the newest end logs an empty queue; at the oldest end null is returned silently.
    if (op == nullptr && newest) {
        if (take) {
            VORN_LOG_ERR("The ops queue is empty.");
        } else {
            VORN_LOG_DBG("The ops queue is empty.");
        }
    }
    return op;
}

}  // namespace

OpsQueue *createOpsQueue()
{
    auto *queue = new (std::nothrow) OpsQueue{};
    if (queue == nullptr) {
        VORN_LOG_ERR("Allocate memory for ops_queue failed.");
        return nullptr;
    }
    pthread_mutex_init(&queue->mutex, nullptr);
    pthread_mutex_lock(&queue->mutex);
    queue->tail = 0;
    queue->head = 0;
    queue->size = VORN_OPS_QUEUE_SIZE;
    queue->magic = VORN_OPS_QUEUE_MAGIC;
    pthread_mutex_unlock(&queue->mutex);
    return queue;
}

void destoryOpsQueue(OpsQueue *queue)
{
    if (!valid(queue)) {
        return;
    }
    pthread_mutex_lock(&queue->mutex);
    queue->magic = 0;
    for (u32 slot = queue->head; slot != queue->tail; slot = (slot + 1) % VORN_OPS_QUEUE_SIZE) {
        freeOpsInfo(queue->slots[slot]);
    }
    pthread_mutex_unlock(&queue->mutex);
    pthread_mutex_destroy(&queue->mutex);
    delete queue;
}

s32 addOpToOpsQueue(OpsQueue *queue, OpsInfo *op)
{
    if (!valid(queue) || op == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&queue->mutex);
    // One slot stays unused so that a full ring differs from an empty one: with head 0 and tail
    // 20000, (20000 + 1) % 20001 is 0, which counts as full.
    if ((queue->tail + 1) % VORN_OPS_QUEUE_SIZE == queue->head) {
        pthread_mutex_unlock(&queue->mutex);
        VORN_LOG_ERR("The ops queue is full.");
        return VORN_ERR_IN_PROCESS;
    }
    queue->slots[queue->tail] = op;
    queue->tail = (queue->tail + 1) % VORN_OPS_QUEUE_SIZE;
    pthread_mutex_unlock(&queue->mutex);
    return 0;
}

OpsInfo *fetchFirstOpFromOpsQueue(OpsQueue *queue) { return accessEnd(queue, false, true); }
OpsInfo *readFirstOpFromOpsQueue(OpsQueue *queue) { return accessEnd(queue, false, false); }
OpsInfo *fetchLastOpFromOpsQueue(OpsQueue *queue) { return accessEnd(queue, true, true); }
OpsInfo *readLastOpFromOpsQueue(OpsQueue *queue) { return accessEnd(queue, true, false); }

s32 countOpsQueue(OpsQueue *queue, u32 *count)
{
    if (!valid(queue) || count == nullptr) {
        return -1;
    }
    // Adding the ring size first keeps the unsigned difference from going below zero once the tail
    // has wrapped: head 20000 and tail 2 give 20003 - 20000 = 3.
    pthread_mutex_lock(&queue->mutex);
    *count = (queue->tail + VORN_OPS_QUEUE_SIZE - queue->head) % VORN_OPS_QUEUE_SIZE;
    pthread_mutex_unlock(&queue->mutex);
    return 0;
}

// On a null return the data has not been released and stays with the caller.
OpsInfo *createOpsInfo(u64 opCode, u64 serialNum, u32 schemaVersion, s32 dbId, void *data, void (*freeData)(void *))
{
    auto *op = new (std::nothrow) OpsInfo{};
    if (op == nullptr) {
        return nullptr;
    }
    *op = OpsInfo{opCode, serialNum, schemaVersion, dbId, data, freeData};
    return op;
}

void freeOpsInfo(OpsInfo *op)
{
    if (op == nullptr) {
        return;
    }
    if (op->freeData != nullptr && op->data != nullptr) {
        op->freeData(op->data);
    }
    delete op;
}
