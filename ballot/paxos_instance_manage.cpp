/*
 * Runs the threads of the consensus engine and keeps the table that maps ids to live instances.
 * The global dispatch thread takes received messages from the library queue, checks the target
 * instance and the sender, moves accepted ones to that instance's queue and wakes its worker. The
 * worker opens the log store, starts its role and then loops on enHandleMessageThreadState, which
 * decides whether it works, hands values back, parks or stops. That state is read and changed
 * under g_paxosMutex; the start, stop, parking and switch callbacks handled here are copied under
 * the mutex and called after it is released.
 */
#include "ballot/paxos_instance_manage.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "ballot/paxos_io_error.h"
#include "ballot/paxos_leader_consult.h"
#include "ballot/paxos_mem.h"
#include "ballot/paxos_msg_adapter.h"
#include "ballot/paxos_msg_dispatch.h"
#include "ballot/paxos_msg_timeout.h"
#include "ballot/paxos_serialize.h"
#include "ballot/paxos_serialize_tlv.h"
#include "ballot/paxos_step_driver.h"
#include "ballot/paxos_timer.h"
#include "ballot/paxos_worker_wait.h"
#include "ballot/paxos_wrapper.h"
#include "outside/nodefabric/archive.h"

// The mutex is not recursive, so helpers that lock it themselves, such as goDown or
// paxosInformPendingStart, must not be called with it held.
pthread_mutex_t g_paxosMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Atomic pointers let an id be looked up without the mutex. That covers the load alone, not the
// lifetime of the instance behind the pointer.
std::atomic<PAXOS_ENGINE_INSTANCE_S *> s_paxosInstanceArray[PAXOS_MAX_INSTANCE_NUM];
void *g_globalMsgQueue = nullptr;
sem_t g_globalMsgSem;
// Atomic because the dispatch thread tests it without holding the mutex.
std::atomic<bool> g_globalMsgHandlerQuitFlag{false};
PAXOS_START_PRINT_RECORD_S s_paxosInstanceStartRecord[PAXOS_MAX_INSTANCE_NUM];

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

}  // namespace

// Library-wide state shared with the API.
void *&paxosGlobalMsgQueueRef()
{
    // Returned by reference so that the API can set or clear the pointer itself;
    // paxosGetGlobalMsgQueue hands out just its value.
    return g_globalMsgQueue;
}

// Setting the flag does not wake the dispatch thread, which tests it before each wait. A thread
// already asleep also needs a paxosSemPostGlobal; it then finds no message, loops and sees the
// flag.
void paxosSetGlobalMsgHandlerQuitFlag(bool v)
{
    g_globalMsgHandlerQuitFlag = v;
}

void paxosResetStartPrintRecords()
{
    memset(s_paxosInstanceStartRecord, 0, sizeof(s_paxosInstanceStartRecord));
}

PAXOS_START_PRINT_RECORD_S *paxosStartPrintRecord(int32_t id)
{
    // An id out of range gives null and, through paxosCheckInstanceId, an error line in the log.
    return paxosCheckInstanceId(id) ? &s_paxosInstanceStartRecord[id] : nullptr;
}

void *paxosGetGlobalMsgQueue(void)
{
    return g_globalMsgQueue;
}

void paxosSemPostGlobal()
{
    paxosSemPost(&g_globalMsgSem);
}

sem_t *paxosGetGlobalMsgSem(void)
{
    return &g_globalMsgSem;
}

bool paxosGetGlobalMsgHandlerQuitFlag(void)
{
    return g_globalMsgHandlerQuitFlag;
}

bool paxosCheckInstanceId(int32_t id)
{
    // The cast lets one comparison reject both ends: -1 becomes 4294967295 and fails like an id
    // that is too large.
    if (static_cast<uint32_t>(id) >= PAXOS_MAX_INSTANCE_NUM) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance id is invalid.");
        return false;
    }
    return true;
}

// The quiet form of the id check: a bad id gives null without a log line, the same answer as an
// unused slot, so callers cannot tell the two apart.
PAXOS_ENGINE_INSTANCE_S *paxosGetEngineInstance(int32_t id)
{
    if (static_cast<uint32_t>(id) >= PAXOS_MAX_INSTANCE_NUM) {
        return nullptr;
    }
    return s_paxosInstanceArray[id].load();
}

// This definition takes the place of the weak default in ballot/paxos_instance.cpp, as do the
// three other extern "C" functions below. The lookups of the log store therefore reach the
// engine's table.
extern "C" PAXOS_INSTANCE_S *paxosGetInstanceByInstanceId(int32_t id)
{
    return paxosGetEngineInstance(id);
}

