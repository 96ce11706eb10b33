#include "ballot/paxos.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ballot/lib/paxos_diagnose.h"
#include "ballot/lib/paxos_instance_setup.h"
#include "ballot/lib/paxos_instance_table.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_reconf_mem.h"
#include "ballot/lib/paxos_timer.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/net/paxos_msg_dispatch.h"
#include "ballot/worker/paxos_instance_manage_worker.h"
#include "ballot/worker/paxos_mem_driver.h"
#include "ballot/worker/paxos_step_driver.h"
#include "ballot/worker/paxos_worker_requests.h"
#include "ballot/worker/paxos_worker_view.h"
#include "ballot/worker/paxos_write_log_check.h"

namespace {

bool g_paxosGobalInitFlag = false;
int32_t s_instanceCount = 0;

struct Lock {
    Lock() { pthread_mutex_lock(&g_paxosMutex); }
    ~Lock() { pthread_mutex_unlock(&g_paxosMutex); }
};

// The API reads the instance's protocol state only through the view the
// driver keeps in its record (paxos_worker_view.h), under g_paxosMutex.
uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stView.clusterId;
}

uint32_t selfId(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stView.selfNodeId;
}

// The opening test of every exported call, made with g_paxosMutex held: an id
// that is no id, or an argument the caller refuses (argsOk false), gives 100;
// an empty slot gives 115. Each refusal is logged with the caller's name.
int32_t lookup(const char *caller, int32_t id, PAXOS_ENGINE_INSTANCE_S **out, bool argsOk = true)
{
    *out = nullptr;
    if (!paxosCheckInstanceId(id) || !argsOk) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d argments is invalid in %s.", id, caller);
        return PAXOS_ERROR_ARGS_INVALID;
    }
    *out = paxosGetEngineInstance(id);
    if (*out == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance id %d not exist in %s.", id, caller);
        return PAXOS_ERROR_INSTANCE_NOT_EXIST;
    }
    return 0;
}

bool stoppedOrDown(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_STOP ||
           inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_DOWN;
}

void destroyLocked(int32_t id)
{
    paxosProcessTable().destroy(id);
    s_instanceCount--;
}

// Whether the registration of clusterId held by holder stands for nothing: its
// instance is gone (a start lost half-way), or its record does not say it
// registered this cluster id (an id handed out again). A registration of an
// instance that stands by it stays, stopped or running: its messages are never
// taken from it.
bool staleRegistration(int32_t holder, uint32_t clusterId)
{
    const PAXOS_ENGINE_INSTANCE_S *h = paxosGetEngineInstance(holder);
    return h == nullptr || !h->bMsgRegistered || h->uiMsgClusterId != clusterId;
}

// Registers the instance's cluster id for its messages, after dropping a stale
// registration of it (under g_paxosMutex, which every change of the map holds).
int32_t registerMsg(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst)
{
    uint32_t clusterId = cid(inst);
    int32_t holder = paxosMsgHolderOf(clusterId);
    if (holder != 0 && staleRegistration(holder, clusterId)) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u stale msg registration of instance %d dropped for instance %d.",
                  clusterId, holder, id);
        paxosMsgDestroy(clusterId, holder);
    }
    int32_t r = paxosMsgInit(id, clusterId);
    if (r == 0) {
        inst->bMsgRegistered = true;
        inst->uiMsgClusterId = clusterId;
    }
    return r;
}

