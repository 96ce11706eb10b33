// The parts of an instance's worker, each in its own file: proposals
// (paxos_instance_manage_batch.cpp), the life cycle
// (paxos_instance_manage_lifecycle.cpp) and the loop that calls them
// (paxos_instance_manage_worker.cpp). Only the worker's files, the driver's
// carrying out of what steps ask for, the API's start and the simulator (which
// drives the same life cycle with steps of its own running) include this.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_MANAGE_WORKER_H
#define VORN_BALLOT_PAXOS_INSTANCE_MANAGE_WORKER_H

#include "ballot/worker/paxos_instance_manage.h"
#include "ballot/worker/paxos_reconf_request.h"
#include "ballot/worker/paxos_step_driver.h"

static inline uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// Proposals. The values waiting at a free leader go to the propose step.
void paxosWorkerTakeProposals(PAXOS_ENGINE_INSTANCE_S *inst);
// A working instance goes down with code (line logged once).
void paxosWorkerGoDown(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t code, const char *line);

// Life cycle. Each step runs through run: the worker's thread drives it
// (paxosDriveStep), a simulator runs it in its own.
// A run begins (g_paxosMutex held): the reset step over the server's
// snapshot, the worker's record cleared, the start callback kept; 0 or 116.
int32_t paxosWorkerBeginRun(PAXOS_ENGINE_INSTANCE_S *inst, INFORM_CALLBACK callback, void *context);
// Opens the store and loads the persisted positions: 0, 202 or 103.
uint32_t paxosDelayStartDb(PAXOS_ENGINE_INSTANCE_S *inst);
// The store opened at the start of the worker; on failure the run stops and
// the start is answered with the code returned.
uint32_t paxosWorkerOpen(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosLogStoreFailureCause(PAXOS_ENGINE_INSTANCE_S *inst);
// The start in the instance's role, once the run begun is still starting;
// 0 or the code that failed the role start.
uint32_t paxosStartInstance(PAXOS_ENGINE_INSTANCE_S *inst, bool *bRoleInitDone, const PaxosStepRunner &run);
uint32_t paxosInitByRole(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run);
void paxosInformPendingStart(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result);
void paxosActionAfterThreadDown(PAXOS_ENGINE_INSTANCE_S *inst);
// The end of a run: what it held handed back or let go, its store closed,
// the stop callback called.
void paxosActionAfterThreadStop(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosThreadHungCallback(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce);
void paxosNvramDiskSwitch(PAXOS_ENGINE_INSTANCE_S *inst, bool *bThreadHungExecOnce);

// Requests the API handed over. A reconfiguration: the leader's step takes it.
void paxosTakeReconfRequest(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run);

#endif
