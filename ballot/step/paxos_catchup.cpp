// Catch-up, as steps: a node that is behind asks another for the committed
// versions it lacks (CATCHUP) and writes what comes back (CATCHUP_ACK) as
// learnt batches; any node answers from its log, at most 204800 bytes a time,
// or says the asker needs nothing, or needs a snapshot synchronisation.
#include <stdlib.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// The member entry of a node id: the new map of a pending change first.
const PAXOS_NODE_INFO_S *checkNodeInNodeMap(const PaxosCore *inst, uint32_t nodeId)
{
    if (inst->bIsReconfiguring || inst->bIsShrinking) {
        int32_t i = paxosMapIndexOf(inst->stTempNodemap, nodeId);
        if (i >= 0) {
            return &inst->stTempNodemap.nodeInfo[i];
        }
    }
    int32_t i = paxosMapIndexOf(inst->stNodemapInfo, nodeId);
    return i >= 0 ? &inst->stNodemapInfo.nodeInfo[i] : nullptr;
}

// Elements read from the store: the store's buffers in calloc'ed records.
void freeStoreElem(void *e)
{
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
    if (vp != nullptr) {
        paxosDBFreeLog(vp->value.buffer);
        free(vp);
    }
}

// Reads p+1 .. D into the answer's body: 0, or 1 when the log cannot be read.
int32_t paxosDoHandleCatchup(PaxosStep s, version_t p, PAXOS_MSG_OP_CATCHUP_ACK_S *ack)
{
    PaxosCore *inst = s.inst;
    PAXOS_LIST_S *list = paxosListCreate();
    if (list == nullptr) {
        return 1;
    }
    version_t end = 0;
    if (s.log->readRange(inst->iPaxosInstanceId, list, p + 1, inst->ullLastCommittedInDB, &end) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed get data from db.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosListDestroy(list, freeStoreElem);
        return 1;
    }
    int32_t r = paxosEncodeCodecProposals(list, &ack->tlvBatchBody, &ack->tlvBatchLen);
    paxosListDestroy(list, freeStoreElem);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u encode proposals failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return 1;
    }
    ack->ullStartCommitted = p + 1;
    ack->ullEndCommitted = end;
    return 0;
}

// The answer to a question from a node whose last version is p: 0 send it, 1 not.
int32_t paxosHandleCatchupSub(PaxosStep s, version_t p, PAXOS_MSG_OP_CATCHUP_ACK_S *ack)
{
    PaxosCore *inst = s.inst;
    version_t F = inst->ullFirstCommitted;
    version_t D = inst->ullLastCommittedInDB;
    if (F == 0) {
        // An empty log begins after the database (a copy, an import): it
        // has nothing to send, and an asker below the database can only be
        // brought up by a copy of it, not told that it lacks nothing.
        F = inst->ullLastSnapshotVersion + 1;
        D = inst->ullLastSnapshotVersion;
    }
    bool needSync = false;
    if (p + 1 < F) {
        needSync = true;
    } else if (p >= D) {
        ack->bNoNeedCatchup = true;
        ack->ullStartCommitted = F;
        ack->ullEndCommitted = inst->ullLastCommitted;
        return 0;
    } else if (D <= p + inst->setSafeLogRegionSize) {
        if (paxosDoHandleCatchup(s, p, ack) != 0) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read vers from db fail.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst));
            return 1;
        }
        return 0;
    } else {
        needSync = true;
    }
    if (needSync) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u asker lastV %llu out of my log (%llu,%llu).",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)p,
                  (unsigned long long)F, (unsigned long long)D);
        // A member that can only be brought forward by a snapshot cannot join
        // the exchange in time: the reconfiguration ends here and the leader
        // goes back to its rounds.
        if (inst->bIsReconfiguring && inst->bIsInReconfigurFlow && inst->stNodemapInfo.role == LEADER) {
            paxosOutTimerStop(s, inst->enPaxosSubState == PAXOS_SUB_STATE_ACTIVATE_ACK ? PAXOS_ACTIVATE_TIMER
                                                                                       : PAXOS_COP_TIMER);
            paxosProcessReconfResult(s, PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION);
        }
        ack->bPeerNeedSync = true;
    }
    return 0;
}

void catchupError(PaxosStep s)
{
    if (s.inst->stNodemapInfo.role == LEADER) {
        paxosCheckRecoveryCatchupEnd(s, PAXOS_CATCHUP_ERROR_RESULT);
    } else if (s.inst->stNodemapInfo.role == ACCEPTOR) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u trans to wait msg state.", cid(s.inst),
                  s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst));
        paxosChangeToWaitMessage(s);
    }
}

