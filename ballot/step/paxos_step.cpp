/*
 * Appends a protocol step's effects to its PaxosOutput and holds small helpers for messages,
 * acknowledgements and quorums. A message is serialised once into a byte vector, which can then be
 * queued for several members and kept for resending. Sends, timers and learned values accumulate
 * in call order, while the write slot and the down code each hold one entry and keep the first.
 * The acknowledgement helpers share uiAcked, whose entries are indexed by a member's position in
 * the current node map.
 */
#include "ballot/step/paxos_step.h"

#include <string.h>

#include "ballot/lib/paxos_mem.h"

bool paxosOutBuild(PaxosCore *inst, uint32_t msgType, void *input, std::vector<uint8_t> *bytes)
{
    PAXOS_MSG_SERIALIZE_S *m = paxosSerializeMsgMalloc(inst, msgType, input);
    if (m == nullptr) {
        return false;
    }
    // The bytes are copied out so that the serialised message can be freed here; on the failure
    // path above, the caller's vector is left untouched.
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

void paxosOutTimerStart(PaxosStep s, PAXOS_TIMER_TYPE_E type, int64_t ticks)
{
    // The record captures version, epoch and sub-state as they are now, so later changes to the
    // instance do not alter what the time-out hands back.
    PAXOS_MSG_OP_TIMEOUT_S rec{s.inst->ullLastCommitted, s.inst->uiAcceptedEpoch, 1, s.inst->enPaxosSubState, type};
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::START, type, ticks, rec});
}

void paxosOutTimerAgain(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec, int64_t ticks)
{
    // Only the count moves on: a record with uiTimes 1 goes back as 2, still carrying the version,
    // epoch and sub-state of the first arming.
    PAXOS_MSG_OP_TIMEOUT_S next = rec;
    next.uiTimes++;
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::START, rec.timerIndex, ticks, next});
}

void paxosOutTimerStop(PaxosStep s, PAXOS_TIMER_TYPE_E type)
{
    s.out->timers.push_back(PaxosTimerOut{PaxosTimerCmd::STOP, type, 0, {}});
}

void paxosOutDown(PaxosStep s, uint32_t code)
{
    // The first failure wins; a later call in the same output cannot replace its code.
    if (!s.out->down) {
        s.out->down = true;
        s.out->downCode = code;
    }
}

std::shared_ptr<PAXOS_NODEMAP_S> paxosOwnMap(PAXOS_NODEMAP_S *m)
{
    // The copy is shallow, so emptying the source afterwards leaves the node arrays with a single
    // owner.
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

void paxosOutLearned(PaxosStep s, PAXOS_LIST_S *values, version_t heldThrough)
{
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(values);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // With heldThrough 10, a batch of versions 9 to 12 reports only 11 and 12.
        if (vp->version <= heldThrough) {
            continue;
        }
        s.out->results.push_back(PaxosResultOut{PaxosResultKind::LEARNED, vp->version, 0,
                                                std::string(static_cast<const char *>(vp->value.buffer), vp->value.size),
                                                nullptr});
    }
}

bool paxosKeepLastMessage(PaxosCore *inst, const std::vector<uint8_t> &bytes)
{
    // The copy is allocated before the old buffer is freed, so a failed allocation leaves the
    // previous message intact.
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

int32_t paxosMapIndexOf(const PAXOS_NODEMAP_S &m, uint32_t nodeId)
{
    for (uint32_t i = 0; m.nodeInfo != nullptr && i < m.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        if (m.nodeInfo[i].uiNodeId == nodeId) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool paxosAckSelfOnly(PaxosCore *inst)
{
    // The answers are cleared even when this node turns out to be missing from the map and false
    // is returned.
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

uint32_t paxosQuorumOf(const PaxosCore *inst, uint32_t members)
{
    // A majority of 4 or 5 members is 3; strong consistency needs all 4 or 5.
    return inst->bStrongConsistent ? members : members / 2 + 1;
}

uint32_t paxosGiveUpCode(const PaxosCore *inst)
{
    return inst->bStrongConsistent ? PAXOS_ERROR_STRONG_CONSISTENCY : PAXOS_ERROR_MAJORITY;
}
