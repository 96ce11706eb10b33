// Where each input of a step goes: a message to the round that handles its
// kind, a time-out to the time-out handler, a made (or failed) write to the
// round that asked for it.
#include "ballot/step/paxos_step.h"

#include "ballot/step/paxos_step_rounds.h"

namespace {

using Handler = void (*)(PaxosStep, const PaxosStepMsg &);

// A row ties a message kind to the one origin it may have and the round's handler.
// paxosStepMessage checks both before it calls the handler.
struct StepDispatch {
    uint32_t kind;
    bool local;  // built by an instance for itself, never taken from the network
    Handler handle;
};

// The table is searched from the top and the first row with the kind decides, so a kind must
// appear once. An accept and its pseudo form share a handler but have separate rows, because only
// the pseudo form may come from the instance itself.
const StepDispatch kStepDispatch[] = {
    {PAXOS_MSG_CATCHUP, false, paxosHandleCatchup},
    {PAXOS_MSG_CATCHUP_ACK, false, paxosHandleCatchupAck},
    {PAXOS_MSG_BEGIN, false, paxosHandleBegin},
    {PAXOS_MSG_ACCEPT, false, paxosHandleAccept},
    {PAXOS_MSG_COMMIT, false, paxosHandleCommit},
    {PAXOS_MSG_COMMIT_ACK, false, paxosHandleCommitAck},
    {PAXOS_MSG_TIMEOUT, true, paxosHandleTimeoutMsg},
    {PAXOS_MSG_PSEUDO_ACCEPT, true, paxosHandleAccept},
    {PAXOS_MSG_PSEUDO_COMMIT_ACK, true, paxosHandleCommitAck},
    {PAXOS_MSG_COLLECT, false, paxosHandleCollect},
    {PAXOS_MSG_LAST, false, paxosHandleLast},
    {PAXOS_MSG_RECOVERY_COMMIT, false, paxosHandleRecoveryCommit},
    {PAXOS_MSG_COP, false, paxosHandleCOP},
    {PAXOS_MSG_COP_ACK, false, paxosHandleCOPAck},
    {PAXOS_MSG_ACTIVATE, false, paxosHandleActivate},
    {PAXOS_MSG_ACTIVATE_ACK, false, paxosHandleActivateAck},
};

}  // namespace

void paxosStepMessage(PaxosStep s, uint16_t srcNid, bool bLocal, const void *msg, uint32_t size)
{
    // The order matters: null and the header length are tested first, so the stated size is read
    // only from a buffer that holds a whole header. That size must then match exactly; a message
    // stating 100 bytes that came with 80 is dropped.
    if (msg == nullptr || size < PAXOS_MSG_HEADER_LEN || paxosSerializeMsgSize(msg) != size) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch tlv message length mismatch, size=%u.", size);
        return;
    }
    uint32_t kind = paxosMsgCommandOf(msg);
    for (const StepDispatch &d : kStepDispatch) {
        if (d.kind != kind) {
            continue;
        }
        // The origin is checked both ways. A PAXOS_MSG_PSEUDO_ACCEPT from the network is dropped,
        // and so is a PAXOS_MSG_ACCEPT marked local.
        if (d.local != bLocal) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops message kind %u from node %u: wrong origin.",
                      s.inst->iPaxosInstanceId, kind, static_cast<uint32_t>(srcNid));
            return;
        }
        // The handler gets a view of the caller's bytes, not a copy, and the view itself lasts
        // only until the handler returns.
        d.handle(s, PaxosStepMsg{srcNid, bLocal, msg, size});
        return;
    }
    PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u drops message kind %u.", s.inst->stNodemapInfo.clusterId,
              s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst), kind);
}

// Time-outs given as a record enter here; those wrapped in a PAXOS_MSG_TIMEOUT message are decoded
// first and meet them in paxosHandleTimeoutRecord.
void paxosStepTimeout(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec)
{
    paxosHandleTimeoutRecord(s, rec);
}


namespace {

struct WrittenRow {
    PaxosWriteKind kind;
    void (*written)(PaxosStep, const PaxosWriteReq &, bool);
};

// Who goes on once each kind of write is made durable (or has failed).
const WrittenRow kWritten[] = {
    {PaxosWriteKind::LEADER_ACCEPT, paxosLeaderWritten},     {PaxosWriteKind::LEADER_COMMIT, paxosLeaderWritten},
    {PaxosWriteKind::SINGLE_COMMIT, paxosLeaderWritten},     {PaxosWriteKind::ACCEPTOR_ACCEPT, paxosAcceptorWritten},
    {PaxosWriteKind::ACCEPTOR_COMMIT, paxosAcceptorWritten}, {PaxosWriteKind::CATCHUP_LEARN, paxosCatchupWritten},
    {PaxosWriteKind::ACCEPTOR_EPOCH, paxosAcceptorWritten},   {PaxosWriteKind::LEADER_EPOCH, paxosReconfWritten},
    {PaxosWriteKind::RECOVERY_ACK_SETTLE, paxosRecoveryAckWritten},
    {PaxosWriteKind::SINGLE_START_EPOCH, paxosSingleStartWritten},
    {PaxosWriteKind::SINGLE_START_BATCH, paxosSingleBatchWritten},
    {PaxosWriteKind::RECOVERY_FIRST, paxosRecoveryWritten},
    {PaxosWriteKind::RECOVERY_BATCH, paxosRecoveryWritten},
    {PaxosWriteKind::RECOVERY_EPOCH, paxosRecoveryWritten},
    {PaxosWriteKind::RECONF_MAP, paxosReconfMapInstalled},
    {PaxosWriteKind::RECONF_END, paxosReconfEnded},
    {PaxosWriteKind::ACTIVATE_MAP, paxosActivateMapInstalled},
    {PaxosWriteKind::RECONF_EVENT, paxosReconfEventRead},
    {PaxosWriteKind::STOP_RETRY, paxosStopRetryAnswered},
    {PaxosWriteKind::SHRINK_MAP, paxosShrinkMapInstalled},
    {PaxosWriteKind::SHRINK_MAP_ROUND, paxosShrinkMapInstalled},
    {PaxosWriteKind::SHRINK_MAP_DOWN, paxosShrinkMapInstalled},
};

}  // namespace

// Success and failure take the same path: ok is passed on unexamined, and the round's handler
// decides what a failed write means. The whole request goes along because one handler can serve
// several kinds, as paxosLeaderWritten does for three. A kind without a row has no effect.
void paxosStepWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    for (const WrittenRow &r : kWritten) {
        if (r.kind == req.kind) {
            r.written(s, req, ok);
            return;
        }
    }
}
