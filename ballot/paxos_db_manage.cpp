/*
 * Keeps an instance's log as a set of at most two members, slot 0 the newest and slot 1 the older
 * one. paxosDBInitConn opens the epoch file, finds the members and opens them; paxosDBStartFileSet
 * then fits the set to the snapshot. While running, paxosDBJudgeCreateNewDb and
 * paxosDBJudgeCreateHistoryDb may add a file before paxosDBFileCommitDispatch chooses which one a
 * transaction goes to. A member's connection, name and type move together, and fileDbFileNum and
 * fileConn have to be brought in line after each change. Once open, members are moved and dropped
 * under GlobalLock.
 */
#include "ballot/paxos_db_manage.h"

#include <strings.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ballot/paxos_db_lock.h"
#include "ballot/paxos_db_log.h"
#include "ballot/paxos_db_member.h"
#include "ballot/paxos_dbname.h"
#include "ballot/paxos_io.h"

using namespace paxos_dbname;
using paxos_db::GlobalLock;

namespace {

const char *placementPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->placement->prefix(db);
}

// Gives 0 while no consensus instance is attached to the log set.
uint32_t clusterOf(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->paxosInstance != nullptr ? db->paxosInstance->stNodemap.clusterId : 0;
}

void setMemberName(PAXOS_DB_INSTANCE_INFO_S *db, int k, const std::string &name)
{
    snprintf(db->paxosDbFile[k], sizeof(db->paxosDbFile[k]), "%s", name.c_str());
}

// Null for a member without a file object, such as the SQLite log. Callers use that to tell the
// two apart, so the result needs a test before its versions are read.
PXLG_FILE_S *fileOf(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
    return f != nullptr ? f->pFile : nullptr;
}

uint64_t memberLastCommitted(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    return paxosDbMember(db, k).lastCommitted(db, k);
}

// Narrows a directory listing to the names that belong to prefix, since other instances may keep
// files in the same directory. The order of the listing is kept, and callers rely on it: they take
// the last name as the newest. On failure out is left as it was.
bool listOwned(const char *prefix, Filter filter, std::string *dir, std::vector<std::string> *out)
{
    if (!paxosGetDirName(prefix, dir)) {
        return false;
    }
    std::vector<std::string> all;
    if (!listDir(*dir, filter, &all)) {
        return false;
    }
    std::string base = baseName(prefix);
    out->clear();
    for (const std::string &n : all) {
        if (paxosNameOwnedBy(base, n)) {
            out->push_back(n);
        }
    }
    return true;
}

// The members found under one prefix; its log files are of fileType.
int32_t paxosDbGetFileUnx(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num, const char *prefix, PAXOS_DB_TYPE_E fileType,
                          bool readSqliteLast)
{
    *num = 0;
    // A placement without a path is no error: the set simply has no member there.
    if (prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d the node maybe is standby", db->dbInstanceId);
        return 0;
    }
    std::string dir;
    std::vector<std::string> names;
    if (!listOwned(prefix, Filter::Member, &dir, &names)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d scandir %s fail, maybe file path not exist.", db->dbInstanceId,
                     prefix);
        return 1;
    }
    if (names.empty()) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d dbfileNum = %d,dir=%s.", db->dbInstanceId, 0, dir.c_str());
        return 0;
    }
    // The kind of the oldest name decides how the list is read. 1 means the SQLite log alone; 2
    // means the SQLite log as older member under the newest file, so of three names the last goes
    // to slot 0 and the first to slot 1. The list is passed by pointer and may come back shorter,
    // which is why it is tested for emptiness again below.
    int c = paxosDbMemberOfName(names[0].c_str(), fileType).scanAsOldest(db, &names, dir, readSqliteLast);
    if (c == 1) {
        setMemberName(db, 0, dir + names[0]);
        db->paxosDbFileType[0] = PAXOS_DB_TYPE_DISK_SQLITE;
        *num = 1;
    } else if (c == 2) {
        setMemberName(db, 0, dir + names.back());
        db->paxosDbFileType[0] = PAXOS_DB_TYPE_DISK_FILE;
        setMemberName(db, 1, dir + names[0]);
        db->paxosDbFileType[1] = PAXOS_DB_TYPE_DISK_SQLITE;
        *num = 2;
    } else if (!names.empty()) {
        size_t n = names.size();
        *num = n >= 2 ? 2 : 1;
        // Walks back from the end of the list: of three names, names[2] becomes member 0 and
        // names[1] member 1, while names[0] stays out of the set.
        for (int k = 0; k < *num; k++) {
            const std::string &name = names[n - 1 - static_cast<size_t>(k)];
            setMemberName(db, k, dir + name);
            db->paxosDbFileType[k] = paxosDbMemberOfName(name.c_str(), fileType).type;
            if (isPaxosStartWorkCanPrint(db->dbInstanceId)) {
                PAXOS_DB_LOG(DBG_LOG_EVENT, "LIMIT_PRINT: Pid %d i=%d file=%s", db->dbInstanceId, k, db->paxosDbFile[k]);
            }
        }
    }
    return 0;
}

// NVRAM files join the disk members. A copy under a member's name replaces
// that member when it holds at least as much (the stale disk copy goes); any
// other NVRAM file is a candidate of its own. The newest two candidates become
// the members: an NVRAM file older than the disk's newest is kept as the older
// member instead of being ignored, and nothing is removed to make room. A file
// that cannot be read fails the start: treating it as empty could drop its log.
int32_t paxosDbUpdateDbFileArray(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    std::string dir;
    std::vector<std::string> names;
    if (!listOwned(db->nvramLogPath, Filter::Member, &dir, &names)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d scandir nvram %s fail", db->dbInstanceId, db->nvramLogPath);
        // When NVRAM cannot be listed the disk members found before stand as they are.
        return 0;
    }
    std::vector<std::string> files;
    for (const std::string &n : names) {
        // Keeps the kinds that can live in either place; a name of another kind has no counterpart
        // to be merged with.
        if (paxosDbMemberOfName(n.c_str(), PAXOS_DB_TYPE_NVRAM_FILE).movesBetweenPlaces) {
            files.push_back(n);
        }
    }
    if (files.empty()) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d nvram dbfileNum = %d", db->dbInstanceId, 0);
        return 0;
    }
    struct Candidate {
        std::string path;
        PAXOS_DB_TYPE_E type;
    };
    std::vector<Candidate> cands;
    // Runs parallel to cands, last[i] being the last version of cands[i]. The sort further down
    // reorders cands alone, so this must not be read after it.
    std::vector<uint64_t> last;
    for (int k = 0; k < *num; k++) {
        uint64_t v = 0;
        if (!paxosDbMember(db, k).scannedLast(db, k, &v)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d cannot read log file %s during nvram merge",
                         db->dbInstanceId, db->paxosDbFile[k]);
            return 1;
        }
        cands.push_back({db->paxosDbFile[k], db->paxosDbFileType[k]});
        last.push_back(v);
    }
    // Only a disk member can have a copy in NVRAM; the NVRAM files' names
    // differ from one another.
    const size_t diskMembers = cands.size();
    size_t taken = 0;
    // Goes from the newest NVRAM file backwards and stops after two, as an older one could not get
    // into a set of two members.
    for (auto it = files.rbegin(); it != files.rend() && taken < 2; ++it, ++taken) {
        std::string nvPath = dir + *it;
        uint64_t nvLast = 0;
        if (!paxosDbProbeLastVersion(db, nvPath, &nvLast)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d cannot read nvram log file %s during nvram merge",
                         db->dbInstanceId, nvPath.c_str());
            return 1;
        }
        bool matched = false;
        for (size_t m = 0; m < diskMembers; m++) {
            // Compares names without their directories, since the copies of one log file differ
            // only in where they lie.
            if (baseName(cands[m].path) != *it) {
                continue;
            }
            matched = true;
            // A tie goes to NVRAM. With the disk copy ending at 120, an NVRAM copy ending at 120
            // replaces it and the disk file is removed; one ending at 119 leaves the disk copy in
            // place and, being matched, does not become a candidate of its own.
            if (last[m] <= nvLast) {
                paxosDbRemoveSetFile(db, cands[m].path.c_str(), false);
                cands[m] = {nvPath, PAXOS_DB_TYPE_NVRAM_FILE};
                last[m] = nvLast;
            }
        }
        if (!matched) {
            cands.push_back({nvPath, PAXOS_DB_TYPE_NVRAM_FILE});
            last.push_back(nvLast);
        }
    }
    // Sorted by base name because the candidates come from two directories, whose paths would
    // otherwise decide the order. With disk files begun at versions 1 and 101 and an NVRAM file
    // begun at 201, the last two are 101 and 201, so 201 becomes member 0 and 101 member 1.
    std::sort(cands.begin(), cands.end(), [](const Candidate &a, const Candidate &b) {
        return cmpDbNameStr(baseName(a.path), baseName(b.path));
    });
    size_t n = cands.size();
    *num = n >= 2 ? 2 : static_cast<int32_t>(n);
    for (int k = 0; k < *num; k++) {
        const Candidate &c = cands[n - 1 - static_cast<size_t>(k)];
        setMemberName(db, k, c.path);
        db->paxosDbFileType[k] = c.type;
    }
    return 0;
}

}  // namespace

