// Shrinking the node map, as steps: a follower, or a leader between rounds,
// takes the smaller map at once; a leader in a round keeps it pending until
// the round ends. Removed nodes never answer: while the shrink is pending each
// quorum is counted among the members of the new map (the leader's rounds),
// and the pseudo answers queued for removed nodes only ask for a re-count.
#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// The copy is a separate allocation, so the new map owns its self and leader entries and outlives
// the map they came from. Null comes back when memory runs out; buildMap checks for that.
PAXOS_NODE_INFO_S *copyEntry(const PAXOS_NODE_INFO_S &e)
{
    auto *p = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
    if (p != nullptr) {
        *p = e;
    }
    return p;
}

// Clearing the struct afterwards leaves no stale pointers or member count behind, so the same map
// can be refilled or passed here again.
void freeMap(PAXOS_NODEMAP_S *m)
{
    paxosFree(m->nodeInfo);
    paxosFree(m->selfInfo);
    paxosFree(m->leaderInfo);
    *m = PAXOS_NODEMAP_S{};
}

// The current map's entries for nodeIds, in current-map order; false when an
// id is not a member or memory runs out.
bool buildMap(const PaxosCore *inst, const std::vector<uint32_t> &nodeIds, PAXOS_NODEMAP_S *out)
{
    const PAXOS_NODEMAP_S &cur = inst->stNodemapInfo;
    *out = PAXOS_NODEMAP_S{cur.clusterId, 0, nullptr, nullptr, nullptr, cur.role};
    out->nodeInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S) * PAXOS_MAX_NODE_NUM));
    out->selfInfo = copyEntry(*cur.selfInfo);
    out->leaderInfo = copyEntry(*cur.leaderInfo);
    // The three allocations are checked together, and freeMap releases whichever of them
    // succeeded.
    if (out->nodeInfo == nullptr || out->selfInfo == nullptr || out->leaderInfo == nullptr) {
        freeMap(out);
        return false;
    }
    // The current map drives the outer loop, so the order of nodeIds has no effect: members 1, 2,
    // 3 with ids {3, 1} give 1, 3.
    for (uint32_t i = 0; i < cur.totalNodeNum; i++) {
        for (uint32_t id : nodeIds) {
            if (cur.nodeInfo[i].uiNodeId == id) {
                out->nodeInfo[out->totalNodeNum++] = cur.nodeInfo[i];
            }
        }
    }
    // An id that matches no member copies nothing and leaves the count short: ids {1, 9} against
    // members 1, 2, 3 copy one entry, and 1 != 2 refuses the request.
    if (out->totalNodeNum != nodeIds.size()) {
        freeMap(out);
        return false;
    }
    return true;
}

// The driver installs next (taking what it holds) and hands back to
// paxosShrinkMapInstalled, which goes on as then names.
void install(PaxosStep s, PAXOS_NODEMAP_S *next, PaxosWriteKind then, uint32_t result)
{
    PaxosWriteReq req;
    req.kind = then;
    req.map = paxosOwnMap(next);
    // Carried along untouched; it matters just for SHRINK_MAP_DOWN, where it is handed to
    // paxosOutDown.
    req.result = result;
    paxosOutWrite(s, std::move(req));
}

}  // namespace

void paxosShrinkMapInstalled(PaxosStep s, const PaxosWriteReq &req, bool)
{
    PaxosCore *inst = s.inst;
    // Acknowledgements are stored by position in the map, and positions shift when members leave:
    // node 3 moves from index 2 to index 1 when 1, 2, 3 becomes 1, 3. Old marks would then count
    // for the wrong member, so they are dropped and this node alone is marked again.
    memset(inst->uiAcked, 0, sizeof(inst->uiAcked));
    int32_t self = paxosMapIndexOf(inst->stNodemapInfo, paxosSelfNodeId(inst));
    inst->uiAckedNum = self >= 0 ? 1 : 0;
    if (self >= 0) {
        inst->uiAcked[self] = 1;
    }
    s.out->shrinkApplied = true;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u shrink to %u members.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst), inst->stNodemapInfo.totalNodeNum);
    // A plain SHRINK_MAP needs nothing further, since it was installed outside a round and no
    // round's end is waiting on it.
    if (req.kind == PaxosWriteKind::SHRINK_MAP_ROUND) {
        paxosFinishRoundGoOn(s);
    } else if (req.kind == PaxosWriteKind::SHRINK_MAP_DOWN) {
        paxosOutDown(s, req.result);
    }
}

namespace {

// True while a leader is in the accept or commit phase of a round, when swapping the map would
// disturb the acknowledgements being counted.
bool inRound(const PaxosCore *inst)
{
    return inst->stNodemapInfo.role == LEADER &&
           (inst->enPaxosSubState == PAXOS_SUB_STATE_CONSULT_ACCEPT ||
            inst->enPaxosSubState == PAXOS_SUB_STATE_CONSULT_COMMIT);
}

}  // namespace

