// Sleeps, clocks, calendar time and POSIX timer wrappers of the platform layer.
// A tick is 10 ms; elapsed time is measured on the monotonic clock.
#ifndef VORN_PLATFORM_CLOCK_H
#define VORN_PLATFORM_CLOCK_H

#include <signal.h>
#include <time.h>

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Broken-down UTC time: year (four digits), month 1-12, day 1-31, hour 0-23,
// minute 0-59, second 0-59, weekday 0-6 (0 = Sunday).
typedef struct tagZultCalendarTime {
    s32 year;
    s32 month;
    s32 day;
    s32 hour;
    s32 minute;
    s32 second;
    s32 weekday;
} ZultCalendarTime;

// Waits ticks x 10 ms (a signal ends the wait early).
void ZULT_sleep(u32 ticks);
// Waits the given number of milliseconds (a signal ends the wait early).
void ZULT_msleep(u32 milliseconds);

// Wall-clock seconds since 1970 (0 when negative), also stored through out.
u64 ZULT_GetTime(u64 *out);
// Splits UTC seconds (null: now) into out; a negative count counts as 0, years
// past 5000 give 1 January 1970. Nothing when out is null.
void ZULT_GmTime(const u64 *seconds, ZultCalendarTime *out);
// Formats ZULT_GmTime of seconds as "Thu Jan   1 00:00:00 1970" into buffer.
void ZULT_AscTime(const u64 *seconds, char *buffer, u32 length);

// Reads the record as local time (mktime, daylight saving left to the zone
// rules) and returns local wall-clock seconds (ZULT_GetLocalTimeFromUtcTime).
s64 ZULT_mkTime(const ZultCalendarTime *calendar);

// CLOCK_MONOTONIC in nanoseconds; 0 when the clock cannot be read.
u64 ZULT_GetNanoSecond(void);
// ZULT_GetNanoSecond / 1,000,000.
u64 ZULT_GetMilliSecond(void);

// POSIX timer wrappers; -22 for a null event, id or value pointer, or a clock
// id above 3. A null timer handle is a valid id (the process's first timer).
s32 ZULT_timer_create(clockid_t clockId, struct sigevent *evp, timer_t *timerId);
s32 ZULT_timer_delete(timer_t timerId);
s32 ZULT_timer_settime(timer_t timerId, s32 flags, const struct itimerspec *newValue, struct itimerspec *oldValue);
s32 ZULT_timer_gettime(timer_t timerId, struct itimerspec *currValue);
s32 ZULT_timer_getoverrun(timer_t timerId);

#ifdef __cplusplus
}
#endif

#endif
