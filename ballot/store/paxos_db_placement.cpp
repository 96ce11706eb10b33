// Moving an instance's log between NVRAM and disk, and removing old logs.
#include <dirent.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "ballot/lib/paxos_log_limit.h"
#include "ballot/logfile/paxos_io.h"
#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_member.h"
#include "ballot/store/paxos_dbname.h"

using namespace paxos_dbname;
using paxos_db::GlobalLock;

namespace {

// The store works with the sizes of a placement from a move on.
void useSizes(PAXOS_DB_INSTANCE_INFO_S *db, const PAXOS_DB_PLACEMENT_S &to)
{
    // The sizes come back as one struct by value, so all six are settled before the first field of
    // db changes. A placement that works them out from db sees its state from before the move.
    PAXOS_DB_SIZES_S s = to.sizes(db);
    db->fileBufSize = s.fileBufSize;
    db->fileFillupSize = s.fileFillupSize;
    db->setSafeLogRegionSize = s.setSafeLogRegionSize;
    db->setFileSplitNum = s.setFileSplitNum;
    db->setFileSplitSize = s.setFileSplitSize;
    db->setFileNotCopySize = s.setFileNotCopySize;
}

// Opens the copy of a moved file, sharing the old object's index and taking
// over its in-memory state.
PXLG_FILE_INSTANCE_INFO_S *openMovedCopy(PAXOS_DB_INSTANCE_INFO_S *db, PXLG_FILE_INSTANCE_INFO_S *old,
                                         const std::string &targetDir, PAXOS_DB_TYPE_E type)
{
    // The copy keeps the base name of the old file; only the directory differs, so the version in
    // the name still fits its content.
    std::string path = targetDir + baseName(old->logFilePath);
    PXLG_FILE_INSTANCE_INFO_S *nf = paxosLogFileInit(paxosDbFileParam(db, path.c_str()), db->dbInstanceId);
    if (nf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance %d open nvram file log fail.", db->dbInstanceId);
        return nullptr;
    }
    // The copy must not build an index from its content: it takes over the one the old object
    // already has, a few lines below.
    nf->isIndexBuildNeeded = false;
    nf->isIndexBuild = true;
    nf->dbType = type;
    // The old object's lock is held across both steps, so that the state taken over and the index
    // belong to the same moment.
    pthread_mutex_lock(&old->lock);
    paxosLogFileUpdatePxlgFile(old->pFile, nf->pFile);
    // The list made with the new object is freed before its pointer is overwritten, or it would
    // leak. From the next line on, both objects point to one list, and whichever of them is
    // destroyed first has to let go of it beforehand.
    paxosListDestroy(nf->pFile->indexList, paxosFreeIndexItem);
    nf->pFile->indexList = old->pFile->indexList;
    pthread_mutex_unlock(&old->lock);
    int32_t ret = paxosLogFileStart(nf);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance %d start nvram file log fail iRet=%d.", db->dbInstanceId, ret);
        // The list still belongs to the old object, which stays in the set after this failure.
        // Detaching it here keeps the destroy of the failed copy from freeing an index that is in
        // use.
        nf->pFile->indexList = nullptr;
        paxosLogFileDestroy(nf);
        return nullptr;
    }
    return nf;
}

// Destroys the old object after its copy has taken over. The index list is detached first because
// the copy goes on using it; without that, the destroy would leave the copy with a dangling list.
void releaseKeepingIndex(PXLG_FILE_INSTANCE_INFO_S *old)
{
    if (old != nullptr && old->pFile != nullptr) {
        old->pFile->indexList = nullptr;
    }
    paxosLogFileDestroy(old);
}

// Whether a log file already lives where placement p keeps its files.
bool placedAt(const PXLG_FILE_INSTANCE_INFO_S *f, const PAXOS_DB_PLACEMENT_S &p)
{
    // Goes by the type the object carries, not by its path. That is why a move within one
    // directory only has to change the type.
    return f->dbType == p.fileType;
}

