/*
 * Turns what a protocol step asks for into store writes, sends, timers and server callbacks.
 * paxosDriveStep runs a step through paxosRunStep, which makes each requested write and hands its
 * outcome back to the protocol until no request is left. Then the API's view is taken and the
 * output applied, and messages the node made for itself run as further steps. Writes are
 * dispatched by kind through kWrites to small functions that call the given PaxosStoreOps, so
 * another environment can bring its own store.
 */
#include "ballot/worker/paxos_step_driver.h"

#include <stdlib.h>
#include <string.h>

#include "ballot/lib/paxos_instance_table.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/worker/paxos_leader_consult.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_msg_timeout.h"
#include "ballot/worker/paxos_worker_inform.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// The sender's address is read from the node map in force now, so a map installed by this step's
// writes already counts. A failed send is only logged; nothing here repeats it.
void applySends(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out)
{
    PAXOS_NODE_MSG_INFO_S self = inst->stNodemapInfo.selfInfo->nodeMsgInfo;
    for (PaxosSendOut &s : out.sends) {
        int32_t r = paxosMsgSend(&self, &s.dest, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
        PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u send %u message to node %u result = %d.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), paxosMsgCommandOf(s.bytes.data()), s.nodeId, r);
    }
}

void stopSlot(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t type)
{
    if (inst->uiTimer[type] != 0) {
        paxosStopTimer(inst->uiTimer[type], paxosFreeTimerParam);
        inst->uiTimer[type] = 0;
    }
}

// Commands are carried out in the order of the list, so the last one for a type decides whether
// its slot ends up with a timer.
void applyTimers(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out)
{
    for (const PaxosTimerOut &t : out.timers) {
        uint32_t type = static_cast<uint32_t>(t.type);
        // The type indexes uiTimer, so a value out of range is skipped before it reaches the
        // array.
        if (type >= PAXOS_TIMER_TYPE_NUM) {
            continue;
        }
        // The old timer goes first even when a new one follows. Unlike in paxosArmTimer, a failed
        // start therefore leaves the slot empty, and the failure is logged, not returned.
        stopSlot(inst, type);
        if (t.cmd == PaxosTimerCmd::STOP) {
            continue;
        }
        PAXOS_TIMEOUT_MSG_WRAPPER_S *w = paxosCreateTimeoutMsgFrom(inst, t.rec);
        uint32_t id = w != nullptr ? paxosStartTimer(t.ticks, paxosTimeOutCallback, w,
                                                     sizeof(PAXOS_TIMEOUT_MSG_WRAPPER_S))
                                   : PAXOS_TIMER_INVALID_ID;
        if (id == PAXOS_TIMER_INVALID_ID) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u start timer %u failed.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst), type);
            if (w != nullptr) {
                // No timer took the wrapper, so it is freed here together with its message.
                paxosFreeTimerParam(w, 0);
            }
            continue;
        }
        inst->uiTimer[type] = id;
    }
}

void applyResults(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out)
{
    int32_t id = inst->iPaxosInstanceId;
    const PAXOS_CALLBACK_S &cb = inst->stServerCallback;
    for (PaxosResultOut &r : out.results) {
        switch (r.kind) {
            case PaxosResultKind::PROPOSED:
                // The proposer's buffer goes back with its result, exactly once.
                if (cb.proposeCallbackNoNeedFree != nullptr) {
                    cb.proposeCallbackNoNeedFree(id, r.version, r.result, r.buffer,
                                                 static_cast<uint32_t>(r.value.size()), r.context);
                } else {
                    // With no callback to take the buffer it is released by the C library's free,
                    // whereas the LEARNED copy below comes from paxosMalloc and goes back through
                    // paxosFree.
                    free(r.buffer);
                }
                r.buffer = nullptr;
                break;
            case PaxosResultKind::LEARNED: {
                // An empty value still asks for one byte, so a null result means a failed
                // allocation and not a size of zero. The callback is told the true size, 0.
                void *copy = paxosMalloc(r.value.empty() ? 1 : static_cast<uint32_t>(r.value.size()));
                if (copy == nullptr) {
                    PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc failed.");
                    break;
                }
                memcpy(copy, r.value.data(), r.value.size());
                // The callback takes the copy over, as nothing here frees it afterwards; without a
                // callback it is freed at once.
                if (cb.proposeCallbackNeedFree != nullptr) {
                    cb.proposeCallbackNeedFree(id, r.version, 0, copy, static_cast<uint32_t>(r.value.size()), nullptr);
                } else {
                    paxosFree(copy);
                }
                break;
            }
            case PaxosResultKind::NEED_SYNC:
                PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d. node %u need to snapshot sync.", cid(inst), id,
                          paxosSelfNodeId(inst));
                break;
        }
    }
}

