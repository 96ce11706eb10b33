// The worker's side of proposals: the values waiting at a free leader handed
// to the propose step (which forms the batch), and values handed back to the
// server when they can no longer be decided.
#include "ballot/worker/paxos_instance_manage_worker.h"

#include <vector>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/worker/paxos_step_driver.h"

// ---- Handing values back ----

static void handBack(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t num, uint32_t result)
{
    if (rec == nullptr) {
        return;
    }
    PROPOSE_CALLBACK cb = inst->stServerCallback.proposeCallbackNoNeedFree;
    PAXOS_LIST_ITERATOR_S *vi = paxosListIterator(rec->stVersionProposalList);
    PAXOS_LIST_ITERATOR_S *ci = paxosListIterator(rec->stVersionCallBackList);
    for (uint32_t i = 0; i < num && paxosIteratorHasNext(vi); i++) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&vi));
        if (!paxosIteratorHasNext(ci)) {
            // No caller waits for it (a batch recovery found in the log): the
            // value is the batch's own, and goes with it.
            paxosFree(vp->value.buffer);
            vp->value.buffer = nullptr;
            continue;
        }
        auto *vc = static_cast<VERSION_CALLBACK_S *>(paxosIteratorNext(&ci));
        if (cb != nullptr) {
            cb(inst->iPaxosInstanceId, PAXOS_VERSION_NONE, result, vp->value.buffer, vp->value.size, vc->asycContext);
        }
    }
}

void paxosBatchRemovedProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum)
{
    handBack(inst, rec, removedNum, PAXOS_NOT_YET_CONSULT);
}

void paxosConsultingProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum)
{
    bool uncertain = inst->bIsAcceptedLogWritten || inst->bIsBeginSent;
    handBack(inst, rec, removedNum, uncertain ? PAXOS_PROPOSAL_UNCOMMITTED : PAXOS_NOT_YET_CONSULT);
}

// ---- Batching ----

static int32_t paxosFreeQueueRemovedProposalStruct(void *data, void *counter)
{
    if (data == nullptr || counter == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Args is null.");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    paxosFree(data);
    (*static_cast<uint32_t *>(counter))++;
    return 0;
}

// Collects the front of the proposal queue without taking anything out.
static int32_t paxosPeekOneProposal(void *data, void *param)
{
    static_cast<std::vector<PAXOS_PROPOSAL_S *> *>(param)->push_back(static_cast<PAXOS_PROPOSAL_S *>(data));
    return 0;
}

void paxosWorkerGoDown(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t code, const char *line)
{
    pthread_mutex_lock(&g_paxosMutex);
    if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK) {
        PAXOS_LOG(DBG_LOG_ERROR, "%s", line);
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_DOWN;
        inst->uiConsultFailureCode = code;
    }
    pthread_mutex_unlock(&g_paxosMutex);
}

// The values waiting at a free leader go to the propose step, which forms the
// batch; the queue lets go of the ones it took only then, so a failure leaves
// every value to be handed back once.
void paxosWorkerTakeProposals(PAXOS_ENGINE_INSTANCE_S *inst)
{
    if (inst->stNodemapInfo.role != LEADER || inst->enPaxosState != PAXOS_STATE_ACTIVE) {
        return;
    }
    std::vector<PAXOS_PROPOSAL_S *> waiting;
    // More than a batch can take: the step stops at its bounds.
    if (paxosQueueGetElems(inst->proposalQueue, PAXOS_BATCH_MAX_VALUES + 2, paxosPeekOneProposal, &waiting) != 0) {
        paxosWorkerGoDown(inst, PAXOS_ERROR_MALLOC_FAILED, "Paxos batch proposal failed.");
        return;
    }
    if (waiting.empty() && inst->stWaitingBatch == nullptr && !inst->bIsReconfiguring) {
        return;
    }
    uint32_t taken = 0;
    paxosDriveStep(inst, [&](PaxosStep s) { paxosStepPropose(s, waiting, &taken); });
    if (taken == 0) {
        return;
    }
    uint32_t removed = 0;
    int32_t r = paxosQueueRemoveElems(inst->proposalQueue, taken, paxosFreeQueueRemovedProposalStruct, &removed);
    if (r != 0 || removed != taken) {
        paxosWorkerGoDown(inst, PAXOS_ERROR_BATCH_GET_PROPOSAL, "Paxos rm pl from pl queue failed.");
    }
}
