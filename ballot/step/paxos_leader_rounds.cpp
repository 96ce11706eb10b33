// The leader's normal consult with other members, as steps: BEGIN, the count
// of ACCEPT answers, COMMIT, the count of COMMIT_ACK answers, the round's
// result and the round boundary (where a pending shrink takes effect).
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

void resetAcks(PaxosCore *inst)
{
    paxosAckSelfOnly(inst);
}

// Whether the counted answers make the phase's quorum. While a shrink is
// pending the new map decides: real answers from its members, counted against
// its own quorum. Removed nodes never answer, and a pseudo answer standing for
// one is never counted, so a value is never reported with fewer durable
// copies than a majority of the map that will hold it.
bool quorumReached(const PaxosCore *inst)
{
    if (!inst->bIsShrinking) {
        return inst->uiAckedNum >= paxosQuorumOf(inst, inst->stNodemapInfo.totalNodeNum);
    }
    const PAXOS_NODEMAP_S &next = inst->stTempNodemap;
    uint32_t counted = 0;
    for (uint32_t i = 0; i < next.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        int32_t idx = paxosMapIndexOf(inst->stNodemapInfo, next.nodeInfo[i].uiNodeId);
        counted += idx >= 0 && inst->uiAcked[idx] == 1 ? 1 : 0;
    }
    return counted >= paxosQuorumOf(inst, next.totalNodeNum);
}

// Reads an answer (ACCEPT or COMMIT_ACK, one layout) and checks it against
// this round: epoch, version and, for a received answer, that the node named
// in it is the one the transport says sent it. The member's index, or -1.
int32_t answerIndex(PaxosStep s, const PaxosStepMsg &m, version_t expectVersion, bool commitAck,
                    bool *otherEpoch = nullptr)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_ACCEPT_S a{};
    int32_t r = commitAck ? paxosGetArchiveConsultCommitAckInfo(&slot.obj, m.msg, &a)
                          : paxosGetArchiveConsultAcceptInfo(&slot.obj, m.msg, &a);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get %s from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), commitAck ? "commit ack" : "accept");
        return -1;
    }
    if (m.bLocal) {
        return -1;  // a pseudo answer only asks for a re-count
    }
    int32_t idx = paxosMapIndexOf(inst->stNodemapInfo, a.uiNodeId);
    if (idx < 0 || inst->stNodemapInfo.nodeInfo[idx].nodeMsgInfo.Nid != m.srcNid) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u drops answer naming node %u from node %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), a.uiNodeId, static_cast<uint32_t>(m.srcNid));
        return -1;
    }
    if (a.uiAcceptedEpoch != inst->uiAcceptedEpoch || a.ullLastCommitted != expectVersion) {
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u drops answer of node %u V %llu epoch %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), a.uiNodeId, (unsigned long long)a.ullLastCommitted,
                  a.uiAcceptedEpoch);
        if (otherEpoch != nullptr && a.uiAcceptedEpoch != inst->uiAcceptedEpoch) {
            *otherEpoch = true;
        }
        return -1;
    }
    return idx;
}

void countAnswer(PaxosCore *inst, int32_t idx)
{
    if (idx >= 0 && inst->uiAcked[idx] != 1) {
        inst->uiAcked[idx] = 1;
        inst->uiAckedNum++;
    }
}

