/*
 * Builds the parameter block for the consensus library from one reading of the cluster
 * information. Online nodes are walked by ascending id and packed into the caller's array; the
 * leader and self pointers refer to entries of that same array, so the block is usable only while
 * the caller's PaxosMembership lives.
 */
#include "server/replication/paxos_membership.h"

#include <bit>

#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {
s32 getNodeInfoForPaxos(u32 source, VornClsNodes *info)
{
    if (source == 1) {
        if (vornServFacts().lastClsNodes(info) != 0) {
            VORN_LOG_ERR("get last cls info fail.");
            return -1;
        }
        VORN_LOG_DBG("get last cls info.map:%llu,master:%u,slave:%u.", (unsigned long long)info->nodeMap,
                     info->masterId, info->slaveId);
        return 0;
    }
    if (vornServFacts().clsNodes(info) != 0) {
        VORN_LOG_ERR("get node info for paxos fail:get node map fail.");
        return -1;
    }
    VORN_LOG_DBG("there is %u node online when start paxos.", (u32)std::popcount(info->nodeMap & 0xFFu));
    return 0;
}
}  // namespace

s32 getPaxosInitParam(DbMediaType media, s32 dbId, u32 source, PaxosMembership *out)
{
    VornClsNodes info {};
    if (getNodeInfoForPaxos(source, &info) != 0) {
        VORN_LOG_ERR("conf paxos instance fail:get node for paxos fail.");
        return -1;
    }
    u32 self = vornServFacts().localNodeId();
    // Ordinarily only the master and the slave hold a copy; in separated
    // deployment and for NVRAM databases every online node does.
    bool everyNode = vornServFacts().featureSepDeploy() || media == DB_MEDIA_NVRAM;
    PAXOS_INIT_PARAM_S &p = out->param;
    // Clears a reused block first, since the loop sets the leader and self pointers only when it
    // meets those nodes.
    p = PAXOS_INIT_PARAM_S {};
    p.nodeInfo = out->nodes.data();
    u32 count = 0;
    for (u32 id = 0; id < VORN_MAX_NODE_NUM; id++) {
        if ((info.nodeMap & (1ULL << id)) == 0) {
            continue;
        }
        if (!everyNode && id != info.masterId && id != info.slaveId) {
            continue;
        }
        // Slots fill without gaps, so an index is not a node id: if nodes 0 and 2 take part, node
        // 2 sits in nodes[1].
        PAXOS_NODE_INFO_S &n = out->nodes[count++];
        n = PAXOS_NODE_INFO_S {{static_cast<u16>(id), VORN_SERVER_SID, PAXOS_MODULE_PID}, id};
        if (id == info.masterId) {
            p.leaderInfo = &n;
        }
        if (id == self) {
            p.selfInfo = &n;
        }
        VORN_LOG_DBG("vorn conf paxos info:node %u is online.", id);
    }
    p.clusterId = static_cast<u32>(dbId);
    p.totalNodeNum = count;
    // A node that is not a member is still ACCEPTOR: with map 0x7, master 0, slave 1 and self 2 on
    // an ordinary store database, two entries result and selfInfo stays null.
    p.role = self == info.masterId ? LEADER : ACCEPTOR;
    if (vornServFacts().startWorkCanPrint()) {
        VORN_LOG_INFO("vorn conf paxos info:master=%u, cluster id =%u, node num=%u, nodemap=%llu.", info.masterId,
                      p.clusterId, count, (unsigned long long)info.nodeMap);
    }
    return 0;
}
