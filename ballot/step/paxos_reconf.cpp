// Reconfiguration, as steps: the leader moves from the current node map to a
// new one under joint quorums. COP makes every node of both maps adopt a new
// epoch and confirm the leader's last committed version; ACTIVATE hands the
// new node list over; once both maps confirmed it, the new map is installed
// and the result reported. No value is proposed from COP until the result.
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_reconf_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Both phases wait this many ticks for answers before a time-out; paxosReconfEventRead arms the
// timer with the same span after each resend.
constexpr int64_t kReconfTicks = 20;
// The send limits are compared with a time-out's uiTimes by "greater than": for COP a time-out
// with uiTimes 40 still resends, one with 41 gives up.
constexpr uint32_t kCopSends = 40;
constexpr uint32_t kActivateSends = 30;

// Marks the own node in both maps; 0, or 107 when it is missing from one.
uint32_t markSelf(PaxosCore *inst)
{
    // Both tallies start from nothing in each phase and on each restart of COP, so an answer to an
    // earlier message can't help the next one to its quorum.
    memset(inst->uiAcked, 0, sizeof(inst->uiAcked));
    memset(inst->uiTempAcked, 0, sizeof(inst->uiTempAcked));
    inst->uiAckedNum = 0;
    inst->uiTempAckedNum = 0;
    int32_t cur = paxosMapIndexOf(inst->stNodemapInfo, paxosSelfNodeId(inst));
    const PAXOS_NODEMAP_S &next = inst->stTempNodemap;
    // The own node is looked up by the id the new map itself gives as self; a new map without a
    // self entry counts as one this node is missing from.
    int32_t nxt = next.selfInfo != nullptr ? paxosMapIndexOf(next, next.selfInfo->uiNodeId) : -1;
    // Checked before anything is marked: on this error both counts stay 0, and the caller ends the
    // change with the code or passes it up.
    if (cur < 0 || nxt < 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u , getNodeIndex fail.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
        return PAXOS_ERROR_NODE_NOT_IN_CLUSTER;
    }
    inst->uiAcked[cur] = 1;
    inst->uiAckedNum = 1;
    inst->uiTempAcked[nxt] = 1;
    inst->uiTempAckedNum = 1;
    return 0;
}

// Sends to every node of both maps once, or only to those not yet counted.
void sendToBothMaps(PaxosStep s, const std::vector<uint8_t> &bytes, bool onlyUnacked)
{
    PaxosCore *inst = s.inst;
    const PAXOS_NODEMAP_S &cur = inst->stNodemapInfo;
    const PAXOS_NODEMAP_S &next = inst->stTempNodemap;
    uint32_t self = paxosSelfNodeId(inst);
    // Current members come first, including those the change removes, since the current map's
    // quorum is needed too. A node in both maps is reached here and judged by its mark in uiAcked.
    for (uint32_t i = 0; i < cur.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        if (cur.nodeInfo[i].uiNodeId != self && (!onlyUnacked || inst->uiAcked[i] != 1)) {
            paxosOutSendTo(s, cur.nodeInfo[i], bytes);
        }
    }
    // uiNodeIndex gives, for an entry of the new map, its index in the current one, or -1 for a
    // node that joins. With current nodes 1, 2, 3 and new nodes 2, 3, 4 it holds 1, 2, -1, so only
    // node 4 is sent to here and nobody gets the message twice.
    for (uint32_t i = 0; inst->bIsReconfiguring && i < next.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        if (inst->uiNodeIndex[i] == -1 && next.nodeInfo[i].uiNodeId != self &&
            (!onlyUnacked || inst->uiTempAcked[i] != 1)) {
            paxosOutSendTo(s, next.nodeInfo[i], bytes);
        }
    }
}

// Each map must reach its own quorum; a surplus in one never makes up for the other. Say the maps
// are 1, 2, 3 and 2, 3, 4, the leader is node 2 and each quorum is 2: an answer from node 3 lifts
// both counts from 1 to 2 and suffices, while one from node 4 lifts only the new map's count.
bool paxosCheckIsMajority(const PaxosCore *inst)
{
    return inst->uiAckedNum >= paxosQuorumOf(inst, inst->stNodemapInfo.totalNodeNum) &&
           inst->uiTempAckedNum >= paxosQuorumOf(inst, inst->stTempNodemap.totalNodeNum);
}

