// Types shared by the layers of the consensus log store: result codes, the
// transaction handed in by the consensus engine, and read results.
#ifndef VORN_BALLOT_PAXOS_DB_TYPES_H
#define VORN_BALLOT_PAXOS_DB_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#include "ballot/lib/paxos_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t version_t;

#define PAXOS_DB_MAX_INSTANCE 256
#define PAXOS_DB_SLOW_US 1500000ULL
#define PAXOS_DB_NAME_LEN 256

typedef enum PAXOSDB_OP_E {
    PAXOSDB_SUCCESS = 0,
    PAXOSDB_ERROR = 1,
    PAXOSDB_ERROR_DB_NOT_EXIST = 2,
    PAXOSDB_ERROR_DB_IS_EXIST = 3,
    PAXOSDB_ERROR_INIT_FAILED = 4,
    PAXOSDB_ERROR_CHMOD_FAILED = 5,
    PAXOSDB_ERROR_DB_ID_ARRAY_FULL = 6,
    PAXOSDB_ERROR_DESTORY_FAILED = 7,
    PAXOSDB_ERROR_NULL_POINTER = 8,
    PAXOSDB_ERROR_INVALID_ARG = 9,
    PAXOSDB_ERROR_READ_FAILED = 10,
    PAXOSDB_ERROR_READ_KEY_NOT_EXIST = 11,
    PAXOSDB_ERROR_PREPARE = 12,
    PAXOSDB_ERROR_PUT_FAILED = 13,
    PAXOSDB_ERROR_DELETE_FAILED = 14,
    PAXOSDB_ERROR_TSACTION_INIT_FAILED = 15,
    PAXOSDB_ERROR_TSACTION_PUT_FAILED = 16,
    PAXOSDB_ERROR_TSACTION_DEL_FAILED = 17,
    PAXOSDB_ERROR_TSACTION_CMT_FAILED = 18,
    PAXOSDB_ERROR_TSACTION_LIST_FAILED = 19,
    PAXOSDB_ERROR_MALLOC_FAILED = 20,
    PAXOSDB_ERROR_CREATE_LOG_FILE_FAILED = 21,
    PAXOSDB_ERROR_CREATE_LOG_EPOCH_FILE_FAILED = 22,
    PAXOSDB_ERROR_REMOVE_LOGS = 23,
} PAXOSDB_OP_E;

typedef enum PAXOS_TRANSACTION_OP_TYPE_E {
    OP_PUT = 0,
    OP_MANAGE_PUT = 1,
    OP_DELETE = 2,
    OP_DELETE_BATCH = 3,
} PAXOS_TRANSACTION_OP_TYPE_E;

typedef enum PAXOS_DB_FILE_OP_E {
    PAXOS_OP_NULL = 0,
    PAXOS_OP_DB = 1,
    PAXOS_OP_FILE = 2,
} PAXOS_DB_FILE_OP_E;

typedef enum PAXOS_PACKET_TYPE_E {
    PACKET_TYPE_NULL = 0,
    PACKET_TYPE_EPOCH = 1,
    PACKET_TYPE_PREPARE = 2,
    PACKET_TYPE_COMMIT_CONFIRM = 3,
    PACKET_TYPE_COMMIT_LEARN = 4,
    PACKET_TYPE_COMMIT_SINGLE = 5,
    PACKET_TYPE_COMMIT_UNCOMMIT_DIRECT = 6,
    PACKET_TYPE_BUTT = 7,
} PAXOS_PACKET_TYPE_E;

typedef enum PAXOS_DB_TYPE_E {
    PAXOS_DB_TYPE_DISK_SQLITE = 0,
    PAXOS_DB_TYPE_DISK_FILE = 1,
    PAXOS_DB_TYPE_NVRAM_FILE = 2,
    PAXOS_DB_TYPE_BUTT = 3,
} PAXOS_DB_TYPE_E;

typedef enum PAXOS_CREATE_FILE_TYPE_E {
    PAXOS_CREATE_FILE_TYPE_NULL = 0,
    PAXOS_CREATE_FILE_NORMAL = 1,
    PAXOS_CREATE_FILE_SNAPSHOT = 2,
    PAXOS_CREATE_FILE_HISTORY = 3,
    PAXOS_CREATE_FILE_BUTT = 4,
} PAXOS_CREATE_FILE_TYPE_E;

typedef struct PAXOS_VALUE_INFO_S {
    void *value;
    uint32_t len;
} PAXOS_VALUE_INFO_S;

typedef struct PAXOS_TRANSACTION_KEY_VALUE_S {
    char *key;         // prefix and key joined; owned by the entry
    const void *value;  // the caller's bytes: neither copied nor freed
    uint32_t valueLen;
    PAXOS_TRANSACTION_OP_TYPE_E op;
} PAXOS_TRANSACTION_KEY_VALUE_S;

typedef struct TRANSACTION_S {
    bool bAcceptCreateNewDb;
    PAXOS_LIST_S *list;
    PAXOS_PACKET_TYPE_E commitType;
    uint32_t lastEpoch;
    uint32_t accepttedEpoch;
    version_t version;
    version_t firstCommittedVersion;
    version_t lastCommittedVerison;
    uint32_t batchStartIndex;
    uint32_t batchNum;
    uint32_t batchSize;
    uint32_t batchNumIndex;
    uint8_t dbOrFile;
    void *buffer;
    uint32_t bufSize;
    // Set when the transaction owns decoded values (an accept log rebuilt in
    // file form); released with the transaction.
    PAXOS_LIST_S *ownedValues;
} TRANSACTION_S;

// What the store's writes changed that the engine keeps in its own instance.
// The store only fills it in; the engine takes it after each call
// (paxos_store_report.h), failed writes included: a rotation or an epoch
// write may have been made before the write failed.
#define PAXOS_DB_REPORT_WRITES 4
typedef struct PAXOS_DB_REPORT_S {
    uint32_t writes;  // committed writes, the first few with their times
    uint64_t writeMs[PAXOS_DB_REPORT_WRITES];
    bool epochsFlushed;        // the epochs the instance asked to store are stored
    bool newFile;              // a new current log file was started, and the
    version_t firstCommitted;  // instance's log now begins at firstCommitted
    bool snapshotEqualEnded;   // the log no longer starts at the shared snapshot
    bool olderLogSkipped;      // a learnt batch older than the current file was not stored
} PAXOS_DB_REPORT_S;

#ifdef __cplusplus
}
#endif

#endif
