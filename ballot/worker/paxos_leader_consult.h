// The leader's rounds: the round boundary and the commit log of a batch.
#ifndef VORN_BALLOT_PAXOS_LEADER_CONSULT_H
#define VORN_BALLOT_PAXOS_LEADER_CONSULT_H

#include "ballot/step/paxos_step.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/worker/paxos_instance_manage.h"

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

#endif