void updateStartPrint(int32_t id)
{
    PAXOS_START_PRINT_RECORD_S *r = paxosStartPrintRecord(id);
    if (r == nullptr) {
        return;
    }
    uint64_t now = PAXOS_GetMilliSecond();
    r->bCanPrint = false;
    if (r->bPreStartWorkConsulted) {
        r->bPreStartWorkConsulted = false;
        r->bCanPrint = true;
        PAXOS_LOG(DBG_LOG_INFO, "PAXOS_START_PRINT: cluster %d even have consult.", id);
    } else if (r->preStartWorkTime == 0) {
        r->preStartWorkTime = now;
        r->bCanPrint = true;
        PAXOS_LOG(DBG_LOG_INFO, "PAXOS_START_PRINT: cluster %d time is zero.", id);
    } else if (now - r->preStartWorkTime > 300000000ULL) {
        r->preStartWorkTime = now;
        r->bCanPrint = true;
        PAXOS_LOG(DBG_LOG_INFO, "PAXOS_START_PRINT: cluster %d spendTime large than five minutes.", id);
    }
}

}  // namespace

void paxosGlobalDestroyResourceRelease(void)
{
    unregisterPaxosMsgCb();
    paxosTimerExit();
    paxosQueueDestroy(paxosGlobalMsgQueueRef(), paxosFreeGlobalMsgInQueue);
    paxosGlobalMsgQueueRef() = nullptr;
    paxosSemDestroy(paxosGetGlobalMsgSem());
    pthread_mutex_lock(&g_paxosMutex);
    g_paxosGobalInitFlag = false;
    pthread_mutex_unlock(&g_paxosMutex);
}

extern "C" int32_t paxosGlobalInit(void)
{
    {
        Lock l;
        if (g_paxosGobalInitFlag) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos gobal has already been initialized.");
            return PAXOS_ERROR_GOBAL_HAS_BEEN_INITIALIZED;
        }
    }
    int32_t r = paxosTimerInit(PAXOS_MAX_TIMER_NUM);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos gobal init timer failed.");
        return r;
    }
    paxosGlobalMsgQueueRef() = paxosQueueCreate(PAXOS_GLOBAL_QUEUE_SIZE);
    if (paxosGlobalMsgQueueRef() == nullptr) {
        paxosTimerExit();
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    if (paxosSemInit(paxosGetGlobalMsgSem()) != 0) {
        paxosTimerExit();
        paxosQueueDestroy(paxosGlobalMsgQueueRef(), nullptr);
        paxosGlobalMsgQueueRef() = nullptr;
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    if (registerPaxosMsgCb(paxosGetMessage) != 0) {
        paxosTimerExit();
        paxosQueueDestroy(paxosGlobalMsgQueueRef(), nullptr);
        paxosGlobalMsgQueueRef() = nullptr;
        paxosSemDestroy(paxosGetGlobalMsgSem());
        return PAXOS_ERROR_MSG_REGISTER_FAILED;
    }
    paxosSetGlobalMsgHandlerQuitFlag(false);
    if (paxosThreadCreate(paxosGlobalMsgDispatchThreadRun, nullptr) != 0) {
        paxosTimerExit();
        unregisterPaxosMsgCb();
        paxosQueueDestroy(paxosGlobalMsgQueueRef(), paxosFreeGlobalMsgInQueue);
        paxosGlobalMsgQueueRef() = nullptr;
        paxosSemDestroy(paxosGetGlobalMsgSem());
        return PAXOS_ERROR_CREATE_THREAD_FAILED;
    }
    Lock l;
    g_paxosGobalInitFlag = true;
    paxosResetStartPrintRecords();
    PAXOS_LOG(DBG_LOG_INFO, "Paxos gobal init success.");
    return 0;
}

extern "C" void paxosGlobalDestroy(void)
{
    Lock l;
    if (!g_paxosGobalInitFlag) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos gobal is not inited.");
        return;
    }
    // The mutex, timers and queues are shared by every instance: they stay
    // while any instance exists.
    if (s_instanceCount > 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos gobal destroy refused, %d instances exist.", s_instanceCount);
        return;
    }
    paxosSetGlobalMsgHandlerQuitFlag(true);
    paxosSemPostGlobal();
}

