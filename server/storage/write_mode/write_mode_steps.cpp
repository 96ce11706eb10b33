/*
 * Carries out the single steps that the switch tables run, both forward and as each other's undo.
 * A step returns 0 to let the table go on and another value to fail it. File copies and log moves
 * take their database records from a dumped list or a private copy, so this slow work runs without
 * the registry lock held here. A log move is a fan-out in two passes, first hanging the instances
 * and then moving their logs, and each pass waits in a context until every instance has answered.
 */
#include "server/storage/write_mode/write_mode_steps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/core/request_ops.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/copies/db_files.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_log.h"
#include "server/storage/copies/write_cache.h"
#include "server/storage/write_mode/write_mode_env.h"

namespace {

using ReadGuard = std::shared_lock<std::shared_mutex>;
using WriteGuard = std::unique_lock<std::shared_mutex>;

// Store copies and store pools are handled for databases of this priority, while log moves choose
// theirs with keepsNvramLog, whatever the priority.
constexpr u8 kMirrorPriority = 1;
constexpr u32 kDiskPoolConns = 4;
constexpr const char *kBackupPrefix = "backup_";

// The databases whose data or consensus log lives in NVRAM.
bool keepsNvramLog(const DbInstInfo &i)
{
    // A database without an NVRAM data copy still qualifies when its name marks its log as kept in
    // NVRAM.
    return i.storeType == DB_STORE_DISK && i.dbId != 0 &&
           (i.isSupportWriteCache == 1 || isPaxosLogSupportWriteCacheByName(i.dbName));
}

// A copy of the record of an id (0: the metadata database's own record).
bool copyOfDbInst(s32 dbId, DbInstInfo *out)
{
    ReadGuard guard(g_businessInstList.lock);
    // Id 0 means the metadata record only once that record carries id 0 itself; otherwise the list
    // is searched.
    const DbInstInfo *info = dbId == 0 && g_cfgDbInst.dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        return false;
    }
    *out = *info;
    return true;
}

// Removes the entries of dir that are the database's SQLite file or one of
// its companions; the others (other databases, their temporaries) stay.
void removeDbFileEntries(const std::string &dir, const char *dbName)
{
    namespace fs = std::filesystem;
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    // Paths are gathered first and removed afterwards, so the directory does not change under the
    // iterator.
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (isDbFileEntryOf(dbName, entry.path().filename().string())) {
            found.push_back(entry.path());
        }
    }
    for (const fs::path &p : found) {
        (void)vornRemoveTree(p.c_str());
    }
}

// The store directory of the database, replacing a regular file that may
// stand in its place.
bool prepareStoreDir(const std::string &dir)
{
    struct stat st {};
    // lstat judges a symbolic link itself, so even a link to a directory is unlinked and a real
    // directory made in its place.
    if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        (void)unlink(dir.c_str());
    }
    return vornMkdir(dir.c_str()) == 0;
}

// Ends the store-side wait of a fan-out: the context counts one answer per
// operation started, a refused one counting as a failed answer.
s32 waitAnswers(WaitContext *context)
{
    // The context may be freed only after the last answer, because an answering thread still uses
    // it. The result is read under the lock that those threads share.
    downWaitContext(context);
    pthread_mutex_lock(&context->lock);
    s32 result = context->result;
    pthread_mutex_unlock(&context->lock);
    freeWaitContext(context);
    return result == 0 ? 0 : -1;
}

// The count is set before any operation starts. Otherwise a quick first answer could end the wait
// while others were still to be started. The caller must finish with waitAnswers, which frees the
// context.
WaitContext *waitContextFor(u32 answers)
{
    WaitContext *context = allocWaitContext();
    if (context != nullptr) {
        pthread_mutex_lock(&context->lock);
        context->pendingCount = answers;
        pthread_mutex_unlock(&context->lock);
    }
    return context;
}

// These three adapters fix the kind of move, so that one fan-out function serves hanging and both
// directions.
s32 hangMove(s32 dbId, s32 paxosInstId, WaitContext *c)
{
    return paxosBinding().movePaxosInstLog(PaxosLogMove::hang, dbId, paxosInstId, c);
}
s32 toDiskMove(s32 dbId, s32 paxosInstId, WaitContext *c)
{
    return paxosBinding().movePaxosInstLog(PaxosLogMove::toDisk, dbId, paxosInstId, c);
}
s32 toNvramMove(s32 dbId, s32 paxosInstId, WaitContext *c)
{
    return paxosBinding().movePaxosInstLog(PaxosLogMove::toNvram, dbId, paxosInstId, c);
}

