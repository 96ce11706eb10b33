// The library's dispatch thread: messages received for every instance are
// checked against their instance's members and queued for its worker.
#include "ballot/worker/paxos_instance_manage.h"

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_step_driver.h"

void *paxosGlobalMsgDispatchThreadRun(void *)
{
    for (;;) {
        if (paxosGetGlobalMsgHandlerQuitFlag()) {
            paxosGlobalDestroyResourceRelease();
            PAXOS_LOG(DBG_LOG_INFO, "Paxos global msg dispatch thread quit success.");
            return nullptr;
        }
        paxosSemWait(paxosGetGlobalMsgSem());
        auto *g = static_cast<GLOBAL_MSG_CONTENT_S *>(paxosQueueFetch(paxosGetGlobalMsgQueue()));
        if (g == nullptr) {
            continue;
        }
        pthread_mutex_lock(&g_paxosMutex);
        PAXOS_ENGINE_INSTANCE_S *inst = paxosGetEngineInstance(g->instanceId);
        const char *drop = nullptr;
        PAXOS_NODE_MSG_INFO_S src = paxosMsgSource(g->data);
        if (static_cast<uint32_t>(g->instanceId) >= PAXOS_MAX_INSTANCE_NUM) {
            drop = "InstanceId is invalid.";
        } else if (inst == nullptr) {
            drop = "Paxos instance is not exist.";
        } else if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_STOP ||
                   inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_DOWN) {
            PAXOS_LOG(DBG_LOG_WARNING, "Paxos instance %d message thread has been in state %d, not accept message.",
                      g->instanceId, inst->enHandleMessageThreadState);
            drop = "";
        } else if (g->size < PAXOS_MSG_HEADER_LEN || paxosMsgCommandOf(g->data) >= PAXOS_MSG_TIMEOUT) {
            // Time-outs and pseudo answers are built by an instance for itself;
            // one arriving from the network is forged.
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops a received local-only message from node %u.",
                      g->instanceId, static_cast<uint32_t>(src.Nid));
            drop = "";
        } else if (!paxosIsMemberNid(inst, src.Nid)) {
            // Only members of the instance's maps may speak to it; the sender is
            // the transport's source node, not anything the body claims.
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops a message from node %u outside its node map.",
                      g->instanceId, static_cast<uint32_t>(src.Nid));
            drop = "";
        } else if (!paxosIsMemberSource(inst, src)) {
            // A member's node runs other processes too (clients, tools), and any
            // of them may listen on a free sid of its own: only the member's
            // consensus process, at the sid and module its map entry names, may
            // raise an epoch, begin or commit a round.
            PAXOS_LOG(DBG_LOG_ERROR,
                      "Paxos instance %d refuses message kind %u claimed by node %u sid %u module %u: "
                      "not a member's consensus process.",
                      g->instanceId, paxosMsgCommandOf(g->data), static_cast<uint32_t>(src.Nid),
                      static_cast<uint32_t>(src.Sid), static_cast<uint32_t>(src.Pid));
            drop = "";
        }
        if (drop != nullptr) {
            if (*drop != '\0') {
                PAXOS_LOG(DBG_LOG_DEBUG, "%s", drop);
            }
            pthread_mutex_unlock(&g_paxosMutex);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        auto *m = static_cast<MESSAGE_S *>(paxosMalloc(sizeof(MESSAGE_S)));
        if (m == nullptr) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc failed.");
            pthread_mutex_unlock(&g_paxosMutex);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        m->size = g->size;
        m->buffer = g->data;
        m->srcNid = src.Nid;
        m->bLocal = false;
        if (paxosQueueAdd(inst->messageQueue, m) != 0) {
            pthread_mutex_unlock(&g_paxosMutex);
            PAXOS_LOG(DBG_LOG_ERROR, "Add message to message queue failed.");
            paxosFree(m);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        paxosFree(g);
        paxosWakeWorker(inst);
        pthread_mutex_unlock(&g_paxosMutex);
    }
}

namespace {

// Every member entry of the map in force as the view holds it and of the one a
// reconfiguration asked for, both changed only under the library mutex (a
// shrink's map takes no node in), until match says stop.
template <typename Match>
bool anyMemberAddr(const PAXOS_ENGINE_INSTANCE_S *inst, Match match)
{
    for (uint32_t i = 0; i < inst->stView.totalNodeNum; i++) {
        if (match(inst->stView.memberAddrs[i])) {
            return true;
        }
    }
    const PAXOS_NODEMAP_S &asked = inst->stReconfMap;
    for (uint32_t i = 0; asked.nodeInfo != nullptr && i < asked.totalNodeNum; i++) {
        if (match(asked.nodeInfo[i].nodeMsgInfo)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool paxosIsMemberNid(const PAXOS_ENGINE_INSTANCE_S *inst, uint16_t nid)
{
    return anyMemberAddr(inst, [nid](const PAXOS_NODE_MSG_INFO_S &a) { return a.Nid == nid; });
}

bool paxosIsMemberSource(const PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_NODE_MSG_INFO_S &src)
{
    return anyMemberAddr(inst, [&src](const PAXOS_NODE_MSG_INFO_S &a) {
        return a.Nid == src.Nid && a.Sid == src.Sid && a.Pid == src.Pid;
    });
}
