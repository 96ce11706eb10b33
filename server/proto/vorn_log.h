// Log lines of the server and its codecs. Every line goes to the platform log under the
// server's module id; a test may also watch the formatted text through the hook
// of proto_seam.h.
#ifndef VORN_SERVER_PROTO_VORN_LOG_H
#define VORN_SERVER_PROTO_VORN_LOG_H

#include <atomic>

#include "platform/log.h"
#include "platform/types.h"

// Module id of the server's log lines (also its hang-watch module id).
constexpr u32 VORN_SERV_LOG_PID = 603;

void vornServLog(u32 level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// One rate-limit state per call site: a line is let through when at least the
// interval has passed since the last one let through; the lines dropped in
// between are counted and reported before the next line let through, at the
// site's own level (no more severe than a warning), so the count of a debug
// line no one sees is not written as a warning on its own.
struct VornLogSite {
    std::atomic<u64> lastNs{0};
    std::atomic<u32> suppressed{0};
    std::atomic<bool> used{false};
};
bool vornLogSiteAllow(VornLogSite *site, u32 intervalSec, u32 level, const char *function, int line);

#define VORN_LOG(level, ...) vornServLog((level), __func__, __LINE__, __VA_ARGS__)
#define VORN_LOG_ERR(...) VORN_LOG(DBG_LOG_ERROR, __VA_ARGS__)
#define VORN_LOG_WARN(...) VORN_LOG(DBG_LOG_WARNING, __VA_ARGS__)
#define VORN_LOG_INFO(...) VORN_LOG(DBG_LOG_INFO, __VA_ARGS__)
#define VORN_LOG_DBG(...) VORN_LOG(DBG_LOG_DEBUG, __VA_ARGS__)

// At most one line per intervalSec seconds from this call site.
#define VORN_LOG_LIMIT(intervalSec, level, ...)                                      \
    do {                                                                             \
        static VornLogSite s_logSite_;                                               \
        if (vornLogSiteAllow(&s_logSite_, (intervalSec), (level), __func__, __LINE__)) { \
            VORN_LOG((level), __VA_ARGS__);                                          \
        }                                                                            \
    } while (0)

#endif
