// Configuration files of the logging service: rate-limit groups, the modules
// and their groups, and the saved module levels.
#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/boundscheck/boundscheck.h"
#include "platform/file.h"
#include "platform/log_config.h"
#include "platform/log_internal.h"

namespace vorn::logsvc {
namespace {

// A longer line arrives from ZULT_readline in pieces of at most 255 characters, and each piece is
// then parsed as a line of its own.
constexpr int kLineSize = 256;
const char kPidDir[] = "/etc/zul/pid/";

// A descriptor closed on scope exit.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is ruled out because two owners would close the same descriptor twice, and the
    // second close could hit a descriptor opened in between.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Comments and empty lines carry nothing.
bool skipLine(const char *line) { return line[0] == '\n' || std::strchr(line, '#') != nullptr; }

std::string printable(const char *line)
{
    std::string s(line);
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

// Needed because %s in a scan stops only at white space: in "pid_name=foo,gid=3" it would take
// "foo,gid=3" as the name.
void commasToBlanks(char *line)
{
    for (char *p = line; *p != '\0'; ++p) {
        if (*p == ',') {
            *p = ' ';
        }
    }
}

using LineFn = bool (*)(char *line, bool savedFile);

// Reads one file line by line; a file that can't be opened is skipped.
int readFile(const std::string &path, const char *reader, const char *what, LineFn apply, bool savedFile)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    char line[kLineSize];
    while (ZULT_readline(fd.get(), line, sizeof(line)) != nullptr) {
        if (skipLine(line)) {
            continue;
        }
        // The copy for the log is made before apply runs, because apply receives the line as
        // writable memory.
        std::string shown = printable(line);
        if (!apply(line, savedFile)) {
            sysLog(LOG_INFO, "%s: %s %s fail, (%s)\n", reader, path.c_str(), what, shown.c_str());
        }
    }
    return 0;
}

// Entries of the module directory whose names begin with prefix, in
// directory order, as full paths.
std::vector<std::string> dirEntries(const char *prefix)
{
    std::vector<std::string> out;
    std::string dir = fixedPath(kPidDir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    size_t plen = std::strlen(prefix);
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, plen) == 0) {
            out.push_back(dir + e->d_name);
        }
    }
    closedir(d);
    return out;
}

bool applyGidLine(char *line, bool savedFile)
{
    GidLine g;
    if (!parseGidLine(line, &g)) {
        return false;
    }
    DbgGidConf *conf = findOrAddGid(g.gid);
    if (conf == nullptr) {
        return false;
    }
    // The fields change together under the group's lock, so code that takes the same lock never
    // sees a new count with an old interval.
    SpinGuard guard(&conf->lock);
    conf->interval = g.interval;
    conf->count = g.num;
    conf->burst = g.burst;
    conf->burstLeft = g.burst;
    conf->resume = g.resume;
    // The saved file leaves baseCount alone. With num=100 in a default file and num=500 in the
    // saved one, count ends at 500 while baseCount stays 100.
    if (!savedFile) {
        conf->baseCount = g.num;
    }
    return true;
}

bool applyPidLine(char *line, bool)
{
    PidLine p;
    if (!parsePidLine(line, &p)) {
        return false;
    }
    // A line without a name passes null rather than an empty string.
    return replace_or_add_pid(p.pid, p.name[0] != '\0' ? p.name : nullptr, p.gid) == 0;
}

bool applyLevelLine(char *line, bool)
{
    LevelLine l;
    if (!parseLevelLine(line, &l)) {
        return false;
    }
    // A level line for an unknown module creates its record, so a saved level isn't lost when no
    // module file lists that pid.
    DbgPidConf *conf = findOrAddPid(l.pid);
    if (conf == nullptr) {
        return false;
    }
    __atomic_store_n(&conf->level, static_cast<u8>(l.level), __ATOMIC_RELAXED);
    return true;
}

int readGidFile(const std::string &path, bool savedFile)
{
    return readFile(path, "read_gid_conf", "read_gid_conf_line", applyGidLine, savedFile);
}

int readPidFile(const std::string &path)
{
    return readFile(path, "read_pid_conf", "read_pid_conf_line", applyPidLine, false);
}

int readLevelFile(const std::string &path)
{
    return readFile(path, "read_log_level_conf", "read_pid_conf_line", applyLevelLine, false);
}

}  // namespace

