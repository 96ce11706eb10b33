// The worker's life cycle: opening the store, the start in the instance's
// role, going down, stopping and parking (with the NVRAM/disk switches).
#include "ballot/worker/paxos_instance_manage_worker.h"

#include <string.h>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/logfile/paxos_io_error.h"
#include "ballot/worker/paxos_leader_consult.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_step_driver.h"
#include "ballot/worker/paxos_step_store.h"
#include "ballot/worker/paxos_worker_inform.h"

// ---- Failure and stop ----

static void paxosHandleMessageThreadDown(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    // Values under consult go back first, before the frees below, since the hand-back still reads
    // the record's lists. Their result is PAXOS_PROPOSAL_UNCOMMITTED once the accepted log is
    // written or the begin is sent, because the value may yet be decided; before that it is
    // PAXOS_NOT_YET_CONSULT.
    if (inst->stBatchRecord != nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u begin callback of consulting proposals.", cid(inst), id,
                  paxosSelfNodeId(inst));
        paxosConsultingProposalFailure(inst, inst->stBatchRecord, inst->stBatchRecord->uiBatchNum);
    }
    paxosFreeConsultUsedMemory(inst);
    paxosFreeRecoveryUsedMemory(inst);
    // A slot of 0 means no timer is armed. Zeroing each stopped slot keeps a later pass from
    // stopping the same timer id again.
    for (uint32_t &t : inst->uiTimer) {
        if (t != 0) {
            paxosStopTimer(t, paxosFreeTimerParam);
            t = 0;
        }
    }
    // An acceptor ends here. Handing back waiting values and answering a reconfiguration, below,
    // is done for the other roles.
    if (inst->stNodemapInfo.role == ACCEPTOR) {
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start walk batch queue.size=%d.", cid(inst),
              id, paxosSelfNodeId(inst), inst->stWaitingBatch != nullptr ? 1 : 0);
    // paxosWorkerTakeProposals has already removed these values from the proposal queue, so the
    // loop below cannot hand them back a second time. None of them was put to consult, hence the
    // certain PAXOS_NOT_YET_CONSULT. Batch before queue also keeps the callbacks in proposal
    // order.
    if (inst->stWaitingBatch != nullptr) {
        paxosBatchRemovedProposalFailure(inst, inst->stWaitingBatch, inst->stWaitingBatch->uiBatchNum);
        paxosFreeBatchRecordValue(inst->stWaitingBatch);
        inst->stWaitingBatch = nullptr;
    }
    // An instance driven without the API's queues (the simulator's) holds its
    // waiting values itself.
    PAXOS_PROPOSAL_S *p = nullptr;
    while (inst->proposalQueue != nullptr &&
           (p = static_cast<PAXOS_PROPOSAL_S *>(paxosQueueFetch(inst->proposalQueue))) != nullptr) {
        if (inst->stServerCallback.proposeCallbackNoNeedFree != nullptr) {
            inst->stServerCallback.proposeCallbackNoNeedFree(id, PAXOS_VERSION_NONE, PAXOS_NOT_YET_CONSULT,
                                                             p->value.buffer, p->value.size, p->asycContext);
        }
        // This frees the queue's element; the value's buffer has gone to the callback as it was
        // proposed.
        paxosFree(p);
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread end clear queue.", cid(inst), id,
              paxosSelfNodeId(inst));
    inst->bIsReconfiguring = false;
    inst->bIsInReconfigurFlow = false;
    pthread_mutex_lock(&g_paxosMutex);
    // Read before the request is ended, so that the decision to answer the asker rests on the
    // state the API left.
    bool asked = inst->bReconfPending;
    paxosEndReconfRequest(inst, nullptr);
    // The callback is moved out of the record under the mutex and called after the unlock, so the
    // server's code does not run with g_paxosMutex held and the slot cannot be answered twice.
    PAXOS_INFORM_CALLBACK_S asker = inst->stReconfCallback;
    inst->stReconfCallback = {};
    pthread_mutex_unlock(&g_paxosMutex);
    if (asked) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u invoke reconf callback.", cid(inst), id,
                  paxosSelfNodeId(inst));
        if (asker.callback != nullptr) {
            asker.callback(id, PAXOS_ERROR_RECONF_THREAD_DOWN, asker.context);
        }
    }
}

// A failure that came from a log-file write is logged with its cause, next
// to the failure it explains.
void paxosLogStoreFailureCause(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // The error is kept per instance and paxosDelayStartDb clears it at each open, so 0 means that
    // no log-file error has been recorded since then and there is no cause to add.
    int err = paxosIoLastError(inst->iPaxosInstanceId);
    if (err == 0) {
        return;
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u log store write failed: %s%s", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), strerror(err),
              err == ENOSPC ? " (the log disk is full)." : ".");
}

