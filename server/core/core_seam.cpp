#include "server/core/core_seam.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace {
std::atomic<VornMonoClockFn> s_monoClock{nullptr};
std::atomic<VornSleepTicksFn> s_sleepTicks{nullptr};
std::atomic<VornStatvfsFn> s_statvfs{nullptr};
std::atomic<VornLogHookFn> s_logHook{nullptr};
std::mutex s_rootLock;
std::string s_pathRoot;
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

std::string vornSeamPath(const char *fixedPath)
{
    std::lock_guard<std::mutex> guard(s_rootLock);
    return s_pathRoot + (fixedPath == nullptr ? "" : fixedPath);
}

int vornSeamStatvfs(const char *path, struct statvfs *out)
{
    VornStatvfsFn fn = s_statvfs.load();
    if (fn != nullptr) {
        return fn(path, out);
    }
    return statvfs(path, out);
}

void setVornSeamClock(VornMonoClockFn mono, VornSleepTicksFn sleepTicks)
{
    s_monoClock.store(mono);
    s_sleepTicks.store(sleepTicks);
}

void setVornSeamPathRoot(const char *root)
{
    std::lock_guard<std::mutex> guard(s_rootLock);
    s_pathRoot = root == nullptr ? "" : root;
}

void setVornSeamStatvfs(VornStatvfsFn fn) { s_statvfs.store(fn); }
void setVornSeamLogHook(VornLogHookFn hook) { s_logHook.store(hook); }
VornLogHookFn getVornSeamLogHook() { return s_logHook.load(); }
