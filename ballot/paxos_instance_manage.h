// The engine's instance record, the instance table and the library-wide state,
// shared by the API, the worker, dispatch and the protocol code.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_MANAGE_H
#define VORN_BALLOT_PAXOS_INSTANCE_MANAGE_H

#include <semaphore.h>

#include "ballot/paxos.h"
#include "ballot/paxos_db_adapter.h"
#include "ballot/paxos_db_log.h"
#include "ballot/paxos_diagnose.h"

#define PAXOS_LOG(level, fmt, ...) PAXOS_DB_LOG(level, fmt, ##__VA_ARGS__)

#define PAXOS_PROPOSAL_QUEUE_SIZE 15000
#define PAXOS_MESSAGE_QUEUE_SIZE 2000
#define PAXOS_GLOBAL_QUEUE_SIZE 20000
#define PAXOS_TIMER_TYPE_NUM 8
#define PAXOS_BATCH_MAX_VALUES 1000  // more than this many taken ends the batch
#define PAXOS_BATCH_MAX_BYTES 204800U
#define PAXOS_BATCH_VALUE_OVERHEAD 30U

typedef struct MESSAGE_S {
    uint32_t size;
    void *buffer;
    uint16_t srcNid;  // transport's source node of a received message
    bool bLocal;      // built by this library (time-out, pseudo answers), not received
} MESSAGE_S;

typedef struct GLOBAL_MSG_CONTENT_S {
    int32_t instanceId;
    uint32_t size;
    void *data;
} GLOBAL_MSG_CONTENT_S;

typedef struct PAXOS_PROPOSAL_S {
    PROPOSAL_VALUE_S value;
    void *asycContext;
} PAXOS_PROPOSAL_S;

typedef struct VERSION_CALLBACK_S {
    version_t version;
    void *asycContext;
} VERSION_CALLBACK_S;

typedef struct PAXOS_INFORM_CALLBACK_S {
    INFORM_CALLBACK callback;
    void *context;
} PAXOS_INFORM_CALLBACK_S;

typedef struct PAXOS_UNCOMMITTED_VALUE {
    bool bHasUncommittedValue;
    version_t ullPendingVersion;
    paxos_epoch_t uiPendingEpoch;
    uint32_t uiBatchNum;
    void *tlvBatchBody;
    uint32_t uiTlvBatchLen;
} PAXOS_UNCOMMITTED_VALUE;

typedef struct PEER_INFO_S {
    version_t ullLastCommitted;
    version_t ullFirstCommitted;  // 0: an empty log
    version_t ullSnapshotVersion;
    uint32_t uiNodeId;
    uint32_t uiRetryTimes;  // failed catch-up exchanges with this node
    bool bAlreadyCatchup;   // can no longer serve as a catch-up source
} PEER_INFO_S;

// The recovering leader's record: one peer-table entry per member that
// answered the collect round (entry 0 the leader itself), the extremes of
// what they reported, the catch-up plan and the surviving uncommitted batch.
typedef struct LEADER_RECOVERY_S {
    uint32_t uiPeerLastIndex;
    PEER_INFO_S stPeerLast[PAXOS_MAX_NODE_NUM];
    uint32_t uiLastAckNum;
    uint32_t uiCurrentCatchupTargetNodeId;
    uint32_t uiCurrentCatchupTargetPeerIndex;
    uint32_t uiPeerMaxLastCommittedPeerIndex;
    const PAXOS_NODE_INFO_S *currentCatchupTargetNodeInfo;
    version_t startCatchupVersion;
    version_t canCatchupVersion;
    version_t peerMinFirstCommittedVersion;
    version_t peerMaxLastCommittedVersion;
    version_t peerMaxSnapshotVersion;
    paxos_epoch_t peerMaxLastEpoch;
    bool bCommitUnCommittedValue;
    PAXOS_UNCOMMITTED_VALUE stLeaderUncommittedValue;
    uint64_t ullNeedSyncMembers;  // map indexes told at RECOVERY_COMMIT that only a snapshot brings them up
} LEADER_RECOVERY_S;

typedef struct PAXOS_START_PRINT_RECORD_S {
    uint64_t preStartWorkTime;
    bool bPreStartWorkConsulted;
    bool bCanPrint;
} PAXOS_START_PRINT_RECORD_S;