// In both failures the old member stays in its slot, untouched. They are told apart because after
// OpenFailed a copied file already lies in the target directory, and the move to NVRAM removes it.
enum class CopyResult { Done, CopyFailed, OpenFailed };

// Copies member k's log file into dir, the directory of placement `to`, and
// puts the copy in the member's place. The old file object goes; its file
// stays for the caller to remove.
CopyResult copyMember(PAXOS_DB_INSTANCE_INFO_S *db, int k, const std::string &dir, const PAXOS_DB_PLACEMENT_S &to)
{
    int32_t id = db->dbInstanceId;
    PXLG_FILE_INSTANCE_INFO_S *old = db->fileConnAll[k].fileConn;
    uint64_t start = paxosDbNowUs();
    if (paxosCopyFileToDir(old->logFilePath, dir.c_str()) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d cp log file %s to %s fail.", id, old->logFilePath,
                     dir.c_str());
        return CopyResult::CopyFailed;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:%s %llu ms to cp log file.", old->logFilePath,
                     (unsigned long long)(took / 1000));
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d cp %s to [%s].", id, old->logFilePath, dir.c_str());
    PXLG_FILE_INSTANCE_INFO_S *nf = openMovedCopy(db, old, dir, to.fileType);
    if (nf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open the copy of %s fail.", id, old->logFilePath);
        return CopyResult::OpenFailed;
    }
    {
        // The handle, the name and the type of the slot change together under the global lock, so
        // a reader that holds it never sees the new name with the old handle.
        GlobalLock lock;
        db->fileConnAll[k].fileConn = nf;
        snprintf(db->paxosDbFile[k], sizeof(db->paxosDbFile[k]), "%s", nf->logFilePath);
        db->paxosDbFileType[k] = to.fileType;
        // db->fileConn is a second pointer to the newest member. It has to follow slot 0, or it
        // would point to the object released below.
        if (k == 0) {
            db->fileConn = nf;
        }
    }
    // Comes after the swap, when the slot no longer leads to the old object, and outside the
    // global lock, so others do not wait for the release.
    releaseKeepingIndex(old);
    return CopyResult::Done;
}

// Opens the epoch file on a new prefix and writes the instance's epochs there
// before anything else moves, so a crash never finds the log without them.
PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFileAt(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix)
{
    // The epochs come from the attached instance when there is one. Without it they are read from
    // the epoch file in use, and a key that cannot be read there leaves its epoch at 0. An
    // instance with accepted epoch 9 and last epoch 8 gets 9 and 8 written to the new file. The
    // result is null when the file cannot be opened or written, and the caller owns the handle
    // otherwise.
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    uint32_t cluster = inst != nullptr ? inst->stNodemap.clusterId : 0;
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix, db->dbInstanceId, cluster, nullptr);
    if (e == nullptr) {
        return nullptr;
    }
    uint32_t acc = inst != nullptr ? inst->uiAcceptedEpoch : 0;
    uint32_t last = inst != nullptr ? inst->uiLastEpoch : 0;
    if (inst == nullptr && db->epochFileConn != nullptr) {
        PAXOS_VALUE_INFO_S v{};
        if (paxosLogEpochFileGetKey(db->epochFileConn, "_acceptted_epoch", &v) == 0) {
            // The value is a buffer this function has to free; its first 4 bytes are the epoch.
            memcpy(&acc, v.value, 4);
            free(v.value);
        }
        if (paxosLogEpochFileGetKey(db->epochFileConn, "_last_epoch", &v) == 0) {
            memcpy(&last, v.value, 4);
            free(v.value);
        }
    }
    if (paxosLogEpochFileWrite(e, acc, last) != 0) {
        paxosLogEpochFileDestroy(e);
        return nullptr;
    }
    return e;
}

