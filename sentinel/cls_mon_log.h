// Log lines of the monitor client library. Every line goes to the platform log
// under the library's module id; a test may also watch the formatted text
// through the hook of sentinel_seam.h.
#ifndef VORN_SENTINEL_CLS_MON_LOG_H
#define VORN_SENTINEL_CLS_MON_LOG_H

#include <atomic>

#include "platform/log.h"
#include "platform/types.h"

// Module id of the library's log lines and queues.
constexpr u32 CLS_MON_LOG_PID = 609;

void clsMonLog(u32 level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// One rate-limit state per call site: a line passes when the interval has gone
// by since the last one that passed; the lines dropped meanwhile are counted
// and reported before the next line that passes.
struct ClsMonLogSite {
    std::atomic<u64> lastMs{0};
    std::atomic<u32> suppressed{0};
    std::atomic<bool> used{false};
};
bool clsMonLogSiteAllow(ClsMonLogSite *site, u32 intervalSec, const char *function, int line);

#define CLS_MON_LOG(level, ...) clsMonLog((level), __func__, __LINE__, __VA_ARGS__)
#define CLS_MON_LOG_ERR(...) CLS_MON_LOG(DBG_LOG_ERROR, __VA_ARGS__)
#define CLS_MON_LOG_WARN(...) CLS_MON_LOG(DBG_LOG_WARNING, __VA_ARGS__)
#define CLS_MON_LOG_INFO(...) CLS_MON_LOG(DBG_LOG_INFO, __VA_ARGS__)
#define CLS_MON_LOG_DBG(...) CLS_MON_LOG(DBG_LOG_DEBUG, __VA_ARGS__)

#define CLS_MON_LOG_LIMIT(intervalSec, level, ...)                                  \
    do {                                                                            \
        static ClsMonLogSite s_logSite_;                                            \
        if (clsMonLogSiteAllow(&s_logSite_, (intervalSec), __func__, __LINE__)) {   \
            CLS_MON_LOG((level), __VA_ARGS__);                                      \
        }                                                                           \
    } while (0)

#endif
