/*
 * Tests the time-zone functions under a private root directory, with a recording device in place
 * of the kernel's and a command runner that notes every program asked for. The real zone database
 * is linked into that root and zdump really runs by default, so expected periods and offsets are
 * those of actual zones. Each test sets flags on the fixture to make the device, zdump or the
 * other programs fail, then checks return values, log lines, files and the number of pushes. Tests
 * of the C library's local time also set TZ for their duration.
 */
#include "platform/timezone.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_seam.h"
#include "platform/syslog_line.h"
#include "platform/test_tmpdir.h"
#include "platform/timezone_seam.h"

using zult_test::TempDir;

namespace {

// Takes the full year and a month from 1 to 12, and reads the fields as UTC through timegm, so the
// TZ of the machine plays no part.
s64 utcOf(int y, int mon, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<s64>(timegm(&tm));
}

// Records what reaches the time-zone device and decodes the offset table.
class TableDevice : public zult::Device {
public:
    int open(const char *path) override
    {
        opened = path;
        if (failOpen) {
            // Set as a real open would set it, because the caller logs errno.
            errno = ENOENT;
            return -1;
        }
        // Any handle that is not negative counts as open.
        return 3;
    }
    int ioctl(int, unsigned long req, void *arg) override
    {
        request = req;
        const u8 *b = static_cast<const u8 *>(arg);
        // Reads n bytes, lowest first: 0x10 0x0E 0x00 0x00 gives 3600.
        auto le = [b](size_t at, size_t n) {
            u64 v = 0;
            for (size_t i = 0; i < n; ++i) {
                v |= static_cast<u64>(b[at + i]) << (8 * i);
            }
            return v;
        };
        // Each push replaces the entries, so a test sees the latest table alone.
        entries.clear();
        u32 count = static_cast<u32>(le(0, 4));
        // The bound of 544 keeps a wrong count from reading past the 8712-byte table.
        for (u32 i = 0; i < count && i < 544; ++i) {
            // Entry 1, for example, has its time at byte 24 and its offset at byte 32.
            entries.push_back({static_cast<s64>(le(8 + i * 16, 8)), static_cast<s32>(le(8 + i * 16 + 8, 4))});
        }
        // Counted before the failure branch, so a failed request is a push too.
        ++pushes;
        if (failIoctl) {
            errno = EIO;
            return -1;
        }
        return result;
    }
    void close(int) override {}