extern "C" int32_t paxosCreate(int32_t *paxosInstanceId)
{
    if (paxosInstanceId == nullptr) {
        return PAXOS_ERROR_ARGS_INVALID;
    }
    Lock l;
    int32_t id = -1;
    int32_t r = paxosProcessTable().create(&id);
    if (r != 0) {
        *paxosInstanceId = -1;
        if (r == PAXOS_ERROR_INSTANCE_NUM_REACH_UPLIMIT) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance is up to system max.");
        }
        return r;
    }
    s_instanceCount++;
    *paxosInstanceId = id;
    return 0;
}

extern "C" int32_t paxosRegisterCb(int32_t id, PAXOS_CALLBACK_S callback)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst);
    if (r != 0) {
        return r;
    }
    paxosInstanceSetCallbacks(inst, callback);
    return 0;
}

extern "C" int32_t paxosUnregisterCb(int32_t id)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst);
    if (r != 0) {
        return r;
    }
    PAXOS_CALLBACK_S c = inst->stServerCallback;
    c.proposeCallbackNoNeedFree = nullptr;
    c.proposeCallbackNeedFree = nullptr;
    c.getSnapshotVersion = nullptr;
    c.getRealSnapshotVersion = nullptr;
    c.paxosConsultFailure = nullptr;
    paxosInstanceSetCallbacks(inst, c);
    return 0;
}

extern "C" int32_t paxosConf(int32_t id, PAXOS_INIT_PARAM_S param)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst);
    if (r != 0) {
        return r;
    }
    if (!inst->bIsStop) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d state not allowed.", id);
        return PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED;
    }
    // A cluster id already registered for this instance cannot change under it.
    if (inst->bMsgRegistered && param.clusterId != cid(inst)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d conf argments is invalid.", id);
        return PAXOS_ERROR_ARGS_INVALID;
    }
    r = paxosInstanceConf(inst, param);
    if (r != 0) {
        if (r == PAXOS_ERROR_MALLOC_FAILED) {
            destroyLocked(id);
        }
        return r;
    }
    paxosTakeWorkerView(inst);
    updateStartPrint(id);
    return 0;
}

extern "C" int32_t paxosInit(int32_t id, PAXOS_INIT_SET_PARAM_S param)
{
    startPaxosWriteLogCheckThread();
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst);
    if (r != 0) {
        return r;
    }
    r = registerMsg(id, inst);
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u init msg failed.", cid(inst), id,
                  selfId(inst));
        // Only a stopped instance is destroyed; a running one keeps working.
        if (inst->bIsStop) {
            destroyLocked(id);
        }
        return r;
    }
    r = paxosInstanceInitStore(inst, param);
    if (r != 0) {
        destroyLocked(id);
        return r;
    }
    paxosTakeWorkerView(inst);
    if (inst->proposalQueue == nullptr) {
        inst->proposalQueue = paxosQueueCreate(PAXOS_PROPOSAL_QUEUE_SIZE);
        inst->messageQueue = paxosQueueCreate(PAXOS_MESSAGE_QUEUE_SIZE);
    }
    if (inst->proposalQueue == nullptr || inst->messageQueue == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u paxos init malloc failed.", cid(inst), id,
                  selfId(inst));
        destroyLocked(id);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    return 0;
}

extern "C" int32_t paxosStart(int32_t id, INFORM_CALLBACK callback, void *context)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst, callback != nullptr);
    if (r != 0) {
        return r;
    }
    if (!inst->bIsStop || inst->proposalQueue == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d state not allowed in paxosStart.", id);
        return PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED;
    }
    r = paxosWorkerBeginRun(inst, callback, context);
    if (r != 0) {
        destroyLocked(id);
        return r;
    }
    if (paxosThreadCreate(paxosHandleMessageThreadRun, inst) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u retCode of threadCreate is %d.", cid(inst), id,
                  selfId(inst), 1);
        destroyLocked(id);
        return PAXOS_ERROR_CREATE_THREAD_FAILED;
    }
    return 0;
}

