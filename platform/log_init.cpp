// One-time initialisation of the logging service in each process: the
// configuration files, the shared default record and the level device.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/log_config.h"
#include "platform/log_internal.h"
#include "platform/log_seam.h"
#include "platform/mmap_table.h"

namespace vorn::logsvc {
namespace {

std::mutex s_initMutex;
std::atomic<bool> s_initDone{false};
thread_local bool t_inInit = false;

const char kStars[] = "******************************************************************************\n";

void cannotOpenBanner(gid_t gid)
{
    sysLog(LOG_INFO, "%s", kStars);
    sysLog(LOG_INFO, "Can not open print level config file, log will not write/read to log file,gid=%d\n",
           static_cast<int>(gid));
    sysLog(LOG_INFO, "%s", kStars);
}

// The shared record sits in a world-writable directory: never follow a link
// planted there, and accept only a regular file. Non-blocking, so that a FIFO
// planted in its place cannot hold a reader before the file-type check.
int openSharedRecord(bool writer)
{
    std::string path = fixedPath(kShmConfig);
    int flags = (writer ? (O_RDWR | O_CREAT) : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags, 0664);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void mapSharedRecord()
{
    gid_t gid = realGid();
    bool writer = (gid == 0);
    int fd = openSharedRecord(writer);
    if (fd < 0) {
        cannotOpenBanner(gid);
        return;
    }
    int prot = writer ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void *addr = ZULT_mmap(fd, prot, 0, DBG_LOG_CFG_SIZE);
    ::close(fd);
    if (addr == nullptr) {
        return;
    }
    auto *cfg = static_cast<DbgLogConfig *>(addr);
    if (writer && cfg->magic != DBG_LOG_CFG_MAGIC) {
        std::memset(addr, 0, 8);
        cfg->magic = DBG_LOG_CFG_MAGIC;
        cfg->level = DBG_LOG_INFO;
    }
    __atomic_store_n(&g_pstUsrDbgConfig, cfg, __ATOMIC_RELEASE);

    int dev = deviceOpen(fixedPath("/proc/zul/log_level").c_str());
    if (dev < 0) {
        sysLog(LOG_INFO, "open /proc/zul/log_level fail\n");
    }
    __atomic_store_n(&iFd_log_level, dev, __ATOMIC_RELEASE);
}

}  // namespace
}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

DbgLogConfig *g_pstUsrDbgConfig = nullptr;

void initialize_zul_debug(void)
{
    readDefaultFiles(true);
    mapSharedRecord();
}

void zul_debug_module_init(void)
{
    if (s_initDone.load(std::memory_order_acquire) || t_inInit) {
        return;
    }
    std::lock_guard<std::mutex> hold(s_initMutex);
    if (s_initDone.load(std::memory_order_relaxed)) {
        return;
    }
    t_inInit = true;
    initialize_zul_debug();
    t_inInit = false;
    s_initDone.store(true, std::memory_order_release);
}

}  // extern "C"

namespace vorn::logseam {

void resetForTest()
{
    std::lock_guard<std::mutex> hold(logsvc::s_initMutex);
    logsvc::freeTrees();
    DbgLogConfig *cfg = __atomic_exchange_n(&g_pstUsrDbgConfig, nullptr, __ATOMIC_ACQ_REL);
    if (cfg != nullptr) {
        (void)ZULT_munmap(cfg);
    }
    int fd = __atomic_exchange_n(&iFd_log_level, -1, __ATOMIC_ACQ_REL);
    if (fd >= 0) {
        (void)logsvc::deviceClose(fd);
    }
    logsvc::s_initDone.store(false, std::memory_order_release);
}

}  // namespace vorn::logseam
