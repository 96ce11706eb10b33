/*
 * Writes the leader's committed batches to the log store and moves the in-memory positions along
 * with them. A normal round turns the batch record's proposals into one transaction, adds the
 * management fields and commits it under the store's write guard. Recovery instead decodes a
 * left-over batch, writes it and hands its values to the server. In both paths
 * ullLastCommittedInDB moves only after the store has accepted the write.
 */
#include "ballot/paxos_leader_consult.h"

#include <stdio.h>

#include "ballot/paxos_db_record.h"
#include "ballot/paxos_mem.h"
#include "ballot/paxos_msg_dispatch.h"
#include "ballot/paxos_serialize_tlv.h"
#include "ballot/paxos_step_driver.h"
#include "ballot/paxos_wrapper.h"
#include "ballot/paxos_write_log_check.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Releases a list element but not its value, which the server owns by now.
void freeVersionProposalOnly(void *data)
{
    paxosFree(data);
}

// The decoded values must be exactly the batch's versions, P onwards; any
// other list would be stored under versions it does not belong to.
bool batchMatchesVersions(PAXOS_LIST_S *list, version_t P, uint32_t batchNum)
{
    uint32_t n = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // With P 7 and batchNum 3 the list must read 7, 8, 9. A list of 7, 9 fails at its second
        // element; a list of 7, 8 passes here but fails the count below.
        if (vp == nullptr || vp->version != P + n) {
            return false;
        }
        n++;
    }
    return n == batchNum;
}

// Packs two arguments into one, since the callback given to paxosWatchedLogWrite takes a single
// void pointer.
struct StoreCommit {
    PAXOS_ENGINE_INSTANCE_S *inst;
    TRANSACTION_S *t;
};

// Commits (and so consumes) the transaction with the store held for writing.
int32_t commitUnderStoreLock(void *arg)
{
    auto *c = static_cast<StoreCommit *>(arg);
    PaxosStoreWriteGuard guard(c->inst);
    return paxosDBTransactionCommit(c->inst->iPaxosInstanceId, c->t);
}

}  // namespace

// Decides whether the batch also sets the first committed version. It does when versions are
// missing before it (store at 5, start 9: 6 < 9), when it opens an empty store (store at 0, start
// 1), or when bAllSnapshotEqualExist is set and the store's last version equals the first one.
// Otherwise a batch that follows directly, such as 6 after 5, leaves it alone.
void paxosLeaderCommitSetWriteFirstFlag(PAXOS_ENGINE_INSTANCE_S *inst, version_t startVersion,
                                        bool *containFirstCommitted)
{
    *containFirstCommitted = inst->ullLastCommittedInDB + 1 < startVersion ||
                             (startVersion == 1 && inst->ullLastCommittedInDB == 0) ||
                             (inst->bAllSnapshotEqualExist && inst->ullLastCommittedInDB == inst->ullFirstCommitted);
}

// Queues the new positions in the same transaction as the values, so one commit carries both. An
// empty batch (apply false) adds nothing and still succeeds. The first failing put skips the rest,
// and the caller then has to destroy the transaction.
bool paxosLeaderPrepareWriteCommitLogMgr(PAXOS_ENGINE_INSTANCE_S *inst, TRANSACTION_S *t,
                                         WRITE_COMMIT_LOG_PARAM_S *param)
{
    if (!param->apply) {
        return true;
    }
    int32_t r = paxosDBTransactionPut(t, "paxos", "_last_committed", &param->endVersion, sizeof(version_t));
    if (r == 0 && param->containFirstCommitted) {
        r = paxosDBTransactionPut(t, "paxos", "_first_committed", &param->startVersion, sizeof(version_t));
    }
    // The caller clears this flag only after the commit has succeeded, so a failed commit leaves
    // the epochs due for the next batch.
    if (r == 0 && inst->bIsEpochNeedFlush) {
        r = paxosDBTransactionPut(t, "paxos", "_acceptted_epoch", &inst->uiAcceptedEpoch, sizeof(uint32_t));
        if (r == 0) {
            r = paxosDBTransactionPut(t, "paxos", "_last_epoch", &inst->uiLastEpoch, sizeof(uint32_t));
        }
    }
    return r == 0;
}

