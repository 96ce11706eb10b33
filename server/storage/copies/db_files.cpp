/*
 * Deletes the on-disk remains of a database: whole directories, its database files, or its paxos
 * logs. Each public cleaner screens the database name first, then works out the directories under
 * the store root, the NVRAM root or both, and passes each to one shared scan-and-remove helper
 * with a name test. Those tests are the exported predicates, so what counts as belonging to a
 * database is decided by entry name alone, without opening a file. Failures are at most logged;
 * callers get no result.
 */
#include "server/storage/copies/db_files.h"

#include <dirent.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "server/core/serv_facts.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {


// "<prefix><digits><suffix>" with at least one digit.
bool digitsBetween(const std::string &entry, const std::string &prefix, const char *suffix)
{
    size_t suffixLen = strlen(suffix);
    // The size test must come first: it demands at least one character between prefix and suffix,
    // and keeps the subtractions below from wrapping. With prefix "exp_" and no suffix, "exp_" has
    // 4 <= 4 characters and is refused, while "exp_7" goes on to the digit check.
    if (entry.size() <= prefix.size() + suffixLen || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffixLen, suffixLen, suffix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < entry.size() - suffixLen; ++i) {
        if (entry[i] < '0' || entry[i] > '9') {
            return false;
        }
    }
    return true;
}

// Removes the entries of dir that match; each removal is reported.
void removeMatching(const std::string &dir, const std::function<bool(const std::string &)> &match,
                    const std::function<void(const std::string &, bool)> &report)
{
    DIR *d = opendir(dir.c_str());
    // A directory that can't be opened, such as one that doesn't exist, counts as having nothing
    // to remove, so callers may try both roots blindly.
    if (d == nullptr) {
        return;
    }
    // Names are gathered and the directory closed before anything is deleted, since readdir gives
    // no firm promise about entries removed during the walk.
    std::vector<std::string> found;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && match(name)) {
            found.push_back(name);
        }
    }
    closedir(d);
    for (const std::string &name : found) {
        std::string path = dir + "/" + name;
        report(path, vornRemoveTree(path.c_str()) == 0);
    }
}

// For dbName "exp" and importSeq 4 this ends in "/exp_4", the form isDbDirEntryOf matches.
std::string dbDir(const char *fixedRoot, const DbInstInfo *record)
{
    return storagePath(fixedRoot) + "/" + record->dbName + "_" + std::to_string((unsigned long)record->importSeq);
}

void removeDbFilesIn(const std::string &dir, const DbInstInfo *record)
{
    removeMatching(
        dir, [record](const std::string &e) { return isDbFileEntryOf(record->dbName, e); },
        [](const std::string &path, bool ok) {
            if (ok) {
                VORN_LOG_WARN("Remove malformed db (%s) success.", path.c_str());
            } else {
                VORN_LOG_ERR("Remove malformed db (%s) failed.", path.c_str());
            }
        });
}

}  // namespace

// Only digits may follow the underscore, so "exp" claims "exp_12" but not "exp_b_12", which
// belongs to a database "exp_b".
bool isDbDirEntryOf(const char *dbName, const std::string &entry)
{
    return dbName != nullptr && digitsBetween(entry, std::string(dbName) + "_", "");
}

bool isDbFileEntryOf(const char *dbName, const std::string &entry)
{
    if (dbName == nullptr || dbName[0] == '\0') {
        return false;
    }
    std::string name = dbName;
    return entry == name || entry == name + "-wal" || entry == name + "-shm" || entry == name + "-journal";
}

bool isPaxosLogEntryOf(const char *dbName, const std::string &entry)
{
    if (dbName == nullptr || dbName[0] == '\0') {
        return false;
    }
    std::string base = std::string(VORN_PAXOS_LOG_PREFIX) + dbName;
    return entry == base + "-epoch.log" || digitsBetween(entry, base + "_", "-magic.log") ||
           digitsBetween(entry, base + "_", "-history.log");
}

void cleanDbFile(const char *dbName)
{
    if (dbName == nullptr || !isSafeStoredDbName(dbName)) {
        return;
    }
    for (const char *root : {VORN_STORE_ROOT, VORN_NVRAM_ROOT}) {
        removeMatching(
            storagePath(root), [dbName](const std::string &e) { return isDbDirEntryOf(dbName, e); },
            [](const std::string &path, bool) { VORN_LOG_WARN("del old db file:%s over.", path.c_str()); });
    }
}

void removeMalformedDbFile(const DbInstInfo *record)
{
    if (record == nullptr || !isSafeStoredDbName(record->dbName)) {
        return;
    }
    // Without write cache only the store root is cleaned. With it, the NVRAM copy goes first and
    // the store copy only in write-through mode; if the NVRAM feature is off, nothing is removed.
    if (record->isSupportWriteCache == 0) {
        removeDbFilesIn(dbDir(VORN_STORE_ROOT, record), record);
        return;
    }
    if (!vornServFacts().featureNvram()) {
        return;
    }
    removeDbFilesIn(dbDir(VORN_NVRAM_ROOT, record), record);
    if (vornServFacts().clsWriteMode() == VORN_CLS_WRITE_THROUGH) {
        removeDbFilesIn(dbDir(VORN_STORE_ROOT, record), record);
    }
}

void removeMalformedPaxosLogFile(const DbInstInfo *record)
{
    if (record == nullptr || !isSafeStoredDbName(record->dbName)) {
        return;
    }
    for (const char *root : {VORN_STORE_ROOT, VORN_NVRAM_ROOT}) {
        removeMatching(
            dbDir(root, record), [record](const std::string &e) { return isPaxosLogEntryOf(record->dbName, e); },
            [](const std::string &path, bool) { VORN_LOG_WARN("VORN server delete paxos log file(%s).", path.c_str()); });
    }
}
