// The back ends of the log store behind one table of methods, chosen once
// when an instance's store is set up: the older SQLite log alone, or the set
// of log files (on disk or in NVRAM, with the epoch file, and an older SQLite
// log kept as the set's older member until its versions are no longer needed).
// The store's entry points (paxos_db_adapter.cpp) check their arguments and
// call the table; they never ask which back end they have.
#ifndef VORN_BALLOT_PAXOS_DB_BACKEND_H
#define VORN_BALLOT_PAXOS_DB_BACKEND_H

#include <stdint.h>

#include "ballot/store/paxos_db_types.h"

struct PAXOS_DB_INSTANCE_INFO_S;
struct PAXOSDB_INIT_SET_PARAM_S;

typedef struct PAXOS_DB_BACKEND_OPS_S {
    // Log files that removal deletes.
    bool keepsLogFiles;
    // Whether the newest member is a log file, which a move between disk and
    // NVRAM carries (the SQLite log stays on disk).
    bool (*newestMoves)(const PAXOS_DB_INSTANCE_INFO_S *db);
    // Opens the store of a new record (the paths and sizes are set); 0 or the code.
    int32_t (*init)(PAXOS_DB_INSTANCE_INFO_S *db, const PAXOSDB_INIT_SET_PARAM_S &param);
    // Opens it again after a close; 0 or the code.
    int32_t (*start)(PAXOS_DB_INSTANCE_INFO_S *db);
    // Closes what a start opens again (the SQLite log's handle); the log
    // files stay open.
    void (*close)(PAXOS_DB_INSTANCE_INFO_S *db);
    int32_t (*getKey)(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out);
    // Reads the accepted batch that starts at a version (key), committed or not.
    int32_t (*getKeyUncommit)(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key,
                              PAXOS_VALUE_INFO_S *out);
    int32_t (*setKey)(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, const void *value,
                      uint32_t valueLen);
    // The form an accept log takes here (one encoded batch, or value by value).
    PAXOS_DB_FILE_OP_E (*opType)(PAXOS_DB_INSTANCE_INFO_S *db);
    // Writes a transaction as one unit; it may replace *t by the form it was
    // written in (the caller frees *t). 0 or the code; *written false when
    // nothing needed writing.
    int32_t (*commit)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **t, bool *written);
    // Releases every file and handle the store holds (the record stays).
    void (*release)(PAXOS_DB_INSTANCE_INFO_S *db);
} PAXOS_DB_BACKEND_OPS_S;

const PAXOS_DB_BACKEND_OPS_S &paxosDbSqliteBackend();
const PAXOS_DB_BACKEND_OPS_S &paxosDbLogFileBackend();

// Closes the instance's SQLite log (the whole store, or the file set's older
// member) when it has one: the log files stay open across a close and a start.
void paxosDbSqliteClose(PAXOS_DB_INSTANCE_INFO_S *db);

#endif