// Takes ownership of e. A null e leaves the current epoch file in use, so a caller whose
// epochFileAt failed can pass its result on unchecked. The pointer changes under the global lock,
// and the old handle is destroyed after the lock is released.
void swapEpochFile(PAXOS_DB_INSTANCE_INFO_S *db, PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
{
    if (e == nullptr) {
        return;
    }
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *old = nullptr;
    {
        GlobalLock lock;
        old = db->epochFileConn;
        db->epochFileConn = e;
    }
    paxosLogEpochFileDestroy(old);
}

// When NVRAM and disk name one directory nothing is copied or removed:
// copying a file onto itself and then removing the "old" copy, or clearing
// the "NVRAM" directory, would delete the log itself. Only the epochs follow a
// prefix that names another file.
void relocateEpochsOnly(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix)
{
    // The epoch file in use already is the one this prefix names. Going on would open the same
    // file a second time only to replace its own handle.
    if (db->epochFileConn != nullptr && epochFileName(prefix) == db->epochFileConn->logFilePath) {
        return;
    }
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = epochFileAt(db, prefix);
    if (e == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create epoch file %s fail!", db->dbInstanceId, prefix);
        return;
    }
    swapEpochFile(db, e);
}

// Whether a file of a directory being cleared is one of the store's members
// (a log file, or the older SQLite log, named by the prefix alone), here or
// under the other placement's prefix.
bool isMemberName(int32_t id, const std::string &name)
{
    // The lock is taken anew for each name, so it is not held while files are being deleted. Only
    // base names are compared, which is how a member is recognised under either directory.
    GlobalLock lock;
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Cannot find dbInstance, paxosInstanceId=%d.", id);
        return false;
    }
    for (int k = 0; k < db->fileDbFileNum && k < 2; k++) {
        if (db->paxosDbFile[k][0] != '\0' && baseName(db->paxosDbFile[k]) == name) {
            PAXOS_DB_LOG(DBG_LOG_TRACE, "Log is using,id(%d) file(%s %s).", id, db->paxosDbFile[k], name.c_str());
            return true;
        }
    }
    return false;
}

// Deletes the old log files that belong to one prefix, except the last two in the order listDir
// gives and the current members of the set. It adds to *removed without resetting it, so that one
// counter can serve several prefixes. The result is 0 even when the directory cannot be listed or
// a file cannot be removed.
int32_t paxosRemoveLogAsyncDo(int32_t id, const std::string &prefix, uint32_t *removed)
{
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance=%d paxosRemoveLogAsyncDo ReqTrace: file remove log begin.", id);
    uint64_t start = paxosDbNowUs();
    std::string dir;
    if (!paxosGetDirName(prefix.c_str(), &dir)) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Pid=%d Get path from %s fail.", id, prefix.c_str());
        return 0;
    }
    std::string base = baseName(prefix);
    std::vector<std::string> all;
    std::vector<std::string> names;
    if (listDir(dir, Filter::DeleteLog, &all)) {
        for (const std::string &n : all) {
            // The directory can also hold files of other databases; only names that belong to this
            // prefix count towards the two that stay.
            bool ours = paxosNameOwnedBy(base, n);
            if (ours) {
                names.push_back(n);
            }
        }
    }
    if (names.empty()) {
        PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d scandir(%s) result %d.", id, dir.c_str(), 0);
        return 0;
    }
    PAXOS_DB_LOG_LIMIT(36000U, DBG_LOG_EVENT,
                       "Paxos RemoveLog,Paxos instance:%d, path:%s, file num:%d, first file name:%s.", id, dir.c_str(),
                       static_cast<int>(names.size()), names[0].c_str());
    // The last two names are never candidates. With 5 names the loop looks at indexes 0 to 2; with
    // 2 or fewer it does not run. The size is checked first because it is unsigned: 1 - 2 would
    // wrap to a huge bound.
    for (size_t i = 0; names.size() > 2 && i < names.size() - 2; i++) {
        const std::string &n = names[i];
        // A member can stand among the earlier names too, so position alone does not decide. With
        // 5 names and a member at index 1, at most 2 files go.
        if (isMemberName(id, n)) {
            PAXOS_DB_LOG_LIMIT(36000U, DBG_LOG_EVENT,
                               "Paxos log file is using, no need to delete,paxosId(%u),fileName(%s).",
                               static_cast<uint32_t>(id), n.c_str());
            continue;
        }
        // The old SQLite log, named by the prefix alone, goes with its companions.
        int32_t ret = n == base ? paxosSqliteDBRemoveFiles(prefix.c_str()) : paxosRemoveFileDurable((dir + n).c_str());
        // A file that could not be removed is left out of the count, and the loop goes on with the
        // next name.
        if (ret == 0) {
            (*removed)++;
        }
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance=%d paxosRemoveLogAsyncDo ReqTrace: file remove log end.", id);
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos instance=%d take (%llu ms) to write to disk.", id,
                     (unsigned long long)(took / 1000));
    }
    return 0;
}

