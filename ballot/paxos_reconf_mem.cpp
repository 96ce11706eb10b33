// The new node map of a reconfiguration, owned by the instance from the
// request until the change ends (installed, or released).
#include "ballot/paxos_reconf_mem.h"

#include <string.h>

#include "ballot/paxos_mem.h"
#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_step.h"

namespace {

// Null means that no copy was made: either memory ran out or n is 0, for which paxosMalloc also
// returns null.
PAXOS_NODE_INFO_S *copyOf(const PAXOS_NODE_INFO_S *from, uint32_t n)
{
    auto *p = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(static_cast<uint32_t>(sizeof(PAXOS_NODE_INFO_S) * n)));
    if (p != nullptr) {
        memcpy(p, from, sizeof(PAXOS_NODE_INFO_S) * n);
    }
    return p;
}

}  // namespace

// The pointers in param must be valid and must not point into stTempNodemap, because the old
// temporary map is released before anything is copied.
uint32_t paxosReconfMemMalloc(PaxosCore *inst, const PAXOS_INIT_PARAM_S &param)
{
    PAXOS_NODEMAP_S &t = inst->stTempNodemap;
    paxosReconfMemFree(inst);
    t.nodeInfo = copyOf(param.nodeInfo, param.totalNodeNum);
    t.selfInfo = copyOf(param.selfInfo, 1);
    t.leaderInfo = copyOf(param.leaderInfo, 1);
    // The three copies are checked together, and the release copes with those that failed, so an
    // error leaves an empty map rather than half of one.
    if (t.nodeInfo == nullptr || t.selfInfo == nullptr || t.leaderInfo == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Reconfig nodeInfo malloc failed.");
        paxosReconfMemFree(inst);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    t.totalNodeNum = param.totalNodeNum;
    t.clusterId = param.clusterId;
    t.role = param.role;
    for (uint32_t i = 0; i < param.totalNodeNum; i++) {
        // With current members 1, 2, 3 and a new map of 1 and 3, uiNodeIndex becomes 0, 2.
        inst->uiNodeIndex[i] = paxosMapIndexOf(inst->stNodemapInfo, param.nodeInfo[i].uiNodeId);
        PAXOS_LOG(DBG_LOG_INFO, "Reconf new cluster %u contains node id %u.", param.clusterId,
                  param.nodeInfo[i].uiNodeId);
    }
    return 0;
}

void paxosReconfMemFree(PaxosCore *inst)
{
    PAXOS_NODEMAP_S &t = inst->stTempNodemap;
    if (t.nodeInfo != nullptr || t.selfInfo != nullptr || t.leaderInfo != nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u instance free paxos reconf mem.",
                  inst->stNodemapInfo.clusterId, inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    }
    paxosFree(t.nodeInfo);
    paxosFree(t.selfInfo);
    paxosFree(t.leaderInfo);
    // Cleared pointers make a repeated call harmless, which paxosReconfMemMalloc relies on when it
    // starts with a release.
    t.nodeInfo = nullptr;
    t.selfInfo = nullptr;
    t.leaderInfo = nullptr;
    t.totalNodeNum = 0;
}

uint32_t paxosAskReconf(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param, PAXOS_INFORM_CALLBACK_S done)
{
    uint32_t r = paxosReconfMemMalloc(inst, param);
    if (r != 0) {
        return r;
    }
    // Callback and flag are set only once the map is complete, so a failed request never triggers
    // a change.
    inst->stReconfCallback = done;
    inst->bIsReconfiguring = true;
    return 0;
}