extern "C" void paxosSetInstanceByInstanceId(int32_t id, PAXOS_INSTANCE_S *instance)
{
    // Only engine records enter the engine's table.
    if (static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM) {
        // The cast is unchecked, so a record that is not an engine instance would be read as one
        // by each later lookup. Storing null frees the slot.
        s_paxosInstanceArray[id].store(static_cast<PAXOS_ENGINE_INSTANCE_S *>(instance));
    }
}

extern "C" pthread_mutex_t *paxosGetGlobalMutex(void)
{
    return &g_paxosMutex;
}

extern "C" bool isPaxosStartWorkCanPrint(int32_t id)
{
    return static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM && s_paxosInstanceStartRecord[id].bCanPrint;
}

void paxosPrintSetEvenConsulted(int32_t id)
{
    if (static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM) {
        s_paxosInstanceStartRecord[id].bPreStartWorkConsulted = true;
    }
}

int32_t paxosGetPaxosInstance(void)
{
    // The search starts at 1, so slot 0 is not handed out. With slots 1 and 2 taken it returns 3,
    // and with all taken -1. Nothing is reserved: until the caller stores an instance there, a
    // second search returns the same id.
    for (int32_t i = 1; i < PAXOS_MAX_INSTANCE_NUM; i++) {
        if (s_paxosInstanceArray[i].load() == nullptr) {
            return i;
        }
    }
    return -1;
}

// Returns a position in the array and not a node id: for ids 7, 3, 9 a search for 3 gives 1. A
// null array, an empty one and a missing node all give -1.
int32_t paxosGetNodeIndexInNodeInfo(const PAXOS_NODE_INFO_S *nodes, int32_t totalNodeNum, uint32_t nodeId)
{
    if (nodes == nullptr || totalNodeNum <= 0) {
        return -1;
    }
    for (int32_t i = 0; i < totalNodeNum; i++) {
        if (nodes[i].uiNodeId == nodeId) {
            return i;
        }
    }
    return -1;
}

uint32_t paxosSelfNodeId(const PaxosCore *inst)
{
    // Falls back to 0 so that log lines can call this before the node map is filled or after it is
    // freed.
    return inst->stNodemapInfo.selfInfo != nullptr ? inst->stNodemapInfo.selfInfo->uiNodeId : 0;
}

void paxosWakeWorker(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // A flag of 1 means the worker is awake or already has a post on its way, so three messages in
    // a row cost one post. The test and the set are separate steps, and paxosThreadWaitCheck
    // clears the flag under the library mutex, so callers must hold that mutex.
    if (inst->mainThreadWorkHandleFlag == 0) {
        inst->mainThreadWorkHandleFlag = 1;
        paxosSemPost(&inst->stSemaphoreThread);
    }
}

static void freeNodemap(PAXOS_NODEMAP_S *m)
{
    paxosFree(m->nodeInfo);
    paxosFree(m->selfInfo);
    paxosFree(m->leaderInfo);
    // Zeroing the whole map also resets the node count, so paxosIsMemberNid finds no members in it
    // afterwards.
    memset(m, 0, sizeof(*m));
}

// Takes an instance apart and deletes it, so its worker must be done with it first. The flags and
// null checks allow for an instance that was only partly set up.
void paxosFreeInstance(PAXOS_ENGINE_INSTANCE_S *inst)
{
    if (inst == nullptr) {
        return;
    }
    int32_t id = inst->iPaxosInstanceId;
    // This needs the cluster id from the node map, so it has to come before freeNodemap clears it.
    if (inst->bMsgRegistered) {
        paxosMsgDestroy(inst->stNodemapInfo.clusterId, id);
    }
    if (paxosDBGetInstance(id) != nullptr) {
        paxosDBDestroy(id);
    }
    freeNodemap(&inst->stNodemapInfo);
    freeNodemap(&inst->stTempNodemap);
    if (inst->proposalQueue != nullptr) {
        paxosQueueDestroy(inst->proposalQueue, paxosFreeProposalInQueue);
    }
    if (inst->messageQueue != nullptr) {
        paxosQueueDestroy(inst->messageQueue, paxosFreeMessageInQueue);
    }
    paxosFreeBatchRecordValue(inst->stWaitingBatch);
    inst->stWaitingBatch = nullptr;
    paxosFreeConsultUsedMemory(inst);
    if (inst->bSemCreated) {
        paxosSemDestroy(&inst->stSemaphoreThread);
    }
    if (inst->bStoreLockCreated) {
        pthread_rwlock_destroy(&inst->stStoreLock);
    }
    // The slot is emptied before the delete, so a later lookup finds null and not a pointer to
    // freed memory.
    s_paxosInstanceArray[id].store(nullptr);
    delete inst;
}

// ---- Handing values back ----