// A return of 0 means the request was taken, not that the map has changed: the install is either
// asked of the driver or left pending until paxosCheckShrinking runs.
int32_t paxosStepShrink(PaxosStep s, const std::vector<uint32_t> &nodeIds, uint32_t leaderNodeId)
{
    PaxosCore *inst = s.inst;
    const PAXOS_NODEMAP_S &cur = inst->stNodemapInfo;
    // There is a single pending map, so a second change is refused until the first one is over.
    if (inst->bIsShrinking || inst->bIsReconfiguring) {
        return PAXOS_ERROR_SHRINK_CONFIGURING;
    }
    if (cur.leaderInfo == nullptr || leaderNodeId != cur.leaderInfo->uiNodeId) {
        return PAXOS_ERROR_SHRINK_CONF_MASTER_CHANGE;
    }
    if (nodeIds.empty() || nodeIds.size() > cur.totalNodeNum) {
        return PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED;
    }
    PAXOS_NODEMAP_S next{};
    if (!buildMap(inst, nodeIds, &next)) {
        // buildMap gives no reason for failing, so the count picks the code: with members 1, 2, 3,
        // ids {1, 2, 4} return PAXOS_ERROR, while {1, 4} return the not-supported code.
        return nodeIds.size() == cur.totalNodeNum ? PAXOS_ERROR : PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED;
    }
    // No member leaves, so nothing is installed, but the map just built must still be freed.
    if (next.totalNodeNum == cur.totalNodeNum) {
        freeMap(&next);
        return 0;
    }
    if (!inRound(inst)) {
        install(s, &next, PaxosWriteKind::SHRINK_MAP, 0);
        return 0;
    }
    inst->uiShrinkOutNodeNum = 0;
    memset(inst->uiShrinkOutNodeIdArray, 0xFF, sizeof(inst->uiShrinkOutNodeIdArray));
    // Whatever the new map lacks is recorded as removed: going from 1, 2, 3 to 1, 2 lists node 3.
    // The list has to be complete before paxosConstructPseudoMsg reads it.
    for (uint32_t i = 0; i < cur.totalNodeNum; i++) {
        if (paxosMapIndexOf(next, cur.nodeInfo[i].uiNodeId) < 0) {
            inst->uiShrinkOutNodeIdArray[inst->uiShrinkOutNodeNum++] = cur.nodeInfo[i].uiNodeId;
        }
    }
    freeMap(&inst->stTempNodemap);
    // This copies the pointers, not the entries, so ownership passes to the instance and next must
    // not be freed after it.
    inst->stTempNodemap = next;
    inst->bIsShrinking = true;
    paxosConstructPseudoMsg(s);
    return 0;
}

void paxosConstructPseudoMsg(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    // Every substate other than accept yields the commit kind, so this relies on being called
    // within a round, as paxosStepShrink does.
    uint32_t kind = inst->enPaxosSubState == PAXOS_SUB_STATE_CONSULT_ACCEPT ? PAXOS_MSG_PSEUDO_ACCEPT
                                                                             : PAXOS_MSG_PSEUDO_COMMIT_ACK;
    for (int32_t i = 0; i < inst->uiShrinkOutNodeNum; i++) {
        PAXOS_MSG_PSEUDO_INPUT_S in{inst->uiShrinkOutNodeIdArray[i]};
        std::vector<uint8_t> bytes;
        // A message that cannot be built is skipped, and the loop goes on with the remaining
        // nodes.
        if (paxosOutBuild(inst, kind, &in, &bytes)) {
            s.out->locals.push_back(PaxosLocalOut{std::move(bytes)});
        }
    }
}

// A reported fault queues the same kind of pseudo answer for one node, prompting another count.
// Without a pending shrink or outside a round it is ignored.
void paxosStepNodeFault(PaxosStep s, uint32_t nodeId)
{
    PaxosCore *inst = s.inst;
    if (!inst->bIsShrinking || !inRound(inst)) {
        return;
    }
    uint32_t kind = inst->enPaxosSubState == PAXOS_SUB_STATE_CONSULT_ACCEPT ? PAXOS_MSG_PSEUDO_ACCEPT
                                                                             : PAXOS_MSG_PSEUDO_COMMIT_ACK;
    PAXOS_MSG_PSEUDO_INPUT_S in{nodeId};
    std::vector<uint8_t> bytes;
    if (paxosOutBuild(inst, kind, &in, &bytes)) {
        s.out->locals.push_back(PaxosLocalOut{std::move(bytes)});
    }
}

// True means the pending map's install has been requested, and the work named by then continues in
// paxosShrinkMapInstalled once the driver is done. False means no shrink was pending and nothing
// was changed.
bool paxosCheckShrinking(PaxosStep s, PaxosWriteKind then, uint32_t result)
{
    PaxosCore *inst = s.inst;
    if (!inst->bIsShrinking) {
        return false;
    }
    // Cleared before the install is requested, so another call does not request the same map twice
    // and a later shrink can be accepted.
    inst->bIsShrinking = false;
    inst->uiShrinkOutNodeNum = 0;
    memset(inst->uiShrinkOutNodeIdArray, 0xFF, sizeof(inst->uiShrinkOutNodeIdArray));
    install(s, &inst->stTempNodemap, then, result);
    return true;
}
