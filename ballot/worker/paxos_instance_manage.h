// The engine's instance record (protocol state and driver record), the
// instance table and the library-wide state, shared by the API, the worker and
// dispatch. The protocol steps see only the protocol state (paxos_core.h).
#ifndef VORN_BALLOT_PAXOS_INSTANCE_MANAGE_H
#define VORN_BALLOT_PAXOS_INSTANCE_MANAGE_H

#include <semaphore.h>

#include "ballot/step/paxos_core.h"
#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/worker/paxos_store_report.h"
#include "ballot/worker/paxos_worker_view.h"

#define PAXOS_PROPOSAL_QUEUE_SIZE 15000
#define PAXOS_MESSAGE_QUEUE_SIZE 2000
#define PAXOS_GLOBAL_QUEUE_SIZE 20000
#define PAXOS_TIMER_TYPE_NUM 8

typedef struct GLOBAL_MSG_CONTENT_S {
    int32_t instanceId;
    uint32_t size;
    void *data;
} GLOBAL_MSG_CONTENT_S;

typedef struct PAXOS_START_PRINT_RECORD_S {
    uint64_t preStartWorkTime;
    bool bPreStartWorkConsulted;
    bool bCanPrint;
} PAXOS_START_PRINT_RECORD_S;

// The driver's record of an instance: the worker thread's semaphore and
// state, the queues the API and dispatch fill, the armed timers, the server's
// callbacks, what the API hands over under g_paxosMutex, and the store lock.
struct PaxosWorker {
    bool bNeedStore;
    bool bIsStop;
    bool bIsMainThreadDownInform;
    bool bIsNvramToDisk;
    bool bIsDiskToNvram;
    // A shrink asked for by the API and not yet installed (under g_paxosMutex):
    // the request itself, handed to the worker.
    bool bShrinkPending;
    bool bShrinkRequested;
    uint32_t uiShrinkRequestNum;
    uint32_t uiShrinkRequestLeader;
    uint32_t uiShrinkRequestIds[PAXOS_MAX_NODE_NUM];
    // Members reported failed while a shrink is pending, handed to the worker
    // for a re-count of the round's answers (under g_paxosMutex).
    uint32_t uiFaultRequestNum;
    uint32_t uiFaultRequestIds[PAXOS_MAX_NODE_NUM];
    bool bIsProcEvent;  // a node-fault event waits for the running reconfiguration
    // A reconfiguration the API accepted (under g_paxosMutex): its map, kept
    // until the change ends so the dispatch admits the new members' answers;
    // whether the worker has yet to hand it to the step; whether it runs.
    PAXOS_NODEMAP_S stReconfMap;
    bool bReconfRequested;
    bool bReconfPending;
    PAXOS_INFORM_CALLBACK_S stStartCallback;
    PAXOS_INFORM_CALLBACK_S stStopCallback;
    PAXOS_INFORM_CALLBACK_S stHungCallback;
    PAXOS_INFORM_CALLBACK_S stDiskToNvramCallback;
    PAXOS_INFORM_CALLBACK_S stNvramToDiskCallback;
    PAXOS_INFORM_CALLBACK_S stReconfCallback;
    PAXOS_INFORM_CALLBACK_S stProEventCallback;
    PAXOS_CALLBACK_S stServerCallback;  // the server's seven slots
    uint32_t uiTimer[PAXOS_TIMER_TYPE_NUM];
    void *archiveObj;
    PAXOS_THREAD_STATE_E enHandleMessageThreadState;
    sem_t stSemaphoreThread;
    bool bSemCreated;
    int32_t mainThreadWorkHandleFlag;
    uint32_t uiConsultFailureCode;
    void *proposalQueue;
    void *messageQueue;
    bool bMsgRegistered;
    uint32_t uiMsgClusterId;  // the cluster id registered, dropped by this one at free
    // Log reads run outside g_paxosMutex: they hold this shared, the worker
    // holds it exclusively while it writes, opens, moves or closes the store
    // (which may swap the store's files). Order: this lock, then g_paxosMutex.
    pthread_rwlock_t stStoreLock;
    bool bStoreLockCreated;
    int32_t iReadersInFlight;  // under g_paxosMutex
    // What the API and the dispatch read of the protocol state (under
    // g_paxosMutex), as the last driven step left it.
    PaxosWorkerView stView;
};

// An instance: its protocol state, which the steps see, and its driver record.
struct PAXOS_ENGINE_INSTANCE_S : PaxosCore, PaxosWorker {
};

// The engine instance a step's core belongs to (the driver's side only).
inline PAXOS_ENGINE_INSTANCE_S *paxosEngineOf(PaxosCore *core)
{
    return static_cast<PAXOS_ENGINE_INSTANCE_S *>(core);
}


// The worker's exclusive hold of an instance's store. Before it lets the
// store go, it takes what the store's writes changed for the instance.
class PaxosStoreWriteGuard {
public:
    explicit PaxosStoreWriteGuard(PAXOS_ENGINE_INSTANCE_S *inst) : inst_(inst), lock_(&inst->stStoreLock)
    {
        pthread_rwlock_wrlock(lock_);
    }
    ~PaxosStoreWriteGuard()
    {
        paxosTakeStoreReport(inst_);
        pthread_rwlock_unlock(lock_);
    }
    PaxosStoreWriteGuard(const PaxosStoreWriteGuard &) = delete;
    PaxosStoreWriteGuard &operator=(const PaxosStoreWriteGuard &) = delete;

private:
    PAXOS_ENGINE_INSTANCE_S *inst_;
    pthread_rwlock_t *lock_;
};

extern pthread_mutex_t g_paxosMutex;

// The instance of id in the process's table (defined with the table).
PAXOS_ENGINE_INSTANCE_S *paxosGetEngineInstance(int32_t id);
bool paxosCheckInstanceId(int32_t id);
void *paxosGetGlobalMsgQueue(void);
sem_t *paxosGetGlobalMsgSem(void);
bool paxosGetGlobalMsgHandlerQuitFlag(void);
void paxosPrintSetEvenConsulted(int32_t id);

// Takes the instance's view from its protocol state; g_paxosMutex held, and no
// step running on the instance.
void paxosTakeWorkerView(PAXOS_ENGINE_INSTANCE_S *inst);
// Wake-up rule: called with g_paxosMutex held after queueing work.
void paxosWakeWorker(PAXOS_ENGINE_INSTANCE_S *inst);

void paxosSemPostGlobal();
bool paxosIsMemberNid(const PAXOS_ENGINE_INSTANCE_S *inst, uint16_t nid);
// Whether src (node, sid, module) is where a member's consensus process speaks
// from; g_paxosMutex held.
bool paxosIsMemberSource(const PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_NODE_MSG_INFO_S &src);
void *&paxosGlobalMsgQueueRef();
void paxosSetGlobalMsgHandlerQuitFlag(bool v);
void paxosResetStartPrintRecords();
PAXOS_START_PRINT_RECORD_S *paxosStartPrintRecord(int32_t id);

// Worker and dispatch threads.
void *paxosHandleMessageThreadRun(void *args);
void *paxosGlobalMsgDispatchThreadRun(void *args);
uint32_t paxosUpdateEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t uiAcceptedEpoch, paxos_epoch_t uiLastEpoch);
void paxosBatchRemovedProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum);
void paxosConsultingProposalFailure(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_BATCH_RECORD_S *rec, uint32_t removedNum);
void paxosGlobalDestroyResourceRelease(void);

#endif
