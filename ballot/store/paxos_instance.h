// What the log store uses of the consensus engine: the fields of an instance it
// reads (handed to the store when it is set up; what its writes change comes
// back in its report, paxos_db_report.h), the library mutex,
// the batch codec and the server's upgrade test. The engine owns these
// (paxos_instance_manage.cpp); the store only relies on them. The upgrade test resolves at load time from
// the program that loads the library.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_H
#define VORN_BALLOT_PAXOS_INSTANCE_H

#include <stdbool.h>
#include <stdint.h>

#include "ballot/lib/paxos_list.h"
#include "ballot/lib/paxos_log_stats.h"
#include "ballot/store/paxos_db_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PAXOS_NODE_ROLE_E {
    PAXOS_ROLE_LEADER = 0,
    PAXOS_ROLE_ACCEPTOR = 1,
    PAXOS_ROLE_LEARNER = 2,
} PAXOS_NODE_ROLE_E;

typedef enum PAXOS_STATE_E {
    PAXOS_STATE_RECOVERING = 0,
    PAXOS_STATE_ACTIVE = 1,
    PAXOS_STATE_UPDATING = 2,
    PAXOS_STATE_UPDATING_PREVIOUS = 3,
    PAXOS_STATE_CATCHUP = 4,
    PAXOS_STATE_WAIT_MESSAGE = 5,
    PAXOS_STATE_NVRAM_TO_DISK = 6,
    PAXOS_STATE_DISK_TO_NVRAM = 7,
} PAXOS_STATE_E;

typedef enum PAXOS_SUB_STATE_E {
    PAXOS_SUB_STATE_FREE = 0,
    PAXOS_SUB_STATE_HANDLE_MESSAGE = 1,
    PAXOS_SUB_STATE_RECOVERY_COLLECT = 2,
    PAXOS_SUB_STATE_RECOVERY_CATCHUP = 3,
    PAXOS_SUB_STATE_RECOVERY_COMMIT = 4,
    PAXOS_SUB_STATE_CONSULT_ACCEPT = 5,
    PAXOS_SUB_STATE_CONSULT_COMMIT = 6,
    PAXOS_SUB_STATE_COP_ACCEPT = 7,
    PAXOS_SUB_STATE_ACTIVATE_ACK = 8,
} PAXOS_SUB_STATE_E;

typedef struct PROPOSAL_VALUE_S {
    uint32_t size;
    void *buffer;
} PROPOSAL_VALUE_S;

typedef struct VERSION_PROPOSAL_S {
    version_t version;
    PROPOSAL_VALUE_S value;
} VERSION_PROPOSAL_S;

typedef struct PAXOS_BATCH_RECORD_S {
    PROPOSAL_VALUE_S stBatchProposal;  // the encoded batch
    uint32_t uiBatchNum;
    PAXOS_LIST_S *stVersionProposalList;  // VERSION_PROPOSAL_S, in version order
    PAXOS_LIST_S *stVersionCallBackList;
} PAXOS_BATCH_RECORD_S;

typedef int32_t (*SNAPSHOT_CALLBACK)(int32_t id, version_t *version);
typedef void (*HANDLE_LOG_FILE_EXCEPTION_CALLBACK)(int32_t id);

typedef struct PAXOS_STORE_NODEMAP_S {
    uint32_t clusterId;
    uint32_t totalNodeNum;
    uint32_t role;  // PAXOS_NODE_ROLE_E
} PAXOS_STORE_NODEMAP_S;

typedef struct PAXOS_STORE_RECOVER_INFO_S {
    bool bNotWriteSqlite;
} PAXOS_STORE_RECOVER_INFO_S;

typedef struct PAXOS_STORE_CALLBACK_S {
    SNAPSHOT_CALLBACK getSnapshotVersion;
    SNAPSHOT_CALLBACK getRealSnapshotVersion;
    HANDLE_LOG_FILE_EXCEPTION_CALLBACK handleLogFileException;
} PAXOS_STORE_CALLBACK_S;

// The instance fields the log store reads.
typedef struct PAXOS_INSTANCE_S {
    int32_t iPaxosInstanceId;
    PAXOS_STORE_NODEMAP_S stNodemap;
    version_t ullFirstCommitted;
    version_t ullLastCommitted;
    version_t ullLastCommittedInDB;
    version_t ullLastSnapshotVersion;
    version_t ullDeleteLogVersion;
    uint32_t setSafeLogRegionSize;
    uint32_t uiAcceptedEpoch;
    uint32_t uiLastEpoch;
    bool bIsEpochNeedFlush;
    PAXOS_STATE_E enPaxosState;
    PAXOS_SUB_STATE_E enPaxosSubState;
    bool bAllSnapshotEqualExist;
    PAXOS_BATCH_RECORD_S *stBatchRecord;
    PAXOS_STORE_RECOVER_INFO_S stRecoverInfo;
    PAXOS_STORE_CALLBACK_S stCallback;
    PAXOS_DIAGNOSE_S stDiagnose;  // statistics of the log writes the store reported
} PAXOS_INSTANCE_S;

bool isPaxosStartWorkCanPrint(int32_t id);

// Batch codec of the engine: an encoded batch of versioned values.
int32_t paxosEncodeCodecProposals(PAXOS_LIST_S *proposalList, void **encodedProposals,
                                  uint32_t *encodedProposalslen) __attribute__((weak));
int32_t paxosDecodeCodecProposals(void *proposalValue, uint32_t len, PAXOS_LIST_S **proposalList)
    __attribute__((weak));

// The server's online-upgrade test.
bool isVornServOnUpgrade(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
