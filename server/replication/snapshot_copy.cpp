/*
 * Keeps the NVRAM copy and the disk copy of a SQLite database in step by comparing the versions
 * stored in them and copying the newer file over the older. One function copies towards disk and
 * its counterpart towards NVRAM, the latter acting on the NVRAM validity flag before it looks at
 * versions. Both take their root directories as an argument; thin wrappers pass the roots
 * currently set. The entry points at the end run a wrapper on the metadata database, or on each
 * mirrored database in turn.
 */
#include "server/replication/snapshot_copy.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"
#include "server/core/serv_facts.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_version.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *VORN_METADATA_DB = "vorn_metadata.db";
constexpr u8 VORN_MIRROR_DB_PRIORITY = 1;

struct CopyPlace {
    std::string dir;
    std::string file;
};

// The import sequence is part of the directory name but not of the file name: root "/r", name
// "a.db" and sequence 3 give "/r/a.db_3/a.db".
CopyPlace placeOf(const char *root, const char *name, u64 importSeq)
{
    CopyPlace p;
    p.dir = std::string(root) + "/" + name + "_" + std::to_string(importSeq);
    p.file = p.dir + "/" + name;
    return p;
}

// The version stored in a copy; a missing file is not opened (opening would
// create it empty).
bool readVersion(const std::string &file, u64 *version)
{
    std::error_code ec;
    *version = 0;
    return fs::is_regular_file(file, ec) && querySnapshotByDBName(file.c_str(), version) == 0;
}

// A copy that is missing or unreadable counts as version 0, so it loses to a copy with a higher
// version. failText is a format string that takes the name as its single %s.
u64 versionOrZero(const std::string &file, const char *failText, const char *name)
{
    u64 version = 0;
    if (!readVersion(file, &version)) {
        VORN_LOG_WARN(failText, name);
        return 0;
    }
    return version;
}

// Removes every file of dir whose name begins with the database name; the
// name reaches no shell.
void removeDbFiles(const std::string &dir, std::string_view name, std::string_view keep = {})
{
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        std::string file = e.path().filename().string();
        // The prefix match also takes SQLite's side files, such as "a.db-wal" and "a.db-journal"
        // for "a.db". Left behind, they could be applied to the new file put under the same name.
        if (file.compare(0, name.size(), name) == 0 && file != keep) {
            fs::remove(e.path(), ec);
        }
    }
}

bool makeDirs(const char *root, const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::create_directories(dir, ec);
    // A directory that already exists is no error. ec holds the result of the second call only, so
    // trouble with the root counts only if dir cannot be made either.
    if (ec || !fs::is_directory(dir, ec)) {
        VORN_LOG_ERR("make dir %s failed.", dir.c_str());
        return false;
    }
    return true;
}

// The copy of every mirrored database, by name; every failure is reported.
s32 forEachMirrorDb(s32 (*copy)(const char *name, u64 importSeq))
{
    std::vector<std::pair<std::string, u64>> dbs;
    if (vornReplEnv().listDbsByPrio(VORN_MIRROR_DB_PRIORITY, &dbs) != 0) {
        VORN_LOG_ERR("get mirror db instance failed.");
        return -1;
    }
    // One failed database does not stop the others; it only turns the final result into -1. An
    // empty list gives 0.
    s32 ret = 0;
    for (const auto &[name, seq] : dbs) {
        if (copy(name.c_str(), seq) != 0) {
            VORN_LOG_ERR("sync mirror db(%s) snapshot between nvram and disk failed.", name.c_str());
            ret = -1;
        }
    }
    return ret;
}

}  // namespace

namespace {
const SnapshotCopyRoots s_systemRoots {VORN_NVRAM_ROOT, VORN_STORE_ROOT};
// Only the pointer is stored, so roots that were set must stay alive until others replace them.
std::atomic<const SnapshotCopyRoots *> s_roots {&s_systemRoots};
}  // namespace

