// The acceptor's normal consult, as steps: BEGIN is checked, its batch made
// durable as the accept log and answered with ACCEPT; COMMIT is checked, its
// batch made durable as the commit log, handed to the server and answered
// with COMMIT_ACK. A node that is behind starts a catch-up instead.
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// A BEGIN or COMMIT that shows this node behind: a catch-up towards the
// leader, started only from WAIT_MESSAGE (a running one goes on).
void catchUpFromWait(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    if (inst->enPaxosState != PAXOS_STATE_WAIT_MESSAGE) {
        return;
    }
    // paxosCatchup starts its own timer and changes the state but leaves this timer running, so it
    // is stopped here.
    paxosOutTimerStop(s, PAXOS_WAIT_MESSAGE_TIMER);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u i follow behind, start catch up.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    paxosCatchup(s, *inst->stNodemapInfo.leaderInfo);
}

// Turns the flag into the message type sent if the epoch write fails: COMMIT_ACK, or 0 for no
// answer.
void raiseEpochFirst(PaxosStep s, const PaxosStepMsg &m, paxos_epoch_t epoch, bool answerOnFailure)
{
    paxosRaiseEpochFirst(s, m, epoch, answerOnFailure ? PAXOS_MSG_COMMIT_ACK : 0, false);
}

// Compares epochs first, then last committed versions. With 7 committed here and no lower epoch in
// the message, a BEGIN saying 7 passes (after an epoch write if its epoch is higher), 9 asks for a
// catch-up and 5 fails.
PAXOS_CHECK_RESULT_E paxosCheckLastCommitedAtAccept(PaxosStep s, const PaxosStepMsg &m, const PAXOS_MSG_OP_BEGIN_S &b)
{
    PaxosCore *inst = s.inst;
    if (b.uiAcceptedEpoch < inst->uiAcceptedEpoch) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u get begin msg epoch %u lt accepted epoch %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), b.uiAcceptedEpoch, inst->uiAcceptedEpoch);
        return PAXOS_CHECK_RESULT_FAILED;
    }
    if (b.ullLastCommitted == inst->ullLastCommitted) {
        if (b.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
            // The epoch must be stored before a batch is accepted under it. WAIT_WRITE makes the
            // caller stop; epochWritten then steps the same message again and this check runs
            // afresh.
            raiseEpochFirst(s, m, b.uiAcceptedEpoch, false);
            return PAXOS_CHECK_RESULT_WAIT_WRITE;
        }
        return PAXOS_CHECK_RESULT_PASSED;
    }
    // A higher epoch is not written on this path: the node gets its missing versions first and
    // leaves this BEGIN unanswered.
    if (inst->ullLastCommitted < b.ullLastCommitted) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u i follow behind, try to catch up.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_CHECK_RESULT_NEED_CATCH_UP;
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u get old round msg V %llu lt my max V %llu.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)b.ullLastCommitted,
              (unsigned long long)inst->ullLastCommitted);
    return PAXOS_CHECK_RESULT_FAILED;
}

PAXOS_CHECK_RESULT_E paxosCheckLastCommitedAtCommit(PaxosStep s, const PaxosStepMsg &m, const PAXOS_MSG_OP_COMMIT_S &c)
{
    PaxosCore *inst = s.inst;
    // A COMMIT's last version already counts its own batch, whereas a BEGIN's does not. With 10
    // committed here and a batch of 3, target is 13: a COMMIT saying 13 fits exactly, 15 shows a
    // gap.
    version_t target = inst->ullLastCommitted + c.uiBatchNum;
    if (c.uiAcceptedEpoch < inst->uiAcceptedEpoch) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u my round is higher than leader.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_CHECK_RESULT_FAILED;
    }
    if (c.ullLastCommitted == target) {
        // The batch is written under the COMMIT's epoch: a node that missed
        // this leader's COLLECT and BEGIN still holds an older epoch, and a
        // write under it could pass for its own older accept log.
        if (c.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
            // No answer if the epoch write fails: the batch is not committed here yet, so a
            // COMMIT_ACK would be untrue.
            raiseEpochFirst(s, m, c.uiAcceptedEpoch, false);
            return PAXOS_CHECK_RESULT_WAIT_WRITE;
        }
        return PAXOS_CHECK_RESULT_PASSED;
    }
    if (c.ullLastCommitted > target) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d, node %u, i follow behind, try to catch up.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_CHECK_RESULT_NEED_CATCH_UP;
    }
    // Below target, as when a COMMIT is resent: with 13 committed and a batch of 3, target is 16
    // and the COMMIT says 13. The batch is already here, so COMMIT_ACK may go out even if the
    // epoch write fails.
    if (c.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
        raiseEpochFirst(s, m, c.uiAcceptedEpoch, true);  // answered either way
        return PAXOS_CHECK_RESULT_WAIT_WRITE;
    }
    return PAXOS_CHECK_RESULT_NO_NEED_COMMIT;
}

}  // namespace