bool paxosLeaderWriteCommitLog(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    version_t V = inst->ullLastCommitted;
    WRITE_COMMIT_LOG_PARAM_S param{};
    param.startVersion = V + 1;
    paxosLeaderCommitSetWriteFirstFlag(inst, param.startVersion, &param.containFirstCommitted);
    TRANSACTION_S *t = paxosDBTransactionInit(id);
    if (t == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u init db transaction failed.", cid(inst), id,
                  paxosSelfNodeId(inst));
        return false;
    }
    bool single = inst->stNodemapInfo.totalNodeNum == 1;
    t->commitType = single ? PACKET_TYPE_COMMIT_SINGLE : PACKET_TYPE_COMMIT_CONFIRM;
    t->bAcceptCreateNewDb = single;
    t->dbOrFile = PAXOS_OP_FILE;
    // Keys live until the commit returns.
    static thread_local char keys[PAXOS_BATCH_MAX_VALUES + 1][32];
    uint32_t n = 0;
    uint32_t bytes = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(inst->stBatchRecord->stVersionProposalList);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // A 64-bit version has at most 20 digits, so 32 bytes hold it and its terminator. The
        // modulo keeps the slot inside the array.
        char *key = keys[n % (PAXOS_BATCH_MAX_VALUES + 1)];
        snprintf(key, 32, "%llu", (unsigned long long)vp->version);
        if (paxosDBTransactionPut(t, "", key, vp->value.buffer, vp->value.size) != 0) {
            paxosDBTransactionDestroyList(t);
            return false;
        }
        n++;
        bytes += vp->value.size;
    }
    t->batchNum = n;
    t->batchSize = bytes;
    // With V 10 and three values the batch covers 11 to 13, so endVersion is 13.
    param.endVersion = V + n;
    param.apply = n > 0;
    if (!paxosLeaderPrepareWriteCommitLogMgr(inst, t, &param)) {
        paxosDBTransactionDestroyList(t);
        return false;
    }
    if (!param.apply) {
        paxosDBTransactionDestroyList(t);
    } else {
        // The store counts the write in the instance's statistics. A one-member
        // leader writes no accept log: this commit is the write every value of
        // its database waits for, so the write watchdog watches it, the wait
        // for the store included.
        StoreCommit commit{inst, t};
        int32_t committed =
            single ? paxosWatchedLogWrite(commitUnderStoreLock, &commit) : commitUnderStoreLock(&commit);
        // The commit has consumed the transaction even when it fails, so it is not destroyed here
        // as it is on the earlier failures. The positions still hold their old values.
        if (committed != 0) {
            return false;
        }
        inst->bIsEpochNeedFlush = false;
    }
    if (param.containFirstCommitted) {
        inst->ullFirstCommitted = param.startVersion;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u success to update firstCommitted version= %llu.",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)param.startVersion);
    }
    inst->ullLastCommitted = V + n;
    inst->ullLastCommittedInDB = V + n;
    return true;
}

void paxosFinishRound(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // Rounds run as protocol steps, with one member as with several: a lone
    // leader's round is its own commit log.
    paxosDriveStep(inst, [](PaxosStep s) { paxosStepFinishRound(s); });
}

// Returns 0 when there is nothing to do or the batch is stored, 1 when it cannot be decoded, and
// PAXOS_ERROR_WRITE_DB_FAILED when the write fails. Both failures leave the flags and the encoded
// batch in place, so a later call finds the same batch again.
uint32_t paxosCommitUncommittedVersion(PAXOS_ENGINE_INSTANCE_S *inst)
{
    LEADER_RECOVERY_S &rec = inst->stLeaderRecovery;
    PAXOS_UNCOMMITTED_VALUE &u = rec.stLeaderUncommittedValue;
    if (!rec.bCommitUnCommittedValue || !u.bHasUncommittedValue) {
        return 0;
    }
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u has an uncommitted value need to be committed.", cid(inst),
              id, paxosSelfNodeId(inst));
    PAXOS_LIST_S *list = nullptr;
    version_t P = u.ullPendingVersion;
    if (paxosDecodeCodecProposals(u.tlvBatchBody, u.uiTlvBatchLen, &list) != 0 || list == nullptr ||
        !batchMatchesVersions(list, P, u.uiBatchNum)) {
        paxosDestroyCodecProposalList(list);
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to decode proposal.", cid(inst), id,
                  paxosSelfNodeId(inst));
        return 1;
    }
    // An empty store, or a gap before the batch: the batch starts a new log.
    bool updateFirst = (inst->ullLastCommittedInDB == 0 && P == 1) || inst->ullLastCommittedInDB + 1 < P;
    version_t lastBefore = inst->ullLastCommitted;
    // A lone member has no peer to fetch missing versions from, so its last version jumps to just
    // before the batch: last 5 and P 8 give 7.
    if (inst->stNodemapInfo.totalNodeNum == 1 && inst->ullLastCommitted + 1 < P) {
        inst->ullLastCommitted = P - 1;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u single node update lastV, lastV=%llu, pendingV=%llu.",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted,
                  (unsigned long long)P);
    }
    int32_t written;
    {
        PaxosStoreWriteGuard guard(inst);
        written = paxosWriteCommitLogToDB(id, list, u.uiTlvBatchLen, P, updateFirst);
    }
    if (written != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write commit log.", cid(inst), id,
                  paxosSelfNodeId(inst));
        paxosDestroyCodecProposalList(list);
        // Nothing was stored: the log still ends where it did.
        inst->ullLastCommitted = lastBefore;
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    // The values are stored: from here the server owns each buffer.
    paxosAcceptorInformConsultResult(inst, list, 0);
    if (updateFirst) {
        inst->ullFirstCommitted = P;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u success to update firstCommitted version= %llu.",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)P);
    }
    // P 8 with three values ends at 10.
    version_t E = P + u.uiBatchNum - 1;
    inst->ullLastCommitted = E;
    inst->ullLastCommittedInDB = E;
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d n %u uncmited (pV %llu batch num %u lastV %llu).", cid(inst), id,
              paxosSelfNodeId(inst), (unsigned long long)P, u.uiBatchNum, (unsigned long long)E);
    // The elements go but their buffers stay, as the server holds them now. The failure paths use
    // paxosDestroyCodecProposalList instead, because nothing has been handed over there.
    paxosListDestroy(list, freeVersionProposalOnly);
    paxosDBFreeLog(u.tlvBatchBody);
    u.tlvBatchBody = nullptr;
    u.uiTlvBatchLen = 0;
    u.bHasUncommittedValue = false;
    rec.bCommitUnCommittedValue = false;
    return 0;
}
