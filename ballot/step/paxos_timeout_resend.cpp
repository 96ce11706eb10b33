// Time-outs and resends, as steps: each protocol timer hands back the record
// it was armed with; a phase still waiting resends its kept message and arms
// the next timer, or gives up after its limit.
#include "ballot/step/paxos_step_rounds.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Tells whether a timer record belongs to the round the instance is in now. A record armed with
// ullLastCommitted 41 no longer matches once the instance has moved to 42, so a late timer cannot
// disturb the next round.
bool sameRound(const PaxosCore *inst, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    return r.uiAcceptedEpoch == inst->uiAcceptedEpoch && r.ullLastCommitted == inst->ullLastCommitted;
}

// Returns its own copy of the kept message, independent of the instance's buffer. No buffer gives
// an empty vector, which paxosResendLastMessage takes as nothing to send.
std::vector<uint8_t> lastMessage(const PaxosCore *inst)
{
    auto *p = static_cast<const uint8_t *>(inst->stLastMessage.buffer);
    return p != nullptr ? std::vector<uint8_t>(p, p + inst->stLastMessage.size) : std::vector<uint8_t>{};
}

void paxosHandleAcceptTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    // A record that fails this test returns without arming a timer, which ends the chain of a
    // round that is over or has left the accept phase.
    if (!sameRound(inst, r) ||
        (inst->enPaxosState != PAXOS_STATE_UPDATING && inst->enPaxosState != PAXOS_STATE_UPDATING_PREVIOUS) ||
        inst->enPaxosSubState != PAXOS_SUB_STATE_CONSULT_ACCEPT) {
        PAXOS_LOG(DBG_LOG_WARNING, "cluster %u instance %d node %u time out is invalid, state = %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState);
        return;
    }
    // The limit is inclusive: with 30, a count of 30 still resends and 31 fails the round.
    uint32_t limit = inst->enPaxosState == PAXOS_STATE_UPDATING_PREVIOUS ? 6 : 30;
    if (r.uiTimes > limit) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u Timeout of BeginMsg, times=%u", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiTimes);
        paxosStepRoundFailed(s, paxosGiveUpCode(inst));
        return;
    }
    paxosResendLastMessage(s);
    paxosOutTimerAgain(s, r, 10);
}

void paxosHandleCommitAckTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    // Recovery's commit wait uses this timer type too, so it is sent to its own handler before the
    // checks meant for a normal round.
    if (inst->enPaxosState == PAXOS_STATE_RECOVERING && inst->enPaxosSubState == PAXOS_SUB_STATE_RECOVERY_COMMIT) {
        paxosHandleRecoveryCommitTimeOut(s, r);
        return;
    }
    if (!sameRound(inst, r) || paxosCheckStateAtCommitACK(inst) != 0) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u time out invalid. timeOut.lastV %llu != my %llu.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)r.ullLastCommitted,
                  (unsigned long long)inst->ullLastCommitted);
        return;
    }
    bool stop = false;
    // True means the question has just gone out, so the step must end here with no resend and no
    // new timer. The same record comes back through paxosStopRetryAnswered and runs this function
    // again from its first check.
    if (paxosStopRetryAsked(s, r, &stop)) {
        return;
    }
    uint32_t limit = inst->enPaxosState == PAXOS_STATE_UPDATING_PREVIOUS ? 6 : 30;
    // A stop answer is turned into a count just past the limit, such as 31 for 30, so it shares
    // the give-up path below.
    uint32_t times = stop ? limit + 1 : r.uiTimes;
    if (times > limit) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u Timeout of CommitMsg,times= %u.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), times);
        paxosStepRoundFailed(s, paxosGiveUpCode(inst));
        return;
    }
    paxosResendLastMessage(s);
    paxosOutTimerAgain(s, r, 10);
}

// Judged by state alone: the record's round and count are not looked at. An acceptor asks its
// leader again, while a leader closes its recovery catch-up with the time-out result.
void paxosHandleCatchupTimeout(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &)
{
    PaxosCore *inst = s.inst;
    if (paxosCheckStateAtCatchupAck(inst) != 0) {
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u timeout invalid, in state %d sub %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
        return;
    }
    if (inst->stNodemapInfo.role == ACCEPTOR) {
        paxosCatchup(s, *inst->stNodemapInfo.leaderInfo);  // a new question, no limit
    } else if (inst->stNodemapInfo.role == LEADER) {
        paxosCheckRecoveryCatchupEnd(s, PAXOS_CATCHUP_TIME_OUT_RESULT);
    }
}

void paxosHandleWaitMessageTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    if (!sameRound(inst, r) || inst->stNodemapInfo.role != ACCEPTOR) {
        return;  // the acceptor has moved on since the timer was armed
    }
    // A catch-up already under way is left alone, since PAXOS_CATCHUP_TIMER repeats its question.
    if (inst->enPaxosState == PAXOS_STATE_CATCHUP) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u I have been in catch up state.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    paxosCatchup(s, *inst->stNodemapInfo.leaderInfo);
}

using TimeoutHandler = void (*)(PaxosStep, const PAXOS_MSG_OP_TIMEOUT_S &);

// One row per timer type.
const TimeoutHandler g_rcvPaxosMsgTimeoutHandle[8] = {
    paxosHandleAcceptTimeOut,     // PAXOS_ACCEPT_TIMER
    paxosHandleCollectTimeOut,    // PAXOS_COLLECT_TIMER
    paxosHandleRecoveryCatchupTimeOut,  // PAXOS_RECOVERY_COMMIT_TIMER: the whole recovery catch-up
    paxosHandleCommitAckTimeOut,  // PAXOS_COMMIT_ACK_TIMER
    paxosHandleCatchupTimeout,    // PAXOS_CATCHUP_TIMER
    paxosHandleWaitMessageTimeOut,  // PAXOS_WAIT_MESSAGE_TIMER
    paxosHandleReconfTimeOut,     // PAXOS_COP_TIMER
    paxosHandleReconfTimeOut,     // PAXOS_ACTIVATE_TIMER
};

}  // namespace

void paxosResendLastMessage(PaxosStep s)
{
    std::vector<uint8_t> bytes = lastMessage(s.inst);
    if (bytes.empty()) {
        PAXOS_LOG(DBG_LOG_ERROR, "Buffer is NULL");
        return;
    }
    paxosOutSendToUnacked(s, bytes);
}

bool paxosStopRetryAsked(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r, bool *stop, bool always)
{
    *stop = false;
    // Once the start callback has been informed the server is no longer consulted: the caller goes
    // on with *stop false, unless always is set.
    if (!always && s.inst->bIsInformStartCallback) {
        return false;
    }
    // The time-out record travels inside the request, so the answer can replay it without the
    // instance having to remember it.
    if (s.stopRetry == PaxosStopRetry::UNASKED) {
        PaxosWriteReq req;
        req.kind = PaxosWriteKind::STOP_RETRY;
        req.timeout = r;
        paxosOutWrite(s, std::move(req));
        return true;
    }
    *stop = s.stopRetry == PaxosStopRetry::STOP;
    return false;
}

void paxosStopRetryAnswered(PaxosStep s, const PaxosWriteReq &req, bool)
{
    // The answer must be stored before the replay; with UNASKED still set, the handler would ask
    // again. The step is passed by value, so the call below hands on this updated copy.
    s.stopRetry = req.stopRetry;
    paxosHandleTimeoutRecord(s, req.timeout);
}

void paxosHandleTimeoutRecord(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec)
{
    // The cast also catches negative values: -1 becomes 4294967295 and is refused. Only 0 to 7
    // index the eight-row table, whose order must follow the timer types.
    if (static_cast<uint32_t>(rec.timerIndex) > 7) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u timeout msg invalid,the timerIndex %d.", cid(s.inst),
                  s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst), static_cast<int>(rec.timerIndex));
        return;
    }
    g_rcvPaxosMsgTimeoutHandle[rec.timerIndex](s, rec);
}

void paxosHandleTimeoutMsg(PaxosStep s, const PaxosStepMsg &m)
{
    // The slot frees the archive on each return path, and on success only after the record has
    // been handled, so the decoded data outlives its use.
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_TIMEOUT_S rec{};
    if (paxosGetArchiveTimeoutInfo(&slot.obj, m.msg, &rec) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get timeout info from tlv fail.", cid(s.inst),
                  s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst));
        return;
    }
    paxosHandleTimeoutRecord(s, rec);
}
