/*
 * Routes what reaches a Paxos instance to its protocol handlers and gathers what they want done in
 * the output record s.out. Messages find their handler through one table and finished writes
 * through another, while timer records go straight to theirs. The paxosOut helpers queue sends,
 * timers and results, but there is a single slot for a write, so a step must get the outcome of
 * one write before it asks for the next. The remaining helpers work on the instance itself: its
 * last message, its acknowledgements and the quorum it needs.
 */
#include "ballot/paxos_step.h"

#include <string.h>

#include "ballot/paxos_mem.h"
#include "ballot/paxos_step_rounds.h"

namespace {

using Handler = void (*)(PaxosStep, const PaxosStepMsg &);

// Ties a message kind to its handler and to the one origin it may come from. The lookup takes the
// first row that matches, so a kind should have one row.
struct StepDispatch {
    uint32_t kind;
    bool local;  // built by an instance for itself, never taken from the network
    Handler handle;
};

// The two pseudo kinds share the handlers of ACCEPT and COMMIT_ACK, so an instance's answer to
// itself is counted on the same path as a peer's. They keep kinds of their own because the origin
// check works by kind.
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
    // The order matters: the length is checked before the size is read out of the header, so a
    // message shorter than a header is never read.
    if (msg == nullptr || size < PAXOS_MSG_HEADER_LEN || paxosSerializeMsgSize(msg) != size) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch tlv message length mismatch, size=%u.", size);
        return;
    }
    uint32_t kind = paxosMsgCommandOf(msg);
    for (const StepDispatch &d : kStepDispatch) {
        if (d.kind != kind) {
            continue;
        }
        // Works both ways: a timeout message arriving from the network is dropped, and so is a
        // BEGIN handed in as local.
        if (d.local != bLocal) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops message kind %u from node %u: wrong origin.",
                      s.inst->iPaxosInstanceId, kind, static_cast<uint32_t>(srcNid));
            return;
        }
        d.handle(s, PaxosStepMsg{srcNid, bLocal, msg, size});
        return;
    }
    PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u drops message kind %u.", s.inst->stNodemapInfo.clusterId,
              s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst), kind);
}

// Takes the timer's record as it is, without the message header and origin checks of
// paxosStepMessage.
void paxosStepTimeout(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec)
{
    paxosHandleTimeoutRecord(s, rec);
}

// Copies the serialized message into the caller's vector and frees the original at once, so the
// caller has nothing to release. On failure the vector keeps its old content.
bool paxosOutBuild(PaxosCore *inst, uint32_t msgType, void *input, std::vector<uint8_t> *bytes)
{
    PAXOS_MSG_SERIALIZE_S *m = paxosSerializeMsgMalloc(inst, msgType, input);
    if (m == nullptr) {
        return false;
    }
    uint32_t size = paxosSerializeMsgSize(m);
    auto *p = reinterpret_cast<const uint8_t *>(m);
    bytes->assign(p, p + size);
    paxosSerializeMsgFree(m);
    return true;
}

void paxosOutSendTo(PaxosStep s, const PAXOS_NODE_INFO_S &to, const std::vector<uint8_t> &bytes)
{
    s.out->sends.push_back(PaxosSendOut{to.uiNodeId, to.nodeMsgInfo.Nid, to.nodeMsgInfo, bytes});
}

// Slot i of uiAcked belongs to nodeInfo[i], so the flags are only meaningful for the map they were
// set under. With five members, of which this node and two others have acknowledged, two sends are
// queued.
void paxosOutSendToUnacked(PaxosStep s, const std::vector<uint8_t> &bytes)
{
    const PAXOS_NODEMAP_S &m = s.inst->stNodemapInfo;
    uint32_t self = paxosSelfNodeId(s.inst);
    for (uint32_t i = 0; i < m.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        if (m.nodeInfo[i].uiNodeId != self && s.inst->uiAcked[i] != 1) {
            paxosOutSendTo(s, m.nodeInfo[i], bytes);
        }
    }
}

// The record freezes the last committed version, epoch and substate at the moment of the request,
// with the count at 1, so a later timeout shows the state it was armed for.
void paxosOutTimerStart(PaxosStep s, PAXOS_TIMER_TYPE_E type, int64_t ticks)
{
    PAXOS_MSG_OP_TIMEOUT_S rec{s.inst->ullLastCommitted, s.inst->uiAcceptedEpoch, 1, s.inst->enPaxosSubState, type};
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::START, type, ticks, rec});
}

// Carries over the version, epoch and substate of the expired record instead of reading the
// instance again, so the timer still stands for the same round. Only the count changes, for
// instance from 1 to 2.
void paxosOutTimerAgain(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec, int64_t ticks)
{
    PAXOS_MSG_OP_TIMEOUT_S next = rec;
    next.uiTimes++;
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::START, rec.timerIndex, ticks, next});
}

void paxosOutTimerStop(PaxosStep s, PAXOS_TIMER_TYPE_E type)
{
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::STOP, type, 0, {}});
}