// The store's view (PAXOS_INSTANCE_S) is the first part of the record, so the
// log store works on the same object.
struct PAXOS_ENGINE_INSTANCE_S : PAXOS_INSTANCE_S {
    bool bNeedStore;
    bool bStrongConsistent;
    bool bIsNvramMode;
    bool bIsStop;
    bool bIsLeaderRecoveryFinished;
    bool bIsInformStartCallback;
    bool bIsMainThreadDownInform;
    bool bIsAcceptedLogWritten;
    bool bIsBeginSent;  // this round's BEGIN went out: acceptors may hold the value
    bool bIsReconfiguring;
    bool bIsInReconfigurFlow;
    bool bIsShrinking;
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
    bool bIsProcEvent;
    bool bNeedInformRestart;
    bool bAllSnapshotEqualStudyHistory;
    bool bIsNvramToDisk;
    bool bIsDiskToNvram;
    PAXOS_INFORM_CALLBACK_S stStartCallback;
    PAXOS_INFORM_CALLBACK_S stStopCallback;
    PAXOS_INFORM_CALLBACK_S stHungCallback;
    PAXOS_INFORM_CALLBACK_S stDiskToNvramCallback;
    PAXOS_INFORM_CALLBACK_S stNvramToDiskCallback;
    PAXOS_INFORM_CALLBACK_S stReconfCallback;
    PAXOS_INFORM_CALLBACK_S stProEventCallback;
    PAXOS_CALLBACK_S stServerCallback;       // the server's seven slots
    PAXOS_NODEMAP_S stNodemapInfo;           // the current map (the store sees its summary)
    PAXOS_NODEMAP_S stTempNodemap;
    uint32_t uiShrinkOutNodeIdArray[PAXOS_MAX_NODE_NUM];
    int32_t uiShrinkOutNodeNum;
    int32_t uiNodeIndex[PAXOS_MAX_NODE_NUM];
    version_t ullBatchLastVersion;
    // A batch formed and waiting for its round (a reconfiguration runs first).
    PAXOS_BATCH_RECORD_S *stWaitingBatch;
    version_t ullLastAcceptVersion;
    paxos_epoch_t uiLastAcceptEpoch;  // epoch of the accept log written for ullLastAcceptVersion
    MESSAGE_S stLastMessage;
    uint32_t uiTimes;
    uint32_t uiAckedNum;
    uint32_t uiAcked[PAXOS_MAX_NODE_NUM];
    uint32_t uiTempAckedNum;  // a reconfiguration's acknowledgements over the new map
    uint32_t uiTempAcked[PAXOS_MAX_NODE_NUM];
    uint32_t uiTimer[PAXOS_TIMER_TYPE_NUM];
    LEADER_RECOVERY_S stLeaderRecovery;
    void *archiveObj;
    PAXOS_THREAD_STATE_E enHandleMessageThreadState;
    sem_t stSemaphoreThread;
    bool bSemCreated;
    int32_t mainThreadWorkHandleFlag;
    uint32_t uiConsultFailureCode;
    void *proposalQueue;
    void *messageQueue;
    bool bMsgRegistered;
    // Log reads run outside g_paxosMutex: they hold this shared, the worker
    // holds it exclusively while it writes, opens, moves or closes the store
    // (which may swap the store's files). Order: this lock, then g_paxosMutex.
    pthread_rwlock_t stStoreLock;
    bool bStoreLockCreated;
    int32_t iReadersInFlight;  // under g_paxosMutex
};

// The worker's exclusive hold of an instance's store.
class PaxosStoreWriteGuard {
public:
    explicit PaxosStoreWriteGuard(PAXOS_ENGINE_INSTANCE_S *inst) : lock_(&inst->stStoreLock)
    {
        pthread_rwlock_wrlock(lock_);
    }
    ~PaxosStoreWriteGuard() { pthread_rwlock_unlock(lock_); }
    PaxosStoreWriteGuard(const PaxosStoreWriteGuard &) = delete;
    PaxosStoreWriteGuard &operator=(const PaxosStoreWriteGuard &) = delete;

private:
    pthread_rwlock_t *lock_;
};

extern pthread_mutex_t g_paxosMutex;

PAXOS_ENGINE_INSTANCE_S *paxosGetEngineInstance(int32_t id);
bool paxosCheckInstanceId(int32_t id);
int32_t paxosGetPaxosInstance(void);
int32_t paxosGetNodeIndexInNodeInfo(const PAXOS_NODE_INFO_S *nodes, int32_t totalNodeNum, uint32_t nodeId);
void *paxosGetGlobalMsgQueue(void);
sem_t *paxosGetGlobalMsgSem(void);
bool paxosGetGlobalMsgHandlerQuitFlag(void);
void paxosPrintSetEvenConsulted(int32_t id);
uint32_t paxosSelfNodeId(const PAXOS_ENGINE_INSTANCE_S *inst);

// Wake-up rule: called with g_paxosMutex held after queueing work.
void paxosWakeWorker(PAXOS_ENGINE_INSTANCE_S *inst);
// Frees an instance and everything it owns; the caller holds g_paxosMutex.
void paxosFreeInstance(PAXOS_ENGINE_INSTANCE_S *inst);

void paxosSemPostGlobal();
bool paxosIsMemberNid(const PAXOS_ENGINE_INSTANCE_S *inst, uint16_t nid);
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