void reportValues(PaxosStep s, uint32_t result)
{
    PAXOS_BATCH_RECORD_S *rec = s.inst->stBatchRecord;
    if (rec == nullptr) {
        return;
    }
    PAXOS_LIST_ITERATOR_S *vi = paxosListIterator(rec->stVersionProposalList);
    PAXOS_LIST_ITERATOR_S *ci = paxosListIterator(rec->stVersionCallBackList);
    if (s.inst->enPaxosState == PAXOS_STATE_UPDATING_PREVIOUS) {
        // A batch a recovery proposed again came from no proposer: decided,
        // its values go to the server as learnt ones; the round's result is
        // the start result.
        while (paxosIteratorHasNext(vi)) {
            auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&vi));
            if (result == 0) {
                s.out->results.push_back(PaxosResultOut{
                    PaxosResultKind::LEARNED, vp->version, 0,
                    std::string(static_cast<const char *>(vp->value.buffer), vp->value.size), nullptr});
            }
            paxosFree(vp->value.buffer);
            vp->value.buffer = nullptr;
        }
        if (!s.out->startDone) {
            s.out->startDone = true;
            s.out->startCode = result;
        }
        return;
    }
    while (paxosIteratorHasNext(vi)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&vi));
        auto *vc = paxosIteratorHasNext(ci) ? static_cast<VERSION_CALLBACK_S *>(paxosIteratorNext(&ci)) : nullptr;
        s.out->results.push_back(PaxosResultOut{PaxosResultKind::PROPOSED, result == 0 ? vp->version : PAXOS_VERSION_NONE,
                                                result,
                                                std::string(static_cast<const char *>(vp->value.buffer), vp->value.size),
                                                vc != nullptr ? vc->asycContext : nullptr, vp->value.buffer});
        vp->value.buffer = nullptr;  // the server's from here
    }
}

void endRound(PaxosCore *inst)
{
    paxosFreeConsultUsedMemory(inst);
    inst->bIsAcceptedLogWritten = false;
    inst->bIsBeginSent = false;
    inst->enPaxosSubState = PAXOS_SUB_STATE_FREE;
    inst->enPaxosState = PAXOS_STATE_ACTIVE;
}

// The one-member leader decides its batch with its own commit log.
void singleMemberConsult(PaxosStep s)
{
    paxosOutWrite(s, PaxosWriteReq{PaxosWriteKind::SINGLE_COMMIT, s.inst->ullLastCommitted + 1});
}

void singleMemberWritten(PaxosStep s, version_t first, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u write commit log failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosStepRoundFailed(s, PAXOS_ERROR_WRITE_DB_FAILED);
        return;
    }
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_COMMIT_SINGLE, first, inst->stBatchRecord->uiBatchNum,
                                          inst->uiAcceptedEpoch, {}});
    reportValues(s, 0);
    endRound(inst);
    paxosStepFinishRound(s);  // the next batch, if one waits
}

// Asks for the leader's own log write of the round's phase, with the phase's
// message sent to the members first: the message claims nothing about this
// write, so the members' round trip and their writes overlap it.
void writeAfterSending(PaxosStep s, PaxosWriteKind kind, const std::vector<uint8_t> &msg)
{
    paxosOutSendToUnacked(s, msg);
    PaxosWriteReq req{kind, s.inst->ullLastCommitted + 1};
    req.sendsFirst = true;
    paxosOutWrite(s, std::move(req));
}

// COMMIT is built, kept for resending and sent before the leader's own commit
// log: it carries the value a quorum of durable accept logs chose, which
// holds whatever becomes of this write. Should the write fail, the round
// still ends as not known (302) and the leader goes down: the members that
// took COMMIT hold the value committed, the others in their accept logs, where
// the next leader's recovery finds it.
uint32_t paxosCommit(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    inst->enPaxosSubState = PAXOS_SUB_STATE_CONSULT_COMMIT;
    resetAcks(inst);
    std::vector<uint8_t> commit;
    if (!paxosOutBuild(inst, PAXOS_MSG_COMMIT, nullptr, &commit) || !paxosKeepLastMessage(inst, commit)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set commit tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    writeAfterSending(s, PaxosWriteKind::LEADER_COMMIT, commit);
    return 0;
}

void doHandleCommitAckMajority(PaxosStep s);

void commitWritten(PaxosStep s, version_t first, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u write commit log failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosStepRoundFailed(s, PAXOS_ERROR_WRITE_DB_FAILED);
        return;
    }
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_COMMIT_CONFIRM, first, inst->stBatchRecord->uiBatchNum,
                                          inst->uiAcceptedEpoch, {}});
    paxosOutTimerStart(s, PAXOS_COMMIT_ACK_TIMER, 10);
    if (inst->bIsShrinking) {
        paxosConstructPseudoMsg(s);
    }
    if (quorumReached(inst)) {
        doHandleCommitAckMajority(s);
    }
}