// Counts one acknowledgement; true when the sender is in neither map.
bool paxosCountReconfAckMsg(PaxosCore *inst, int32_t newIndex, int32_t oldIndex)
{
    if (newIndex < 0 && oldIndex < 0) {
        return true;
    }
    // Resends can bring the same answer twice, so the mark decides and not the message. A member
    // of both maps is counted once in each.
    if (oldIndex >= 0 && inst->uiAcked[oldIndex] != 1) {
        inst->uiAcked[oldIndex] = 1;
        inst->uiAckedNum++;
    }
    if (newIndex >= 0 && inst->uiTempAcked[newIndex] != 1) {
        inst->uiTempAcked[newIndex] = 1;
        inst->uiTempAckedNum++;
    }
    return false;
}

uint32_t paxosActivate(PaxosStep s);

// Reads a COP_ACK or ACTIVATE_ACK and checks it against the exchange; true
// with the acknowledgement when it may count. The node it names must be the
// transport's source, in one of the maps.
bool readAck(PaxosStep s, const PaxosStepMsg &m, PAXOS_SUB_STATE_E sub, PAXOS_MSG_OP_ACCEPT_S *a, int32_t *newIdx,
             int32_t *oldIdx)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    int32_t r = sub == PAXOS_SUB_STATE_COP_ACCEPT ? paxosGetArchiveReconfCopAckInfo(&slot.obj, m.msg, a)
                                                  : paxosGetArchiveReconfActivateAckInfo(&slot.obj, m.msg, a);
    // A message that could not be decoded leaves here too, before any field of the acknowledgement
    // is used.
    if (inst->stNodemapInfo.role != LEADER || !inst->bIsReconfiguring || r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is not in reconf state.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return false;
    }
    // A lower epoch is dropped, but a higher one passes so that handleReconfAck can start COP
    // again above it. The version must match exactly: the leader proposes nothing during the
    // change, so its own stands still and a member that is behind has yet to catch up. The sub
    // state drops a late COP_ACK that arrives during ACTIVATE.
    if (a->uiAcceptedEpoch < inst->uiAcceptedEpoch || a->ullLastCommitted != inst->ullLastCommitted ||
        inst->enPaxosState != PAXOS_STATE_UPDATING || inst->enPaxosSubState != sub) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u state %d sub %d, drops reconf ack of node %u ep %u lV %llu.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState,
                  a->uiNodeId, a->uiAcceptedEpoch, (unsigned long long)a->ullLastCommitted);
        return false;
    }
    *newIdx = paxosMapIndexOf(inst->stTempNodemap, a->uiNodeId);
    *oldIdx = *newIdx >= 0 ? inst->uiNodeIndex[*newIdx] : paxosMapIndexOf(inst->stNodemapInfo, a->uiNodeId);
    // For a node in both maps the new map's entry supplies the transport id to compare with; the
    // current map serves only nodes that are leaving.
    const PAXOS_NODE_INFO_S *from = *newIdx >= 0   ? &inst->stTempNodemap.nodeInfo[*newIdx]
                                    : *oldIdx >= 0 ? &inst->stNodemapInfo.nodeInfo[*oldIdx]
                                                   : nullptr;
    // Without the comparison a node could be counted under another's id, and one sender could fill
    // a quorum alone.
    if (from == nullptr || from->nodeMsgInfo.Nid != m.srcNid) {
        PAXOS_LOG(DBG_LOG_ERROR, "CLS %u ins %d node %u recv reconf ack from node %u out of node map.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), a->uiNodeId);
        return false;
    }
    return true;
}

// Some node already holds a higher epoch, so the exchange can't finish under the present one. Even
// from the ACTIVATE phase the change goes back to COP, and paxosBeginCOP drops the answers
// gathered so far.
void paxosReconfHandleGreaterEpoch(PaxosStep s, PAXOS_TIMER_TYPE_E timerType, paxos_epoch_t greaterEpoch)
{
    paxosOutTimerStop(s, timerType);
    uint32_t r = paxosBeginCOP(s, greaterEpoch);
    if (r != 0) {
        paxosProcessReconfResult(s, r);
    }
}

