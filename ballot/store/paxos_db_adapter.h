// The log store of the consensus library: one small key/value interface with
// transactions per consensus instance, in front of its back ends (log files on
// disk or in NVRAM with the epoch file, and the older SQLite log), reached
// through one table of methods (paxos_db_backend.h).
//
// A commit that returns 0 has been written by its back end and, with sync set,
// forced to stable storage. The entries of one transaction are applied in order
// as one unit. Reads return a new buffer that the caller frees with
// paxosDBFreeLog. Values handed to a transaction are neither copied nor freed.
#ifndef VORN_BALLOT_PAXOS_DB_ADAPTER_H
#define VORN_BALLOT_PAXOS_DB_ADAPTER_H

#include <stdbool.h>
#include <stdint.h>

#include "ballot/logfile/paxos_log_epoch.h"
#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_db_backend.h"
#include "ballot/store/paxos_db_placement_ops.h"
#include "ballot/store/paxos_db_sqlite.h"
#include "ballot/store/paxos_db_types.h"
#include "ballot/store/paxos_instance.h"

typedef struct PAXOSDB_INIT_SET_PARAM_S {
    const char *logPath;
    const char *nvramPath;
    bool bIsNvramInst;
    bool sync;
    bool dbChoseSqlite;
    int32_t fileBufSize;
    int32_t fileFillupSize;
    uint32_t setSafeLogRegionSize;
    uint32_t setFileSplitNum;
    uint32_t setFileSplitSize;
    uint32_t setFileNotCopySize;
    const PAXOS_INSTANCE_S *instance;  // the engine's fields this store reads
} PAXOSDB_INIT_SET_PARAM_S;

typedef struct PAXOS_DB_FILE_CONN_S {
    uint64_t ullHistoryLogFirstCommitted;
    uint64_t ullHistoryLogLastCommitted;
    PAXOS_CREATE_FILE_TYPE_E fileType;
    PXLG_FILE_INSTANCE_INFO_S *fileConn;
    bool isUpdateFirst;
} PAXOS_DB_FILE_CONN_S;

// The sizes an instance was started with, restored when its log returns to disk.
typedef struct PAXOS_DB_SIZES_S {
    int32_t fileBufSize;
    int32_t fileFillupSize;
    uint32_t setSafeLogRegionSize;
    uint32_t setFileSplitNum;
    uint32_t setFileSplitSize;
    uint32_t setFileNotCopySize;
} PAXOS_DB_SIZES_S;

typedef struct PAXOS_DB_INSTANCE_INFO_S {
    char *inputLogPath;
    char *nvramLogPath;
    // Where the log files are made now (disk or NVRAM); set at init and by a move.
    const PAXOS_DB_PLACEMENT_S *placement;
    int32_t Is_open;
    int32_t dbInstanceId;
    int32_t fileDbFileNum;
    int32_t fileBufSize;
    int32_t fileFillupSize;
    uint32_t setFileSplitSize;
    uint32_t setFileNotCopySize;
    uint32_t setSafeLogRegionSize;
    uint32_t setFileSplitNum;
    PAXOS_DB_TYPE_E paxosDbFileType[2];
    bool Is_sync;
    // The back end chosen at init (the SQLite log alone, or the log files).
    const PAXOS_DB_BACKEND_OPS_S *backend;
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *sqliteConn;
    PXLG_FILE_INSTANCE_INFO_S *fileConn;
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *epochFileConn;
    PAXOS_DB_FILE_CONN_S fileConnAll[2];
    char paxosDbFile[2][PAXOS_DB_NAME_LEN];
    uint64_t firstVersionofNewFile;
    uint64_t scanSqliteLastV;
    // The engine's instance, read only: what the writes change for it goes
    // into the report below.
    const PAXOS_INSTANCE_S *paxosInstance;
    uint64_t ullLastCommittedMaxFile;
    PAXOS_DB_SIZES_S diskSizes;
    // The store's own state of a run, apart from the engine's: the first
    // file decision of a run keeps an older SQLite log alone in place; a
    // move into NVRAM that could not copy the file asks for a new NVRAM file
    // at the next one, and guards an accepted, uncommitted batch until then.
    bool bFirstStartOfRun;
    bool bIsNeedNewNvramFile;
    bool bIsNvramProtectUcommitV;
    // What the writes since the engine last took it changed for the engine's
    // instance (paxosDBTakeReport); the store never writes the instance.
    PAXOS_DB_REPORT_S report;
} PAXOS_DB_INSTANCE_INFO_S;

extern "C" {
int32_t paxosDBInit(PAXOSDB_INIT_SET_PARAM_S paramDb, int32_t iPaxosInstanceId);
int32_t paxosDBStart(int32_t iPaxosInstanceId);
// A new run of the engine's instance: the store's state of the last run is
// forgotten (its log and files are not touched).
void paxosDBNewRun(int32_t iPaxosInstanceId);
void paxosDBClose(int32_t iPaxosInstanceId);
int32_t paxosDBDestroy(int32_t iPaxosInstanceId);
int32_t paxosDBGetKey(int32_t id, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t paxosDBGetKeyUncommit(int32_t id, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *valueInfoPtr);
void paxosDBFreeLog(void *value);
int32_t paxosDBSetKey(int32_t id, const char *prefix, const char *setKey, const void *value, uint32_t valueLen);
PAXOS_DB_FILE_OP_E paxosDBGetOpType(int32_t id);
TRANSACTION_S *paxosDBTransactionInit(int32_t id);
int32_t paxosDBTransactionPut(TRANSACTION_S *t, const char *prefix, const char *key, const void *value,
                              uint32_t valueLen);
int32_t paxosDBTransactionDeleteBatch(TRANSACTION_S *t, const char *prefix, const char *key);
int32_t paxosDBTransactionCommit(int32_t id, TRANSACTION_S *t);
void paxosDBTransactionDestroyList(TRANSACTION_S *t);
int32_t paxosDBDiskToNvram(int32_t iPaxosInstanceId, bool bIsStartRecovery);
int32_t paxosDBNvramToDisk(int32_t iPaxosInstanceId);
// The safe log region the store works with: its placement's, from a move on
// (made or not). 0 for an unknown instance.
uint32_t paxosDBSafeLogRegionSize(int32_t iPaxosInstanceId);
int32_t paxosRemoveLogAsync(int32_t paxosInstanceId);
// The same removal; *removed (may be null) receives how many log files went.
int32_t paxosRemoveLogAsyncCount(int32_t paxosInstanceId, uint32_t *removed);

// The store record of an instance, or null (for the store's own layers).
PAXOS_DB_INSTANCE_INFO_S *paxosDBGetInstance(int32_t id);
}

#endif