void doHandleCommitAckMajority(PaxosStep s)
{
    paxosOutTimerStop(s, PAXOS_COMMIT_ACK_TIMER);
    reportValues(s, 0);
    endRound(s.inst);
    paxosStepFinishRound(s);
}

void doHandleAcceptMajority(PaxosStep s)
{
    paxosOutTimerStop(s, PAXOS_ACCEPT_TIMER);
    uint32_t r = paxosCommit(s);
    if (r != 0) {
        paxosStepRoundFailed(s, r);
    }
}

bool inConsult(const PaxosCore *inst, PAXOS_SUB_STATE_E sub)
{
    return inst->stNodemapInfo.role == LEADER &&
           (inst->enPaxosState == PAXOS_STATE_UPDATING || inst->enPaxosState == PAXOS_STATE_UPDATING_PREVIOUS) &&
           inst->enPaxosSubState == sub && inst->stBatchRecord != nullptr;
}

}  // namespace

uint32_t paxosBegin(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    inst->enPaxosSubState = PAXOS_SUB_STATE_CONSULT_ACCEPT;
    resetAcks(inst);
    std::vector<uint8_t> begin;
    if (!paxosOutBuild(inst, PAXOS_MSG_BEGIN, nullptr, &begin) || !paxosKeepLastMessage(inst, begin)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set begin tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    // BEGIN leaves before the leader's own accept log is durable. The leader
    // counts itself in the quorum from here, yet its count is read only when
    // an answer is handled, and answers are handled by this instance's one
    // worker after the step ends, that is after the write (it is synchronous)
    // succeeded or failed the round. From here the members may hold the
    // value, so a failed round is reported as not known (302), never as
    // not proposed (301): a later recovery may choose it.
    writeAfterSending(s, PaxosWriteKind::LEADER_ACCEPT, begin);
    inst->bIsBeginSent = true;
    return 0;
}

namespace {

void beginWritten(PaxosStep s, version_t pending, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u write accept log failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosStepRoundFailed(s, PAXOS_ERROR_WRITE_DB_FAILED);
        return;
    }
    inst->bIsAcceptedLogWritten = true;
    inst->ullLastAcceptVersion = pending;
    inst->uiLastAcceptEpoch = inst->uiAcceptedEpoch;
    PAXOS_BATCH_RECORD_S *rec = inst->stBatchRecord;
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_PREPARE, pending, rec->uiBatchNum, inst->uiAcceptedEpoch,
                                          std::string(static_cast<const char *>(rec->stBatchProposal.buffer),
                                                      rec->stBatchProposal.size)});
    paxosOutTimerStart(s, PAXOS_ACCEPT_TIMER, 10);
    if (inst->bIsShrinking) {
        paxosConstructPseudoMsg(s);
    }
}

}  // namespace

void paxosLeaderWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    switch (req.kind) {
        case PaxosWriteKind::LEADER_ACCEPT:
            beginWritten(s, req.first, ok);
            break;
        case PaxosWriteKind::LEADER_COMMIT:
            commitWritten(s, req.first, ok);
            break;
        case PaxosWriteKind::SINGLE_COMMIT:
            singleMemberWritten(s, req.first, ok);
            break;
        default:
            break;
    }
}

void paxosStepFinishRound(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != LEADER || s.out->down) {
        return;
    }
    inst->enPaxosState = PAXOS_STATE_ACTIVE;
    inst->enPaxosSubState = PAXOS_SUB_STATE_FREE;
    inst->bIsAcceptedLogWritten = false;
    inst->bIsBeginSent = false;
    if (!paxosCheckShrinking(s, PaxosWriteKind::SHRINK_MAP_ROUND)) {
        paxosFinishRoundGoOn(s);
    }
}

