// Test seams of the logging service. Production code never calls these; unit
// tests use them to capture lines, drive the clock, fake the level device and
// move the fixed configuration paths under a private directory.
#ifndef VORN_PLATFORM_LOG_SEAM_H
#define VORN_PLATFORM_LOG_SEAM_H

#include <sys/types.h>
#include <time.h>

#include "platform/log.h"

namespace vorn::logseam {

// Receives every finished line with its syslog priority. Null restores syslog().
using SinkFn = void (*)(int priority, const char *line);
void setSink(SinkFn fn);

// Monotonic clock of the line stamps and of the rate limiter; 0 or -1 like
// clock_gettime. Null restores CLOCK_MONOTONIC.
using ClockFn = int (*)(struct timespec *ts);
void setClock(ClockFn fn);

// The level device "/proc/zul/log_level". Null restores the real device calls.
struct LevelDevice {
    int (*open)(const char *path);
    int (*request)(int fd, unsigned long request, DbgLevelIoctl *arg);
    int (*close)(int fd);
};
void setLevelDevice(const LevelDevice *device);

// Prefix put before every fixed path ("/dev/shm/...", "/ORX/conf/...",
// "/etc/zul/pid/", "/startup_disk/...", "/proc/zul/..."). Empty restores them.
void setRoot(const char *dir);

// Real group id of the process as the service sees it. Null restores getgid().
using GidFn = gid_t (*)();
void setRealGid(GidFn fn);

// Forgets the one-time initialisation: frees both trees, unmaps the shared
// record, closes the device, so the next call initialises again.
void resetForTest();

}  // namespace vorn::logseam

#endif