    struct Entry {
        s64 utc;
        s32 offset;
    };
    std::string opened;
    unsigned long request = 0;
    std::vector<Entry> entries;
    int pushes = 0;
    // What a successful request returns; a test sets it to see the value passed on.
    int result = 0;
    bool failOpen = false;
    bool failIoctl = false;
};

// A private root with the zone database linked in, a recording device and a
// command runner that passes zdump through (unless told otherwise) and
// records every other program.
class TimezoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(dir.file("usr").c_str(), 0755);
        mkdir(dir.file("usr/share").c_str(), 0755);
        // Links the machine's own zone database into the root, so these tests need it installed.
        ASSERT_EQ(symlink("/usr/share/zoneinfo", dir.file("usr/share/zoneinfo").c_str()), 0);
        mkdir(dir.file("etc").c_str(), 0755);
        mkdir(dir.file("etc/sysconfig").c_str(), 0755);
        mkdir(dir.file("var").c_str(), 0755);
        mkdir(dir.file("var/run").c_str(), 0755);
        zult::tz::setRootForTest(dir.path());
        zult::setDeviceForTest(&device);
        // The lambda keeps a pointer to this fixture, so it has to be taken out again before the
        // fixture is destroyed.
        zult::tz::setCommandRunnerForTest([this](const std::vector<std::string> &argv, const std::string &out) {
            std::lock_guard<std::mutex> guard(lock);
            // Recorded before any outcome is chosen, so failing programs are listed as well.
            calls.push_back(argv);
            if (argv[0].find("zdump") != std::string::npos) {
                ++zdumpRuns;
                if (zdumpStatus != 0) {
                    return zdumpStatus;
                }
                // Reports success without having written the listing.
                if (zdumpEmpty) {
                    return 0;
                }
                return zult::tz::runCommandReal(argv, out);
            }
            if (realPrograms) {
                return zult::tz::runCommandReal(argv, out);
            }
            return otherStatus;
        });
    }
    // The seams are global and refer to members of this fixture. Putting the real ones back here
    // keeps a later test from reaching a destroyed runner or device.
    void TearDown() override
    {
        zult::tz::setCommandRunnerForTest(nullptr);
        zult::tz::setRootForTest("");
        zult::tz::setNowForTest(0);
        zult::setDeviceForTest(nullptr);
    }
    void linkLocaltime(const std::string &zone)
    {
        // Removed first so that a test can switch zones, since symlink fails on an existing name.
        unlink(dir.file("etc/localtime").c_str());
        ASSERT_EQ(symlink(dir.file("usr/share/zoneinfo/" + zone).c_str(), dir.file("etc/localtime").c_str()), 0);
    }
    // Puts an executable configuration-backup tool with the given shell body
    // under the private root.
    void installBackupTool(const std::string &body)
    {
        // A second call finds the directories there; the failed mkdir is ignored and the script is
        // overwritten.
        mkdir(dir.file("ORX").c_str(), 0755);
        mkdir(dir.file("ORX/script").c_str(), 0755);
        std::string tool = dir.write("ORX/script/vorn_cfg_backup.sh", "#!/bin/sh\n" + body + "\n");
        // ZULT_SetTimeZone checks for execute permission, so the script needs it even in tests
        // where the runner does not start it.
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }
    // Looks for the text anywhere in the program path, so the private root in front of it does not
    // matter.
    bool ran(const std::string &program) const
    {
        for (const auto &c : calls) {
            if (c[0].find(program) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir dir;
    TableDevice device;
    std::mutex lock;
    std::vector<std::vector<std::string>> calls;
    int zdumpRuns = 0;
    // A raw wait status, with the exit code in the second byte: 256 stands for exit code 1.
    int zdumpStatus = 0;
    bool zdumpEmpty = false;
    // What programs other than zdump report while realPrograms is off, again as a raw wait status.
    int otherStatus = 0;
    bool realPrograms = false; // programs other than zdump really run
};

void expectPeriod(const ZultDstPeriod &p, const char *beginText, const char *endText, s64 begin, s64 end,
                  s32 offset, s32 shift)
{
    EXPECT_STREQ(p.beginText, beginText);
    EXPECT_STREQ(p.endText, endText);
    EXPECT_EQ(p.begin, begin);
    EXPECT_EQ(p.end, end);
    EXPECT_EQ(p.offset, offset);
    EXPECT_EQ(p.shiftMinutes, shift);
}

} // namespace

TEST_F(TimezoneTest, BerlinIn2024)
{
    ZultDstConfig conf;
    ASSERT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), 0);
    ASSERT_EQ(conf.count, 1u);
    // Both ends lie at 01:00 UTC. The begin text is read in standard time (+1 hour, 02:00) and the
    // end text in summer time (+2 hours, 03:00).
    expectPeriod(conf.periods[0], "03-31 02:00:00", "10-27 03:00:00", utcOf(2024, 3, 31, 1, 0, 0),
                 utcOf(2024, 10, 27, 1, 0, 0), 7200, 60);
}

TEST_F(TimezoneTest, SydneyIn2024SpansTheTurnOfTheYear)
{
    ZultDstConfig conf;
    ASSERT_EQ(ZULT_show_dst_config(2024, "Australia/Sydney", &conf), 0);
    // Two periods, because the result is cut at the local year's bounds. With 39600 seconds (11
    // hours) of offset, the year starts at 13:00 UTC on 31 December 2023.
    ASSERT_EQ(conf.count, 2u);
    // Daylight saving runs from before the year until April, then again from
    // October past the year's end.
    expectPeriod(conf.periods[0], "01-01 00:00:00", "04-07 03:00:00", utcOf(2024, 1, 1, 0, 0, 0) - 39600,
                 utcOf(2024, 4, 6, 16, 0, 0), 39600, 60);
    // The switch comes at 02:00 in standard time, ten hours ahead of UTC, which is 16:00 UTC on
    // the day before.
    expectPeriod(conf.periods[1], "10-06 02:00:00", "12-31 23:59:59", utcOf(2024, 10, 5, 16, 0, 0),
                 utcOf(2024, 12, 31, 23, 59, 59) - 39600, 39600, 60);
}

