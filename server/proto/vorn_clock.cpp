/*
 * Supplies the real-time answers a VornClock record defaults to; the sleep resumes with the
 * remaining time after a signal.
 */
#include "server/proto/vorn_clock.h"

#include <errno.h>
#include <time.h>

#include "platform/clock.h"

u64 vornRealMonoNs() { return ZULT_GetNanoSecond(); }

u64 vornRealWallSeconds() { return ZULT_GetTime(nullptr); }

void vornRealSleepMs(u32 ms)
{
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