// Hangs every NVRAM-log instance, then moves their logs.
s32 moveAllPaxosLogs(PaxosMoveFn move, const char *failLine)
{
    // Every instance must have confirmed the hang before the first log moves.
    if (procWriteCachePaxosInstSync(hangMove) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: notify paxos hang io failed.");
        return -1;
    }
    if (procWriteCachePaxosInstSync(move) != 0) {
        VORN_LOG_WARN("%s", failLine);
        return -1;
    }
    return 0;
}

// Hangs one database's instance, then moves its log.
s32 movePaxosLog(s32 dbId, PaxosMoveFn move, const char *failLine)
{
    s32 paxosInstId = -1;
    // A failed lookup passes its own code on, so callers may see values other than -1.
    s32 ret = getPaxosIdByDbId(dbId, &paxosInstId);
    if (ret != 0) {
        return ret;
    }
    if (procPaxosInstSync(hangMove, dbId, paxosInstId) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: paxos process hang io failed.");
        return -1;
    }
    if (procPaxosInstSync(move, dbId, paxosInstId) != 0) {
        VORN_LOG_WARN("%s", failLine);
        return -1;
    }
    return 0;
}

// The metadata database's counters are raised atomically outside the
// registry's lock, so they are read and written the same way.
void alignDiskVersions(DbInstInfo &info)
{
    // The store file has just been copied from NVRAM, so the disk versions start where the cache
    // versions stand: a snapshot of 41 and a real cache version of 31 give a disk queue version of
    // 41 and a real disk version of 31.
    u64 snapshot = std::atomic_ref<u64>(info.snapshotVersion).load();
    u64 realCache = std::atomic_ref<u64>(info.realCacheVersion).load();
    std::atomic_ref<u64>(info.diskQueueVersion).store(snapshot);
    std::atomic_ref<u64>(info.realDiskVersion).store(realCache);
}

}  // namespace

s32 hangVornServWriteCacheInst()
{
    // Run status 1 means hung and 0 running, here and in the per-database steps.
    chgWriteCacheInstRunStatus(1);
    return 0;
}

s32 resumeVornServWriteCacheInst()
{
    chgWriteCacheInstRunStatus(0);
    return 0;
}

s32 hangAllDbProcessorStep() { return vornRequest().hangAllDbProcessor(); }
s32 wakeupAllDbProcessorStep() { return vornRequest().wakeupAllDbProcessor(); }

s32 setVornServWt()
{
    // Returning 0 lets the remaining rows run on a standby, whose run mode and cluster mode stay
    // as they are.
    if (vornServFacts().role() == VORN_STANDBY_ROLE) {
        VORN_LOG_INFO("VORN_WRITE_CACHE: standby node no need to write through.");
        return 0;
    }
    writeModeEnv().setStartFlowRunMode(VORN_RUN_MODE_WRITE_THROUGH);
    writeModeEnv().setClsWriteMode(VORN_CLS_WRITE_THROUGH);
    return 0;
}

s32 setVornServWb()
{
    if (vornServFacts().role() == VORN_STANDBY_ROLE) {
        // A standby takes mode 4 directly, without the start flow and without touching the
        // cluster's write mode.
        writeModeEnv().setRunMode(VORN_RUN_MODE_MIRROR_WRITE_BACK);
        VORN_LOG_INFO("VORN_WRITE_CACHE: standby node no need to write back.");
        return 0;
    }
    writeModeEnv().setStartFlowRunMode(VORN_RUN_MODE_WRITE_BACK);
    writeModeEnv().setClsWriteMode(VORN_CLS_WRITE_BACK);
    return 0;
}

