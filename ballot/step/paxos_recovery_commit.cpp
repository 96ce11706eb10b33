// Leader recovery, last stage, as steps: the first committed version after a
// catch-up below it, the direct commit of a batch the cluster already applied
// in part, the new epoch made durable, RECOVERY_COMMIT and its quorum, then
// normal consult or the surviving batch proposed again first.
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Used both for the first wait after RECOVERY_COMMIT is sent and for each wait after a resend.
constexpr int64_t kRecoveryCommitTicks = 5;
// Compared with the timer's uiTimes: a count of 160 still resends and 161 gives up, so at 5 ticks
// a wait the leader keeps trying for roughly 800 ticks.
constexpr uint32_t kRecoveryCommitSends = 160;

// Also clears the direct-commit flag, so a later uncommittedWriteReq finds nothing to commit. When
// batchRecordOfCandidate has handed the encoded body to the batch record it leaves tlvBatchBody
// null, so calling this afterwards cannot free the record's buffer.
void dropCandidate(PaxosCore *inst)
{
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    paxosFree(u.tlvBatchBody);
    u = PAXOS_UNCOMMITTED_VALUE{};
    inst->stLeaderRecovery.bCommitUnCommittedValue = false;
}

// The first committed version a catch-up from before the log's start leaves:
// 0 when it stays as it is.
version_t firstAfterCatchup(const PaxosCore *inst)
{
    const LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    if (r.canCatchupVersion == 0 && r.startCatchupVersion == 0) {
        return 0;
    }
    // startCatchupVersion is the version just before the first one fetched. With a start of 40 and
    // an own first version of 100 the log now begins at 41; with a start of 120 the result 121 is
    // not below 100, so 0 is returned and nothing is rewritten. Entry 0 of the peer table is the
    // leader's own, filled when COLLECT began.
    version_t first = r.startCatchupVersion + 1;
    return first < r.stPeerLast[0].ullFirstCommitted && !inst->stRecoverInfo.bNotWriteSqlite ? first : 0;
}

