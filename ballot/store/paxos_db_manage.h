// The file set of an instance's log behind the store interface: scanning and
// opening the members at init and start, rotation, history files, the file
// commit path, moves between NVRAM and disk, and removal of old logs.
#ifndef VORN_BALLOT_PAXOS_DB_MANAGE_H
#define VORN_BALLOT_PAXOS_DB_MANAGE_H

#include "ballot/store/paxos_db_adapter.h"

int32_t paxosDBInitConn(PAXOS_DB_INSTANCE_INFO_S *dbInstance, bool isPaxosDbInit);
// First-start clean-up and the special-file judgement of a start.
int32_t paxosDBStartFileSet(PAXOS_DB_INSTANCE_INFO_S *dbInstance);
PXLG_FILE_INSTANCE_INFO_S *paxosDBCreateNewLogFile(PAXOS_DB_INSTANCE_INFO_S *dbInstance, version_t version,
                                                   bool bHistoryLogFile);
int32_t paxosDBJudgeCreateNewDb(PAXOS_DB_INSTANCE_INFO_S *dbInstance, TRANSACTION_S **transactionList);
int32_t paxosDBJudgeCreateHistoryDb(PAXOS_DB_INSTANCE_INFO_S *dbInstance, TRANSACTION_S *transactionList);
bool paxosDBIsPartSqliteStudy(PAXOS_DB_INSTANCE_INFO_S *dbInstance, TRANSACTION_S *transactionList);
int32_t paxosDBFileCommitDispatch(PAXOS_DB_INSTANCE_INFO_S *dbInstance, TRANSACTION_S *transactionList);
// Writes a transaction to the set's newest log file (or its epochs to the
// epoch file): the commit of a log-file member, which the members reach
// through the manager's installed record.
int32_t paxosDbFileMemberCommit(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t);
// Takes over the epochs of the epoch file at the other placement when they
// are newer than those of the one opened. 0 or 1.
int32_t adoptNewerEpochs(PAXOS_DB_INSTANCE_INFO_S *db);
// The members found at a start on disk alone, or on disk with the NVRAM
// files merged in (the scans of the two placements). 0, or 1 when a
// directory or a file cannot be read.
int32_t paxosDBScanDisk(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num);
int32_t paxosDBScanWithNvram(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num);
// Releases every member, the epoch file and the SQLite handle.
void paxosDBReleaseMembers(PAXOS_DB_INSTANCE_INFO_S *dbInstance);

#endif
