/*
 * Hands one result from a callback to a waiter through a heap record that starts with two holds.
 * Post and wait each drop one, cancel drops both, and the last drop deletes the record.
 */
#include "server/replication/paxos_sync_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "server/proto/vorn_log.h"

struct PaxosSyncWait {
    std::mutex lock;
    std::condition_variable posted;
    bool done = false;
    s32 result = -1;
    std::atomic<u32> holders{2};
};

namespace {
std::atomic<u32> s_limitMs{0};

void letGo(PaxosSyncWait *wait)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last hold.
    if (wait->holders.fetch_sub(1) == 1) {
        delete wait;
    }
}
}  // namespace

void setPaxosSyncWaitLimitMs(u32 limitMs) { s_limitMs = limitMs; }

u32 paxosSyncWaitLimitMs(u32 defaultMs)
{
    u32 limit = s_limitMs.load();
    return limit != 0 ? limit : defaultMs;
}

PaxosSyncWait *allocPaxosSyncWait() { return new (std::nothrow) PaxosSyncWait(); }

void cancelPaxosSyncWait(PaxosSyncWait *wait)
{
    letGo(wait);
    letGo(wait);
}

void postPaxosSyncWait(PaxosSyncWait *wait, s32 result)
{
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->result = result;
        wait->done = true;
    }
    wait->posted.notify_all();
    letGo(wait);
}

s32 waitPaxosSyncWait(PaxosSyncWait *wait, u32 limitMs)
{
    s32 result = -1;
    {
        std::unique_lock<std::mutex> guard(wait->lock);
        // Testing done makes an answer posted before the wait return at once and keeps spurious
        // wakeups from ending it.
        if (wait->posted.wait_for(guard, std::chrono::milliseconds(limitMs), [wait] { return wait->done; })) {
            result = wait->result;
        } else {
            VORN_LOG_ERR("wait paxos result time out(%u ms).", limitMs);
        }
    }
    // The guard's scope has closed by now, because letGo may delete the mutex it held.
    letGo(wait);
    return result;
}