SnapshotCopyRoots vornSnapshotCopyRoots() { return *s_roots.load(); }

void setVornSnapshotCopyRoots(const SnapshotCopyRoots *roots) { s_roots.store(roots != nullptr ? roots : &s_systemRoots); }

// Reads the database's id from its own info table. On -1 the caller's dbId is left as it was.
s32 queryDbInfo(const char *path, s32 *dbId)
{
    std::error_code ec;
    if (path == nullptr || dbId == nullptr || !fs::is_regular_file(path, ec)) {
        return -1;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    s32 ret = -1;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT value FROM db_info_tbl WHERE key = 'dbId'", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        *dbId = static_cast<s32>(strtol(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), nullptr, 10));
        ret = 0;
    }
    // Runs on success and failure alike, since a failed open can still leave a handle to release,
    // and both calls accept null. The statement goes first because sqlite3_close refuses while one
    // is outstanding.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ret;
}

s32 flushDiskDbSnapAt(const SnapshotCopyRoots &roots, const char *name, u64 importSeq)
{
    CopyPlace nvram = placeOf(roots.nvramRoot, name, importSeq);
    CopyPlace disk = placeOf(roots.diskRoot, name, importSeq);
    u64 nvramVersion = versionOrZero(nvram.file, "query nvram db (%s) snapshot failed", name);
    u64 diskVersion = versionOrZero(disk.file, "query disk db (%s) snapshot failed", name);
    // NVRAM 7 against disk 5 goes on to copy; 7 against 7 stops here, and so does 0 against 0,
    // when neither version could be read.
    if (diskVersion >= nvramVersion) {
        return 0;
    }
    VORN_LOG_INFO("copy nvram snap(path=%s,version=%llu) to disk(path=%s,version=%llu)", nvram.file.c_str(),
                  (unsigned long long)nvramVersion, disk.file.c_str(), (unsigned long long)diskVersion);
    if (!makeDirs(roots.diskRoot, disk.dir)) {
        return -1;
    }
    // The backup is written beside the old disk copy under another name, so a failed backup leaves
    // the old copy untouched, and the later rename stays within one directory.
    std::string backupName = std::string("backup_") + name;
    std::string backup = disk.dir + "/" + backupName;
    if (backupSqliteFile(nvram.file.c_str(), backup.c_str()) != 0) {
        VORN_LOG_ERR("backup %s to %s failed.", nvram.file.c_str(), backup.c_str());
        return -1;
    }
    // The backup is named as the file to keep because a database name that is itself a prefix of
    // "backup_" would match it too.
    removeDbFiles(disk.dir, name, backupName);
    if (rename(backup.c_str(), disk.file.c_str()) != 0) {
        VORN_LOG_ERR("rename %s to %s failed.", backup.c_str(), disk.file.c_str());
        return -1;
    }
    if (vornServFacts().localNvramDirtyValid()) {
        std::string from = nvram.dir + "/" + VORN_PAXOS_LOG_PREFIX + "*.db";
        std::string to = disk.dir + "/" + VORN_PAXOS_LOG_PREFIX + "*.db";
        if (vornPaxosLib().paxosCpNvramDBToDisk(from.data(), to.data()) != 0) {
            VORN_LOG_WARN("copy paxos from %s to %s failed ", nvram.dir.c_str(), disk.dir.c_str());
            return -1;
        }
    }
    return 0;
}

