// Time zone and daylight-saving time: local time from UTC, setting the system's
// zone and clock, describing the zone, and finding the daylight-saving periods
// of a year. Zone rules come from the zone database through zdump, whose
// listing of a zone is cached under "/var/run/timezone"; every change of zone or
// clock is pushed to the kernel as a table of UTC-offset changes.
#ifndef VORN_PLATFORM_TIMEZONE_H
#define VORN_PLATFORM_TIMEZONE_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZULT_DST_MAX_PERIODS 8
#define ZULT_DST_TEXT_LEN 32
// "%m-%d %H:%M:%S": 14 characters, copied without terminator by the queries.
#define ZULT_DST_QUERY_TEXT_LEN 14
// First and last year a daylight-saving description can be asked for.
#define ZULT_DST_FIRST_YEAR 1970
#define ZULT_DST_LAST_YEAR 2037

// One daylight-saving period: begin and end in UTC seconds, the UTC offset
// during the period, the local wall-clock texts of both ends and the shift in
// minutes against the offset before the period.
typedef struct tagZultDstPeriod {
    s64 begin;
    s64 end;
    s32 offset;
    char beginText[ZULT_DST_TEXT_LEN];
    char endText[ZULT_DST_TEXT_LEN];
    s32 shiftMinutes;
} ZultDstPeriod;

// Daylight-saving description of a year (712 bytes).
typedef struct tagZultDstConfig {
    u32 count;
    u32 reserved;
    ZultDstPeriod periods[ZULT_DST_MAX_PERIODS];
} ZultDstConfig;

// UTC plus the configured zone's offset at that instant (the local wall clock
// read as UTC); the input unchanged when the conversion fails.
u64 ZULT_GetLocalTimeFromUtcTime(u64 utc);
u64 ZULT_GetDSTTimeFromUtcTime(u64 utc);
// Local wall-clock seconds of now, also stored through out.
s64 ZULT_GetLocalTime(u64 *out);
// Stores the local time through out; 0, or -1 when it is 0.
s32 ZULT_GetDSTTime(u64 *out);

// Makes zone ("Europe/Berlin") the system's zone and pushes it to the kernel.
// 0 or the push's non-negative result; -1 on failure.
s32 ZULT_SetTimeZone(const char *zone);
// Standard-time offset ("+01:00"), zone name and current abbreviation; each
// pointer may be null. 0 or -1.
s32 ZULT_GetTimeZone(char offset[32], char zoneName[64], char abbreviation[32]);
// Sets the hardware and system clocks to utc (1 to 3,124,223,999). 0 or -1.
s32 ZULT_SetTime(const u64 *utc);
// Pushes the current zone's offset table to the kernel: the request's result,
// or a negative value when the zone, its listing or the device fails.
s32 sync_timezone_to_kernel(void);

// Daylight-saving periods of year in zone. 0 or -1.
s32 ZULT_show_dst_config(u32 year, const char *zone, ZultDstConfig *out);
// The daylight-saving period that begins in the current year ("00-00 00:00:00"
// and shift 0 when there is none); flag 1 when it ends in the next year.
s32 ZULT_QueryDstConfInfoForRegion(const char *zone, char begin[ZULT_DST_QUERY_TEXT_LEN],
                                   char end[ZULT_DST_QUERY_TEXT_LEN], s32 *shiftMinutes, s32 *flag);
s32 ZULT_QueryDstConfInfo(char begin[ZULT_DST_QUERY_TEXT_LEN], char end[ZULT_DST_QUERY_TEXT_LEN],
                          s32 *shiftMinutes, s32 *flag);
// hasDst 1 when zone has a daylight-saving period in the current year. 0 or -1.
s32 ZULT_QueryDstForRegion(const char *zone, s32 *hasDst);

#ifdef __cplusplus
}
#endif

#endif
