/*
 * Holds the state shared by the whole library and a few helpers for single instances. The global
 * message queue, its semaphore, the quit flag and the start-print records are private here and
 * reached through accessors, while the mutex is also a plain global. Per-instance records are
 * indexed by instance id, and each access to one checks the id first. The remaining helpers look
 * up nodes, refresh an instance's view and wake its worker.
 */
#include "ballot/worker/paxos_instance_manage.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "ballot/lib/paxos_wrapper.h"

pthread_mutex_t g_paxosMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

void *g_globalMsgQueue = nullptr;
sem_t g_globalMsgSem;
// Atomic, so one thread can set it while another polls it without a lock.
std::atomic<bool> g_globalMsgHandlerQuitFlag{false};
PAXOS_START_PRINT_RECORD_S s_paxosInstanceStartRecord[PAXOS_MAX_INSTANCE_NUM];

}  // namespace

// Library-wide state shared with the API.
void *&paxosGlobalMsgQueueRef()
{
    // Returns a reference, so callers can replace the queue pointer as well as read it.
    return g_globalMsgQueue;
}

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
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused like an id
    // that is too large.
    if (static_cast<uint32_t>(id) >= PAXOS_MAX_INSTANCE_NUM) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance id is invalid.");
        return false;
    }
    return true;
}

extern "C" pthread_mutex_t *paxosGetGlobalMutex(void)
{
    return &g_paxosMutex;
}

extern "C" bool isPaxosStartWorkCanPrint(int32_t id)
{
    // Tests the range directly instead of calling paxosCheckInstanceId, so a bad id gives false
    // without an error line.
    return static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM && s_paxosInstanceStartRecord[id].bCanPrint;
}

void paxosPrintSetEvenConsulted(int32_t id)
{
    if (static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM) {
        s_paxosInstanceStartRecord[id].bPreStartWorkConsulted = true;
    }
}

int32_t paxosGetNodeIndexInNodeInfo(const PAXOS_NODE_INFO_S *nodes, int32_t totalNodeNum, uint32_t nodeId)
{
    if (nodes == nullptr || totalNodeNum <= 0) {
        return -1;
    }
    for (int32_t i = 0; i < totalNodeNum; i++) {
        // The first match wins if an id occurs twice.
        if (nodes[i].uiNodeId == nodeId) {
            return i;
        }
    }
    return -1;
}

uint32_t paxosSelfNodeId(const PaxosCore *inst)
{
    return inst->stNodemapInfo.selfInfo != nullptr ? inst->stNodemapInfo.selfInfo->uiNodeId : 0;
}

void paxosTakeWorkerView(PAXOS_ENGINE_INSTANCE_S *inst)
{
    inst->stView = paxosWorkerViewOf(*inst);
}

void paxosWakeWorker(PAXOS_ENGINE_INSTANCE_S *inst)
{
    // The flag merges wake-ups: while it is nonzero, further calls post nothing, so the semaphore
    // does not pile up.
    if (inst->mainThreadWorkHandleFlag == 0) {
        inst->mainThreadWorkHandleFlag = 1;
        paxosSemPost(&inst->stSemaphoreThread);
    }
}
