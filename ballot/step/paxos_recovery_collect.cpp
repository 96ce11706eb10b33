// Leader recovery, first stage, as steps: a new epoch, COLLECT to every
// member, their LAST answers gathered into the peer table (one entry per
// member), the choice of the one uncommitted batch that may survive, and the
// classification of the reported versions once a quorum answered.
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/step/paxos_uncommitted.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

void freeCandidate(PAXOS_UNCOMMITTED_VALUE &u)
{
    paxosFree(u.tlvBatchBody);
    u = PAXOS_UNCOMMITTED_VALUE{};
}

void paxosInitSelfRecoveryInfo(PaxosCore *inst)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    r.stPeerLast[0] = PEER_INFO_S{inst->ullLastCommitted, inst->ullFirstCommitted, 0, paxosSelfNodeId(inst), 0, false};
    r.peerMinFirstCommittedVersion = inst->ullFirstCommitted;
    r.peerMaxLastCommittedVersion = inst->ullLastCommittedInDB;
    r.peerMaxSnapshotVersion = inst->ullLastSnapshotVersion;
    r.peerMaxLastEpoch = inst->uiAcceptedEpoch;
    r.uiPeerMaxLastCommittedPeerIndex = 0;
    r.uiPeerLastIndex = 1;
}

// One entry per member: a repeated LAST of the same node replaces that
// node's entry instead of taking another, so a node is one catch-up source
// and the table never fills up with repeats.
void paxosStorePeerInfo(PaxosCore *inst, const PAXOS_MSG_OP_LAST_S &l)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    uint32_t at = r.uiPeerLastIndex;
    for (uint32_t i = 1; i < r.uiPeerLastIndex; i++) {
        if (r.stPeerLast[i].uiNodeId == l.uiNodeId) {
            at = i;
        }
    }
    if (at >= PAXOS_MAX_NODE_NUM) {
        return;
    }
    bool empty = l.ullFirstCommitted == 0 && l.ullLastCommitted == 0;
    r.stPeerLast[at] = PEER_INFO_S{l.ullLastCommitted, l.ullFirstCommitted, l.ullLastSnapshotVersion, l.uiNodeId, 0, empty};
    if (at == r.uiPeerLastIndex) {
        r.uiPeerLastIndex++;
    }
    if (!empty && l.ullFirstCommitted < r.peerMinFirstCommittedVersion) {
        r.peerMinFirstCommittedVersion = l.ullFirstCommitted;
    }
    if (l.ullLastCommitted > r.peerMaxLastCommittedVersion) {
        r.peerMaxLastCommittedVersion = l.ullLastCommitted;
        r.uiPeerMaxLastCommittedPeerIndex = at;
    }
    if (l.ullLastSnapshotVersion > r.peerMaxSnapshotVersion) {
        r.peerMaxSnapshotVersion = l.ullLastSnapshotVersion;
    }
    if (l.uiLastEpoch > r.peerMaxLastEpoch) {
        r.peerMaxLastEpoch = l.uiLastEpoch;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u record node %u fV %llu lV %llu snapV %llu lastEpoch %u (%llu %llu).",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiNodeId,
              (unsigned long long)l.ullFirstCommitted, (unsigned long long)l.ullLastCommitted,
              (unsigned long long)l.ullLastSnapshotVersion, l.uiLastEpoch,
              (unsigned long long)r.peerMinFirstCommittedVersion, (unsigned long long)r.peerMaxLastCommittedVersion);
}

// The candidate is the batch accepted under the highest epoch among the
// answers (on equal epochs the later version). A value accepted under an
// older epoch is never dropped because some node has since followed a newer
// leader: that leader may have had nothing accepted, and the old value may be
// chosen already.
uint32_t paxosJudgeUncommittedValue(PaxosCore *inst, const PAXOS_MSG_OP_LAST_S &l)
{
    PAXOS_UNCOMMITTED_VALUE &u = inst->stLeaderRecovery.stLeaderUncommittedValue;
    if (!l.bHasUncommittedValue || l.tlvBatchBody == nullptr || l.uiTlvBatchLen == 0) {
        return 0;
    }
    bool held = u.bHasUncommittedValue;
    if (held && (l.uiPendingEpoch < u.uiPendingEpoch ||
                 (l.uiPendingEpoch == u.uiPendingEpoch && l.ullPendingVersion <= u.ullPendingVersion))) {
        return 0;
    }
    void *copy = paxosMalloc(l.uiTlvBatchLen);
    if (copy == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed malloc uncommitted value len = %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiTlvBatchLen);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    memcpy(copy, l.tlvBatchBody, l.uiTlvBatchLen);
    freeCandidate(u);
    u = PAXOS_UNCOMMITTED_VALUE{true, l.ullPendingVersion, l.uiPendingEpoch, l.uiBatchNum, copy, l.uiTlvBatchLen};
    PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u %s uncommitted value pV %llu ep %u batch num %u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), held ? "update" : "set",
              (unsigned long long)l.ullPendingVersion, l.uiPendingEpoch, l.uiBatchNum);
    return 0;
}