// Only returns a code; recoveryCommitStage turns a failure into the end of recovery. The message
// is built once and kept before it is sent, because the timeout handler resends the kept copy
// instead of building another.
uint32_t paxosRecoveryCommit(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    inst->enPaxosSubState = PAXOS_SUB_STATE_RECOVERY_COMMIT;
    inst->bNeedInformRestart = false;  // only answers to this RECOVERY_COMMIT count
    std::vector<uint8_t> commit;
    if (!paxosOutBuild(inst, PAXOS_MSG_RECOVERY_COMMIT, nullptr, &commit) || !paxosKeepLastMessage(inst, commit)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d  node %u set recovery(commit) tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    // Members that answered COLLECT are still marked as acknowledged. The marks go back to the
    // leader alone before the send, otherwise paxosOutSendToUnacked would skip those members and
    // their old answers would count towards this quorum.
    if (!paxosAckSelfOnly(inst)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is out of node map", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return PAXOS_ERROR_NODE_NOT_IN_CLUSTER;
    }
    paxosOutSendToUnacked(s, commit);
    paxosOutTimerStart(s, PAXOS_COMMIT_ACK_TIMER, kRecoveryCommitTicks);
    return 0;
}

// The result of a start is given once: the first code stays, and paxosRecoveryFailed tests the
// same startDone flag, so a later outcome cannot overwrite it.
void reportStart(PaxosStep s, uint32_t code)
{
    if (!s.out->startDone) {
        s.out->startDone = true;
        s.out->startCode = code;
    }
}

// The surviving batch as the round in progress, numbered from its pending
// version; 0 or the code recovery fails with.
uint32_t batchRecordOfCandidate(PaxosCore *inst)
{
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    auto *rec = static_cast<PAXOS_BATCH_RECORD_S *>(paxosMalloc(sizeof(PAXOS_BATCH_RECORD_S)));
    if (rec == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u malloc failed.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    // Attached to the instance before it is filled, so that on the failure returns below the
    // caller can release it through paxosFreeConsultUsedMemory.
    inst->stBatchRecord = rec;
    rec->uiBatchNum = u.uiBatchNum;
    PAXOS_LIST_S *decoded = nullptr;
    if (paxosDecodeCodecProposals(u.tlvBatchBody, u.uiTlvBatchLen, &decoded) != 0 || decoded == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to decode unCommitted proposals.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosDestroyCodecProposalList(decoded);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    // The record holds the decoded list from here, which is why the empty-list return below does
    // not destroy it, unlike the decode failure above.
    rec->stVersionProposalList = decoded;
    if (paxosListIsEmpty(decoded)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u has an empty unCommitted value.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    // The batch record owns the encoded body from here.
    rec->stBatchProposal.buffer = u.tlvBatchBody;
    rec->stBatchProposal.size = u.uiTlvBatchLen;
    // Must be cleared: paxosEndRecovery calls dropCandidate next, which would otherwise free the
    // buffer the record now points to. The failure returns come before this point, so there the
    // candidate still holds its body and paxosRecoveryFailed frees it.
    u.tlvBatchBody = nullptr;
    return 0;
}

// The decoded values must be exactly the batch's versions, P onwards; any
// other list would be stored under versions it does not belong to.
bool batchMatchesVersions(PAXOS_LIST_S *list, version_t P, uint32_t batchNum)
{
    // Counts the values and checks each position. For P = 10 and batchNum = 3 only 10, 11, 12
    // passes: 10, 12 fails at the second value, and 10, 11 runs out with n = 2.
    uint32_t n = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (vp == nullptr || vp->version != P + n) {
            return false;
        }
        n++;
    }
    return n == batchNum;
}

}  // namespace

namespace {

// The commit of the kept batch a recovery decided: 0 with req filled (its
// kind left NONE when there is none), or the code that fails it.
uint32_t uncommittedWriteReq(PaxosStep s, PaxosWriteReq *req)
{
    PaxosCore *inst = s.inst;
    int32_t id = inst->iPaxosInstanceId;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    PAXOS_UNCOMMITTED_VALUE &u = r.stLeaderUncommittedValue;
    // The flag comes from paxosCheckNormalCluster, set when a member's snapshot already reaches
    // into the batch, for instance last committed 9, batch 10 to 12, snapshot 11. When there is
    // nothing to commit, req->values stays null, and that is what paxosAskUncommittedCommit tests.
    if (!r.bCommitUnCommittedValue || !u.bHasUncommittedValue) {
        return 0;
    }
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
    req->first = P;
    // The request outlives this call, since the write is finished later by the driver. Shared
    // ownership keeps the decoded list alive until the last copy of the request is gone, and then
    // destroys it with the codec's own function.
    req->values = std::shared_ptr<PAXOS_LIST_S>(list, paxosDestroyCodecProposalList);
    req->msg.tlvBatchLen = u.uiTlvBatchLen;
    req->msg.uiBatchNum = u.uiBatchNum;
    req->msg.ullLastCommitted = inst->ullLastCommitted;  // where the log ends if nothing is stored
    // An empty store, or a gap before the batch: the batch starts a new log.
    req->containFirst = (inst->ullLastCommittedInDB == 0 && P == 1) || inst->ullLastCommittedInDB + 1 < P;
    // With ullLastCommitted 5 and P = 10 the end moves to 9. The old value 5 must be saved in
    // req->msg before this step, because uncommittedWritten restores it from there if the write
    // fails.
    if (inst->stNodemapInfo.totalNodeNum == 1 && inst->ullLastCommitted + 1 < P) {
        // A lone leader decided the batch alone: its log moves on to just before it.
        inst->ullLastCommitted = P - 1;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u single node update lastV, lastV=%llu, pendingV=%llu.",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted,
                  (unsigned long long)P);
    }
    return 0;
}

// What follows the kept batch's commit: its values learnt and the candidate
// dropped, or the log's end put back; 0 or the failure code.
uint32_t uncommittedWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    int32_t id = inst->iPaxosInstanceId;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write commit log.", cid(inst), id,
                  paxosSelfNodeId(inst));
        inst->ullLastCommitted = req.msg.ullLastCommitted;  // nothing was stored
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    s.out->writes.push_back(
        PaxosWriteOut{PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT, req.first, req.msg.uiBatchNum, inst->uiAcceptedEpoch, {}});
    paxosOutLearned(s, req.values.get());
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d n %u uncmited (pV %llu batch num %u lastV %llu).", cid(inst), id,
              paxosSelfNodeId(inst), (unsigned long long)req.first, req.msg.uiBatchNum,
              (unsigned long long)inst->ullLastCommitted);
    // With the candidate gone, paxosEndRecovery goes straight to normal consult instead of
    // proposing the same versions a second time.
    dropCandidate(inst);
    return 0;
}