void applyDown(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosOutput &out)
{
    if (!out.down) {
        return;
    }
    pthread_mutex_lock(&g_paxosMutex);
    // Only a working instance goes down: one that is stopped or already down keeps its state and
    // the failure code it has. The check and the change share the mutex because
    // paxosTimeOutCallback reads the state under it.
    if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK) {
        inst->uiConsultFailureCode = out.downCode;
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_DOWN;
    }
    pthread_mutex_unlock(&g_paxosMutex);
}

}  // namespace

// Sends and timers come before the results, so a server callback that takes long delays neither of
// them for this output.
void paxosApplyStepOutput(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out)
{
    applySends(inst, out);
    applyTimers(inst, out);
    applyResults(inst, out);
    paxosApplyStepEnd(inst, out);
}

void paxosApplyStepEnd(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out)
{
    if (out.startDone) {
        paxosInformStartResult(inst, out.startCode);
    }
    if (out.reconfDone) {
        // Called on the worker without the library mutex.
        if (out.eventCallback.callback != nullptr) {
            // The waiting event is answered with 0; reconfCode goes only to the one who asked for
            // the reconfiguration.
            out.eventCallback.callback(inst->iPaxosInstanceId, 0, out.eventCallback.context);
        }
        // The callback is copied out and its slot cleared before the call. Clearing it afterwards
        // would wipe a callback set while the call was running.
        PAXOS_INFORM_CALLBACK_S asker = inst->stReconfCallback;
        inst->stReconfCallback = {};
        if (asker.callback != nullptr) {
            asker.callback(inst->iPaxosInstanceId, out.reconfCode, asker.context);
        }
    }
    // The go-down comes last, so the server has heard the start and reconfiguration results before
    // the state changes to DOWN.
    applyDown(inst, out);
}

