// Slow timers: one detached thread serves every timer of the process. It
// sleeps until the earliest deadline (at most 100 ms at a time, so a
// replaced clock is also followed) and runs expired callbacks without the
// lock held, so a callback may start or stop timers.
#include "outside/nodefabric/slow_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "outside/nodefabric/slow_timer_seam.h"

namespace {

struct Timer {
    u64 dueMs;
    CLUSTER_SLOWTIMER_FUNC func;
    void *arg;
};

u64 realNowMs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

std::atomic<u64 (*)()> s_slowTimerClock{realNowMs};

struct Service {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<u32, Timer> pending;  // by id
    u32 lastId = 0;
    bool threadStarted = false;
};

// Never destroyed: the timer thread may outlive static destruction.
Service &service() {
    static Service *s = new Service;
    return *s;
}

u64 nowMs() {
    return s_slowTimerClock.load()();
}

void timerThread() {
    Service &s = service();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        u64 now = nowMs();
        auto due = s.pending.end();
        for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
            if (due == s.pending.end() || it->second.dueMs < due->second.dueMs) {
                due = it;
            }
        }
        if (due != s.pending.end() && due->second.dueMs <= now) {
            u32 id = due->first;
            Timer t = due->second;
            s.pending.erase(due);  // from here a stop finds nothing: one shot only
            lock.unlock();
            t.func(t.arg, id);
            lock.lock();
            continue;
        }
        auto wait = std::chrono::milliseconds(100);
        if (due != s.pending.end() && due->second.dueMs - now < 100) {
            wait = std::chrono::milliseconds(due->second.dueMs - now);
        }
        s.wake.wait_for(lock, wait);
    }
}

// A free id: increasing, skipping the invalid id and ids still pending.
u32 nextId(Service &s) {
    do {
        ++s.lastId;
    } while (s.lastId == CLUSTER_SLOWTIMER_INVALID_ID || s.lastId == 0 || s.pending.count(s.lastId) != 0);
    return s.lastId;
}

}  // namespace

void slowTimerSetClockForTest(u64 (*clock)()) {
    s_slowTimerClock.store(clock != nullptr ? clock : realNowMs);
    slowTimerWakeForTest();
}

void slowTimerWakeForTest() {
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wake.notify_all();
}

extern "C" {

u32 CLUSTER_SLOWTIMER_StartTimer(u32 seconds, CLUSTER_SLOWTIMER_FUNC func, void *arg) {
    if (func == nullptr) {
        return CLUSTER_SLOWTIMER_INVALID_ID;
    }
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pending.size() >= CLUSTER_SLOWTIMER_MAX_TIMERS) {
        return CLUSTER_SLOWTIMER_INVALID_ID;
    }
    if (!s.threadStarted) {
        try {
            std::thread(timerThread).detach();
        } catch (const std::system_error &) {
            return CLUSTER_SLOWTIMER_INVALID_ID;
        }
        s.threadStarted = true;
    }
    u32 id = nextId(s);
    try {
        s.pending.emplace(id, Timer{nowMs() + static_cast<u64>(seconds) * 1000, func, arg});
    } catch (const std::bad_alloc &) {
        return CLUSTER_SLOWTIMER_INVALID_ID;
    }
    s.wake.notify_all();
    return id;
}

s32 CLUSTER_SLOWTIMER_StopTimer(u32 timerId) {
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pending.erase(timerId) == 1 ? 0 : -1;
}

}  // extern "C"