int32_t paxosDBScanDisk(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    return paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, false);
}

int32_t paxosDBScanWithNvram(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    // NVRAM and disk in one directory: every file would "replace" itself in
    // the merge and be removed as its own stale copy. One scan finds them all.
    std::string diskDir;
    std::string nvDir;
    if (paxosGetDirName(db->inputLogPath, &diskDir) && paxosGetDirName(db->nvramLogPath, &nvDir) &&
        paxosSameDirectory(diskDir.c_str(), nvDir.c_str())) {
        return paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, true);
    }
    int32_t ret = paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, true);
    // The merge compares NVRAM copies with disk members and needs at least one of them; without
    // any, the NVRAM files make up the set by themselves.
    if (ret == 0 && *num > 0) {
        return paxosDbUpdateDbFileArray(db, num);
    }
    return paxosDbGetFileUnx(db, num, db->nvramLogPath, PAXOS_DB_TYPE_NVRAM_FILE, true);
}

namespace {

int32_t openMembers(PAXOS_DB_INSTANCE_INFO_S *db, bool isInit)
{
    int32_t id = db->dbInstanceId;
    // An empty set starts its log at version 1, under the current placement's prefix. Only the
    // name is set here; the loop below opens it like any other member.
    if (db->fileDbFileNum == 0) {
        setMemberName(db, 0, logFileName(placementPrefix(db), 1));
        db->paxosDbFileType[0] = db->placement->fileType;
        db->fileDbFileNum = 1;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Pid=%d file(0)=%s.", id, db->paxosDbFile[0]);
    }
    // Opens the older member before the newest. The first failure ends the loop, and members
    // opened until then stay in their slots for paxosDBReleaseMembers to close.
    for (int k = db->fileDbFileNum - 1; k >= 0; k--) {
        if (paxosDbMember(db, k).open(db, k, isInit) != 0) {
            return PAXOSDB_ERROR_INIT_FAILED;
        }
    }
    return 0;
}

void setFileConn(PAXOS_DB_INSTANCE_INFO_S *db)
{
    // The set writes through its newest member's file object; the SQLite log
    // has none, so a set that holds only the SQLite log has no file to write.
    db->fileConn = db->fileDbFileNum > 0 ? db->fileConnAll[0].fileConn : nullptr;
}

// Only forgets the slot and releases nothing: the file object must already be released or copied
// to another slot, or it is lost.
void clearMember(PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    db->fileConnAll[k] = PAXOS_DB_FILE_CONN_S{};
    db->paxosDbFile[k][0] = '\0';
    db->paxosDbFileType[k] = PAXOS_DB_TYPE_BUTT;
}

// Overwrites the target without releasing it, so that slot has to be dropped or empty before. The
// source is cleared so that no file object sits in two slots and gets destroyed twice. The count
// and fileConn are left to the caller.
void moveMember(PAXOS_DB_INSTANCE_INFO_S *db, int from, int to)
{
    db->fileConnAll[to] = db->fileConnAll[from];
    memcpy(db->paxosDbFile[to], db->paxosDbFile[from], sizeof(db->paxosDbFile[to]));
    db->paxosDbFileType[to] = db->paxosDbFileType[from];
    clearMember(db, from);
}

// Drops member k: its file object is released and, when asked, its file removed.
void dropMember(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile)
{
    // The release looks its file object up through the slot, so it has to run before the slot is
    // cleared. Neither the count nor the other slot is changed here.
    paxosDbMember(db, k).release(db, k, removeFile);
    clearMember(db, k);
}

// True for a file that holds an accepted batch and no committed version yet. Its start is then
// told by pendingVersion, not by firstCommittedVersion.
bool onlyPending(const PXLG_FILE_S *f)
{
    return f != nullptr && f->onlyHasOnePendingPacket;
}

// The newest member is the log file a snapshot file of the current snapshot
// is named as.
bool startsAtSnapshot(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    // Log files are named after their first version, so with the snapshot at 500 the name looked
    // for is that of 501.
    return db->fileDbFileNum >= 1 &&
           logFileName(placementPrefix(db), db->paxosInstance->ullLastSnapshotVersion + 1) == db->paxosDbFile[0];
}

// Makes member 0 a log file that goes on from the snapshot, reusing one that already does, and
// keeps or drops what was there before. The slot is marked as a snapshot file so that
// fileCommitSnapshot handles its writes.
int32_t paxosDBCreateSnapshotDb(PAXOS_DB_INSTANCE_INFO_S *db, uint64_t newestLast)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    uint64_t snap = inst->ullLastSnapshotVersion;
    if (startsAtSnapshot(db)) {
        db->fileConnAll[0].fileType = PAXOS_CREATE_FILE_SNAPSHOT;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance %d not need create snapshot same file, snapshotV=%llu",
                     db->dbInstanceId, (unsigned long long)snap);
        return 0;
    }
    uint64_t first = snap + 1;
    // A leader with followers, two members and a log that ends far below the snapshot begins
    // lower, to leave room for the safe region. With the log ending at 100, a region of 1000 and
    // the snapshot at 5000, the file begins at 4001 instead of 5001.
    if (inst->stNodemap.role == PAXOS_ROLE_LEADER && inst->stNodemap.totalNodeNum > 1 && db->fileDbFileNum == 2 &&
        snap > newestLast + db->setSafeLogRegionSize && snap >= db->setSafeLogRegionSize) {
        first = snap - db->setSafeLogRegionSize + 1;
    }
    // Created before any slot is touched, so a failure leaves the set as it was.
    PXLG_FILE_INSTANCE_INFO_S *nf = paxosDBCreateNewLogFile(db, first, false);
    if (nf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create snapfile fail,ver=%llu", db->dbInstanceId,
                     (unsigned long long)first);
        return PAXOSDB_ERROR_CREATE_LOG_FILE_FAILED;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d create snapshot file success, ullLastSnapshotVersion=%llu",
                 db->dbInstanceId, (unsigned long long)snap);
    GlobalLock lock;
    if (db->fileDbFileNum == 1) {
        const PAXOS_DB_MEMBER_OPS_S &newest = paxosDbMember(db, 0);
        uint64_t last = newest.lastCommitted(db, 0);
        // A member is not worth keeping when it committed nothing, or when it ends more than the
        // safe region below the snapshot and its kind is not exempt. With a region of 1000 and a
        // last version of 3000, a snapshot at 4000 keeps it and one at 4001 drops it.
        bool useless = last == 0 || (!newest.keptFarBelowSnapshot && snap > last + db->setSafeLogRegionSize);
        // Has to come before the drop below, which may remove the member the epochs are taken
        // from.
        newest.handOverEpochs(db);
        if (useless) {
            dropMember(db, 0, true);
        } else {
            moveMember(db, 0, 1);
            db->fileDbFileNum = 2;
        }
    } else if (db->fileDbFileNum == 2) {
        dropMember(db, 1, true);
        moveMember(db, 0, 1);
    }
    // After a single useless member was dropped the count is still 1, which is right for the new
    // file alone; only a set that was empty needs raising.
    if (db->fileDbFileNum == 0) {
        db->fileDbFileNum = 1;
    }
    db->fileConnAll[0] = PAXOS_DB_FILE_CONN_S{};
    db->fileConnAll[0].fileConn = nf;
    db->fileConnAll[0].fileType = PAXOS_CREATE_FILE_SNAPSHOT;
    setMemberName(db, 0, nf->logFilePath);
    db->paxosDbFileType[0] = nf->dbType;
    db->fileConn = nf;
    return 0;
}