s32 syncDbFileToDisk(const DbInstInfo &info)
{
    char nvramFile[VORN_PATH_LEN], storeDir[VORN_PATH_LEN], storeFile[VORN_PATH_LEN];
    // The checks run left to right, so the directory is touched only after all three paths have
    // been built.
    if (getDbFilePathOfInst(DB_MEDIA_NVRAM, &info, nvramFile) != 0 ||
        getDbDirPathOfInst(DB_MEDIA_STORE, &info, storeDir) != 0 ||
        getDbFilePathOfInst(DB_MEDIA_STORE, &info, storeFile) != 0 || !prepareStoreDir(storeDir)) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: refresh db file(%s) failed.", info.dbName);
        return -1;
    }
    // The copy is written beside the store file under its own name; a stale
    // one from an interrupted switch goes first.
    std::string backupName = std::string(kBackupPrefix) + info.dbName;
    // For wc_a this is backup_wc_a in the store directory. Being in the same directory, it can be
    // renamed into place without crossing file systems.
    std::string backup = std::string(storeDir) + "/" + backupName;
    removeDbFileEntries(storeDir, backupName.c_str());
    if (backupSqliteFile(nvramFile, backup.c_str()) != 0) {
        // The store file has not been touched yet, so dropping the partial copy is all the cleanup
        // needed.
        removeDbFileEntries(storeDir, backupName.c_str());
        VORN_LOG_WARN("VORN_WRITE_CACHE: refresh db file(%s) failed.", nvramFile);
        return -1;
    }
    // The old companions must go together with the old file: SQLite would take a leftover -wal as
    // belonging to the new database.
    removeDbFileEntries(storeDir, info.dbName);
    if (rename(backup.c_str(), storeFile) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: refresh db file(%s) failed.", storeFile);
        return -1;
    }
    return 0;
}

s32 syncDbFileToDiskByPrio(u8 priority)
{
    DbInstList list;
    if (dumpDbInstByPrio(priority, &list) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: get mirror db instance failed.");
        return -1;
    }
    s32 ret = 0;
    // Stops at the first failure; files already copied stay, and the list is freed either way.
    for (DbInstElement *e = list.first; e != nullptr && ret == 0; e = e->next) {
        // Only a write-cache database has an NVRAM copy to bring over.
        if (e->info.storeType == DB_STORE_DISK && e->info.isSupportWriteCache == 1) {
            ret = syncDbFileToDisk(e->info);
        }
    }
    freeInstElementList(&list);
    return ret;
}

s32 syncDbFileToDiskById(s32 dbId)
{
    DbInstInfo copy{};
    if (!copyOfDbInst(dbId, &copy)) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: get mirror db instance failed.");
        return -1;
    }
    return syncDbFileToDisk(copy);
}

s32 refreshWriteCacheDiskDbFile()
{
    if (syncDbFileToDiskByPrio(kMirrorPriority) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: reflush user db to disk failed.");
        return -1;
    }
    return 0;
}

s32 procWriteCachePaxosInstSync(PaxosMoveFn fn)
{
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: get all instance info fail.");
        return 0;
    }
    // Records are copied out so that the list can be freed before the long wait.
    std::vector<DbInstInfo> chosen;
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        if (keepsNvramLog(e->info)) {
            chosen.push_back(e->info);
        }
    }
    freeInstElementList(&list);
    VORN_LOG_INFO("VORN_WRITE_CACHE: write cache instance num = %d.", (int)chosen.size());
    // With nobody to answer there is nothing to wait for, so no context is made.
    if (chosen.empty()) {
        return 0;
    }
    WaitContext *context = waitContextFor((u32)chosen.size());
    if (context == nullptr) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: proc db paxos instance fail, alloc context failed.");
        return -1;
    }
    for (const DbInstInfo &i : chosen) {
        s32 ret = fn(i.dbId, i.paxosInstId, context);
        if (ret != 0) {
            VORN_LOG_WARN("VORN_WRITE_CACHE: proc db paxos instance(%d) fail, ret=%d.", i.paxosInstId, ret);
            // A refused operation sends no answer, so it is counted here as a failed one; without
            // this the wait would never end. With three instances and one refusal, two answers and
            // this one make up the three, and the result is -1. The loop goes on so that the count
            // is reached.
            ntfWaitContextRet(context, -1);
        }
    }
    return waitAnswers(context);
}

