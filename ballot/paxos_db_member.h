// The members of an instance's log set behind one table of methods: the older
// SQLite log, a log file on disk and a log file in NVRAM. The set (at most
// two members, the newest first) asks its member's row instead of asking
// which kind of member it has.
#ifndef VORN_BALLOT_PAXOS_DB_MEMBER_H
#define VORN_BALLOT_PAXOS_DB_MEMBER_H

#include <stdint.h>

#include "ballot/paxos_db_types.h"
#include "ballot/paxos_log_file.h"

struct PAXOS_DB_INSTANCE_INFO_S;

typedef struct PAXOS_DB_MEMBER_OPS_S {
    PAXOS_DB_TYPE_E type;
    // The epochs are kept inside the member (the SQLite log) rather than in
    // the epoch file: they are written there before another file takes over.
    bool holdsEpochs;
    // A log file (it can move between disk and NVRAM), not the SQLite log.
    bool logFile;
    // Opens member k (isInit: a new handle for the named file; else the
    // handle of a closed store again). 0 or PAXOSDB_ERROR_INIT_FAILED.
    int32_t (*open)(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool isInit);
    // Whether member k's handle is open.
    bool (*present)(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
    // Whether member k holds committed versions to answer for.
    bool (*holdsCommitted)(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
    // Member k's first and last committed version, 0 when it is not open.
    uint64_t (*firstCommitted)(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
    uint64_t (*lastCommitted)(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
    // The last version member k answers for as the newest member: a log file
    // that holds only an accepted batch answers for that batch's version.
    uint64_t (*lastAsNewest)(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
    // Whether member k keeps an accepted batch that can no longer be
    // completed (the set holding memberCount members); such a member is dropped.
    bool (*pendingUnusable)(const PAXOS_DB_INSTANCE_INFO_S *db, int k, int32_t memberCount);
    int32_t (*getKey)(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key,
                      PAXOS_VALUE_INFO_S *out);
    int32_t (*getKeyUncommit)(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key,
                              PAXOS_VALUE_INFO_S *out);
    // The epochs while this member is the newest: the SQLite log keeps them
    // itself, a log file's set keeps them in the epoch file.
    int32_t (*getEpoch)(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, PAXOS_VALUE_INFO_S *out);
    int32_t (*setEpoch)(PAXOS_DB_INSTANCE_INFO_S *db, const char *prefix, const char *key, const void *value,
                        uint32_t len);
    // The form an accept log takes while this member is the newest.
    PAXOS_DB_FILE_OP_E (*opType)(PAXOS_DB_INSTANCE_INFO_S *db);
    // Writes a transaction while this member is the newest. 0 or the code.
    int32_t (*commit)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t);
    // Releases member k's handle; with removeFile its files go too. The slot
    // itself is cleared by the caller.
    void (*release)(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile);
    // The prefix its files are named after (the disk or the NVRAM one).
    const char *(*prefix)(const PAXOS_DB_INSTANCE_INFO_S *db);
    // As the older member: a newer file may start inside its range (reads
    // route by its last version, so the overlap is harmless). The newer file
    // is kept only while it holds versions beyond this member's last.
    bool newerMayOverlap;
    // Its accept logs are written as one encoded batch; the next file takes
    // them one entry per value.
    bool batchesAcceptLog;
    // Its files stay when the set leaves it behind because the next file does
    // not follow on from its last version.
    bool keptWhenSkipped;
    // As the set's only member, the first write of a run still goes to it
    // rather than to a new file.
    bool takesFirstWriteOfRun;
} PAXOS_DB_MEMBER_OPS_S;

// The row of member k (an empty slot answers as a disk file that is not open).
const PAXOS_DB_MEMBER_OPS_S &paxosDbMember(const PAXOS_DB_INSTANCE_INFO_S *db, int k);

// Writes a transaction to the set's newest log file (or its epochs to the
// epoch file); the set's file commit, kept with the set's back end.
int32_t paxosDbFileMemberCommit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t);

// How the set opens a log file of the instance named path.
PAXOS_LOG_FILE_INIT_SET_PARAM_S paxosDbFileParam(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path);

// Removes a file the set no longer keeps (an SQLite log with its companions).
void paxosDbRemoveSetFile(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path, bool sqliteLog);

#endif