TEST_F(TimezoneTest, ZonesWithoutDaylightSaving)
{
    for (const char *zone : {"Asia/Tokyo", "UTC", "Etc/GMT+5"}) {
        ZultDstConfig conf;
        // A value the call has to overwrite, so a count left untouched would show.
        conf.count = 99;
        ASSERT_EQ(ZULT_show_dst_config(2024, zone, &conf), 0) << zone;
        EXPECT_EQ(conf.count, 0u) << zone;
    }
}

TEST_F(TimezoneTest, ArgumentRefusals)
{
    zult::SysLogCapture log;
    ZultDstConfig conf;
    // 1969 and 2038 lie one year outside each end of the accepted range.
    EXPECT_EQ(ZULT_show_dst_config(1969, "Europe/Berlin", &conf), -1);
    EXPECT_TRUE(log.contains("this year 1969 not in [1970, 2037]"));
    EXPECT_EQ(ZULT_show_dst_config(2038, "Europe/Berlin", &conf), -1);
    EXPECT_EQ(ZULT_show_dst_config(2024, "Europe/Nowhere", &conf), -1);
    EXPECT_TRUE(log.contains("file " + dir.file("usr/share/zoneinfo/Europe/Nowhere") + " not exist"));
    // Shell characters, climbing paths, a space, an empty name and a leading slash are each
    // refused as zone names.
    const char *refused[] = {"Europe/Berlin;touch x", "../../../etc/passwd", "Europe/../Europe/Berlin", "Europe/Ber lin",
                             "$(id)", "", "/Europe/Berlin"};
    for (const char *zone : refused) {
        EXPECT_EQ(ZULT_show_dst_config(2024, zone, &conf), -1) << zone;
    }
    EXPECT_EQ(ZULT_show_dst_config(2024, nullptr, &conf), -1);
    EXPECT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", nullptr), -1);
    // None of the refused calls got as far as running a program.
    EXPECT_EQ(zdumpRuns, 0);
}

TEST_F(TimezoneTest, CacheWrittenOnlyWhenZdumpSucceeds)
{
    // The slash of the zone name becomes an underscore, so the cache needs no subdirectory.
    std::string cache = dir.file("var/run/timezone/Europe_Berlin");
    ZultDstConfig conf;
    zdumpStatus = 256;
    EXPECT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), -1);
    // A failed listing leaves no cache file that a later call could take for a good one.
    EXPECT_NE(access(cache.c_str(), F_OK), 0);

    zdumpStatus = 0;
    zdumpEmpty = true; // zdump "succeeds" but writes nothing: unusable
    EXPECT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), -1);
    EXPECT_NE(access(cache.c_str(), F_OK), 0);

    zdumpEmpty = false;
    ASSERT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), 0);
    EXPECT_EQ(conf.count, 1u);
    EXPECT_FALSE(TempDir::read(cache).empty());
    // No temporary file is left beside the cache.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.file("var/run/timezone"))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // A usable, fresh cache is read without running zdump again.
    int before = zdumpRuns;
    // Another year of the same zone: the cached listing is not tied to the year it was first asked
    // for.
    ASSERT_EQ(ZULT_show_dst_config(2023, "Europe/Berlin", &conf), 0);
    EXPECT_EQ(zdumpRuns, before);
}