namespace {

bool writeLeaderAccept(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &)
{
    return store.leaderWriteAcceptLog(paxosEngineOf(s.inst));
}

bool writeLeaderCommit(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &)
{
    return store.leaderWriteCommitLog(paxosEngineOf(s.inst));
}

bool writeAcceptorAccept(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // A copy of the message is pointed at the batch bytes that req owns. The pointer stays good
    // for the whole write because req outlives this call.
    PAXOS_MSG_OP_BEGIN_S b = req.msg;
    b.tlvBatchBody = req.batch.data();
    b.tlvBatchLen = static_cast<uint32_t>(req.batch.size());
    return store.acceptorWriteAcceptLog(paxosEngineOf(s.inst), &b);
}

bool writeAcceptorCommit(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // The batch length from the message is passed on as the size to record; with zero,
    // paxosWriteDecodedBatch adds up the sizes of the values instead.
    return store.writeBatch(paxosEngineOf(s.inst), req.values.get(), req.msg.tlvBatchLen, PACKET_TYPE_COMMIT_CONFIRM,
                               req.containFirst);
}

bool writeLearnt(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // The COMMIT_LEARN type also makes paxosWriteDecodedBatch set bAcceptCreateNewDb, which the
    // other batch types leave false.
    return store.writeBatch(paxosEngineOf(s.inst), req.values.get(), req.msg.tlvBatchLen, PACKET_TYPE_COMMIT_LEARN,
                               req.containFirst);
}

bool writeEpoch(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // The accepted epoch the instance still holds becomes the last epoch: with 5 held and 7 in the
    // message, the store is given 7 and 5.
    return store.updateEpoch(paxosEngineOf(s.inst), req.msg.uiAcceptedEpoch, s.inst->uiAcceptedEpoch) == 0;
}

// The log into NVRAM (kept on disk if it cannot move), then the epochs.
bool writeSettle(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    if (req.moveToNvram) {
        store.moveLogToNvram(paxosEngineOf(s.inst));
    }
    // The code stays in req, so paxosStepWritten receives the reason as well as the bare failure.
    // Without flushEpoch the code is 0 and the write counts as done.
    req.code = req.flushEpoch ? store.updateEpoch(paxosEngineOf(s.inst), s.inst->uiAcceptedEpoch, s.inst->uiLastEpoch) : 0;
    return req.code == 0;
}

bool writeFirst(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    return store.setFirstCommitted(paxosEngineOf(s.inst), req.first) == 0;
}

bool writeDecided(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    return store.writeBatch(paxosEngineOf(s.inst), req.values.get(), req.msg.tlvBatchLen, PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT,
                               req.containFirst);
}

// What the API reads changes under the library mutex, by the store's
// environment (the node map, the end of a reconfiguration), or is read there
// (an event waiting for the reconfiguration).
bool installMap(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // req keeps the map structure itself; the default installer takes the pointers out of it and
    // leaves it empty.
    store.installMap(s.inst, req.map.get());
    return true;
}

bool endReconf(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &)
{
    // The event's callback lands in the step's output, and paxosApplyStepEnd calls it later, once
    // the mutex is free.
    store.endReconf(s.inst, &s.out->eventCallback);
    return true;
}

bool readEvent(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    req.eventWaiting = store.procEventPending(s.inst);
    return true;
}

// The server's answer, asked at a time-out while it may want resends stopped.
bool askStopRetry(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    // Both answers differ from UNASKED, the value a step is started with, so a no can be told from
    // a question not yet put.
    req.stopRetry = store.needStopRetry(s.inst) ? PaxosStopRetry::STOP : PaxosStopRetry::GO;
    return true;
}

// Ties a kind of write to the function that makes it. Several kinds may share one function, and
// the shared signature is why some writers take a request they do not use.
struct WriteRow {
    PaxosWriteKind kind;
    bool (*write)(PaxosStep, const PaxosStoreOps &, PaxosWriteReq &);
};

// How each write a step asks for is made durable, and each other effect made.
const WriteRow kWrites[] = {
    {PaxosWriteKind::LEADER_ACCEPT, writeLeaderAccept},     {PaxosWriteKind::LEADER_COMMIT, writeLeaderCommit},
    {PaxosWriteKind::SINGLE_COMMIT, writeLeaderCommit},     {PaxosWriteKind::ACCEPTOR_ACCEPT, writeAcceptorAccept},
    {PaxosWriteKind::ACCEPTOR_COMMIT, writeAcceptorCommit}, {PaxosWriteKind::CATCHUP_LEARN, writeLearnt},
    {PaxosWriteKind::ACCEPTOR_EPOCH, writeEpoch},           {PaxosWriteKind::LEADER_EPOCH, writeEpoch},
    {PaxosWriteKind::RECOVERY_ACK_SETTLE, writeSettle},     {PaxosWriteKind::SINGLE_START_EPOCH, writeSettle},
    {PaxosWriteKind::RECOVERY_FIRST, writeFirst},           {PaxosWriteKind::RECOVERY_BATCH, writeDecided},
    {PaxosWriteKind::RECOVERY_EPOCH, writeSettle},           {PaxosWriteKind::SINGLE_START_BATCH, writeDecided},
    {PaxosWriteKind::RECONF_MAP, installMap},               {PaxosWriteKind::ACTIVATE_MAP, installMap},
    {PaxosWriteKind::SHRINK_MAP, installMap},               {PaxosWriteKind::SHRINK_MAP_ROUND, installMap},
    {PaxosWriteKind::SHRINK_MAP_DOWN, installMap},          {PaxosWriteKind::RECONF_END, endReconf},
    {PaxosWriteKind::RECONF_EVENT, readEvent},              {PaxosWriteKind::STOP_RETRY, askStopRetry},
};

bool makeDurable(PaxosStep s, const PaxosStoreOps &store, PaxosWriteReq &req)
{
    for (const WriteRow &r : kWrites) {
        if (r.kind == req.kind) {
            return r.write(s, store, req);
        }
    }
    // A kind without a row is reported as a failed write, so a new kind needs its row in kWrites
    // before a step can use it.
    return false;
}

// The worker's messages that leave before a write: on the wire now, so the
// members' answers are on their way while this node's write is made durable.
void sendNow(PaxosCore *inst, PaxosOutput &out)
{
    applySends(paxosEngineOf(inst), out);
    // Emptied so that paxosApplyStepOutput does not send the same messages a second time.
    out.sends.clear();
}

}  // namespace

