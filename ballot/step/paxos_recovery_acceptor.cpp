// The acceptor's side of leader recovery, as steps: COLLECT is answered with
// LAST (the log's range, the database snapshot and the stored accepted
// batch), after the new epoch is adopted in memory; RECOVERY_COMMIT is
// confirmed with COMMIT_ACK once this node holds the leader's last committed
// version and has stored the epoch.
#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// The promise: from here no BEGIN of an older epoch is accepted. It is kept
// in memory and stored with RECOVERY_COMMIT or the next log write.
void paxosCheckAcceptedEpoch(PaxosCore *inst, const PAXOS_MSG_OP_COLLECT_S &c)
{
    if (inst->uiAcceptedEpoch < c.uiAcceptedEpoch) {
        inst->uiLastEpoch = inst->uiAcceptedEpoch;
        inst->uiAcceptedEpoch = c.uiAcceptedEpoch;
        inst->bIsEpochNeedFlush = true;
        if (isPaxosStartWorkCanPrint(inst->iPaxosInstanceId)) {
            PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: Cluster %u instance %d node %u accept acceptted_epoch %u last_epoch %u.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch,
                      inst->uiLastEpoch);
        }
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u my epoch %u ge leader %u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch, c.uiAcceptedEpoch);
}

}  // namespace

void paxosHandleCollect(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != ACCEPTOR) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u no need to deal this msg.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    // A COLLECT raises the epoch this node accepts: only its leader may send one.
    if (!paxosMsgFromLeader(inst, m, "collect")) {
        return;
    }
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_COLLECT_S c{};
    if (paxosGetArchiveRecoveryCollectInfo(&slot.obj, m.msg, &c) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u receive NULL collect Msg.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    paxosCheckAcceptedEpoch(inst, c);
    PAXOS_UNCOMMITTED_VALUE u{};
    if (s.log->readUncommitted(inst->iPaxosInstanceId, &u, inst->ullLastSnapshotVersion) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to read uncommitted value.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosFree(u.tlvBatchBody);
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u inst %d node %u send LastMsg:epoch%u firstV%llu lastV%llu snapV%llu.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch,
              (unsigned long long)inst->ullFirstCommitted, (unsigned long long)inst->ullLastCommittedInDB,
              (unsigned long long)inst->ullLastSnapshotVersion);
    paxosAcceptorSendMsg(s, PAXOS_MSG_LAST, &u);
    paxosFree(u.tlvBatchBody);
}

void paxosHandleRecoveryCommit(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != ACCEPTOR) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u not acceptor.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return;
    }
    if (!paxosMsgFromLeader(inst, m, "recovery commit")) {
        return;
    }
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_RECOVERY_COMMIT_S c{};
    if (paxosGetArchiveRecoveryCommitInfo(&slot.obj, m.msg, &c) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d acceptor node %u null commit msg.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    if (isPaxosStartWorkCanPrint(inst->iPaxosInstanceId)) {
        PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: Cluster %u instance %d node %u receive recovery commit msg from leader node %u.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->stNodemapInfo.leaderInfo->uiNodeId);
    }
    if (c.uiAcceptedEpoch < inst->uiAcceptedEpoch) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u,leader epoch %u lt my %u epoch not passed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), c.uiAcceptedEpoch, inst->uiAcceptedEpoch);
        return;
    }
    if (inst->ullLastCommitted < c.ullLastCommitted && inst->enPaxosState != PAXOS_STATE_CATCHUP) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u start catch up with leader node %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->stNodemapInfo.leaderInfo->uiNodeId);
        paxosOutTimerStop(s, PAXOS_WAIT_MESSAGE_TIMER);
        paxosCatchup(s, *inst->stNodemapInfo.leaderInfo);
        return;
    }
    if (!inst->bIsNvramMode && !inst->bIsEpochNeedFlush) {
        paxosAcceptorSendMsg(s, PAXOS_MSG_COMMIT_ACK);
        return;
    }
    // The log moves into NVRAM and the recovery's epochs are stored before
    // the answer (paxosRecoveryAckWritten).
    PaxosWriteReq req{PaxosWriteKind::RECOVERY_ACK_SETTLE};
    req.moveToNvram = inst->bIsNvramMode;
    req.flushEpoch = inst->bIsEpochNeedFlush;
    paxosOutWrite(s, std::move(req));
}

void paxosRecoveryAckWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    if (req.flushEpoch) {
        if (!ok) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u failed to write epoch to DB.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst));
            return;
        }
        inst->bIsEpochNeedFlush = false;
        s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_EPOCH, 0, 0, inst->uiAcceptedEpoch, {}});
    }
    paxosAcceptorSendMsg(s, PAXOS_MSG_COMMIT_ACK);
}