static void handBack(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t num, uint32_t result)
{
    // Walks the values and their callback contexts in step and stops at num or at the end of the
    // shorter list, so with three values and num 2 the first two are reported. Nothing is taken
    // out of rec, which the caller still has to free.
    if (rec == nullptr) {
        return;
    }
    PROPOSE_CALLBACK cb = inst->stServerCallback.proposeCallbackNoNeedFree;
    PAXOS_LIST_ITERATOR_S *vi = paxosListIterator(rec->stVersionProposalList);
    PAXOS_LIST_ITERATOR_S *ci = paxosListIterator(rec->stVersionCallBackList);
    for (uint32_t i = 0; i < num && paxosIteratorHasNext(vi) && paxosIteratorHasNext(ci); i++) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&vi));
        auto *vc = static_cast<VERSION_CALLBACK_S *>(paxosIteratorNext(&ci));
        if (cb != nullptr) {
            cb(inst->iPaxosInstanceId, PAXOS_VERSION_NONE, result, vp->value.buffer, vp->value.size, vc->asycContext);
        }
    }
}

void paxosBatchRemovedProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum)
{
    // These values were batched but not yet proposed, so the answer can state plainly that
    // consultation had not begun.
    handBack(inst, rec, removedNum, PAXOS_NOT_YET_CONSULT);
}

void paxosConsultingProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum)
{
    // Once the accept log is written or the begin message sent, another member may hold the value
    // and it may still be committed. The proposer must then be told that the outcome is open; a
    // plain "not yet" could lead it to propose the same value twice.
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
    // The count goes back to paxosCheckBatchProposalQueue, which compares it with the number the
    // propose step took.
    paxosFree(data);
    (*static_cast<uint32_t *>(counter))++;
    return 0;
}

// Collects the front of the proposal queue without taking anything out.
static int32_t paxosPeekOneProposal(void *data, void *param)
{
    // The pointers still belong to the queue and are valid only until its elements are removed.
    static_cast<std::vector<PAXOS_PROPOSAL_S *> *>(param)->push_back(static_cast<PAXOS_PROPOSAL_S *>(data));
    return 0;
}

static void goDown(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t code, const char *line)
{
    pthread_mutex_lock(&g_paxosMutex);
    // Only a working instance goes down, so a stop or parking request made in the meantime is not
    // overwritten, and the first failure code is the one that stays.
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
static void paxosCheckBatchProposalQueue(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // On any other node, or while the leader is not active, values stay in the queue untouched.
    if (inst->stNodemapInfo.role != LEADER || inst->enPaxosState != PAXOS_STATE_ACTIVE) {
        return;
    }
    std::vector<PAXOS_PROPOSAL_S *> waiting;
    // More than a batch can take: the step stops at its bounds.
    if (paxosQueueGetElems(inst->proposalQueue, PAXOS_BATCH_MAX_VALUES + 2, paxosPeekOneProposal, &waiting) != 0) {
        goDown(inst, PAXOS_ERROR_MALLOC_FAILED, "Paxos batch proposal failed.");
        return;
    }
    // The reconfiguration flag is set by callers under the library mutex.
    pthread_mutex_lock(&g_paxosMutex);
    bool reconfiguring = inst->bIsReconfiguring;
    pthread_mutex_unlock(&g_paxosMutex);
    // A batch formed earlier or a pending reconfiguration needs the propose step even when no new
    // value is waiting.
    if (waiting.empty() && inst->stWaitingBatch == nullptr && !reconfiguring) {
        return;
    }
    uint32_t taken = 0;
    paxosDriveStep(inst, [&](PaxosStep s) { paxosStepPropose(s, waiting, &taken); });
    if (taken == 0) {
        return;
    }
    uint32_t removed = 0;
    // Removal goes by count from the front, so it hits the values just peeked at as long as
    // nothing else takes from this queue in between.
    int32_t r = paxosQueueRemoveElems(inst->proposalQueue, taken, paxosFreeQueueRemovedProposalStruct, &removed);
    // If the counts differ, queue and batch no longer agree on who holds which value, and one
    // could be answered twice or not at all; the instance goes down instead of carrying on.
    if (r != 0 || removed != taken) {
        goDown(inst, PAXOS_ERROR_BATCH_GET_PROPOSAL, "Paxos rm pl from pl queue failed.");
    }
}

// ---- Messages ----

static void paxosThreadHandleMessage(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // Takes one message per round; paxosThreadWaitCheck is there to keep the worker awake while
    // work is left.
    auto *m = static_cast<MESSAGE_S *>(paxosQueueFetch(inst->messageQueue));
    if (m == nullptr) {
        return;
    }
    // Cleared first, so that the check after the dispatch frees just the object that handling this
    // message left behind.
    inst->archiveObj = nullptr;
    paxosDispatchMessage(inst, static_cast<PAXOS_MSG_SERIALIZE_S *>(m->buffer), m);
    if (inst->archiveObj != nullptr) {
        freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(inst->archiveObj));
        inst->archiveObj = nullptr;
    }
    paxosFreeMessageInQueue(m);
}

