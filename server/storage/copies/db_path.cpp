/*
 * Turns a database name or record into paths on disk. The media type and run mode select a root
 * from a table, the name is checked, and the root, name and import sequence are joined into a
 * directory, file or consensus log path. The by-name functions look the sequence up and the record
 * functions take it from the record, but both end in the same builder. The import cleanup instead
 * walks fixed roots and removes the directories of earlier sequences.
 */
#include "server/storage/copies/db_path.h"

#include <stdio.h>
#include <string.h>

#include "server/core/serv_facts.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

const char *const s_vornServRunPath[3][7] = {
    {VORN_STORE_ROOT, VORN_STORE_ROOT, VORN_STORE_ROOT, VORN_STORE_ROOT, VORN_STORE_ROOT, VORN_STORE_ROOT,
     VORN_STORE_ROOT},
    {VORN_CACHE_ROOT, VORN_CACHE_ROOT, VORN_CACHE_ROOT, VORN_CACHE_ROOT, VORN_CACHE_ROOT, VORN_CACHE_ROOT,
     VORN_CACHE_ROOT},
    {VORN_STORE_ROOT, VORN_NVRAM_ROOT, VORN_NVRAM_ROOT, VORN_NVRAM_ROOT, VORN_NVRAM_ROOT, VORN_NVRAM_ROOT,
     VORN_NVRAM_ROOT},
};

namespace {

// The table has columns for modes 0 to 6 only, so this limit must be tested before the lookup.
constexpr u32 kRunModeNone = 7;

// Compares the 11 characters of the prefix, so "dd_database1" matches as well.
bool isMemDbName(const char *dbName) { return strncmp(dbName, "dd_database", 11) == 0; }

// A failed lookup counts as sequence 0, so an unlisted name resolves to "<name>_0".
u64 importSeqOf(const char *dbName)
{
    u64 seq = 0;
    if (getDbImportSeqByName(dbName, &seq) != 0) {
        seq = 0;
    }
    return seq;
}

// Root under the test root; empty when there is none.
std::string rootOf(DbMediaType media, const char *dbName)
{
    char root[VORN_PATH_LEN];
    getDbRunPath(media, dbName, root, sizeof(root));
    // An empty root is returned before storagePath can add a prefix to it, so callers can still
    // recognise that there is none.
    return root[0] == '\0' ? std::string() : storagePath(root);
}

}  // namespace

bool isPaxosLogSupportWriteCacheByName(const char *dbName)
{
    if (dbName == nullptr || !vornServFacts().featureNvram()) {
        return false;
    }
    // Both are prefix matches, so "VARAZ1" qualifies too.
    return strncmp(dbName, "VARAZ", 5) == 0 || strncmp(dbName, "ha_service_db", 13) == 0;
}

void getDbRunPath(DbMediaType media, const char *dbName, char *out, u16 size)
{
    if (out == nullptr || size == 0) {
        return;
    }
    if (media >= DB_MEDIA_NONE) {
        memset(out, 0, size);
        return;
    }
    u32 runMode = vornServFacts().runMode();
    VORN_LOG_DBG("run mode=%d", runMode);
    if (runMode >= kRunModeNone) {
        memset(out, 0, size);
        return;
    }
    // The name prefix outranks the media type: "dd_database1" with store media gets the cache
    // root. The checks above come first, so such a name still gets no root for an invalid media
    // type or run mode.
    const char *root = (dbName != nullptr && isMemDbName(dbName)) ? VORN_CACHE_ROOT : s_vornServRunPath[media][runMode];
    snprintf(out, size, "%s", root);
}

namespace {

// The directory (file false) or file of a name with its import sequence.
s32 dbPathOf(DbMediaType media, const char *dbName, u64 seq, bool file, char out[VORN_PATH_LEN])
{
    std::string root = rootOf(media, dbName);
    // Both checks come before the first write, so out is left untouched on failure.
    if (root.empty() || !isSafeStoredDbName(dbName)) {
        VORN_LOG_WARN("get db %s path fail, no root for db(%s) in run mode %u.", file ? "file" : "dir", dbName,
                      vornServFacts().runMode());
        return -1;
    }
    // Cache media carries no sequence: "db1" at sequence 2 gives cache/db1/db1, but
    // store/db1_2/db1 for store media. The test is on the media type, not the root, so
    // "dd_database1" with store media gives cache/dd_database1_0.
    if (media == DB_MEDIA_CACHE) {
        // For a directory the last argument has no matching conversion, and snprintf ignores it.
        snprintf(out, VORN_PATH_LEN, file ? "%s/%s/%s" : "%s/%s", root.c_str(), dbName, dbName);
    } else if (file) {
        snprintf(out, VORN_PATH_LEN, "%s/%s_%lu/%s", root.c_str(), dbName, (unsigned long)seq, dbName);
    } else {
        snprintf(out, VORN_PATH_LEN, "%s/%s_%lu", root.c_str(), dbName, (unsigned long)seq);
    }
    return 0;
}

}  // namespace

