#include "server/replication/resolution_queue.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {

// A bounded queue for many producers and one consumer; the condition
// variable plays the counting semaphore.
struct ResolutionQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<VornResolution *> items;
};

std::mutex s_queueLock;  // guards the existence of the queue
ResolutionQueue *s_queue = nullptr;

}  // namespace

s32 startResolutionHandleModule();
void stopResolutionHandleModule();

s32 initResolutionQueue()
{
    std::lock_guard<std::mutex> guard(s_queueLock);
    if (s_queue == nullptr) {
        s_queue = new (std::nothrow) ResolutionQueue();
    }
    if (s_queue == nullptr) {
        VORN_LOG_ERR("vorn server init resolution queue fail.");
        return -1;
    }
    return 0;
}

void clearResolutionQueue()
{
    std::lock_guard<std::mutex> guard(s_queueLock);
    if (s_queue != nullptr) {
        for (VornResolution *r : s_queue->items) {
            dropResolution(r);
        }
        delete s_queue;
        s_queue = nullptr;
        VORN_LOG_WARN("Exit vorn resolution queue.");
    }
}

s32 initResolutionHandler()
{
    if (initResolutionQueue() != 0) {
        VORN_LOG_ERR("start resolution queue failed.");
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
    std::lock_guard<std::mutex> guard(s_queueLock);
    if (s_queue == nullptr) {
        VORN_LOG_ERR("VORN resolution queue is null.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> items(s_queue->lock);
        if (s_queue->items.size() >= VORN_RESOLUTION_QUEUE_SIZE) {
            VORN_LOG_ERR("Add operation to Vorn resolution queue failed.");
            return -1;
        }
        s_queue->items.push_back(resolution);
    }
    s_queue->ready.notify_one();
    return 0;
}

VornResolution *fetchResolution(u32 waitMs)
{
    std::unique_lock<std::mutex> guard(s_queueLock);
    if (s_queue == nullptr) {
        return nullptr;
    }
    ResolutionQueue *q = s_queue;
    std::unique_lock<std::mutex> items(q->lock);
    guard.unlock();
    // The queue lives until exitResolutionHandler, which first stops the
    // thread that fetches.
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