void handleReconfAck(PaxosStep s, const PaxosStepMsg &m, PAXOS_SUB_STATE_E sub, PAXOS_TIMER_TYPE_E timer)
{
    PaxosCore *inst = s.inst;
    PAXOS_MSG_OP_ACCEPT_S a{};
    int32_t newIdx = -1;
    int32_t oldIdx = -1;
    if (!readAck(s, m, sub, &a, &newIdx, &oldIdx)) {
        return;
    }
    // This comes before the count: an answer under a higher epoch doesn't confirm the exchange in
    // progress, it ends it.
    if (a.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
        paxosReconfHandleGreaterEpoch(s, timer, a.uiAcceptedEpoch);
        return;
    }
    paxosCountReconfAckMsg(inst, newIdx, oldIdx);
    // Short of either quorum nothing else happens; the phase's timer keeps running and its
    // time-out resends to those not yet counted.
    if (!paxosCheckIsMajority(inst)) {
        return;
    }
    paxosOutTimerStop(s, timer);
    if (sub == PAXOS_SUB_STATE_COP_ACCEPT) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u receive all cop ack from acceptors!", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        uint32_t r = paxosActivate(s);
        if (r != 0) {
            paxosProcessReconfResult(s, r);
        }
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u cop success.update node map.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    paxosProcessReconfResult(s, 0);
}

uint32_t paxosActivate(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    // The COP answers are cleared here: having adopted the epoch says nothing about having taken
    // the new node list, so ACTIVATE collects both quorums afresh.
    uint32_t r = markSelf(inst);
    if (r != 0) {
        return r;
    }
    PAXOS_MSG_OP_ACTIVATE_S act{inst->ullLastCommitted, nullptr, 0, inst->uiAcceptedEpoch, paxosSelfNodeId(inst)};
    if (paxosEncodeCodecNodemap(&inst->stTempNodemap, &act.tlvNodemapBody, &act.tlvNodemapLen) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u encode node map failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR;
    }
    std::vector<uint8_t> bytes;
    // The kept copy replaces the COP message, and it is what a time-out resends from now on. A
    // failed build keeps nothing, as the second call is then skipped.
    bool built = paxosOutBuild(inst, PAXOS_MSG_ACTIVATE, &act, &bytes) && paxosKeepLastMessage(inst, bytes);
    // The encoded node list was needed only to build the message, so it is released here whether
    // that worked or not.
    paxosDestroyCodecNodemapCopy(act.tlvNodemapBody);
    if (!built) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set reconf(activate) tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    // From here readAck and paxosHandleReconfTimeOut accept only what belongs to ACTIVATE; a COP
    // time-out still on its way is ignored.
    inst->enPaxosSubState = PAXOS_SUB_STATE_ACTIVATE_ACK;
    paxosOutTimerStart(s, PAXOS_ACTIVATE_TIMER, kReconfTicks);
    sendToBothMaps(s, bytes, false);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u send activ msg epoch %u V (%llu,%llu) to all.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch,
              (unsigned long long)inst->ullFirstCommitted, (unsigned long long)inst->ullLastCommitted);
    return 0;
}

// The acceptor's common checks of COP and ACTIVATE: from its leader, not
// older than what it holds; a higher epoch is stored first. True to go on.
bool acceptorTakes(PaxosStep s, const PaxosStepMsg &m, const PAXOS_MSG_OP_ACCEPT_S &c, const char *what)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != ACCEPTOR || !paxosMsgFromLeader(inst, m, what)) {
        return false;
    }
    // A sender whose log ends before this node's own is refused, so the change can't go on from a
    // version older than one committed here.
    if (c.ullLastCommitted < inst->ullLastCommitted) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u inst %d node %u lastV=%llu get old %s msg Leader lastV=%llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted, what,
                  (unsigned long long)c.ullLastCommitted);
        return false;
    }
    // The message is refused for now, and the write takes it along. On the second pass the epochs
    // are equal and the checks go through, so no answer leaves under an epoch that isn't stored.
    if (c.uiAcceptedEpoch > inst->uiAcceptedEpoch) {
        paxosRaiseEpochFirst(s, m, c.uiAcceptedEpoch, 0, true);  // handled again once it is written
        return false;
    }
    return true;
}