TEST_F(TimezoneTest, UnusableOrStaleCacheIsRefreshed)
{
    // Made by hand because the cache file is planted before any call has run.
    mkdir(dir.file("var/run/timezone").c_str(), 0755);
    std::string cache = dir.file("var/run/timezone/Europe_Berlin");
    ZultDstConfig conf;
    for (const std::string &content : {std::string(""), std::string("garbage line\n")}) {
        dir.write("var/run/timezone/Europe_Berlin", content);
        int before = zdumpRuns;
        ASSERT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), 0);
        // Exactly one more run: the unusable content was noticed and replaced by a single listing.
        EXPECT_EQ(zdumpRuns, before + 1);
        EXPECT_EQ(conf.count, 1u);
    }
    // A cache older than the zone file is listed again.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    // Sets the file's time to 1000 seconds after the start of 1970, earlier than that of the zone
    // file.
    ASSERT_EQ(utimensat(AT_FDCWD, cache.c_str(), old, 0), 0);
    int before = zdumpRuns;
    ASSERT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), 0);
    EXPECT_EQ(zdumpRuns, before + 1);

    // When the refresh fails, an unusable cache is not reported as success.
    dir.write("var/run/timezone/Europe_Berlin", "");
    zdumpStatus = 1 << 8;
    EXPECT_EQ(ZULT_show_dst_config(2024, "Europe/Berlin", &conf), -1);
}

TEST_F(TimezoneTest, QueryPeriodOfTheCurrentYear)
{
    // Fixes the current year to 2024, so the expected dates do not depend on when the test runs.
    zult::tz::setNowForTest(static_cast<u64>(utcOf(2024, 6, 1, 12, 0, 0)));
    char begin[14];
    char end[14];
    s32 shift = -1;
    s32 flag = -1;
    ASSERT_EQ(ZULT_QueryDstConfInfoForRegion("Europe/Berlin", begin, end, &shift, &flag), 0);
    // The length is given because the 14 characters come without a terminator.
    EXPECT_EQ(std::string(begin, 14), "03-31 02:00:00");
    EXPECT_EQ(std::string(end, 14), "10-27 03:00:00");
    EXPECT_EQ(shift, 60);
    EXPECT_EQ(flag, 0);

    // Southern hemisphere: begins late in the year, ends early in the next.
    ASSERT_EQ(ZULT_QueryDstConfInfoForRegion("Australia/Sydney", begin, end, &shift, &flag), 0);
    EXPECT_EQ(std::string(begin, 14), "10-06 02:00:00");
    // This end belongs to 2025, where the first Sunday of April is the 6th; in 2024 it was the
    // 7th. The flag of 1 below says so.
    EXPECT_EQ(std::string(end, 14), "04-06 03:00:00");
    EXPECT_EQ(shift, 60);
    EXPECT_EQ(flag, 1);

    ASSERT_EQ(ZULT_QueryDstConfInfoForRegion("Asia/Tokyo", begin, end, &shift, &flag), 0);
    EXPECT_EQ(std::string(begin, 14), "00-00 00:00:00");
    EXPECT_EQ(std::string(end, 14), "00-00 00:00:00");
    EXPECT_EQ(shift, 0);

    s32 has = -1;
    ASSERT_EQ(ZULT_QueryDstForRegion("Europe/Berlin", &has), 0);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(ZULT_QueryDstForRegion("Asia/Tokyo", &has), 0);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(ZULT_QueryDstForRegion(nullptr, &has), -1);
    EXPECT_EQ(ZULT_QueryDstConfInfoForRegion("Europe/Berlin", nullptr, end, &shift, &flag), -1);

    // The query without a zone argument takes its zone from the localtime link.
    linkLocaltime("Australia/Sydney");
    ASSERT_EQ(ZULT_QueryDstConfInfo(begin, end, &shift, &flag), 0);
    EXPECT_EQ(std::string(begin, 14), "10-06 02:00:00");
    EXPECT_EQ(flag, 1);
}

