/*
 * Works out the daylight saving periods of one zone in one calendar year and answers C callers
 * from them. ZULT_show_dst_config checks its input, loads the zone's listing and hands the lines
 * to Describer, which pairs them into transitions and walks these in listing order, filling the
 * caller's ZultDstConfig. The query functions take the current year and reduce that description to
 * one begin, end and shift, or to a yes or no. A period crossing New Year is cut at the year's
 * edge there, so queryForZone joins it again with a second call for the next year.
 */
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/syslog_line.h"
#include "platform/timezone.h"
#include "platform/tz_internal.h"

using zult::sysLogLine;
using namespace zult::tz;

// Both records cross the extern "C" interface, so a field change that alters their size stops the
// build here.
static_assert(sizeof(ZultDstPeriod) == 88, "period record is 88 bytes");
static_assert(sizeof(ZultDstConfig) == 712, "description is 712 bytes");

namespace {

const char *const kYearBeginText = "01-01 00:00:00";
const char *const kYearEndText = "12-31 23:59:59";
const char *const kNoPeriodText = "00-00 00:00:00";

struct Pair {
    const ZoneLine *before; // the last second before the transition
    const ZoneLine *after;  // the transition
    // The last second before the switch decides the year: a transition at exactly 00:00:00 UTC on
    // 1 January belongs to the year that has just ended.
    s32 year() const { return before->utcYear; }
    bool switchesOn() const { return before->isdst == 0 && after->isdst != 0; }
    bool switchesOff() const { return before->isdst != 0 && after->isdst == 0; }
    // Offsets are in seconds: going from 37800 to 39600 gives 30 minutes.
    s32 shiftMinutes() const { return (after->gmtoff - before->gmtoff) / 60; }
};

void transitionText(const Pair &p, char out[ZULT_DST_TEXT_LEN])
{
    // localNext is the transition instant on the old offset's clock. With a last second of
    // 01:59:59 on 10 March the text is "03-10 02:00:00", even if clocks then jump to 03:00:00.
    strftime(out, ZULT_DST_TEXT_LEN, "%m-%d %H:%M:%S", &p.before->localNext);
}

// UTC seconds of a local wall-clock moment of the year on the given offset.
s64 localMoment(s32 year, int mon, int day, int h, int m, int s, s32 offset)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as if they were UTC, so the offset is taken off afterwards: midnight
    // of 1 January 2024 at offset 3600 is 1704067200 - 3600 = 1704063600.
    return static_cast<s64>(timegm(&tm)) - offset;
}

class Describer {
public:
    Describer(s32 year, ZultDstConfig &out) : year_(year), out_(out) { memset(&out_, 0, sizeof(out_)); }

    void run(const std::vector<ZoneLine> &lines)
    {
        std::vector<Pair> pairs;
        for (size_t i = 0; i + 1 < lines.size(); i += 2) {
            pairs.push_back({&lines[i], &lines[i + 1]});
        }
        const Pair *onSince = nullptr; // daylight saving on since before the year
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Pair &p = pairs[i];
            // Earlier years add no period, they only settle whether daylight saving is already on
            // when the year starts. A pair that changes the offset but not isdst alters nothing.
            if (p.year() < year_) {
                if (p.switchesOn()) {
                    onSince = &p;
                } else if (p.switchesOff()) {
                    onSince = nullptr;
                }
                continue;
            }
            // No transition of the wanted year can follow in an ordered listing. If onSince is
            // still set, nothing switched off during the year and all of it is one period.
            if (p.year() > year_) {
                if (onSince != nullptr) {
                    wholeYear(*onSince);
                }
                return;
            }
            // The period began in an earlier year, so its start is cut to 1 January on the
            // daylight offset, which is still in force in the line before the switch. The shift
            // comes from the earlier switch-on pair.
            if (onSince != nullptr && p.switchesOff()) {
                ZultDstPeriod *period = add();
                if (period != nullptr) {
                    snprintf(period->beginText, ZULT_DST_TEXT_LEN, "%s", kYearBeginText);
                    period->offset = p.before->gmtoff;
                    period->begin = localMoment(year_, 0, 1, 0, 0, 0, period->offset);
                    transitionText(p, period->endText);
                    period->end = p.after->utc;
                    period->shiftMinutes = onSince->shiftMinutes();
                }
                // Cleared even when no slot was free, or a later pair would be taken for the end
                // of the same period.
                onSince = nullptr;
                continue;
            }
            if (p.switchesOn()) {
                // The index moves to the pair that closed the period and the loop's own increment
                // steps past it, so one switch-off cannot end two periods.
                i = openPeriod(pairs, i);
                if (i >= pairs.size()) {
                    return;
                }
            }
        }
    }