// Reads a LAST and takes it into the record; 0, or why it was not taken.
uint32_t paxosDoHandleLast(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_LAST_S l{};
    if (paxosGetArchiveRecoveryLastInfo(&slot.obj, m.msg, &l) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u paxos get recovery(last) from node %u tlv fail.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), static_cast<uint32_t>(m.srcNid));
        return PAXOS_ERROR_ARGS_INVALID;
    }
    // Only a member may move the record, and only in its own name: the node
    // named in the answer must be the one the transport says sent it.
    int32_t idx = paxosMapIndexOf(inst->stNodemapInfo, l.uiNodeId);
    if (idx < 0 || l.uiNodeId == paxosSelfNodeId(inst) ||
        inst->stNodemapInfo.nodeInfo[idx].nodeMsgInfo.Nid != m.srcNid) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u receive last msg from node %u do not in cluster.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiNodeId);
        return PAXOS_ERROR_NODE_NOT_IN_CLUSTER;
    }
    if (l.uiAcceptedEpoch < inst->uiAcceptedEpoch) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u discard old last msg from node %u (ep=%u cur_ep=%u).",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiNodeId, l.uiAcceptedEpoch,
                  inst->uiAcceptedEpoch);
        return PAXOS_ERROR_TOO_OLD_EPOCH_MSG;
    }
    if (l.ullFirstCommitted == 0 && l.ullLastCommitted != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u discard invalid message from node %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiNodeId);
        return PAXOS_ERROR_RECOVERY_ACCEPTOR_NULL_VERSION;
    }
    paxosStorePeerInfo(inst, l);
    if (paxosJudgeUncommittedValue(inst, l) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to handle uncommitted value from node %u.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), l.uiNodeId);
        paxosRecoveryFailed(s, PAXOS_ERROR_MALLOC_FAILED);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    if (inst->uiAcked[idx] != 1) {
        inst->uiAcked[idx] = 1;
        inst->uiAckedNum++;
        inst->stLeaderRecovery.uiLastAckNum++;
    }
    if (l.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d Node %u has greater epoch, leader epoch %u, peer epoch %u.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch, l.uiAcceptedEpoch);
        paxosOutTimerStop(s, PAXOS_COLLECT_TIMER);
        paxosFreeRecoveryUsedMemory(inst);
        uint32_t r = paxosCollect(s, l.uiAcceptedEpoch);
        if (r != 0) {
            paxosRecoveryFailed(s, r);
        }
        return r == 0 ? static_cast<uint32_t>(PAXOS_ERROR_TOO_OLD_EPOCH_MSG) : r;  // a new round: nothing more of this one
    }
    return 0;
}

// The resends of COLLECT before the leader gives up on its members: 16
// (about eight seconds), and one more for every four instances its process
// runs, since the members' instances start one after another and drop every
// COLLECT that arrives before their start.
uint32_t paxosCollectResends(uint32_t instances)
{
    constexpr uint32_t kBase = 16;
    constexpr uint32_t kInstancesPerResend = 4;
    return kBase + instances / kInstancesPerResend;
}

bool inCollect(const PaxosCore *inst)
{
    return inst->enPaxosState == PAXOS_STATE_RECOVERING && inst->enPaxosSubState == PAXOS_SUB_STATE_RECOVERY_COLLECT;
}

}  // namespace

void paxosRecoveryFailed(PaxosStep s, uint32_t code)
{
    PaxosCore *inst = s.inst;
    freeCandidate(inst->stLeaderRecovery.stLeaderUncommittedValue);
    paxosFreeRecoveryUsedMemory(inst);
    for (PAXOS_TIMER_TYPE_E t : {PAXOS_COLLECT_TIMER, PAXOS_RECOVERY_COMMIT_TIMER, PAXOS_COMMIT_ACK_TIMER,
                                 PAXOS_CATCHUP_TIMER}) {
        paxosOutTimerStop(s, t);
    }
    if (!s.out->startDone) {
        s.out->startDone = true;
        s.out->startCode = code;
    }
    paxosOutDown(s, code);
}

