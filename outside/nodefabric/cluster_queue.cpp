// Bounded pointer queues: a ring allocated once at creation, so adding and
// fetching never allocate; one mutex per queue.
#include "outside/nodefabric/cluster_queue.h"

#include <memory>
#include <mutex>
#include <new>

// The next free slot is not stored: it is (head + count) % capacity. With capacity 3, head 2 and
// count 2, the items lie in slots 2 and 0 and the next one goes to slot 1. Because count is kept,
// a full ring and an empty one differ even though head can be the same.
struct tagCLUSTER_QUEUE_S {
    std::mutex mutex;
    std::unique_ptr<void *[]> slots;
    u32 capacity = 0;
    u32 head = 0;   // oldest item
    u32 count = 0;
    u32 moduleId = 0;
};

extern "C" {

CLUSTER_QUEUE_S *CLUSTER_QUEUE_Create_Sub(u32 capacity, u32 moduleId) {
    if (capacity == 0 || capacity > CLUSTER_QUEUE_MAX_CAPACITY) {
        return nullptr;
    }
    // Both allocations use nothrow so that running out of memory becomes a null result. Until
    // release(), q owns the structure, so a failed slot allocation frees it on return.
    std::unique_ptr<CLUSTER_QUEUE_S> q(new (std::nothrow) CLUSTER_QUEUE_S);
    if (!q) {
        return nullptr;
    }
    q->slots.reset(new (std::nothrow) void *[capacity]);
    if (!q->slots) {
        return nullptr;
    }
    q->capacity = capacity;
    q->moduleId = moduleId;
    return q.release();
}

void CLUSTER_QUEUE_Destroy_Sub(CLUSTER_QUEUE_S *queue, CLUSTER_QUEUE_FREE_FUNC freeFunc, u32 moduleId) {
    (void)moduleId;
    if (queue == nullptr) {
        return;
    }
    {
        // freeFunc runs under this lock, and std::mutex is not recursive, so it must not call back
        // into the queue.
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (u32 i = 0; i < queue->count && freeFunc != nullptr; ++i) {
            freeFunc(queue->slots[(queue->head + i) % queue->capacity]);
        }
        queue->count = 0;
    }
    // The inner block has already unlocked the mutex, which must not be held when it is destroyed.
    // No other thread may still use or wait for the queue here.
    delete queue;
}

s32 CLUSTER_QUEUE_Add(CLUSTER_QUEUE_S *queue, void *item) {
    if (queue == nullptr || item == nullptr) {
        return CLUSTER_QUEUE_ERR_INVALID;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->count == queue->capacity) {
        return CLUSTER_QUEUE_ERR_FULL;
    }
    queue->slots[(queue->head + queue->count) % queue->capacity] = item;
    ++queue->count;
    return 0;
}

void *CLUSTER_QUEUE_FetchNoWait(CLUSTER_QUEUE_S *queue) {
    if (queue == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->count == 0) {
        return nullptr;
    }
    void *item = queue->slots[queue->head];
    queue->head = (queue->head + 1) % queue->capacity;
    --queue->count;
    return item;
}

s32 CLUSTER_QUEUE_GET_NUM(CLUSTER_QUEUE_S *queue, u32 *num) {
    if (queue == nullptr || num == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    *num = queue->count;
    return 0;
}

s32 CLUSTER_QUEUE_GET_UTILL(CLUSTER_QUEUE_S *queue, u32 *percent) {
    if (queue == nullptr || percent == nullptr) {
        return -1;
    }
    // Creation refuses capacity 0, so the division is defined.
    std::lock_guard<std::mutex> lock(queue->mutex);
    *percent = static_cast<u32>(static_cast<u64>(queue->count) * 100 / queue->capacity);
    return 0;
}

bool CLUSTER_QUEUE_FULL(CLUSTER_QUEUE_S *queue) {
    if (queue == nullptr) {
        return true;
    }
    // The answer can be outdated once the lock is released, so Add makes its own check.
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->count == queue->capacity;
}

s32 CLUSTER_QUEUE_Walk(CLUSTER_QUEUE_S *queue, CLUSTER_QUEUE_WALK_FUNC walkFunc, void *param) {
    if (queue == nullptr || walkFunc == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    for (u32 i = 0; i < queue->count; ++i) {
        s32 r = walkFunc(queue->slots[(queue->head + i) % queue->capacity], param);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

}  // extern "C"