// An acceptor behind the leader catches up instead of answering; the
// leader's resend finds it caught up.
bool catchUpFirst(PaxosStep s, const PAXOS_MSG_OP_ACCEPT_S &c)
{
    PaxosCore *inst = s.inst;
    if (inst->ullLastCommitted >= c.ullLastCommitted) {
        return false;
    }
    // A catch-up starts only from the waiting state. In another state the message is just dropped,
    // so work in progress isn't disturbed.
    if (inst->enPaxosState == PAXOS_STATE_WAIT_MESSAGE) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u need to catch up LeaderV = %llu, my V = %llu.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)c.ullLastCommitted,
                  (unsigned long long)inst->ullLastCommitted);
        paxosOutTimerStop(s, PAXOS_WAIT_MESSAGE_TIMER);
        paxosCatchup(s, *inst->stNodemapInfo.leaderInfo);
    }
    // True in both cases, which tells the handler not to answer: with the leader at version 120
    // and this node at 117, an acknowledgement would fail the leader's exact version check anyway.
    return true;
}

}  // namespace

// Starts or restarts the first phase by asking for a new epoch, chosen from the greater one seen
// and the own one. A return of 0 means only that the write was asked for; what fails later is
// reported from paxosReconfWritten.
uint32_t paxosBeginCOP(PaxosStep s, paxos_epoch_t greaterEpoch)
{
    PaxosCore *inst = s.inst;
    uint32_t r = markSelf(inst);
    if (r != 0) {
        return r;
    }
    // COP goes out under the new epoch once it is durable here (paxosReconfWritten).
    PaxosWriteReq req;
    req.kind = PaxosWriteKind::LEADER_EPOCH;
    req.msg.uiAcceptedEpoch = paxosGenerateNewEpoch(inst, greaterEpoch, inst->uiAcceptedEpoch);
    paxosOutWrite(s, std::move(req));
    return 0;
}

void paxosReconfWritten(PaxosStep s, const PaxosWriteReq &req, bool ok)
{
    PaxosCore *inst = s.inst;
    paxos_epoch_t next = req.msg.uiAcceptedEpoch;
    // No COP has gone out under this epoch yet, so the change can end here with the current map
    // still in force.
    if (!ok) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u update epoch from %u to %u fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiAcceptedEpoch, next);
        paxosProcessReconfResult(s, PAXOS_ERROR_WRITE_DB_FAILED);
        return;
    }
    inst->bIsEpochNeedFlush = false;
    s.out->writes.push_back(PaxosWriteOut{PACKET_TYPE_EPOCH, 0, 0, next, {}});
    std::vector<uint8_t> bytes;
    if (!paxosOutBuild(inst, PAXOS_MSG_COP, nullptr, &bytes) || !paxosKeepLastMessage(inst, bytes)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u set reconf(cop) tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosProcessReconfResult(s, PAXOS_ERROR_MALLOC_FAILED);
        return;
    }
    // Set only now, once the epoch is stored and the message built; until then no COP_ACK or COP
    // time-out matches a first exchange.
    inst->enPaxosSubState = PAXOS_SUB_STATE_COP_ACCEPT;
    paxosOutTimerStart(s, PAXOS_COP_TIMER, kReconfTicks);
    sendToBothMaps(s, bytes, false);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u send cop msg epoch %u V (%llu,%llu) to all.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), next, (unsigned long long)inst->ullFirstCommitted,
              (unsigned long long)inst->ullLastCommitted);
}

// Only records the request. The change begins at the next round boundary, where
// paxosFinishRoundGoOn finds bIsReconfiguring set and bIsInReconfigurFlow still clear, so a round
// under way finishes under the current map.
void paxosStepAskReconf(PaxosStep s, PAXOS_NODEMAP_S *next)
{
    paxosReconfMemTake(s.inst, next);
    s.inst->bIsReconfiguring = true;
}

void paxosStepStartReconf(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    // Keeps paxosFinishRoundGoOn from starting the same change a second time.
    inst->bIsInReconfigurFlow = true;
    // Leaving the active state is what holds proposals back: paxosStepPropose takes no values
    // until paxosStepFinishRound sets it again.
    inst->enPaxosState = PAXOS_STATE_UPDATING;
    uint32_t r = paxosBeginCOP(s, inst->uiAcceptedEpoch);
    if (r != 0) {
        paxosProcessReconfResult(s, r);
    }
}

namespace {

// The change ends (its map in force, or not at all): the driver clears the
// flags the API reads and takes the event that waited (paxosReconfEnded).
void askReconfEnd(PaxosStep s, uint32_t result)
{
    PaxosCore *inst = s.inst;
    // Only a failed change still holds the proposed map. After a success its contents have moved
    // into the installed one and stTempNodemap is empty.
    if (result != 0) {
        paxosReconfMemFree(inst);
    }
    paxosFree(inst->stLastMessage.buffer);
    inst->stLastMessage = MESSAGE_S{};
    inst->bIsReconfiguring = false;
    inst->bIsInReconfigurFlow = false;
    PaxosWriteReq req;
    req.kind = PaxosWriteKind::RECONF_END;
    req.result = result;
    paxosOutWrite(s, std::move(req));
}

}  // namespace

