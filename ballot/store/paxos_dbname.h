// Names of the files of an instance's log and the directory filters that find
// them: log files ("<prefix>_<first version>-magic.log"), history files
// ("<prefix>_<version>-history.log"), the old SQLite log (the prefix itself,
// with "-wal" and "-shm"), and the epoch file ("<prefix>-epoch.log").
#ifndef VORN_BALLOT_PAXOS_DBNAME_H
#define VORN_BALLOT_PAXOS_DBNAME_H

#include <stdbool.h>
#include <stdint.h>

#include <string>
#include <vector>

#define PAXOS_MAGIC_SUFFIX "-magic.log"
#define PAXOS_HISTORY_SUFFIX "-history.log"
#define PAXOS_NAME_BEGIN "paxos_"

namespace paxos_dbname {

enum class Filter {
    Member,      // log files and the old SQLite log
    History,     // history files
    DeleteLog,   // as Member, history files refused
};

bool paxosDbNamefilter(const char *name);
bool paxosHistoryDbNameFilter(const char *name);
bool paxosDbNamefilterForDeleteLog(const char *name);

// Number of a "-magic.log" name (the digits before the suffix), else -1.
int64_t getWeightFromDbNameStr(const char *name);
bool cmpDbNameStr(const std::string &a, const std::string &b);

// Entries of dir passing the filter, in ascending weight. False when the
// directory cannot be read.
bool listDir(const std::string &dir, Filter filter, std::vector<std::string> *out);

// Directory of a prefix, up to and including its last separator. False when
// the prefix has none.
bool paxosGetDirName(const char *prefix, std::string *dir);
std::string baseName(const std::string &path);

// A log path prefix the store accepts: a directory part without a ".."
// component and a last part "paxos_" + a database name (vornIsDbName), short
// enough for every file name.
bool paxosCheckLogPrefix(const char *prefix);

// Whether a directory entry belongs to the prefix whose last part is base: the
// SQLite log (base itself) or base + "_" + digits + "-magic.log" or
// "-history.log". Logs of other databases may share the directory.
bool paxosNameOwnedBy(const std::string &base, const std::string &name);

std::string logFileName(const std::string &prefix, uint64_t version);
std::string historyFileName(const std::string &prefix, uint64_t version);
std::string epochFileName(const std::string &prefix);

}  // namespace paxos_dbname

#endif
