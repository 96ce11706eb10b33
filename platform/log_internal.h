// State shared by the files of the logging service.
#ifndef VORN_PLATFORM_LOG_INTERNAL_H
#define VORN_PLATFORM_LOG_INTERNAL_H

#include <pthread.h>

#include <mutex>
#include <string>

#include "platform/log.h"

namespace vorn::logsvc {

// A tree of records with its two locks: the spin lock guards links (insert,
// lookup), the mutex is held across whole-tree work (loading a directory of
// files, saving, the reset walk).
class LogTree {
public:
    LogTree() { pthread_spin_init(&spin_, PTHREAD_PROCESS_PRIVATE); }
    LogTree(const LogTree &) = delete;
    LogTree &operator=(const LogTree &) = delete;
    void lock() { pthread_spin_lock(&spin_); }
    void unlock() { pthread_spin_unlock(&spin_); }
    std::mutex &mutex() { return mutex_; }
    rb_root root{nullptr};

private:
    pthread_spinlock_t spin_;
    std::mutex mutex_;
};

LogTree &pidTree();
LogTree &gidTree();

class SpinGuard {
public:
    explicit SpinGuard(pthread_spinlock_t *l) : l_(l) { pthread_spin_lock(l_); }
    ~SpinGuard() { pthread_spin_unlock(l_); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

private:
    pthread_spinlock_t *l_;
};

// The service's own reports: formatted and handed straight to the sink.
void sysLog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Hands a finished line to the sink.
void sinkLine(int priority, const char *line);

int readClock(struct timespec *ts);
std::string fixedPath(const char *path);
gid_t realGid();

// Level device calls through the seam.
int deviceOpen(const char *path);
int deviceRequest(int fd, unsigned long request, DbgLevelIoctl *arg);
int deviceClose(int fd);

// A new group with the defaults: interval 1, count 0xFFFFFFFF, burst 0,
// resume 86400, base count 0. Null when allocation fails.
DbgGidConf *newGidConf(u32 gid);
// The group, created with defaults when absent; null on failure (logged).
DbgGidConf *findOrAddGid(u32 gid);
// The module, created unnamed at level 0 when absent; null on failure.
DbgPidConf *findOrAddPid(u32 pid);
// The shared default level, or 4 when the record is not mapped.
u8 defaultLevel();
u8 effectiveLevel(u8 modLevel);
// Level from the device without initialising first.
u32 pidLevelNoInit(u32 pid);
// Copies the module's printable name ("<pid>" when unnamed) into out[32].
void pidNameCopy(const DbgPidConf *conf, u32 pid, char *out, size_t size);
// True when the module's group has used up its allowance.
bool is_print_full(DbgPidConf *conf);
// Restores every group to its defaults (base count kept).
void resetGroupsToDefaults();
// Reads the group files and the module files, as at start and after a reset.
void readDefaultFiles(bool withSavedGroups);
// Frees both trees (tests only).
void freeTrees();

const char *processName();
const char *processNameWithPid();

}  // namespace vorn::logsvc

#endif
