// Module levels kept by the level device "/proc/zul/log_level".
#include <syslog.h>

#include <cstddef>

#include "platform/log_internal.h"

// The device reads its argument record at these offsets, and every process
// maps the shared record with this size.
static_assert(offsetof(DbgLevelIoctl, pid) == 0);
static_assert(offsetof(DbgLevelIoctl, level) == 4);
static_assert(offsetof(DbgLevelIoctl, count) == 8);
static_assert(offsetof(DbgLevelIoctl, array) == 16);
static_assert(sizeof(DbgLogConfig) == DBG_LOG_CFG_SIZE);
// The level has to stay inside the first eight bytes, which initialisation clears before it writes
// the magic and the default level.
static_assert(offsetof(DbgLogConfig, level) == 4);

using namespace vorn::logsvc;

namespace {

const char kDevicePath[] = "/proc/zul/log_level";

// Runs one request on a descriptor opened only for it.
int oneShotRequest(unsigned long request, DbgLevelIoctl *arg)
{
    int fd = deviceOpen(fixedPath(kDevicePath).c_str());
    if (fd < 0) {
        sysLog(LOG_INFO, "open /proc/zul/log_level fail\n");
        // Kept apart from -1 because the failed open is already reported here; callers add their
        // own message only for -1.
        return -2;
    }
    // The result is held until the descriptor is closed, so a failed request does not leak it.
    int rc = deviceRequest(fd, request, arg);
    (void)deviceClose(fd);
    return rc < 0 ? -1 : 0;
}

}  // namespace

namespace vorn::logsvc {

u32 pidLevelNoInit(u32 pid)
{
    // Pairs with the release store in initialisation. A negative value means the device could not
    // be opened or initialisation has not run.
    int fd = __atomic_load_n(&iFd_log_level, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        return defaultLevel();
    }
    DbgLevelIoctl arg = {};
    arg.pid = pid;
    if (deviceRequest(fd, DBG_IOCTL_GET_LEVEL, &arg) < 0) {
        sysLog(LOG_INFO, "execute ioctl get log level fail\n");
        // A failed request falls back to the shared default, so callers get a usable level and no
        // error.
        return defaultLevel();
    }
    return arg.level;
}

}  // namespace vorn::logsvc

extern "C" {

int iFd_log_level = -1;

u32 DBG_GetPidLevel(u32 pid)
{
    zul_debug_module_init();
    return pidLevelNoInit(pid);
}

int DBG_SetPidLevel(u32 pid, u8 level)
{
    zul_debug_module_init();
    int fd = __atomic_load_n(&iFd_log_level, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        return -1;
    }
    DbgLevelIoctl arg = {};
    arg.pid = pid;
    arg.level = level;
    // The device comes first: when it refuses, the module record is neither created nor changed.
    if (deviceRequest(fd, DBG_IOCTL_SET_LEVEL, &arg) < 0) {
        sysLog(LOG_INFO, "execute ioctl set log level fail\n");
        return -1;
    }
    DbgPidConf *conf = findOrAddPid(pid);
    if (conf == nullptr) {
        sysLog(LOG_INFO, "<3>pid not exists,something error[%s].\n", __func__);
        // The device has already taken the level, so this counts as success even though the record
        // could not be made.
        return 0;
    }
    // No tree lock is held here, so the store is atomic; relaxed order is enough because no other
    // data is published with it.
    __atomic_store_n(&conf->level, level, __ATOMIC_RELAXED);
    return 0;
}

int DBG_GetAllPidLevel(void *array, u32 count)
{
    zul_debug_module_init();
    if (array == nullptr) {
        sysLog(LOG_INFO, "<3>param array is NULL\n");
        return -1;
    }
    DbgLevelIoctl arg = {};
    arg.count = count;
    arg.array = array;
    int rc = oneShotRequest(DBG_IOCTL_GET_ALL_LEVEL, &arg);
    if (rc == -1) {
        sysLog(LOG_INFO, "execute ioctl get all pid log level fail\n");
    }
    // Both failures, -2 for the open and -1 for the request, become -1 for the caller.
    return rc == 0 ? 0 : -1;
}

u32 ZULT_get_num_of_pid(void)
{
    zul_debug_module_init();
    DbgLevelIoctl arg = {};
    int rc = oneShotRequest(DBG_IOCTL_GET_PID_NUM, &arg);
    if (rc == -1) {
        sysLog(LOG_INFO, "execute ioctl get pid num fail\n");
    }
    // The device returns the number in arg.count. A result of 0 can mean no modules or a failure;
    // only the log tells them apart.
    return rc == 0 ? arg.count : 0;
}

int ZULT_save_log_level(void)
{
    zul_debug_module_init();
    int fd = __atomic_load_n(&iFd_log_level, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        return -1;
    }
    // Uses the descriptor kept since initialisation, not one of its own, and reports a failure
    // only through the return value.
    DbgLevelIoctl arg = {};
    return deviceRequest(fd, DBG_IOCTL_SAVE_LEVEL, &arg) < 0 ? -1 : 0;
}

}  // extern "C"
