/*
 * Converts UTC to local time, reports and switches the system's zone, sets the clocks, and gives
 * the kernel its table of offset changes. Setting the zone checks its inputs, moves the localtime
 * link, rewrites the clock file, runs the backup tool on it and then pushes the table. Setting the
 * time goes through the hardware clock and ends in the same push. The push takes the zone from the
 * localtime link, so the link has to be switched before it. Local times and abbreviations come
 * from the C library, whose zone state tzset refreshes.
 */
#include "platform/timezone.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/device_seam.h"
#include "platform/syslog_line.h"
#include "platform/tz_internal.h"

using zult::sysLogLine;
using namespace zult::tz;

namespace {

const char *const kTimezoneDevice = "/proc/zul/timezone";
constexpr unsigned long kTimezoneRequest = 902;
constexpr size_t kKernelMaxEntries = 544;
constexpr size_t kKernelHeader = 8;
constexpr size_t kKernelEntry = 16;
constexpr s64 kKernelLastTime = 2145916800; // 2038-01-01 00:00:00 UTC
constexpr u64 kSetTimeMax = 3124223999ULL;   // 2068-12-31 23:59:59 UTC
const char *const kHwclock = "/sbin/hwclock";

struct OffsetChange {
    s64 utc;
    s32 offset;
};

// The kernel's table: u32 count, then from offset 8 entries of {i64 utc, i32
// offset, 4 bytes padding}, written field by field, little-endian.
std::vector<u8> encodeKernelTable(const std::vector<OffsetChange> &table)
{
    // The buffer has its full size of 8 + 544 * 16 = 8712 bytes however few entries are used; the
    // rest stays zero. The table must hold at most 544 entries, which buildKernelTable sees to.
    std::vector<u8> buf(kKernelHeader + kKernelMaxEntries * kKernelEntry, 0);
    putLe(buf.data(), table.size(), 4);
    for (size_t i = 0; i < table.size(); ++i) {
        size_t at = kKernelHeader + i * kKernelEntry;
        putLe(buf.data() + at, static_cast<u64>(table[i].utc), 8);
        // The cast keeps the bits of a negative offset: -3600 is stored as 0xFFFFF1F0.
        putLe(buf.data() + at + 8, static_cast<u32>(table[i].offset), 4);
    }
    return buf;
}

// Reduces a zone listing to the instants at which the UTC offset changes. The lines must come in
// ascending time, since each is compared with the entry stored last.
std::vector<OffsetChange> buildKernelTable(const std::vector<ZoneLine> &lines)
{
    std::vector<OffsetChange> table;
    for (const auto &line : lines) {
        // A line that repeats the offset adds nothing. After an entry of 3600, a line one second
        // before the change still says 3600 and is skipped; the next, with 7200, is stored with
        // the exact instant.
        if (!table.empty() && line.gmtoff == table.back().offset) {
            continue;
        }
        // Up to 1970 a new offset overwrites the entry instead of adding one: 3600 at -1000 and
        // then 7200 at -500 leave just 7200 at -500.
        if (line.utc <= 0 && !table.empty()) {
            table.back() = {line.utc, line.gmtoff}; // one entry before 1970 survives
        } else {
            table.push_back({line.utc, line.gmtoff});
        }
        // Checked after storing, so the first change at or past the limit is still in the table.
        if (line.utc >= kKernelLastTime) {
            break;
        }
        if (table.size() >= kKernelMaxEntries) {
            sysLogLine(LOG_INFO, "%s: read_dst line overflow, dst_ranges->nr (%u)\n", __func__,
                       static_cast<unsigned>(table.size()));
            break;
        }
    }
    return table;
}

// The abbreviation of the last line not later than now, given lines in ascending time; empty when
// the list is empty or starts after now.
std::string currentAbbrev(const std::vector<ZoneLine> &lines, s64 now)
{
    std::string abbrev;
    for (const auto &line : lines) {
        if (line.utc > now) {
            break;
        }
        abbrev = line.abbrev;
    }
    return abbrev;
}

// Sets KEY="value" in the clock file's lines that begin with KEY=.
void setKey(std::vector<std::string> &lines, const std::string &key, const std::string &value)
{
    for (auto &line : lines) {
        // Compared from the first character and with the equals sign in the key, so "TIMEZONE="
        // does not match a "DEFAULT_TIMEZONE=" line. A key the file lacks is not added.
        if (line.compare(0, key.size(), key) == 0) {
            line = key + "\"" + value + "\"";
        }
    }
}

// Rewrites the clock file through "<file>.new" and a rename.
bool rewriteClockFile(const std::string &zone, const std::string &abbrev)
{
    std::string path = clockConfigPath();
    std::string content;
    if (readWholeFile(path, content, false) != 0) {
        return false;
    }
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    setKey(lines, "DEFAULT_TIMEZONE=", zone);
    // With no abbreviation known, the old TIMEZONE line stays as it was.
    if (!abbrev.empty()) {
        setKey(lines, "TIMEZONE=", abbrev);
    }
    std::string next = path + ".new";
    // O_TRUNC reuses a file left by an interrupted run, and O_NOFOLLOW refuses a symbolic link
    // under that name.
    int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    std::string text;
    for (const auto &l : lines) {
        text += l + "\n";
    }
    // A short write counts as failure. The fsync comes before the rename, so the real name is not
    // given to data that has yet to reach the disk.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(next.c_str(), path.c_str()) != 0) {
        unlink(next.c_str());
        return false;
    }
    return true;
}

