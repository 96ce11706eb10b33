/*
 * Carries received messages to the protocol step and carries results back to the server's
 * callbacks. paxosGetMessage wraps a buffer and puts it on the global queue; a message handed to
 * paxosDispatchMessage gets its handler by codec, then paxosHandleTLV checks kind and length and
 * picks a second handler by kind, which for real protocol messages runs paxosDriveStep. In the
 * other direction, the inform functions walk a round's proposals and report each version's
 * outcome, and a leader's first round after recovery also settles the start result. The worker's
 * thread state, the start callback and the round flags are changed here under g_paxosMutex.
 */
#include "ballot/paxos_msg_dispatch.h"

#include "ballot/paxos_mem.h"
#include "ballot/paxos_msg_adapter.h"
#include "ballot/paxos_step_driver.h"
#include "ballot/paxos_step_store.h"

namespace {

using Handler = void (*)(PAXOS_ENGINE_INSTANCE_S *, PAXOS_MSG_SERIALIZE_S *, MESSAGE_S *);

// One row of the kind table. The lookup goes by position and does not compare msgCmd, which only
// shows which kind a row belongs to.
struct PAXOS_MSG_DISPATCH_S {
    uint32_t msgCmd;
    Handler handleFunc;
};

// One row of the codec table, also found by position, with codecCmd not compared.
struct PAXOS_MSG_CODEC_DISPATCH_S {
    uint32_t codecCmd;
    Handler handleFunc;
};

// Every kind a member or the instance itself may send is a protocol step: the
// step reads the message with its transport source and the driver applies
// what follows.
void paxosHandleStepKind(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    // The lambda below captures these locals by reference, so it may run only while this call is
    // still on the stack; it must not be stored for later.
    uint16_t src = wrapper->srcNid;
    bool local = wrapper->bLocal;
    uint32_t size = wrapper->size;
    paxosDriveStep(inst, [&](PaxosStep s) { paxosStepMessage(s, src, local, msg, size); });
}

// Indexed by kind - PAXOS_MSG_NULL, so the rows must follow the numeric order of the kinds without
// a gap. A new kind needs its row in the same place, a larger array size and, if it becomes the
// last one, a new upper bound in paxosHandleTLV.
const PAXOS_MSG_DISPATCH_S g_rcvPaxosMsgHandle[18] = {
    {PAXOS_MSG_NULL, paxosHandleNull},
    {PAXOS_MSG_CATCHUP, paxosHandleStepKind},
    {PAXOS_MSG_CATCHUP_ACK, paxosHandleStepKind},
    {PAXOS_MSG_BEGIN, paxosHandleStepKind},
    {PAXOS_MSG_ACCEPT, paxosHandleStepKind},
    {PAXOS_MSG_COMMIT, paxosHandleStepKind},
    {PAXOS_MSG_RECOVERY_COMMIT, paxosHandleStepKind},
    {PAXOS_MSG_COMMIT_ACK, paxosHandleStepKind},
    {PAXOS_MSG_COLLECT, paxosHandleStepKind},
    {PAXOS_MSG_LAST, paxosHandleStepKind},
    {PAXOS_MSG_COP, paxosHandleStepKind},
    {PAXOS_MSG_COP_ACK, paxosHandleStepKind},
    {PAXOS_MSG_ACTIVATE, paxosHandleStepKind},
    {PAXOS_MSG_ACTIVATE_ACK, paxosHandleStepKind},
    {PAXOS_MSG_SELF_START, paxosHandleNull},
    {PAXOS_MSG_TIMEOUT, paxosHandleStepKind},
    {PAXOS_MSG_PSEUDO_ACCEPT, paxosHandleStepKind},
    {PAXOS_MSG_PSEUDO_COMMIT_ACK, paxosHandleStepKind},
};

// Indexed directly by the codec number from the header. Both codecs lead to the same handler, so
// the body is checked and read the same way for either.
const PAXOS_MSG_CODEC_DISPATCH_S g_rcvPaxosMsgCodecHandle[2] = {
    {PAXOS_MSG_SERIALIZE_TLV, paxosHandleTLV},
    {PAXOS_MSG_SERIALIZE_JSON, paxosHandleTLV},
};

}  // namespace