TEST_F(TimezoneTest, QueryOfTheRealCurrentYearMatchesTheCalendarRule)
{
    // Berlin switches on the last Sunday of March at 02:00 local time.
    u64 now = ZULT_GetTime(nullptr);
    ZultCalendarTime ct = {};
    ZULT_GmTime(&now, &ct);
    // A period can run into the next year, and 2037 is the last year that can be described.
    if (ct.year > 2036) {
        GTEST_SKIP() << "no next year to describe";
    }
    s64 lastOfMarch = utcOf(ct.year, 3, 31, 0, 0, 0);
    ZultCalendarTime mar = {};
    u64 m = static_cast<u64>(lastOfMarch);
    ZULT_GmTime(&m, &mar);
    // Counts back from 31 March with Sunday as 0. In 2025 the 31st is a Monday (1), which gives
    // the 30th. The result lies between 25 and 31, so it has two digits without padding.
    int lastSunday = 31 - mar.weekday;
    std::string expected = "03-" + std::to_string(lastSunday) + " 02:00:00";
    char begin[14];
    char end[14];
    s32 shift = 0;
    s32 flag = 0;
    ASSERT_EQ(ZULT_QueryDstConfInfoForRegion("Europe/Berlin", begin, end, &shift, &flag), 0);
    EXPECT_EQ(std::string(begin, 14), expected);
}