// A shrink the API accepted: the worker applies it as a protocol step.
static void paxosTakeShrinkRequest(PAXOS_ENGINE_INSTANCE_S *inst)
{
    std::vector<uint32_t> ids;
    uint32_t leader = 0;
    pthread_mutex_lock(&g_paxosMutex);
    // The request is copied and its flag cleared in one locked section, so each request is taken
    // once. The step itself runs without the mutex, because parts of the worker's path lock it
    // themselves.
    if (inst->bShrinkRequested) {
        inst->bShrinkRequested = false;
        ids.assign(inst->uiShrinkRequestIds, inst->uiShrinkRequestIds + inst->uiShrinkRequestNum);
        leader = inst->uiShrinkRequestLeader;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    // Empty both when there was no request and when the request named no nodes.
    if (ids.empty()) {
        return;
    }
    int32_t r = 0;
    paxosDriveStep(inst, [&](PaxosStep s) { r = paxosStepShrink(s, ids, leader); });
    // While a shrink is under way and the step succeeded, bShrinkPending is left alone. Otherwise
    // it takes the value of bIsShrinking: a request refused with no shrink running clears it, and
    // one refused during an earlier shrink leaves it set.
    if (r != 0 || !inst->bIsShrinking) {
        // Refused, or nothing left to wait for.
        pthread_mutex_lock(&g_paxosMutex);
        inst->bShrinkPending = inst->bIsShrinking;
        pthread_mutex_unlock(&g_paxosMutex);
    }
}

// Members reported failed during a shrink: each asks the round for a re-count.
static void paxosTakeFaultRequests(PAXOS_ENGINE_INSTANCE_S *inst)
{
    std::vector<uint32_t> failed;
    pthread_mutex_lock(&g_paxosMutex);
    // Copying the list and resetting its count under one lock means no report is lost or taken
    // twice; later reports start a new list.
    failed.assign(inst->uiFaultRequestIds, inst->uiFaultRequestIds + inst->uiFaultRequestNum);
    inst->uiFaultRequestNum = 0;
    pthread_mutex_unlock(&g_paxosMutex);
    for (uint32_t nodeId : failed) {
        paxosDriveStep(inst, [nodeId](PaxosStep s) { paxosStepNodeFault(s, nodeId); });
    }
}

static void paxosThreadWaitCheck(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // A waker sets the flag back and posts once; work queued before the flag
    // drops is seen here, so no wake-up is lost.
    pthread_mutex_lock(&g_paxosMutex);
    // A state other than WORK also keeps the worker awake, so that a stop or a failure noticed
    // here is acted on in the next round.
    bool sleep = !paxosWorkerHasWork(inst) && inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_WORK;
    if (sleep) {
        inst->mainThreadWorkHandleFlag = 0;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    if (!sleep) {
        return;
    }
    paxosSemWait(&inst->stSemaphoreThread);
    // The pause lies between the wake-up and the reading of the queues, so proposals that arrive
    // during those 2 ms can join the same batch.
    if (paxosWorkerGathers(inst)) {
        paxosSleepMs(2);
    }
}

// ---- Failure and stop ----

static void paxosHandleMessageThreadDown(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // Settles what the instance still owes its callers: the batch being consulted, then the batch
    // waiting, then the queued values, and last a reconfiguration. Both callers guard it with
    // bIsMainThreadDownInform, so it runs once per failure or stop.
    int32_t id = inst->iPaxosInstanceId;
    if (inst->stBatchRecord != nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u begin callback of consulting proposals.", cid(inst), id,
                  paxosSelfNodeId(inst));
        // The values are read from the batch record, so this must come before
        // paxosFreeConsultUsedMemory.
        paxosConsultingProposalFailure(inst, inst->stBatchRecord, inst->stBatchRecord->uiBatchNum);
    }
    paxosFreeConsultUsedMemory(inst);
    paxosFreeRecoveryUsedMemory(inst);
    // A timer id of 0 means the slot holds no running timer; resetting it keeps the timer from
    // being stopped twice.
    for (uint32_t &t : inst->uiTimer) {
        if (t != 0) {
            paxosStopTimer(t, paxosFreeTimerParam);
            t = 0;
        }
    }
    // What follows concerns proposals and reconfiguration, which are not answered for on an
    // acceptor.
    if (inst->stNodemapInfo.role == ACCEPTOR) {
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start walk batch queue.size=%d.", cid(inst),
              id, paxosSelfNodeId(inst), inst->stWaitingBatch != nullptr ? 1 : 0);
    if (inst->stWaitingBatch != nullptr) {
        paxosBatchRemovedProposalFailure(inst, inst->stWaitingBatch, inst->stWaitingBatch->uiBatchNum);
        paxosFreeBatchRecordValue(inst->stWaitingBatch);
        inst->stWaitingBatch = nullptr;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start walk proposal queue.size=%d.",
              cid(inst), id, paxosSelfNodeId(inst), paxosQueueGetElementNum(inst->proposalQueue));
    PAXOS_PROPOSAL_S *p = nullptr;
    // Each value leaves the queue before its callback runs, and is freed only afterwards because
    // the callback reads its buffer.
    while ((p = static_cast<PAXOS_PROPOSAL_S *>(paxosQueueFetch(inst->proposalQueue))) != nullptr) {
        if (inst->stServerCallback.proposeCallbackNoNeedFree != nullptr) {
            inst->stServerCallback.proposeCallbackNoNeedFree(id, PAXOS_VERSION_NONE, PAXOS_NOT_YET_CONSULT,
                                                             p->value.buffer, p->value.size, p->asycContext);
        }
        paxosFree(p);
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread end clear queue.", cid(inst), id,
              paxosSelfNodeId(inst));
    if (inst->bIsReconfiguring) {
        // Both flags are cleared before the callback, so code running in it already sees the
        // reconfiguration as over.
        inst->bIsReconfiguring = false;
        inst->bIsInReconfigurFlow = false;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u invoke reconf callback.", cid(inst), id,
                  paxosSelfNodeId(inst));
        if (inst->stReconfCallback.callback != nullptr) {
            inst->stReconfCallback.callback(id, PAXOS_ERROR_RECONF_THREAD_DOWN, inst->stReconfCallback.context);
        }
    }
}

