/*
 * Checks the clock functions against fixed dates, the C library and real elapsed time. The
 * calendar tests give the same second count to ZULT_GmTime and gmtime_r, then probe the end of the
 * supported range, past which the two part. The formatting tests rest on the same conversion, so a
 * calendar fault shows there too. Sleeps are timed with ZULT_GetMilliSecond, and the timer tests
 * tell a refusal by the wrapper, -22, from one by the system, -1.
 */
#include "platform/clock.h"

#include <time.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/syslog_line.h"

namespace {

// First second of 5001-01-01 UTC: the first count past the supported range.
const u64 kPastLastYear = 95649120000ULL;

// A failed ASSERT leaves only this helper, not the test that called it, so callers that loop check
// HasFatalFailure afterwards. The count must be below kPastLastYear, because from there on
// ZULT_GmTime gives 1970.
void expectSameAsLibc(u64 seconds)
{
    ZultCalendarTime ct = {};
    ZULT_GmTime(&seconds, &ct);
    time_t t = static_cast<time_t>(seconds);
    struct tm tm = {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    // struct tm counts years from 1900 and months from 0; ZultCalendarTime holds the full year and
    // months from 1.
    ASSERT_EQ(ct.year, tm.tm_year + 1900) << seconds;
    ASSERT_EQ(ct.month, tm.tm_mon + 1) << seconds;
    ASSERT_EQ(ct.day, tm.tm_mday) << seconds;
    ASSERT_EQ(ct.hour, tm.tm_hour) << seconds;
    ASSERT_EQ(ct.minute, tm.tm_min) << seconds;
    ASSERT_EQ(ct.second, tm.tm_sec) << seconds;
    ASSERT_EQ(ct.weekday, tm.tm_wday) << seconds;
}

} // namespace

// Negative inputs are cast to u64, land above the signed range and must come out as the epoch.
// Days 2 and 3 lie on either side of the switch in the weekday formula: day 2 gives 2 + 4 = 6,
// Saturday, and day 3 gives (3 - 3) % 7 = 0, Sunday.
TEST(ZultGmTime, FixedCases)
{
    struct Case {
        s64 seconds;
        ZultCalendarTime expected;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4}},
        {951782400, {2000, 2, 29, 0, 0, 0, 2}},
        {-1, {1970, 1, 1, 0, 0, 0, 4}},
        {-86400 * 400LL, {1970, 1, 1, 0, 0, 0, 4}},
        {86399, {1970, 1, 1, 23, 59, 59, 4}},
        {2 * 86400 + 3661, {1970, 1, 3, 1, 1, 1, 6}},
        {3 * 86400, {1970, 1, 4, 0, 0, 0, 0}},
        {4107542400LL, {2100, 3, 1, 0, 0, 0, 1}},        // 2100 is not a leap year
        {kPastLastYear - 1, {5000, 12, 31, 23, 59, 59, 3}}, // last supported second
    };
    for (const auto &c : cases) {
        u64 in = static_cast<u64>(c.seconds);
        ZultCalendarTime ct = {};
        ZULT_GmTime(&in, &ct);
        EXPECT_EQ(ct.year, c.expected.year) << c.seconds;
        EXPECT_EQ(ct.month, c.expected.month) << c.seconds;
        EXPECT_EQ(ct.day, c.expected.day) << c.seconds;
        EXPECT_EQ(ct.hour, c.expected.hour) << c.seconds;
        EXPECT_EQ(ct.minute, c.expected.minute) << c.seconds;
        EXPECT_EQ(ct.second, c.expected.second) << c.seconds;
        EXPECT_EQ(ct.weekday, c.expected.weekday) << c.seconds;
    }
}

