// Test seams of the server core: clocks and sleeps, the root under which the
// fixed system paths are used, the file-system statistics of the housekeeping
// bands, and a watcher of log lines. Production code uses the defaults (real
// clocks, the real paths, statvfs); unit tests replace them to run time-outs in
// milliseconds inside private temporary directories.
#ifndef VORN_SERVER_CORE_CORE_SEAM_H
#define VORN_SERVER_CORE_CORE_SEAM_H

#include <sys/statvfs.h>

#include <string>

#include "platform/types.h"

// Monotonic clock in nanoseconds and milliseconds.
u64 vornSeamMonoNs();
inline u64 vornSeamMonoMs() { return vornSeamMonoNs() / 1000000ULL; }
// Sleeps ticks of 10 ms.
void vornSeamSleepTicks(u32 ticks);

// A fixed absolute path as the server uses it (the root prefix is empty outside
// tests).
std::string vornSeamPath(const char *fixedPath);

// File-system statistics of a mounted directory.
int vornSeamStatvfs(const char *path, struct statvfs *out);

// Test setters (null restores the default).
using VornMonoClockFn = u64 (*)();
using VornSleepTicksFn = void (*)(u32 ticks);
using VornStatvfsFn = int (*)(const char *path, struct statvfs *out);
using VornLogHookFn = void (*)(u32 level, const char *text);
void setVornSeamClock(VornMonoClockFn mono, VornSleepTicksFn sleepTicks);
void setVornSeamPathRoot(const char *root);
void setVornSeamStatvfs(VornStatvfsFn fn);
void setVornSeamLogHook(VornLogHookFn hook);
VornLogHookFn getVornSeamLogHook();

#endif
