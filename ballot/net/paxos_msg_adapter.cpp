/*
 * Connects the transport to the local instances. registerPaxosMsgCb must run before paxosMsgInit,
 * since it empties the map that paxosMsgInit fills. A received message enters at
 * KELT_MODULE_MSG_CB, which checks its lengths, looks up the instance by cluster id and hands the
 * data to the registered function, which then owns it and gives it back through paxosMsgFree.
 * Messages that fail a check or have no receiver are released here. Transport calls go through a
 * replaceable table of functions.
 */
#include "ballot/net/paxos_msg_adapter.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <list>

#include "ballot/net/paxos_msg_adapter_seam.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"

namespace {

// One route. A cluster id appears at most once in the map, while one instance may hold several
// cluster ids.
struct PAXOS_MSG_MAP_S {
    uint32_t clusterId;
    int32_t paxosInstanceId;
};

// The map is guarded by its own lock so that the receive thread never sees a
// half-changed list; the receive function runs after the lock is released.
pthread_mutex_t s_mapLock = PTHREAD_MUTEX_INITIALIZER;
std::list<PAXOS_MSG_MAP_S> g_paxosMsgMapHead;
// Atomic because the receive path reads it without taking s_mapLock.
std::atomic<PAXOS_MSG_RECEIVE_FUNC> receFun{nullptr};

// Filled by position, so the order must follow the fields of PAXOS_MSG_OPS_S.
const PAXOS_MSG_OPS_S s_realOps = {registerPid, unRegisterPid, messageAlloc, messageSend,
                                   messageFree, setMessagePriority, getMessageLength};
std::atomic<const PAXOS_MSG_OPS_S *> s_ops{&s_realOps};

const PAXOS_MSG_OPS_S &ops()
{
    return *s_ops.load();
}

// Steps back from the payload to the message head, so data must be the exact pointer that was
// handed on, not one inside the payload.
KELT_MESSAGE *headOf(void *data)
{
    return reinterpret_cast<KELT_MESSAGE *>(static_cast<uint8_t *>(data) - KELT_MSG_HEAD_LEN);
}

void releaseMsg(KELT_MESSAGE *msg)
{
    if (ops().messageFree(msg) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "QWIX Free Fail!");
    }
}

}  // namespace

