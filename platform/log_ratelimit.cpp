// Rate-limit groups: a window of `interval` days lets `count` messages through,
// then `burst` more, refilled `resume` seconds after the burst began.
#include <syslog.h>

#include <mutex>

#include "platform/log_internal.h"

namespace vorn::logsvc {
namespace {

// Decides for a module's message whether its group has used up its allowance, and lets callers
// read, change, multiply and reset the allowances. is_print_full answers true when the message is
// to be dropped, and keeps the running state of the window in the group itself, under the group's
// spin lock. The setters take that same lock but leave the running state alone, whereas a reset
// wipes it before the default files are read again. A windowStart of zero means that no window is
// open, and the next limited message opens one.
constexpr u64 kSecondsPerDay = 86400;
const char kLimiterName[] = "___ratelimit3";

// Call with g->lock held. The allowance fields stay as they are and the burst is full again.
void clearWindow(DbgGidConf *g)
{
    g->windowStart = 0;
    g->lastPrint = 0;
    g->printed = 0;
    g->suppressed = 0;
    g->burstStart = 0;
    g->burstLeft = g->burst;
}

}  // namespace

// Returns true to suppress. A missing module, a missing group, an interval of zero or a failing
// clock all give false, so the message passes.
bool is_print_full(DbgPidConf *conf)
{
    if (conf == nullptr) {
        return false;
    }
    DbgGidConf *g = __atomic_load_n(&conf->gidConf, __ATOMIC_ACQUIRE);
    if (g == nullptr) {
        return false;
    }
    char modName[DBG_PID_NAME_LEN];
    // Copied before the spin lock is taken, so the name lookup adds nothing to the time the group
    // is locked.
    pidNameCopy(conf, conf->pid, modName, sizeof(modName));

    SpinGuard guard(&g->lock);
    if (g->interval == 0) {
        return false;
    }
    struct timespec ts = {0, 0};
    // Opens the window on its first message. If the clock fails here, windowStart stays zero and
    // the next message tries again.
    if (g->windowStart == 0) {
        if (readClock(&ts) != 0) {
            sysLog(LOG_ERR, "Execute clock_gettime failed, errno is %d.Print limit can not take effect.[%s].\n",
                   errno, kLimiterName);
            return false;
        }
        g->windowStart = static_cast<u64>(ts.tv_sec);
        g->lastPrint = g->windowStart;
    }
    if (readClock(&ts) != 0) {
        sysLog(LOG_ERR, "Execute clock_gettime failed, errno is %d.Print limit can not take effect.[%s].\n", errno,
               kLimiterName);
        return false;
    }
    u64 now = static_cast<u64>(ts.tv_sec);
    u64 elapsed = now - g->windowStart;
    // The comparison is strict: with interval 1 and a start at 1000, second 87400 is still inside
    // and 87401 is outside. The product is formed in 64 bits, since an interval of 50000 gives
    // 4320000000, too large for u32.
    if (elapsed > static_cast<u64>(g->interval) * kSecondsPerDay) {
        if (g->suppressed != 0) {
            sysLog(LOG_WARNING, "%s: %d callbacks suppressed in %u days[%s].\n", modName,
                   static_cast<int>(g->suppressed), static_cast<u32>(elapsed / kSecondsPerDay), kLimiterName);
        }
        // Control falls through to the count check, so the message that found the window expired
        // is charged to the new one. windowStart is stamped by the call after it.
        clearWindow(g);
    } else if (g->burstStart != 0 && now - g->burstStart > g->resume) {
        g->burstStart = 0;
        g->burstLeft = g->burst;
    }

    // A count of zero skips this branch and leaves the burst as the sole allowance.
    if (g->count != 0 && g->printed < g->count) {
        g->printed++;
        g->lastPrint = now;
        return false;
    }
    if (g->burstLeft != 0) {
        // The first message of a full burst stamps its start, and resume runs from there, not from
        // the last burst message. With resume 60 and a start at 1000, the refill comes at 1061.
        if (g->burstLeft == g->burst && g->burstStart == 0) {
            g->burstStart = now;
        }
        g->burstLeft--;
        g->printed++;
        g->lastPrint = now;
        return false;
    }
    g->suppressed++;
    // The first suppression is announced at once, later ones when at least 86400 seconds have
    // passed since lastPrint. Both passed messages and notices move lastPrint, so a steady flood
    // gives one notice a day.
    if (g->suppressed == 1 || now - g->lastPrint > kSecondsPerDay - 1) {
        g->lastPrint = now;
        sysLog(LOG_WARNING, "%s: %d callbacks suppressed[%s].\n", modName, static_cast<int>(g->suppressed),
               kLimiterName);
    }
    return true;
}

// The mutex is held for the whole walk, the tree lock just for each step, so tree lock and group
// lock are not nested here. baseCount is not touched.
void resetGroupsToDefaults()
{
    LogTree &t = gidTree();
    std::lock_guard<std::mutex> hold(t.mutex());
    t.lock();
    rb_node *n = rb_first(&t.root);
    t.unlock();
    while (n != nullptr) {
        DbgGidConf *g = rb_entry(n, DbgGidConf, node);
        {
            SpinGuard guard(&g->lock);
            g->interval = 1;
            g->count = 0xFFFFFFFFU;
            g->burst = 0;
            g->resume = 86400;
            g->burstLeft = 0;
            g->printed = 0;
            g->suppressed = 0;
            g->burstStart = 0;
            g->windowStart = 0;
            g->lastPrint = 0;
        }
        t.lock();
        n = rb_next(n);
        t.unlock();
    }
}

}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

