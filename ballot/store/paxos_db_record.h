// The protocol's state records in the log store: loading an instance's versions
// and epochs at start, the leader's and the acceptor's accept logs and reading
// the accepted batch back, committing recovered values
// directly, adding pending epoch changes to a transaction, and reading a run of
// committed values for catch-up.
#ifndef VORN_BALLOT_PAXOS_DB_RECORD_H
#define VORN_BALLOT_PAXOS_DB_RECORD_H

#include "ballot/paxos.h"
#include "ballot/store/paxos_db_adapter.h"

#include "ballot/step/paxos_uncommitted.h"

struct PAXOS_UNCOMMITTED_VALUE;
struct PAXOS_MSG_OP_BEGIN_S;

// The positions and epochs an instance keeps in the store, as loaded at a start.
typedef struct PAXOS_DB_POSITIONS_S {
    version_t firstCommitted;  // 0: an empty log
    version_t lastCommitted;
    uint32_t acceptedEpoch;
    uint32_t lastEpoch;
} PAXOS_DB_POSITIONS_S;

extern "C" {
bool paxosReadVersion(int32_t id, const char *key, version_t *name);
bool paxosReadProposalNumber(int32_t id, const char *key, uint32_t *name);
bool paxosReadBatchNum(int32_t id, const char *key, uint32_t *batchNum);
// Absent keys read as 0; false when the store cannot be read.
bool paxosReadPositions(int32_t id, PAXOS_DB_POSITIONS_S *positions);
int32_t paxosReadUncommitProposal(int32_t id, version_t version, void **buffer, uint32_t *len);
int32_t paxosWriteCommitLogToDB(int32_t id, PAXOS_LIST_S *versionProposalList, uint32_t commitLen,
                                version_t firstVersion, bool isUpdateFirstCommitted);
int32_t paxosGetElemsFromDB(int32_t id, PAXOS_LIST_S *list, version_t startVersion, version_t lastVersion,
                            version_t *endVersion);
bool paxosJudgeEpochUpdate(const PAXOS_INSTANCE_S *paxosInstance, TRANSACTION_S *transaction,
                           PAXOS_DB_FILE_OP_E dbOrFile);
int32_t paxosWriteAcceptLog(TRANSACTION_S *transaction, const PAXOS_INSTANCE_S *paxosInstance);
bool paxosLeaderWriteAcceptLog(const PAXOS_INSTANCE_S *paxosInstance);
bool paxosAcceptorWriteAcceptLog(const PAXOS_INSTANCE_S *paxosInstance, PAXOS_MSG_OP_BEGIN_S *beginMsg);
// Reads the accepted, not yet committed batch back after a restart; the body
// it hands over is freed with paxosDBFreeLog.
uint32_t paxosReadUncommittedValue(int32_t id, PAXOS_UNCOMMITTED_VALUE *uncommittedValue,
                                   version_t ullLastSnapshotVersion);
// Cuts an accepted batch of which versions up to M are committed to the
// versions after M (the committed part is learnt elsewhere, the tail is still
// to be decided); false when the batch cannot be cut. The new body replaces
// the old one, both freed with free().
int32_t paxosGetSnapshotVersion(const PAXOS_INSTANCE_S *paxosInstance, version_t *version);
}

#endif