private:
    ZultDstPeriod *add()
    {
        if (out_.count >= ZULT_DST_MAX_PERIODS) {
            return nullptr;
        }
        // Slots were zeroed by the constructor, so a field that is not filled in reads as 0 or
        // empty text.
        return &out_.periods[out_.count++];
    }

    void wholeYear(const Pair &on)
    {
        ZultDstPeriod *period = add();
        if (period == nullptr) {
            return;
        }
        period->offset = on.after->gmtoff;
        snprintf(period->beginText, ZULT_DST_TEXT_LEN, "%s", kYearBeginText);
        snprintf(period->endText, ZULT_DST_TEXT_LEN, "%s", kYearEndText);
        period->begin = localMoment(year_, 0, 1, 0, 0, 0, period->offset);
        // A year-end cut stores the last second of the year, while a real switch-off stores the
        // first second after the period.
        period->end = localMoment(year_, 11, 31, 23, 59, 59, period->offset);
        period->shiftMinutes = on.shiftMinutes();
    }

    // Opens a period at pairs[i] and searches its end. Returns the index of
    // the last pair used; pairs.size() when reading must stop.
    size_t openPeriod(const std::vector<Pair> &pairs, size_t i)
    {
        const Pair &on = pairs[i];
        ZultDstPeriod scratch = {};
        ZultDstPeriod *period = add();
        if (period == nullptr) {
            period = &scratch; // later periods are ignored, but still walked
        }
        transitionText(on, period->beginText);
        period->begin = on.after->utc;
        period->offset = on.after->gmtoff;
        period->shiftMinutes = on.shiftMinutes();
        for (size_t j = i + 1; j < pairs.size(); ++j) {
            const Pair &p = pairs[j];
            // The switch-off lies beyond the year, so the period is cut at 31 December; returning
            // pairs.size() also makes run stop.
            if (p.year() > year_) {
                snprintf(period->endText, ZULT_DST_TEXT_LEN, "%s", kYearEndText);
                period->end = localMoment(year_, 11, 31, 23, 59, 59, period->offset);
                return pairs.size();
            }
            if (p.switchesOff()) {
                transitionText(p, period->endText);
                period->end = p.after->utc;
                return j;
            }
        }
        return pairs.size(); // end of the listing: the end stays empty
    }

    s32 year_;
    ZultDstConfig &out_;
};

s32 currentYear()
{
    // The year comes from nowUtc, not from the queried zone's clock, so near New Year it can
    // differ from the local year there.
    u64 now = nowUtc();
    ZultCalendarTime ct = {};
    ZULT_GmTime(&now, &ct);
    return ct.year;
}

void copyText(char out[ZULT_DST_QUERY_TEXT_LEN], const char *text)
{
    // Copies a fixed number of bytes and adds no terminator. queryForZone first checks that an end
    // text has exactly this length, so callers must not treat the result as a C string.
    memcpy(out, text, ZULT_DST_QUERY_TEXT_LEN);
}

// Gives 0 with flag 0 for no period or one that ends within the year, and 0 with flag 1 when the
// end falls in the next year. On failure begin, end and shiftMinutes are left untouched.
int queryForZone(const char *zone, char *begin, char *end, s32 *shiftMinutes, s32 *flag)
{
    s32 year = currentYear();
    ZultDstConfig conf;
    s32 rc = ZULT_show_dst_config(static_cast<u32>(year), zone, &conf);
    if (rc != 0) {
        sysLogLine(LOG_INFO, "%s: ZULT_show_dst_config fail, %d\n", __func__, rc);
        return -1;
    }
    *flag = 0;
    if (conf.count == 0) {
        copyText(begin, kNoPeriodText);
        copyText(end, kNoPeriodText);
        *shiftMinutes = 0;
        return 0;
    }
    const ZultDstPeriod *spanning = nullptr;
    if (conf.count == 1 && strcmp(conf.periods[0].endText, kYearEndText) != 0) {
        // A listing that stops before the switch-off leaves the end text empty, which fails this
        // length check.
        if (strlen(conf.periods[0].endText) != ZULT_DST_QUERY_TEXT_LEN) {
            sysLogLine(LOG_INFO, "%s: dst period of %d has no end\n", __func__, year);
            return -1;
        }
        copyText(begin, conf.periods[0].beginText);
        copyText(end, conf.periods[0].endText);
        *shiftMinutes = conf.periods[0].shiftMinutes;
        return 0;
    }
    if (conf.count == 1) {
        spanning = &conf.periods[0];
    } else if (conf.count == 2 && strcmp(conf.periods[0].beginText, kYearBeginText) == 0 &&
               strcmp(conf.periods[1].endText, kYearEndText) == 0) {
        // Two periods cut at both year edges are the tail of one season and the head of the next.
        // For Sydney in 2024 the head starts "10-06 02:00:00", and the 2025 description supplies
        // the end "04-06 03:00:00".
        spanning = &conf.periods[1];
    } else {
        sysLogLine(LOG_INFO, "%s: more dst time in one year, %u\n", __func__, conf.count);
        return -1;
    }
    // The period runs into the next year: its end is the end of the next
    // year's first period.
    ZultDstConfig next;
    rc = ZULT_show_dst_config(static_cast<u32>(year + 1), zone, &next);
    if (rc != 0 || next.count == 0 || strlen(next.periods[0].endText) != ZULT_DST_QUERY_TEXT_LEN) {
        sysLogLine(LOG_INFO, "%s: ZULT_show_dst_config fail, %d\n", __func__, rc);
        return -1;
    }
    copyText(begin, spanning->beginText);
    copyText(end, next.periods[0].endText);
    *shiftMinutes = spanning->shiftMinutes;
    *flag = 1;
    return 0;
}

} // namespace