extern "C" int32_t paxosStop(int32_t id, INFORM_CALLBACK callback, void *context)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst, callback != nullptr);
    return r != 0 ? r : paxosRequestStop(id, inst, callback, context);
}

int32_t paxosRequestStop(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, INFORM_CALLBACK callback, void *context)
{
    if (inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_STOP) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is stopping or already stopped.", cid(inst), id,
                  selfId(inst));
        return PAXOS_ERROR_INSTANCE_STOPPING_OR_STOPPED;
    }
    bool hung = inst->enHandleMessageThreadState == PAXOS_THREAD_STATE_HUNG;
    inst->stStopCallback = {callback, context};
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_STOP;
    if (hung) {
        paxosSemPost(&inst->stSemaphoreThread);
    } else {
        paxosWakeWorker(inst);
    }
    return 0;
}

extern "C" int32_t paxosDestroy(int32_t id)
{
    for (;;) {
        {
            Lock l;
            PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
            int32_t r = lookup(__func__, id, &inst);
            if (r != 0) {
                return r;
            }
            if (!inst->bIsStop) {
                PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d state not allowed in paxosDestroy.", id);
                return PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED;
            }
            // A log read that began before the stop finishes first.
            if (inst->iReadersInFlight == 0) {
                destroyLocked(id);
                return 0;
            }
        }
        paxosSleepMs(1);
    }
}

extern "C" int32_t paxosProposeValue(int32_t id, void *newValue, uint32_t size, void *asycContext)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst, newValue != nullptr && size != 0);
    if (r != 0) {
        return r;
    }
    if (stoppedOrDown(inst)) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d has been stopped or down, not receive proposal.", id);
        return PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN;
    }
    if (inst->stServerCallback.proposeCallbackNoNeedFree == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d commit callback is not registerd.", id);
        return PAXOS_ERROR_CONSULT_CALLBACK_NOT_REGISTERD;
    }
    if (inst->stView.role != LEADER) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d i am not leader.", id);
        return PAXOS_ERROR_NOT_LEADER;
    }
    auto *p = static_cast<PAXOS_PROPOSAL_S *>(paxosMalloc(sizeof(PAXOS_PROPOSAL_S)));
    if (p == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    p->value.size = size;
    p->value.buffer = newValue;
    p->asycContext = asycContext;
    if (paxosQueueAdd(inst->proposalQueue, p) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d proposal queue is full. num = %d.", id,
                  paxosQueueGetElementNum(inst->proposalQueue));
        paxosFree(p);
        return PAXOS_ERROR_QUEUE_FULL;
    }
    paxosWakeWorker(inst);
    paxosPrintSetEvenConsulted(id);
    return 0;
}

extern "C" void paxosFreeProposal(void *proposal)
{
    paxosFree(proposal);
}

extern "C" int32_t paxosReadLog(int32_t id, version_t version, void **log, uint32_t *logLength)
{
    if (log == nullptr || logLength == nullptr) {
        return PAXOS_ERROR_ARGS_INVALID;
    }
    uint32_t clusterId = 0;
    uint32_t self = 0;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    {
        Lock l;
        int32_t r = lookup(__func__, id, &inst);
        if (r != 0) {
            return r;
        }
        if (stoppedOrDown(inst)) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d is stop or down status=%d.", id,
                      inst->enHandleMessageThreadState);
            return PAXOS_ERROR;
        }
        clusterId = cid(inst);
        self = selfId(inst);
        inst->iReadersInFlight++;
    }
    // The store read runs outside the library mutex, so one slow disk read no
    // longer stalls every other instance and the dispatch thread. The
    // instance's store lock keeps the worker from swapping, moving or closing
    // the store's files under the read.
    char key[32];
    snprintf(key, sizeof(key), "%llu", (unsigned long long)version);
    PAXOS_VALUE_INFO_S v{};
    pthread_rwlock_rdlock(&inst->stStoreLock);
    int32_t r = paxosDBGetKey(id, "", key, &v);
    pthread_rwlock_unlock(&inst->stStoreLock);
    {
        Lock l;
        inst->iReadersInFlight--;
    }
    if (r == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u read log failed, result %d, version=%llu.", clusterId,
                  id, self, r, (unsigned long long)version);
        return PAXOS_ERROR_READ_DB_NOT_EXIST;
    }
    if (r != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u read failed, errCode %d, ver=%llu.", clusterId, id,
                  self, r, (unsigned long long)version);
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    *log = v.value;
    *logLength = v.len;
    return 0;
}

