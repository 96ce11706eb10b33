/*
 * Runs the jobs on the calling thread plus up to width - 1 helpers, all claiming indexes from one
 * atomic counter in a batch on the caller's stack.
 */
#include "server/storage/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace {

struct Batch {
    const std::vector<std::function<s32()>> &jobs;
    std::atomic<size_t> next {0};
    std::atomic<s32> result {0};
    std::mutex lock;
    std::condition_variable done;
    u32 running = 0;

    explicit Batch(const std::vector<std::function<s32()>> &j) : jobs(j) {}

    void work()
    {
        // Each fetch_add gives an index to one thread only; a failing job sets the result but does
        // not stop the rest.
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (jobs[i]() != 0) {
                result.store(-1);
            }
        }
    }
    // The last touch of the batch by a helper thread is under the lock, so
    // the caller cannot leave (and free it) before the helper is done.
    static void *helper(void *arg)
    {
        auto *b = static_cast<Batch *>(arg);
        b->work();
        std::lock_guard<std::mutex> guard(b->lock);
        b->running--;
        b->done.notify_all();
        return nullptr;
    }
};

}  // namespace

s32 runSideBySide(const std::vector<std::function<s32()>> &jobs, u32 width)
{
    Batch b(jobs);
    // The caller counts as one: 7 jobs at width 3 start two helpers, while width 0 or an empty
    // list starts none.
    u32 helpers = static_cast<u32>(std::min<size_t>(jobs.size(), std::max<u32>(width, 1)));
    for (u32 i = 1; i < helpers; i++) {
        {
            std::lock_guard<std::mutex> guard(b.lock);
            // Counted before the thread exists, so the final wait cannot see zero while a helper
            // has yet to run.
            b.running++;
        }
        if (ZULT_CreateThread(Batch::helper, &b, nullptr) != 0) {
            std::lock_guard<std::mutex> guard(b.lock);
            b.running--;
            break;
        }
    }
    b.work();
    std::unique_lock<std::mutex> guard(b.lock);
    b.done.wait(guard, [&b] { return b.running == 0; });
    return b.result.load();
}
