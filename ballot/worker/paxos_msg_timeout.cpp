/*
 * Builds time-out messages, arms timers with them and moves them to the instance's queue when they
 * fire. paxosArmTimer packs a snapshot of the protocol state into a wrapper, which travels as the
 * timer's parameter. When the timer fires, paxosTimeOutCallback finds the instance by id under
 * g_paxosMutex, queues the message and wakes the worker. A timer stopped earlier has its wrapper
 * and message freed by paxosFreeTimerParam.
 */
#include "ballot/worker/paxos_msg_timeout.h"

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/worker/paxos_mem_driver.h"

PAXOS_TIMEOUT_MSG_WRAPPER_S *paxosCreateTimeoutMsg(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_TIMER_TYPE_E timerIndex)
{
    PAXOS_MSG_OP_TIMEOUT_S t{inst->ullLastCommitted, inst->uiAcceptedEpoch, inst->uiTimes, inst->enPaxosSubState,
                             timerIndex};
    return paxosCreateTimeoutMsgFrom(inst, t);
}

PAXOS_TIMEOUT_MSG_WRAPPER_S *paxosCreateTimeoutMsgFrom(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_MSG_OP_TIMEOUT_S &rec)
{
    PAXOS_MSG_OP_TIMEOUT_S t = rec;
    PAXOS_MSG_SERIALIZE_S *msg = paxosSerializeMsgMalloc(inst, PAXOS_MSG_TIMEOUT, &t);
    if (msg == nullptr) {
        return nullptr;
    }
    auto *m = static_cast<MESSAGE_S *>(paxosMalloc(sizeof(MESSAGE_S)));
    auto *w = static_cast<PAXOS_TIMEOUT_MSG_WRAPPER_S *>(paxosMalloc(sizeof(PAXOS_TIMEOUT_MSG_WRAPPER_S)));
    if (m == nullptr || w == nullptr) {
        paxosFree(m);
        paxosFree(w);
        paxosSerializeMsgFree(msg);
        return nullptr;
    }
    m->buffer = msg;
    m->size = paxosSerializeMsgSize(msg);
    m->bLocal = true;
    w->stMessage = m;
    // The id is kept, not the instance pointer: the callback looks it up again, so an instance
    // that is gone by then is found missing instead of being touched.
    w->iPaxosInstanceId = inst->iPaxosInstanceId;
    return w;
}

void paxosTimeOutCallback(void *param, uint32_t)
{
    auto *w = static_cast<PAXOS_TIMEOUT_MSG_WRAPPER_S *>(param);
    if (w == nullptr) {
        return;
    }
    MESSAGE_S *m = w->stMessage;
    // Message and wrapper part before the message is queued: from then on the worker may free it,
    // and the wrapper must not still point to it.
    w->stMessage = nullptr;
    int32_t added = -1;
    pthread_mutex_lock(&g_paxosMutex);
    PAXOS_ENGINE_INSTANCE_S *inst = paxosGetEngineInstance(w->iPaxosInstanceId);
    // A parked worker gets its time-outs when it resumes; a stopped or down
    // one never handles them.
    if (inst != nullptr && inst->messageQueue != nullptr &&
        inst->enHandleMessageThreadState != PAXOS_THREAD_STATE_STOP &&
        inst->enHandleMessageThreadState != PAXOS_THREAD_STATE_DOWN) {
        added = paxosQueueAdd(inst->messageQueue, m);
        if (added == 0) {
            paxosWakeWorker(inst);
        }
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (added == 0) {
        paxosFree(w);
        return;
    }
    if (added == PAXOS_ERROR_QUEUE_FULL && !paxosGetTimerExitFlag()) {
        // The instance's queue is full: the same time-out tries again one tick
        // later, so the timer thread never waits and every other timer runs.
        PAXOS_LOG(DBG_LOG_DEBUG, "Instance %d message queue is full.", w->iPaxosInstanceId);
        // The wrapper is made whole again for the retry, so that stopping the timer would free
        // both parts.
        w->stMessage = m;
        if (paxosStartTimer(1, paxosTimeOutCallback, w, sizeof(PAXOS_TIMEOUT_MSG_WRAPPER_S)) != PAXOS_TIMER_INVALID_ID) {
            return;
        }
        w->stMessage = nullptr;
    }
    paxosFreeMessageInQueue(m);
    paxosFree(w);
}

uint32_t paxosArmTimer(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_TIMER_TYPE_E timerIndex, int64_t ticks)
{
    PAXOS_TIMEOUT_MSG_WRAPPER_S *w = paxosCreateTimeoutMsg(inst, timerIndex);
    if (w == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    uint32_t id = paxosStartTimer(ticks, paxosTimeOutCallback, w, sizeof(PAXOS_TIMEOUT_MSG_WRAPPER_S));
    if (id == PAXOS_TIMER_INVALID_ID) {
        paxosFreeTimerParam(w, 0);
        return PAXOS_TIMER_ERROR;
    }
    // The new timer is already running when the old one is stopped, so a failure above leaves the
    // slot's earlier timer in force.
    if (inst->uiTimer[timerIndex] != 0) {
        paxosStopTimer(inst->uiTimer[timerIndex], paxosFreeTimerParam);
    }
    inst->uiTimer[timerIndex] = id;
    return 0;
}