extern "C" void paxosFreeLogUsedMemory(void *logPtr)
{
    paxosDBFreeLog(logPtr);
}

extern "C" int32_t paxosRemoveLogs(int32_t id)
{
    uint64_t start = PAXOS_GetMilliSecond();
    uint32_t removed = 0;
    int32_t r = paxosRemoveLogAsyncCount(id, &removed);
    uint64_t took = PAXOS_GetMilliSecond() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(remove logs).",
                  id, (unsigned long long)(took / 1000));
    }
    // The caller learns when nothing could be removed and why.
    switch (r) {
        case 0:
            return removed != 0 ? 0 : PAXOS_ERROR_NO_LOG_REMOVED;
        case PAXOSDB_ERROR_INVALID_ARG:
            return PAXOS_ERROR_ARGS_INVALID;
        case PAXOSDB_ERROR_DB_NOT_EXIST:
            return PAXOS_ERROR_INSTANCE_NOT_EXIST;
        default:
            return PAXOS_ERROR_REMOVE_LOG_FAILED;
    }
}

// The new map is checked here and handed to the worker, which installs it
// between rounds (or at the end of the round in progress) under the mutex.
extern "C" int32_t paxosShrinkConf(int32_t id, PAXOS_INIT_PARAM_S param)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    bool argsOk = param.nodeInfo != nullptr && param.leaderInfo != nullptr && param.totalNodeNum != 0 &&
                  param.totalNodeNum <= PAXOS_MAX_NODE_NUM;
    int32_t r = lookup(__func__, id, &inst, argsOk);
    if (r != 0) {
        return r;
    }
    const PaxosWorkerView &cur = inst->stView;
    if (inst->bShrinkPending || inst->bReconfPending) {
        return PAXOS_ERROR_SHRINK_CONFIGURING;
    }
    if (!cur.bHasLeader || param.leaderInfo->uiNodeId != cur.leaderNodeId) {
        return PAXOS_ERROR_SHRINK_CONF_MASTER_CHANGE;
    }
    if (param.totalNodeNum > cur.totalNodeNum) {
        return PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED;
    }
    for (uint32_t i = 0; i < param.totalNodeNum; i++) {
        if (!paxosViewHasMember(cur, param.nodeInfo[i].uiNodeId)) {
            return param.totalNodeNum == cur.totalNodeNum ? PAXOS_ERROR : PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED;
        }
    }
    if (param.totalNodeNum == cur.totalNodeNum) {
        return 0;
    }
    inst->uiShrinkRequestNum = param.totalNodeNum;
    inst->uiShrinkRequestLeader = param.leaderInfo->uiNodeId;
    for (uint32_t i = 0; i < param.totalNodeNum; i++) {
        inst->uiShrinkRequestIds[i] = param.nodeInfo[i].uiNodeId;
    }
    inst->bShrinkRequested = true;
    inst->bShrinkPending = true;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u shrink to %u members requested.", cid(inst), id,
              selfId(inst), param.totalNodeNum);
    paxosWakeWorker(inst);
    return 0;
}

// Whether every node of param is a member of the view's map.
static bool allMembers(const PaxosWorkerView &v, const PAXOS_INIT_PARAM_S &param)
{
    for (uint32_t i = 0; i < param.totalNodeNum; i++) {
        if (!paxosViewHasMember(v, param.nodeInfo[i].uiNodeId)) {
            return false;
        }
    }
    return true;
}

