// Test seams shared by the codecs and the server: the monotonic clock and
// sleeps, and a watcher of log lines. Production code uses the defaults (real
// clocks, no watcher); unit tests replace them to run time-outs in
// milliseconds and to read what was logged.
#ifndef VORN_SERVER_PROTO_PROTO_SEAM_H
#define VORN_SERVER_PROTO_PROTO_SEAM_H

#include "platform/types.h"

// Monotonic clock in nanoseconds and milliseconds.
u64 vornSeamMonoNs();
inline u64 vornSeamMonoMs() { return vornSeamMonoNs() / 1000000ULL; }
// Sleeps ticks of 10 ms.
void vornSeamSleepTicks(u32 ticks);

// Test setters (null restores the default).
using VornMonoClockFn = u64 (*)();
using VornSleepTicksFn = void (*)(u32 ticks);
using VornLogHookFn = void (*)(u32 level, const char *text);
void setVornSeamClock(VornMonoClockFn mono, VornSleepTicksFn sleepTicks);
void setVornSeamLogHook(VornLogHookFn hook);
VornLogHookFn getVornSeamLogHook();

#endif