// A failure that came from a log-file write is logged with its cause, next
// to the failure it explains.
static void paxosLogStoreFailureCause(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // paxosDelayStartDb clears the recorded error, so a nonzero value here stems from this run of
    // the instance. Zero means the failure had another cause and nothing is added to the log.
    int err = paxosIoLastError(inst->iPaxosInstanceId);
    if (err == 0) {
        return;
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u log store write failed: %s%s", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), strerror(err),
              err == ENOSPC ? " (the log disk is full)." : ".");
}

static void paxosActionAfterThreadDown(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // The worker comes through here on each round while it is down; the second flag limits the
    // hand-back and the failure callback to one time. If leader recovery has not finished, the
    // block is skipped and tested again on the next round.
    if (inst->bIsLeaderRecoveryFinished && !inst->bIsMainThreadDownInform) {
        inst->bIsMainThreadDownInform = true;
        // A missing code becomes 1, so that the failure callback does not report 0.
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
    // Done on each round, since messages queued before the state changed will not be handled any
    // more.
    paxosQueueClear(inst->messageQueue, paxosFreeMessageInQueue);
}

static void paxosActionAfterThreadStop(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread enter stop state.", cid(inst), id,
              paxosSelfNodeId(inst));
    // The caller of a leader start that is still recovering has had no answer yet and gets one
    // here, before the rest is torn down.
    if (inst->stNodemapInfo.role == LEADER && inst->enPaxosState == PAXOS_STATE_RECOVERING &&
        !inst->bIsInformStartCallback) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %u recovering aborted by stop, starting interupt.", cid(inst),
                  static_cast<uint32_t>(id));
        paxosInformStartResult(inst, PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP);
    }
    // If the instance went down before it was stopped, its values have already been handed back
    // and must not be answered a second time.
    if (!inst->bIsMainThreadDownInform) {
        inst->bIsMainThreadDownInform = true;
        paxosHandleMessageThreadDown(inst);
    }
    paxosQueueClear(inst->messageQueue, paxosFreeMessageInQueue);
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u message thread start to close db.", cid(inst), id,
              paxosSelfNodeId(inst));
    {
        // The block ends the guard before bIsStop is set. Its lock belongs to the instance, so
        // releasing it later could touch memory that is already freed.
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
    stop = inst->stStopCallback;
    // The callback is moved out in the same locked section that sets the flag, since the instance
    // may not be read afterwards.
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

// The role start runs as protocol steps on the worker; a leader with other
// members reports its start result with the step that ends its recovery.
static uint32_t paxosWorkerRoleStart(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // paxosRunRoleStart chooses the steps and the lambda says how each one is run, here through
    // paxosDriveStep on the worker's own thread.
    return paxosRunRoleStart(inst, [inst](const std::function<void(PaxosStep)> &step) { paxosDriveStep(inst, step); });
}

static void paxosLeaderInit(PAXOS_ENGINE_INSTANCE_S *inst)
{
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u init.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst));
    // Reset so that a failure reported later carries a code from this run.
    inst->uiConsultFailureCode = 0;
    uint32_t r = paxosWorkerRoleStart(inst);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR,
                  inst->stNodemapInfo.totalNodeNum == 1
                      ? "Cluster %u instance %d node %u single node recovery failed,resultCode=%u."
                      : "Cluster %u instance %d node %u recovery process failed,resultCode=%u",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), r);
        // The recovery memory is released before the caller is told of the failure. Success is not
        // reported from this function.
        paxosFreeRecoveryUsedMemory(inst);
        paxosInformStartResult(inst, r);
    }
}

