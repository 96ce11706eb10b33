// The file set's manager as the log-file back end and the file members reach
// it: the set-wide steps (opening the members at init and start, a new log
// file or a history file before a write, the file commit, the release of
// every member) in one record of typed slots. The manager fills the record;
// the store's entry point installs it whole before it sets up the first
// store. Neither the back end nor a member names a function of the manager,
// so calls run one way: the manager calls down into the members' rows, and
// nothing below calls back up into it except through this record.
//
// A slot left null keeps its absent answer, which is also what every slot
// gives before an installation: no member is opened
// (PAXOSDB_ERROR_INIT_FAILED), no new file is started and nothing is written
// (PAXOSDB_ERROR_TSACTION_CMT_FAILED), no learnt batch is passed over, and a
// release has nothing to release.
#ifndef VORN_BALLOT_PAXOS_DB_MANAGE_OPS_H
#define VORN_BALLOT_PAXOS_DB_MANAGE_OPS_H

#include <stdint.h>

#include "ballot/store/paxos_db_types.h"

struct PAXOS_DB_INSTANCE_INFO_S;

typedef struct PAXOS_DB_MANAGE_OPS_S {
    // Opens the members (isInit: a new record's, found by its placement's
    // scan, with the epoch file; else the handles of a closed store again).
    // 0 or the code.
    int32_t (*openMembers)(PAXOS_DB_INSTANCE_INFO_S *db, bool isInit) =
        [](PAXOS_DB_INSTANCE_INFO_S *, bool) -> int32_t { return PAXOSDB_ERROR_INIT_FAILED; };
    // After the members are open at a start: the first start's clean-up of
    // an empty newest file and the special files of a start. 0 or the code.
    int32_t (*startSet)(PAXOS_DB_INSTANCE_INFO_S *db) = [](PAXOS_DB_INSTANCE_INFO_S *) -> int32_t {
        return PAXOSDB_ERROR_INIT_FAILED;
    };
    // Before a write that may start a new file: a new newest log file when
    // one is due (it may replace *t by the form the next file takes). 0 or
    // the code.
    int32_t (*rotate)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **t) =
        [](PAXOS_DB_INSTANCE_INFO_S *, TRANSACTION_S **) -> int32_t { return PAXOSDB_ERROR_TSACTION_CMT_FAILED; };
    // Then a history file below the only member's file, for the learnt
    // batches a leader catches up on. 0 or the code.
    int32_t (*startHistory)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t) =
        [](PAXOS_DB_INSTANCE_INFO_S *, TRANSACTION_S *) -> int32_t { return PAXOSDB_ERROR_TSACTION_CMT_FAILED; };
    // Whether a learnt batch below the newest file is passed over, because
    // the older member it falls in is no history file.
    bool (*skipsLearnt)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t) =
        [](PAXOS_DB_INSTANCE_INFO_S *, TRANSACTION_S *) { return false; };
    // Writes a transaction to the set's newest log file (or its epochs to the
    // epoch file): the commit of a log-file member. 0 or the code.
    int32_t (*fileCommit)(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t) =
        [](PAXOS_DB_INSTANCE_INFO_S *, TRANSACTION_S *) -> int32_t { return PAXOSDB_ERROR_TSACTION_CMT_FAILED; };
    // Releases every member, the epoch file and the SQLite handle.
    void (*releaseMembers)(PAXOS_DB_INSTANCE_INFO_S *db) = [](PAXOS_DB_INSTANCE_INFO_S *) {};
} PAXOS_DB_MANAGE_OPS_S;

// The installed record (every slot answers, absent or not).
const PAXOS_DB_MANAGE_OPS_S &paxosDbManage();

// Installs ops whole: a null slot keeps its absent answer. Returns the number
// of such slots. Not to be called while a store is in use.
uint32_t paxosDbInstallManage(const PAXOS_DB_MANAGE_OPS_S &ops);

// The manager's own record, every slot filled (paxos_db_manage_steps.cpp).
PAXOS_DB_MANAGE_OPS_S paxosDbManageSteps();

#endif
