/*
 * Decides from queue lengths and flags alone whether the worker has something to do and whether it
 * first pauses to gather proposals. Both answers share one test for a leader with no round under
 * way.
 */
#include "ballot/worker/paxos_worker_wait.h"

#include "ballot/lib/paxos_queue.h"

namespace {

bool leaderFree(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.role == LEADER && inst->enPaxosState == PAXOS_STATE_ACTIVE;
}

}  // namespace

bool paxosWorkerHasWork(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    if (paxosQueueGetElementNum(inst->messageQueue) > 0 || inst->bShrinkRequested || inst->bReconfRequested ||
        inst->uiFaultRequestNum != 0) {
        return true;
    }
    if (!leaderFree(inst)) {
        return false;
    }
    // Once its flow has begun, a reconfiguration no longer counts here.
    return paxosQueueGetElementNum(inst->proposalQueue) > 0 || inst->stWaitingBatch != nullptr ||
           (inst->bIsReconfiguring && !inst->bIsInReconfigurFlow);
}

bool paxosWorkerGathers(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return leaderFree(inst) && paxosQueueGetElementNum(inst->proposalQueue) > 0;
}
