// The members of an instance's log set behind one table of methods: the older
// SQLite log, a log file on disk and a log file in NVRAM. The set (at most
// two members, the newest first) asks its member's row instead of asking
// which kind of member it has.
#ifndef VORN_BALLOT_PAXOS_DB_MEMBER_H
#define VORN_BALLOT_PAXOS_DB_MEMBER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_db_types.h"

struct PAXOS_DB_INSTANCE_INFO_S;

typedef struct PAXOS_DB_MEMBER_OPS_S {
    PAXOS_DB_TYPE_E type;
    // It can lie in NVRAM and moves with the set between disk and NVRAM (a
    // log file); the SQLite log stays on disk and is no NVRAM candidate.
    bool movesBetweenPlaces;
    // As the newest member when a snapshot file takes over, it stays as the
    // older member however far below the snapshot it ends (while it holds a
    // committed version); a log file that ends more than a safe region below
    // the snapshot is dropped.
    bool keptFarBelowSnapshot;
    // While the set holds it, an upgrade of the cluster starts no new log file.
    bool pinsSetOnUpgrade;
    // Called before another file takes over as the newest member: a member
    // that keeps the epochs itself (the SQLite log) writes the instance's
    // epochs to the epoch file, where the next newest member keeps them.
    void (*handOverEpochs)(PAXOS_DB_INSTANCE_INFO_S *db);
    // The last version member k (named, not yet opened) holds, as a scan that
    // merges the NVRAM files compares it; false when it cannot be read.
    bool (*scannedLast)(PAXOS_DB_INSTANCE_INFO_S *db, int k, uint64_t *v);
    // As the oldest of the names a scan found in dir (names[0]): settles the
    // names the set is made of. Returns how many stay when this member decides
    // the set itself (1: it alone; 2: it and the newest file), else 0.
    // readLast: its last version is wanted even when it decides nothing.
    int (*scanAsOldest)(PAXOS_DB_INSTANCE_INFO_S *db, std::vector<std::string> *names, const std::string &dir,
                        bool readLast);
    // As the older member at a start whose newest file holds no committed
    // version: whether that newest file stays in the set.
    bool (*keepsEmptyNewer)(const PAXOS_DB_INSTANCE_INFO_S *db, const PXLG_FILE_S *newest);
    // Writes the set's first committed version where member k keeps it (the
    // SQLite log); 0 where it keeps none, or the code.
    int32_t (*setFirstCommitted)(PAXOS_DB_INSTANCE_INFO_S *db, int k, const char *prefix, const char *key,
                                 const void *value, uint32_t len);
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

// The row of a file a scan found by its name, in a place whose log files are
// of placeFileType: the one place where a member's kind is read from a name.
const PAXOS_DB_MEMBER_OPS_S &paxosDbMemberOfName(const char *name, PAXOS_DB_TYPE_E placeFileType);

// Whether an open member of the set has the rule set in its row.
bool paxosDbSetHas(const PAXOS_DB_INSTANCE_INFO_S *db, bool PAXOS_DB_MEMBER_OPS_S::*rule);

// How the set opens a log file of the instance named path.
PAXOS_LOG_FILE_INIT_SET_PARAM_S paxosDbFileParam(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path);

// The last version a log file holds (committed or pending), read through a
// handle of its own; false when the file cannot be opened or read.
bool paxosDbProbeLastVersion(PAXOS_DB_INSTANCE_INFO_S *db, const std::string &path, uint64_t *v);

// Removes a file the set no longer keeps (an SQLite log with its companions).
void paxosDbRemoveSetFile(const PAXOS_DB_INSTANCE_INFO_S *db, const char *path, bool sqliteLog);

#endif