void paxosProcessReconfResult(PaxosStep s, uint32_t result)
{
    PaxosCore *inst = s.inst;
    // A change ends once: a further result, arriving after askReconfEnd cleared the flag, is
    // ignored.
    if (!inst->bIsReconfiguring) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u has process reconf result.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    if (result == 0) {
        // The new map in force; this node's own entry stays the one it had.
        PAXOS_NODEMAP_S &t = inst->stTempNodemap;
        PAXOS_NODEMAP_S next = t;
        // Allocated before the proposed map is touched, so that on failure it is still whole and
        // askReconfEnd can free it.
        next.selfInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
        if (next.selfInfo != nullptr) {
            *next.selfInfo = *inst->stNodemapInfo.selfInfo;
            paxosFree(t.selfInfo);
            // The copy above shares the node list with the proposed map. Emptying that map without
            // freeing the list leaves one owner, the map about to be installed; only its self
            // entry was freed, because the copy has its own.
            t = PAXOS_NODEMAP_S{};
            PaxosWriteReq req;
            req.kind = PaxosWriteKind::RECONF_MAP;
            req.map = paxosOwnMap(&next);
            paxosOutWrite(s, std::move(req));
            // The result isn't reported yet: paxosReconfMapInstalled goes on to the end of the
            // change once the map is in place.
            return;
        }
        result = PAXOS_ERROR_MALLOC_FAILED;
    }
    askReconfEnd(s, result);
}

void paxosReconfMapInstalled(PaxosStep s, const PaxosWriteReq &, bool)
{
    PaxosCore *inst = s.inst;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u update nodemap.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst));
    askReconfEnd(s, 0);
}

void paxosReconfEnded(PaxosStep s, const PaxosWriteReq &req, bool)
{
    PaxosCore *inst = s.inst;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u invoke reconf callback result = %d.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), static_cast<int>(req.result));
    s.out->reconfDone = true;
    s.out->reconfCode = req.result;
    // Success or failure, the leader returns to the round boundary: a batch that waited for the
    // change now starts its round, under whichever map is in force.
    paxosStepFinishRound(s);
}

void paxosHandleCOPAck(PaxosStep s, const PaxosStepMsg &m)
{
    handleReconfAck(s, m, PAXOS_SUB_STATE_COP_ACCEPT, PAXOS_COP_TIMER);
}

void paxosHandleActivateAck(PaxosStep s, const PaxosStepMsg &m)
{
    handleReconfAck(s, m, PAXOS_SUB_STATE_ACTIVATE_ACK, PAXOS_ACTIVATE_TIMER);
}

