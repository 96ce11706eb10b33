/*
 * Loads an instance's persistent state and starts a leader that has no other members to ask.
 * paxosReadDataFromDB has to fill in the versions and epochs first; paxosSingleNodeRecovery then
 * brings the server up to the log, picks a higher epoch, settles a batch that was accepted but not
 * confirmed, writes the epoch and reports the start. Throughout, ullLastCommitted is what the log
 * has committed and ullLastSnapshotVersion is what the server already holds, and the recovery ends
 * with the two reconciled.
 */
#include <stdio.h>
#include <string.h>

#include "ballot/paxos_db_record.h"
#include "ballot/paxos_leader_consult.h"
#include "ballot/paxos_mem.h"
#include "ballot/paxos_msg_dispatch.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// One management value; an absent key reads as 0. 0 or the store's error.
int32_t readManage(int32_t id, const char *name, void *out, uint32_t size)
{
    PAXOS_VALUE_INFO_S v{};
    int32_t r = paxosDBGetKey(id, "paxos", name, &v);
    // Cleared before the result is examined, so an absent key yields 0 and a stored value shorter
    // than size leaves the remaining bytes zero.
    memset(out, 0, size);
    if (r == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        return 0;
    }
    if (r != 0) {
        return r;
    }
    // The copy is capped at size, so a longer stored value cannot run past the caller's variable.
    memcpy(out, v.value, v.len < size ? v.len : size);
    paxosDBFreeLog(v.value);
    return 0;
}

}  // namespace

uint32_t paxosReadDataFromDB(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    version_t first = 0;
    version_t last = 0;
    uint32_t acc = 0;
    uint32_t lastEpoch = 0;
    // The sizes must match the variables, because readManage clears and fills that many bytes.
    // Everything is read into locals first, so a failed read leaves the instance's fields
    // unchanged.
    if (readManage(id, "_first_committed", &first, 8) != 0 || readManage(id, "_last_committed", &last, 8) != 0 ||
        readManage(id, "_acceptted_epoch", &acc, 4) != 0 || readManage(id, "_last_epoch", &lastEpoch, 4) != 0) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    inst->ullFirstCommitted = first;
    inst->ullLastCommitted = last;
    inst->ullLastCommittedInDB = last;
    inst->uiAcceptedEpoch = acc;
    inst->uiLastEpoch = lastEpoch;
    if (isPaxosStartWorkCanPrint(id)) {
        PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: cluster %u instance %d node %u INIT V (%llu, %llu) epoch %u lastEpoch %u",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)first, (unsigned long long)last, acc,
                  lastEpoch);
    }
    return 0;
}