uint32_t paxosCollect(PaxosStep s, paxos_epoch_t oldEpoch)
{
    PaxosCore *inst = s.inst;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    freeCandidate(r.stLeaderUncommittedValue);
    memset(&r, 0, sizeof(r));
    r.uiCurrentCatchupTargetNodeId = UINT32_MAX;
    paxosInitSelfRecoveryInfo(inst);
    if (s.log->readUncommitted(inst->iPaxosInstanceId, &r.stLeaderUncommittedValue, inst->ullLastSnapshotVersion) !=
        0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to read uncommitted value.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        freeCandidate(r.stLeaderUncommittedValue);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    if (!r.stLeaderUncommittedValue.bHasUncommittedValue) {
        freeCandidate(r.stLeaderUncommittedValue);
    }
    r.bCommitUnCommittedValue = false;
    if (!paxosAckSelfOnly(inst)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u not in cluster.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return PAXOS_ERROR_NODE_NOT_IN_CLUSTER;
    }
    r.uiLastAckNum = 1;
    paxos_epoch_t previous = inst->uiAcceptedEpoch;
    paxos_epoch_t greater = oldEpoch > previous ? oldEpoch : previous;
    inst->uiAcceptedEpoch = paxosGenerateNewEpoch(inst, greater, inst->uiLastEpoch);
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u generate new epoch %u. ", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch);
    inst->enPaxosSubState = PAXOS_SUB_STATE_RECOVERY_COLLECT;
    std::vector<uint8_t> collect;
    if (!paxosOutBuild(inst, PAXOS_MSG_COLLECT, nullptr, &collect) || !paxosKeepLastMessage(inst, collect)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set recovery(collect) tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        inst->uiAcceptedEpoch = previous;
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    paxosOutSendToUnacked(s, collect);
    // The first resend comes after one tick, later ones after five: a member
    // whose instance starts alongside this one drops a COLLECT that arrives
    // before its start, and is ready well within a tick. Resends go only to
    // the members that have not answered.
    paxosOutTimerStart(s, PAXOS_COLLECT_TIMER, 1);
    inst->uiLastEpoch = previous;
    inst->bIsEpochNeedFlush = true;  // stored at the end of catch-up, before RECOVERY_COMMIT
    return 0;
}

void paxosStepLeaderStart(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    inst->enPaxosState = PAXOS_STATE_RECOVERING;
    inst->enPaxosSubState = PAXOS_SUB_STATE_HANDLE_MESSAGE;
    uint32_t r = paxosCollect(s, 0);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u recovery process failed,resultCode=%u", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r);
        paxosRecoveryFailed(s, r);
    }
}

void paxosHandleLast(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != LEADER) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u not leader, no need to deal with this MSG.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    if (!inCollect(inst)) {
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u already in state %d sub %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
        return;
    }
    if (paxosDoHandleLast(s, m) != 0) {
        return;
    }
    if (inst->stLeaderRecovery.uiLastAckNum < paxosQuorumOf(inst, inst->stNodemapInfo.totalNodeNum)) {
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u receive last msg from %s acceptors.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->bStrongConsistent ? "all" : "majority");
    paxosOutTimerStop(s, PAXOS_COLLECT_TIMER);
    paxosLeaderLastEnd(s);
}

void paxosHandleCollectTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    if (r.uiAcceptedEpoch != inst->uiAcceptedEpoch || r.enPaxosSubState != inst->enPaxosSubState || !inCollect(inst)) {
        return;
    }
    bool stop = false;
    if (paxosStopRetryAsked(s, r, &stop)) {
        return;
    }
    if (stop || r.uiTimes > paxosCollectResends(s.instances)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u collect time out, times=%u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiTimes);
        paxosRecoveryFailed(s, paxosGiveUpCode(inst));
        return;
    }
    paxosResendLastMessage(s);
    paxosOutTimerAgain(s, r, 5);
}

uint32_t paxosCheckNormalCluster(PaxosCore *inst)
{
    LEADER_RECOVERY_S &rec = inst->stLeaderRecovery;
    PAXOS_UNCOMMITTED_VALUE &u = rec.stLeaderUncommittedValue;
    version_t M = rec.peerMaxLastCommittedVersion;
    version_t S = rec.peerMaxSnapshotVersion;
    uint32_t id = paxosSelfNodeId(inst);
    if (u.bHasUncommittedValue && M >= u.ullPendingVersion + u.uiBatchNum - 1) {
        PAXOS_LOG(DBG_LOG_INFO, "CLS %u ins %d node %u last %llu covers uncommittV %llu batch %u.", cid(inst),
                  inst->iPaxosInstanceId, id, (unsigned long long)M, (unsigned long long)u.ullPendingVersion,
                  u.uiBatchNum);
        freeCandidate(u);
    } else if (u.bHasUncommittedValue && M >= u.ullPendingVersion && !paxosUncommittedKeepTail(&u, M)) {
        // Part of the batch is committed and its tail may be: never replaced.
        PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u cannot keep the tail of uncommittV %llu after %llu.", cid(inst),
                  inst->iPaxosInstanceId, id, (unsigned long long)u.ullPendingVersion, (unsigned long long)M);
        return PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT;
    }
    if (!u.bHasUncommittedValue) {
        if (M == S) {
            return 0;
        }
        PAXOS_LOG(DBG_LOG_WARNING, "CLS %u ins %d node %u abnormal,last %llu!=snapshot %llu with no uncommittV.",
                  cid(inst), inst->iPaxosInstanceId, id, (unsigned long long)M, (unsigned long long)S);
        return PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
    }
    version_t P = u.ullPendingVersion;
    version_t end = P + u.uiBatchNum;  // one past the batch
    bool normal = M + 1 == P && (S == M || (M < S && S < end));
    rec.bCommitUnCommittedValue = normal && S != M;
    PAXOS_LOG(normal ? DBG_LOG_INFO : DBG_LOG_WARNING,
              "CLS %u ins %d node %u %s,last %llu snapshot %llu uncommittV %llu batch %u.", cid(inst),
              inst->iPaxosInstanceId, id, normal ? "normal" : "abnormal", (unsigned long long)M, (unsigned long long)S,
              (unsigned long long)P, u.uiBatchNum);
    return normal ? 0 : PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL;
}