// Makes the opened set consistent with itself and with the snapshot, in three steps: settle an
// overlap between the two members, begin a file at the snapshot when the log ends below it, then
// drop an older member that does not join on to the newest.
int32_t paxosDBJudgeCreateSpecialDb(PAXOS_DB_INSTANCE_INFO_S *db)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr) {
        return 0;
    }
    uint64_t newestFirst = 0;
    uint64_t newestLast = 0;
    uint64_t olderLast = 0;
    PXLG_FILE_S *f0 = fileOf(db, 0);
    if (db->fileDbFileNum == 1) {
        newestLast = paxosDbMember(db, 0).lastAsNewest(db, 0);
    } else if (db->fileDbFileNum == 2 && f0 != nullptr) {
        // A pending batch is not committed, so the file counts as ending just before it: with the
        // batch at 51, newestFirst is 51 and newestLast is 50.
        if (onlyPending(f0)) {
            newestFirst = f0->pendingVersion;
            newestLast = f0->pendingVersion - 1;
        } else {
            newestFirst = f0->firstCommittedVersion;
            newestLast = f0->lastCommittedVersion;
        }
        const PAXOS_DB_MEMBER_OPS_S &older = paxosDbMember(db, 1);
        olderLast = older.lastCommitted(db, 1);
        // A newest file that starts inside an older member that allows the
        // overlap is dropped only when that member holds all it committed;
        // versions beyond it would otherwise be lost.
        if (older.newerMayOverlap && newestFirst < olderLast && newestLast > olderLast) {
            PAXOS_DB_LOG(DBG_LOG_WARNING,
                         "Paxos db instance %d lastV(Prefile)=%llu fistV(LastFile)=[%llu %llu] newer than the sqlite log, kept.",
                         db->dbInstanceId, (unsigned long long)olderLast, (unsigned long long)newestFirst,
                         (unsigned long long)newestLast);
        } else if (older.newerMayOverlap && newestFirst < olderLast) {
            // With the older member ending at 200, a newest file covering 151 to 180 adds nothing
            // and is removed; one covering 151 to 260 went through the branch above and stays. The
            // older member then moves to slot 0 as the whole set.
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance %d lastV(Prefile)=%llu fistV(LastFile)=[%llu %llu]create new log.",
                         db->dbInstanceId, (unsigned long long)olderLast, (unsigned long long)newestFirst,
                         (unsigned long long)newestLast);
            GlobalLock lock;
            dropMember(db, 0, true);
            moveMember(db, 1, 0);
            db->fileDbFileNum = 1;
            setFileConn(db);
            return 0;
        }
        if (paxosDbMember(db, 1).pendingUnusable(db, 1, 2)) {
            GlobalLock lock;
            dropMember(db, 1, true);
            db->fileDbFileNum = 1;
        }
    }
    // Recorded before a snapshot file can take slot 0, so it tells where the log that was found
    // ends.
    db->ullLastCommittedMaxFile = newestLast;
    bool snapshotMade = false;
    // A log that ends exactly at the snapshot needs no file: its next version already follows on.
    if (newestLast < inst->ullLastSnapshotVersion) {
        uint32_t role = inst->stNodemap.role;
        // An acceptor begins at the snapshot however small the gap is. A leader does so under the
        // conditions below, and in another role the set is left as it was found.
        if (role == PAXOS_ROLE_ACCEPTOR) {
            int32_t r = paxosDBCreateSnapshotDb(db, newestLast);
            if (r != 0) {
                return r;
            }
            snapshotMade = true;
            // The new file has no committed version to read a start from, so the start is set by
            // hand for the check of the two members below.
            newestFirst = inst->ullLastSnapshotVersion + 1;
        } else if (role == PAXOS_ROLE_LEADER) {
            // A log an earlier run already began at the snapshot (an acceptor
            // begins one at each start; so does every member whose database
            // was replaced by a copy) is taken as begun there: its first
            // write would otherwise find it ending at 0.
            uint64_t gap = inst->ullLastSnapshotVersion - newestLast;
            // The subtraction above cannot wrap, because newestLast is below the snapshot here.
            // With a region of 1000 and the snapshot at 5000, a leader in a group whose log ends
            // at 4000 keeps writing to it, while one ending at 3999 gets a snapshot file.
            if (gap > db->setSafeLogRegionSize || inst->stNodemap.totalNodeNum <= 1 || startsAtSnapshot(db)) {
                return paxosDBCreateSnapshotDb(db, newestLast);
            }
        }
    }
    if (db->fileDbFileNum == 2) {
        olderLast = memberLastCommitted(db, 1);
        // Looked up again because the members may have changed slots since f0 was taken.
        PXLG_FILE_S *nf0 = fileOf(db, 0);
        if (!snapshotMade && nf0 != nullptr) {
            newestFirst = onlyPending(nf0) ? nf0->pendingVersion : nf0->firstCommittedVersion;
        }
        // The two members must join without a gap. An older one ending at 100 fits a newest one
        // starting at 101; if the newest starts at 111, versions 101 to 110 are in neither file
        // and the older one leaves the set. A history file is exempt, since it is still being
        // filled.
        if (olderLast + 1 != newestFirst && db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY) {
            GlobalLock lock;
            // The file itself is removed only when no snapshot file was begun just now and the
            // member's kind may be deleted when skipped.
            dropMember(db, 1, !snapshotMade && !paxosDbMember(db, 1).keptWhenSkipped);
            db->fileDbFileNum = 1;
        }
    }
    setFileConn(db);
    return 0;
}

