/*
 * Turns the system timezone database into parsed transition lists and supplies the paths, clock
 * and command runner this work depends on. loadZoneListing first tries a cached zdump listing; if
 * that is stale or unusable, it runs zdump into a temporary file, parses that and renames it over
 * the cache. Both routes go through readListing, which reads the whole file and hands each line to
 * parseZoneLine. A root prefix, a command runner and a fixed time can be overridden through
 * process-wide state, the first two guarded by one mutex and the time held in an atomic.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_cmd.h"
#include "platform/shell.h"
#include "platform/syslog_line.h"
#include "platform/timezone_seam.h"
#include "platform/tz_internal.h"

namespace zult::tz {
namespace {

// Guards s_root and s_runner. It is not recursive, so nothing that builds a rooted path may be
// called while it is held.
std::mutex s_seamLock;
std::string s_root;
CommandRunner s_runner;
// Zero means no override, so nowUtc() reads the real clock.
std::atomic<u64> s_now{0};

const char *const kZdump = "/usr/bin/zdump";

std::string rooted(const char *path)
{
    std::lock_guard<std::mutex> guard(s_seamLock);
    return s_root + path;
}

bool zoneCharOk(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+';
}

int monthIndex(const std::string &name)
{
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i;
        }
    }
    return -1;
}

bool parseInt(const std::string &text, long long &value)
{
    // strtoll on an empty string would stop at the terminator with no error and pass the final
    // check as 0, so empty text is refused first.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    // The end check refuses trailing characters such as "12x"; errno catches values outside the
    // long long range.
    return errno == 0 && end != nullptr && *end == '\0';
}

bool parseClock(const std::string &text, struct tm &tm)
{
    int h = 0;
    int m = 0;
    int s = 0;
    char extra = 0;
    // The extra %c detects trailing text: "04:45:52" converts three items, while "04:45:52Z"
    // converts four and is refused.
    if (sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra) != 3) {
        return false;
    }
    // Second 60 is accepted so that a leap second still parses.
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) {
        return false;
    }
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return true;
}

// weekday month day hh:mm:ss year, starting at tokens[i].
bool parseStamp(const std::vector<std::string> &tokens, size_t i, struct tm &tm)
{
    // Must come before parseClock, which fills in the time fields that this would otherwise wipe.
    // The caller guarantees that tokens[i + 4] exists.
    tm = {};
    long long day = 0;
    long long year = 0;
    int mon = monthIndex(tokens[i + 1]);
    // The year limit keeps the later narrowing to int lossless. The day is checked only against 1
    // to 31, not against the length of the month.
    if (mon < 0 || !parseInt(tokens[i + 2], day) || day < 1 || day > 31 || !parseClock(tokens[i + 3], tm) ||
        !parseInt(tokens[i + 4], year) || year < -100000 || year > 100000) {
        return false;
    }
    tm.tm_mon = mon;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_year = static_cast<int>(year - 1900);
    return true;
}

bool parseKeyed(const std::string &token, const char *key, int &value)
{
    size_t keyLen = strlen(key);
    long long v = 0;
    // The prefix comparison runs first because substr throws when keyLen is past the end of a
    // short token. Values are limited to two days either way, 172800 seconds, so "gmtoff=28800"
    // yields 28800.
    if (token.compare(0, keyLen, key) != 0 || !parseInt(token.substr(keyLen), v) || v < -86400 * 2 ||
        v > 86400 * 2) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Usable when it parses and holds at least one line (a zone without any
// transition lists only "= NULL" lines, which is usable too).
int readListing(const std::string &path, std::vector<ZoneLine> &lines)
{
    lines.clear();
    std::string text;
    // The last argument refuses a symbolic link as the final path component.
    int rc = readWholeFile(path, text, true);
    if (rc != 0) {
        return rc;
    }
    if (text.empty()) {
        return -ENODATA;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline is still parsed: the rest of the text is taken and start
        // moves to the end.
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        ZoneLine zl;
        LineParse p = parseZoneLine(line, zl);
        if (p == LineParse::Bad) {
            sysLogLine(LOG_INFO, "%s: read_dst_line fail, (%.200s)\n", __func__, line.c_str());
            // One bad line rejects the whole listing, so callers never receive a partial list.
            lines.clear();
            return -EINVAL;
        }
        if (p == LineParse::Ok) {
            lines.push_back(zl);
        }
    }
    return 0;
}

bool cacheIsFresh(const std::string &cache, const std::string &zone)
{
    struct stat cs;
    struct stat zs;
    if (stat(cache.c_str(), &cs) != 0) {
        return false;
    }
    if (stat((zoneinfoDir() + zone).c_str(), &zs) != 0) {
        return true; // nothing newer to compare with
    }
    // Equal timestamps count as fresh; nanoseconds decide only when the seconds match.
    return cs.st_mtim.tv_sec > zs.st_mtim.tv_sec ||
           (cs.st_mtim.tv_sec == zs.st_mtim.tv_sec && cs.st_mtim.tv_nsec >= zs.st_mtim.tv_nsec);
}

// Runs zdump into a temporary file beside the cache and moves it into place
// only when zdump succeeded and its output is usable.
int refreshCache(const std::string &zone, const std::string &cache, std::vector<ZoneLine> &lines)
{
    std::string dir = cacheDir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        sysLogLine(LOG_INFO, "%s: mkdir %s fail, %d\n", __func__, dir.c_str(), errno);
        return -1;
    }
    // Staying in the cache directory lets rename() replace the old file atomically, so a reader
    // sees either the old listing or the new one.
    std::string tmp = cache + ".XXXXXX";
    // mkostemp overwrites the X characters in place, so from here on tmp holds the name of the
    // file actually created.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        sysLogLine(LOG_INFO, "%s: create %s fail, %d\n", __func__, tmp.c_str(), errno);
        return -1;
    }
    // Only the file name is needed from here, since runCommand takes a path for the output.
    close(fd);
    int status = runCommand({kZdump, "-v", zone}, tmp);
    if (status != 0) {
        sysLogLine(LOG_INFO, "zdump fail %d.\n", status);
        unlink(tmp.c_str());
        return -1;
    }
    int rc = readListing(tmp, lines);
    if (rc != 0) {
        sysLogLine(LOG_INFO, "%s: read_timezone_file fail, %d\n", __func__, rc);
        unlink(tmp.c_str());
        return rc;
    }
    // mkostemp creates the file with owner-only access; this lets other users read the cache.
    chmod(tmp.c_str(), 0644);
    // A failed rename is logged but still ends in success, because lines was already filled from
    // the temporary file. Only the caching is lost.
    if (rename(tmp.c_str(), cache.c_str()) != 0) {
        sysLogLine(LOG_INFO, "%s: rename %s fail, %d\n", __func__, cache.c_str(), errno);
        unlink(tmp.c_str());
    }
    return 0;
}

} // namespace

void setRootForTest(const std::string &root)
{
    std::lock_guard<std::mutex> guard(s_seamLock);
    s_root = root;
}

void setCommandRunnerForTest(CommandRunner runner)
{
    std::lock_guard<std::mutex> guard(s_seamLock);
    s_runner = std::move(runner);
}

void setNowForTest(u64 utc)
{
    s_now.store(utc);
}

int runCommandReal(const std::vector<std::string> &argv, const std::string &outputPath)
{
    std::vector<char *> args;
    for (const auto &a : argv) {
        // The pointers borrow from argv, which must stay unchanged until the call returns.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    return __zul_execv(args.data(), outputPath.empty() ? nullptr : outputPath.c_str(),
                       outputPath.empty() ? -1 : ZULT_EXEC_OUT_STDOUT);
}

int runCommand(const std::vector<std::string> &argv, const std::string &outputPath)
{
    CommandRunner runner;
    {
        // The runner is copied and the lock released before the call, so a runner may itself use
        // cacheDir() or the setters without deadlocking.
        std::lock_guard<std::mutex> guard(s_seamLock);
        runner = s_runner;
    }
    return runner ? runner(argv, outputPath) : runCommandReal(argv, outputPath);
}

u64 nowUtc()
{
    u64 fixed = s_now.load();
    return fixed != 0 ? fixed : ZULT_GetTime(nullptr);
}

std::string localtimePath()
{
    return rooted("/etc/localtime");
}

std::string zoneinfoDir()
{
    return rooted("/usr/share/zoneinfo/");
}

std::string cacheDir()
{
    return rooted("/var/run/timezone");
}

std::string clockConfigPath()
{
    return rooted("/etc/sysconfig/clock");
}

std::string configBackupToolPath()
{
    return rooted("/ORX/script/vorn_cfg_backup.sh");
}

bool isValidZoneName(const char *zone)
{
    if (zone == nullptr || zone[0] == '\0' || strlen(zone) > kZoneNameMax || __zulusr_has_illegal_args(zone) != 0) {
        return false;
    }
    std::string name(zone);
    size_t start = 0;
    // The <= lets a trailing slash produce one more, empty part, so "Asia/" is refused just like
    // "/Asia" and "Asia//Taipei".
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char c : part) {
            if (!zoneCharOk(c)) {
                return false;
            }
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

bool zoneFromLocaltime(std::string &zone)
{
    char target[4097];
    // readlink does not terminate its result, so one byte is kept back for the terminator.
    ssize_t n = readlink(localtimePath().c_str(), target, sizeof(target) - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    std::string t(target);
    std::string prefix = zoneinfoDir();
    size_t at = 0;
    if (t.compare(0, prefix.size(), prefix) == 0) {
        at = prefix.size();
    } else {
        // A link written relative or through another root still names the
        // zone after the database directory.
        size_t pos = t.rfind("/zoneinfo/");
        if (pos == std::string::npos) {
            errno = EINVAL;
            return false;
        }
        at = pos + strlen("/zoneinfo/");
    }
    zone = t.substr(at);
    if (zone.size() > kZoneNameMax || zone.empty()) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Expects 16 tokens, as in "Asia/Taipei Fri Dec 13 20:45:52 1901 UT = Sat Dec 14 04:45:52 1901 CST
// isdst=0 gmtoff=28800": the UTC stamp starts at token 1, the local stamp at token 8. On Bad, out
// may already be partly written and must be ignored.
LineParse parseZoneLine(const std::string &line, ZoneLine &out)
{
    if (line.find("= NULL") != std::string::npos) {
        return LineParse::Skip;
    }
    std::istringstream in(line);
    std::vector<std::string> tokens;
    std::string tok;
    while (in >> tok) {
        tokens.push_back(tok);
    }
    if (tokens.empty()) {
        return LineParse::Skip;
    }
    if (tokens.size() != 16 || tokens[7] != "=") {
        return LineParse::Bad;
    }
    struct tm utcTm;
    struct tm localTm;
    if (!parseStamp(tokens, 1, utcTm) || !parseStamp(tokens, 8, localTm) || tokens[13].size() > kAbbrevMax ||
        !parseKeyed(tokens[14], "isdst=", out.isdst) || !parseKeyed(tokens[15], "gmtoff=", out.gmtoff)) {
        return LineParse::Bad;
    }
    out.utc = static_cast<s64>(timegm(&utcTm));
    out.utcYear = utcTm.tm_year + 1900;
    // timegm treats the local wall time as if it were UTC, so adding a second carries through
    // minutes, days and years without applying any zone: 23:59:59 on Dec 31 becomes 00:00:00 on
    // Jan 1.
    time_t next = timegm(&localTm) + 1;
    gmtime_r(&next, &out.localNext);
    out.abbrev = tokens[13];
    return LineParse::Ok;
}

std::string cachePath(const std::string &zone)
{
    // Slashes become underscores so that each cache file sits directly in cacheDir(), the only
    // directory refreshCache creates: "America/New_York" is stored as "America_New_York".
    std::string name = zone;
    for (char &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return cacheDir() + "/" + name;
}

int readWholeFile(const std::string &path, std::string &content, bool noFollow)
{
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        // Every open failure is reported as -ENOENT, whatever errno says.
        return -ENOENT;
    }
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            rc = -EIO;
            // Drops what was read so far, so a failed read never leaves partial content behind.
            content.clear();
            break;
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return rc;
}

int loadZoneListing(const std::string &zone, std::vector<ZoneLine> &lines)
{
    std::string cache = cachePath(zone);
    // A fresh cache that fails to parse falls through to a new zdump run, so a damaged cache file
    // gets replaced.
    if (cacheIsFresh(cache, zone) && readListing(cache, lines) == 0) {
        return 0;
    }
    return refreshCache(zone, cache, lines);
}

} // namespace zult::tz