static void paxosAcceptorInit(PAXOS_ENGINE_INSTANCE_S *inst)
{
    paxosClearUsedMemory(inst);
    uint32_t r = paxosWorkerRoleStart(inst);
    PAXOS_INFORM_CALLBACK_S cb{};
    // Success and failure alike are reported here, unlike for a leader. The callback is moved out
    // under the mutex so that it is used once, and called outside it so that it can take the mutex
    // itself.
    pthread_mutex_lock(&g_paxosMutex);
    cb = inst->stStartCallback;
    inst->stStartCallback = {};
    pthread_mutex_unlock(&g_paxosMutex);
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, r, cb.context);
    }
}

static void paxosInitByRole(PAXOS_ENGINE_INSTANCE_S *inst)
{
    if (inst->stNodemapInfo.role == LEADER) {
        paxosLeaderInit(inst);
    } else {
        paxosAcceptorInit(inst);
    }
}

static void paxosStartInstance(PAXOS_ENGINE_INSTANCE_S *inst, bool *bRoleInitDone)
{
    pthread_mutex_lock(&g_paxosMutex);
    // The loop read the state in an earlier locked section, and a stop may have come in since.
    // Without this second look the stop would be overwritten with WORK and lost.
    if (inst->enHandleMessageThreadState != PAXOS_THREAD_STATE_START) {
        pthread_mutex_unlock(&g_paxosMutex);
        return;
    }
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_WORK;
    pthread_mutex_unlock(&g_paxosMutex);
    *bRoleInitDone = true;
    paxosInitByRole(inst);
}

// A start that never reached its role initialisation (stopped or parked while
// starting) still answers its caller, who waits for the result.
static void paxosInformPendingStart(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result)
{
    PAXOS_INFORM_CALLBACK_S cb{};
    pthread_mutex_lock(&g_paxosMutex);
    // The flag is tested and set in one locked section, so a start that was already answered is
    // not answered again.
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

static void paxosThreadHungCallback(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce)
{
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u, enter paxosThreadHungCallback bThreadHungExecOnce=%d.",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), *bThreadHungExecOnce ? 1 : 0);
    // A parked worker loops once for each post it receives; without this flag the callback would
    // be repeated every time.
    if (*bThreadHungExecOnce) {
        return;
    }
    *bThreadHungExecOnce = true;
    PAXOS_INFORM_CALLBACK_S cb{};
    pthread_mutex_lock(&g_paxosMutex);
    // Copied but not cleared, unlike the start and stop callbacks, so that the next parking can
    // report through it again.
    cb = inst->stHungCallback;
    pthread_mutex_unlock(&g_paxosMutex);
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, 0, cb.context);
    }
}

static void paxosNvramDiskSwitch(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce)
{
    PAXOS_INFORM_CALLBACK_S cb{};
    uint32_t result = 0;
    pthread_mutex_lock(&g_paxosMutex);
    bool toDisk = inst->bIsNvramToDisk;
    // With both requests set, the move to disk goes first and the other flag stays set for a later
    // parked round.
    bool toNvram = !toDisk && inst->bIsDiskToNvram;
    pthread_mutex_unlock(&g_paxosMutex);
    if (toDisk) {
        {
            // The guard ends with its block, so the store lock is released before the library
            // mutex is taken and the two are not nested here.
            PaxosStoreWriteGuard guard(inst);
            result = paxosDBNvramToDisk(inst->iPaxosInstanceId) == 0 ? 0 : 1;
        }
        pthread_mutex_lock(&g_paxosMutex);
        // The mode changes only if the move succeeded, but the request is cleared either way, so a
        // failed move is reported and not retried by itself.
        if (result == 0) {
            inst->bIsNvramMode = false;
        }
        inst->bIsNvramToDisk = false;
        cb = inst->stNvramToDiskCallback;
        pthread_mutex_unlock(&g_paxosMutex);
    } else if (toNvram) {
        {
            PaxosStoreWriteGuard guard(inst);
            result = paxosDBDiskToNvram(inst->iPaxosInstanceId, false) == 0 ? 0 : 1;
        }
        pthread_mutex_lock(&g_paxosMutex);
        if (result == 0) {
            inst->bIsNvramMode = true;
        }
        inst->bIsDiskToNvram = false;
        cb = inst->stDiskToNvramCallback;
        pthread_mutex_unlock(&g_paxosMutex);
    } else {
        // Woken without a switch request: the state is left alone, and the loop acts on whatever
        // it is now.
        return;
    }
    // The result is delivered while the worker is still on this call, before the state goes back
    // to WORK.
    if (cb.callback != nullptr) {
        cb.callback(inst->iPaxosInstanceId, result, cb.context);
    }
    PAXOS_LOG(DBG_LOG_DEBUG, "Cluster %u instance %d node %u,enPaxosState[%d] enPaxosSubState[%d] .", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), inst->enPaxosState, inst->enPaxosSubState);
    pthread_mutex_lock(&g_paxosMutex);
    // Only a parked instance resumes; a stop requested during the switch or the callback stays in
    // force.
    if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_HUNG) {
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_WORK;
    }
    pthread_mutex_unlock(&g_paxosMutex);
    *bThreadHungExecOnce = false;
}