// Rotation's first version of the current log.
uint64_t paxosDBCreateNewGetFirstV(PAXOS_DB_INSTANCE_INFO_S *db, bool *equal)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    auto fromCurrent = [&]() -> uint64_t {
        uint64_t first = paxosDbMember(db, 0).firstCommitted(db, 0);
        // A snapshot file without a commit has no first version yet, so the version after the
        // snapshot stands in. The caller's equal flag is cleared, so that it does not by itself
        // call for one more file.
        if (first == 0 && db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d get paxos ullLastSnapshotVersion=%llu.", db->dbInstanceId,
                         (unsigned long long)inst->ullLastSnapshotVersion);
            *equal = false;
            db->report.snapshotEqualEnded = true;
            return inst->ullLastSnapshotVersion + 1;
        }
        return first;
    };
    // While the newest file holds nothing but a pending batch, the older member's last version
    // serves as the start. With that at 500 and the next version 501 the span is 1, so the size
    // test does not replace a file that was hardly begun.
    if (db->fileDbFileNum == 2 && onlyPending(fileOf(db, 0))) {
        return memberLastCommitted(db, 1);
    }
    return db->fileDbFileNum == 1 || db->fileDbFileNum == 2 ? fromCurrent() : 0;
}

// Decides whether a new file is wanted; paxosDBJudgeNotCreateNewFile can still veto it. The call
// may clear bIsNvramProtectUcommitV, so it is not a plain query.
bool paxosDBJudgeNeedCreateNewDb(PAXOS_DB_INSTANCE_INFO_S *db, uint64_t first, uint64_t next, bool equal)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (db->bIsNeedNewNvramFile) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d nvram judge new db.", db->dbInstanceId);
        if (!db->bIsNvramProtectUcommitV) {
            return true;
        }
        if (inst->stNodemap.role == PAXOS_ROLE_LEADER && equal) {
            db->bIsNvramProtectUcommitV = false;
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d nvram leader all snapshot equal need new db.",
                         db->dbInstanceId);
            return true;
        }
        if (inst->stNodemap.role != PAXOS_ROLE_ACCEPTOR && inst->enPaxosSubState != PAXOS_SUB_STATE_CONSULT_ACCEPT) {
            return true;
        }
        // The protection puts the switch off once: it is cleared here while bIsNeedNewNvramFile
        // stays set, so the next call finds no protection and asks for the new file.
        db->bIsNvramProtectUcommitV = false;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d nvram no need new db in substate accept.", db->dbInstanceId);
        return false;
    }
    // The first comparison keeps the unsigned subtraction from wrapping. With a split of 10000 and
    // a file begun at 1, next 10000 gives 9999 and goes on in the file; next 10001 gives 10000 and
    // asks for a new one.
    if (next >= first && next - first >= db->setFileSplitNum) {
        return true;
    }
    return equal;
}

// Returns true when the file that was asked for must not be made. It also clears equal, and
// reports so, when the current file can already serve as the one that follows the snapshot.
bool paxosDBJudgeNotCreateNewFile(PAXOS_DB_INSTANCE_INFO_S *db, uint64_t next, bool *equal)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    // The hook is optional, hence the test for null before the call. During an upgrade a member
    // kind that pins the set keeps it unchanged.
    if (isVornServOnUpgrade != nullptr && isVornServOnUpgrade() &&
        paxosDbSetHas(db, &PAXOS_DB_MEMBER_OPS_S::pinsSetOnUpgrade)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get cluster state is upgrade, not create new db!",
                     db->dbInstanceId);
        return true;
    }
    // Works once per run: a sole member of such a kind takes the first write itself, and clearing
    // the flag lets the next request through.
    if (db->bFirstStartOfRun && db->fileDbFileNum == 1 && paxosDbMember(db, 0).takesFirstWriteOfRun) {
        db->bFirstStartOfRun = false;
        return true;
    }
    if (*equal) {
        PXLG_FILE_S *f0 = fileOf(db, 0);
        std::string same = logFileName(placementPrefix(db), inst->ullLastSnapshotVersion + 1);
        if (onlyPending(f0) || same == db->paxosDbFile[0]) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d write file exist, not create new file!", db->dbInstanceId);
            *equal = false;
            db->report.snapshotEqualEnded = true;
            return true;
        }
        const PAXOS_DB_MEMBER_OPS_S &newest = paxosDbMember(db, 0);
        uint64_t first = newest.firstCommitted(db, 0);
        uint64_t last = newest.lastCommitted(db, 0);
        // An empty file can have its first version above its last, such as 501 and 500, and the
        // subtraction below would wrap. With both at 0 the file counts as continuing only when
        // next is 1.
        if (last < first) {
            first = last = 0;
        }
        // With a file holding 1 to 300, a split of 1000 and next at 301, the file is neither
        // overfull nor interrupted, so the write simply goes on in it.
        if (last - first <= db->setFileSplitNum && next == last + 1) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d not create existing continue file, NewFileFirstV=%llu, NewFileLastV=%llu",
                         db->dbInstanceId, (unsigned long long)first, (unsigned long long)last);
            *equal = false;
            db->report.snapshotEqualEnded = true;
            return true;
        }
    }
    return false;
}

// Rebuilds an accept log kept in the SQLite form (one encoded batch) as one
// entry per value. On failure the original stays in place.
void paxosDBChangeTransation(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **tp)
{
    // On success the old transaction is destroyed and *tp points to the new one, so callers must
    // reach the transaction through tp after this call.
    TRANSACTION_S *old = *tp;
    int32_t id = db->dbInstanceId;
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (old->dbOrFile == PAXOS_OP_FILE) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance %d transaction type has been file.", id);
        return;
    }
    if (old->buffer == nullptr || old->bufSize == 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance %d invalid args buffer size is %d.", id, (int)old->bufSize);
        return;
    }
    TRANSACTION_S *nt = paxosDBTransactionInit(id);
    if (nt == nullptr) {
        return;
    }
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals == nullptr || paxosDecodeCodecProposals(old->buffer, old->bufSize, &list) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance %d decode batch value failed.", id);
        paxosDBTransactionDestroyList(nt);
        return;
    }
    // Recorded as owned at once, so that destroying nt on a later failure takes the decoded values
    // with it.
    nt->ownedValues = list;
    // The struct copy on the next line brings in the old transaction's list pointer as well. The
    // new list is saved and put back, so that the two transactions do not share one list.
    PAXOS_LIST_S *keep = nt->list;
    *nt = *old;
    nt->list = keep;
    nt->ownedValues = list;
    nt->dbOrFile = PAXOS_OP_FILE;
    bool ok = true;
    uint32_t count = 0;
    uint32_t size = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (ok && paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)vp->version);
        ok = paxosDBTransactionPut(nt, "", key, vp->value.buffer, vp->value.size) == 0;
        count++;
        size += vp->value.size;
    }
    // The pending version lives as long as the decoded values it belongs to.
    auto *pendingHolder = static_cast<VERSION_PROPOSAL_S *>(calloc(1, sizeof(VERSION_PROPOSAL_S)));
    auto *pendingV = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
    // Until the append succeeds neither block belongs to the list, so both are freed here. free
    // accepts null, which covers the case of one failed allocation.
    if (pendingHolder == nullptr || pendingV == nullptr || paxosListAppend(list, pendingHolder) != 0) {
        free(pendingHolder);
        free(pendingV);
        paxosDBTransactionDestroyList(nt);
        return;
    }
    *pendingV = inst->ullLastCommitted + 1;
    pendingHolder->value.buffer = pendingV;
    pendingHolder->value.size = sizeof(uint64_t);
    if (!ok || paxosDBTransactionPut(nt, "paxos", "_pending_v", pendingV, 8) != 0 ||
        paxosDBTransactionPut(nt, "paxos", "_pending_epoch", &inst->uiAcceptedEpoch, 4) != 0 ||
        paxosDBTransactionPut(nt, "paxos", "_batch_num", &nt->batchNum, 4) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance %d transaction put value fail.", id);
        paxosDBTransactionDestroyList(nt);
        return;
    }
    nt->batchNum = count;
    nt->batchSize = size;
    nt->accepttedEpoch = inst->uiAcceptedEpoch;
    nt->lastEpoch = inst->uiLastEpoch;
    old->ownedValues = nullptr;
    paxosDBTransactionDestroyList(old);
    *tp = nt;
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance %d change transaction success.", id);
}

