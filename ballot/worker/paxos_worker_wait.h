// When the instance worker sleeps. It wakes on its semaphore whenever work is
// queued for it (a message, a time-out, a proposal, a membership request);
// between wake-ups it sleeps unless there is work it can start by itself.
#ifndef BALLOT_PAXOS_WORKER_WAIT_H
#define BALLOT_PAXOS_WORKER_WAIT_H

#include "ballot/worker/paxos_instance_manage.h"

// Whether one pass of the worker's loop would do something: a message to
// handle, a shrink, reconfiguration or member fault request to take, or, for a leader with no
// round under way, values to batch and propose or a reconfiguration to begin.
// A running round, reconfiguration or shrink moves on only by its messages
// and time-outs, which wake the worker as they come. Called by the worker
// with g_paxosMutex held.
bool paxosWorkerHasWork(const PAXOS_ENGINE_INSTANCE_S *inst);

// Whether the worker, just woken, first waits the gathering pause so that
// values proposed close together go out in one batch: a leader free to start
// a round with values queued. A wake-up for a message during a round is
// handled at once.
bool paxosWorkerGathers(const PAXOS_ENGINE_INSTANCE_S *inst);

#endif