extern "C" int32_t paxosReconf(int32_t id, PAXOS_INIT_PARAM_S param, INFORM_CALLBACK callback, void *context)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    bool argsOk = callback != nullptr && param.nodeInfo != nullptr && param.leaderInfo != nullptr &&
                  param.selfInfo != nullptr && param.totalNodeNum != 0 && param.totalNodeNum <= PAXOS_MAX_NODE_NUM &&
                  paxosGetNodeIndexInNodeInfo(param.nodeInfo, static_cast<int32_t>(param.totalNodeNum),
                                              param.selfInfo->uiNodeId) >= 0 &&
                  paxosGetNodeIndexInNodeInfo(param.nodeInfo, static_cast<int32_t>(param.totalNodeNum),
                                              param.leaderInfo->uiNodeId) >= 0;
    int32_t r = lookup(__func__, id, &inst, argsOk);
    return r != 0 ? r : paxosRequestReconf(id, inst, param, callback, context);
}

int32_t paxosRequestReconf(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param,
                           INFORM_CALLBACK callback, void *context)
{
    if (stoppedOrDown(inst)) {
        return PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN;
    }
    const PaxosWorkerView &cur = inst->stView;
    if (!cur.bHasLeader || param.leaderInfo->uiNodeId != cur.leaderNodeId) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d reconf: new leader %u is diff of old leader %u.", id,
                  param.leaderInfo->uiNodeId, cur.leaderNodeId);
        return PAXOS_ERROR_RECONF_LEADER_DIFF;
    }
    if (inst->bReconfPending || cur.bIsShrinking || inst->bShrinkPending) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is Reconf(%d)/Shrink(%d)...", cid(inst), id,
                  selfId(inst), inst->bReconfPending ? 1 : 0, cur.bIsShrinking ? 1 : 0);
        return PAXOS_ERROR_RECONF_RECONFIGURING;
    }
    if (param.totalNodeNum == cur.totalNodeNum) {
        int32_t same = allMembers(cur, param) ? 0 : PAXOS_ERROR;
        callback(id, static_cast<uint32_t>(same), context);
        return same;
    }
    // The worker hands the change to the leader's step; the map stays here
    // until it ends, so the dispatch admits the new members' answers.
    PAXOS_NODEMAP_S next{};
    int32_t r = static_cast<int32_t>(paxosNodemapOf(param, &next));
    if (r != 0) {
        return r;
    }
    paxosNodemapFree(&inst->stReconfMap);
    inst->stReconfMap = next;
    inst->stReconfCallback = {callback, context};
    inst->bReconfRequested = inst->bReconfPending = true;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u reconfigure to %u members requested.", cid(inst), id,
              selfId(inst), param.totalNodeNum);
    paxosWakeWorker(inst);
    return 0;
}

// A member failed while a membership change runs. During a reconfiguration
// the event waits for it; during a shrink the worker re-counts the round's
// answers (the failed node's answer never counts, so a round it can no
// longer finish ends by the new map's own quorum). The callback follows at
// once, on the caller's thread, without the mutex.
extern "C" int32_t paxosProcClusterEvent(int32_t id, PAXOS_NODE_INFO_S *nodeInfo, PAXOS_EVENT_TYPE_E event,
                                         INFORM_CALLBACK callback, void *context)
{
    bool answerNow = false;
    {
        Lock l;
        PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
        int32_t r = lookup(__func__, id, &inst, callback != nullptr && nodeInfo != nullptr);
        r = r != 0 ? r : paxosRequestClusterEvent(id, inst, *nodeInfo, event, callback, context, &answerNow);
        if (r != 0) {
            return r;
        }
    }
    if (answerNow) {
        callback(id, 0, context);
    }
    return 0;
}

