// The older SQLite back end of the log store: values in table PAXOS keyed by
// version, manage keys (committed versions, epochs, pending state) in table
// MANAGE, one SQLite transaction per log transaction, and the repair of a
// corrupt database through the export and import scripts.
#ifndef VORN_BALLOT_PAXOS_DB_SQLITE_H
#define VORN_BALLOT_PAXOS_DB_SQLITE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "ballot/store/paxos_db_types.h"

struct sqlite3;

typedef struct PAXOS_DB_SQLITE_INSTANCE_INFO_S {
    char *logPath;
    struct sqlite3 *sqliteConn;
    int Is_open;
    int dbInstanceId;
    bool Is_sync;
    bool Is_malformcheck;
    uint64_t ullSqliteDBFirstCommitted;
    uint64_t ullSqliteDBLastCommitted;
    // Guards the connection for one statement sequence at a time.
    pthread_mutex_t paxosDbSpinLock;
} PAXOS_DB_SQLITE_INSTANCE_INFO_S;

extern "C" {
PAXOS_DB_SQLITE_INSTANCE_INFO_S *paxosSqliteDBInit(const char *logPath, bool syncWrite, int32_t iPaxosInstanceId);
int32_t paxosSqliteDBStart(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db);
void paxosSqliteDBClose(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db);
void paxosSqliteDBDestroy(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db);
int32_t paxosSqliteDBGetKey(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                            PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t paxosSqliteDBGetKeyUncommit(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                                    PAXOS_VALUE_INFO_S *valueInfoPtr);
int32_t paxosSqliteDBSetKey(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                            const void *value, uint32_t valueLen);
int32_t paxosSqliteDBTransactionCommit(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, TRANSACTION_S *transactionList);
int32_t paxosSqliteDBGetManageInfo(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db);
int32_t paxosSqliteDBRemoveToLastVersion(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db, const char *prefix,
                                         const char *lastVersion);
void paxosSqliteDBFreeLog(void *value);
// Removes the database with its "-wal" and "-shm" companions. 0 or 1.
int32_t paxosSqliteDBRemoveFiles(const char *logPath);
// Whether the log's accepted batch can no longer be completed: it lies past
// the version after its last committed one, the log has none committed, or
// (a set of memberCount 2) a newer file took over right after the last one.
bool paxosSqliteDBPendingUnusable(PAXOS_DB_SQLITE_INSTANCE_INFO_S *s, int32_t memberCount);
// Repairs the database through the outside scripts; 0 on success.
int32_t paxosRepairDbFile(PAXOS_DB_SQLITE_INSTANCE_INFO_S *db);
}

#endif
