/*
 * Takes a server process from its launch to the point where it waits for the monitor.
 * vornServStartUp makes the temporary directory, takes the single-instance lock, sets the limits
 * and lets initServProcess run the init table through initVornServ. The table is the one the
 * composition registered unless a test has put its own in front. The server state follows the
 * progress: init while the rows run, ready with the standby role after the last one, abnormal when
 * the table did not complete.
 */
#include "server/core/serv_init.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/file.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"
#include "server/core/storage_ops.h"
#include "server/core/serv_init_seam.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"

namespace {
std::atomic<const ServFlowStep *> s_initTable{nullptr};
std::atomic<u32> s_initTableRows{0};
// The table the composition registered.
std::atomic<const ServFlowStep *> s_registeredTable{nullptr};
std::atomic<u32> s_registeredRows{0};
// Descriptor that holds the single-instance lock, -1 until one is taken.
int s_lockFd = -1;
}  // namespace

void registerVornServInitTable(const ServFlowStep *table, u32 rowNum)
{
    s_registeredTable.store(table);
    s_registeredRows.store(table == nullptr ? 0 : rowNum);
}

void setVornServInitTableForTest(const ServFlowStep *table, u32 rowNum)
{
    s_initTable.store(table);
    s_initTableRows.store(table == nullptr ? 0 : rowNum);
}

s32 runVornServInitTable(const ServFlowStep *table, u32 rowNum)
{
    for (u32 i = 0; i < rowNum; i++) {
        const ServFlowStep &row = table[i];
        if (row.doFunc == nullptr) {
            VORN_LOG_INFO("VORN_START_STOP:vorn server init flow step %d(%s) is NULL, pass it.", (int)i, row.name);
            continue;
        }
        s32 ret = row.doFunc();
        if (ret == 0) {
            VORN_LOG_INFO("VORN_START_STOP:vorn server init flow step %d(%s) exec success.", (int)i, row.name);
            continue;
        }
        VORN_LOG_WARN("VORN_START_STOP:vorn server init flow step %d(%s) exec fail,ret:%d.", (int)i, row.name, ret);
        // Begins at the row before the failing one: i = 3 undoes 2, 1 and 0, and i = 0 undoes
        // nothing. The failing row's own undo is not called, so its do function has to clean up
        // what it began.
        for (u32 j = i; j-- > 0;) {
            if (table[j].undoFunc != nullptr) {
                (void)table[j].undoFunc();
            }
        }
        return -1;
    }
    return 0;
}

s32 initVornServ()
{
    setVornServState(VORN_INIT_STATE);
    (void)vornStorage().stopVornDevicePartition();
    const ServFlowStep *table = s_initTable.load();
    u32 rows = s_initTableRows.load();
    // No test table is set, so pointer and row count are both taken from the registered pair.
    if (table == nullptr) {
        table = s_registeredTable.load();
        rows = s_registeredRows.load();
    }
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_START_STOP:vorn server init flow table is not registered.");
        return -1;
    }
    // The state stays at init on this path; vornServStartUp turns it to abnormal.
    if (runVornServInitTable(table, rows) != 0) {
        return -1;
    }
    VORN_LOG_INFO("VORN_START_STOP:vorn server all init flow exec success.");
    setVornServState(VORN_READY_STATE);
    setVornServRole(VORN_STANDBY_ROLE);
    return 0;
}

s32 initServProcess()
{
    if (initVornServ() != 0) {
        VORN_LOG_WARN("VORN_START_STOP:vorn server init fail.");
        return -1;
    }
    VORN_LOG_INFO("VORN_START_STOP:vorn server init success.");
    return 0;
}

