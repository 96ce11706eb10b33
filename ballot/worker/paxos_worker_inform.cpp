/*
 * Settles an instance when its start has ended and passes the result to the server. A failure
 * turns a working instance down, a success runs the leader's settling step, and both paths then
 * reach the start callback, which is taken, cleared and called under g_paxosMutex.
 */
#include "ballot/worker/paxos_worker_inform.h"

#include "ballot/worker/paxos_step_store.h"

void paxosLeaderStartSucceeded(PAXOS_ENGINE_INSTANCE_S *inst)
{
    inst->bIsLeaderRecoveryFinished = true;
    inst->ullBatchLastVersion = inst->ullLastCommitted;
    if (inst->bIsNvramMode) {
        paxosMoveStoreLog(inst, PaxosLogMove::TO_NVRAM_AT_START);
    }
}

void paxosInformStartResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result)
{
    int32_t id = inst->iPaxosInstanceId;
    if (result != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u start fail, into down retCode=%u.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), result);
        pthread_mutex_lock(&g_paxosMutex);
        // Only WORK becomes DOWN; an instance in another state keeps that state.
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
    PAXOS_INFORM_CALLBACK_S cb = inst->stStartCallback;
    inst->stStartCallback = {};
    // The flag set below stays set even when no callback was registered, so a later call reports
    // nothing.
    if (!inst->bIsInformStartCallback && cb.callback != nullptr) {
        cb.callback(id, result, cb.context);
    }
    inst->bIsInformStartCallback = true;
    pthread_mutex_unlock(&g_paxosMutex);
}