// Matches the sender's Nid against that of the map's leader; with no leader known it returns
// false.
bool paxosMsgFromLeader(const PaxosCore *inst, const PaxosStepMsg &m, const char *what)
{
    const PAXOS_NODE_INFO_S *leader = inst->stNodemapInfo.leaderInfo;
    if (leader != nullptr && leader->nodeMsgInfo.Nid == m.srcNid) {
        return true;
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u drops %s from node %u, not its leader.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), what, static_cast<uint32_t>(m.srcNid));
    return false;
}

// Sends to the leader and returns to WAIT_MESSAGE. leaderInfo must be set, as it is dereferenced
// here. If the message cannot be built, timer and state stay as they were.
void paxosAcceptorSendMsg(PaxosStep s, uint32_t msgType, void *input)
{
    PaxosCore *inst = s.inst;
    std::vector<uint8_t> bytes;
    if (!paxosOutBuild(inst, msgType, input, &bytes)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set %d msg tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), static_cast<int>(msgType));
        return;
    }
    // A fresh wait for the leader's next message; starting it replaces the old one.
    paxosOutTimerStart(s, PAXOS_WAIT_MESSAGE_TIMER, 200);
    paxosOutSendTo(s, *inst->stNodemapInfo.leaderInfo, bytes);
    inst->enPaxosState = PAXOS_STATE_WAIT_MESSAGE;
}

// Only an acceptor hearing its own leader goes on. A batch not yet stored is answered later, by
// acceptWritten, once its write has ended.
void paxosHandleBegin(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != ACCEPTOR) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u not slave, no need to handle begin msg.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    if (!paxosMsgFromLeader(inst, m, "begin")) {
        return;
    }
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_BEGIN_S b{};
    if (paxosGetArchiveConsultBeginInfo(&slot.obj, m.msg, &b) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get begin msg from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    PAXOS_CHECK_RESULT_E c = paxosCheckLastCommitedAtAccept(s, m, b);
    if (c == PAXOS_CHECK_RESULT_WAIT_WRITE) {
        return;
    }
    if (c == PAXOS_CHECK_RESULT_FAILED) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u check epoch and lastV not passed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    } else if (c == PAXOS_CHECK_RESULT_NEED_CATCH_UP) {
        catchUpFromWait(s);
    } else {
        // The check passed, so leader and node agree on the last committed version and the batch
        // begins right after it: 7 gives 8.
        version_t pending = inst->ullLastCommitted + 1;
        // A resent BEGIN (same version, same epoch) is answered without a
        // second write; a BEGIN of another epoch carries another leader's
        // batch, which must be what this node stores before it answers.
        bool stored = inst->ullLastAcceptVersion == pending && inst->uiLastAcceptEpoch == b.uiAcceptedEpoch;
        if (stored) {
            paxosAcceptorSendMsg(s, PAXOS_MSG_ACCEPT);
            return;
        }
        // Answered once the batch is durable here.
        PaxosWriteReq req{PaxosWriteKind::ACCEPTOR_ACCEPT, pending, b};
        // The bytes are copied because the write ends in a later step, where acceptWritten passes
        // them on.
        req.batch.assign(static_cast<const char *>(b.tlvBatchBody), b.tlvBatchLen);
        paxosOutWrite(s, std::move(req));
    }
}