// Writes a learnt batch to the history file in slot 1, which collects the versions missing below
// the current file. When the batch that ends at the planned last version is in, the file is
// renamed to an ordinary log file and becomes the normal older member.
int32_t fileCommitHistory(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    PAXOS_DB_FILE_CONN_S &h = db->fileConnAll[1];
    PXLG_FILE_S *hf = h.fileConn->pFile;
    uint64_t L = t->lastCommittedVerison;
    // The first batch fixes where the file starts. With 100 as the last committed version, the
    // field ullHistoryLogFirstCommitted holds 100 and the file's first version is 101, which is
    // why the rename below adds 1.
    if (!h.isUpdateFirst) {
        h.ullHistoryLogFirstCommitted = L;
        hf->lastCommittedVersion = L;
        hf->firstCommittedVersion = L + 1;
        t->firstCommittedVersion = L + 1;
        h.isUpdateFirst = true;
    } else {
        t->firstCommittedVersion = hf->firstCommittedVersion;
    }
    int32_t ret = paxosLogFileTransactionCommit(h.fileConn, t);
    if (ret != 0) {
        return ret;
    }
    // The match is exact: with a planned end of 150, a batch of 20 after version 130 completes the
    // file, and until then it keeps its history name. A restart removes files that still have such
    // a name.
    if (L + t->batchNum == h.ullHistoryLogLastCommitted) {
        uint64_t start = paxosDbNowUs();
        std::string target = logFileName(paxosDbMember(db, 1).prefix(db), h.ullHistoryLogFirstCommitted + 1);
        // rename() replaces a file of that name atomically; nothing is removed
        // first, so a crash leaves either the old file or the complete one.
        ret = paxosLogFileRename(h.fileConn, target.c_str());
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rename fail,iRet=%d", db->dbInstanceId, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
        // Slot name and type follow the rename. With the type back to normal, the next commit is
        // no longer sent here but to the current file.
        setMemberName(db, 1, target);
        h.fileType = PAXOS_CREATE_FILE_NORMAL;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d ReqTrace: file rename end, take (%llu ms) to write to disk.",
                     db->dbInstanceId, (unsigned long long)((paxosDbNowUs() - start) / 1000));
    }
    return 0;
}

// Writes to a set whose newest member was begun at the snapshot. The batch may start at the file's
// beginning, straddle the snapshot, or simply continue the file.
int32_t fileCommitSnapshot(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    PXLG_FILE_S *cur = db->fileConn != nullptr ? db->fileConn->pFile : nullptr;
    if (cur == nullptr) {
        return 0;
    }
    uint64_t L = t->lastCommittedVerison;
    uint64_t S = inst->ullLastSnapshotVersion;
    // These are the two starts paxosDBCreateSnapshotDb can choose. With the snapshot at 5000 and a
    // region of 1000, they are the batches that follow version 5000 or 4000. The comparison with
    // the region keeps the subtraction from wrapping.
    if (L == S || (S >= db->setSafeLogRegionSize && L == S - db->setSafeLogRegionSize)) {
        // A file still without a commit takes its range from this batch; afterwards the range is
        // left alone.
        if (cur->lastCommittedVersion == 0) {
            cur->lastCommittedVersion = L;
            cur->firstCommittedVersion = L + 1;
            t->firstCommittedVersion = L + 1;
            if (isPaxosStartWorkCanPrint(db->dbInstanceId)) {
                PAXOS_DB_LOG(DBG_LOG_EVENT, "LIMIT_PRINT: Cluster %u instance %d nodeId %u commit snapshot firstly file[%llu %llu] .",
                             clusterOf(db), db->dbInstanceId, 0U, (unsigned long long)cur->firstCommittedVersion,
                             (unsigned long long)cur->lastCommittedVersion);
            }
        }
        return paxosLogFileTransactionCommit(db->fileConn, t);
    }
    // The batch is split at the snapshot. With L 95, S 100 and ten values, before is 5: versions
    // 96 to 100 go to the older file, and 101 to 105 go to the current one with batchStartIndex 5,
    // so that the write skips the values already stored.
    if (L < S && S < L + t->batchNum && db->fileDbFileNum == 2 && db->fileConnAll[1].fileConn != nullptr) {
        uint32_t before = static_cast<uint32_t>(S - L);
        uint32_t total = t->batchNum;
        PAXOS_PACKET_TYPE_E type = t->commitType;
        t->batchNum = before;
        t->firstCommittedVersion = 0;
        PXLG_FILE_S *older = fileOf(db, 1);
        t->firstCommittedVersion = older->firstCommittedVersion;
        int32_t ret = paxosLogFileTransactionCommit(db->fileConnAll[1].fileConn, t);
        // The older half is written first, and a failure returns before the current file is
        // touched, so the upper half is not stored without the lower one.
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d commit fail,iRet=%d", db->dbInstanceId, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
        (void)type;
        t->commitType = PACKET_TYPE_COMMIT_CONFIRM;
        t->lastCommittedVerison = S;
        t->version = S + 1;
        t->batchNum = total - before;
        t->batchStartIndex = before;
        if (cur->lastCommittedVersion == 0) {
            cur->firstCommittedVersion = S + 1;
            cur->lastCommittedVersion = S;
        }
        t->firstCommittedVersion = cur->firstCommittedVersion;
        return paxosLogFileTransactionCommit(db->fileConn, t);
    }
    return paxosLogFileTransactionCommit(db->fileConn, t);
}

}  // namespace

namespace {

// Fills acc and last from the stored raw bytes and frees each value after copying it. Both results
// are to be used only when it returns true, since acc may already be set when the second key
// fails.
bool readEpochPair(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, uint32_t *acc, uint32_t *last)
{
    PAXOS_VALUE_INFO_S v{};
    if (paxosLogEpochFileGetKey(e, "_acceptted_epoch", &v) != 0) {
        return false;
    }
    memcpy(acc, v.value, sizeof(*acc));
    free(v.value);
    v = PAXOS_VALUE_INFO_S{};
    if (paxosLogEpochFileGetKey(e, "_last_epoch", &v) != 0) {
        return false;
    }
    memcpy(last, v.value, sizeof(*last));
    free(v.value);
    return true;
}

}  // namespace

