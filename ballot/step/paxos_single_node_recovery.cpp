// A one-member leader's start, as steps: the log aligned with the server's
// snapshot (the values the snapshot lacks handed over a bounded run at a
// time), a new epoch, the stored uncommitted batch settled on its own
// (committed or dropped), then normal consult from the log's last version.
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

void freeStoreElem(void *e)
{
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
    if (vp != nullptr) {
        paxosDBFreeLog(vp->value.buffer);
        paxosFree(vp);
    }
}

void learned(PaxosStep s, const VERSION_PROPOSAL_S &vp)
{
    s.out->results.push_back(PaxosResultOut{PaxosResultKind::LEARNED, vp.version, 0,
                                            std::string(static_cast<const char *>(vp.value.buffer), vp.value.size),
                                            nullptr});
}

// The stored batch against the log (L) and the snapshot (S): committed when
// it follows either (*asked: its write is asked for and the start goes on
// once it is made), dropped when the snapshot holds all of it; 0 or 500 and
// the direct commit's failure.
uint32_t settleUncommitted(PaxosStep s, bool *asked)
{
    PaxosCore *inst = s.inst;
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    version_t L = inst->ullLastCommitted;
    version_t S = inst->ullLastSnapshotVersion;
    version_t P = u.ullPendingVersion;
    version_t E = P + u.uiBatchNum - 1;
    if (L < S && S >= E) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u inst %d n %u (lV %llu sV %llu) uncommitted V %llu ep %u b_num %u.", cid(inst),
                  id, paxosSelfNodeId(inst), (unsigned long long)L, (unsigned long long)S, (unsigned long long)P,
                  u.uiPendingEpoch, u.uiBatchNum);
        paxosFree(u.tlvBatchBody);
        u = PAXOS_UNCOMMITTED_VALUE{};
        inst->ullLastCommitted = S;
        return 0;
    }
    if (L < S && S + 1 < P) {
        PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u lV %llu snap %llu abnormal,pendingV %llu bNum %u.", cid(inst),
                  id, paxosSelfNodeId(inst), (unsigned long long)L, (unsigned long long)S, (unsigned long long)P,
                  u.uiBatchNum);
        return PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
    }
    if (L >= S && P != L + 1) {
        PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u snap=last%llu has invalid uncommitV ver %llu ep %u bNum %u.",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)L, (unsigned long long)P, u.uiPendingEpoch,
                  u.uiBatchNum);
        return PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
    }
    // Either the database holds the batch's start but not its end, or the
    // batch follows the log directly: it was decided, so commit it.
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d n %u (sV %llu lV %llu) commits uncommitted pV %llu ep %u b_num %u.",
              cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)S, (unsigned long long)L,
              (unsigned long long)P, u.uiPendingEpoch, u.uiBatchNum);
    inst->stLeaderRecovery.bCommitUnCommittedValue = true;
    return paxosAskUncommittedCommit(s, PaxosWriteKind::SINGLE_START_BATCH, asked);
}

// The start's end once the log is settled: the start result, then the new
// epochs stored before the first round.
void startSettled(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    paxosFreeRecoveryUsedMemory(inst);
    s.out->startDone = true;
    s.out->startCode = 0;
    if (inst->bIsEpochNeedFlush) {
        // Stored before the first round (paxosSingleStartWritten goes on).
        PaxosWriteReq req{PaxosWriteKind::SINGLE_START_EPOCH};
        req.flushEpoch = true;
        paxosOutWrite(s, std::move(req));
        return;
    }
    paxosStepFinishRound(s);
}

}  // namespace

paxos_epoch_t paxosGenerateNewEpoch(PaxosCore *inst, paxos_epoch_t a, paxos_epoch_t b)
{
    paxos_epoch_t m = a > b ? a : b;
    return (m / 100 + 1) * 100 + paxosSelfNodeId(inst);
}

uint32_t paxosStepPrepareRecovery(PaxosStep s, bool *more)
{
    PaxosCore *inst = s.inst;
    int32_t id = inst->iPaxosInstanceId;
    version_t L = inst->ullLastCommitted;
    version_t S = inst->ullLastSnapshotVersion;
    *more = false;
    if (S >= L) {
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
    PAXOS_LIST_S *list = paxosListCreate();
    if (list == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    version_t end = 0;
    if (s.log->readRange(id, list, from, L, &end) != 0 || end < from || end > L) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read version %llu failed.", cid(inst), id,
                  paxosSelfNodeId(inst), (unsigned long long)from);
        paxosListDestroy(list, freeStoreElem);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        learned(s, *static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it)));
    }
    paxosListDestroy(list, freeStoreElem);
    inst->ullLastSnapshotVersion = end;
    *more = end < L;
    return 0;
}

uint32_t paxosStepSingleNodeRecovery(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    int32_t id = inst->iPaxosInstanceId;
    paxos_epoch_t old = inst->uiAcceptedEpoch;
    inst->uiLastEpoch = old;
    inst->uiAcceptedEpoch = paxosGenerateNewEpoch(inst, old, old);
    inst->bIsEpochNeedFlush = true;
    memset(&inst->stLeaderRecovery, 0, sizeof(inst->stLeaderRecovery));
    // A batch accepted but never confirmed, left by a time with several
    // members: settle it before anything new is numbered.
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    if (s.log->readUncommitted(id, &u, inst->ullLastSnapshotVersion) != 0) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (u.bHasUncommittedValue) {
        bool asked = false;
        uint32_t r = settleUncommitted(s, &asked);
        if (r != 0 || asked) {
            return r;  // a commit asked for goes on in paxosSingleBatchWritten
        }
    } else if (inst->ullLastCommitted < inst->ullLastSnapshotVersion) {
        inst->ullLastCommitted = inst->ullLastSnapshotVersion;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u start consult from snapshot version %llu.", cid(inst),
                  id, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted);
    } else {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u start consult from last version %llu.", cid(inst), id,
                  paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted);
    }
    startSettled(s);
    return 0;
}

void paxosSingleBatchWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    uint32_t r = paxosUncommittedWritten(s, req, ok);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u single node recovery failed,resultCode=%u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r);
        paxosFreeRecoveryUsedMemory(inst);
        s.out->startDone = true;
        s.out->startCode = r;
        return;
    }
    startSettled(s);
}

void paxosSingleStartWritten(PaxosStep s, const PaxosWriteReq &, bool ok)
{
    PaxosCore *inst = s.inst;
    // A failed epoch write is not a failure of the start: the epochs go with
    // the next commit-log write instead.
    if (ok) {
        inst->bIsEpochNeedFlush = false;
        s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_EPOCH, 0, 0, inst->uiAcceptedEpoch, {}});
    } else {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write epoch to DB.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    }
    paxosStepFinishRound(s);
}