// Removes the NVRAM copies of this instance's log and its NVRAM epoch file;
// other databases' files in the same directory stay.
void removeNvramLogs(PAXOS_DB_INSTANCE_INFO_S *db)
{
    std::string dir;
    if (!paxosGetDirName(db->nvramLogPath, &dir)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Get path from %s fail", db->nvramLogPath);
        return;
    }
    std::string base = baseName(db->nvramLogPath);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    // The names are collected first and removed after closedir, so that the directory does not
    // change while readdir walks through it.
    std::vector<std::string> victims;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // With the base name paxos_db, the epoch file is matched as paxos_db-epoch.log. A file
        // named paxos_db alone is passed over, as that is the SQLite log's name and no log file of
        // NVRAM.
        bool ours = n == base + "-epoch.log" || (n != base && paxosNameOwnedBy(base, n));
        if (ours) {
            victims.push_back(dir + n);
        }
    }
    closedir(d);
    for (const std::string &v : victims) {
        if (paxosRemoveFileDurable(v.c_str()) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance exec %s fail,ret=%d.", v.c_str(), 1);
        }
    }
}

}  // namespace

// Moves the newest log file to NVRAM if it can; an older member stays where it is. Apart from a
// bad or unknown id the result is 0, also when nothing was moved. In that case bIsNeedNewNvramFile
// tells the store that a new file is still due in NVRAM, and the current file stays in use on
// disk.
extern "C" int32_t paxosDBDiskToNvram(int32_t id, bool bIsStartRecovery)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d is out-of-bounds.", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d cannot find dbInstance", id);
        return PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    // Whatever happens to the file, new files are made in NVRAM from now on.
    const PAXOS_DB_PLACEMENT_S &to = paxosDbNvramPlacement();
    // The placement changes before any check, so that each of the early returns below already
    // leaves the store on NVRAM's prefix, file type and sizes.
    db->placement = &to;
    useSizes(db, to);
    auto fallBack = [&]() { db->bIsNeedNewNvramFile = true; };
    db->bIsNvramProtectUcommitV = true;
    // The backend answers for the newest member. The SQLite log cannot be moved, so it stays and
    // the next file is made in NVRAM instead.
    if (!db->backend->newestMoves(db)) {
        fallBack();
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Paxos db instance=%d disk is sqlite.", id);
        return 0;
    }
    PXLG_FILE_INSTANCE_INFO_S *cur = db->fileConnAll[0].fileConn;
    if (cur == nullptr) {
        fallBack();
        return 0;
    }
    if (placedAt(cur, to)) {
        db->bIsNeedNewNvramFile = false;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d has been nvram.", id);
        return 0;
    }
    // The setting counts units of 1024 bytes: 64 gives a limit of 65536. A file of exactly that
    // size still moves. Both the write offset and the file size are checked, as a file filled up
    // in advance can be larger than what is written in it.
    uint32_t limit = db->setFileNotCopySize * 1024U;
    if (cur->pFile->writeCurrentOffset > limit || cur->pFile->fileSize > limit) {
        fallBack();
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d file is too large[%u] than [%u] filesize[%u], file(%s).", id,
                     cur->pFile->writeCurrentOffset, limit, cur->pFile->fileSize, cur->logFilePath);
        return 0;
    }
    std::string nvDir;
    if (!paxosGetDirName(to.prefix(db), &nvDir)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Get path from %s fail", to.prefix(db));
        fallBack();
        return 0;
    }
    std::string curDir;
    // The directories themselves are compared, since two different prefixes can lead to the same
    // one. The file then counts as already moved, and the flag is cleared.
    if (paxosGetDirName(cur->logFilePath, &curDir) && paxosSameDirectory(nvDir.c_str(), curDir.c_str())) {
        if (!bIsStartRecovery) {
            relocateEpochsOnly(db, to.prefix(db));
        }
        db->bIsNeedNewNvramFile = false;
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Paxos db instance=%d nvram and disk are one directory[%s], nothing to move.",
                     id, nvDir.c_str());
        return 0;
    }
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *newEpoch = nullptr;
    // During start recovery the epoch file is left alone, so newEpoch stays null and swapEpochFile
    // below changes nothing.
    if (!bIsStartRecovery) {
        newEpoch = epochFileAt(db, to.prefix(db));
        if (newEpoch == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d disk to nvram create epoch file fail!", id);
        }
    }
    // The path is copied into a string because copyMember destroys the object cur points to, and
    // the path is needed afterwards to remove the file on disk.
    std::string diskPath = cur->logFilePath;
    CopyResult copied = copyMember(db, 0, nvDir, to);
    // The disk file is still the member here. A copy that could not be opened is removed, so that
    // no second file of the same name stays behind in NVRAM.
    if (copied != CopyResult::Done) {
        if (copied == CopyResult::OpenFailed) {
            (void)paxosRemoveFileDurable((nvDir + baseName(diskPath)).c_str());
        }
        paxosLogEpochFileDestroy(newEpoch);
        fallBack();
        return 0;
    }
    // The handle is read from the slot again, as cur is gone by now. The disk file is removed
    // last, once the copy is the member.
    PXLG_FILE_INSTANCE_INFO_S *nf = db->fileConnAll[0].fileConn;
    swapEpochFile(db, newEpoch);
    (void)paxosRemoveFileDurable(diskPath.c_str());
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d finish paxosDBDiskToNvram writeCurrentOffset[%u] fileSize[%u] ",
                 id, nf->pFile->writeCurrentOffset, nf->pFile->fileSize);
    return 0;
}