// A move between NVRAM and disk writes the epochs at the new place before the
// log moves, and a crash can end it before the server records the new
// placement: the epoch file at the other place may then hold newer epochs than
// the one opened. Both epochs only grow, so the larger pair is the current one
// and is taken over. 0, or 1 when it cannot be written.
int32_t adoptNewerEpochs(PAXOS_DB_INSTANCE_INFO_S *db)
{
    const char *other = db->placement->otherPrefix(db);
    // Nothing is to be compared when there is no other place, when it is the same place, or when
    // no epoch file lies there.
    if (other == nullptr || strcmp(other, placementPrefix(db)) == 0 ||
        !paxosLogFileExist(epochFileName(other).c_str())) {
        return 0;
    }
    // Opened without the exception callback, and a failure only gives a warning: the pair at the
    // current place then stays in force.
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(other, db->dbInstanceId, clusterOf(db), nullptr);
    if (e == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Paxos db instance=%d epoch file of %s unreadable, not taken over.",
                     db->dbInstanceId, other);
        return 0;
    }
    uint32_t accOther = 0;
    uint32_t lastOther = 0;
    uint32_t acc = 0;
    uint32_t last = 0;
    bool ok = readEpochPair(e, &accOther, &lastOther) && readEpochPair(db->epochFileConn, &acc, &last);
    paxosLogEpochFileDestroy(e);
    // With (5,5) here and (7,6) at the other place, the second pair is written over the first.
    if (!ok || !pxlg::epochPairOlder(acc, last, accOther, lastOther)) {
        return 0;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d takes epochs (%u,%u) of %s over (%u,%u).", db->dbInstanceId,
                 accOther, lastOther, other, acc, last);
    return paxosLogEpochFileWrite(db->epochFileConn, accOther, lastOther) == 0 ? 0 : 1;
}

// Creates and starts a file under the current placement's prefix without putting it into a slot:
// the caller owns it until it does. A history file gets a name of its own kind, so that a later
// start can tell an unfinished one from the log. Null means that no file object is left behind.
PXLG_FILE_INSTANCE_INFO_S *paxosDBCreateNewLogFile(PAXOS_DB_INSTANCE_INFO_S *db, version_t version,
                                                   bool bHistoryLogFile)
{
    std::string name = bHistoryLogFile ? historyFileName(placementPrefix(db), version)
                                       : logFileName(placementPrefix(db), version);
    // Refused before a file is created, as a name of this length leaves no room for its
    // terminating zero.
    if (name.size() >= PAXOS_DB_NAME_LEN) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d malloc tmpDBLogPath fail.", db->dbInstanceId);
        return nullptr;
    }
    PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(paxosDbFileParam(db, name.c_str()), db->dbInstanceId);
    if (f == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open file log fail,ret=%d", db->dbInstanceId, 1);
        return nullptr;
    }
    int32_t ret = paxosLogFileStart(f);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d start file log fail,ret=%d", db->dbInstanceId, ret);
        paxosLogFileDestroy(f);
        return nullptr;
    }
    f->dbType = db->placement->fileType;
    return f;
}

// With isInit set, opens the epoch file, clears leftovers and looks for the members anew; without
// it, the members already named in the slots are opened again. Slot 0's file object becomes the
// one written to at the end.
int32_t paxosDBInitConn(PAXOS_DB_INSTANCE_INFO_S *db, bool isInit)
{
    int32_t id = db->dbInstanceId;
    uint64_t start = paxosDbNowUs();
    if (isInit) {
        if (db->epochFileConn == nullptr) {
            HANDLE_LOG_FILE_EXCEPTION_CALLBACK cb =
                db->paxosInstance != nullptr ? db->paxosInstance->stCallback.handleLogFileException : nullptr;
            db->epochFileConn = paxosLogEpochFileInit(placementPrefix(db), id, clusterOf(db), cb);
            if (db->epochFileConn == nullptr) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create epoch file fail!", id);
                return PAXOSDB_ERROR_CREATE_LOG_EPOCH_FILE_FAILED;
            }
            // Runs once, right after the epoch file was opened and before a log member is, so that
            // the start goes on with the newest epochs.
            if (adoptNewerEpochs(db) != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create epoch file fail!", id);
                return PAXOSDB_ERROR_CREATE_LOG_EPOCH_FILE_FAILED;
            }
        }
        db->fileDbFileNum = 0;
        std::string dir;
        std::vector<std::string> hist;
        // A file that still has a history name was not completed, since fileCommitHistory renames
        // it with its last batch. It covers only part of its gap and is removed before the scan.
        if (listOwned(placementPrefix(db), Filter::History, &dir, &hist)) {
            for (auto it = hist.rbegin(); it != hist.rend(); ++it) {
                paxosDbRemoveSetFile(db, (dir + *it).c_str(), false);
            }
        }
        int32_t num = 0;
        int32_t ret = db->placement->scan(db, &num);
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec get db file fail!", id);
            return ret;
        }
        db->fileDbFileNum = num;
    }
    // Both slot arrays are used with the indexes 0 and 1, so a larger count must not get through
    // to the loops below.
    if (db->fileDbFileNum > 2) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d db file num=%d is cross the border!", id, db->fileDbFileNum);
        return PAXOSDB_ERROR;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(paxosDbGetFile).",
                     id, (unsigned long long)(took / 1000));
    }
    if (openMembers(db, isInit) != 0) {
        return PAXOSDB_ERROR;
    }
    setFileConn(db);
    return 0;
}

// To be called after paxosDBInitConn has opened the members. The check for an empty newest file is
// made only while Is_open is 0; the fitting to the snapshot is made on each call.
int32_t paxosDBStartFileSet(PAXOS_DB_INSTANCE_INFO_S *db)
{
    if (db->Is_open == 0 && db->fileDbFileNum == 2) {
        // The newest member is a log file here: the SQLite log has no file
        // object and is never newer than a log file of the set.
        PXLG_FILE_S *f0 = fileOf(db, 0);
        // First and last version both 0 mean that the file was created and nothing was written to
        // it, neither a commit nor a known start. The older member then becomes the newest again,
        // unless its kind wants the empty file kept.
        if (f0 != nullptr && f0->firstCommittedVersion == 0 && f0->lastCommittedVersion == 0) {
            if (!paxosDbMember(db, 1).keepsEmptyNewer(db, f0)) {
                // An older member with a file object (a log file) should
                // hold committed versions here.
                PXLG_FILE_S *f1 = fileOf(db, 1);
                if (f1 != nullptr && f1->firstCommittedVersion == 0 && f1->lastCommittedVersion == 0) {
                    PAXOS_DB_LOG(DBG_LOG_ERROR, "paxos db instance=%d db[1] firstV=lastV is unreasonable.",
                                 db->dbInstanceId);
                }
                GlobalLock lock;
                dropMember(db, 0, true);
                moveMember(db, 1, 0);
                db->fileDbFileNum = 1;
            }
            setFileConn(db);
        }
    }
    db->Is_open = 1;
    int32_t ret = paxosDBJudgeCreateSpecialDb(db);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d judge creat snapdb fail,ret=%d", db->dbInstanceId, ret);
    }
    return ret;
}

// A committed batch that stops inside the current file's accepted batch is
// written to that file: the accepted tail is read from the current file, and
// it must stay there until the batch is learnt to its end.
bool keepsPendingTail(PAXOS_DB_INSTANCE_INFO_S *db, const TRANSACTION_S *t)
{
    const PXLG_FILE_S *f = fileOf(db, 0);
    if (t->commitType == PACKET_TYPE_PREPARE || f == nullptr || !f->hasPendingPacket || f->pendingBatchNum == 0) {
        return false;
    }
    // With a pending batch of 10 at version 101, its end is 110. A commit of 6 after version 100
    // reaches 106 and stays with the file; a commit of 10 reaches 110, so a new file may be begun.
    return db->paxosInstance->ullLastCommittedInDB + t->batchNum < f->pendingVersion + f->pendingBatchNum - 1;
}