// The first code wins: a later failure in the same output does not replace the reason already
// recorded.
void paxosOutDown(PaxosStep s, uint32_t code)
{
    if (!s.out->down) {
        s.out->down = true;
        s.out->downCode = code;
    }
}

namespace {

// Pairs a kind of write with the function that continues the protocol afterwards. The bool tells
// that function whether the write succeeded.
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

// A kind without a row is passed over silently, so a new PaxosWriteKind needs its row in kWritten
// or the protocol does not go on after that write.
void paxosStepWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    for (const WrittenRow &r : kWritten) {
        if (r.kind == req.kind) {
            r.written(s, req, ok);
            return;
        }
    }
}

// Moves the map's pointers into a shared holder and blanks the source, so that only the holder
// frees them. The deleter frees nodeInfo, selfInfo and leaderInfo one by one, so each must be an
// allocation of its own; selfInfo must not point into nodeInfo. Whoever takes the arrays out of
// the held map has to clear its pointers there.
std::shared_ptr<PAXOS_NODEMAP_S> paxosOwnMap(PAXOS_NODEMAP_S *m)
{
    auto *held = new PAXOS_NODEMAP_S(*m);
    *m = PAXOS_NODEMAP_S{};
    return std::shared_ptr<PAXOS_NODEMAP_S>(held, [](PAXOS_NODEMAP_S *p) {
        paxosFree(p->nodeInfo);
        paxosFree(p->selfInfo);
        paxosFree(p->leaderInfo);
        delete p;
    });
}

void paxosOutWrite(PaxosStep s, PaxosWriteReq req)
{
    if (s.out->write.kind != PaxosWriteKind::NONE) {
        // Each write is handed back before the next is asked for; a second
        // one would be lost, so the instance stops instead.
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u asks for a write while one waits.",
                  s.inst->stNodemapInfo.clusterId, s.inst->iPaxosInstanceId, paxosSelfNodeId(s.inst));
        paxosOutDown(s, PAXOS_ERROR_WRITE_DB_FAILED);
        return;
    }
    s.out->write = std::move(req);
}

// Hands on only the values the server lacks: with a batch of 5 to 8 and heldThrough 6, results are
// queued for 7 and 8. The bytes are copied by their stated size, so zero bytes survive and the
// result does not depend on the list's buffers.
void paxosOutLearned(PaxosStep s, PAXOS_LIST_S *values, version_t heldThrough)
{
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(values);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (vp->version <= heldThrough) {
            continue;
        }
        s.out->results.push_back(PaxosResultOut{PaxosResultKind::LEARNED, vp->version, 0,
                                                std::string(static_cast<const char *>(vp->value.buffer), vp->value.size),
                                                nullptr});
    }
}

// The copy is made before the old buffer is freed, so when memory runs out the previous message
// stays whole. The instance owns the buffer, and each call replaces the one before.
bool paxosKeepLastMessage(PaxosCore *inst, const std::vector<uint8_t> &bytes)
{
    void *copy = paxosMalloc(static_cast<uint32_t>(bytes.size()));
    if (copy == nullptr) {
        return false;
    }
    memcpy(copy, bytes.data(), bytes.size());
    paxosFree(inst->stLastMessage.buffer);
    inst->stLastMessage.buffer = copy;
    inst->stLastMessage.size = static_cast<uint32_t>(bytes.size());
    return true;
}

// The index found here also addresses uiAcked. A map without nodes and an unknown id both give -1,
// which callers must check before they use it as an index.
int32_t paxosMapIndexOf(const PAXOS_NODEMAP_S &m, uint32_t nodeId)
{
    for (uint32_t i = 0; m.nodeInfo != nullptr && i < m.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        if (m.nodeInfo[i].uiNodeId == nodeId) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Starts a new count of answers with this node's own vote. If the node is not in its own map, the
// old votes are gone all the same, the count stays 0 and the result is false.
bool paxosAckSelfOnly(PaxosCore *inst)
{
    memset(inst->uiAcked, 0, sizeof(inst->uiAcked));
    inst->uiAckedNum = 0;
    int32_t self = paxosMapIndexOf(inst->stNodemapInfo, paxosSelfNodeId(inst));
    if (self < 0) {
        return false;
    }
    inst->uiAcked[self] = 1;
    inst->uiAckedNum = 1;
    return true;
}

// A majority normally: 3 members need 2, 4 need 3 and 5 need 3. With strong consistency every
// member must answer, so a single silent one holds up the round.
uint32_t paxosQuorumOf(const PaxosCore *inst, uint32_t members)
{
    return inst->bStrongConsistent ? members : members / 2 + 1;
}

// Follows the same flag as paxosQuorumOf, so the code names the quorum rule that was not met.
uint32_t paxosGiveUpCode(const PaxosCore *inst)
{
    return inst->bStrongConsistent ? PAXOS_ERROR_STRONG_CONSISTENCY : PAXOS_ERROR_MAJORITY;
}