// Brings all log files of the set that lie in NVRAM back to disk. When the disk directory cannot
// be found or a copy fails, the result is PAXOSDB_ERROR and the placement stays as it was. A later
// call can then go on, since members that already reached the disk are skipped.
extern "C" int32_t paxosDBNvramToDisk(int32_t id)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d is out-of-bounds in paxosDBNvramToDisk.", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d cannot find dbInstance in paxosDBNvramToDisk", id);
        return PAXOSDB_ERROR_DB_NOT_EXIST;
    }
    const PAXOS_DB_PLACEMENT_S &to = paxosDbDiskPlacement();
    useSizes(db, to);
    // Only once the files are back (or never left) are new ones made on disk.
    auto clearFlags = [&]() {
        db->bIsNeedNewNvramFile = false;
        db->placement = &to;
    };
    if (!db->backend->newestMoves(db)) {
        clearFlags();
        return 0;
    }
    std::string diskDir;
    if (!paxosGetDirName(to.prefix(db), &diskDir)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Get path from %s fail", to.prefix(db));
        return PAXOSDB_ERROR;
    }
    std::string nvDir;
    if (paxosGetDirName(to.otherPrefix(db), &nvDir) && paxosSameDirectory(nvDir.c_str(), diskDir.c_str())) {
        {
            // Nothing moves within one directory; the files only get the disk type. The object and
            // the slot are changed together, because placedAt reads the one and the set the other.
            GlobalLock lock;
            for (int k = 0; k < db->fileDbFileNum && k < 2; k++) {
                PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
                if (f != nullptr && !placedAt(f, to)) {
                    f->dbType = to.fileType;
                    db->paxosDbFileType[k] = to.fileType;
                }
            }
        }
        relocateEpochsOnly(db, to.prefix(db));
        clearFlags();
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Paxos db instance=%d nvram and disk are one directory[%s], nothing to move.",
                     id, diskDir.c_str());
        return 0;
    }
    // An epoch file on the disk prefix is only made when at least one member really has to move.
    bool anyToMove = false;
    for (int k = 0; k < db->fileDbFileNum; k++) {
        PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
        anyToMove = anyToMove || (f != nullptr && !placedAt(f, to));
    }
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *newEpoch = nullptr;
    if (anyToMove) {
        newEpoch = epochFileAt(db, to.prefix(db));
        if (newEpoch == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d nvram to disk create epoch file fail!", id);
        }
    }
    bool moved = false;
    // Goes from the oldest member to the newest. If a copy fails on the way, the newest file and
    // the epoch file in use are still where they were.
    for (int k = db->fileDbFileNum - 1; k >= 0; k--) {
        PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
        if (f == nullptr || placedAt(f, to)) {
            continue;
        }
        if (copyMember(db, k, diskDir, to) != CopyResult::Done) {
            paxosLogEpochFileDestroy(newEpoch);
            return PAXOSDB_ERROR;
        }
        moved = true;
    }
    // The NVRAM files are deleted only after the loop has copied each member that lay there; a
    // failed copy returns before this point and leaves them in place.
    if (moved) {
        swapEpochFile(db, newEpoch);
        // The set owns the handle now. Clearing the pointer keeps the destroy below from closing
        // the epoch file in use.
        newEpoch = nullptr;
        removeNvramLogs(db);
    }
    paxosLogEpochFileDestroy(newEpoch);
    clearFlags();
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d finish paxosDBNvramToDisk", id);
    return 0;
}