void paxosHandleCOP(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_COP_S c{};
    if (paxosGetArchiveReconfCopInfo(&slot.obj, m.msg, &c) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get cop msg from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    if (!acceptorTakes(s, m, c, "cop") || catchUpFirst(s, c)) {
        return;
    }
    // Reached only when both sides end at the same version: acceptorTakes refused a leader that is
    // behind, catchUpFirst a node that is.
    paxosAcceptorSendMsg(s, PAXOS_MSG_COP_ACK);
}

void paxosHandleActivate(PaxosStep s, const PaxosStepMsg &m)
{
    PaxosCore *inst = s.inst;
    PaxosArchiveSlot slot;
    PAXOS_MSG_OP_ACTIVATE_S a{};
    if (paxosGetArchiveReconfActivateInfo(&slot.obj, m.msg, &a) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get activate msg from tlv fail.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return;
    }
    PAXOS_MSG_OP_ACCEPT_S c{a.ullLastCommitted, a.uiAcceptedEpoch, a.uiNodeId};
    if (!acceptorTakes(s, m, c, "activate") || catchUpFirst(s, c)) {
        return;
    }
    // The node list becomes this node's map; self, leader and role stay.
    PAXOS_NODEMAP_S next{};
    next.clusterId = inst->stNodemapInfo.clusterId;
    next.role = inst->stNodemapInfo.role;
    // An empty list or one without this node is refused like a broken one. A member the change
    // removes therefore keeps its map and sends no ACTIVATE_ACK, so the current map's quorum has
    // to come from members that stay.
    if (paxosDecodeCodecNodemap(a.tlvNodemapBody, a.tlvNodemapLen, &next) != 0 || next.totalNodeNum == 0 ||
        paxosMapIndexOf(next, paxosSelfNodeId(inst)) < 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u decode nodemap msg failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosFree(next.nodeInfo);
        return;
    }
    // The new map gets entries of its own instead of sharing pointers with the map it replaces.
    next.selfInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
    next.leaderInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
    // One check covers both allocations, so either may be null when all three are freed. No answer
    // is sent, and the leader's resend gives this node another try.
    if (next.selfInfo == nullptr || next.leaderInfo == nullptr) {
        paxosFree(next.nodeInfo);
        paxosFree(next.selfInfo);
        paxosFree(next.leaderInfo);
        return;
    }
    *next.selfInfo = *inst->stNodemapInfo.selfInfo;
    *next.leaderInfo = *inst->stNodemapInfo.leaderInfo;
    PaxosWriteReq req;
    req.kind = PaxosWriteKind::ACTIVATE_MAP;
    req.map = paxosOwnMap(&next);
    // The acknowledgement waits for paxosActivateMapInstalled, so the leader never counts a node
    // that hasn't got the new map in place.
    paxosOutWrite(s, std::move(req));
}

void paxosActivateMapInstalled(PaxosStep s, const PaxosWriteReq &, bool)
{
    paxosAcceptorSendMsg(s, PAXOS_MSG_ACTIVATE_ACK);
}

namespace {

// The answers a reconfiguration's time-out waited for.
PAXOS_SUB_STATE_E waitedFor(const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    return r.timerIndex == PAXOS_COP_TIMER ? PAXOS_SUB_STATE_COP_ACCEPT : PAXOS_SUB_STATE_ACTIVATE_ACK;
}

}  // namespace

void paxosHandleReconfTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r)
{
    PaxosCore *inst = s.inst;
    PAXOS_SUB_STATE_E sub = waitedFor(r);
    // A time-out counts only for the exchange that set it. One left from before a restart carries
    // the old epoch, one from the finished phase names the wrong sub state, and both are dropped.
    if (!inst->bIsReconfiguring || r.uiAcceptedEpoch != inst->uiAcceptedEpoch ||
        r.ullLastCommitted != inst->ullLastCommitted || inst->enPaxosState != PAXOS_STATE_UPDATING ||
        inst->enPaxosSubState != sub) {
        return;
    }
    // An event that waits for the change is the API's hand-over: the driver
    // reads it (the server's answer, once asked, goes along).
    PaxosWriteReq req;
    req.kind = PaxosWriteKind::RECONF_EVENT;
    // The whole time-out travels with the request, because paxosReconfEventRead needs its timer,
    // its count and its epoch to go on.
    req.timeout = r;
    req.stopRetry = s.stopRetry;
    paxosOutWrite(s, std::move(req));
}

void paxosReconfEventRead(PaxosStep s, const PaxosWriteReq &req, bool)
{
    PaxosCore *inst = s.inst;
    const PAXOS_MSG_OP_TIMEOUT_S &r = req.timeout;
    PAXOS_SUB_STATE_E sub = waitedFor(r);
    uint32_t limit = sub == PAXOS_SUB_STATE_COP_ACCEPT ? kCopSends : kActivateSends;
    bool event = req.eventWaiting;
    bool stop = false;
    s.stopRetry = req.stopRetry;
    // A waiting event settles the matter, so the question about stopping is skipped. When the call
    // returns true, this pass ends with neither a resend nor a give-up.
    if (!event && paxosStopRetryAsked(s, r, &stop, true)) {
        return;
    }
    if (event || stop || r.uiTimes > limit) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u reconf time out, times=%u event=%d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiTimes, event ? 1 : 0);
        // Giving up ends the change with a failure code: the proposed map is freed and the leader
        // goes on with its current one.
        paxosProcessReconfResult(s, paxosGiveUpCode(inst));
        return;
    }
    auto *p = static_cast<const uint8_t *>(inst->stLastMessage.buffer);
    if (p != nullptr) {
        // The kept message is COP or ACTIVATE, whichever phase is running, and it goes only to
        // nodes whose answer is still missing.
        sendToBothMaps(s, std::vector<uint8_t>(p, p + inst->stLastMessage.size), true);
    }
    paxosOutTimerAgain(s, r, kReconfTicks);
}