// The answer's values are learnt once they are committed here (the driver
// makes the write, paxosCatchupWritten goes on).
void paxosDoHandleCatchupAck(PaxosStep s, const PAXOS_MSG_OP_CATCHUP_ACK_S &a, const PAXOS_NODE_INFO_S &peer)
{
    PaxosCore *inst = s.inst;
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals(a.tlvBatchBody, a.tlvBatchLen, &list) != 0 || list == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u decode ppl failed. ret=%d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), 1);
        paxosDestroyCodecProposalList(list);
        catchupError(s);
        return;
    }
    version_t start = inst->ullLastCommitted + 1;
    version_t D = inst->ullLastCommittedInDB;
    PaxosWriteReq req{PaxosWriteKind::CATCHUP_LEARN, start};
    req.msg.tlvBatchLen = a.tlvBatchLen;
    req.values = std::shared_ptr<PAXOS_LIST_S>(list, paxosDestroyCodecProposalList);
    req.containFirst = D + 1 < start || (start == 1 && D == 0);
    req.peer = peer;
    req.peerHasMore = a.ullEndCommitted < a.ullLastCommitted;
    paxosOutWrite(s, std::move(req));
}

// Whether the member at map index k answered this recovery: its LAST is in
// the peer table, or it confirmed RECOVERY_COMMIT already.
bool answeredRecovery(const PaxosCore *inst, uint32_t k)
{
    const LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    uint32_t id = inst->stNodemapInfo.nodeInfo[k].uiNodeId;
    if (id == paxosSelfNodeId(inst) || inst->uiAcked[k] == 1) {
        return true;
    }
    for (uint32_t e = 1; e < r.uiPeerLastIndex; e++) {
        if (r.stPeerLast[e].uiNodeId == id) {
            return true;
        }
    }
    return false;
}

// The members that may still confirm RECOVERY_COMMIT: those heard in this
// recovery, less those that only a database copy brings up. A member never
// heard may be dead for good; counting on it would resend RECOVERY_COMMIT
// until the recovery ran out, and the next start would do the same.
uint32_t confirmersLeft(const PaxosCore *inst)
{
    uint32_t n = 0;
    uint32_t total = inst->stNodemapInfo.totalNodeNum;
    for (uint32_t k = 0; k < total && k < 64; k++) {
        if ((inst->stLeaderRecovery.ullNeedSyncMembers & (1ULL << k)) == 0 && answeredRecovery(inst, k)) {
            n++;
        }
    }
    return n;
}

// A member told during RECOVERY_COMMIT that only a database copy brings it
// up can never confirm it. When the quorum is out of reach without such
// members (of those heard), the recovery ends at once with the code that asks the server for
// that copy, instead of resending RECOVERY_COMMIT until it runs out.
void recoveryLosesMember(PaxosStep s, uint32_t nodeId)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != LEADER || inst->enPaxosState != PAXOS_STATE_RECOVERING ||
        inst->enPaxosSubState != PAXOS_SUB_STATE_RECOVERY_COMMIT) {
        return;
    }
    int32_t i = paxosMapIndexOf(inst->stNodemapInfo, nodeId);
    if (i < 0 || i >= 64) {
        return;
    }
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    r.ullNeedSyncMembers |= 1ULL << i;
    uint32_t total = inst->stNodemapInfo.totalNodeNum;
    if (confirmersLeft(inst) >= paxosQuorumOf(inst, total)) {
        return;
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u recovery commit needs node %u, which needs a snapshot.",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), nodeId);
    paxosRecoveryFailed(s, PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT);
}

}  // namespace

void paxosCatchupWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write data to db.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        catchupError(s);
        return;
    }
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_COMMIT_LEARN, req.first,
                                          static_cast<uint32_t>(inst->ullLastCommitted - req.first + 1),
                                          inst->uiAcceptedEpoch, {}});
    // A recovering leader's database holds the values up to its snapshot already.
    paxosOutLearned(s, req.values.get(), inst->stNodemapInfo.role == LEADER ? inst->ullLastSnapshotVersion : 0);
    paxosOutTimerStop(s, PAXOS_CATCHUP_TIMER);
    // Ask again: the peer's next answer says whether anything is left.
    paxosCatchup(s, req.peerHasMore || inst->stNodemapInfo.role != ACCEPTOR ? req.peer : *inst->stNodemapInfo.leaderInfo);
}

void paxosCatchup(PaxosStep s, const PAXOS_NODE_INFO_S &to)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role == ACCEPTOR) {
        inst->enPaxosState = PAXOS_STATE_CATCHUP;
    }
    paxosOutTimerStart(s, PAXOS_CATCHUP_TIMER, 50);
    std::vector<uint8_t> q;
    if (!paxosOutBuild(inst, PAXOS_MSG_CATCHUP, nullptr, &q)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set catchup tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        catchupError(s);
        return;
    }
    paxosOutSendTo(s, to, q);
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u inst %d node %u (last %llu) send catchup to node %u result %d.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted, to.uiNodeId,
              0);
}

