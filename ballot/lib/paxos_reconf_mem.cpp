// Node maps apart from the one in force. The new map of a reconfiguration is
// owned by the instance from the step that takes the request until the
// change ends (installed, or released).
#include "ballot/lib/paxos_reconf_mem.h"

#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step.h"

namespace {

// The caller owns the returned block and releases it with paxosFree; from must point to at least n
// entries. Null means the allocation failed.
PAXOS_NODE_INFO_S *copyOf(const PAXOS_NODE_INFO_S *from, uint32_t n)
{
    auto *p = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(static_cast<uint32_t>(sizeof(PAXOS_NODE_INFO_S) * n)));
    if (p != nullptr) {
        memcpy(p, from, sizeof(PAXOS_NODE_INFO_S) * n);
    }
    return p;
}

}  // namespace

uint32_t paxosNodemapOf(const PAXOS_INIT_PARAM_S &param, PAXOS_NODEMAP_S *out)
{
    *out = PAXOS_NODEMAP_S{};
    out->nodeInfo = copyOf(param.nodeInfo, param.totalNodeNum);
    out->selfInfo = copyOf(param.selfInfo, 1);
    out->leaderInfo = copyOf(param.leaderInfo, 1);
    // All three copies are tried before this check, so one cleanup releases whichever succeeded.
    if (out->nodeInfo == nullptr || out->selfInfo == nullptr || out->leaderInfo == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Reconfig nodeInfo malloc failed.");
        paxosNodemapFree(out);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    out->totalNodeNum = param.totalNodeNum;
    out->clusterId = param.clusterId;
    out->role = param.role;
    return 0;
}

// Resetting the record after the release leaves no dangling pointers, so a repeated call frees
// nothing twice.
void paxosNodemapFree(PAXOS_NODEMAP_S *m)
{
    paxosFree(m->nodeInfo);
    paxosFree(m->selfInfo);
    paxosFree(m->leaderInfo);
    *m = PAXOS_NODEMAP_S{};
}

void paxosReconfMemTake(PaxosCore *inst, PAXOS_NODEMAP_S *next)
{
    // Releases a map kept from an earlier call, whose pointers the assignment would otherwise
    // lose. For this reason next must not be the instance's own stTempNodemap.
    paxosReconfMemFree(inst);
    inst->stTempNodemap = *next;
    *next = PAXOS_NODEMAP_S{};
    const PAXOS_NODEMAP_S &t = inst->stTempNodemap;
    for (uint32_t i = 0; i < t.totalNodeNum && i < PAXOS_MAX_NODE_NUM; i++) {
        // With current ids 10, 20 and new ids 20, 30, the entries become 1 and -1. Entries beyond
        // the new node count keep their old values.
        inst->uiNodeIndex[i] = paxosMapIndexOf(inst->stNodemapInfo, t.nodeInfo[i].uiNodeId);
        PAXOS_LOG(DBG_LOG_INFO, "Reconf new cluster %u contains node id %u.", t.clusterId, t.nodeInfo[i].uiNodeId);
    }
}

void paxosReconfMemFree(PaxosCore *inst)
{
    PAXOS_NODEMAP_S &t = inst->stTempNodemap;
    // Only the log line depends on this test; the release below runs either way and also clears
    // the counts.
    if (t.nodeInfo != nullptr || t.selfInfo != nullptr || t.leaderInfo != nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u instance free paxos reconf mem.",
                  inst->stNodemapInfo.clusterId, inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    }
    paxosNodemapFree(&t);
}
