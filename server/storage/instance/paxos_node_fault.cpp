/*
 * Reports a failed node to the consensus instance of each disk database, walking a copied list of
 * the registry. Every notification owns a heap record of the node: if the library accepts the
 * call, notifyPaxosFaultResult frees the record when the answer comes, and if it refuses, the loop
 * frees it.
 */
#include "server/storage/instance/paxos_node_fault.h"

#include <stdlib.h>

#include "ballot/paxos.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_log.h"

s32 notifyPaxosFaultResult(s32 paxosInstId, u32 result, void *context)
{
    if (context == nullptr) {
        VORN_LOG_WARN("context is null");
    } else {
        free(context);
    }
    VORN_LOG_INFO("vorn server  notify all paxos(paxosInstId:%d) result:%u.", paxosInstId, result);
    return 0;
}

void notifyAllPaxosNodeFault(u16 faultNodeId)
{
    DbInstList list;
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_WARN("Get all instance info fail.");
        return;
    }
    for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        if (i.storeType != DB_STORE_DISK) {
            continue;
        }
        // One record per database, since each answer frees its own; a shared one would be freed
        // twice.
        auto *node = static_cast<PAXOS_NODE_INFO_S *>(calloc(1, sizeof(PAXOS_NODE_INFO_S)));
        if (node == nullptr) {
            VORN_LOG_WARN("alloc mem failed!");
            freeInstElementList(&list);
            return;
        }
        node->nodeMsgInfo.Nid = faultNodeId;
        node->nodeMsgInfo.Sid = VORN_PAXOS_NODE_SID;
        node->nodeMsgInfo.Pid = VORN_PAXOS_NODE_PID;
        node->uiNodeId = faultNodeId;
        // The record goes in both as event data and as callback context. After a return of 0 it
        // must not be touched here, as the answer may already have freed it on another thread.
        s32 ret = paxosBinding().paxosProcClusterEvent(i.paxosInstId, node, VORN_PAXOS_NODE_FAULT_EVENT,
                                                       notifyPaxosFaultResult, node);
        if (ret != 0) {
            // Refused: the library never calls back, so the record is ours.
            VORN_LOG_WARN("vorn server notify all paxos(paxosInstId:%d) may fail,ret:%d.", i.paxosInstId, ret);
            free(node);
        }
    }
    freeInstElementList(&list);
    VORN_LOG_INFO("vorn server notify all paxos over, faultNodeId(%u).", (u32)faultNodeId);
}