s32 flushNvramDbSnapAt(const SnapshotCopyRoots &roots, const char *name, u64 importSeq)
{
    CopyPlace nvram = placeOf(roots.nvramRoot, name, importSeq);
    CopyPlace disk = placeOf(roots.diskRoot, name, importSeq);
    u64 nvramVersion = versionOrZero(nvram.file, "query nvram db (%s) snapshot failed", name);
    u64 diskVersion = versionOrZero(disk.file, "query disk db (%s) snapshot failed", name);
    u8 valid = 0;
    if (vornServFacts().localNvramValid(&valid) != 0) {
        VORN_LOG_WARN("check nvram valid fail.");
        return -1;
    }
    // The ids matter only when NVRAM is valid, to detect a disk directory left by another
    // database.
    s32 nvramDbId = 0;
    s32 diskDbId = 0;
    bool nvramIdRead = queryDbInfo(nvram.file.c_str(), &nvramDbId) == 0;
    bool diskIdRead = queryDbInfo(disk.file.c_str(), &diskDbId) == 0;
    if (!nvramIdRead) {
        VORN_LOG_WARN("query nvram db (%s) info failed", name);
    }
    if (!diskIdRead) {
        VORN_LOG_WARN("query disk db (%s) info failed", name);
    }
    if (valid == 1) {
        // Only two ids actually read can prove the disk copy belongs to another
        // database; an unreadable one proves nothing, and the disk copy with
        // its logs may be the only good one.
        if (nvramIdRead && diskIdRead && nvramDbId != diskDbId) {
            VORN_LOG_WARN("nvramDbId(%d) diskDbId(%d) is not same, maybe disk db is old", nvramDbId, diskDbId);
            std::error_code ec;
            // With the directory gone the disk version reads as 0, so a later flush to disk copies
            // any NVRAM version above 0.
            fs::remove_all(disk.dir, ec);
        }
        return 0;
    }
    std::error_code ec;
    // Equal versions normally mean nothing to do, but 0 against 0 with a disk file present is
    // still tried, as that file may hold a database whose version could not be read. NVRAM 3
    // against disk 5 copies; 5 against 3 does not.
    bool bothEmpty = nvramVersion == 0 && diskVersion == 0 && fs::is_regular_file(disk.file, ec);
    if (nvramVersion >= diskVersion && !bothEmpty) {
        return 0;
    }
    VORN_LOG_INFO("copy disk snap(path=%s,version=%llu) to nvram(path=%s,version=%llu)", disk.file.c_str(),
                  (unsigned long long)diskVersion, nvram.file.c_str(), (unsigned long long)nvramVersion);
    if (!makeDirs(roots.nvramRoot, nvram.dir)) {
        return -1;
    }
    // NVRAM is not valid here and its version is no higher than the disk's, so its files are
    // cleared first and the backup is written straight to the final name.
    removeDbFiles(nvram.dir, name);
    s32 ret = backupSqliteFile(disk.file.c_str(), nvram.file.c_str());
    if (ret == 0) {
        return 0;
    }
    // The same error with a nonzero version on either side is a failure, and the disk files stay.
    if (ret == SQLITE_NOTADB && bothEmpty) {
        // A disk file that is no database holds nothing to keep.
        removeDbFiles(disk.dir, name);
        return 0;
    }
    VORN_LOG_ERR("backup %s to %s failed(%d).", disk.file.c_str(), nvram.file.c_str(), ret);
    return -1;
}

s32 flushDiskDbSnap(const char *name, u64 importSeq)
{
    return flushDiskDbSnapAt(vornSnapshotCopyRoots(), name, importSeq);
}

s32 flushNvramDbSnap(const char *name, u64 importSeq)
{
    return flushNvramDbSnapAt(vornSnapshotCopyRoots(), name, importSeq);
}

// The metadata database has the fixed sequence 0, so its directory is "vorn_metadata.db_0" under
// either root.
s32 startVornSyncMetaDbSnap() { return flushNvramDbSnap(VORN_METADATA_DB, 0); }
s32 loadMetaDbFromNvramToDisk() { return flushDiskDbSnap(VORN_METADATA_DB, 0); }
s32 startVornSyncMirrDbSnap() { return forEachMirrorDb(flushNvramDbSnap); }
s32 loadMirrDbFromNvramToDisk() { return forEachMirrorDb(flushDiskDbSnap); }
