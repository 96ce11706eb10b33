#include "server/replication/resolution_queue.h"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {

// A bounded queue for many producers and one consumer; the condition
// variable plays the counting semaphore. The consumer waits only when it
// found the queue empty, so only the value that ends an empty spell wakes
// it: an instance thread handing over a batch does not wake it per value.
struct ResolutionQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<VornResolution *> items;
};

// Guards the existence of the queues: shared by those who add and take,
// exclusive only to create and destroy them.
std::shared_mutex s_queueLock;
std::array<ResolutionQueue *, VORN_RESOLUTION_QUEUE_NUM> s_queues{};

}  // namespace

s32 startResolutionHandleModule();
void stopResolutionHandleModule();

u32 resolutionQueueOf(s32 paxosInstId) { return static_cast<u32>(paxosInstId) % VORN_RESOLUTION_QUEUE_NUM; }

s32 initResolutionQueue()
{
    std::unique_lock<std::shared_mutex> guard(s_queueLock);
    for (ResolutionQueue *&q : s_queues) {
        if (q == nullptr) {
            q = new (std::nothrow) ResolutionQueue();
        }
        if (q == nullptr) {
            VORN_LOG_ERR("vorn server init resolution queue fail.");
            return -1;
        }
    }
    return 0;
}

void clearResolutionQueue()
{
    std::unique_lock<std::shared_mutex> guard(s_queueLock);
    bool any = false;
    for (ResolutionQueue *&q : s_queues) {
        if (q == nullptr) {
            continue;
        }
        for (VornResolution *r : q->items) {
            dropResolution(r);
        }
        delete q;
        q = nullptr;
        any = true;
    }
    if (any) {
        VORN_LOG_WARN("Exit vorn resolution queue.");
    }
}

s32 initResolutionHandler()
{
    if (initResolutionQueue() != 0) {
        VORN_LOG_ERR("start resolution queue failed.");
        clearResolutionQueue();
        return -1;
    }
    if (startResolutionHandleModule() != 0) {
        VORN_LOG_ERR("start resolution handle module failed.");
        (void)exitResolutionHandler();
        return -1;
    }
    return 0;
}

s32 exitResolutionHandler()
{
    stopResolutionHandleModule();
    clearResolutionQueue();
    return 0;
}

s32 addResolutionToQueue(VornResolution *resolution)
{
    std::shared_lock<std::shared_mutex> guard(s_queueLock);
    ResolutionQueue *q = s_queues[resolutionQueueOf(resolution->paxosInstId)];
    if (q == nullptr) {
        VORN_LOG_ERR("VORN resolution queue is null.");
        return -1;
    }
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> items(q->lock);
        if (q->items.size() >= VORN_RESOLUTION_QUEUE_SIZE) {
            VORN_LOG_ERR("Add operation to Vorn resolution queue failed.");
            return -1;
        }
        wasEmpty = q->items.empty();
        q->items.push_back(resolution);
    }
    if (wasEmpty) {
        q->ready.notify_one();
    }
    return 0;
}

VornResolution *fetchResolution(u32 queue, u32 waitMs)
{
    std::shared_lock<std::shared_mutex> guard(s_queueLock);
    ResolutionQueue *q = queue < VORN_RESOLUTION_QUEUE_NUM ? s_queues[queue] : nullptr;
    if (q == nullptr) {
        return nullptr;
    }
    std::unique_lock<std::mutex> items(q->lock);
    guard.unlock();
    // The queue lives until exitResolutionHandler, which first stops the
    // threads that fetch.
    q->ready.wait_for(items, std::chrono::milliseconds(waitMs), [q] { return !q->items.empty(); });
    if (q->items.empty()) {
        return nullptr;
    }
    VornResolution *r = q->items.front();
    q->items.pop_front();
    return r;
}

void freeResolution(VornResolution *resolution) { free(resolution); }

void dropResolution(VornResolution *resolution)
{
    if (resolution == nullptr) {
        return;
    }
    freeArchiveObj(resolution->archive);
    freeArchiveObj(resolution->proposalArchive);
    if (resolution->msg != nullptr) {
        freeRemoteProcessMsg(resolution->msg);
    }
    freeResolution(resolution);
}