// Creates the group if it is unknown. The counters of the open window stay: after 5 printed
// messages, a new count of 3 is already used up.
int ZULT_set_log_num_interval(u32 gid, u32 count, u32 interval)
{
    zul_debug_module_init();
    if (gid == 0 || gid == DBG_GID_ALL) {
        sysLog(LOG_INFO, "<3>%s: gid is inval\n", __func__);
        return -22;
    }
    DbgGidConf *g = findOrAddGid(gid);
    if (g == nullptr) {
        sysLog(LOG_INFO, "%s: gid tree error\n", __func__);
        return -1;
    }
    SpinGuard guard(&g->lock);
    g->count = count;
    g->interval = interval;
    return 0;
}

// Unlike the setter, this does not create a missing group but returns -22. Either pointer may be
// null when that value is not wanted.
int ZULT_get_log_num_interval(u32 gid, u32 *count, u32 *interval)
{
    zul_debug_module_init();
    DbgGidConf *g = (gid == 0 || gid == DBG_GID_ALL) ? nullptr : search_gid_conf(gid);
    if (g == nullptr) {
        sysLog(LOG_INFO, "<3>%s: gid %u is not exist\n", __func__, gid);
        return -22;
    }
    SpinGuard guard(&g->lock);
    if (count != nullptr) {
        *count = g->count;
    }
    if (interval != nullptr) {
        *interval = g->interval;
    }
    return 0;
}

int ZULT_set_log_ratelimit(u32 gid, u32 multiple)
{
    zul_debug_module_init();
    constexpr u64 kMax = 0xFFFFFFFFULL;
    if (multiple == 0) {
        sysLog(LOG_INFO, "<3>The input param multiple is zero[%s].\n", __func__);
        return -22;
    }
    if (gid == DBG_GID_ALL) {
        sysLog(LOG_INFO, "<4>Set the number of logs to %d times for every gid[%s].\n", static_cast<int>(multiple),
               __func__);
        // Must come before t.lock(), because the reset takes that lock itself. Starting from the
        // defaults also keeps repeated calls from compounding: a default of 3 times 4 gives 12
        // however often it is asked.
        ZULT_reset_log_ratelimit();
        LogTree &t = gidTree();
        t.lock();
        for (rb_node *n = rb_first(&t.root); n != nullptr; n = rb_next(n)) {
            DbgGidConf *g = rb_entry(n, DbgGidConf, node);
            SpinGuard guard(&g->lock);
            // Two 32-bit factors fit in 64 bits, so the cap check sees the true product:
            // 2147483648 times 2 is 4294967296, one above kMax.
            u64 product = static_cast<u64>(g->count) * multiple;
            if (product > kMax) {
                g->count = static_cast<u32>(kMax);
                sysLog(LOG_INFO,
                       "<4>The number of logs of gid=%d after you have increased is more than %u, it will only be "
                       "set to %u [%s].\n",
                       static_cast<int>(g->gid), 4294967295U, 4294967295U, __func__);
            } else {
                g->count = static_cast<u32>(product);
            }
        }
        t.unlock();
        return 0;
    }
    DbgGidConf *g = (gid == 0) ? nullptr : search_gid_conf(gid);
    if (g == nullptr) {
        sysLog(LOG_INFO, "<3>%s: gid=%u is inval\n", __func__, gid);
        return -22;
    }
    SpinGuard guard(&g->lock);
    // A group that never came from a default file has no base count; raising it
    // must not silence it, so the current count stands in for the base.
    u64 base = g->baseCount != 0 ? g->baseCount : g->count;
    u64 product = base * multiple;
    if (product > kMax) {
        g->count = static_cast<u32>(kMax);
        sysLog(LOG_INFO,
               "<4>The number of logs of gid=%u after you have increased is more than %u, it will only be set to "
               "%u [%s].\n",
               gid, 4294967295U, 4294967295U, __func__);
    } else {
        g->count = static_cast<u32>(product);
    }
    return 0;
}

void ZULT_reset_log_ratelimit(void)
{
    zul_debug_module_init();
    sysLog(LOG_INFO, "<4>Reset log rate setting to the default values[%s].\n", __func__);
    resetGroupsToDefaults();
    // Comes after the wipe so that values from the default files win. A group in none of them
    // keeps the count of 4294967295.
    readDefaultFiles(false);
}

void ZULT_loglimit_init(void) { ZULT_reset_log_ratelimit(); }

}  // extern "C"
