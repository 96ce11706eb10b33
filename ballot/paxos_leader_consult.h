// The leader's rounds: the round boundary and the commit log of a batch.
#ifndef VORN_BALLOT_PAXOS_LEADER_CONSULT_H
#define VORN_BALLOT_PAXOS_LEADER_CONSULT_H

#include "ballot/paxos_instance_manage.h"

typedef struct WRITE_COMMIT_LOG_PARAM_S {
    version_t startVersion;
    version_t endVersion;
    bool apply;
    bool containFirstCommitted;
} WRITE_COMMIT_LOG_PARAM_S;

void paxosFinishRound(PAXOS_ENGINE_INSTANCE_S *inst);
bool paxosLeaderWriteCommitLog(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosLeaderCommitSetWriteFirstFlag(PAXOS_ENGINE_INSTANCE_S *inst, version_t startVersion,
                                        bool *containFirstCommitted);
bool paxosLeaderPrepareWriteCommitLogMgr(PAXOS_ENGINE_INSTANCE_S *inst, TRANSACTION_S *t,
                                         WRITE_COMMIT_LOG_PARAM_S *param);

// Single-node recovery and what it needs of the stored state.
uint32_t paxosSingleNodeRecovery(PAXOS_ENGINE_INSTANCE_S *inst);
uint32_t paxosPrepareRecovery(PAXOS_ENGINE_INSTANCE_S *inst);
uint32_t paxosReadDataFromDB(PAXOS_ENGINE_INSTANCE_S *inst);
paxos_epoch_t paxosGenerateNewEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t a, paxos_epoch_t b);
void paxosEndRecovery(PAXOS_ENGINE_INSTANCE_S *inst);
// Commits the recovered batch held in the recovery record straight to the log
// and hands its values to the server; 0 when there was nothing to commit.
uint32_t paxosCommitUncommittedVersion(PAXOS_ENGINE_INSTANCE_S *inst);

#endif