void paxosChangeToWaitMessage(PaxosStep s)
{
    paxosOutTimerStart(s, PAXOS_WAIT_MESSAGE_TIMER, 200);
    paxosOutTimerStop(s, PAXOS_CATCHUP_TIMER);
    s.inst->enPaxosState = PAXOS_STATE_WAIT_MESSAGE;
}

void paxosHandleCatchup(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_CATCHUP_S q{};
    if (paxosGetArchiveCatchUpInfo(&slot.obj, m.msg, &q) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get catchup info from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    const PAXOS_NODE_INFO_S *asker = checkNodeInNodeMap(inst, q.uiNodeId);
    if (asker == nullptr || asker->nodeMsgInfo.Nid != m.srcNid) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u receive catch up msg from node %u not in the cluster.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), q.uiNodeId);
        return;
    }
    // A copy: the answer may end a reconfiguration, which frees the new map
    // the asker's entry may come from.
    const PAXOS_NODE_INFO_S to = *asker;
    PAXOS_MSG_OP_CATCHUP_ACK_S ack{};
    ack.uiAcceptedEpoch = inst->uiAcceptedEpoch;
    ack.uiNodeId = paxosSelfNodeId(inst);
    if (paxosHandleCatchupSub(s, q.ullLastCommitted, &ack) == 0) {
        ack.ullFirstCommitted = inst->ullFirstCommitted;
        ack.ullLastCommitted = inst->ullLastCommitted;
        std::vector<uint8_t> bytes;
        if (paxosOutBuild(inst, PAXOS_MSG_CATCHUP_ACK, &ack, &bytes)) {
            paxosOutSendTo(s, to, bytes);
        } else {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set collect tlv fail.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        }
        if (ack.bPeerNeedSync) {
            recoveryLosesMember(s, q.uiNodeId);
        }
    }
    paxosFree(ack.tlvBatchBody);
}

int32_t paxosCheckStateAtCatchupAck(const PaxosCore *inst)
{
    if (inst->stNodemapInfo.role == ACCEPTOR) {
        return inst->enPaxosState == PAXOS_STATE_CATCHUP ? 0 : 1;
    }
    if (inst->stNodemapInfo.role == LEADER) {
        return inst->enPaxosState == PAXOS_STATE_RECOVERING &&
                       inst->enPaxosSubState == PAXOS_SUB_STATE_RECOVERY_CATCHUP
                   ? 0
                   : 1;
    }
    return 0;
}

void paxosHandleCatchupAck(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_CATCHUP_ACK_S a{};
    if (paxosGetArchiveCatchUpAckInfo(&slot.obj, m.msg, &a) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get catchupAck from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    } else if (const PAXOS_NODE_INFO_S *peer = checkNodeInNodeMap(inst, a.uiNodeId);
               peer == nullptr || peer->nodeMsgInfo.Nid != m.srcNid) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u recv msg from node %u not cluster.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), a.uiNodeId);
    } else if (paxosCheckStateAtCatchupAck(inst) != 0) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u is in state %d.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst), inst->enPaxosState);
    } else if (inst->stNodemapInfo.role == LEADER &&
               a.uiNodeId != inst->stLeaderRecovery.uiCurrentCatchupTargetNodeId) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u drops catchupAck of node %u, not its source.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), a.uiNodeId);
    } else if (a.bPeerNeedSync && inst->stNodemapInfo.role == LEADER) {
        catchupError(s);  // a recovering leader changes source instead
    } else if (a.bNoNeedCatchup && inst->stNodemapInfo.role == LEADER) {
        paxosOutTimerStop(s, PAXOS_CATCHUP_TIMER);
        paxosCheckRecoveryCatchupEnd(s, PAXOS_CATCHUP_SUCCESS_RESULT);
    } else if (a.bPeerNeedSync) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d. node %u need to snapshot sync.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        s.out->results.push_back(PaxosResultOut{PaxosResultKind::NEED_SYNC, a.ullLastCommitted, 0, {}, nullptr});
        catchupError(s);
    } else if (a.bNoNeedCatchup) {
        paxosChangeToWaitMessage(s);
    } else if (a.ullStartCommitted != inst->ullLastCommitted + 1) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u catchupACKHead startV %llu != self LastV %llu+1.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)a.ullStartCommitted,
                  (unsigned long long)inst->ullLastCommitted);
    } else {
        paxosDoHandleCatchupAck(s, a, *peer);
    }
}