bool writable(const PaxosWriteReq &req)
{
    return req.values != nullptr && !paxosListIsEmpty(req.values.get());
}

void recoveryCommitStage(PaxosStep s)
{
    uint32_t r = paxosRecoveryCommit(s);
    if (r != 0) {
        paxosRecoveryFailed(s, r);
    }
}

// Either goes on at once or asks for the epoch write and returns; in the second case
// paxosRecoveryWritten continues with RECOVERY_COMMIT after the write succeeded. paxosCollect
// raises bIsEpochNeedFlush for every new epoch it sends out.
void recoveryEpochStage(PaxosStep s)
{
    if (!s.inst->bIsEpochNeedFlush) {
        recoveryCommitStage(s);
        return;
    }
    PaxosWriteReq req{PaxosWriteKind::RECOVERY_EPOCH};
    req.flushEpoch = true;
    paxosOutWrite(s, std::move(req));
}

void uncommittedFailed(PaxosStep s, uint32_t r)
{
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to commit an uncommitted value.", cid(s.inst),
              s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst));
    paxosRecoveryFailed(s, r);
}

// Three outcomes: a failure ends recovery, a requested write resumes in paxosRecoveryWritten, and
// when there is no batch to commit the epoch stage follows immediately.
void recoveryBatchStage(PaxosStep s)
{
    bool asked = false;
    uint32_t r = paxosAskUncommittedCommit(s, PaxosWriteKind::RECOVERY_BATCH, &asked);
    if (r != 0) {
        uncommittedFailed(s, r);
    } else if (!asked) {
        recoveryEpochStage(s);
    }
}

}  // namespace

// A result of 0 alone does not mean the batch is stored. If asked is true the write is still
// pending and the caller must wait for its completion, which comes back under the given kind; if
// it is false there was nothing to commit.
uint32_t paxosAskUncommittedCommit(PaxosStep s, PaxosWriteKind kind, bool *asked)
{
    *asked = false;
    PaxosWriteReq req{kind};
    uint32_t r = uncommittedWriteReq(s, &req);
    if (r != 0 || req.values == nullptr) {
        return r;
    }
    // A batch number of 0 with an empty list passes the version check but holds nothing to store.
    // It is handled as a failed write, which also puts ullLastCommitted back.
    if (!writable(req)) {
        return uncommittedWritten(s, req, false);
    }
    paxosOutWrite(s, std::move(req));
    *asked = true;
    return 0;
}

uint32_t paxosUncommittedWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    return uncommittedWritten(s, req, ok);
}

// The end of a recovering leader's catch-up, as writes made in turn by the
// driver: the log's first version, the kept batch it decided, its epochs;
// then RECOVERY_COMMIT goes out.
void paxosRecoveryWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    // Each completed write starts the next stage, so the order is first version, batch, epoch,
    // RECOVERY_COMMIT. A stage with nothing to write is skipped, and a failed write ends recovery
    // there.
    switch (req.kind) {
        case PaxosWriteKind::RECOVERY_FIRST:
            if (!ok) {
                PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to update first version.", cid(inst),
                          inst->iPaxosInstanceId, paxosSelfNodeId(inst));
                paxosRecoveryFailed(s, PAXOS_ERROR_WRITE_DB_FAILED);
                return;
            }
            PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u update first version from %llu to %llu.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst),
                      (unsigned long long)inst->ullFirstCommitted, (unsigned long long)req.first);
            // Changed only after the store accepted it, so a failed write leaves the first version
            // in memory as it was.
            inst->ullFirstCommitted = req.first;
            recoveryBatchStage(s);
            return;
        case PaxosWriteKind::RECOVERY_BATCH: {
            uint32_t r = paxosUncommittedWritten(s, req, ok);
            if (r != 0) {
                uncommittedFailed(s, r);
                return;
            }
            recoveryEpochStage(s);
            return;
        }
        // Takes the epoch write, but also any kind without a case of its own: a new recovery write
        // needs its own case, or its completion would clear the epoch flag.
        default:
            if (!ok) {
                PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write epoch to DB.", cid(inst),
                          inst->iPaxosInstanceId, paxosSelfNodeId(inst));
                paxosRecoveryFailed(s, req.code);
                return;
            }
            inst->bIsEpochNeedFlush = false;
            s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_EPOCH, 0, 0, inst->uiAcceptedEpoch, {}});
            recoveryCommitStage(s);
            return;
    }
}