// The value follows the placement, as a move between disk and NVRAM replaces it. An id without an
// instance gives 0.
extern "C" uint32_t paxosDBSafeLogRegionSize(int32_t id)
{
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    return db != nullptr ? db->setSafeLogRegionSize : 0;
}

extern "C" int32_t paxosRemoveLogAsync(int32_t id)
{
    return paxosRemoveLogAsyncCount(id, nullptr);
}

// Cleans up under the instance's own prefix and, where the placement names one, under a second
// prefix. The count is set to 0 first, so a caller also gets a defined value on the early returns.
extern "C" int32_t paxosRemoveLogAsyncCount(int32_t id, uint32_t *removedOut)
{
    uint32_t removed = 0;
    if (removedOut != nullptr) {
        *removedOut = 0;
    }
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "paxosInstance is out-of-bounds, paxosInstanceId=%d.", id);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    std::string first;
    std::string second;
    {
        // Held only while the prefixes are copied into strings. The deletion works on these copies
        // without the lock, and isMemberName takes it again for each name.
        GlobalLock lock;
        PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
        if (db == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "cannot find dbInstance, paxosInstanceId=%d.", id);
            return PAXOSDB_ERROR_DB_NOT_EXIST;
        }
        if (!db->backend->keepsLogFiles) {
            return 0;
        }
        first = db->inputLogPath;
        const char *also = db->placement->alsoRemoves(db);
        second = also != nullptr ? also : "";
    }
    (void)paxosRemoveLogAsyncDo(id, first, &removed);
    // The two passes share one counter, but each keeps its own last two names: 5 names under the
    // first prefix and 4 under the second give at most 3 + 2 = 5 removed. An equal second prefix
    // is skipped, as it would only list the same files again.
    if (!second.empty() && second != first) {
        (void)paxosRemoveLogAsyncDo(id, second, &removed);
    }
    if (removedOut != nullptr) {
        *removedOut = removed;
    }
    return 0;
}
