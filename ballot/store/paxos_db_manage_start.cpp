// The start of an instance's file set: an empty newest file dropped at the
// first start, and the special-file judgement (a snapshot file when the log
// ends below the server's snapshot, an older member no longer followed on
// from dropped).
#include "ballot/store/paxos_db_manage.h"

#include <string>

#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;
using paxos_db::GlobalLock;

namespace {

// The newest member is the log file a snapshot file of the current snapshot
// is named as.
bool startsAtSnapshot(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->fileDbFileNum >= 1 &&
           logFileName(placementPrefix(db), db->paxosInstance->ullLastSnapshotVersion + 1) == db->paxosDbFile[0];
}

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
    if (inst->stNodemap.role == PAXOS_ROLE_LEADER && inst->stNodemap.totalNodeNum > 1 && db->fileDbFileNum == 2 &&
        snap > newestLast + db->setSafeLogRegionSize && snap >= db->setSafeLogRegionSize) {
        first = snap - db->setSafeLogRegionSize + 1;
    }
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
        bool useless = last == 0 || (!newest.keptFarBelowSnapshot && snap > last + db->setSafeLogRegionSize);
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
    db->ullLastCommittedMaxFile = newestLast;
    bool snapshotMade = false;
    if (newestLast < inst->ullLastSnapshotVersion) {
        uint32_t role = inst->stNodemap.role;
        if (role == PAXOS_ROLE_ACCEPTOR) {
            int32_t r = paxosDBCreateSnapshotDb(db, newestLast);
            if (r != 0) {
                return r;
            }
            snapshotMade = true;
            newestFirst = inst->ullLastSnapshotVersion + 1;
        } else if (role == PAXOS_ROLE_LEADER) {
            // A log an earlier run already began at the snapshot (an acceptor
            // begins one at each start; so does every member whose database
            // was replaced by a copy) is taken as begun there: its first
            // write would otherwise find it ending at 0.
            uint64_t gap = inst->ullLastSnapshotVersion - newestLast;
            if (gap > db->setSafeLogRegionSize || inst->stNodemap.totalNodeNum <= 1 || startsAtSnapshot(db)) {
                return paxosDBCreateSnapshotDb(db, newestLast);
            }
        }
    }
    if (db->fileDbFileNum == 2) {
        olderLast = memberLastCommitted(db, 1);
        PXLG_FILE_S *nf0 = fileOf(db, 0);
        if (!snapshotMade && nf0 != nullptr) {
            newestFirst = onlyPending(nf0) ? nf0->pendingVersion : nf0->firstCommittedVersion;
        }
        if (olderLast + 1 != newestFirst && db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY) {
            GlobalLock lock;
            dropMember(db, 1, !snapshotMade && !paxosDbMember(db, 1).keptWhenSkipped);
            db->fileDbFileNum = 1;
        }
    }
    setFileConn(db);
    return 0;
}

}  // namespace

int32_t paxosDBStartFileSet(PAXOS_DB_INSTANCE_INFO_S *db)
{
    // The first version a rotation fixed for the file it made belongs to the
    // run that made it. A start judges the files afresh, as a new process
    // does: it may replace that file by a snapshot file or drop it, and a
    // stale version would put the next accept log under the versions of the
    // batch the file once held.
    db->firstVersionofNewFile = 0;
    if (db->Is_open == 0 && db->fileDbFileNum == 2) {
        // The newest member is a log file here: the SQLite log has no file
        // object and is never newer than a log file of the set.
        PXLG_FILE_S *f0 = fileOf(db, 0);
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
