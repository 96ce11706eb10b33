/*
 * Releases what queues, timers and an instance hold, each piece through the call that matches its
 * origin: paxosFree for memory allocated here, paxosMsgFree for buffers that came from the message
 * library. The functions for single elements are handed as callbacks to paxosQueueClear and
 * paxosStopTimer, and paxosClearUsedMemory uses them together to empty one instance.
 */
#include "ballot/worker/paxos_mem_driver.h"

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"

void paxosFreeProposalInQueue(void *data)
{
    if (data == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Args is legal.");
        return;
    }
    paxosFree(data);
}

void paxosReleaseMessageBuffer(void *buffer, bool bLocal)
{
    if (buffer == nullptr) {
        return;
    }
    if (bLocal) {
        paxosFree(buffer);
    } else {
        paxosMsgFree(buffer);
    }
}

void paxosFreeMessageInQueue(void *data)
{
    if (data == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Data msg is null");
        return;
    }
    auto *m = static_cast<MESSAGE_S *>(data);
    paxosReleaseMessageBuffer(m->buffer, m->bLocal);
    paxosFree(m);
}

void paxosFreeGlobalMsgInQueue(void *data)
{
    if (data == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Data msg is null");
        return;
    }
    auto *g = static_cast<GLOBAL_MSG_CONTENT_S *>(data);
    paxosMsgFree(g->data);
    paxosFree(g);
}

void paxosFreeTimerParam(void *pParam, uint32_t)
{
    if (pParam == nullptr) {
        return;
    }
    auto *w = static_cast<PAXOS_TIMEOUT_MSG_WRAPPER_S *>(pParam);
    // stMessage is null once paxosTimeOutCallback has taken the message out. A time-out message is
    // built here, so its buffer goes to paxosFree without asking bLocal.
    if (w->stMessage != nullptr) {
        paxosFree(w->stMessage->buffer);
        paxosFree(w->stMessage);
    }
    paxosFree(w);
}

void paxosClearUsedMemory(PAXOS_ENGINE_INSTANCE_S *inst)
{
    for (uint32_t &t : inst->uiTimer) {
        if (t != 0) {
            paxosStopTimer(t, paxosFreeTimerParam);
            // Zero marks a slot without a timer, so a second call does not stop the same id again.
            t = 0;
        }
    }
    if (inst->messageQueue != nullptr) {
        paxosQueueClear(inst->messageQueue, paxosFreeMessageInQueue);
    }
    if (inst->stNodemapInfo.role == LEADER && inst->proposalQueue != nullptr) {
        paxosQueueClear(inst->proposalQueue, paxosFreeProposalInQueue);
    }
    paxosFreeConsultUsedMemory(inst);
}