TEST(ZultGmTime, AgreesWithLibcOnAMillionRandomValues)
{
    // The seed is fixed, so a failing value turns up again on the next run.
    std::mt19937_64 rng(20261214);
    std::uniform_int_distribution<u64> inRange(0, kPastLastYear - 1);
    for (int i = 0; i < 1000000; ++i) {
        expectSameAsLibc(inRange(rng));
        if (HasFatalFailure()) {
            return;
        }
    }
    // Year boundaries and leap days, where off-by-one faults live.
    for (s32 year = 1970; year <= 5000; ++year) {
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mday = 1;
        u64 start = static_cast<u64>(timegm(&tm));
        expectSameAsLibc(start);
        // 59 days after 1 January is 29 February in a leap year and 1 March in any other.
        expectSameAsLibc(start + 59 * 86400);
        // For 1970 start is 0, and start - 1 would wrap to the largest u64.
        if (start > 0) {
            expectSameAsLibc(start - 1);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The draw stops at INT64_MAX because a larger count is taken as negative and set to 0, which
// would lose the time of day checked here.
TEST(ZultGmTime, PastTheLastYearGivesFirstOfJanuary1970)
{
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<u64> beyond(kPastLastYear, static_cast<u64>(INT64_MAX));
    for (int i = 0; i < 1000; ++i) {
        // The first round takes the exact boundary, which a random draw would hardly ever hit.
        u64 s = i == 0 ? kPastLastYear : beyond(rng);
        ZultCalendarTime ct = {};
        ZULT_GmTime(&s, &ct);
        EXPECT_EQ(ct.year, 1970) << s;
        EXPECT_EQ(ct.month, 1) << s;
        EXPECT_EQ(ct.day, 1) << s;
        EXPECT_EQ(ct.hour, static_cast<s32>(s % 86400 / 3600)) << s;
    }
}

// The year is held between two readings of the system clock rather than compared with one, so the
// test also passes when the year turns while it runs.
TEST(ZultGmTime, NullSecondsIsNowAndNullOutIsIgnored)
{
    ZultCalendarTime ct = {};
    u64 before = static_cast<u64>(time(nullptr));
    ZULT_GmTime(nullptr, &ct);
    u64 after = static_cast<u64>(time(nullptr));
    ZultCalendarTime lo = {};
    ZultCalendarTime hi = {};
    ZULT_GmTime(&before, &lo);
    ZULT_GmTime(&after, &hi);
    EXPECT_GE(ct.year, lo.year);
    EXPECT_LE(ct.year, hi.year);
    // Fails if a null count were taken as 0 instead of the current time.
    EXPECT_GE(ct.year, 2024);
    u64 zero = 0;
    ZULT_GmTime(&zero, nullptr); // must not crash
}

// The day is padded to three places after a space, hence three spaces before 1 and two before 29.
TEST(ZultAscTime, Formats)
{
    char buf[64];
    u64 zero = 0;
    ZULT_AscTime(&zero, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Thu Jan   1 00:00:00 1970");
    u64 leap = 951782400 + 13 * 3600 + 5 * 60 + 9;
    ZULT_AscTime(&leap, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Tue Feb  29 13:05:09 2000");
    u64 dec = 1735689599; // 2024-12-31 23:59:59
    ZULT_AscTime(&dec, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Tue Dec  31 23:59:59 2024");
}

// The text is cut to length - 1 characters and the last byte is the terminator: 8 bytes hold "Thu
// Jan", 3 bytes hold "Th".
TEST(ZultAscTime, ShortBufferAndNulls)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    u64 zero = 0;
    ZULT_AscTime(&zero, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Thu Jan");
    char guard[4] = {'a', 'b', 'c', 'd'};
    ZULT_AscTime(&zero, guard, 3);
    // Compared as four raw bytes, because a C string comparison would stop at the terminator and
    // miss a change to the 'd' behind it.
    EXPECT_EQ(std::string(guard, 4), std::string("Th\0d", 4));
    // Each of these calls must return before it writes, so buf keeps its earlier text.
    ZULT_AscTime(nullptr, buf, sizeof(buf));
    ZULT_AscTime(&zero, nullptr, 8);
    ZULT_AscTime(&zero, buf, 0);
    EXPECT_STREQ(buf, "Thu Jan");
}

// The millisecond reading is taken between two nanosecond readings, so after division by 1,000,000
// it must lie between them too.
TEST(ZultClock, MonotonicNanoAndMilliSeconds)
{
    u64 n1 = ZULT_GetNanoSecond();
    u64 m1 = ZULT_GetMilliSecond();
    u64 n2 = ZULT_GetNanoSecond();
    EXPECT_GT(n1, 0u);
    EXPECT_LE(n1, n2);
    EXPECT_LE(n1 / 1000000, m1);
    EXPECT_LE(m1, n2 / 1000000);
    struct timespec ts;
    // Reading CLOCK_MONOTONIC directly shows that the function uses this clock: another clock
    // would hardly agree to within a second.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u64 now = static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
    EXPECT_LE(n2, now);
    EXPECT_LT(now - n2, 1000000000ULL);
}

TEST(ZultClock, GetTimeStoresWallClock)
{
    u64 stored = 0;
    u64 before = static_cast<u64>(time(nullptr));
    u64 got = ZULT_GetTime(&stored);
    u64 after = static_cast<u64>(time(nullptr));
    EXPECT_EQ(got, stored);
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    EXPECT_GE(ZULT_GetTime(nullptr), got);
}

TEST(ZultSleep, WaitsTicksOfTenMilliseconds)
{
    struct Case {
        u32 ticks;
        u64 minMs;
    };
    const Case cases[] = {{0, 0}, {1, 10}, {5, 50}, {12, 120}};
    for (const auto &c : cases) {
        u64 start = ZULT_GetMilliSecond();
        ZULT_sleep(c.ticks);
        u64 elapsed = ZULT_GetMilliSecond() - start;
        EXPECT_GE(elapsed, c.minMs) << c.ticks;
        EXPECT_LT(elapsed, c.minMs + 1500) << c.ticks; // generous: machines are busy
    }
    u64 start = ZULT_GetMilliSecond();
    // Split into 1 s and 30,000 microseconds; losing the seconds would end the wait after about 30
    // ms.
    ZULT_msleep(1030); // seconds and milliseconds both count
    u64 elapsed = ZULT_GetMilliSecond() - start;
    EXPECT_GE(elapsed, 1030u);
    EXPECT_LT(elapsed, 3000u);
}

TEST(ZultTimer, ArgumentChecksBeforeTheSystem)
{
    zult::SysLogCapture log;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE;
    timer_t t = nullptr;
    // 4 is the first clock id above the accepted range of 0 to 3; t staying null shows that no
    // timer was made.
    EXPECT_EQ(ZULT_timer_create(4, &ev, &t), -22);
    EXPECT_TRUE(log.contains("Argument clockid: 4 is out of range in ZULT_timer_create!"));
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ZULT_timer_create(CLOCK_MONOTONIC, nullptr, &t), -22);
    EXPECT_EQ(ZULT_timer_create(CLOCK_MONOTONIC, &ev, nullptr), -22);
    EXPECT_TRUE(log.contains("Argument NULL in ZULT_timer_create"));
    // The value pointer is checked before the handle is used, so no real timer is needed here.
    EXPECT_EQ(ZULT_timer_settime(nullptr, 0, nullptr, nullptr), -22);
    EXPECT_EQ(ZULT_timer_gettime(nullptr, nullptr), -22);
}

// With SIGEV_NONE and 100 s to run, the timer neither notifies nor expires during the test, so the
// remaining time is just under 100 s and the overrun count is 0.
TEST(ZultTimer, CreateArmReadDelete)
{
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE;
    timer_t t = nullptr;
    ASSERT_EQ(ZULT_timer_create(CLOCK_MONOTONIC, &ev, &t), 0);
    struct itimerspec its = {};
    its.it_value.tv_sec = 100;
    EXPECT_EQ(ZULT_timer_settime(t, 0, nullptr, nullptr), -22);
    EXPECT_EQ(ZULT_timer_settime(t, 0, &its, nullptr), 0);
    struct itimerspec cur = {};
    EXPECT_EQ(ZULT_timer_gettime(t, nullptr), -22);
    EXPECT_EQ(ZULT_timer_gettime(t, &cur), 0);
    EXPECT_GT(cur.it_value.tv_sec, 90);
    EXPECT_LE(cur.it_value.tv_sec, 100);
    EXPECT_EQ(ZULT_timer_getoverrun(t), 0);
    EXPECT_EQ(ZULT_timer_delete(t), 0);
    // Once deleted, the handle is refused by the system.
    EXPECT_EQ(ZULT_timer_gettime(t, &cur), -1);
    EXPECT_EQ(ZULT_timer_delete(t), -1);
}

TEST(ZultTimer, EveryHandleUsableIncludingTheFirst)
{
    // The first timers of a process may get the handle value 0; each must be
    // armable and deletable.
    timer_t timers[3] = {};
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE;
    // All three exist at once before any is deleted, so their handles must differ and at most one
    // can be 0.
    for (auto &t : timers) {
        ASSERT_EQ(ZULT_timer_create(CLOCK_REALTIME, &ev, &t), 0);
    }
    struct itimerspec its = {};
    its.it_value.tv_sec = 50;
    for (auto &t : timers) {
        EXPECT_EQ(ZULT_timer_settime(t, 0, &its, nullptr), 0);
        EXPECT_EQ(ZULT_timer_delete(t), 0);
    }
}