// Handles a worker that has gone down. The values are handed back first and the server hears of
// the failure after that, so by the time paxosConsultFailure runs the queued proposals have been
// answered.
void paxosActionAfterThreadDown(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // The flag makes this happen once per run: paxosWorkerBeginRun clears it, and
    // paxosActionAfterThreadStop tests the same flag, so a stop after a failure does not hand
    // values back again. A failure before recovery has finished is not reported through this
    // callback.
    if (inst->bIsLeaderRecoveryFinished && !inst->bIsMainThreadDownInform) {
        inst->bIsMainThreadDownInform = true;
        // The server must not be given 0 as the code of a failure, so an unset code becomes 1.
        if (inst->uiConsultFailureCode == 0) {
            inst->uiConsultFailureCode = 1;
        }
        paxosHandleMessageThreadDown(inst);
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u consult failure cb,err=%u", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->uiConsultFailureCode);
        paxosLogStoreFailureCause(inst);
        if (inst->stServerCallback.paxosConsultFailure != nullptr) {
            inst->stServerCallback.paxosConsultFailure(inst->iPaxosInstanceId, inst->uiConsultFailureCode);
        }
    }
    // Outside the condition on purpose: messages that arrive after the failure was reported are
    // dropped on each later call too.
    paxosQueueClear(inst->messageQueue, paxosFreeMessageInQueue);
}

// Ends a run in a fixed order: a start still owed is answered, values are handed back, the store
// is closed, bIsStop is set, and the stop callback comes last. A server thus gets its start result
// before its stop result.
void paxosActionAfterThreadStop(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread enter stop state.", cid(inst), id,
              paxosSelfNodeId(inst));
    // A leader stopped in the middle of recovery still owes its caller a start result;
    // bIsInformStartCallback tells whether it was already given.
    if (inst->stNodemapInfo.role == LEADER && inst->enPaxosState == PAXOS_STATE_RECOVERING &&
        !inst->bIsInformStartCallback) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %u recovering aborted by stop, starting interupt.", cid(inst),
                  static_cast<uint32_t>(id));
        paxosInformStartResult(inst, PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP);
    }
    // Skipped when the down path has already handed everything back, or when paxosWorkerOpen set
    // the flag because the store did not open.
    if (!inst->bIsMainThreadDownInform) {
        inst->bIsMainThreadDownInform = true;
        paxosHandleMessageThreadDown(inst);
    }
    if (inst->messageQueue != nullptr) {
        paxosQueueClear(inst->messageQueue, paxosFreeMessageInQueue);
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start to close db.", cid(inst), id,
              paxosSelfNodeId(inst));
    {
        // The exclusive hold waits for log readers to leave before the store closes. The inner
        // block must end before bIsStop is set, because the guard's destructor still uses the
        // instance.
        PaxosStoreWriteGuard guard(inst);
        paxosDBClose(id);
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start to set stop flag.", cid(inst), id,
              paxosSelfNodeId(inst));
    // Once bIsStop is set the server may destroy the instance at any moment
    // (paxosDestroy only waits for the flag): what the rest needs is copied first.
    uint32_t clusterId = cid(inst);
    uint32_t self = paxosSelfNodeId(inst);
    PAXOS_INFORM_CALLBACK_S stop{};
    pthread_mutex_lock(&g_paxosMutex);
    // The callback is taken in the same hold of the mutex that sets bIsStop, so whoever sees the
    // flag finds the slot already emptied.
    stop = inst->stStopCallback;
    inst->stStopCallback = {};
    inst->bIsStop = true;
    pthread_mutex_unlock(&g_paxosMutex);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start to invoke callback.", clusterId, id,
              self);
    if (stop.callback != nullptr) {
        stop.callback(id, 0, stop.context);
    }
}

// ---- Start by role ----