// ---- The worker ----

// Opens the store and loads the persisted positions: 0, 202 or 103.
static uint32_t paxosDelayStartDb(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // Held until the function returns, so other users of the store lock do not see a store that is
    // open but whose positions are not loaded yet.
    PaxosStoreWriteGuard guard(inst);
    paxosIoClearError(inst->iPaxosInstanceId);
    uint32_t startCode = 0;
    // The positions are read only after a successful start and only if bNeedStore is set; without
    // it an opened store is enough.
    if (paxosDBStart(inst->iPaxosInstanceId) != 0) {
        startCode = PAXOS_ERROR_START_DB_FAILED;
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %u node %u start database failed.", cid(inst),
                  static_cast<uint32_t>(inst->iPaxosInstanceId), paxosSelfNodeId(inst));
    } else if (inst->bNeedStore && paxosReadDataFromDB(inst) != 0) {
        startCode = PAXOS_ERROR_READ_DB_FAILED;
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read data from db failed.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    }
    return startCode;
}

// Body of an instance's worker thread, with the instance as its argument. It ends only through the
// STOP branch, which also cleans up after a store that failed to open.
void *paxosHandleMessageThreadRun(void *args)
{
    auto *inst = static_cast<PAXOS_ENGINE_INSTANCE_S *>(args);
    PAXOS_LOG(DBG_LOG_INFO, "Instance id = %d", inst->iPaxosInstanceId);
    uint32_t startCode = paxosDelayStartDb(inst);
    if (startCode != 0) {
        paxosLogStoreFailureCause(inst);
        pthread_mutex_lock(&g_paxosMutex);
        // Set before the result is delivered, so the loop below goes straight to its STOP branch
        // without ever starting a role.
        inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_STOP;
        pthread_mutex_unlock(&g_paxosMutex);
        paxosFreeRecoveryUsedMemory(inst);
        paxosInformStartResult(inst, startCode);
        // The store never opened: nothing was started that a stop must undo.
        inst->bIsMainThreadDownInform = true;
    }
    bool bThreadHungExecOnce = false;
    // A worker parked before its role initialisation runs it when it resumes,
    // so its start result is always delivered.
    bool bRoleInitDone = startCode != 0;
    // The state is read anew on each round, and the branch acts on that copy. Code that later
    // changes the state checks it again under the mutex.
    for (;;) {
        PAXOS_THREAD_STATE_E st;
        pthread_mutex_lock(&g_paxosMutex);
        st = inst->enHandleMessageThreadState;
        pthread_mutex_unlock(&g_paxosMutex);
        switch (st) {
            case PAXOS_THREAD_STATE_STOP:
                // Applies when the stop arrived before the role start; its caller is still waiting
                // and is told that the start was aborted.
                if (!bRoleInitDone) {
                    paxosInformPendingStart(inst, PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP);
                }
                // The instance may be destroyed before this call returns, so nothing after it may
                // use inst.
                paxosActionAfterThreadStop(inst);
                return nullptr;
            case PAXOS_THREAD_STATE_START:
                bThreadHungExecOnce = false;
                paxosStartInstance(inst, &bRoleInitDone);
                break;
            case PAXOS_THREAD_STATE_WORK:
                bThreadHungExecOnce = false;
                if (!bRoleInitDone) {
                    bRoleInitDone = true;
                    paxosInitByRole(inst);
                    break;
                }
                // Shrink and fault requests come before proposals and messages, so a change of
                // membership is applied before new values are batched in the same round.
                paxosThreadWaitCheck(inst);
                paxosTakeShrinkRequest(inst);
                paxosTakeFaultRequests(inst);
                paxosCheckBatchProposalQueue(inst);
                paxosThreadHandleMessage(inst);
                break;
            case PAXOS_THREAD_STATE_DOWN:
                paxosActionAfterThreadDown(inst);
                // This state does not wait on the semaphore, so the pause keeps the loop from
                // spinning until a stop arrives.
                paxosSleepMs(10);
                break;
            case PAXOS_THREAD_STATE_HUNG:
                paxosThreadHungCallback(inst, &bThreadHungExecOnce);
                // Any post ends this wait, whether it announces a switch, a stop or a message;
                // paxosNvramDiskSwitch returns at once if no switch was asked for.
                paxosSemWait(&inst->stSemaphoreThread);
                paxosNvramDiskSwitch(inst, &bThreadHungExecOnce);
                break;
            default:
                paxosSleepMs(10);
                break;
        }
    }
}

