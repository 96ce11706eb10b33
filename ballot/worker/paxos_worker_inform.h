// The end of an instance's start as the server learns it: a leader's start
// that succeeded settles the instance for its first round, and the start
// callback is called once, with the start's result.
#ifndef VORN_BALLOT_PAXOS_WORKER_INFORM_H
#define VORN_BALLOT_PAXOS_WORKER_INFORM_H

#include "ballot/worker/paxos_instance_manage.h"

// Reports the start's result (0 or the code that failed it); a failure puts a
// working instance down.
void paxosInformStartResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result);
// A leader's start succeeded: recovery is finished, the next proposal follows
// the last committed version, and an NVRAM instance's log moves into NVRAM.
void paxosLeaderStartSucceeded(PAXOS_ENGINE_INSTANCE_S *inst);

#endif