TEST_F(TimezoneTest, KernelTableOfTheZone)
{
    linkLocaltime("Europe/Berlin");
    ASSERT_EQ(sync_timezone_to_kernel(), 0);
    EXPECT_EQ(device.opened, "/proc/zul/timezone");
    EXPECT_EQ(device.request, 902u);
    // Berlin has had many changes, so a nearly empty table would mean the listing was not read.
    ASSERT_GT(device.entries.size(), 10u);
    for (size_t i = 1; i < device.entries.size(); ++i) {
        // Neighbours with equal offsets would mean that a line without a change was stored.
        EXPECT_NE(device.entries[i].offset, device.entries[i - 1].offset) << i;
        EXPECT_GT(device.entries[i].utc, device.entries[i - 1].utc) << i;
    }
    // Exactly one entry lies at or before 1970.
    EXPECT_LE(device.entries[0].utc, 0);
    EXPECT_GT(device.entries[1].utc, 0);
    // The last entry is the first change at or past the start of 2038, and the one before it lies
    // earlier.
    EXPECT_GE(device.entries.back().utc, 2145916800);
    EXPECT_LT(device.entries[device.entries.size() - 2].utc, 2145916800);
    bool found = false;
    for (const auto &e : device.entries) {
        // The start of Berlin's summer time in 2024, checked as one known change in the middle of
        // the table.
        if (e.utc == utcOf(2024, 3, 31, 1, 0, 0)) {
            found = e.offset == 7200;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(TimezoneTest, KernelPushFailures)
{
    zult::SysLogCapture log;
    EXPECT_LT(sync_timezone_to_kernel(), 0); // no /etc/localtime link
    EXPECT_TRUE(log.contains("sync_timezone_to_kernel: readlink"));
    linkLocaltime("Europe/Berlin");
    device.failOpen = true;
    EXPECT_LT(sync_timezone_to_kernel(), 0);
    EXPECT_TRUE(log.contains("ZULT_open fail"));
    device.failOpen = false;
    device.failIoctl = true;
    EXPECT_LT(sync_timezone_to_kernel(), 0);
    EXPECT_TRUE(log.contains("ioctl fail"));
    device.failIoctl = false;
    zdumpStatus = 256;
    // Drops the listing cached by the steps above; otherwise it would be used and the failing
    // zdump would not be asked.
    std::filesystem::remove_all(dir.file("var/run/timezone"));
    EXPECT_LT(sync_timezone_to_kernel(), 0);
    EXPECT_EQ(device.pushes, 1); // only the ioctl case reached the device
}

TEST_F(TimezoneTest, SetTimeRunsHwclockThenPushes)
{
    linkLocaltime("Europe/Berlin");
    zult::SysLogCapture log;
    // One below the smallest and one above the largest accepted time.
    for (u64 bad : {0ULL, 3124224000ULL}) {
        EXPECT_EQ(ZULT_SetTime(&bad), -1);
    }
    EXPECT_EQ(ZULT_SetTime(nullptr), -1);
    EXPECT_TRUE(log.contains("Input time param is error."));
    EXPECT_TRUE(calls.empty());

    u64 t = static_cast<u64>(utcOf(2024, 12, 31, 23, 59, 58));
    ASSERT_EQ(ZULT_SetTime(&t), 0);
    // At least two, because the push that follows may add a zdump run.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/sbin/hwclock", "--set", "--utc", "--date", "12/31/24 23:59:58 -0"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/sbin/hwclock", "--utc", "--hctosys"}));
    // One push, after both hwclock commands have succeeded.
    EXPECT_EQ(device.pushes, 1);

    u64 old = static_cast<u64>(utcOf(1999, 2, 3, 4, 5, 6));
    // Emptied so that index 0 is again the set command.
    calls.clear();
    ASSERT_EQ(ZULT_SetTime(&old), 0);
    // 1999 is written as 99, by the other branch of the two-digit year.
    EXPECT_EQ(calls[0][4], "02/03/99 04:05:06 -0");

    // Makes the first hwclock command fail, and its raw status appears in the log.
    otherStatus = 256;
    EXPECT_EQ(ZULT_SetTime(&t), -1);
    EXPECT_TRUE(log.contains("Set RTC failed, return value is 256."));
}

TEST_F(TimezoneTest, SetTimeZoneRefusesBadNamesBeforeTouchingFiles)
{
    linkLocaltime("Asia/Tokyo");
    dir.write("etc/sysconfig/clock", "DEFAULT_TIMEZONE=\"Asia/Tokyo\"\nTIMEZONE=\"JST\"\n");
    // The last name holds a line break, which would otherwise end up inside the clock file.
    for (const char *zone : {"Europe/Berlin;rm -rf x", "Europe/Berlin|id", "../../../etc/shadow", "a\nb"}) {
        EXPECT_EQ(ZULT_SetTimeZone(zone), -1) << zone;
    }
    EXPECT_EQ(ZULT_SetTimeZone(nullptr), -1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(device.pushes, 0);
    // readlink writes no terminator; the zeroed buffer and the size less one supply it.
    char target[4096] = {};
    ASSERT_GT(readlink(dir.file("etc/localtime").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), dir.file("usr/share/zoneinfo/Asia/Tokyo"));
    EXPECT_EQ(TempDir::read(dir.file("etc/sysconfig/clock")), "DEFAULT_TIMEZONE=\"Asia/Tokyo\"\nTIMEZONE=\"JST\"\n");
}

TEST_F(TimezoneTest, SetTimeZoneSwitchesLinkClockFileAndKernel)
{
    // A January date, so the abbreviation written to the clock file is CET.
    zult::tz::setNowForTest(static_cast<u64>(utcOf(2024, 1, 15, 12, 0, 0)));
    linkLocaltime("Asia/Tokyo");
    dir.write("etc/sysconfig/clock", "# clock\nDEFAULT_TIMEZONE=\"Asia/Tokyo\"\nTIMEZONE=\"JST\"\nUTC=true\n");
    installBackupTool("exit 0");
    // A value other than 0 shows that the device's answer is passed through the call.
    device.result = 5;
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), 5);
    char target[4096] = {};
    ASSERT_GT(readlink(dir.file("etc/localtime").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), dir.file("usr/share/zoneinfo/Europe/Berlin"));
    // The comment and the UTC line come through unchanged; the two zone lines are replaced in
    // place.
    EXPECT_EQ(TempDir::read(dir.file("etc/sysconfig/clock")),
              "# clock\nDEFAULT_TIMEZONE=\"Europe/Berlin\"\nTIMEZONE=\"CET\"\nUTC=true\n");
    EXPECT_TRUE(ran("vorn_cfg_backup.sh"));
    EXPECT_EQ(device.pushes, 1);
    EXPECT_FALSE(device.entries.empty());

    // The backup tool failing fails the operation before any push.
    otherStatus = 1 << 8;
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), -1);
    EXPECT_EQ(device.pushes, 1);
}