extern "C" {

s32 ZULT_show_dst_config(u32 year, const char *zone, ZultDstConfig *out)
{
    if (zone == nullptr || out == nullptr) {
        sysLogLine(LOG_INFO, "Input param is NULL.\n");
        return -1;
    }
    if (year < ZULT_DST_FIRST_YEAR || year > ZULT_DST_LAST_YEAR) {
        sysLogLine(LOG_INFO, "this year %d not in [%d, %d]\n", static_cast<int>(year), ZULT_DST_FIRST_YEAR,
                   ZULT_DST_LAST_YEAR);
        return -1;
    }
    // Must come before the name is joined to the directory, so that a ".." component never reaches
    // stat.
    if (!isValidZoneName(zone)) {
        sysLogLine(LOG_INFO, "%s: invalid zone name\n", __func__);
        return -1;
    }
    std::string zoneFile = zoneinfoDir() + zone;
    struct stat st;
    // Requiring a regular file also turns away a directory such as "Europe", which passes the name
    // check.
    if (stat(zoneFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        sysLogLine(LOG_INFO, "file %s not exist\n", zoneFile.c_str());
        return -1;
    }
    std::vector<ZoneLine> lines;
    int rc = loadZoneListing(zone, lines);
    if (rc != 0) {
        // Only this failure clears the caller's record; the earlier ones leave it as it was, so
        // its content counts only after a return of 0.
        memset(out, 0, sizeof(*out));
        sysLogLine(LOG_INFO, "%s: read_timezone_file fail, %d\n", __func__, rc);
        return -1;
    }
    Describer(static_cast<s32>(year), *out).run(lines);
    return 0;
}

s32 ZULT_QueryDstConfInfoForRegion(const char *zone, char begin[ZULT_DST_QUERY_TEXT_LEN],
                                   char end[ZULT_DST_QUERY_TEXT_LEN], s32 *shiftMinutes, s32 *flag)
{
    if (zone == nullptr || begin == nullptr || end == nullptr || shiftMinutes == nullptr || flag == nullptr) {
        sysLogLine(LOG_INFO, "Input param is NULL.\n");
        return -1;
    }
    return queryForZone(zone, begin, end, shiftMinutes, flag);
}

s32 ZULT_QueryDstConfInfo(char begin[ZULT_DST_QUERY_TEXT_LEN], char end[ZULT_DST_QUERY_TEXT_LEN],
                          s32 *shiftMinutes, s32 *flag)
{
    if (begin == nullptr || end == nullptr || shiftMinutes == nullptr || flag == nullptr) {
        sysLogLine(LOG_INFO, "Input param is NULL.\n");
        return -1;
    }
    std::string zone;
    if (!zoneFromLocaltime(zone)) {
        sysLogLine(LOG_INFO, "%s: readlink %d\n", __func__, errno);
        return -1;
    }
    return queryForZone(zone.c_str(), begin, end, shiftMinutes, flag);
}

s32 ZULT_QueryDstForRegion(const char *zone, s32 *hasDst)
{
    if (zone == nullptr || hasDst == nullptr) {
        sysLogLine(LOG_INFO, "%s: The pointor is NULL\n", __func__);
        return -1;
    }
    ZultDstConfig conf;
    // On failure hasDst keeps its old value, so the return code has to be checked first.
    if (ZULT_show_dst_config(static_cast<u32>(currentYear()), zone, &conf) != 0) {
        return -1;
    }
    *hasDst = conf.count > 0 ? 1 : 0;
    return 0;
}

} // extern "C"
