// The file commit path: the versions and epochs a transaction is written
// with, then the file it goes to (the history file below, the snapshot file
// and the older member it splits with, or the current file).
#include "ballot/store/paxos_db_manage.h"

#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_db_manage;

namespace {

// Writes to a snapshot file, whose versions begin after a snapshot point. A batch that starts at
// that point may set the file's range, one that straddles it is split with the older file, and the
// rest go whole to the newest file.
int32_t fileCommitSnapshot(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    PXLG_FILE_S *cur = db->fileConn != nullptr ? db->fileConn->pFile : nullptr;
    if (cur == nullptr) {
        return 0;
    }
    uint64_t L = t->lastCommittedVerison;
    uint64_t S = inst->ullLastSnapshotVersion;
    // With S = 5000 and a region size of 1000, L = 5000 and L = 4000 both match. Testing S >=
    // region first keeps the unsigned subtraction from wrapping when S is smaller than the region.
    if (L == S || (S >= db->setSafeLogRegionSize && L == S - db->setSafeLogRegionSize)) {
        // Done for the first batch only, while the file has no committed version. L = 5000 gives
        // first 5001 and last 5000, an empty range that the next version extends.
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
    // The batch covers versions L + 1 to L + batchNum. With L = 98, batchNum = 5 and S = 100 it
    // holds 99 to 103, so 99 and 100 belong to the older file and 101 to 103 to the newest.
    if (L < S && S < L + t->batchNum && db->fileDbFileNum == 2 && db->fileConnAll[1].fileConn != nullptr) {
        uint32_t before = static_cast<uint32_t>(S - L);
        uint32_t total = t->batchNum;
        PAXOS_PACKET_TYPE_E type = t->commitType;
        t->batchNum = before;
        t->firstCommittedVersion = 0;
        PXLG_FILE_S *older = fileOf(db, 1);
        // The first part is written with the older file's own first version, not the newest
        // file's, which the dispatch had put into the transaction.
        t->firstCommittedVersion = older->firstCommittedVersion;
        // The older part goes first, so a failure returns before the newest file has received
        // versions that would follow a gap.
        int32_t ret = paxosLogFileTransactionCommit(db->fileConnAll[1].fileConn, t);
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d commit fail,iRet=%d", db->dbInstanceId, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
        (void)type;
        t->commitType = PACKET_TYPE_COMMIT_CONFIRM;
        // The same transaction now describes the second part. In the example above that is last
        // committed 100, version 101, batchNum 3 and batchStartIndex 2, which skips the two values
        // already written.
        t->lastCommittedVerison = S;
        t->version = S + 1;
        t->batchNum = total - before;
        t->batchStartIndex = before;
        // A newest file still without committed versions starts right behind the snapshot: first
        // 101, last 100 in the example.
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

// Settles the transaction's batch, epochs and versions, flushes the epochs if needed, then picks
// the file. The steps depend on their order: the version fields and the newest file's range must
// agree before a write uses them. The transaction and the file object are both changed in place.
int32_t paxosDBFileCommitDispatch(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d paxosInstance is NULL", db->dbInstanceId);
        return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
    }
    PXLG_FILE_S *cur = db->fileConn != nullptr ? db->fileConn->pFile : nullptr;
    // On the leader the batch count and size come from the instance's batch record, or are 0
    // without one. Learnt and direct uncommitted packets keep the values they came with.
    if (inst->stNodemap.role == PAXOS_ROLE_LEADER && t->commitType != PACKET_TYPE_COMMIT_LEARN &&
        t->commitType != PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT) {
        t->batchNum = inst->stBatchRecord != nullptr ? inst->stBatchRecord->uiBatchNum : 0;
        t->batchSize = inst->stBatchRecord != nullptr ? inst->stBatchRecord->stBatchProposal.size : 0;
    }
    t->accepttedEpoch = inst->uiAcceptedEpoch;
    t->lastEpoch = inst->uiLastEpoch;
    // A version set here forces the numbering of a new file: 501 gives version 501, first
    // committed 501 and last committed 500, in the transaction and, for the last, in the file.
    if (db->firstVersionofNewFile != 0) {
        t->firstCommittedVersion = db->firstVersionofNewFile;
        t->version = db->firstVersionofNewFile;
        t->lastCommittedVerison = db->firstVersionofNewFile - 1;
        if (cur != nullptr) {
            cur->lastCommittedVersion = db->firstVersionofNewFile - 1;
        }
        // Relies on the order of the packet type values. A type outside this range leaves
        // firstVersionofNewFile set, so the next transaction is numbered from it as well.
        if (t->commitType >= PACKET_TYPE_COMMIT_CONFIRM && t->commitType <= PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT) {
            db->firstVersionofNewFile = 0;
        }
    }
    // Without versions of its own, the transaction continues from what the instance has committed:
    // 200 committed gives version 201.
    if (t->lastCommittedVerison == 0 && db->firstVersionofNewFile == 0) {
        t->lastCommittedVerison = inst->ullLastCommitted;
        t->version = t->lastCommittedVerison + 1;
    }
    // A file holding only a pending batch takes its versions from the batch
    // that follows, before the packet's first version is decided.
    if (cur != nullptr && cur->onlyHasOnePendingPacket && t->lastCommittedVerison + 1 >= cur->pendingVersion) {
        // With pendingVersion 201 and last committed 200, the file gets last 200 and first 201.
        // Clearing the flag also stops reads of _last_committed from going to the older member on
        // its account.
        cur->lastCommittedVersion = t->lastCommittedVerison;
        cur->firstCommittedVersion = cur->lastCommittedVersion + 1;
        cur->onlyHasOnePendingPacket = false;
    }
    if (cur != nullptr) {
        // A first version in the transaction overrides the file's; otherwise the file's is copied
        // into the transaction, so that both carry the same value.
        if (t->firstCommittedVersion != 0) {
            cur->firstCommittedVersion = t->firstCommittedVersion;
        } else {
            t->firstCommittedVersion = cur->firstCommittedVersion;
        }
        // Zero on both sides means that no range has started, so it begins at 1, except beside a
        // history file, where the zero is kept.
        if (t->firstCommittedVersion == 0 && db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY) {
            t->firstCommittedVersion = 1;
            cur->firstCommittedVersion = 1;
        }
    }
    // Reset for a whole batch; the split in fileCommitSnapshot sets its own start index later.
    t->batchStartIndex = 0;
    t->batchNumIndex = 0;
    // Still 0 if the instance has committed nothing, which gives version 1, or if
    // firstVersionofNewFile is 1 and still set, which passed over the earlier fill.
    if (t->lastCommittedVerison == 0) {
        t->lastCommittedVerison = inst->ullLastCommitted;
        t->version = t->lastCommittedVerison + 1;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "db instance %d print trans version=%llu firstCommittedVersion=%llu lastCommittedVersion=%llu accepyEpoch=%lu commitType=%d",
                 db->dbInstanceId, (unsigned long long)t->version, (unsigned long long)t->firstCommittedVersion,
                 (unsigned long long)t->lastCommittedVerison, (unsigned long)t->accepttedEpoch, (int)t->commitType);
    // Epochs reach their file before the log write, and a failure here ends the commit, so the log
    // never gets ahead of a flush that was due. The flush is put off while the instance is
    // recovering.
    if (inst->bIsEpochNeedFlush && inst->enPaxosState != PAXOS_STATE_RECOVERING) {
        if (paxosLogEpochFileWrite(db->epochFileConn, inst->uiAcceptedEpoch, inst->uiLastEpoch) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance=%d flush accept_epoch %u,last_epoch %u fail.", db->dbInstanceId,
                         inst->uiAcceptedEpoch, inst->uiLastEpoch);
            return PAXOSDB_ERROR;
        }
        // The instance is read-only here, so its flush flag stays as it is and the success is
        // noted in the record's report.
        db->report.epochsFlushed = true;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d flush accept_epoch %u, last_epoch %u success.",
                     db->dbInstanceId, inst->uiAcceptedEpoch, inst->uiLastEpoch);
    }
    // Tested before the snapshot case, so a history file in slot 1 decides the path even when the
    // newest file is a snapshot.
    if (db->fileDbFileNum == 2 && db->fileConnAll[1].fileType == PAXOS_CREATE_FILE_HISTORY &&
        db->fileConnAll[1].fileConn != nullptr) {
        return fileCommitHistory(db, t);
    }
    if (db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
        return fileCommitSnapshot(db, t);
    }
    if (cur == nullptr) {
        return 0;
    }
    return paxosLogFileTransactionCommit(db->fileConn, t);
}

// An epoch packet carries no log versions, so it goes straight to the epoch file and leaves the
// numbering in the dispatch untouched.
int32_t paxosDbFileMemberCommit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    if (t->commitType == PACKET_TYPE_EPOCH) {
        return paxosLogEpochFileTransactionCommit(db->epochFileConn, t);
    }
    return paxosDBFileCommitDispatch(db, t);
}