// The start of a run as the API makes it, g_paxosMutex held: the protocol
// state is the reset step's, over the snapshot the server reports; the
// worker's record is cleared of the last run; the store learns a new run
// begins. 0, or 116 when the server cannot say its snapshot.
int32_t paxosWorkerBeginRun(PAXOS_ENGINE_INSTANCE_S *inst, INFORM_CALLBACK callback, void *context)
{
    // This check precedes every change, so a failed start leaves the instance as it was. A missing
    // getSnapshotVersion counts as a failure, like a nonzero return.
    version_t snapshot = 0;
    if (inst->stServerCallback.getSnapshotVersion == nullptr ||
        inst->stServerCallback.getSnapshotVersion(inst->iPaxosInstanceId, &snapshot) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u get snapshotVersion failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_GET_SNAPSHOTVERSION_FAILED;
    }
    PaxosOutput none;
    // The reset step is called directly and its output dropped, so the view the API reads has to
    // be renewed by hand on the next line; otherwise it would still show the last run's positions.
    paxosStepReset(PaxosStep{inst, &paxosDefaultLogView(), &none}, snapshot);
    paxosTakeWorkerView(inst);
    paxosDBNewRun(inst->iPaxosInstanceId);
    inst->stStartCallback = {callback, context};
    // paxosStartInstance acts on this state alone. The caller's hold of g_paxosMutex keeps the
    // worker from seeing START before the rest of the record is reset.
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_START;
    inst->mainThreadWorkHandleFlag = 1;
    inst->bIsProcEvent = inst->bIsMainThreadDownInform = false;
    inst->bIsNvramToDisk = inst->bIsDiskToNvram = false;
    inst->stStopCallback = {};
    // A shrink or fault report the last run never took is not this run's.
    inst->bShrinkPending = inst->bShrinkRequested = false;
    inst->uiFaultRequestNum = 0;
    inst->bIsStop = false;
    return 0;
}

// The worker's first act in a run: its store opened and read. A store that
// does not open stops the run and answers the start with its code.
uint32_t paxosWorkerOpen(PAXOS_ENGINE_INSTANCE_S *inst)
{
    uint32_t startCode = paxosDelayStartDb(inst);
    if (startCode != 0) {
        paxosLogStoreFailureCause(inst);
        pthread_mutex_lock(&g_paxosMutex);
        // With the state no longer START, paxosStartInstance will not go on to the role's start
        // over a store that did not open.
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_STOP;
        pthread_mutex_unlock(&g_paxosMutex);
        paxosFreeRecoveryUsedMemory(inst);
        paxosInformStartResult(inst, startCode);
        // The store never opened: nothing was started that a stop must undo.
        inst->bIsMainThreadDownInform = true;
    }
    return startCode;
}

// Answers the start here when it fails. On 0 this method answers nothing, since recovery can still
// be running after it returns; a stop in that time is answered by paxosActionAfterThreadStop.
static uint32_t paxosLeaderInit(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run)
{
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u init.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst));
    // paxosWorkerBeginRun leaves this code alone, so without the reset a failure in this run could
    // be reported with the last run's code.
    inst->uiConsultFailureCode = 0;
    uint32_t r = paxosRunRoleStart(inst, run);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR,
                  inst->stNodemapInfo.totalNodeNum == 1
                      ? "Cluster %u instance %d node %u single node recovery failed,resultCode=%u."
                      : "Cluster %u instance %d node %u recovery process failed,resultCode=%u",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), r);
        paxosFreeRecoveryUsedMemory(inst);
        paxosInformStartResult(inst, r);
    }
    return r;
}

// Unlike the leader, an acceptor is answered at once, with success or failure alike.
static uint32_t paxosAcceptorInit(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run)
{
    paxosClearUsedMemory(inst);
    uint32_t r = paxosRunRoleStart(inst, run);
    PAXOS_INFORM_CALLBACK_S cb{};
    pthread_mutex_lock(&g_paxosMutex);
    // Emptying the slot while taking it is what prevents a second answer: this path does not set
    // bIsInformStartCallback, so a later paxosInformPendingStart would find no callback to call.
    cb = inst->stStartCallback;
    inst->stStartCallback = {};
    pthread_mutex_unlock(&g_paxosMutex);
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, r, cb.context);
    }
    return r;
}

// Any role other than LEADER takes the acceptor's start.
uint32_t paxosInitByRole(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run)
{
    return inst->stNodemapInfo.role == LEADER ? paxosLeaderInit(inst, run) : paxosAcceptorInit(inst, run);
}

// Moves a run from START to WORK. The return value 0 means either a successful start or that the
// state was not START; bRoleInitDone is set in the first case and tells the two apart.
uint32_t paxosStartInstance(PAXOS_ENGINE_INSTANCE_S *inst, bool *bRoleInitDone, const PaxosStepRunner &run)
{
    pthread_mutex_lock(&g_paxosMutex);
    // Test and change share one hold of the mutex, so a stop or park requested meanwhile is not
    // overwritten with WORK. The role's start then runs unlocked, since it takes the mutex itself.
    if (inst->enHandleMessageThreadState != PAXOS_THREAD_STATE_START) {
        pthread_mutex_unlock(&g_paxosMutex);
        return 0;
    }
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_WORK;
    pthread_mutex_unlock(&g_paxosMutex);
    *bRoleInitDone = true;
    return paxosInitByRole(inst, run);
}

