// What the API and the message dispatch read of an instance's protocol state:
// a copy kept in the driver's record. The driver takes it under the library
// mutex when a driven step has ended, and when a step installs a node map (so
// the dispatch admits the new members' answers from then on); the API takes
// it when it sets the instance up. A reader, under the same mutex, sees what
// the last step left, never a step half done or a store write in flight.
#ifndef VORN_BALLOT_PAXOS_WORKER_VIEW_H
#define VORN_BALLOT_PAXOS_WORKER_VIEW_H

#include <stdint.h>

#include "ballot/step/paxos_core.h"

struct PaxosWorkerView {
    uint32_t clusterId;
    uint32_t selfNodeId;  // 0: no map yet
    PAXOS_NODE_ROLE_S role;
    bool bHasLeader;
    uint32_t leaderNodeId;
    uint32_t totalNodeNum;
    uint32_t memberIds[PAXOS_MAX_NODE_NUM];
    // Where each member's consensus process speaks from (node, sid, module):
    // the only sources the dispatch admits.
    PAXOS_NODE_MSG_INFO_S memberAddrs[PAXOS_MAX_NODE_NUM];
    paxos_epoch_t uiAcceptedEpoch;
    bool bIsShrinking;
    version_t ullMaxVersion;  // the last committed in the store, or the snapshot's if higher
    version_t ullMinVersion;  // the first committed (0: an empty log)
};

// The view of a protocol state as it stands.
PaxosWorkerView paxosWorkerViewOf(const PaxosCore &core);
// Whether nodeId is a member of the view's map.
bool paxosViewHasMember(const PaxosWorkerView &v, uint32_t nodeId);

#endif
