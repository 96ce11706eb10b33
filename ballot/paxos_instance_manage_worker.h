// The parts of an instance's worker, each in its own file: proposals
// (paxos_instance_manage_batch.cpp), the life cycle
// (paxos_instance_manage_lifecycle.cpp) and the loop that calls them
// (paxos_instance_manage_worker.cpp). Only the worker's files, and the driver's
// carrying out of what steps ask for, include this.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_MANAGE_WORKER_H
#define VORN_BALLOT_PAXOS_INSTANCE_MANAGE_WORKER_H

#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_reconf_request.h"

static inline uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Proposals. The values waiting at a free leader go to the propose step.
void paxosWorkerTakeProposals(PAXOS_ENGINE_INSTANCE_S *inst);
// A working instance goes down with code (line logged once).
void paxosWorkerGoDown(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t code, const char *line);

// Life cycle.
// Opens the store and loads the persisted positions: 0, 202 or 103.
uint32_t paxosDelayStartDb(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosLogStoreFailureCause(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosStartInstance(PAXOS_ENGINE_INSTANCE_S *inst, bool *bRoleInitDone);
void paxosInitByRole(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosInformPendingStart(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result);
void paxosActionAfterThreadDown(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosActionAfterThreadStop(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosThreadHungCallback(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce);
void paxosNvramDiskSwitch(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce);

#endif