// Stores both epochs in one transaction and copies them into the instance only after the commit
// succeeded.
uint32_t paxosUpdateEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t uiAcceptedEpoch, paxos_epoch_t uiLastEpoch)
{
    TRANSACTION_S *t = paxosDBTransactionInit(inst->iPaxosInstanceId);
    if (t == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    t->commitType = PACKET_TYPE_EPOCH;
    t->accepttedEpoch = uiAcceptedEpoch;
    t->lastEpoch = uiLastEpoch;
    int32_t committed;
    {
        // The inner block limits the guard to the commit itself; it is released before the result
        // is handled.
        PaxosStoreWriteGuard guard(inst);
        committed = paxosDBTransactionCommit(inst->iPaxosInstanceId, t);
    }
    if (committed != 0) {
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    inst->uiAcceptedEpoch = uiAcceptedEpoch;
    inst->uiLastEpoch = uiLastEpoch;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u write epoch to DB success, epoch %u lastEpoch %u.",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), uiAcceptedEpoch, uiLastEpoch);
    return 0;
}

// Returns an epoch above both a and b whose last two digits are the node id, as long as ids stay
// below 100. For node 3 with a = 205 and b = 101: 205 / 100 + 1 = 3, so the result is 303. Two
// nodes with different ids thus never generate the same number.
paxos_epoch_t paxosGenerateNewEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t a, paxos_epoch_t b)
{
    paxos_epoch_t m = a > b ? a : b;
    return (m / 100 + 1) * 100 + paxosSelfNodeId(inst);
}

// Hands the server the committed values its snapshot lacks; a snapshot ahead
// of the log raises the last committed version to it.
uint32_t paxosPrepareRecovery(PAXOS_ENGINE_INSTANCE_S *inst)
{
    version_t L = inst->ullLastCommitted;
    version_t S = inst->ullLastSnapshotVersion;
    int32_t id = inst->iPaxosInstanceId;
    if (S >= L) {
        // A leader is left with its last committed version behind the snapshot;
        // paxosSingleNodeRecovery needs to see that gap to judge an uncommitted batch and closes
        // it itself.
        if (S > L && inst->stNodemapInfo.role != LEADER) {
            inst->ullLastCommitted = S;
        }
        return 0;
    }
    // Versions older than the log's first committed one went with removed log
    // files; the snapshot can only be brought up from what the log still holds.
    version_t from = S + 1 > inst->ullFirstCommitted ? S + 1 : inst->ullFirstCommitted;
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u snapshotV %llu lt lastV %llu, recall.", cid(inst), id,
              paxosSelfNodeId(inst), (unsigned long long)S, (unsigned long long)L);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u try redo from V %llu to V %llu.", cid(inst), id,
              paxosSelfNodeId(inst), (unsigned long long)from, (unsigned long long)L);
    // With snapshot 5, last committed 8 and first committed 1, versions 6, 7 and 8 are handed over
    // in order. With first committed 7, the loop starts at 7.
    for (version_t v = from; v <= L; v++) {
        char key[32];
        snprintf(key, sizeof(key), "%llu", (unsigned long long)v);
        PAXOS_VALUE_INFO_S val{};
        if (paxosDBGetKey(id, "", key, &val) != 0) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read version %llu failed.", cid(inst), id,
                      paxosSelfNodeId(inst), (unsigned long long)v);
            return PAXOS_ERROR_READ_DB_FAILED;
        }
        // The server owns the value from here and frees it with paxosFreeProposal.
        void *copy = paxosMalloc(val.len == 0 ? 1 : val.len);
        // An empty value gets one byte because paxosMalloc returns null for 0, which would look
        // like a lack of memory here.
        if (copy == nullptr) {
            paxosDBFreeLog(val.value);
            return PAXOS_ERROR_MALLOC_FAILED;
        }
        memcpy(copy, val.value, val.len);
        paxosDBFreeLog(val.value);
        if (inst->stServerCallback.proposeCallbackNeedFree != nullptr) {
            inst->stServerCallback.proposeCallbackNeedFree(id, v, 0, copy, val.len, nullptr);
        } else {
            // Without a callback nobody takes ownership, so the copy is released at once.
            paxosFree(copy);
        }
    }
    // Raised only after the whole range went through, so an error on the way never claims versions
    // the server did not get.
    inst->ullLastSnapshotVersion = L;
    return 0;
}

// The last committed version must be final here, since reporting the start derives the base for
// new proposals from it. Recovery buffers are released before the server hears of the success and
// the round is closed last.
void paxosEndRecovery(PAXOS_ENGINE_INSTANCE_S *inst)
{
    paxosFreeRecoveryUsedMemory(inst);
    paxosInformStartResult(inst, 0);
    paxosFinishRound(inst);
}