// Replaces the "/etc/localtime" link in one step (a new link, then a rename).
bool relinkLocaltime(const std::string &zoneFile)
{
    std::string link = localtimePath();
    std::string next = link + ".new";
    // A link left by an earlier run would make symlink fail, as it does not replace an existing
    // name.
    unlink(next.c_str());
    if (symlink(zoneFile.c_str(), next.c_str()) != 0) {
        return false;
    }
    if (rename(next.c_str(), link.c_str()) != 0) {
        unlink(next.c_str());
        return false;
    }
    return true;
}

// Follows links, and takes every stat failure as a missing file.
bool fileExists(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        sysLogLine(LOG_INFO, "file %s not exist\n", path.c_str());
        return false;
    }
    return true;
}

void formatOffset(char out[32], long seconds)
{
    // The sign is taken apart from the hours because -1800 has zero hours and would lose it: it
    // gives "-00:30", and -12600 gives "-03:30". Odd seconds are dropped.
    char sign = seconds < 0 ? '-' : '+';
    long a = seconds < 0 ? -seconds : seconds;
    snprintf(out, 32, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
}

} // namespace

extern "C" {

u64 ZULT_GetLocalTimeFromUtcTime(u64 utc)
{
    // localtime_r is not required to look at TZ itself, so the zone is refreshed first.
    tzset();
    time_t t = static_cast<time_t>(utc);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        sysLogLine(LOG_INFO, "%s: localtime_r fail\n", __func__);
        return utc;
    }
    // Reads the local fields as if they were UTC: 0 in Berlin becomes 01:00:00 and so 3600.
    return static_cast<u64>(timegm(&tm));
}

u64 ZULT_GetDSTTimeFromUtcTime(u64 utc)
{
    // The local conversion already includes any daylight shift.
    return ZULT_GetLocalTimeFromUtcTime(utc);
}

s64 ZULT_GetLocalTime(u64 *out)
{
    u64 local = ZULT_GetLocalTimeFromUtcTime(static_cast<u64>(time(nullptr)));
    if (out != nullptr) {
        *out = local;
    }
    return static_cast<s64>(local);
}

s32 ZULT_GetDSTTime(u64 *out)
{
    u64 local = static_cast<u64>(ZULT_GetLocalTime(out));
    return local == 0 ? -1 : 0;
}

s32 sync_timezone_to_kernel(void)
{
    std::string zone;
    if (!zoneFromLocaltime(zone)) {
        sysLogLine(LOG_INFO, "%s: readlink %d\n", __func__, errno);
        return -1;
    }
    if (!isValidZoneName(zone.c_str())) {
        sysLogLine(LOG_INFO, "%s: invalid zone (%s)\n", __func__, zone.c_str());
        return -1;
    }
    std::vector<ZoneLine> lines;
    int rc = loadZoneListing(zone, lines);
    if (rc != 0) {
        sysLogLine(LOG_INFO, "%s: read_timezone_file fail, %d\n", __func__, rc);
        // A positive error code becomes -1, so a caller can tell failure by the sign alone.
        return rc < 0 ? rc : -1;
    }
    std::vector<u8> table = encodeKernelTable(buildKernelTable(lines));
    zult::Device &device = zult::currentDevice();
    int handle = device.open(kTimezoneDevice);
    if (handle < 0) {
        sysLogLine(LOG_INFO, "%s: ZULT_open fail, %d\n", __func__, errno);
        return -1;
    }
    int result = device.ioctl(handle, kTimezoneRequest, table.data());
    if (result < 0) {
        // Logged before the close, which could change errno.
        sysLogLine(LOG_INFO, "%s: ioctl fail, %d\n", __func__, errno);
    }
    device.close(handle);
    return result;
}