int32_t paxosRequestClusterEvent(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_NODE_INFO_S &nodeInfo,
                                 PAXOS_EVENT_TYPE_E event, INFORM_CALLBACK callback, void *context, bool *answerNow)
{
    *answerNow = false;
    if (stoppedOrDown(inst)) {
        PAXOS_LOG(DBG_LOG_WARNING, "Paxos instance %d has been in state %d, not process event.", id,
                  inst->enHandleMessageThreadState);
        return PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN;
    }
    if (inst->bIsProcEvent) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u is processing event.", cid(inst), id, selfId(inst));
        return PAXOS_ERROR_PROCESSING_EVENT;
    }
    if (event != PAXOS_NODE_FAULT_EVENT) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is not supporting this event[%d].", cid(inst), id,
                  selfId(inst), static_cast<int>(event));
        return PAXOS_ERROR_PROCESSING_EVENT;
    }
    inst->stProEventCallback = {callback, context};
    if (inst->bReconfPending) {
        inst->bIsProcEvent = true;
        return 0;
    }
    if (!inst->bShrinkPending) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u is not in reconf/shrink ignore event.", cid(inst), id,
                  selfId(inst));
        return PAXOS_ERROR_IGNORE_EVENT;
    }
    uint32_t failed = nodeInfo.uiNodeId;
    bool member = paxosViewHasMember(inst->stView, failed);
    bool known = false;
    for (uint32_t i = 0; i < inst->uiFaultRequestNum; i++) {
        known = known || inst->uiFaultRequestIds[i] == failed;
    }
    if (member && !known && inst->uiFaultRequestNum < PAXOS_MAX_NODE_NUM) {
        inst->uiFaultRequestIds[inst->uiFaultRequestNum++] = failed;
        paxosWakeWorker(inst);
    }
    PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u handle node %u fault when shrink.", cid(inst), id,
              selfId(inst), failed);
    *answerNow = true;
    return 0;
}

namespace {

// A version of a running instance as the last step left it, read under the
// library lock.
int32_t readVersion(const char *caller, int32_t id, version_t *out, version_t PaxosWorkerView::*pick)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(caller, id, &inst);
    if (r != 0) {
        return r;
    }
    if (out == nullptr) {
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (stoppedOrDown(inst)) {
        return PAXOS_ERROR;
    }
    *out = inst->stView.*pick;
    return 0;
}

}  // namespace

extern "C" int32_t paxosGetMaxVersion(int32_t id, version_t *maxVersion)
{
    return readVersion(__func__, id, maxVersion, &PaxosWorkerView::ullMaxVersion);
}

extern "C" int32_t paxosGetMinVersion(int32_t id, version_t *minVersion)
{
    return readVersion(__func__, id, minVersion, &PaxosWorkerView::ullMinVersion);
}

extern "C" int32_t paxosThreadHung(int32_t id, INFORM_CALLBACK callback, void *context)
{
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(__func__, id, &inst, callback != nullptr);
    if (r != 0) {
        return r;
    }
    if (stoppedOrDown(inst)) {
        PAXOS_LOG(DBG_LOG_WARNING, "Paxos instance %d has been in state %d, not accept paxosThreadHung.", id,
                  inst->enHandleMessageThreadState);
        return PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u set thread hung state.", cid(inst), id,
              selfId(inst));
    inst->stHungCallback = {callback, context};
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_HUNG;
    paxosWakeWorker(inst);
    return 0;
}

static int32_t requestMove(int32_t id, INFORM_CALLBACK callback, void *context, bool toNvram)
{
    const char *fn = toNvram ? "paxosDiskToNvram" : "paxosNvramToDisk";
    Lock l;
    PAXOS_ENGINE_INSTANCE_S *inst = nullptr;
    int32_t r = lookup(fn, id, &inst, callback != nullptr);
    if (r != 0) {
        return r;
    }
    if (inst->enHandleMessageThreadState != PAXOS_THREAD_STATE_HUNG) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d thread must be hung state in %s.", id, fn);
        return PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED;
    }
    if (toNvram) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u disk to nvram.", cid(inst), id, selfId(inst));
        inst->stDiskToNvramCallback = {callback, context};
        inst->bIsDiskToNvram = true;
    } else {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u nvram to disk.", cid(inst), id, selfId(inst));
        inst->stNvramToDiskCallback = {callback, context};
        inst->bIsNvramToDisk = true;
    }
    paxosSemPost(&inst->stSemaphoreThread);
    return 0;
}

