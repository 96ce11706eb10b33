/*
 * Formats a log line once, passes it to the platform log and then to the hook if one is set. The
 * limiter decides per call site whether a line may go out at all, and reports through the same
 * path how many were held back.
 */
#include "sentinel/cls_mon_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "platform/clock.h"
#include "sentinel/sentinel_seam.h"

namespace {
std::atomic<ClsMonLogHook> s_logHook{nullptr};
}

void setClsMonLogHook(ClsMonLogHook hook) { s_logHook.store(hook); }

void clsMonLog(u32 level, const char *function, int line, const char *format, ...)
{
    // Longer texts are cut to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    DBG_Log(CLS_MON_LOG_PID, level, function, line, 0, "%s", text);
    ClsMonLogHook hook = s_logHook.load();
    if (hook != nullptr) {
        hook(level, text);
    }
}

bool clsMonLogSiteAllow(ClsMonLogSite *site, u32 intervalSec, const char *function, int line)
{
    u64 now = ZULT_GetNanoSecond() / 1000000u;
    bool first = !site->used.exchange(true);
    u64 last = site->lastMs.load();
    if (!first && now - last < static_cast<u64>(intervalSec) * 1000u) {
        site->suppressed.fetch_add(1);
        return false;
    }
    // When several threads find the interval over, the exchange lets one pass and the others count
    // as suppressed. The very first line of a site passes whatever the exchange gives.
    if (!site->lastMs.compare_exchange_strong(last, now) && !first) {
        site->suppressed.fetch_add(1);
        return false;
    }
    u32 dropped = site->suppressed.exchange(0);
    if (dropped != 0) {
        clsMonLog(DBG_LOG_WARNING, function, line, "%d messages suppressed. %s,line=%d.", static_cast<int>(dropped),
                  function, line);
    }
    return true;
}