s32 procPaxosInstSync(PaxosMoveFn fn, s32 dbId, s32 paxosInstId)
{
    // The same protocol with a single answer, again supplied here when the operation is refused.
    WaitContext *context = waitContextFor(1);
    if (context == nullptr) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: proc db paxos instance fail, alloc context failed.");
        return -1;
    }
    s32 ret = fn(dbId, paxosInstId, context);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: proc db paxos instance(%d) fail, ret=%d.", paxosInstId, ret);
        ntfWaitContextRet(context, -1);
    }
    return waitAnswers(context);
}

s32 ntfPaxosHangIo() { return procWriteCachePaxosInstSync(hangMove); }

s32 ntfPaxosToWt()
{
    return moveAllPaxosLogs(toDiskMove, "VORN_WRITE_CACHE: paxos handle change to write through failed.");
}

s32 ntfPaxosToWb()
{
    return moveAllPaxosLogs(toNvramMove, "VORN_WRITE_CACHE: paxos handle change to write back failed.");
}

s32 initWriteCacheInstDiskConn()
{
    if (initConnDiskOfAllInst(kDiskPoolConns, kMirrorPriority) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: init write cache instance disk conn failed.");
        return -1;
    }
    return 0;
}

s32 finiWriteCacheInstDiskConn()
{
    // Closing also drops the writes still queued for these store copies; the NVRAM pools stay
    // open.
    finiConnDiskOfAllInst(kMirrorPriority);
    return 0;
}

s32 setLocalWtDirtyFlag()
{
    // The 0 leaves the recoverable row as it was, while the write-back counterpart sets all three
    // rows to 1. Without the NVRAM feature nothing is written and the step succeeds.
    return vornServFacts().featureNvram() ? writeModeEnv().setLocalDirtyFlag(1, 2, 0) : 0;
}

s32 setLocalWbDirtyFlag()
{
    return vornServFacts().featureNvram() ? writeModeEnv().setLocalDirtyFlag(1, 1, 1) : 0;
}

s32 hangDbWriteCacheInst(s32 dbId)
{
    chgDbWriteCacheInstRunStatus(dbId, 1);
    return 0;
}

s32 resumeDbWriteCacheInst(s32 dbId)
{
    // The status is cleared before the wake-up, so woken processors find the database running.
    // This also ends hangDbProcessorStep, which is why that step has no undo in the tables.
    chgDbWriteCacheInstRunStatus(dbId, 0);
    return writeModeEnv().wakeupDbProcessor(dbId);
}

s32 hangDbProcessorStep(s32 dbId) { return writeModeEnv().hangDbProcessor(dbId); }

s32 refreshDbWriteCacheDiskDbFile(s32 dbId)
{
    if (syncDbFileToDiskById(dbId) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: reflush db(%d) to disk failed.", dbId);
        return -1;
    }
    return 0;
}

s32 ntfPaxosInstToWt(s32 dbId)
{
    return movePaxosLog(dbId, toDiskMove, "VORN_WRITE_CACHE: paxos handle change to write through failed.");
}

s32 ntfPaxosInstToWbOfBusinessDb(s32 dbId)
{
    // Has no exception for id 0, unlike ntfPaxosInstToWb, so it can bring the metadata database's
    // log back to NVRAM.
    return movePaxosLog(dbId, toNvramMove, "VORN_WRITE_CACHE: paxos handle change to write back failed.");
}

// The metadata database's log stays on disk once it has moved there.
s32 ntfPaxosInstToWb(s32 dbId) { return dbId == 0 ? 0 : ntfPaxosInstToWbOfBusinessDb(dbId); }

s32 initDbInstDiskConn(s32 dbId)
{
    if (initConnDiskOfInstByDbId(dbId, kDiskPoolConns) != 0) {
        VORN_LOG_WARN("VORN_WRITE_CACHE: init instance (%d) disk conn failed.", dbId);
        return -1;
    }
    return 0;
}

s32 finiDbInstDiskConn(s32 dbId) { return finiConnDiskOfInstByDbId(dbId); }

s32 initDbSnapshotVersionOfDisk(s32 dbId)
{
    // The write lock is needed because the record is changed in place, and it must last as long as
    // the pointer is used.
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = dbId == 0 && g_cfgDbInst.dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("there is no db (dbid %d) in vorn server.", dbId);
        return -1;
    }
    alignDiskVersions(*info);
    return 0;
}