// Rotates the log when the current file is full or a new one is asked for, and prepares the
// transaction for the new file. 0 covers both a rotation and the decision to go on as before; an
// error means that the new file could not be created, with the set still unchanged.
int32_t paxosDBJudgeCreateNewDb(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **tp)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || keepsPendingTail(db, *tp)) {
        return 0;
    }
    // A copy, because the helpers below clear it when the snapshot state has been dealt with. The
    // instance's own flag is not changed.
    bool equal = inst->bAllSnapshotEqualExist;
    uint64_t first = paxosDBCreateNewGetFirstV(db, &equal);
    uint64_t next = inst->ullLastCommittedInDB + 1;
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos db instance=%d lastV=%llu firstV=%llu", db->dbInstanceId,
                 (unsigned long long)inst->ullLastCommittedInDB, (unsigned long long)first);
    if (!paxosDBJudgeNeedCreateNewDb(db, first, next, equal)) {
        return 0;
    }
    if (paxosDBJudgeNotCreateNewFile(db, next, &equal)) {
        return 0;
    }
    if (db->fileDbFileNum == 2 && !equal) {
        // The older file may go only once the server's database holds what
        // the current file starts with; an unknown answer keeps the log.
        SNAPSHOT_CALLBACK cb = inst->stCallback.getRealSnapshotVersion;
        if (cb == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d getRealSnapshotVersion fail, callback is null!",
                         db->dbInstanceId);
            return 0;
        }
        version_t real = 0;
        int32_t r = cb(db->dbInstanceId, &real);
        if (r != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d getRealSnapshotVersion fail, return error iRet=%d!",
                         db->dbInstanceId, r);
            return 0;
        }
        PXLG_FILE_S *f0 = fileOf(db, 0);
        // With the current file starting at 10001, a database that has reached 9800 still needs
        // the older file, so no new one is begun yet; at 10001 the older file can go.
        if (f0 == nullptr || real < f0->firstCommittedVersion) {
            return 0;
        }
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Pid=%d new db,file firstV %llu instFirstV %llu lastV %llu.", db->dbInstanceId,
                 (unsigned long long)next, (unsigned long long)first, (unsigned long long)inst->ullLastCommitted);
    PXLG_FILE_INSTANCE_INFO_S *nf = paxosDBCreateNewLogFile(db, next, false);
    if (nf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create tmpFileConn fail.", db->dbInstanceId);
        return PAXOSDB_ERROR_CREATE_LOG_FILE_FAILED;
    }
    {
        GlobalLock lock;
        if (db->fileDbFileNum == 2) {
            // The older member leaves the set to make room for the current one, but its file is
            // not asked to be removed here.
            dropMember(db, 1, false);
            moveMember(db, 0, 1);
        } else if (db->fileDbFileNum == 1) {
            // The sole member may be of a kind that keeps the epochs itself; they are handed over
            // while it is still in slot 0.
            paxosDbMember(db, 0).handOverEpochs(db);
            moveMember(db, 0, 1);
        }
        db->fileConnAll[0] = PAXOS_DB_FILE_CONN_S{};
        db->fileConnAll[0].fileConn = nf;
        db->fileConnAll[0].fileType = PAXOS_CREATE_FILE_NORMAL;
        setMemberName(db, 0, nf->logFilePath);
        db->paxosDbFileType[0] = nf->dbType;
        db->fileConn = nf;
        db->fileDbFileNum = 2;
        // Tells paxosDBFileCommitDispatch where the new file starts. It overrides the versions in
        // the transaction until a commit has been handled, so a prepare that comes first does not
        // use it up.
        db->firstVersionofNewFile = next;
        db->report.newFile = true;
        db->report.firstCommitted = first;
        db->report.snapshotEqualEnded = true;
        db->bIsNeedNewNvramFile = false;
    }
    // Slot 1 now holds the former newest member. If that kind takes an accepted batch in one
    // piece, the transaction was built for it and has to be rebuilt for the new file.
    if ((*tp)->commitType == PACKET_TYPE_PREPARE && paxosDbMember(db, 1).batchesAcceptLog) {
        paxosDBChangeTransation(db, tp);
    }
    (*tp)->firstCommittedVersion = next;
    (*tp)->lastCommittedVerison = next;
    // With an older member ending at 480 and the new file beginning at 501, versions 481 to 500
    // are in neither, so the older one leaves the set. Its file is removed too unless the kind is
    // kept when skipped.
    if (equal && memberLastCommitted(db, 1) + 1 != next) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d PrelastV=%llu NewfirstV=%llu", db->dbInstanceId,
                     (unsigned long long)memberLastCommitted(db, 1), (unsigned long long)next);
        GlobalLock lock;
        dropMember(db, 1, !paxosDbMember(db, 1).keptWhenSkipped);
        db->fileDbFileNum = 1;
    }
    return 0;
}

// Begins a history file when a leader in a group learns versions that lie below its only log file.
// Outside that case it does nothing and returns 0; the commit dispatch then finds the new file in
// slot 1.
int32_t paxosDBJudgeCreateHistoryDb(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || db->fileDbFileNum != 1 || inst->stNodemap.totalNodeNum <= 1 ||
        inst->stNodemap.role != PAXOS_ROLE_LEADER || t->commitType != PACKET_TYPE_COMMIT_LEARN) {
        return 0;
    }
    // A history file fills the gap below the only member's file; a member
    // without a file object (the SQLite log) holds the log from its start.
    PXLG_FILE_S *f0 = fileOf(db, 0);
    if (f0 == nullptr) {
        return 0;
    }
    uint64_t upTo = 0;
    // A snapshot file may have no commit to tell its start, so the gap is taken to end at the
    // snapshot itself.
    if (db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
        upTo = inst->ullLastSnapshotVersion;
    } else {
        uint64_t V = f0->firstCommittedVersion;
        if (inst->ullLastCommitted >= V) {
            if (!onlyPending(f0)) {
                return 0;
            }
            upTo = f0->pendingVersion - 1;
        } else {
            // With the current file beginning at 501 and the instance at 300, upTo is 500 and the
            // history file is to collect 301 to 500. When the file holds just a pending batch, the
            // gap ends right before that batch.
            upTo = onlyPending(f0) ? f0->pendingVersion - 1 : V - 1;
        }
    }
    // A history file is completed by the learnt batch that ends at upTo. When
    // the instance already holds upTo, nothing below the current file is
    // missing: such a file would never complete and would swallow every later
    // commit, which a restart then no longer finds.
    if (inst->ullLastCommitted >= upTo) {
        return 0;
    }
    PXLG_FILE_INSTANCE_INFO_S *hf = paxosDBCreateNewLogFile(db, upTo, true);
    if (hf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create history file fail", db->dbInstanceId);
        return PAXOSDB_ERROR;
    }
    GlobalLock lock;
    // Slot 1 is free here because the set had one member. fileConn is left alone: it goes on
    // naming the current file, and the history file is reached through its slot.
    db->fileConnAll[1] = PAXOS_DB_FILE_CONN_S{};
    db->fileConnAll[1].fileConn = hf;
    db->fileConnAll[1].fileType = PAXOS_CREATE_FILE_HISTORY;
    db->fileConnAll[1].ullHistoryLogLastCommitted = upTo;
    setMemberName(db, 1, hf->logFilePath);
    db->paxosDbFileType[1] = hf->dbType;
    db->fileDbFileNum = 2;
    return 0;
}