s32 getDbDirPath(DbMediaType media, const char *dbName, char out[VORN_PATH_LEN])
{
    if (dbName == nullptr || out == nullptr) {
        VORN_LOG_WARN("get db dir path fail, param is NULL.");
        return -1;
    }
    return dbPathOf(media, dbName, importSeqOf(dbName), false, out);
}

s32 getDbFilePath(DbMediaType media, const char *dbName, char out[VORN_PATH_LEN])
{
    if (dbName == nullptr || out == nullptr) {
        VORN_LOG_WARN("get db file path fail, param is NULL.");
        return -1;
    }
    return dbPathOf(media, dbName, importSeqOf(dbName), true, out);
}

s32 getDbDirPathOfInst(DbMediaType media, const DbInstInfo *info, char out[VORN_PATH_LEN])
{
    return info == nullptr || out == nullptr ? -1 : dbPathOf(media, info->dbName, info->importSeq, false, out);
}

s32 getDbFilePathOfInst(DbMediaType media, const DbInstInfo *info, char out[VORN_PATH_LEN])
{
    return info == nullptr || out == nullptr ? -1 : dbPathOf(media, info->dbName, info->importSeq, true, out);
}

// Fills two log paths for one record. For "db1" at sequence 0 with NVRAM media in run mode 1,
// nvramPath is nvram/db1_0/paxos_db1 and diskPath is store/db1_0/paxos_db1. With store media the
// two are equal unless the name keeps its log on NVRAM.
s32 getPaxosDbFilePath(DbMediaType media, const DbInstInfo *record, char nvramPath[VORN_PATH_LEN],
                       char diskPath[VORN_PATH_LEN])
{
    if (record == nullptr || record->dbName[0] == '\0' || nvramPath == nullptr || diskPath == nullptr) {
        VORN_LOG_WARN("get paxos file path failed, param is NULL.");
        return -1;
    }
    const char *name = record->dbName;
    std::string root = rootOf(media, name);
    if (root.empty() || !isSafeStoredDbName(name)) {
        VORN_LOG_WARN("get paxos file path failed, no root for db(%s).", name);
        return -1;
    }
    unsigned long seq = (unsigned long)record->importSeq;
    std::string store = storagePath(VORN_STORE_ROOT);
    // Cache media puts this path under the store root instead of the cache root.
    const std::string &nvramRoot = media == DB_MEDIA_CACHE ? store : root;
    snprintf(nvramPath, VORN_PATH_LEN, "%s/%s_%lu/%s%s", nvramRoot.c_str(), name, seq, VORN_PAXOS_LOG_PREFIX, name);
    // For these names the path just built is replaced, whatever the media type and run mode. The
    // directory is created here because the database's own files may lie under another root; a
    // failure is only logged and the paths are still returned.
    if (isPaxosLogSupportWriteCacheByName(name)) {
        std::string nvram = storagePath(VORN_NVRAM_ROOT);
        snprintf(nvramPath, VORN_PATH_LEN, "%s/%s_%lu/%s%s", nvram.c_str(), name, seq, VORN_PAXOS_LOG_PREFIX, name);
        char dir[VORN_PATH_LEN];
        snprintf(dir, sizeof(dir), "%s/%s_%lu", nvram.c_str(), name, seq);
        if (vornMkdir(dir) != 0) {
            VORN_LOG_WARN("Make paxos dir path(%s) failed.", dir);
        }
    }
    const std::string &diskRoot = isMemDbName(name) ? root : store;
    snprintf(diskPath, VORN_PATH_LEN, "%s/%s_%lu/%s%s", diskRoot.c_str(), name, seq, VORN_PAXOS_LOG_PREFIX, name);
    return 0;
}

s32 buildDbFilePath(const char *dir, const char *dbName, char *out, u32 size)
{
    if (dir == nullptr || dbName == nullptr || out == nullptr || size == 0) {
        return -1;
    }
    // Takes dir as given, with no lookup by media type or run mode.
    snprintf(out, size, "%s/%s_%lu", dir, dbName, (unsigned long)importSeqOf(dbName));
    return 0;
}

void cleanLastImportDbFile(DbInstElement *record)
{
    // Sequence 0 has no earlier imports. The metadata database is exempt, and the name is checked
    // before it becomes part of a recursive removal.
    if (record == nullptr || record->info.importSeq == 0 || isSameDbName(record->info.dbName, VORN_CFG_DB_NAME) ||
        !isSafeStoredDbName(record->info.dbName)) {
        return;
    }
    // Sequence 3 removes _0, _1 and _2 and keeps _3. Both roots are visited without asking the run
    // mode, so directories written under a different mode go as well.
    for (u64 i = 0; i < record->info.importSeq; ++i) {
        for (const char *fixedRoot : {VORN_STORE_ROOT, VORN_NVRAM_ROOT}) {
            char path[VORN_PATH_LEN];
            snprintf(path, sizeof(path), "%s/%s_%lu", storagePath(fixedRoot).c_str(), record->info.dbName,
                     (unsigned long)i);
            vornRemoveTree(path);
            VORN_LOG_INFO("del old path %s", path);
        }
    }
}
