#include "server/proto/proto_seam.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<VornMonoClockFn> s_monoClock{nullptr};
std::atomic<VornSleepTicksFn> s_sleepTicks{nullptr};
std::atomic<VornLogHookFn> s_logHook{nullptr};
}  // namespace

u64 vornSeamMonoNs()
{
    VornMonoClockFn fn = s_monoClock.load();
    if (fn != nullptr) {
        return fn();
    }
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

void vornSeamSleepTicks(u32 ticks)
{
    VornSleepTicksFn fn = s_sleepTicks.load();
    if (fn != nullptr) {
        fn(ticks);
        return;
    }
    struct timespec ts {};
    ts.tv_sec = ticks / 100;
    ts.tv_nsec = (long)(ticks % 100) * 10000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void setVornSeamClock(VornMonoClockFn mono, VornSleepTicksFn sleepTicks)
{
    s_monoClock.store(mono);
    s_sleepTicks.store(sleepTicks);
}

void setVornSeamLogHook(VornLogHookFn hook) { s_logHook.store(hook); }
VornLogHookFn getVornSeamLogHook() { return s_logHook.load(); }