bool parseGidLine(const char *line, GidLine *out)
{
    GidLine g{};
    int n = sscanf_s(line, "gid=%u,num=%u,interval=%u,burst=%u,resume=%u", &g.gid, &g.num, &g.interval, &g.burst,
                     &g.resume);
    // The short form of three values means no burst and a resume time of 86400 seconds, one day.
    // Four values match neither form and the line is refused.
    if (n == 3) {
        g.burst = 0;
        g.resume = 86400;
    } else if (n != 5) {
        return false;
    }
    // Group 0 stands for no group and DBG_GID_ALL for all of them, so neither can name a single
    // group.
    if (g.gid == 0 || g.gid == DBG_GID_ALL) {
        return false;
    }
    *out = g;
    return true;
}

bool parsePidLine(const char *text, PidLine *out)
{
    char line[kLineSize];
    if (strncpy_s(line, sizeof(line), text, sizeof(line) - 1) != 0) {
        return false;
    }
    commasToBlanks(line);
    PidLine p{};
    // The scan count tells the forms apart: 3 for pid, name and group, 2 for pid and name. A line
    // such as "pid=5,gid=2" stops after the pid with 1 and is scanned again in the second form.
    int n = sscanf_s(line, "pid=%u pid_name=%31s gid=%u", &p.pid, p.name, &p.gid);
    if (n == 3) {
        if (p.gid == 0) {
            return false;
        }
    } else if (n == 2) {
        p.gid = 0;
    } else {
        // The first scan may have filled some fields already, so they are cleared before the
        // second attempt.
        p = PidLine{};
        if (sscanf_s(line, "pid=%u gid=%u", &p.pid, &p.gid) != 2) {
            return false;
        }
    }
    if (p.pid == 0) {
        return false;
    }
    *out = p;
    return true;
}

bool parseLevelLine(const char *text, LevelLine *out)
{
    char line[kLineSize];
    if (strncpy_s(line, sizeof(line), text, sizeof(line) - 1) != 0) {
        return false;
    }
    commasToBlanks(line);
    LevelLine l{};
    // Both values are required, and pid 0 is refused as in the module lines. The output is written
    // only on success.
    if (sscanf_s(line, "pid=%u level=%u", &l.pid, &l.level) != 2 || l.pid == 0) {
        return false;
    }
    *out = l;
    return true;
}

// Groups are read before modules because module lines link to groups. Later lines overwrite
// earlier ones, so the order of the files decides which value stays. The inner block ends the hold
// on the group tree's mutex before the module tree's is taken.
void readDefaultFiles(bool atStart)
{
    {
        std::lock_guard<std::mutex> hold(gidTree().mutex());
        (void)readGidFile(fixedPath(kGidPrintLimitConf), false);
        for (const std::string &path : dirEntries("log_")) {
            (void)readGidFile(path, false);
        }
        // Read last among the group files so that saved limits win over the defaults. When atStart
        // is false this file is skipped, while the saved levels below are read in both cases.
        if (atStart) {
            (void)readGidFile(fixedPath(kSavedGidConf), true);
        }
    }
    std::lock_guard<std::mutex> hold(pidTree().mutex());
    if (atStart) {
        (void)readPidFile(fixedPath(kPidObsoleteConf));
    }
    (void)readPidFile(fixedPath(kGidOfPidConf));
    for (const std::string &path : dirEntries("pid_")) {
        (void)readPidFile(path);
    }
    (void)readLevelFile(fixedPath(kSavedLevelConf));
}

}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

// A null path gives -22, a file that can't be opened -1, and a file that was read 0, even if some
// of its lines were refused.
int read_pid_conf(const char *path) { return path != nullptr ? readPidFile(path) : -22; }
int read_log_level_conf(const char *path) { return path != nullptr ? readLevelFile(path) : -22; }
int read_gid_conf(const char *path)
{
    if (path == nullptr) {
        return -22;
    }
    // Only a path spelled exactly like the saved group file counts as saved and so leaves
    // baseCount unchanged.
    return readGidFile(path, std::string(path) == fixedPath(kSavedGidConf));
}

void load_pid_conf(void)
{
    // std::mutex is not recursive, so a caller must not already hold the module tree's mutex. The
    // saved levels come last and thus override any level set before.
    std::lock_guard<std::mutex> hold(pidTree().mutex());
    (void)readPidFile(fixedPath(kPidObsoleteConf));
    (void)readPidFile(fixedPath(kGidOfPidConf));
    for (const std::string &path : dirEntries("pid_")) {
        (void)readPidFile(path);
    }
    (void)readLevelFile(fixedPath(kSavedLevelConf));
}

}  // extern "C"