extern "C" int32_t paxosDiskToNvram(int32_t id, INFORM_CALLBACK callback, void *context)
{
    return requestMove(id, callback, context, true);
}

extern "C" int32_t paxosNvramToDisk(int32_t id, INFORM_CALLBACK callback, void *context)
{
    return requestMove(id, callback, context, false);
}

extern "C" int32_t paxosDiagnoseCmd(const char *cmd, int32_t id, char *info, int32_t maxLen)
{
    if (cmd == nullptr) {
        return PAXOS_ERROR_ARGS_INVALID;
    }
    Lock l;
    if (strcmp(cmd, "paxos_clearinfo") == 0) {
        return paxosDiagnoseCmdDone(PAXOS_DIAGNOSE_INDEX_CLEAR_INFO, id, info, maxLen);
    }
    if (strcmp(cmd, "paxos_getinfo") == 0) {
        return paxosDiagnoseCmdDone(PAXOS_DIAGNOSE_INDEX_GET_INFO, id, info, maxLen);
    }
    return PAXOS_ERROR_ARGS_INVALID;
}

namespace {

// Copies one file, replacing the target; descriptors close-on-exec and no link
// followed at either end.
bool copyOneFile(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) {
            break;
        }
    }
    ok = ok && fdatasync(out) == 0;
    close(in);
    ok = close(out) == 0 && ok;
    return ok;
}

// The directory part of a path pattern, up to and including its last separator.
bool dirOf(const char *path, std::string *dir)
{
    if (path == nullptr) {
        return false;
    }
    std::string p = path;
    size_t pos = p.find_last_of("/\\");
    if (pos == std::string::npos) {
        PAXOS_LOG(DBG_LOG_ERROR, "Get path from %s fail", path);
        return false;
    }
    *dir = p.substr(0, pos + 1);
    return true;
}

}  // namespace

extern "C" int32_t paxosCpNvramDBToDisk(char *nvramPath, char *diskPath)
{
    std::string from;
    std::string to;
    if (!dirOf(nvramPath, &from) || !dirOf(diskPath, &to)) {
        return 1;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // Both names may lead to one directory (the same path, a link, a mount):
    // copying a file onto itself truncates it and the removal that follows
    // would lose the log. There is nothing to move then.
    if (fs::equivalent(from, to, ec) && !ec) {
        PAXOS_LOG(DBG_LOG_WARNING, "Paxos before start nvram and disk are one directory[%s], nothing to move.",
                  to.c_str());
        return 0;
    }
    ec.clear();
    std::vector<fs::path> logs;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        std::string name = p.filename().string();
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            logs.push_back(p);
        }
    }
    if (ec) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos before start exec %s fail,ret=%d.", "cp", ec.value());
        return 1;
    }
    for (const fs::path &p : logs) {
        if (!copyOneFile(p.string(), (fs::path(to) / p.filename()).string())) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos before start exec %s fail,ret=%d.", "cp", errno);
            return 1;
        }
    }
    PAXOS_LOG(DBG_LOG_INFO, "Paxos before start cp nvram to disk[%s] success.", to.c_str());
    for (const fs::path &p : logs) {
        fs::remove(p, ec);
        if (ec) {
            PAXOS_LOG(DBG_LOG_ERROR, "Paxos before start exec %s fail,ret=%d.", "rm", ec.value());
            return 1;
        }
    }
    PAXOS_LOG(DBG_LOG_INFO, "Paxos before start del nvram[%s] success.", from.c_str());
    return 0;
}
