/*
 * Formats log lines for the platform log and thins out repeated ones per call site; the
 * VORN_LOG_LIMIT macro asks vornLogSiteAllow first and logs when it agrees.
 */
#include "server/proto/vorn_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "server/proto/proto_seam.h"

void vornServLog(u32 level, const char *function, int line, const char *format, ...)
{
    // Debug lines are many and mostly filtered out: skip formatting them unless
    // a test hook wants every line or the level lets them through.
    VornLogHookFn hook = getVornSeamLogHook();
    if (hook == nullptr && DBG_LogEnabled(VORN_SERV_LOG_PID, level) == 0) {
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // Text longer than 1023 characters is cut, not refused: n is negative only on a formatting
    // error.
    if (n < 0) {
        return;
    }
    if (hook != nullptr) {
        hook(level, text);
    }
    DBG_Log(VORN_SERV_LOG_PID, level, function, line, 0, "%s", text);
}

bool vornLogSiteAllow(VornLogSite *site, u32 intervalSec, u32 level, const char *function, int line)
{
    u64 now = vornMonoNs();
    u64 last = site->lastNs.load();
    bool used = site->used.load();
    // used lets a site's first line through even when the clock is still below the interval.
    if (used && now - last < (u64)intervalSec * 1000000000ULL) {
        site->suppressed.fetch_add(1);
        return false;
    }
    // Of callers racing with the same last, one wins the exchange; the others count as suppressed.
    if (!site->lastNs.compare_exchange_strong(last, now)) {
        site->suppressed.fetch_add(1);
        return false;
    }
    site->used.store(true);
    u32 dropped = site->suppressed.exchange(0);
    if (dropped != 0) {
        vornServLog(level > DBG_LOG_WARNING ? level : static_cast<u32>(DBG_LOG_WARNING), function, line,
                    "%d messages suppressed. %s,line=%d.", (int)dropped, function, line);
    }
    return true;
}