void paxosHandleRecoveryCatchupEnd(PaxosStep s)
{
    version_t first = firstAfterCatchup(s.inst);
    // 0 can stand for no change because a real new first version is startCatchupVersion + 1.
    if (first == 0) {
        recoveryBatchStage(s);
        return;
    }
    paxosOutWrite(s, PaxosWriteReq{PaxosWriteKind::RECOVERY_FIRST, first});
}

void paxosHandleRecoveryCommitTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    // A timer armed under another epoch or another end of the log belongs to an earlier attempt.
    // Returning without paxosOutTimerAgain lets it lapse.
    if (r.uiAcceptedEpoch != inst->uiAcceptedEpoch || r.ullLastCommitted != inst->ullLastCommitted) {
        return;
    }
    // paxosRecoveryCommit cleared this flag before sending, so finding it set means it was raised
    // since then. Recovery ends at once, without using up the remaining resends.
    if (inst->bNeedInformRestart) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u inform restart in CommitAck timer", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        inst->bNeedInformRestart = false;
        paxosRecoveryFailed(s, paxosGiveUpCode(inst));
        return;
    }
    bool stop = false;
    if (paxosStopRetryAsked(s, r, &stop)) {
        return;
    }
    if (stop || r.uiTimes > kRecoveryCommitSends) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u Timeout of recovery commit, times=%u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiTimes);
        paxosRecoveryFailed(s, paxosGiveUpCode(inst));
        return;
    }
    paxosResendLastMessage(s);
    paxosOutTimerAgain(s, r, kRecoveryCommitTicks);
}

void paxosEndRecovery(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u end recovery & begin to propose values.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    // A snapshot at or past the batch's first version rules out proposing it again: for P = 10 a
    // snapshot of 9 keeps the batch and 10 drops it. A batch committed directly was already
    // dropped by uncommittedWritten.
    if (u.bHasUncommittedValue && inst->stLeaderRecovery.peerMaxSnapshotVersion >= u.ullPendingVersion) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u snapshotV=%llu large than pendingV=%llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst),
                  (unsigned long long)inst->stLeaderRecovery.peerMaxSnapshotVersion,
                  (unsigned long long)u.ullPendingVersion);
        dropCandidate(inst);
    }
    if (!u.bHasUncommittedValue) {
        dropCandidate(inst);
        paxosFreeRecoveryUsedMemory(inst);
        // Success is reported here only when no batch survives; with one to propose, no result is
        // given before paxosBegin.
        reportStart(s, 0);
        paxosStepFinishRound(s);
        return;
    }
    inst->enPaxosState = PAXOS_STATE_UPDATING_PREVIOUS;
    uint32_t r = batchRecordOfCandidate(inst);
    if (r != 0) {
        paxosFreeConsultUsedMemory(inst);
        paxosRecoveryFailed(s, r);
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u uncommitted value V %llu epoch %u batch num %u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)u.ullPendingVersion,
              inst->uiAcceptedEpoch, u.uiBatchNum);
    // Only after the batch record is filled and the log line above is written, since u refers to
    // the candidate that is reset here.
    dropCandidate(inst);
    paxosFreeRecoveryUsedMemory(inst);
    r = paxosBegin(s);
    // The recovery memory is already released and the batch is now an ordinary round, so a failure
    // is handled as a failed round and not through paxosRecoveryFailed.
    if (r != 0) {
        paxosStepRoundFailed(s, r);
    }
}