// Takes over data: it ends up either on the global queue, inside a GLOBAL_MSG_CONTENT_S, or
// released with paxosMsgFree on the failure paths. The caller must not touch it after the call in
// either case.
void paxosGetMessage(int32_t paxosInstanceId, void *data, uint32_t size)
{
    if (data == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Data is null or size is zero");
        return;
    }
    // An empty message still has a buffer to give back, unlike the null case above.
    if (size == 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Size is zero.");
        paxosMsgFree(data);
        return;
    }
    auto *g = static_cast<GLOBAL_MSG_CONTENT_S *>(paxosMalloc(sizeof(GLOBAL_MSG_CONTENT_S)));
    if (g == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc failed.");
        paxosMsgFree(data);
        return;
    }
    g->instanceId = paxosInstanceId;
    g->size = size;
    g->data = data;
    // The queue does not own what it holds, so after a failed add both the message and its
    // envelope have to be released here.
    if (paxosQueueAdd(paxosGetGlobalMsgQueue(), g) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Add message to global message queue failed.");
        paxosMsgFree(data);
        paxosFree(g);
        return;
    }
    // Posted only after the add, so a thread woken by the semaphore finds the entry already
    // queued.
    paxosSemPostGlobal();
}

void paxosDispatchMessage(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    // The size must cover a whole header before paxosMsgHeaderRead looks at the buffer; a shorter
    // message is dropped.
    if (msg == nullptr || wrapper == nullptr || wrapper->size < PAXOS_MSG_HEADER_LEN) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch message is not exit.");
        return;
    }
    PAXOS_MSG_SERIALIZE_S h{};
    paxosMsgHeaderRead(msg, &h);
    // Keeps the table index in range, as the codec number comes from the message itself.
    if (h.vorn_msg_codec >= PAXOS_MSG_SERIALIZE_TYPE_BUTT) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch message is not exit.");
        return;
    }
    g_rcvPaxosMsgCodecHandle[h.vorn_msg_codec].handleFunc(inst, msg, wrapper);
}

void paxosHandleTLV(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    // The kind is read only from a non-null message; the placeholder 0 is never used as an index
    // because the null test below returns first.
    uint32_t kind = msg != nullptr ? paxosMsgCommandOf(msg) : 0;
    // Both bounds matter: kind is unsigned, so a value below PAXOS_MSG_NULL would wrap to a huge
    // index in the subtraction further down.
    if (msg == nullptr || kind < PAXOS_MSG_NULL || kind > PAXOS_MSG_PSEUDO_COMMIT_ACK) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch tlv message is not exit.");
        return;
    }
    // The body must be exactly as long as the header says before any reader
    // looks at it.
    if (paxosSerializeMsgSize(msg) != wrapper->size) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch tlv message length mismatch, size=%u.", wrapper->size);
        return;
    }
    // PAXOS_MSG_NULL gives row 0 and PAXOS_MSG_CATCHUP, the second row, gives 1.
    g_rcvPaxosMsgHandle[kind - PAXOS_MSG_NULL].handleFunc(inst, msg, wrapper);
}

void paxosHandleNull(PAXOS_ENGINE_INSTANCE_S *, PAXOS_MSG_SERIALIZE_S *, MESSAGE_S *)
{
    PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg receive bad msg.");
}

void paxosLeaderStartSucceeded(PAXOS_ENGINE_INSTANCE_S *inst)
{
    inst->bIsLeaderRecoveryFinished = true;
    // Taken from ullLastCommitted, so that value must be final before a start is reported as
    // successful.
    inst->ullBatchLastVersion = inst->ullLastCommitted;
    if (inst->bIsNvramMode) {
        paxosMoveStoreLog(inst, PaxosLogMove::TO_NVRAM_AT_START);
    }
}

// Ends a start attempt. A failure takes the worker out of the WORK state, a success runs
// paxosLeaderStartSucceeded, and both then go through the same one-time callback.
void paxosInformStartResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result)
{
    int32_t id = inst->iPaxosInstanceId;
    if (result != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u start fail, into down retCode=%u.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), result);
        pthread_mutex_lock(&g_paxosMutex);
        // Only WORK turns into DOWN; a thread in another state, for instance one already down,
        // keeps it.
        if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK) {
            inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_DOWN;
        }
        pthread_mutex_unlock(&g_paxosMutex);
    } else {
        paxosLeaderStartSucceeded(inst);
    }
    if (isPaxosStartWorkCanPrint(id)) {
        PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: Cluster %u instance %d node %u paxos start resultCode=%u.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), result);
    }
    pthread_mutex_lock(&g_paxosMutex);
    // The callback is copied, cleared and marked as informed under one hold of the mutex, so a
    // second result, from whichever thread, finds nothing left to call. It is cleared even when
    // the flag was already set and the call is skipped.
    PAXOS_INFORM_CALLBACK_S cb = inst->stStartCallback;
    inst->stStartCallback = {};
    if (!inst->bIsInformStartCallback && cb.callback != nullptr) {
        cb.callback(id, result, cb.context);
    }
    inst->bIsInformStartCallback = true;
    pthread_mutex_unlock(&g_paxosMutex);
}

