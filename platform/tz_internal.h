// Shared internals of the time-zone functions: fixed paths, the zone listing
// produced by zdump and its cache, and the outside-program runner.
#ifndef VORN_PLATFORM_TZ_INTERNAL_H
#define VORN_PLATFORM_TZ_INTERNAL_H

#include <time.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace zult::tz {

constexpr size_t kZoneNameMax = 63;
constexpr size_t kAbbrevMax = 31;

std::string localtimePath();  // "/etc/localtime"
std::string zoneinfoDir();    // "/usr/share/zoneinfo/" (with the slash)
std::string cacheDir();       // "/var/run/timezone"
std::string clockConfigPath(); // "/etc/sysconfig/clock"
// The platform's configuration-backup tool that registers a changed system file.
std::string configBackupToolPath(); // "/ORX/script/vorn_cfg_backup.sh"

// A zone name that may reach a path or a program: no shell characters, only
// letters, digits, "_", "-", "+" in components separated by "/", no "." or ".."
// component, at most 63 characters.
bool isValidZoneName(const char *zone);
// The zone named by the "/etc/localtime" link; false (errno set) when unreadable.
bool zoneFromLocaltime(std::string &zone);

// Reads the whole file into content: 0, -ENOENT when it cannot be opened,
// -EIO when a read fails part-way (content then holds no partial text).
// noFollow refuses a link standing in place of the file.
int readWholeFile(const std::string &path, std::string &content, bool noFollow);

int runCommand(const std::vector<std::string> &argv, const std::string &outputPath = "");
u64 nowUtc();

// One line of the zdump listing.
struct ZoneLine {
    s64 utc = 0;         // UTC seconds of the line
    s32 utcYear = 0;     // UTC year of the line
    struct tm localNext = {}; // local wall clock of the line plus one second
    std::string abbrev;
    int isdst = 0;
    int gmtoff = 0;
};

enum class LineParse { Ok, Skip, Bad };
// Parses one listing line; Skip for the "= NULL" lines and blank lines.
LineParse parseZoneLine(const std::string &line, ZoneLine &out);

// Reads the zone's listing, refreshing the cache when it is missing, older
// than the zone file or unusable. 0, or a negative value (nothing usable).
int loadZoneListing(const std::string &zone, std::vector<ZoneLine> &lines);
// Cache file of the zone ("/" replaced by "_").
std::string cachePath(const std::string &zone);

} // namespace zult::tz

#endif