// Returning false for a real path also means that this process now holds the lock. A file that
// cannot be opened or locked counts as a running server, so the start-up ends; a null path takes
// no lock.
bool isVornRunning(const char *lockFile)
{
    if (lockFile == nullptr) {
        return false;
    }
    int fd = ZULT_open(lockFile, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        VORN_LOG_WARN("VORN server open file fail, filename=%s.", lockFile);
        return true;
    }
    ZultFileLock lock {};
    lock.type = ZULT_LOCK_EXCL_TRY;
    lock.start = 0;
    lock.len = 0;
    s32 ret = ZULT_LockFile(fd, &lock);
    if (ret != 0) {
        VORN_LOG_WARN("VORN server lock file fail, filename=%s ret=%d.", lockFile, ret);
        ZULT_close(fd);
        return true;
    }
    // The descriptor stays open: it holds the lock for the life of the process.
    if (s_lockFd >= 0) {
        ZULT_close(s_lockFd);
    }
    s_lockFd = fd;
    return false;
}

s32 initVornUlimit()
{
    struct rlimit limit {};
    limit.rlim_cur = 4096;
    limit.rlim_max = 8192;
    // Raising the hard limit needs privilege on Linux, so a process without it whose hard limit is
    // below 8192 gets -1 here and does not start.
    return setrlimit(RLIMIT_NOFILE, &limit);
}

s32 initVornServDir()
{
    std::string store = vornSeamPath(VORN_STORE_DIR);
    s32 ret = vornMkdir(store.c_str());
    if (ret != 0) {
        VORN_LOG_WARN("VORN server mkdir fail(%s),ret(%d).", store.c_str(), ret);
        return -1;
    }
    // The directory is made accessible to the group only; done with chmod(2)
    // rather than a shell command line.
    std::string root = vornSeamPath(VORN_ROOT_DIR);
    // The root exists by now, because the store directory made above lies beneath it.
    if (chmod(root.c_str(), 0770) != 0) {
        VORN_LOG_WARN("chmod fail ret(%d), errno(%d), cmd(%s).", -1, errno, "chmod 770 /ORX/vorn");
        return -1;
    }
    std::string cache = vornSeamPath(VORN_CACHE_DIR);
    if (vornMkdir(cache.c_str()) != 0) {
        VORN_LOG_WARN("VORN server mkdir fail(%s).", cache.c_str());
        return -1;
    }
    return 0;
}

// Only the cache goes; the store stays on disk. A failed removal is ignored.
s32 exitVornServDir()
{
    std::string cache = vornSeamPath(VORN_CACHE_DIR);
    (void)vornRemoveTree(cache.c_str());
    return 0;
}

s32 vornServStartUp()
{
    std::string tmpDir = vornSeamPath(VORN_TMP_DIR);
    if (vornMkdir(tmpDir.c_str()) != 0) {
        VORN_LOG_WARN("VORN server create tmp file path fail. path(%s).", tmpDir.c_str());
        return -1;
    }
    std::string lockFile = vornSeamPath(VORN_LOCK_FILE);
    // Comes before the limits and the init table, so a second process ends without running a row
    // or changing its server state.
    if (isVornRunning(lockFile.c_str())) {
        VORN_LOG_WARN("VORN server is runing, not need to start again.");
        return -1;
    }
    s32 ret = initVornUlimit();
    if (ret != 0) {
        VORN_LOG_WARN("VORN server init ulimit failed,ret=%d", ret);
        return -1;
    }
    sqlite3_int64 heap = sqlite3_soft_heap_limit64(VORN_SQLITE_SOFT_HEAP_LIMIT);
    // SQLite returns the previous limit, or a negative number on error. A failure is logged and
    // the start-up goes on.
    if (heap < 0) {
        VORN_LOG_WARN("Set sqlite soft heap limit fail:%d", (int)heap);
    }
    VORN_LOG_INFO("Init VORN server module. version:%s,schema:%llu", VORN_SERV_VERSION,
                  (unsigned long long)VORN_SERV_SCHEMA_VERSION);
    if (initServProcess() != 0) {
        setVornServState(VORN_ABNORMAL_STATE);
        VORN_LOG_WARN("VORN server init fail.");
        return -1;
    }
    VORN_LOG_INFO("VORN server init success, wait for start work.");
    return 0;
}
