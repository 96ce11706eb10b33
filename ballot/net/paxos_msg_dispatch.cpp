/*
 * Brings raw node messages into the library's global queue and, at the other end, routes an
 * instance's queued messages to a handler. paxosGetMessage wraps the bytes and wakes the dispatch
 * thread; paxosDispatchMessage later picks a table row by codec, paxosHandleTLV picks one by kind,
 * and the step kinds end in paxosDriveStep. Both tables are indexed directly, so the range check
 * before each lookup must stay in step with the table's length.
 */
#include "ballot/net/paxos_msg_dispatch.h"

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/worker/paxos_step_driver.h"

namespace {

using Handler = void (*)(PAXOS_ENGINE_INSTANCE_S *, PAXOS_MSG_SERIALIZE_S *, MESSAGE_S *);

struct PAXOS_MSG_DISPATCH_S {
    uint32_t msgCmd;
    Handler handleFunc;
};

struct PAXOS_MSG_CODEC_DISPATCH_S {
    uint32_t codecCmd;
    Handler handleFunc;
};

// Every kind a member or the instance itself may send is a protocol step: the
// step reads the message with its transport source and the driver applies
// what follows.
void paxosHandleStepKind(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    uint16_t src = wrapper->srcNid;
    bool local = wrapper->bLocal;
    uint32_t size = wrapper->size;
    paxosDriveStep(inst, [&](PaxosStep s) { paxosStepMessage(s, src, local, msg, size); });
}

// Looked up by position, kind minus PAXOS_MSG_NULL, and msgCmd is not compared: a kind one above
// PAXOS_MSG_NULL takes row 1. Rows must therefore follow the order of the kinds without a gap.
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

// Indexed by the codec number from the header. Both codecs lead to the same handler, which reads
// the kind itself.
const PAXOS_MSG_CODEC_DISPATCH_S g_rcvPaxosMsgCodecHandle[2] = {
    {PAXOS_MSG_SERIALIZE_TLV, paxosHandleTLV},
    {PAXOS_MSG_SERIALIZE_JSON, paxosHandleTLV},
};

}  // namespace

// Takes over data: it is freed here when a later step fails, and belongs to the queue entry once
// the add succeeds. The caller must not use it after the call in either case.
void paxosGetMessage(int32_t paxosInstanceId, void *data, uint32_t size)
{
    if (data == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Data is null or size is zero");
        return;
    }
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
    if (paxosQueueAdd(paxosGetGlobalMsgQueue(), g) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Add message to global message queue failed.");
        paxosMsgFree(data);
        paxosFree(g);
        return;
    }
    // Posted after the add and once per entry, because the dispatch thread fetches one entry per
    // wake; a wake before the add could find the queue empty.
    paxosSemPostGlobal();
}

void paxosDispatchMessage(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    // The length test has to precede the header read, which needs PAXOS_MSG_HEADER_LEN bytes to be
    // there.
    if (msg == nullptr || wrapper == nullptr || wrapper->size < PAXOS_MSG_HEADER_LEN) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch message is not exit.");
        return;
    }
    PAXOS_MSG_SERIALIZE_S h{};
    paxosMsgHeaderRead(msg, &h);
    if (h.vorn_msg_codec >= PAXOS_MSG_SERIALIZE_TYPE_BUTT) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos: dispatch message is not exit.");
        return;
    }
    g_rcvPaxosMsgCodecHandle[h.vorn_msg_codec].handleFunc(inst, msg, wrapper);
}

void paxosHandleTLV(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper)
{
    uint32_t kind = msg != nullptr ? paxosMsgCommandOf(msg) : 0;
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
    g_rcvPaxosMsgHandle[kind - PAXOS_MSG_NULL].handleFunc(inst, msg, wrapper);
}

void paxosHandleNull(PAXOS_ENGINE_INSTANCE_S *, PAXOS_MSG_SERIALIZE_S *, MESSAGE_S *)
{
    PAXOS_LOG(DBG_LOG_ERROR, "Paxos msg receive bad msg.");
}
