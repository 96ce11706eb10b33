// libballot: one replicated log (consensus instance) per database. Every call
// checks the instance id, takes the library mutex, records the request and
// wakes the instance's worker; results of the worker's work come later through
// the INFORM_CALLBACK given with the call.
#ifndef VORN_BALLOT_PAXOS_H
#define VORN_BALLOT_PAXOS_H

#include <stdbool.h>
#include <stdint.h>

#include "ballot/paxos_queue_codes.h"
#include "ballot/store/paxos_db_types.h"
#include "ballot/store/paxos_instance.h"

#ifdef __cplusplus
extern "C" {
#endif

// The log set stores an accepted epoch as 4 bytes, the width of this type, so the type cannot be
// widened on its own.
typedef uint32_t paxos_epoch_t;

// Valid instance ids run from 0 to 255. The dispatch thread compares the id as unsigned, so a
// negative id fails the same test: -1 becomes 4294967295.
#define PAXOS_MAX_INSTANCE_NUM 256
#define PAXOS_MAX_NODE_NUM 64
// The module part of a member's address. The dispatch thread compares it together with node and
// sid, so a node map entry with another value here would have its messages refused.
#define PAXOS_MODULE_PID 1037
#define PAXOS_VERSION_NONE 0xFFFFFFFFFFFFFFFFULL

// Result codes. PAXOS_ERROR_ARGS_INVALID (100), PAXOS_ERROR_QUEUE_FULL (602),
// PAXOS_ERROR_INVALID_QUEUE (604) and PAXOS_BATCH_END (803) are shared with the
// queue (paxos_queue_codes.h).
typedef enum tagPAXOS_ERROR_CODE_E {
    PAXOS_SUCCESS = 0,
    PAXOS_ERROR = 1,
    PAXOS_ERROR_MALLOC_FAILED = 101,
    PAXOS_ERROR_NOT_LEADER = 102,
    PAXOS_ERROR_READ_DB_FAILED = 103,
    PAXOS_ERROR_WRITE_DB_FAILED = 104,
    PAXOS_ERROR_MAJORITY = 105,
    PAXOS_ERROR_CONSULT_CALLBACK_NOT_REGISTERD = 106,
    PAXOS_ERROR_NODE_NOT_IN_CLUSTER = 107,
    PAXOS_ERROR_CREATE_THREAD_FAILED = 108,
    PAXOS_ERROR_NO_LOG_REMOVED = 109,
    PAXOS_ERROR_REMOVE_LOG_FAILED = 110,
    PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN = 111,
    PAXOS_ERROR_INSTANCE_STOPPING_OR_STOPPED = 112,
    PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED = 113,
    PAXOS_ERROR_INSTANCE_NUM_REACH_UPLIMIT = 114,
    PAXOS_ERROR_INSTANCE_NOT_EXIST = 115,
    // Has the same value as the name above, so a switch cannot list both and a logged 115 does not
    // tell which was meant.
    PAXOS_ERROR_INSTANCE_DESTROY = 115,
    PAXOS_ERROR_GET_SNAPSHOTVERSION_FAILED = 116,
    PAXOS_ERROR_STRONG_CONSISTENCY = 117,
    PAXOS_ERROR_GOBAL_HAS_BEEN_INITIALIZED = 118,
    PAXOS_ERROR_READ_DB_NOT_EXIST = 119,
    PAXOS_ERROR_INIT_DB_INIT_FAILED = 200,
    PAXOS_ERROR_TIMER_NUM_EXCEED_MAX = 201,
    PAXOS_ERROR_START_DB_FAILED = 202,
    PAXOS_NOT_YET_CONSULT = 301,
    PAXOS_PROPOSAL_UNCOMMITTED = 302,
    PAXOS_ERROR_RECONF_RECONFIGURING = 400,
    PAXOS_ERROR_RECONF_LEADER_DIFF = 401,
    PAXOS_ERROR_RECONF_THREAD_DOWN = 402,
    PAXOS_ERROR_RECONF_WRITE_DB_FAILED = 404,
    PAXOS_ERROR_SHRINK_CONF_NOT_SUPPORTTED = 405,
    PAXOS_ERROR_SHRINK_CONF_MASTER_CHANGE = 406,
    PAXOS_ERROR_SHRINK_CONFIGURING = 407,
    PAXOS_ERROR_PROCESSING_EVENT = 408,
    PAXOS_ERROR_NOT_SUPPORT_EVENT = 409,
    PAXOS_ERROR_IGNORE_EVENT = 410,
    PAXOS_ERROR_RECOVERY_VERSION_NOT_SEQUENTIAL = 500,
    PAXOS_ERROR_RECOVERY_NO_CATCHUP_TARGET_FOUND = 501,
    PAXOS_ERROR_RECOVERY_CATCHUP_TIME_OUT = 502,
    PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP = 503,
    PAXOS_ERROR_RECOVERY_ACCEPTOR_NULL_VERSION = 504,
    PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT = 508,
    PAXOS_ERROR_MSG_CLUSTER_ID_EXIST = 600,
    PAXOS_ERROR_MSG_REGISTER_FAILED = 601,
    PAXOS_TIMER_ERROR = 603,
    PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION = 605,
} PAXOS_ERROR_CODE_E;

// Codes that never leave the library.
typedef enum PAXOS_ERROR_CODE_INTERNAL_E {
    // The numbers here do not follow the order of the lines, and 803 is already taken by the
    // queue's PAXOS_BATCH_END. Pick a new code by looking for a free value, not by adding one to
    // the last line.
    PAXOS_ERROR_BATCH_GET_PROPOSAL = 800,
    PAXOS_ERROR_BATCH_ENCODE = 801,
    PAXOS_ERROR_MSG_KELT_ALLOC_FAILED = 805,
    PAXOS_ERROR_MSG_KELT_SEND = 806,
    PAXOS_ERROR_TOO_OLD_EPOCH_MSG = 802,
    PAXOS_ERROR_MSG_UNREGISTER = 807,
    PAXOS_CATCHUP_SUCCESS_RESULT = 808,
    PAXOS_CATCHUP_TIME_OUT_RESULT = 809,
    PAXOS_CATCHUP_ERROR_RESULT = 810,
} PAXOS_ERROR_CODE_INTERNAL_E;

// LEADER is 0, so a parameter block that was merely zeroed names the node a leader; set the role
// explicitly.
typedef enum PAXOS_NODE_ROLE_S {
    LEADER = 0,
    ACCEPTOR = 1,
    LEARNER = 2,
} PAXOS_NODE_ROLE_S;

// The values are not an order of progress: HUNG is numbered after DOWN. The dispatch thread drops
// messages for an instance in STOP or DOWN and still queues them in the other states, a hung
// worker included, so compare with single states and not with ranges.
typedef enum PAXOS_THREAD_STATE_E {
    PAXOS_THREAD_STATE_STOP = 0,
    PAXOS_THREAD_STATE_START = 1,
    PAXOS_THREAD_STATE_WORK = 2,
    PAXOS_THREAD_STATE_DOWN = 3,
    PAXOS_THREAD_STATE_HUNG = 4,
} PAXOS_THREAD_STATE_E;

typedef enum PAXOS_EVENT_TYPE_E {
    PAXOS_NODE_FAULT_EVENT = 0,
    PAXOS_EVENT_BUTT = 1,
} PAXOS_EVENT_TYPE_E;

// The transport's address of a process. The membership check wants all three fields equal, since
// other processes on a member's node share its Nid and differ in Sid or Pid.
typedef struct PAXOS_NODE_MSG_INFO_S {
    uint16_t Nid;
    uint16_t Sid;
    uint16_t Pid;
} PAXOS_NODE_MSG_INFO_S;

// uiNodeId is a number of its own, apart from the transport's Nid: an entry may well pair Nid 3
// with node id 4. Compare like with like.
typedef struct PAXOS_NODE_INFO_S {
    PAXOS_NODE_MSG_INFO_S nodeMsgInfo;
    uint32_t uiNodeId;
} PAXOS_NODE_INFO_S;

typedef struct PAXOS_INIT_PARAM_S {
    uint32_t clusterId;
    uint32_t totalNodeNum;
    // Points at an array of totalNodeNum entries. The membership check walks it by that count, so
    // the two must be changed together.
    PAXOS_NODE_INFO_S *nodeInfo;
    PAXOS_NODE_INFO_S *selfInfo;
    PAXOS_NODE_INFO_S *leaderInfo;
    PAXOS_NODE_ROLE_S role;
} PAXOS_INIT_PARAM_S;

typedef PAXOS_INIT_PARAM_S PAXOS_NODEMAP_S;

typedef struct PAXOS_INIT_SET_PARAM_S {
    char *logPath;
    char *nvramLogPath;
    bool bIsNvramInst;
    bool save2Disk;
    bool sync;
    bool consistent;
    bool dbChoseSqlite;
    int32_t fileBufSize;
    int32_t fileFillupSize;
    // The log set's field of this name counts versions, not bytes: it is compared with the
    // distance between the snapshot and the end of the log.
    uint32_t setSafeLogRegionSize;
    // Counted in versions too: with 10000, a log file begun at version 1 is full once version
    // 10000 is committed and the next write may begin a new one.
    uint32_t setFileSplitNum;
    uint32_t setFileSplitSize;
    uint32_t setFileNotCopySize;
} PAXOS_INIT_SET_PARAM_S;

typedef int32_t (*INFORM_CALLBACK)(int32_t id, uint32_t result, void *context);
typedef int32_t (*PROPOSE_CALLBACK)(int32_t id, version_t version, uint32_t result, void *value, uint32_t size,
                                    void *context);
typedef int32_t (*CONSULT_FAILURE_CALLBACK)(int32_t id, uint32_t code);
typedef bool (*IS_NEED_STOP_RETRY_CALLBACK)(int32_t id);

typedef struct PAXOS_CALLBACK_S {
    PROPOSE_CALLBACK proposeCallbackNoNeedFree;
    PROPOSE_CALLBACK proposeCallbackNeedFree;
    SNAPSHOT_CALLBACK getSnapshotVersion;
    // Asked before a rotation lets the older of two log files go. It returns 0 and fills in the
    // version on success; when it is null or returns an error, no new file is begun and the log is
    // kept.
    SNAPSHOT_CALLBACK getRealSnapshotVersion;
    CONSULT_FAILURE_CALLBACK paxosConsultFailure;
    IS_NEED_STOP_RETRY_CALLBACK isNeedStopRetry;
    // Handed over when the log set opens its epoch file, so it has to be registered before that to
    // be used there.
    HANDLE_LOG_FILE_EXCEPTION_CALLBACK handleLogFileException;
} PAXOS_CALLBACK_S;

int32_t paxosGlobalInit(void);
void paxosGlobalDestroy(void);
int32_t paxosCreate(int32_t *paxosInstanceId);
int32_t paxosRegisterCb(int32_t paxosInstanceId, PAXOS_CALLBACK_S callback);
int32_t paxosUnregisterCb(int32_t paxosInstanceId);
int32_t paxosConf(int32_t paxosInstanceId, PAXOS_INIT_PARAM_S param);
int32_t paxosInit(int32_t paxosInstanceId, PAXOS_INIT_SET_PARAM_S param);
int32_t paxosStart(int32_t paxosInstanceId, INFORM_CALLBACK callback, void *context);
int32_t paxosStop(int32_t paxosInstanceId, INFORM_CALLBACK callback, void *context);
int32_t paxosDestroy(int32_t paxosInstanceId);
int32_t paxosProposeValue(int32_t paxosInstanceId, void *newValue, uint32_t size, void *asycContext);
void paxosFreeProposal(void *proposal);
int32_t paxosReadLog(int32_t paxosInstanceId, version_t version, void **log, uint32_t *logLength);
void paxosFreeLogUsedMemory(void *logPtr);
int32_t paxosRemoveLogs(int32_t paxosInstanceId);
int32_t paxosShrinkConf(int32_t paxosInstanceId, PAXOS_INIT_PARAM_S param);
// Moves the leader's group to the node map param (nodes added or removed,
// the leader unchanged); the result comes through callback. With as many
// nodes as now: 0 (the same members) or 1, answered at once, lock held.
int32_t paxosReconf(int32_t paxosInstanceId, PAXOS_INIT_PARAM_S param, INFORM_CALLBACK callback, void *context);
int32_t paxosProcClusterEvent(int32_t paxosInstanceId, PAXOS_NODE_INFO_S *nodeInfo, PAXOS_EVENT_TYPE_E event,
                              INFORM_CALLBACK callback, void *context);
// The system error (an errno value) of the instance's last failed log-file
// write since its start, 0 when none: what a failed start or consult failure
// came from (ENOSPC: the log disk is full).
int32_t paxosGetLastLogError(int32_t paxosInstanceId);
int32_t paxosGetMaxVersion(int32_t paxosInstanceId, version_t *maxVersion);
int32_t paxosGetMinVersion(int32_t paxosInstanceId, version_t *minVersion);
// Parks the instance's worker and reports through callback once it is parked. Messages from
// members go on being queued meanwhile, and stopping the instance releases them.
int32_t paxosThreadHung(int32_t paxosInstanceId, INFORM_CALLBACK callback, void *context);
int32_t paxosDiskToNvram(int32_t paxosInstanceId, INFORM_CALLBACK callback, void *context);
int32_t paxosNvramToDisk(int32_t paxosInstanceId, INFORM_CALLBACK callback, void *context);
int32_t paxosCpNvramDBToDisk(char *nvramPath, char *diskPath);
int32_t paxosDiagnoseCmd(const char *cmd, int32_t paxosInstanceId, char *info, int32_t maxLen);

#ifdef __cplusplus
}
#endif

#endif