// Tells whether a leader that learns versions below the end of its current file has to stop
// counting on its older member. It only answers and sets the report flag; the member itself stays
// in the set here.
bool paxosDBIsPartSqliteStudy(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || t->commitType != PACKET_TYPE_COMMIT_LEARN || inst->stNodemap.role != PAXOS_ROLE_LEADER ||
        db->fileDbFileNum != 2) {
        return false;
    }
    PXLG_FILE_S *f0 = fileOf(db, 0);
    if (f0 == nullptr || inst->ullLastCommitted >= f0->lastCommittedVersion) {
        return false;
    }
    // Only a history file is written below the current file; any other older
    // member (the SQLite log among them) is not counted on again.
    bool drop = db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY;
    if (drop) {
        db->report.olderLogSkipped = true;
    }
    return drop;
}

// Completes the transaction's versions, batch size and epochs, flushes the epochs when asked, and
// hands it to the file it belongs to. A version of 0 in the transaction means not set yet, so the
// order in which the gaps are filled below matters.
int32_t paxosDBFileCommitDispatch(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d paxosInstance is NULL", db->dbInstanceId);
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    PXLG_FILE_S *cur = db->fileConn != nullptr ? db->fileConn->pFile : nullptr;
    // For its own batches a leader takes count and size from the batch record, or 0 without one.
    // Learnt batches and direct uncommitted ones keep the numbers they came with.
    if (inst->stNodemap.role == PAXOS_ROLE_LEADER && t->commitType != PACKET_TYPE_COMMIT_LEARN &&
        t->commitType != PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT) {
        t->batchNum = inst->stBatchRecord != nullptr ? inst->stBatchRecord->uiBatchNum : 0;
        t->batchSize = inst->stBatchRecord != nullptr ? inst->stBatchRecord->stBatchProposal.size : 0;
    }
    t->accepttedEpoch = inst->uiAcceptedEpoch;
    t->lastEpoch = inst->uiLastEpoch;
    // The first write after a rotation. With the new file beginning at 501, the transaction gets
    // version 501 and last committed version 500, and the file object is set to 500 as well.
    if (db->firstVersionofNewFile != 0) {
        t->firstCommittedVersion = db->firstVersionofNewFile;
        t->version = db->firstVersionofNewFile;
        t->lastCommittedVerison = db->firstVersionofNewFile - 1;
        if (cur != nullptr) {
            cur->lastCommittedVersion = db->firstVersionofNewFile - 1;
        }
        // A range test on the packet types, so it depends on their order in the enum. A prepare
        // falls outside it and leaves the mark set for the commit that follows.
        if (t->commitType >= PACKET_TYPE_COMMIT_CONFIRM && t->commitType <= PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT) {
            db->firstVersionofNewFile = 0;
        }
    }
    // Without a version from the caller or a rotation, the batch follows the instance's last
    // committed version: 300 there gives version 301.
    if (t->lastCommittedVerison == 0 && db->firstVersionofNewFile == 0) {
        t->lastCommittedVerison = inst->ullLastCommitted;
        t->version = t->lastCommittedVerison + 1;
    }
    // A file holding only a pending batch takes its versions from the batch
    // that follows, before the packet's first version is decided.
    if (cur != nullptr && cur->onlyHasOnePendingPacket && t->lastCommittedVerison + 1 >= cur->pendingVersion) {
        // With the pending batch at 101 and a transaction after version 100, the file now ends at
        // 100 and begins at 101, so it counts as an ordinary file from here on.
        cur->lastCommittedVersion = t->lastCommittedVerison;
        cur->firstCommittedVersion = cur->lastCommittedVersion + 1;
        cur->onlyHasOnePendingPacket = false;
    }
    if (cur != nullptr) {
        if (t->firstCommittedVersion != 0) {
            cur->firstCommittedVersion = t->firstCommittedVersion;
        } else {
            t->firstCommittedVersion = cur->firstCommittedVersion;
        }
        // Nothing has given a first version, so the log begins at 1. While a history file is in
        // slot 1 this is skipped, because fileCommitHistory sets the start of that file itself.
        if (t->firstCommittedVersion == 0 && db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY) {
            t->firstCommittedVersion = 1;
            cur->firstCommittedVersion = 1;
        }
    }
    t->batchStartIndex = 0;
    t->batchNumIndex = 0;
    if (t->lastCommittedVerison == 0) {
        t->lastCommittedVerison = inst->ullLastCommitted;
        t->version = t->lastCommittedVerison + 1;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "db instance %d print trans version=%llu firstCommittedVersion=%llu lastCommittedVersion=%llu accepyEpoch=%lu commitType=%d",
                 db->dbInstanceId, (unsigned long long)t->version, (unsigned long long)t->firstCommittedVersion,
                 (unsigned long long)t->lastCommittedVerison, (unsigned long)t->accepttedEpoch, (int)t->commitType);
    // The epochs go to their file before the batch goes to the log, and a failure returns with no
    // log written. The instance's flag is not cleared here; the report tells the caller that the
    // flush was done.
    if (inst->bIsEpochNeedFlush && inst->enPaxosState != PAXOS_STATE_RECOVERING) {
        if (paxosLogEpochFileWrite(db->epochFileConn, inst->uiAcceptedEpoch, inst->uiLastEpoch) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance=%d flush accept_epoch %u,last_epoch %u fail.", db->dbInstanceId,
                         inst->uiAcceptedEpoch, inst->uiLastEpoch);
            return PAXOSDB_ERROR;
        }
        db->report.epochsFlushed = true;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d flush accept_epoch %u, last_epoch %u success.",
                     db->dbInstanceId, inst->uiAcceptedEpoch, inst->uiLastEpoch);
    }
    // Tested before the snapshot case: while a history file is open it receives the batch even if
    // slot 0 is a snapshot file.
    if (db->fileDbFileNum == 2 && db->fileConnAll[1].fileType == PAXOS_CREATE_FILE_HISTORY &&
        db->fileConnAll[1].fileConn != nullptr) {
        return fileCommitHistory(db, t);
    }
    if (db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
        return fileCommitSnapshot(db, t);
    }
    // A set that consists of the SQLite log alone has no file object, so nothing is written here
    // and 0 is returned.
    if (cur == nullptr) {
        return 0;
    }
    return paxosLogFileTransactionCommit(db->fileConn, t);
}

// Each pointer is cleared after its release, so that a later paxosDBInitConn opens the epoch file
// anew instead of taking the old one for open. Names, types and the member count are left in
// place.
void paxosDBReleaseMembers(PAXOS_DB_INSTANCE_INFO_S *db)
{
    paxosLogEpochFileDestroy(db->epochFileConn);
    db->epochFileConn = nullptr;
    for (auto &m : db->fileConnAll) {
        paxosLogFileDestroy(m.fileConn);
        m.fileConn = nullptr;
    }
    // Only a second pointer to slot 0's object, which the loop has already destroyed, so it is
    // cleared and not destroyed again.
    db->fileConn = nullptr;
    paxosSqliteDBDestroy(db->sqliteConn);
    db->sqliteConn = nullptr;
}
