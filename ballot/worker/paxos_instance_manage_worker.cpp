// The instance's worker thread: one loop over its state that hands the
// API's requests, waiting values and received messages to the protocol steps,
// and sleeps when none waits.
#include "ballot/worker/paxos_instance_manage_worker.h"

#include <vector>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_reconf_mem.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/net/paxos_msg_dispatch.h"
#include "ballot/worker/paxos_leader_batch_pause.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_step_driver.h"
#include "ballot/worker/paxos_worker_inform.h"
#include "ballot/worker/paxos_worker_wait.h"
#include "outside/nodefabric/archive.h"

// ---- Messages ----

void paxosThreadHandleMessage(PAXOS_ENGINE_INSTANCE_S *inst)
{
    auto *m = static_cast<MESSAGE_S *>(paxosQueueFetch(inst->messageQueue));
    if (m == nullptr) {
        return;
    }
    inst->archiveObj = nullptr;
    paxosDispatchMessage(inst, static_cast<PAXOS_MSG_SERIALIZE_S *>(m->buffer), m);
    if (inst->archiveObj != nullptr) {
        freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(inst->archiveObj));
        inst->archiveObj = nullptr;
    }
    paxosFreeMessageInQueue(m);
}

// A shrink the API accepted: the worker applies it as a protocol step.
void paxosTakeShrinkRequest(PAXOS_ENGINE_INSTANCE_S *inst)
{
    std::vector<uint32_t> ids;
    uint32_t leader = 0;
    pthread_mutex_lock(&g_paxosMutex);
    if (inst->bShrinkRequested) {
        inst->bShrinkRequested = false;
        ids.assign(inst->uiShrinkRequestIds, inst->uiShrinkRequestIds + inst->uiShrinkRequestNum);
        leader = inst->uiShrinkRequestLeader;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (ids.empty()) {
        return;
    }
    int32_t r = 0;
    paxosDriveStep(inst, [&](PaxosStep s) { r = paxosStepShrink(s, ids, leader); });
    if (r != 0 || !inst->bIsShrinking) {
        // Refused, or nothing left to wait for.
        pthread_mutex_lock(&g_paxosMutex);
        inst->bShrinkPending = inst->bIsShrinking;
        pthread_mutex_unlock(&g_paxosMutex);
    }
}

// A reconfiguration the API accepted: the leader's step takes a copy of its
// map (the API's stays for the dispatch until the change ends).
void paxosTakeReconfRequest(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run)
{
    PAXOS_NODEMAP_S next{};
    uint32_t r = 0;
    pthread_mutex_lock(&g_paxosMutex);
    bool asked = inst->bReconfRequested;
    if (asked) {
        inst->bReconfRequested = false;
        r = paxosNodemapOf(inst->stReconfMap, &next);
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (!asked) {
        return;
    }
    if (r == 0) {
        run([&next](PaxosStep s) { paxosStepAskReconf(s, &next); });
        return;
    }
    // Nothing of the change began: it ends with the failure, an output of
    // the driver's own applied as a step's.
    run([inst, r](PaxosStep s) {
        pthread_mutex_lock(&g_paxosMutex);
        paxosEndReconfRequest(inst, &s.out->eventCallback);
        pthread_mutex_unlock(&g_paxosMutex);
        s.out->reconfDone = true;
        s.out->reconfCode = r;
    });
}

// Members reported failed during a shrink: each asks the round for a re-count.
void paxosTakeFaultRequests(PAXOS_ENGINE_INSTANCE_S *inst)
{
    std::vector<uint32_t> failed;
    pthread_mutex_lock(&g_paxosMutex);
    failed.assign(inst->uiFaultRequestIds, inst->uiFaultRequestIds + inst->uiFaultRequestNum);
    inst->uiFaultRequestNum = 0;
    pthread_mutex_unlock(&g_paxosMutex);
    for (uint32_t nodeId : failed) {
        paxosDriveStep(inst, [nodeId](PaxosStep s) { paxosStepNodeFault(s, nodeId); });
    }
}

void paxosThreadWaitCheck(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // A waker sets the flag back and posts once; work queued before the flag
    // drops is seen here, so no wake-up is lost.
    pthread_mutex_lock(&g_paxosMutex);
    bool sleep = !paxosWorkerHasWork(inst) && inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK;
    if (sleep) {
        inst->mainThreadWorkHandleFlag = 0;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (!sleep) {
        return;
    }
    paxosSemWait(&inst->stSemaphoreThread);
    if (paxosWorkerGathers(inst)) {
        paxosGatherPause();
    }
}

// ---- The loop ----

void *paxosHandleMessageThreadRun(void *args)
{
    auto *inst = static_cast<PAXOS_ENGINE_INSTANCE_S *>(args);
    PAXOS_LOG(DBG_LOG_INFO, "Instance id = %d", inst->iPaxosInstanceId);
    const PaxosStepRunner drive = [inst](const std::function<void(PaxosStep)> &step) { paxosDriveStep(inst, step); };
    uint32_t startCode = paxosWorkerOpen(inst);
    bool bThreadHungExecOnce = false;
    // A worker parked before its role initialisation runs it when it resumes,
    // so its start result is always delivered.
    bool bRoleInitDone = startCode != 0;
    for (;;) {
        PAXOS_THREAD_STATE_E st;
        pthread_mutex_lock(&g_paxosMutex);
        st = inst->enHandleMessageThreadState;
        pthread_mutex_unlock(&g_paxosMutex);
        switch (st) {
            case PAXOS_THREAD_STATE_STOP:
                if (!bRoleInitDone) {
                    paxosInformPendingStart(inst, PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP);
                }
                paxosActionAfterThreadStop(inst);
                return nullptr;
            case PAXOS_THREAD_STATE_START:
                bThreadHungExecOnce = false;
                paxosStartInstance(inst, &bRoleInitDone, drive);
                break;
            case PAXOS_THREAD_STATE_WORK:
                bThreadHungExecOnce = false;
                if (!bRoleInitDone) {
                    bRoleInitDone = true;
                    paxosInitByRole(inst, drive);
                    break;
                }
                paxosThreadWaitCheck(inst);
                paxosTakeShrinkRequest(inst);
                paxosTakeReconfRequest(inst, drive);
                paxosTakeFaultRequests(inst);
                paxosWorkerTakeProposals(inst);
                paxosThreadHandleMessage(inst);
                break;
            case PAXOS_THREAD_STATE_DOWN:
                paxosActionAfterThreadDown(inst);
                paxosSleepMs(10);
                break;
            case PAXOS_THREAD_STATE_HUNG:
                paxosThreadHungCallback(inst, &bThreadHungExecOnce);
                paxosSemWait(&inst->stSemaphoreThread);
                paxosNvramDiskSwitch(inst, &bThreadHungExecOnce);
                break;
            default:
                paxosSleepMs(10);
                break;
        }
    }
}
