// The leader's rounds: the round boundary and the commit log of a batch.
#ifndef VORN_BALLOT_PAXOS_LEADER_CONSULT_H
#define VORN_BALLOT_PAXOS_LEADER_CONSULT_H

#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_step.h"

typedef struct WRITE_COMMIT_LOG_PARAM_S {
    version_t startVersion;
    version_t endVersion;
    bool apply;
    bool containFirstCommitted;
} WRITE_COMMIT_LOG_PARAM_S;

bool paxosLeaderWriteCommitLog(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosLeaderCommitSetWriteFirstFlag(PAXOS_ENGINE_INSTANCE_S *inst, version_t startVersion,
                                        bool *containFirstCommitted);
bool paxosLeaderPrepareWriteCommitLogMgr(PAXOS_ENGINE_INSTANCE_S *inst, TRANSACTION_S *t,
                                         WRITE_COMMIT_LOG_PARAM_S *param);

// What a leader's start needs of the stored state.
uint32_t paxosReadDataFromDB(PAXOS_ENGINE_INSTANCE_S *inst);
paxos_epoch_t paxosGenerateNewEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t a, paxos_epoch_t b);

// Start steps (paxos_single_node_recovery.cpp). The first hands the server
// one bounded run of the committed values its snapshot lacks (*more: another
// run follows); the second is a one-member leader's recovery, whose success
// ends with the start result and the first round.
uint32_t paxosStepPrepareRecovery(PaxosStep s, bool *more);
uint32_t paxosStepSingleNodeRecovery(PaxosStep s);

#endif