TEST_F(TimezoneTest, SetTimeZoneWithoutBackupToolFailsBeforeTouchingAnything)
{
    zult::SysLogCapture log;
    realPrograms = true;
    linkLocaltime("Asia/Tokyo");
    const std::string clock = "DEFAULT_TIMEZONE=\"Asia/Tokyo\"\nTIMEZONE=\"JST\"\n";
    dir.write("etc/sysconfig/clock", clock);
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), -1);
    EXPECT_TRUE(log.contains("configuration backup tool " + dir.file("ORX/script/vorn_cfg_backup.sh") +
                             " not usable"));
    char target[4096] = {};
    ASSERT_GT(readlink(dir.file("etc/localtime").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), dir.file("usr/share/zoneinfo/Asia/Tokyo"));
    // Link, clock file and kernel are all as before, which shows that the tool is checked ahead of
    // the first change.
    EXPECT_EQ(TempDir::read(dir.file("etc/sysconfig/clock")), clock);
    EXPECT_EQ(device.pushes, 0);

    // A tool that is there but not executable is no better.
    installBackupTool("exit 0");
    // Takes away the execute permission that installBackupTool gave.
    ASSERT_EQ(chmod(dir.file("ORX/script/vorn_cfg_backup.sh").c_str(), 0644), 0);
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), -1);
    EXPECT_EQ(TempDir::read(dir.file("etc/sysconfig/clock")), clock);
    EXPECT_EQ(device.pushes, 0);
}

TEST_F(TimezoneTest, SetTimeZoneRunsTheBackupToolOnTheClockFile)
{
    zult::SysLogCapture log;
    realPrograms = true;
    // A July date, so this time the abbreviation is CEST.
    zult::tz::setNowForTest(static_cast<u64>(utcOf(2024, 7, 15, 12, 0, 0)));
    linkLocaltime("Asia/Tokyo");
    dir.write("etc/sysconfig/clock", "DEFAULT_TIMEZONE=\"Asia/Tokyo\"\nTIMEZONE=\"JST\"\n");
    const std::string record = dir.file("backup-calls");
    // The script appends its first argument to a record file, one line for each run.
    installBackupTool("echo \"$1\" >> '" + record + "'");
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), 0);
    EXPECT_EQ(TempDir::read(record), dir.file("etc/sysconfig/clock") + "\n");
    EXPECT_EQ(TempDir::read(dir.file("etc/sysconfig/clock")), "DEFAULT_TIMEZONE=\"Europe/Berlin\"\nTIMEZONE=\"CEST\"\n");
    EXPECT_EQ(device.pushes, 1);

    // The tool's failure is the operation's failure, with its status logged.
    installBackupTool("exit 3");
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), -1);
    // Exit code 3 as a raw wait status: 3 * 256 = 768.
    EXPECT_TRUE(log.contains("ZULT_SetTimeZone: ZULT_system fail, 768, " + dir.file("etc/sysconfig/clock")));
    // Still the one push from the first call, since a failing tool stops the operation before the
    // kernel is reached.
    EXPECT_EQ(device.pushes, 1);
}

TEST_F(TimezoneTest, SetTimeZoneNeedsZoneAndClockFiles)
{
    zult::SysLogCapture log;
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Berlin"), -1); // no clock file
    EXPECT_TRUE(log.contains("file " + dir.file("etc/sysconfig/clock") + " not exist"));
    // The clock file now exists, so the next refusal is due to the zone file.
    dir.write("etc/sysconfig/clock", "DEFAULT_TIMEZONE=\"x\"\n");
    EXPECT_EQ(ZULT_SetTimeZone("Europe/Atlantis"), -1);
    EXPECT_EQ(device.pushes, 0);
}