// ---- Global dispatch ----

void *paxosGlobalMsgDispatchThreadRun(void *)
{
    for (;;) {
        // Tested before each wait, and the global resources are released by this thread itself,
        // once it will no longer wait on them.
        if (g_globalMsgHandlerQuitFlag) {
            paxosGlobalDestroyResourceRelease();
            PAXOS_LOG(DBG_LOG_INFO, "Paxos global msg dispatch thread quit success.");
            return nullptr;
        }
        paxosSemWait(&g_globalMsgSem);
        auto *g = static_cast<GLOBAL_MSG_CONTENT_S *>(paxosQueueFetch(g_globalMsgQueue));
        // A post without a message, as sent to make the thread notice the quit flag, leads back to
        // the test at the top.
        if (g == nullptr) {
            continue;
        }
        // Held from the lookup until the worker is woken, so that the state and node map checks
        // still apply when the message is queued.
        pthread_mutex_lock(&g_paxosMutex);
        PAXOS_ENGINE_INSTANCE_S *inst = paxosGetEngineInstance(g->instanceId);
        // Null means accept, a text is the reason still to be logged, and an empty text means drop
        // with the reason already logged.
        const char *drop = nullptr;
        uint16_t src = paxosMsgSourceNid(g->data);
        if (static_cast<uint32_t>(g->instanceId) >= PAXOS_MAX_INSTANCE_NUM) {
            drop = "InstanceId is invalid.";
        } else if (inst == nullptr) {
            drop = "Paxos instance is not exist.";
        } else if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_STOP ||
                   inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_DOWN) {
            PAXOS_LOG(DBG_LOG_WARNING, "Paxos instance %d message thread has been in state %d, not accept message.",
                      g->instanceId, inst->enHandleMessageThreadState);
            drop = "";
        } else if (g->size < PAXOS_MSG_HEADER_LEN || paxosMsgCommandOf(g->data) >= PAXOS_MSG_TIMEOUT) {
            // Time-outs and pseudo answers are built by an instance for itself;
            // one arriving from the network is forged.
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops a received local-only message from node %u.",
                      g->instanceId, static_cast<uint32_t>(src));
            drop = "";
        } else if (!paxosIsMemberNid(inst, src)) {
            // Only members of the instance's maps may speak to it; the sender is
            // the transport's source node, not anything the body claims.
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d drops a message from node %u outside its node map.",
                      g->instanceId, static_cast<uint32_t>(src));
            drop = "";
        }
        if (drop != nullptr) {
            if (*drop != '\0') {
                PAXOS_LOG(DBG_LOG_DEBUG, "%s", drop);
            }
            pthread_mutex_unlock(&g_paxosMutex);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        auto *m = static_cast<MESSAGE_S *>(paxosMalloc(sizeof(MESSAGE_S)));
        if (m == nullptr) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos malloc failed.");
            pthread_mutex_unlock(&g_paxosMutex);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        m->size = g->size;
        // From here m and g point to the same buffer, which passes to m only when the queue
        // accepts it.
        m->buffer = g->data;
        m->srcNid = src;
        m->bLocal = false;
        if (paxosQueueAdd(inst->messageQueue, m) != 0) {
            pthread_mutex_unlock(&g_paxosMutex);
            PAXOS_LOG(DBG_LOG_ERROR, "Add message to message queue failed.");
            // Only the bare struct of m is freed, because the buffer still belongs to g, which is
            // released as a whole on the next line.
            paxosFree(m);
            paxosFreeGlobalMsgInQueue(g);
            continue;
        }
        // The buffer now belongs to the queued message, so only the shell of g is freed.
        paxosFree(g);
        paxosWakeWorker(inst);
        pthread_mutex_unlock(&g_paxosMutex);
    }
}

bool paxosIsMemberNid(const PAXOS_ENGINE_INSTANCE_S *inst, uint16_t nid)
{
    // Both maps count, so during a change of membership a node in either one is accepted. The
    // comparison uses the transport's Nid and not uiNodeId, and a map without a node array adds no
    // members.
    const PAXOS_NODEMAP_S *maps[2] = {&inst->stNodemapInfo, &inst->stTempNodemap};
    for (const PAXOS_NODEMAP_S *m : maps) {
        for (uint32_t i = 0; m->nodeInfo != nullptr && i < m->totalNodeNum; i++) {
            if (m->nodeInfo[i].nodeMsgInfo.Nid == nid) {
                return true;
            }
        }
    }
    return false;
}