// Reports a finished round to the server, one call per version in list order, then updates the
// instance's state. Any non-zero result is replaced by one of two codes that tell the server
// whether the value may still be committed later.
void paxosLeaderInformConsultResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result)
{
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_BATCH_RECORD_S *rec = inst->stBatchRecord;
    if (rec == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "StBatchRecord is empty.");
        return;
    }
    if (paxosListIsEmpty(rec->stVersionProposalList)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u stVersionProposalList is null.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst));
        return;
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u begin to inform consult result %d,batchNum=%u, state=%d.",
              inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), static_cast<int>(result), rec->uiBatchNum,
              inst->enPaxosState);
    // Once BEGIN went out or the accept log is written, acceptors may hold the
    // value: its outcome is uncertain.
    bool uncertain = inst->bIsAcceptedLogWritten || inst->bIsBeginSent;
    // The original error is not passed on. A failure before BEGIN was sent and before the accept
    // log was written gives PAXOS_NOT_YET_CONSULT, so the value cannot be held by another member;
    // after either event it gives PAXOS_PROPOSAL_UNCOMMITTED.
    uint32_t r = result == 0 ? 0 : (uncertain ? PAXOS_PROPOSAL_UNCOMMITTED : PAXOS_NOT_YET_CONSULT);
    // In this state the round settles a batch left over from before the start, so no local caller
    // is waiting with a context for its versions.
    bool previous = inst->enPaxosState == PAXOS_STATE_UPDATING_PREVIOUS;
    version_t last = 0;
    int32_t ret = 0;
    PAXOS_LIST_ITERATOR_S *vi = paxosListIterator(rec->stVersionProposalList);
    PAXOS_LIST_ITERATOR_S *ci = paxosListIterator(rec->stVersionCallBackList);
    while (paxosIteratorHasNext(vi)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&vi));
        last = vp->version;
        // Leftover values go through the callback that passes ownership of the buffer and get a
        // null context. The callback list is not advanced, since it has no entries that belong to
        // them.
        if (previous) {
            if (inst->stServerCallback.proposeCallbackNeedFree != nullptr) {
                ret = inst->stServerCallback.proposeCallbackNeedFree(id, vp->version, r, vp->value.buffer,
                                                                     vp->value.size, nullptr);
            }
            continue;
        }
        // Both lists advance in step, so the third callback entry belongs to the third proposal.
        // The order in which entries are added to the two lists must therefore stay the same.
        auto *vc = static_cast<VERSION_CALLBACK_S *>(paxosIteratorNext(&ci));
        if (inst->stServerCallback.proposeCallbackNoNeedFree != nullptr) {
            ret = inst->stServerCallback.proposeCallbackNoNeedFree(id, vp->version, r, vp->value.buffer,
                                                                   vp->value.size,
                                                                   vc != nullptr ? vc->asycContext : nullptr);
        }
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u informCallback till version %llu,informRet=%d.",
              inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), (unsigned long long)last, ret);
    // The start was waiting for this leftover batch, so its outcome decides the start as well,
    // using the mapped code r.
    if (previous) {
        paxosInformStartResult(inst, r);
    }
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u paxos consult resultCode=%u.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), r);
        pthread_mutex_lock(&g_paxosMutex);
        // After a failed leftover round paxosInformStartResult has normally moved WORK to DOWN
        // already, and then uiConsultFailureCode is left as it was.
        if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u consult fail,into down,ret=%d.",
                      inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), static_cast<int>(r));
            inst->uiConsultFailureCode = r;
            inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_DOWN;
        }
        pthread_mutex_unlock(&g_paxosMutex);
    }
    pthread_mutex_lock(&g_paxosMutex);
    // Reset only after r was derived from them. If either flag stayed set, an early failure of the
    // next round would be reported as uncertain.
    inst->bIsAcceptedLogWritten = false;
    inst->bIsBeginSent = false;
    pthread_mutex_unlock(&g_paxosMutex);
}

// The acceptor's counterpart: result is passed on unchanged, the context is always null, and each
// buffer goes to the callback that takes ownership.
void paxosAcceptorInformConsultResult(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *list, uint32_t result)
{
    if (paxosListIsEmpty(list)) {
        PAXOS_LOG(DBG_LOG_ERROR, "List is empty.");
        return;
    }
    version_t last = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        last = vp->version;
        if (inst->stServerCallback.proposeCallbackNeedFree != nullptr) {
            inst->stServerCallback.proposeCallbackNeedFree(inst->iPaxosInstanceId, vp->version, result,
                                                           vp->value.buffer, vp->value.size, nullptr);
        }
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u informCallback till version %llu.",
              inst->stNodemapInfo.clusterId, inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)last);
}
