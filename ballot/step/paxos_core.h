// The protocol state of a consensus instance: what the steps read and write,
// and nothing of the thread that drives them (no semaphore, queue, timer id,
// server callback or lock). Only the instance's worker, or the simulator of
// the tests, touches it, one step at a time.
#ifndef VORN_BALLOT_PAXOS_CORE_H
#define VORN_BALLOT_PAXOS_CORE_H

#include "ballot/paxos.h"
#include "ballot/store/paxos_db_log.h"

#define PAXOS_LOG(level, fmt, ...) PAXOS_DB_LOG(level, fmt, ##__VA_ARGS__)

#define PAXOS_BATCH_MAX_VALUES 1000  // more than this many taken ends the batch
#define PAXOS_BATCH_MAX_BYTES 204800U
#define PAXOS_BATCH_VALUE_OVERHEAD 30U

typedef struct MESSAGE_S {
    uint32_t size;
    void *buffer;
    uint16_t srcNid;  // transport's source node of a received message
    bool bLocal;      // built by this library (time-out, pseudo answers), not received
} MESSAGE_S;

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

// The store's view (PAXOS_INSTANCE_S) is the first part of the record, so the
// log store works on the same object.
struct PaxosCore : PAXOS_INSTANCE_S {
    bool bStrongConsistent;
    bool bIsNvramMode;
    bool bIsLeaderRecoveryFinished;
    bool bIsInformStartCallback;  // the start result was reported (it is reported once)
    bool bIsAcceptedLogWritten;
    bool bIsBeginSent;  // this round's BEGIN went out: acceptors may hold the value
    bool bIsReconfiguring;
    bool bIsInReconfigurFlow;
    bool bIsShrinking;
    bool bNeedInformRestart;
    bool bAllSnapshotEqualStudyHistory;
    PAXOS_NODEMAP_S stNodemapInfo;  // the current map (the store sees its summary)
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
    LEADER_RECOVERY_S stLeaderRecovery;
};

uint32_t paxosSelfNodeId(const PaxosCore *inst);
int32_t paxosGetNodeIndexInNodeInfo(const PAXOS_NODE_INFO_S *nodes, int32_t totalNodeNum, uint32_t nodeId);

#endif