void paxosRunStep(PaxosStep s, const PaxosStoreOps &store, const std::function<void(PaxosStep)> &step,
                  PaxosSendFirst sendFirst)
{
    step(s);
    while (s.out->write.kind != PaxosWriteKind::NONE) {
        // The request is moved out and the slot reset first, because paxosStepWritten may place
        // the next request in it. A step that needs three writes in a row thus goes round three
        // times, and the loop ends when the slot is left at NONE.
        PaxosWriteReq req = std::move(s.out->write);
        s.out->write = PaxosWriteReq{};
        if (req.sendsFirst && sendFirst != nullptr) {
            sendFirst(s.inst, *s.out);
        }
        bool ok = makeDurable(s, store, req);
        // The outcome is handed back after a failure too; what follows from it is decided by the
        // protocol, not here.
        paxosStepWritten(s, req, ok);
    }
}

// The API's view is taken once a step and its writes are done, before the
// server hears of what the step decided: a caller answered for a version finds
// it in the versions it reads.
void paxosTakeViewAfterStep(PAXOS_ENGINE_INSTANCE_S *inst)
{
    pthread_mutex_lock(&g_paxosMutex);
    paxosTakeWorkerView(inst);
    pthread_mutex_unlock(&g_paxosMutex);
}

void paxosDriveStep(PAXOS_ENGINE_INSTANCE_S *inst, const std::function<void(PaxosStep)> &step)
{
    std::vector<PaxosLocalOut> locals;
    // Counted once, so the first step and the local steps after it work with the same number.
    const uint32_t instances = paxosProcessTable().count();
    {
        PaxosOutput out;
        paxosRunStep(PaxosStep{inst, &paxosDefaultLogView(), &out, PaxosStopRetry::UNASKED, instances},
                     paxosDefaultStoreOps(), step, sendNow);
        paxosTakeViewAfterStep(inst);
        paxosApplyStepOutput(inst, out);
        // The local messages must be moved out here, since the output ends with this block.
        locals = std::move(out.locals);
    }
    uint16_t self = inst->stNodemapInfo.selfInfo->nodeMsgInfo.Nid;
    // The size is read again on each pass because a handled message may append more. With two
    // messages at first and the first adding one, three are run and the new one comes last. An
    // index is used since push_back may move the elements, which would leave an iterator or
    // reference dangling.
    for (size_t i = 0; i < locals.size(); i++) {
        PaxosOutput out;
        std::vector<uint8_t> bytes = std::move(locals[i].bytes);
        paxosRunStep(
            PaxosStep{inst, &paxosDefaultLogView(), &out, PaxosStopRetry::UNASKED, instances}, paxosDefaultStoreOps(),
            [&](PaxosStep s) { paxosStepMessage(s, self, true, bytes.data(), static_cast<uint32_t>(bytes.size())); },
            sendNow);
        paxosTakeViewAfterStep(inst);
        paxosApplyStepOutput(inst, out);
        for (PaxosLocalOut &l : out.locals) {
            locals.push_back(std::move(l));
        }
    }
}

// Both r and more are set through references inside the steps, so run must have executed the step
// by the time it returns. Each recovery pass is a run of its own, which lets run apply one pass's
// output before the next begins. A nonzero code ends the loop and skips the leader's recovery.
uint32_t paxosRunRoleStart(PAXOS_ENGINE_INSTANCE_S *, const PaxosStepRunner &run)
{
    run([](PaxosStep s) { paxosStepStart(s); });
    uint32_t r = 0;
    bool more = true;
    while (r == 0 && more) {
        run([&](PaxosStep s) { r = paxosStepPrepareRecovery(s, &more); });
    }
    if (r == 0) {
        run([&](PaxosStep s) { r = paxosStepLeaderRecover(s); });
    }
    return r;
}