void paxosFinishRoundGoOn(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    // A lone leader too: its group was shrunk to itself and the change
    // takes members in again.
    if (inst->bIsReconfiguring && !inst->bIsInReconfigurFlow) {
        paxosStepStartReconf(s);  // no value is proposed until it ends
        return;
    }
    if (inst->stWaitingBatch == nullptr) {
        return;
    }
    inst->stBatchRecord = inst->stWaitingBatch;
    inst->stWaitingBatch = nullptr;
    inst->enPaxosState = PAXOS_STATE_UPDATING;
    if (inst->stNodemapInfo.totalNodeNum == 1) {
        singleMemberConsult(s);  // the round goes on once its commit log is written
        return;
    }
    uint32_t r = paxosBegin(s);
    if (r != 0) {
        paxosStepRoundFailed(s, r);
    }
}

void paxosStepRoundFailed(PaxosStep s, uint32_t code)
{
    PaxosCore *inst = s.inst;
    // Once BEGIN is out (or the accept log written) acceptors may hold the
    // value and a later recovery may commit it: the outcome is uncertain.
    uint32_t r = inst->bIsBeginSent || inst->bIsAcceptedLogWritten ? PAXOS_PROPOSAL_UNCOMMITTED : PAXOS_NOT_YET_CONSULT;
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u consult fail,into down,ret=%d.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), static_cast<int>(r));
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u paxos consult resultCode=%u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), code);
    reportValues(s, r);
    paxosOutTimerStop(s, PAXOS_ACCEPT_TIMER);
    paxosOutTimerStop(s, PAXOS_COMMIT_ACK_TIMER);
    endRound(inst);
    if (!paxosCheckShrinking(s, PaxosWriteKind::SHRINK_MAP_DOWN, r)) {
        paxosOutDown(s, r);
    }
}

void paxosHandleAccept(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (!inConsult(inst, PAXOS_SUB_STATE_CONSULT_ACCEPT)) {
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u drops accept in state %d sub %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
        return;
    }
    countAnswer(inst, answerIndex(s, m, inst->ullLastCommitted, false));
    if (quorumReached(inst)) {
        doHandleAcceptMajority(s);
    }
}

int32_t paxosCheckStateAtCommitACK(const PaxosCore *inst)
{
    return inConsult(inst, PAXOS_SUB_STATE_CONSULT_COMMIT) ? 0 : 1;
}

void paxosHandleCommitAck(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role == LEADER && inst->enPaxosState == PAXOS_STATE_RECOVERING &&
        inst->enPaxosSubState == PAXOS_SUB_STATE_RECOVERY_COMMIT) {
        // Recovery's RECOVERY_COMMIT: counted when the member holds the
        // leader's last committed version under its epoch. A member that
        // answers under another epoch follows another leader now: this
        // recovery gives up at its next commit-ack time-out.
        bool otherEpoch = false;
        countAnswer(inst, answerIndex(s, m, inst->ullLastCommitted, true, &otherEpoch));
        if (otherEpoch) {
            PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u get commit ack of another epoch in recovery.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst));
            inst->bNeedInformRestart = true;
        }
        if (quorumReached(inst)) {
            paxosOutTimerStop(s, PAXOS_COMMIT_ACK_TIMER);
            paxosEndRecovery(s);
        }
        return;
    }
    if (paxosCheckStateAtCommitACK(inst) != 0) {
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u drops commit ack in state %d sub %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
        return;
    }
    // The leader's own commit log is written: its last committed version is
    // the batch's end, which every counted answer must have reached too.
    countAnswer(inst, answerIndex(s, m, inst->ullLastCommitted, true));
    if (quorumReached(inst)) {
        doHandleCommitAckMajority(s);
    }
}
