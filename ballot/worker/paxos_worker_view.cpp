/*
 * Flattens an instance's node map, epoch and version range into one view and looks members up in
 * it. Ids and addresses are copied out of the map's node array, so a lookup does not touch the
 * map.
 */
#include "ballot/worker/paxos_worker_view.h"

PaxosWorkerView paxosWorkerViewOf(const PaxosCore &core)
{
    const PAXOS_NODEMAP_S &m = core.stNodemapInfo;
    PaxosWorkerView v{};
    v.clusterId = m.clusterId;
    v.selfNodeId = m.selfInfo != nullptr ? m.selfInfo->uiNodeId : 0;
    v.role = m.role;
    v.bHasLeader = m.leaderInfo != nullptr;
    v.leaderNodeId = m.leaderInfo != nullptr ? m.leaderInfo->uiNodeId : 0;
    // Capped at the size of the view's arrays, so the loop cannot write past them.
    uint32_t members = m.totalNodeNum < PAXOS_MAX_NODE_NUM ? m.totalNodeNum : PAXOS_MAX_NODE_NUM;
    v.totalNodeNum = m.nodeInfo != nullptr ? members : 0;
    for (uint32_t i = 0; i < v.totalNodeNum; i++) {
        v.memberIds[i] = m.nodeInfo[i].uiNodeId;
        v.memberAddrs[i] = m.nodeInfo[i].nodeMsgInfo;
    }
    v.bIsShrinking = core.bIsShrinking;
    v.uiAcceptedEpoch = core.uiAcceptedEpoch;
    // With 40 committed in the store and a snapshot at 55, the maximum is 55.
    v.ullMaxVersion = core.ullLastCommittedInDB > core.ullLastSnapshotVersion ? core.ullLastCommittedInDB
                                                                            : core.ullLastSnapshotVersion;
    v.ullMinVersion = core.ullFirstCommitted;
    return v;
}

bool paxosViewHasMember(const PaxosWorkerView &v, uint32_t nodeId)
{
    for (uint32_t i = 0; i < v.totalNodeNum; i++) {
        if (v.memberIds[i] == nodeId) {
            return true;
        }
    }
    return false;
}
