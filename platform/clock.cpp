#include "platform/clock.h"

#include <errno.h>
#include <sys/select.h>
#include <sys/time.h>
#include <syslog.h>

#include "platform/boundscheck/boundscheck.h"
#include "platform/syslog_line.h"
#include "platform/timezone.h"

using zult::sysLogLine;

namespace {

constexpr u64 kSecondsPerDay = 86400;
constexpr s32 kLastYear = 5000;

void selectWait(u32 seconds, u32 microseconds)
{
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    (void)select(0, nullptr, nullptr, nullptr, &tv);
}

bool isLeapYear(s32 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

const char *const kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Splits a day count since 1 January 1970 into year, month and day; false past
// the last supported year.
bool splitDays(u64 days, ZultCalendarTime &out)
{
    static const s32 kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Every 400 years hold the same number of days: skip them whole, then walk
    // the remaining years one by one.
    constexpr u64 kDaysPer400Years = 146097;
    s32 year = 1970;
    while (days >= kDaysPer400Years && year + 400 <= kLastYear) {
        days -= kDaysPer400Years;
        year += 400;
    }
    for (;;) {
        u64 yearDays = isLeapYear(year) ? 366 : 365;
        if (days < yearDays) {
            break;
        }
        days -= yearDays;
        ++year;
        if (year > kLastYear) {
            return false;
        }
    }
    s32 month = 0;
    for (; month < 11; ++month) {
        u64 monthDays = static_cast<u64>(kMonthDays[month] + (month == 1 && isLeapYear(year) ? 1 : 0));
        if (days < monthDays) {
            break;
        }
        days -= monthDays;
    }
    out.year = year;
    out.month = month + 1;
    out.day = static_cast<s32>(days) + 1;
    return true;
}

} // namespace

extern "C" {

void ZULT_sleep(u32 ticks)
{
    selectWait(ticks / 100, (ticks % 100) * 10000);
}

void ZULT_msleep(u32 milliseconds)
{
    selectWait(milliseconds / 1000, (milliseconds % 1000) * 1000);
}

u64 ZULT_GetTime(u64 *out)
{
    struct timeval tv;
    u64 seconds = 0;
    if (gettimeofday(&tv, nullptr) == 0 && tv.tv_sec > 0) {
        seconds = static_cast<u64>(tv.tv_sec);
    }
    if (out != nullptr) {
        *out = seconds;
    }
    return seconds;
}

void ZULT_GmTime(const u64 *seconds, ZultCalendarTime *out)
{
    if (out == nullptr) {
        return;
    }
    u64 secs = 0;
    if (seconds != nullptr) {
        // A count above the signed range came from a negative number.
        secs = static_cast<s64>(*seconds) < 0 ? 0 : *seconds;
    } else {
        secs = ZULT_GetTime(nullptr);
    }
    u64 days = secs / kSecondsPerDay;
    u64 rest = secs % kSecondsPerDay;
    out->weekday = static_cast<s32>(days > 2 ? (days - 3) % 7 : days + 4);
    if (!splitDays(days, *out)) {
        // Beyond the last supported year the date is day 0; weekday and time
        // of day still come from the count.
        out->year = 1970;
        out->month = 1;
        out->day = 1;
    }
    out->hour = static_cast<s32>(rest / 3600);
    out->minute = static_cast<s32>((rest / 60) % 60);
    out->second = static_cast<s32>(rest % 60);
}

void ZULT_AscTime(const u64 *seconds, char *buffer, u32 length)
{
    if (seconds == nullptr || buffer == nullptr || length == 0) {
        return;
    }
    ZultCalendarTime ct;
    ZULT_GmTime(seconds, &ct);
    int rc = snprintf_s(buffer, length, length - 1, "%.3s %.3s %3d %02d:%02d:%02d %d", kWeekdayNames[ct.weekday],
                        kMonthNames[ct.month - 1], ct.day, ct.hour, ct.minute, ct.second, ct.year);
    if (rc < 0) {
        sysLogLine(LOG_ERR, "snprintf_s failed, err is %d in %s func, %d line.\n", rc, __func__, __LINE__);
    }
    buffer[length - 1] = '\0';
}

s64 ZULT_mkTime(const ZultCalendarTime *calendar)
{
    if (calendar == nullptr) {
        return -1;
    }
    struct tm tm = {};
    tm.tm_year = calendar->year - 1900;
    tm.tm_mon = calendar->month - 1;
    tm.tm_mday = calendar->day;
    tm.tm_hour = calendar->hour;
    tm.tm_min = calendar->minute;
    tm.tm_sec = calendar->second;
    tm.tm_isdst = -1;
    time_t utc = mktime(&tm);
    if (utc == static_cast<time_t>(-1)) {
        sysLogLine(LOG_ERR, "Execute mktime failed\n");
        return -1;
    }
    return static_cast<s64>(ZULT_GetLocalTimeFromUtcTime(static_cast<u64>(utc)));
}

u64 ZULT_GetNanoSecond(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        sysLogLine(LOG_ERR, "Execute clock_gettime failed\n");
        return 0;
    }
    return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

u64 ZULT_GetMilliSecond(void)
{
    return ZULT_GetNanoSecond() / 1000000ULL;
}

s32 ZULT_timer_create(clockid_t clockId, struct sigevent *evp, timer_t *timerId)
{
    if (evp == nullptr || timerId == nullptr) {
        sysLogLine(LOG_EMERG, "Argument NULL in ZULT_timer_create, evp: %p, timerid: %p!\n", static_cast<void *>(evp),
                   static_cast<void *>(timerId));
        return -EINVAL;
    }
    if (clockId < 0 || clockId > 3) {
        sysLogLine(LOG_EMERG, "Argument clockid: %d is out of range in ZULT_timer_create!\n", static_cast<int>(clockId));
        return -EINVAL;
    }
    return timer_create(clockId, evp, timerId);
}

// A timer handle is not checked against null: for signal and no-notification
// timers the C library hands out the kernel's timer id as the handle, and the
// first timer of a process has id 0. Refusing the null handle would make that
// timer impossible to arm or delete; the system call refuses unknown ids itself.
s32 ZULT_timer_delete(timer_t timerId)
{
    return timer_delete(timerId);
}

s32 ZULT_timer_settime(timer_t timerId, s32 flags, const struct itimerspec *newValue, struct itimerspec *oldValue)
{
    if (newValue == nullptr) {
        sysLogLine(LOG_EMERG, "Argument NULL in ZULT_timer_settime, timerid: %p, new_value: %p!\n", timerId,
                   static_cast<const void *>(newValue));
        return -EINVAL;
    }
    return timer_settime(timerId, flags, newValue, oldValue);
}

s32 ZULT_timer_gettime(timer_t timerId, struct itimerspec *currValue)
{
    if (currValue == nullptr) {
        sysLogLine(LOG_EMERG, "Argument NULL in ZULT_timer_gettime, timerid: %p, curr_value: %p!\n", timerId,
                   static_cast<void *>(currValue));
        return -EINVAL;
    }
    return timer_gettime(timerId, currValue);
}

s32 ZULT_timer_getoverrun(timer_t timerId)
{
    return timer_getoverrun(timerId);
}

} // extern "C"