// Unlike a BEGIN for old versions, a COMMIT whose batch is already committed here is still
// answered, so a leader that missed the first COMMIT_ACK gets another. A failed check or a need to
// catch up sends none.
void paxosHandleCommit(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != ACCEPTOR) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u i am not acceptor.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return;
    }
    if (!paxosMsgFromLeader(inst, m, "commit")) {
        return;
    }
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_COMMIT_S c{};
    if (paxosGetArchiveConsultCommitInfo(&slot.obj, m.msg, &c) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get commit Msg from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    PAXOS_CHECK_RESULT_E check = paxosCheckLastCommitedAtCommit(s, m, c);
    if (check == PAXOS_CHECK_RESULT_WAIT_WRITE) {
        return;
    }
    bool answer = check == PAXOS_CHECK_RESULT_PASSED || check == PAXOS_CHECK_RESULT_NO_NEED_COMMIT;
    if (check == PAXOS_CHECK_RESULT_FAILED) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u check Epoch and lastV not passed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    } else if (check == PAXOS_CHECK_RESULT_NEED_CATCH_UP) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u need to catch up Leader lastV=%llu, my=%llu.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)c.ullLastCommitted,
                  (unsigned long long)inst->ullLastCommitted);
        catchUpFromWait(s);
    } else if (check == PAXOS_CHECK_RESULT_PASSED && inst->ullLastCommitted < c.ullLastCommitted) {
        // An empty batch does not get here: a count of 0 makes target equal the version held, so
        // there is nothing to write and the COMMIT is answered at the end of this function.
        PAXOS_LIST_S *list = nullptr;
        version_t start = inst->ullLastCommitted + 1;
        // True when the batch starts at version 1 over an empty database, or more than one past
        // the database's last version: database 4 and start 6 gives 5 < 6, while database 5 gives
        // false.
        bool first = (start == 1 && inst->ullLastCommittedInDB == 0) || inst->ullLastCommittedInDB + 1 < start;
        if (paxosDecodeCodecProposals(c.tlvBatchBody, c.tlvBatchLen, &list) != 0 || list == nullptr) {
            PAXOS_LOG(DBG_LOG_ERROR, "Decode batch value failed.");
            paxosDestroyCodecProposalList(list);
            return;
        }
        // Answered once the batch is committed here.
        PaxosWriteReq req{PaxosWriteKind::ACCEPTOR_COMMIT, start, c};
        // The values travel decoded in req.values; the raw pointer is cleared so that the later
        // step cannot read through it once the message is gone.
        req.msg.tlvBatchBody = nullptr;
        // From here the shared pointer owns the list and frees it with its last copy, so it must
        // not be destroyed by hand as well.
        req.values = std::shared_ptr<PAXOS_LIST_S>(list, paxosDestroyCodecProposalList);
        req.containFirst = first;
        paxosOutWrite(s, std::move(req));
        return;
    }
    if (answer) {
        paxosAcceptorSendMsg(s, PAXOS_MSG_COMMIT_ACK);
    }
}

namespace {

// Only a successful write sets the accept version and epoch, the pair paxosHandleBegin uses to
// recognise a stored batch. After a failure nothing is sent, and a resent BEGIN asks for the write
// again.
void acceptWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u write accept log to database failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    inst->ullLastAcceptVersion = req.first;
    inst->uiLastAcceptEpoch = req.msg.uiAcceptedEpoch;
    s.out->writes.push_back(
        PaxosWriteOut{PACKET_TYPE_PREPARE, req.first, req.msg.uiBatchNum, req.msg.uiAcceptedEpoch, req.batch});
    paxosAcceptorSendMsg(s, PAXOS_MSG_ACCEPT);
}

// A failed write stays unanswered, so no COMMIT_ACK vouches for a batch that is not durable here.
void commitWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u write commit log failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_COMMIT_CONFIRM, req.first, req.msg.uiBatchNum,
                                          inst->uiAcceptedEpoch, {}});
    paxosOutLearned(s, req.values.get());
    paxosAcceptorSendMsg(s, PAXOS_MSG_COMMIT_ACK);
}

// On success the saved message runs again from the start. uiAcceptedEpoch is not set here, yet it
// must already hold the new epoch by then, or the check would ask for the same write again.
void epochWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    if (ok) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u update to accepted epoch %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), req.msg.uiAcceptedEpoch);
        if (req.clearsEpochFlush) {
            inst->bIsEpochNeedFlush = false;
        }
        s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_EPOCH, 0, 0, req.msg.uiAcceptedEpoch, {}});
        paxosStepMessage(s, req.srcNid, false, req.batch.data(), static_cast<uint32_t>(req.batch.size()));
        return;
    }
    PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u failed to update epoch from %u to %u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch, req.msg.uiAcceptedEpoch);
    if (req.answerOnFailure != 0) {
        paxosAcceptorSendMsg(s, req.answerOnFailure);
    }
}

}  // namespace

// Keeps a full copy of the message and its sender, since epochWritten steps it again after the
// caller has returned. The caller must stop handling the message after this call.
void paxosRaiseEpochFirst(PaxosStep s, const PaxosStepMsg &m, paxos_epoch_t epoch, uint32_t answerOnFailure,
                          bool clearsEpochFlush)
{
    PaxosWriteReq req{PaxosWriteKind::ACCEPTOR_EPOCH};
    req.msg.uiAcceptedEpoch = epoch;
    req.batch.assign(static_cast<const char *>(m.msg), m.size);
    req.srcNid = m.srcNid;
    req.answerOnFailure = answerOnFailure;
    req.clearsEpochFlush = clearsEpochFlush;
    paxosOutWrite(s, std::move(req));
}

// Resumes where the handler left off. Any kind but the accept and commit ones is taken as an epoch
// write, so a new acceptor kind needs its own branch.
void paxosAcceptorWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    if (req.kind == PaxosWriteKind::ACCEPTOR_ACCEPT) {
        acceptWritten(s, req, ok);
    } else if (req.kind == PaxosWriteKind::ACCEPTOR_COMMIT) {
        commitWritten(s, req, ok);
    } else {
        epochWritten(s, req, ok);
    }
}