int32_t registerPaxosMsgCb(PAXOS_MSG_RECEIVE_FUNC func)
{
    // The function is stored and the map emptied before registerPid, because messages may arrive
    // as soon as the transport knows the callback.
    receFun = func;
    pthread_mutex_lock(&s_mapLock);
    g_paxosMsgMapHead.clear();
    pthread_mutex_unlock(&s_mapLock);
    PAXOS_LOG(DBG_LOG_INFO, "Paxos msg init g_paxosMsgMapHead succeed.");
    if (ops().registerPid(PAXOS_MODULE_PID, KELT_MODULE_MSG_CB) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Register msg callback fail!");
        return PAXOS_ERROR_MSG_REGISTER_FAILED;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Register paxos msg and init List succeed.");
    return 0;
}

int32_t unregisterPaxosMsgCb(void)
{
    if (ops().unRegisterPid(PAXOS_MODULE_PID) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Unregister msg callback fail.");
        return PAXOS_ERROR_MSG_UNREGISTER;
    }
    return 0;
}

// The search and the insertion share one hold of the lock; otherwise two callers could both find
// the cluster id free and add it twice. Repeating an identical pair is refused as well.
int32_t paxosMsgInit(int32_t paxosInstanceId, uint32_t clusterId)
{
    PAXOS_LOG(DBG_LOG_DEBUG, "Enter paxosMsgInit instanceId = %d, clusterId=%u.", paxosInstanceId, clusterId);
    pthread_mutex_lock(&s_mapLock);
    for (const auto &e : g_paxosMsgMapHead) {
        if (e.clusterId == clusterId) {
            pthread_mutex_unlock(&s_mapLock);
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d the clusterId %u is in msg map!", paxosInstanceId, clusterId);
            return PAXOS_ERROR_MSG_CLUSTER_ID_EXIST;
        }
    }
    g_paxosMsgMapHead.push_back({clusterId, paxosInstanceId});
    pthread_mutex_unlock(&s_mapLock);
    return 0;
}

void paxosMsgDestroy(uint32_t clusterId, int32_t paxosInstanceId)
{
    PAXOS_LOG(DBG_LOG_DEBUG, "Enter paxosMsgDestroy instanceId=%d, clusterId=%u", paxosInstanceId, clusterId);
    pthread_mutex_lock(&s_mapLock);
    for (auto it = g_paxosMsgMapHead.begin(); it != g_paxosMsgMapHead.end(); ++it) {
        // Both ids must match, so an instance whose paxosMsgInit was refused cannot remove the
        // holder's route. The loop ends right after erase because the iterator is no longer valid.
        if (it->clusterId == clusterId && it->paxosInstanceId == paxosInstanceId) {
            g_paxosMsgMapHead.erase(it);
            PAXOS_LOG(DBG_LOG_DEBUG, "Destroy paxos msg success,instanceId=%d, clusterId=%u", paxosInstanceId,
                      clusterId);
            break;
        }
    }
    pthread_mutex_unlock(&s_mapLock);
}

// Returns a copy of the id, so the route may already be gone when the caller uses it.
int32_t paxosMsgHolderOf(uint32_t clusterId)
{
    int32_t holder = 0;
    pthread_mutex_lock(&s_mapLock);
    for (const auto &e : g_paxosMsgMapHead) {
        if (e.clusterId == clusterId) {
            holder = e.paxosInstanceId;
            break;
        }
    }
    pthread_mutex_unlock(&s_mapLock);
    return holder;
}

int32_t paxosMsgSend(PAXOS_NODE_MSG_INFO_S *srcInfo, PAXOS_NODE_MSG_INFO_S *destInfo, void *data, uint32_t size)
{
    // The upper bound on size keeps the allocation length from wrapping: with a 12-byte head the
    // largest accepted size is 0xFFFFFFF3.
    if (srcInfo == nullptr || destInfo == nullptr || data == nullptr || size == 0 ||
        size > 0xFFFFFFFFU - KELT_MSG_HEAD_LEN) {
        return PAXOS_ERROR_ARGS_INVALID;
    }
    KELT_MESSAGE *msg = ops().messageAlloc(KELT_MSG_HEAD_LEN + size);
    if (msg == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Kelt MsgAlloc Fail!");
        return PAXOS_ERROR_MSG_KELT_ALLOC_FAILED;
    }
    msg->sNid = srcInfo->Nid;
    msg->sSid = srcInfo->Sid;
    msg->sPid = srcInfo->Pid;
    msg->dNid = destInfo->Nid;
    msg->dSid = destInfo->Sid;
    msg->dPid = destInfo->Pid;
    memcpy(KELT_MSG_DATA(msg), data, size);
    ops().setMessagePriority(msg, 2);
    if (ops().messageSend(msg) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Kelt Send Fail.");
        return PAXOS_ERROR_MSG_KELT_SEND;
    }
    return 0;
}

// Takes the data pointer given to the receive function, and null does nothing. The head goes with
// the payload, so paxosMsgSource must be called before this.
void paxosMsgFree(void *data)
{
    if (data == nullptr) {
        return;
    }
    releaseMsg(headOf(data));
}

extern "C" void paxosMsgSeamSetOps(const PAXOS_MSG_OPS_S *o)
{
    // The pointer is kept, not the table's contents, so the table must outlive its use, and later
    // changes to it take effect at the next call.
    s_ops = o != nullptr ? o : &s_realOps;
}

PAXOS_NODE_MSG_INFO_S paxosMsgSource(const void *data)
{
    const KELT_MESSAGE *head = headOf(const_cast<void *>(data));
    return PAXOS_NODE_MSG_INFO_S{head->sNid, head->sSid, head->sPid};
}

void KELT_MODULE_MSG_CB(KELT_MESSAGE *msg)
{
    if (msg == nullptr) {
        return;
    }
    uint32_t length = ops().getMessageLength(msg);
    // The consensus header must be whole and the body exactly as long as the
    // header says: nothing past the received bytes is ever read.
    if (length < KELT_MSG_HEAD_LEN + PAXOS_MSG_HEADER_LEN) {
        PAXOS_LOG(DBG_LOG_ERROR, "Receive msg too short, len=%u", length);
        releaseMsg(msg);
        return;
    }
    void *data = KELT_MSG_DATA(msg);
    // The length test above keeps this subtraction and the later one of the consensus header from
    // wrapping.
    uint32_t size = length - KELT_MSG_HEAD_LEN;
    PAXOS_MSG_SERIALIZE_S h{};
    paxosMsgHeaderRead(data, &h);
    if (h.vorn_msg_len == 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Receive msg serialize fail, vorn_msg_len=%u", h.vorn_msg_len);
        releaseMsg(msg);
        return;
    }
    // Subtracting from size, rather than adding to the claimed length, keeps a huge claim from
    // wrapping into a match. With 8 body bytes, claims of 7, 9 and 0xFFFFFFF0 are all refused.
    if (h.vorn_msg_len != size - PAXOS_MSG_HEADER_LEN) {
        PAXOS_LOG(DBG_LOG_ERROR, "Receive msg length mismatch, vorn_msg_len=%u, size=%u", h.vorn_msg_len, size);
        releaseMsg(msg);
        return;
    }
    int32_t id = paxosMsgHolderOf(h.vorn_msg_iid);
    // Loaded once, so the null test and the call use the same function even if another thread
    // registers a new one in between.
    PAXOS_MSG_RECEIVE_FUNC fn = receFun;
    if (id != 0 && fn != nullptr) {
        // Ownership passes to fn here, so this path must not release the message.
        fn(id, data, size);
        return;
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Receive msg is not in paxos msg array, the acceptor have not start but receive a message.");
    releaseMsg(msg);
}
