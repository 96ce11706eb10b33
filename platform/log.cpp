// Writing a message: level filter, rate limit, then one line to the system log.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_internal.h"

namespace vorn::logsvc {
namespace {

constexpr size_t kTextSize = 160;      // message text, at most 159 characters
constexpr size_t kFuncMax = 32;        // longer function names are shortened
constexpr size_t kLineSize = 1024;

// Syslog priority of each level; level 0 writes nothing.
constexpr int kLevelPriority[DBG_LOG_BUTT] = {-1, LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_DEBUG};

// Both names are filled once under s_procNameOnce and not changed afterwards, so the pointers
// handed out can be read without a lock.
char s_procName[256];
char s_procNameWithPid[300];
std::once_flag s_procNameOnce;

// For a program at /usr/bin/foo with process id 42 the names become "foo" and "foo,42". If the
// link can't be read they are "<42>" and "<42>,42".
void computeProcessNames()
{
    int pid = static_cast<int>(getpid());
    char link[64];
    (void)snprintf_s(link, sizeof(link), sizeof(link) - 1, "/proc/%d/exe", pid);
    char target[256];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        base = base != nullptr ? base + 1 : target;
        (void)strncpy_s(s_procName, sizeof(s_procName), base, sizeof(s_procName) - 1);
    } else {
        (void)snprintf_s(s_procName, sizeof(s_procName), sizeof(s_procName) - 1, "<%d>", pid);
    }
    (void)snprintf_s(s_procNameWithPid, sizeof(s_procNameWithPid), sizeof(s_procNameWithPid) - 1, "%s,%d",
                     s_procName, pid);
}

// Keeps the first 29 characters, "..", and the last character.
const char *shortFunction(const char *function, char *out, size_t size)
{
    size_t len = std::strlen(function);
    // A name that fits is returned as the caller's own pointer and out stays untouched, so the
    // result lives only as long as both. A 40-character name becomes 29 + 2 + 1 = 32 characters,
    // for which out needs kFuncMax + 1 bytes.
    if (len <= kFuncMax) {
        return function;
    }
    (void)memcpy_s(out, size, function, kFuncMax - 3);
    out[kFuncMax - 3] = '.';
    out[kFuncMax - 2] = '.';
    out[kFuncMax - 1] = function[len - 1];
    out[kFuncMax] = '\0';
    return out;
}

// Shared body of DBG_Log and ZULT_log. The cheap refusals come first, and the text is formatted
// only once the message has passed both the level filter and the rate limit.
void writeMessage(bool withPid, u32 pid, u32 level, const char *function, int line, u32 msgClass,
                  const char *format, va_list ap)
{
    // The level indexes the priority and name tables further down, so it must be checked before
    // anything else.
    if (level >= DBG_LOG_BUTT) {
        return;
    }
    zul_debug_module_init();
    DbgPidConf *conf = search_pid_conf(pid);
    u8 modLevel = static_cast<u8>(pidLevelNoInit(pid));
    // The record keeps the level just looked up. The store is atomic because other threads may
    // touch the same field without a lock.
    if (conf != nullptr) {
        __atomic_store_n(&conf->level, modLevel, __ATOMIC_RELAXED);
    }
    // Higher numbers are less severe: with an effective level of 3, messages of levels 1 to 3 pass
    // and 4 and 5 are dropped. Level 0 passes here and is stopped later by its priority of -1.
    if (level > effectiveLevel(modLevel)) {
        return;
    }
    // The limit is asked only after the level filter, so messages dropped by level never reach it.
    // The record may be null for an unknown module.
    if (is_print_full(conf)) {
        return;
    }
    if (function == nullptr) {
        function = "";
    }
    char funcBuf[kFuncMax + 1];
    const char *func = shortFunction(function, funcBuf, sizeof(funcBuf));

    char text[kTextSize];
    int n = vsnprintf_s(text, sizeof(text), sizeof(text) - 1, format != nullptr ? format : "", ap);
    if (n < 0) {
        if (withPid) {
            sysLog(LOG_INFO, "vsnprintf_s fail, err is %d in %s func, %d line [%s,%d].\n", n, func, line,
                   __func__, __LINE__);
        } else {
            sysLog(LOG_INFO, "DBG_Log: vsnprintf_s fail, err is %d in %s func, %d line [%s,%d].\n", n, func,
                   line, __func__, __LINE__);
        }
        return;
    }

    // The id joins a fixed top part, the low 16 bits of pid and the low 16 bits of msgClass. Pid
    // 0x12 with class 3 prints as 1500000120003. Higher bits of pid are cut, so 0x10012 gives the
    // same id.
    unsigned long msgId = (0x15UL << 44) | (static_cast<unsigned long>(pid & 0xFFFFU) << 16) | (msgClass & 0xFFFFU);
    char modName[DBG_PID_NAME_LEN];
    pidNameCopy(conf, pid, modName, sizeof(modName));
    struct timespec now = {0, 0};
    (void)readClock(&now);
    if (kLevelPriority[level] < 0) {
        return;
    }
    char out[kLineSize];
    // Nanoseconds are divided down to microseconds to fill the six digits: 1234567 ns prints as
    // 001234.
    n = snprintf_s(out, sizeof(out), sizeof(out) - 1, "[%5lu.%06lu][%lx][%s][%s][%s][%s,%d][%s]\n",
                   static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec / 1000), msgId,
                   g_aszLogLevelName[level], text, modName, func, line,
                   withPid ? processNameWithPid() : processName());
    if (n < 0) {
        return;
    }
    sinkLine(kLevelPriority[level], out);
}

}  // namespace

