/*
 * Writes a leader's batch to the store as one transaction and then moves the instance's commit
 * positions to match. The values waiting in the batch record become one entry each, keyed by
 * version, and the new positions, with the epochs if they are due, join the same transaction. The
 * in-memory positions move only after the commit has succeeded, so a failed write leaves them as
 * they were.
 */
#include "ballot/worker/paxos_leader_consult.h"

#include <stdio.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/store/paxos_db_record.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_write_log_check.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Bundles both arguments behind the single void pointer that the watched write passes on; it lives
// on the caller's stack for the length of the call.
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
// missing between the store and the batch (store at 5, batch from 10: 6 < 10), and at the very
// first write, which the gap test misses because 0 + 1 < 1 is false. The last case is a store
// whose first and last versions coincide while the snapshot flag is set.
void paxosLeaderCommitSetWriteFirstFlag(PAXOS_ENGINE_INSTANCE_S *inst, version_t startVersion,
                                        bool *containFirstCommitted)
{
    *containFirstCommitted = inst->ullLastCommittedInDB + 1 < startVersion ||
                             (startVersion == 1 && inst->ullLastCommittedInDB == 0) ||
                             (inst->bAllSnapshotEqualExist && inst->ullLastCommittedInDB == inst->ullFirstCommitted);
}

// Each put runs only if the one before succeeded; on false the transaction still belongs to the
// caller, which must destroy it.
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
    // The end comes from the count, not from the entries, so the list must hold consecutive
    // versions from V + 1: with V = 7 and three values, 8 to 10.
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
        if (committed != 0) {
            // The commit has already consumed the transaction, so it must not be destroyed here.
            return false;
        }
        // Cleared only after the commit, so that epochs from a failed write are put again with the
        // next batch.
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