// Errors in the redo, in reading the leftover batch or in committing it return before
// paxosEndRecovery, so the caller gets the code and no success is reported.
uint32_t paxosSingleNodeRecovery(PAXOS_ENGINE_INSTANCE_S *inst)
{
    uint32_t r = paxosPrepareRecovery(inst);
    if (r != 0) {
        return r;
    }
    // The old epoch is kept as the last one and also feeds the new one: 101 on node 1 becomes 201.
    paxos_epoch_t old = inst->uiAcceptedEpoch;
    inst->uiLastEpoch = old;
    inst->uiAcceptedEpoch = paxosGenerateNewEpoch(inst, old, old);
    inst->bIsEpochNeedFlush = true;
    // This frees nothing, so buffers from an earlier recovery must have been released before.
    memset(&inst->stLeaderRecovery, 0, sizeof(inst->stLeaderRecovery));
    // A batch accepted but never confirmed, left by a time with several
    // members: settle it before anything new is numbered.
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    if (paxosReadUncommittedValue(inst->iPaxosInstanceId, &u, inst->ullLastSnapshotVersion) != 0) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (u.bHasUncommittedValue) {
        version_t L = inst->ullLastCommitted;
        version_t S = inst->ullLastSnapshotVersion;
        version_t P = u.ullPendingVersion;
        // E is the batch's last version: P = 10 with 3 values gives E = 12.
        version_t E = P + u.uiBatchNum - 1;
        // After paxosPrepareRecovery, L is either equal to S or, with a snapshot ahead of the log,
        // below it. Take a batch of 10 to 12 and L = 9: S = 12 covers all of it and the batch is
        // dropped, while S = 11 covers only part and it is committed below.
        if (L < S && S >= E) {
            // The database already holds the whole batch.
            PAXOS_LOG(DBG_LOG_INFO, "Cls %u inst %d n %u (lV %llu sV %llu) uncommitted V %llu ep %u b_num %u.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)L, (unsigned long long)S,
                      (unsigned long long)P, u.uiPendingEpoch, u.uiBatchNum);
            // The body has to be freed before the assignment below wipes the only pointer to it.
            paxosDBFreeLog(u.tlvBatchBody);
            u = PAXOS_UNCOMMITTED_VALUE{};
            inst->ullLastCommitted = S;
        } else if (L < S && S + 1 < P) {
            // The snapshot ends more than one version before the batch: with S = 8 and P = 10,
            // version 9 is held by neither, so the start fails rather than leaving a hole.
            PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u lV %llu snap %llu abnormal,pendingV %llu bNum %u.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)L, (unsigned long long)S,
                      (unsigned long long)P, u.uiBatchNum);
            return PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
        } else if (L >= S && P != L + 1) {
            // With log and snapshot level, the batch must begin right after them: for L = 9 only P
            // = 10 is accepted.
            PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u snap=last%llu has invalid uncommitV ver %llu ep %u bNum %u.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)L,
                      (unsigned long long)P, u.uiPendingEpoch, u.uiBatchNum);
            return PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
        } else {
            // Either the database holds the batch's start but not its end, or
            // the batch follows the log directly: it was decided, so commit it.
            bool dbAhead = L < S;
            inst->stLeaderRecovery.bCommitUnCommittedValue = true;
            uint32_t c = paxosCommitUncommittedVersion(inst);
            if (c != 0) {
                PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to commit an uncommitted value.",
                          cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst));
                return c;
            }
            // Only the message differs. L, S and P were copied before the commit, so the log shows
            // the state that led to the decision.
            if (dbAhead) {
                PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d n %u (sV %llu lV %llu) uncommitted pV %llu ep %u b_num %u.",
                          cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)S,
                          (unsigned long long)L, (unsigned long long)P, u.uiPendingEpoch, u.uiBatchNum);
            } else {
                PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u uncommitted value which V %llu ep %u b_num %u.",
                          cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)P,
                          u.uiPendingEpoch, u.uiBatchNum);
            }
        }
    } else if (inst->ullLastCommitted < inst->ullLastSnapshotVersion) {
        // No uncommitted batch.
        inst->ullLastCommitted = inst->ullLastSnapshotVersion;
        // With last committed 9 and snapshot 12, new proposals continue at 13, so numbers the
        // server has already applied are not used again.
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u start consult from snapshot version %llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted);
    } else {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u start consult from last version %llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted);
    }
    // The new epoch has so far been set only in memory. The flag is cleared only by a successful
    // write; after a failed one it still marks the epoch as unsaved while the start completes.
    if (inst->bIsEpochNeedFlush) {
        if (paxosUpdateEpoch(inst, inst->uiAcceptedEpoch, inst->uiLastEpoch) == 0) {
            inst->bIsEpochNeedFlush = false;
        } else {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write epoch to DB.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        }
    }
    paxosEndRecovery(inst);
    return 0;
}