const char *processName()
{
    std::call_once(s_procNameOnce, computeProcessNames);
    return s_procName;
}

const char *processNameWithPid()
{
    std::call_once(s_procNameOnce, computeProcessNames);
    return s_procNameWithPid;
}

// Until the shared record is mapped the default is INFO. Afterwards the level is read afresh on
// each call, so a change to the record takes effect with the next message.
u8 defaultLevel()
{
    DbgLogConfig *cfg = __atomic_load_n(&g_pstUsrDbgConfig, __ATOMIC_ACQUIRE);
    if (cfg == nullptr) {
        return DBG_LOG_INFO;
    }
    return __atomic_load_n(&cfg->level, __ATOMIC_RELAXED);
}

// A module without a level of its own follows the shared default.
u8 effectiveLevel(u8 modLevel)
{
    return modLevel == 0 ? defaultLevel() : modLevel;
}

// The name is copied under the tree lock because DBG_SetPidName rewrites it under the same lock. A
// module that is unknown or has no name yet gets its number instead, such as "<7>".
void pidNameCopy(const DbgPidConf *conf, u32 pid, char *out, size_t size)
{
    out[0] = '\0';
    if (conf != nullptr) {
        LogTree &t = pidTree();
        t.lock();
        (void)strncpy_s(out, size, conf->name, size - 1);
        t.unlock();
    }
    if (out[0] == '\0') {
        (void)snprintf_s(out, size, size - 1, "<%u>", pid);
    }
}

}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

const char *g_aszLogLevelName[DBG_LOG_BUTT] = {"", "CRI", "ERR", "WARN", "INFO", "DBG"};

void DBG_Log(u32 pid, u32 level, const char *function, int line, u32 msgClass, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    writeMessage(false, pid, level, function, line, msgClass, format, ap);
    va_end(ap);
}

// This applies the level filter alone. A result of 1 does not promise a line, since the rate limit
// may still drop the message.
int DBG_LogEnabled(u32 pid, u32 level)
{
    if (level >= DBG_LOG_BUTT) {
        return 0;
    }
    zul_debug_module_init();
    return level <= effectiveLevel(static_cast<u8>(pidLevelNoInit(pid))) ? 1 : 0;
}

// It differs from DBG_Log in the last field of the line, which carries "name,pid" instead of the
// name, and in the wording of the formatting error.
void ZULT_log(u32 pid, u32 level, const char *function, int line, u32 msgClass, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    writeMessage(true, pid, level, function, line, msgClass, format, ap);
    va_end(ap);
}

DbgLogConfig *DBG_GetLogConfig(void) { return __atomic_load_n(&g_pstUsrDbgConfig, __ATOMIC_ACQUIRE); }

const char *DBG_GetLevelName(u8 level)
{
    if (level >= DBG_LOG_EMERG && level <= DBG_LOG_DEBUG) {
        return g_aszLogLevelName[level];
    }
    return "Default";
}

// Returns 1 on success and 0 on failure. The caller's real group must be 0, and the shared record
// must already be mapped. The new level applies to modules whose own level is 0; the others keep
// theirs.
int DBG_SetDefLogLevel(u8 level)
{
    zul_debug_module_init();
    gid_t gid = realGid();
    if (gid != 0 || level < DBG_LOG_EMERG || level > DBG_LOG_DEBUG) {
        sysLog(LOG_INFO, "DBG_SetLogLevel error,v_iLogLevel (%d) gid (%d).\n", level, static_cast<int>(gid));
        return 0;
    }
    DbgLogConfig *cfg = DBG_GetLogConfig();
    if (cfg == nullptr) {
        sysLog(LOG_INFO, "Log Cfg file not opened.\n");
        return 0;
    }
    __atomic_store_n(&cfg->level, level, __ATOMIC_RELAXED);
    return 1;
}

// The text lives in a per-thread buffer, so callers on different threads
// never see each other's names.
const char *DBG_GetPidName(u32 pid)
{
    zul_debug_module_init();
    // The next call on the same thread overwrites this buffer, so a caller that needs two names at
    // once must copy the first.
    thread_local char name[DBG_PID_NAME_LEN];
    DbgPidConf *conf = search_pid_conf(pid);
    pidNameCopy(conf, pid, name, sizeof(name));
    return name;
}

void DBG_SetPidName(u32 pid, const char *name)
{
    zul_debug_module_init();
    if (pid == 0) {
        sysLog(LOG_INFO, "%s: pid is inval\n", __func__);
        return;
    }
    // strnlen looks at no more than 32 bytes, so a result of 32 means there was no terminator in
    // reach. Names of 1 to 31 characters are accepted; longer ones are refused, not cut.
    size_t len = name != nullptr ? strnlen(name, DBG_PID_NAME_LEN) : 0;
    if (len == 0 || len >= DBG_PID_NAME_LEN) {
        sysLog(LOG_INFO, "%s: pid_name is inval\n", __func__);
        return;
    }
    // A module that is not known yet is added here, so a name can be set before any message uses
    // it.
    DbgPidConf *conf = findOrAddPid(pid);
    if (conf == nullptr) {
        return;
    }
    LogTree &t = pidTree();
    t.lock();
    (void)strncpy_s(conf->name, sizeof(conf->name), name, len);
    t.unlock();
}

}  // extern "C"
