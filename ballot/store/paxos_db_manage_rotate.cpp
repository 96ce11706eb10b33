// Rotation: when a commit starts a new log file (the current one holds its
// share of versions, the snapshots of all members are equal, or a move into
// NVRAM asked for one), and the hand-over of the current file to the older
// slot.
#include "ballot/store/paxos_db_manage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;
using paxos_db::GlobalLock;

namespace {

// Rotation's first version of the current log.
uint64_t paxosDBCreateNewGetFirstV(PAXOS_DB_INSTANCE_INFO_S *db, bool *equal)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    auto fromCurrent = [&]() -> uint64_t {
        uint64_t first = paxosDbMember(db, 0).firstCommitted(db, 0);
        // A snapshot file without a first version counts as starting right after the snapshot:
        // snapshot version 500 gives 501. Clearing *equal here keeps equal snapshots from forcing
        // yet another file on top of the one the snapshot just made.
        if (first == 0 && db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d get paxos ullLastSnapshotVersion=%llu.", db->dbInstanceId,
                         (unsigned long long)inst->ullLastSnapshotVersion);
            *equal = false;
            db->report.snapshotEqualEnded = true;
            return inst->ullLastSnapshotVersion + 1;
        }
        return first;
    };
    // A newest file that holds only an accepted batch has no committed version to count from, so
    // the older member's last committed version stands in for it.
    if (db->fileDbFileNum == 2 && onlyPending(fileOf(db, 0))) {
        return memberLastCommitted(db, 1);
    }
    return db->fileDbFileNum == 1 || db->fileDbFileNum == 2 ? fromCurrent() : 0;
}

// Decides whether a new file is due. A pending NVRAM request is settled first and hides the
// version count and the equal snapshots; without one, a full share of versions or equal snapshots
// is enough. The caller can still turn a true answer down in paxosDBJudgeNotCreateNewFile.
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
        // This branch leaves the protection flag set, unlike the leader's branch above.
        if (inst->stNodemap.role != PAXOS_ROLE_ACCEPTOR && inst->enPaxosSubState != PAXOS_SUB_STATE_CONSULT_ACCEPT) {
            return true;
        }
        // The protection holds back a single commit. The request itself stays set, so the next
        // call finds the flag cleared and returns true at the first test.
        db->bIsNvramProtectUcommitV = false;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d nvram no need new db in substate accept.", db->dbInstanceId);
        return false;
    }
    // The first comparison keeps the unsigned subtraction from wrapping when next lies below
    // first. With a share of 1000 and first 1, next 1000 stays in the file and next 1001 starts a
    // new one, leaving 1 to 1000 in the old.
    if (next >= first && next - first >= db->setFileSplitNum) {
        return true;
    }
    return equal;
}

// Holds the reasons to stay with the current file although a new one is due; true means no new
// file. Where equal snapshots were the cause, it also clears *equal and reports that state as
// ended.
bool paxosDBJudgeNotCreateNewFile(PAXOS_DB_INSTANCE_INFO_S *db, uint64_t next, bool *equal)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (isVornServOnUpgrade != nullptr && isVornServOnUpgrade() &&
        paxosDbSetHas(db, &PAXOS_DB_MEMBER_OPS_S::pinsSetOnUpgrade)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d get cluster state is upgrade, not create new db!",
                     db->dbInstanceId);
        return true;
    }
    // The flag is cleared on use, so this exception applies to one write of a run, and only while
    // the set has a single member whose row asks for it.
    if (db->bFirstStartOfRun && db->fileDbFileNum == 1 && paxosDbMember(db, 0).takesFirstWriteOfRun) {
        db->bFirstStartOfRun = false;
        return true;
    }
    if (*equal) {
        PXLG_FILE_S *f0 = fileOf(db, 0);
        std::string same = logFileName(placementPrefix(db), inst->ullLastSnapshotVersion + 1);
        // The current file already serves as the fresh one if it has no committed packet, or if
        // its name is the one a file starting right after the last snapshot would get.
        if (onlyPending(f0) || same == db->paxosDbFile[0]) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d write file exist, not create new file!", db->dbInstanceId);
            *equal = false;
            db->report.snapshotEqualEnded = true;
            return true;
        }
        const PAXOS_DB_MEMBER_OPS_S &newest = paxosDbMember(db, 0);
        uint64_t first = newest.firstCommitted(db, 0);
        uint64_t last = newest.lastCommitted(db, 0);
        // A last version below the first marks a file without committed versions. Zeroing both
        // keeps last - first from wrapping, and the test below then holds only for next 1.
        if (last < first) {
            first = last = 0;
        }
        // A file that next continues without a gap is kept while its span is within the share:
        // with first 101, last 300 and a share of 1000, next 301 stays here, while next 400 leaves
        // a gap and goes on to a new file.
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
    nt->ownedValues = list;
    // The struct copy below overwrites the new transaction's own list head and its owned values,
    // so both are put back afterwards. Without that, the puts would go into the old transaction's
    // list.
    PAXOS_LIST_S *keep = nt->list;
    *nt = *old;
    nt->list = keep;
    nt->ownedValues = list;
    nt->dbOrFile = PAXOS_OP_FILE;
    bool ok = true;
    uint32_t count = 0;
    uint32_t size = 0;
    // The values are put before the pending version's holder joins the same list, so the holder is
    // neither keyed as a value nor counted.
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (ok && paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        char key[32];
        // The key is the version in decimal, 57 giving "57"; the largest 64-bit version has 20
        // digits and fits.
        snprintf(key, sizeof(key), "%llu", (unsigned long long)vp->version);
        ok = paxosDBTransactionPut(nt, "", key, vp->value.buffer, vp->value.size) == 0;
        count++;
        size += vp->value.size;
    }
    // The pending version lives as long as the decoded values it belongs to.
    auto *pendingHolder = static_cast<VERSION_PROPOSAL_S *>(calloc(1, sizeof(VERSION_PROPOSAL_S)));
    auto *pendingV = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
    // Until the append succeeds the list does not hold these two blocks, so they are freed here
    // one by one.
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
    // The totals come from the decoded values: three values of 100 bytes give 3 and 300.
    nt->batchNum = count;
    nt->batchSize = size;
    nt->accepttedEpoch = inst->uiAcceptedEpoch;
    nt->lastEpoch = inst->uiLastEpoch;
    old->ownedValues = nullptr;
    paxosDBTransactionDestroyList(old);
    *tp = nt;
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance %d change transaction success.", id);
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
    // Compares the last version of this batch with the last of the accepted one. An accepted batch
    // of 5 from version 11 ends at 15: after version 10, a batch of 3 ends at 13 and stays in this
    // file, while a batch of 5 ends at 15 and may rotate.
    return db->paxosInstance->ullLastCommittedInDB + t->batchNum < f->pendingVersion + f->pendingBatchNum - 1;
}

}  // namespace