namespace {

// Sets TZ for the test's duration.
class TzEnv {
public:
    explicit TzEnv(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            // Copied into a string, because setenv may invalidate the pointer getenv returned.
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // Makes the C library take up the new zone at once.
        tzset();
    }
    ~TzEnv()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            // A variable that was absent is removed again, not left as an empty string, which
            // would count as a setting.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST_F(TimezoneTest, LocalTimeFromUtc)
{
    TzEnv tz("Europe/Berlin");
    struct Case {
        s64 utc;
        s64 local;
    };
    // The first two cases are one second apart in UTC, yet the local clock jumps from 01:59:59 to
    // 03:00:00. The third is the autumn change, where it falls back to 02:00. The last is the
    // start of 1970 at one hour's offset.
    const Case cases[] = {
        {utcOf(2024, 3, 31, 0, 59, 59), utcOf(2024, 3, 31, 1, 59, 59)},
        {utcOf(2024, 3, 31, 1, 0, 0), utcOf(2024, 3, 31, 3, 0, 0)},
        {utcOf(2024, 10, 27, 1, 0, 0), utcOf(2024, 10, 27, 2, 0, 0)},
        {0, 3600},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZULT_GetLocalTimeFromUtcTime(static_cast<u64>(c.utc)), static_cast<u64>(c.local)) << c.utc;
        EXPECT_EQ(ZULT_GetDSTTimeFromUtcTime(static_cast<u64>(c.utc)), static_cast<u64>(c.local)) << c.utc;
    }
    u64 stored = 0;
    s64 now = ZULT_GetLocalTime(&stored);
    EXPECT_EQ(static_cast<u64>(now), stored);
    s64 diff = now - static_cast<s64>(time(nullptr));
    // Berlin is one or two hours ahead depending on the season; the 2 seconds allow for time
    // passing between the two clock reads.
    EXPECT_TRUE(diff >= 3600 - 2 && diff <= 7200 + 2) << diff;
    EXPECT_EQ(ZULT_GetDSTTime(&stored), 0);
}

TEST_F(TimezoneTest, MkTimeReadsTheRecordAsLocalTime)
{
    TzEnv tz("Europe/Berlin");
    // The expected value has the same clock fields read as UTC, in summer as in winter, so
    // Berlin's offset does not show in the result.
    ZultCalendarTime summer = {2024, 7, 1, 12, 0, 0, 0};
    EXPECT_EQ(ZULT_mkTime(&summer), utcOf(2024, 7, 1, 12, 0, 0));
    ZultCalendarTime winter = {2024, 1, 15, 8, 30, 5, 0};
    EXPECT_EQ(ZULT_mkTime(&winter), utcOf(2024, 1, 15, 8, 30, 5));
    EXPECT_EQ(ZULT_mkTime(nullptr), -1);
}

TEST_F(TimezoneTest, GetTimeZoneGivesStandardOffset)
{
    struct Case {
        const char *zone;
        const char *offset;
        // Both seasonal names are listed, since the test uses the real date; the offset must be
        // the standard one in either season.
        std::vector<std::string> abbrevs;
    };
    const Case cases[] = {
        {"Europe/Berlin", "+01:00", {"CET", "CEST"}},
        {"America/St_Johns", "-03:30", {"NST", "NDT"}},
        {"Asia/Kolkata", "+05:30", {"IST"}},
        {"Australia/Sydney", "+10:00", {"AEST", "AEDT"}},
    };
    for (const auto &c : cases) {
        // Both are needed: TZ steers the C library's offset and abbreviation, and the link
        // supplies the zone's name.
        TzEnv tz(c.zone);
        linkLocaltime(c.zone);
        char offset[32] = {};
        char name[64] = {};
        char abbrev[32] = {};
        ASSERT_EQ(ZULT_GetTimeZone(offset, name, abbrev), 0) << c.zone;
        EXPECT_STREQ(offset, c.offset) << c.zone;
        EXPECT_STREQ(name, c.zone);
        bool known = false;
        for (const auto &a : c.abbrevs) {
            known = known || a == abbrev;
        }
        EXPECT_TRUE(known) << abbrev;
        // Each output may be left out, even all three at once.
        EXPECT_EQ(ZULT_GetTimeZone(nullptr, nullptr, nullptr), 0);
    }
    unlink(dir.file("etc/localtime").c_str());
    char name[64];
    // Without the link there is no zone name, and the call fails even though the C library still
    // has a zone.
    EXPECT_EQ(ZULT_GetTimeZone(nullptr, name, nullptr), -1);
}