s32 ZULT_SetTimeZone(const char *zone)
{
    if (zone == nullptr) {
        sysLogLine(LOG_INFO, "Input timezone name pointor is NULL.\n");
        return -1;
    }
    // The name becomes part of a path below, so it is checked first.
    if (!isValidZoneName(zone)) {
        return -1;
    }
    std::string zoneFile = zoneinfoDir() + zone;
    if (!fileExists(zoneFile) || !fileExists(clockConfigPath())) {
        return -1;
    }
    // Without the backup tool the change could never be registered and the
    // call would fail after switching the zone: refuse before touching anything.
    std::string backupTool = configBackupToolPath();
    if (access(backupTool.c_str(), X_OK) != 0) {
        sysLogLine(LOG_INFO, "%s: configuration backup tool %s not usable, %d\n", __func__, backupTool.c_str(),
                   errno);
        return -1;
    }
    if (!relinkLocaltime(zoneFile)) {
        sysLogLine(LOG_INFO, "[%s]: symlink failed\n", __func__);
    }
    std::vector<ZoneLine> lines;
    std::string abbrev;
    if (loadZoneListing(zone, lines) == 0) {
        abbrev = currentAbbrev(lines, static_cast<s64>(nowUtc()));
    }
    if (!rewriteClockFile(zone, abbrev)) {
        sysLogLine(LOG_INFO, "%s: rewrite %s fail, %d\n", __func__, clockConfigPath().c_str(), errno);
    }
    std::string clockFile = clockConfigPath();
    int status = runCommand({backupTool, clockFile});
    if (status != 0) {
        sysLogLine(LOG_INFO, "%s: ZULT_system fail, %d, %s\n", __func__, status, clockFile.c_str());
        return -1;
    }
    // Reached only after the backup tool succeeded. A positive result is passed on, and any
    // negative one becomes -1.
    s32 pushed = sync_timezone_to_kernel();
    return pushed < 0 ? -1 : pushed;
}

s32 ZULT_GetTimeZone(char offset[32], char zoneName[64], char abbreviation[32])
{
    std::string zone;
    if (!zoneFromLocaltime(zone)) {
        sysLogLine(LOG_INFO, "%s: readlink %d\n", __func__, errno);
        return -1;
    }
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        sysLogLine(LOG_INFO, "%s: localtime_r fail\n", __func__);
        return -1;
    }
    if (offset != nullptr) {
        long standard = tm.tm_gmtoff;
        if (tm.tm_isdst > 0) {
            // The same wall clock read as standard time lies later by the
            // daylight shift.
            struct tm asStandard = tm;
            asStandard.tm_isdst = 0;
            // For Berlin at 12:00 UTC in July the wall clock says 14:00, which as standard time is
            // 13:00 UTC. The difference of 3600 taken from 7200 leaves the standard offset, 3600.
            time_t later = mktime(&asStandard);
            if (later != static_cast<time_t>(-1)) {
                standard -= static_cast<long>(later - now);
            }
        }
        formatOffset(offset, standard);
    }
    if (zoneName != nullptr) {
        snprintf(zoneName, 64, "%s", zone.c_str());
    }
    if (abbreviation != nullptr) {
        snprintf(abbreviation, 32, "%s", tm.tm_zone != nullptr ? tm.tm_zone : "");
    }
    return 0;
}

s32 ZULT_SetTime(const u64 *utc)
{
    if (utc == nullptr || *utc < 1 || *utc > kSetTimeMax) {
        sysLogLine(LOG_INFO, "Input time param is error.\n");
        return -1;
    }
    ZultCalendarTime ct = {};
    ZULT_GmTime(utc, &ct);
    if (ct.year < 1970 || ct.year > 2068) {
        sysLogLine(LOG_INFO, "Convert to GMT time failed.\n");
        return -1;
    }
    // Two digits are enough for 1970 to 2068: 70 to 99 are the 1900s and 00 to 68 the 2000s, with
    // no overlap.
    int shortYear = ct.year >= 2000 ? ct.year - 2000 : ct.year - 1900;
    char date[64];
    snprintf(date, sizeof(date), "%02d/%02d/%02d %02d:%02d:%02d -0", ct.month, ct.day, shortYear, ct.hour,
             ct.minute, ct.second);
    int status = runCommand({kHwclock, "--set", "--utc", "--date", date});
    if (status != 0) {
        sysLogLine(LOG_INFO, "Set RTC failed, return value is %d.\n", status);
        return -1;
    }
    // Must follow the set command, since it copies the hardware clock into the system clock.
    status = runCommand({kHwclock, "--utc", "--hctosys"});
    if (status != 0) {
        sysLogLine(LOG_INFO, "Sync time from RTC to system failed, return value is %d.\n", status);
        return -1;
    }
    return sync_timezone_to_kernel() < 0 ? -1 : 0;
}

} // extern "C"
