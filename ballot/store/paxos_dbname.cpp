/*
 * Builds the names of an instance's log files and sorts directory entries by what their names say.
 * Everything but listDir works on strings alone and never touches the disk. listDir applies one of
 * three filters, which share the same basic check, and orders the result by the number in each
 * name. The filters accept the logs of any database, so telling one database's files from
 * another's takes the separate ownership test.
 */
#include "ballot/store/paxos_dbname.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/db_name.h"

namespace paxos_dbname {

namespace {

bool endsWithNoCase(const char *name, size_t len, const char *suffix)
{
    size_t s = strlen(suffix);
    return len >= s && strcasecmp(name + len - s, suffix) == 0;
}

// The lower bound of 7 is the six characters of "paxos_" and at least one more, so "paxos_" alone
// fails. The beginning is matched by case, while the endings are matched without it. len is left
// unset when name is null.
bool baseOk(const char *name, size_t *len)
{
    if (name == nullptr) {
        return false;
    }
    *len = strlen(name);
    return *len >= 7 && *len <= 254 && strncmp(name, PAXOS_NAME_BEGIN, 6) == 0;
}

}  // namespace

// Past the log suffix this works by exclusion: a name with none of the refused endings passes. So
// "paxos_db" is taken, and so is "paxos_db_7-history.log".
bool paxosDbNamefilter(const char *name)
{
    size_t len = 0;
    if (!baseOk(name, &len)) {
        return false;
    }
    if (endsWithNoCase(name, len, PAXOS_MAGIC_SUFFIX)) {
        return true;
    }
    return !(endsWithNoCase(name, len, "shm") || endsWithNoCase(name, len, "wal") ||
             endsWithNoCase(name, len, "epoch.log"));
}

bool paxosHistoryDbNameFilter(const char *name)
{
    size_t len = 0;
    return baseOk(name, &len) && endsWithNoCase(name, len, PAXOS_HISTORY_SUFFIX);
}

bool paxosDbNamefilterForDeleteLog(const char *name)
{
    size_t len = 0;
    // History names must be turned away first, since the member filter below would accept them.
    if (!baseOk(name, &len) || endsWithNoCase(name, len, PAXOS_HISTORY_SUFFIX)) {
        return false;
    }
    return paxosDbNamefilter(name);
}

// Walks back from the suffix over the digits: "paxos_db_10-magic.log" gives 10. A suffix with no
// digits before it gives 0, which differs from the -1 for null or other names.
int64_t getWeightFromDbNameStr(const char *name)
{
    size_t len = name != nullptr ? strlen(name) : 0;
    if (!endsWithNoCase(name, len, PAXOS_MAGIC_SUFFIX)) {
        return -1;
    }
    size_t end = len - strlen(PAXOS_MAGIC_SUFFIX);
    size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') {
        begin--;
    }
    uint32_t v = 0;
    for (size_t i = begin; i < end; i++) {
        v = v * 10U + static_cast<uint32_t>(name[i] - '0');
    }
    return static_cast<int64_t>(v);
}

// Comparing numbers puts 9 before 10, which plain text order would reverse. Names without a number
// weigh -1 and come first, and equal weights fall back to text order.
bool cmpDbNameStr(const std::string &a, const std::string &b)
{
    int64_t wa = getWeightFromDbNameStr(a.c_str());
    int64_t wb = getWeightFromDbNameStr(b.c_str());
    if (wa != wb) {
        return wa < wb;
    }
    return a < b;
}

bool listDir(const std::string &dir, Filter filter, std::vector<std::string> *out)
{
    // Cleared before the open, so a failed call leaves an empty list and not the names of an
    // earlier one.
    out->clear();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        bool take = false;
        switch (filter) {
            case Filter::Member:
                take = paxosDbNamefilter(e->d_name);
                break;
            case Filter::History:
                take = paxosHistoryDbNameFilter(e->d_name);
                break;
            case Filter::DeleteLog:
                take = paxosDbNamefilterForDeleteLog(e->d_name);
                break;
        }
        if (take) {
            out->emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(out->begin(), out->end(), cmpDbNameStr);
    return true;
}

bool paxosGetDirName(const char *prefix, std::string *dir)
{
    if (prefix == nullptr) {
        return false;
    }
    const char *slash = strrchr(prefix, '/');
    const char *back = strrchr(prefix, '\\');
    // The later of the two separators wins, and it is kept: "/a/b/paxos_x" gives "/a/b/". dir is
    // untouched on failure.
    const char *last = slash > back ? slash : back;
    if (last == nullptr) {
        return false;
    }
    dir->assign(prefix, static_cast<size_t>(last - prefix + 1));
    return true;
}

std::string baseName(const std::string &path)
{
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool paxosCheckLogPrefix(const char *prefix)
{
    if (prefix == nullptr) {
        return false;
    }
    std::string p(prefix);
    size_t slash = p.find_last_of('/');
    // With 200 characters the longest name built below has 233: "_", up to 20 digits of a 64-bit
    // version and the 12 of "-history.log".
    if (slash == std::string::npos || p.size() > 200) {
        return false;
    }
    std::string base = p.substr(slash + 1);
    if (base.size() <= 6 || base.compare(0, 6, PAXOS_NAME_BEGIN) != 0) {
        return false;
    }
    // The rest is the database's name, by the rule its create was admitted
    // by: a name admission took is never refused here.
    if (!vornIsDbName(base.c_str() + 6)) {
        return false;
    }
    // No ".." component anywhere in the directory part.
    size_t start = 0;
    while (start <= slash) {
        size_t next = p.find('/', start);
        if (next == std::string::npos) {
            next = p.size();
        }
        // Whole components are compared, so "a..b" passes and only an exact ".." is refused.
        if (p.compare(start, next - start, "..") == 0) {
            return false;
        }
        start = next + 1;
    }
    return true;
}

bool paxosNameOwnedBy(const std::string &base, const std::string &name)
{
    if (name == base) {
        return true;
    }
    // The "_" right after base keeps "paxos_dbx_1-magic.log" away from "paxos_db".
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '_') {
        return false;
    }
    size_t i = base.size() + 1;
    size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') {
        j++;
    }
    if (j == i) {
        return false;
    }
    const char *rest = name.c_str() + j;
    // The rest must be a suffix exactly. For "paxos_db_2_1-magic.log" the digits end at 2 and
    // "_1-magic.log" is left, so it belongs to another database.
    return strcasecmp(rest, PAXOS_MAGIC_SUFFIX) == 0 || strcasecmp(rest, PAXOS_HISTORY_SUFFIX) == 0;
}

std::string logFileName(const std::string &prefix, uint64_t version)
{
    return prefix + "_" + std::to_string(version) + PAXOS_MAGIC_SUFFIX;
}

std::string historyFileName(const std::string &prefix, uint64_t version)
{
    return prefix + "_" + std::to_string(version) + PAXOS_HISTORY_SUFFIX;
}

// Joined with "-" and not "_", so paxosNameOwnedBy does not count the epoch file as owned and the
// member filter refuses it.
std::string epochFileName(const std::string &prefix)
{
    return prefix + "-epoch.log";
}

}  // namespace paxos_dbname
