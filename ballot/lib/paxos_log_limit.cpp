/*
 * Decides whether a rate-limited log site may write now. Each call reads the clock, refills the
 * site's bucket under its mutex, then either spends the cost of a line or counts a dropped one.
 */
#include "ballot/lib/paxos_log_limit.h"

#include <time.h>

#include <atomic>

#include "ballot/lib/paxos_log_limit_seam.h"

namespace {

std::atomic<PaxosLogLimitClock> s_clock{nullptr};

uint64_t nowSeconds()
{
    // Loaded once, so the pointer tested is the one called even if a test swaps it meanwhile.
    PaxosLogLimitClock c = s_clock.load();
    if (c != nullptr) {
        return c();
    }
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace

void paxosLogLimitSeamSetClock(PaxosLogLimitClock clock)
{
    s_clock.store(clock);
}

bool paxosLogBucketAllow(PaxosLogBucket *bucket, uint32_t cap, uint32_t level, const char *function, int line)
{
    uint64_t now = nowSeconds();
    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(bucket->lock);
        // A site starts with a full bucket, so its first line is written.
        if (!bucket->started) {
            bucket->started = true;
            bucket->tokens = cap;
            bucket->lastSec = now;
        } else if (now > bucket->lastSec) {
            uint64_t gained = now - bucket->lastSec;
            // With a cap of 7200 and 100 tokens left, 3599 seconds give 3699, while 8000 seconds
            // stop at 7200.
            bucket->tokens = bucket->tokens + gained >= cap ? cap : bucket->tokens + gained;
            bucket->lastSec = now;
        }
        if (bucket->tokens < PAXOS_LOG_LIMIT_COST) {
            bucket->suppressed++;
            return false;
        }
        bucket->tokens -= PAXOS_LOG_LIMIT_COST;
        // Copied and reset under the lock, so one caller reports each count; the log call runs
        // after the lock is released.
        dropped = bucket->suppressed;
        bucket->suppressed = 0;
    }
    if (dropped != 0) {
        DBG_Log(PAXOS_LOG_MODULE_ID, level, function, static_cast<u32>(line), (u32)getpid(),
                "%d messages suppressed. %s,line=%d.", static_cast<int>(dropped), function, line);
    }
    return true;
}