// Works in three stages: whether a file is due, whether something speaks against it, and whether
// the older member may go; then it creates the file and shifts the slots. It returns 0 both when a
// file was started and when none was, and an error only when the creation fails.
int32_t paxosDBJudgeCreateNewDb(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **tp)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    // The null test must come first, because keepsPendingTail reads the instance.
    if (inst == nullptr || keepsPendingTail(db, *tp)) {
        return 0;
    }
    // This is a working copy: the helpers may clear it to call off a rotation caused by equal
    // snapshots, and the instance's own flag stays as it is.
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
        // With a current file starting at 1001, a real snapshot version of 1000 keeps both files
        // and 1001 lets the older one go. A current member without a file object has no such
        // version to compare, so the set stays as it is.
        if (f0 == nullptr || real < f0->firstCommittedVersion) {
            return 0;
        }
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Pid=%d new db,file firstV %llu instFirstV %llu lastV %llu.", db->dbInstanceId,
                 (unsigned long long)next, (unsigned long long)first, (unsigned long long)inst->ullLastCommitted);
    // The file is created before the slots change, so a failure returns with the members still in
    // their places.
    PXLG_FILE_INSTANCE_INFO_S *nf = paxosDBCreateNewLogFile(db, next, false);
    if (nf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create tmpFileConn fail.", db->dbInstanceId);
        return PAXOSDB_ERROR_CREATE_LOG_FILE_FAILED;
    }
    {
        GlobalLock lock;
        // Slot 1 must be emptied before the current file moves into it. The older member is
        // dropped without asking for its file to be removed.
        if (db->fileDbFileNum == 2) {
            dropMember(db, 1, false);
            moveMember(db, 0, 1);
        } else if (db->fileDbFileNum == 1) {
            // The epochs are handed over while the member is still in slot 0, since the move
            // empties that slot.
            paxosDbMember(db, 0).handOverEpochs(db);
            moveMember(db, 0, 1);
        }
        // Resetting the slot first keeps the former member's type and history fields from carrying
        // over to the new file.
        db->fileConnAll[0] = PAXOS_DB_FILE_CONN_S{};
        db->fileConnAll[0].fileConn = nf;
        db->fileConnAll[0].fileType = PAXOS_CREATE_FILE_NORMAL;
        setMemberName(db, 0, nf->logFilePath);
        db->paxosDbFileType[0] = nf->dbType;
        db->fileConn = nf;
        db->fileDbFileNum = 2;
        db->firstVersionofNewFile = next;
        db->report.newFile = true;
        db->report.firstCommitted = first;
        db->report.snapshotEqualEnded = true;
        // The NVRAM request is met only now, with the new file in its slot; a rotation given up
        // earlier leaves it set for a later commit.
        db->bIsNeedNewNvramFile = false;
    }
    // Slot 1 now holds the former newest member. If that one keeps an accept log as one encoded
    // batch, the transaction has to be rebuilt for the new log file, which may replace *tp.
    if ((*tp)->commitType == PACKET_TYPE_PREPARE && paxosDbMember(db, 1).batchesAcceptLog) {
        paxosDBChangeTransation(db, tp);
    }
    (*tp)->firstCommittedVersion = next;
    (*tp)->lastCommittedVerison = next;
    // After equal snapshots, an older member that does not end right before the new file is
    // dropped, so the set has no gap. With next 401, one ending at 400 stays and one ending at 300
    // goes; its keptWhenSkipped decides whether its file is removed too.
    if (equal && memberLastCommitted(db, 1) + 1 != next) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d PrelastV=%llu NewfirstV=%llu", db->dbInstanceId,
                     (unsigned long long)memberLastCommitted(db, 1), (unsigned long long)next);
        GlobalLock lock;
        dropMember(db, 1, !paxosDbMember(db, 1).keptWhenSkipped);
        db->fileDbFileNum = 1;
    }
    return 0;
}