// A start that never reached its role initialisation (stopped or parked while
// starting) still answers its caller, who waits for the result.
void paxosInformPendingStart(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result)
{
    PAXOS_INFORM_CALLBACK_S cb{};
    pthread_mutex_lock(&g_paxosMutex);
    // The flag is tested and set in one hold, so one caller at most gets the callback; if the
    // result was already given, cb stays empty and nothing is called.
    if (!inst->bIsInformStartCallback) {
        cb = inst->stStartCallback;
        inst->stStartCallback = {};
        inst->bIsInformStartCallback = true;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, result, cb.context);
    }
}

// ---- Parking ----

void paxosThreadHungCallback(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce)
{
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u, enter paxosThreadHungCallback bThreadHungExecOnce=%d.",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), *bThreadHungExecOnce ? 1 : 0);
    // The caller keeps this flag across passes. It limits the callback to one per parking, and
    // paxosNvramDiskSwitch clears it when a move ends, so the next parking is announced again.
    if (*bThreadHungExecOnce) {
        return;
    }
    *bThreadHungExecOnce = true;
    PAXOS_INFORM_CALLBACK_S cb{};
    pthread_mutex_lock(&g_paxosMutex);
    cb = inst->stHungCallback;
    pthread_mutex_unlock(&g_paxosMutex);
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, 0, cb.context);
    }
}

// Carries out a requested move of the log while parked, reports it, and lets the worker resume
// whether or not the move succeeded.
void paxosNvramDiskSwitch(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce)
{
    PAXOS_INFORM_CALLBACK_S cb{};
    uint32_t result = 0;
    pthread_mutex_lock(&g_paxosMutex);
    bool toDisk = inst->bIsNvramToDisk;
    // A move to disk goes first. With both flags set, toDisk is true and toNvram is !true && true,
    // so false; bIsDiskToNvram then stays set after this call.
    bool toNvram = !toDisk && inst->bIsDiskToNvram;
    pthread_mutex_unlock(&g_paxosMutex);
    if (toDisk) {
        // The move runs without g_paxosMutex, since the lock order puts the store lock first. Its
        // outcome is reduced to 0 or 1 for the callback.
        result = paxosMoveStoreLog(inst, PaxosLogMove::TO_DISK) == 0 ? 0 : 1;
        pthread_mutex_lock(&g_paxosMutex);
        // The mode changes only if the log really moved. A failed move keeps the old mode, yet its
        // request is still cleared and reported, so it is not retried.
        if (result == 0) {
            inst->bIsNvramMode = false;
        }
        inst->bIsNvramToDisk = false;
        cb = inst->stNvramToDiskCallback;
        pthread_mutex_unlock(&g_paxosMutex);
    } else if (toNvram) {
        result = paxosMoveStoreLog(inst, PaxosLogMove::TO_NVRAM) == 0 ? 0 : 1;
        pthread_mutex_lock(&g_paxosMutex);
        if (result == 0) {
            inst->bIsNvramMode = true;
        }
        inst->bIsDiskToNvram = false;
        cb = inst->stDiskToNvramCallback;
        pthread_mutex_unlock(&g_paxosMutex);
    } else {
        // No move was asked for: the worker stays parked, and its parking is not announced again.
        return;
    }
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, result, cb.context);
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u,enPaxosState[%d] enPaxosSubState[%d] .", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
    pthread_mutex_lock(&g_paxosMutex);
    // Only a worker still parked goes back to work. A stop that came during the move or its
    // callback has changed the state, and writing WORK unconditionally would lose it.
    if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_HUNG) {
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_WORK;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    *bThreadHungExecOnce = false;
}

// ---- The worker ----

// Opens the store and loads the persisted positions: 0, 202 or 103.
uint32_t paxosDelayStartDb(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // Held over both the open and the read, so log readers see the store after it is loaded; the
    // destructor takes the store's report on failure as well.
    PaxosStoreWriteGuard guard(inst);
    // Cleared before the open, so that an error found afterwards belongs to this run and not to an
    // earlier one.
    paxosIoClearError(inst->iPaxosInstanceId);
    uint32_t startCode = 0;
    if (paxosDBStart(inst->iPaxosInstanceId) != 0) {
        startCode = PAXOS_ERROR_START_DB_FAILED;
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %u node %u start database failed.", cid(inst),
                  static_cast<uint32_t>(inst->iPaxosInstanceId), paxosSelfNodeId(inst));
    } else if (inst->bNeedStore && paxosReadDataFromDB(inst) != 0) {
        // Without bNeedStore nothing is read back, and the opened store alone makes the start
        // succeed.
        startCode = PAXOS_ERROR_READ_DB_FAILED;
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read data from db failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    }
    return startCode;
}
