// The API's requests on instance id, already looked up, g_paxosMutex held by
// the caller: the exported calls find the instance in the process's table; a
// simulator hands one of its own, so it asks by the same checks and hands
// over the same way. Each returns what the exported call returns.
#ifndef VORN_BALLOT_PAXOS_WORKER_REQUESTS_H
#define VORN_BALLOT_PAXOS_WORKER_REQUESTS_H

#include "ballot/worker/paxos_instance_manage.h"

// The run is to stop; the worker ends it and then calls callback.
int32_t paxosRequestStop(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, INFORM_CALLBACK callback, void *context);
// The leader's group is to move to param's members; the worker hands the
// change to the leader's step. A map of the same size is answered at once.
int32_t paxosRequestReconf(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param,
                           INFORM_CALLBACK callback, void *context);
// A member failed (node-fault events only). During a reconfiguration the
// event waits for its end (*answerNow false); during a shrink the worker
// re-counts the round's answers and the caller answers 0 at once, without
// the mutex (*answerNow true).
int32_t paxosRequestClusterEvent(int32_t id, PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_NODE_INFO_S &nodeInfo,
                                 PAXOS_EVENT_TYPE_E event, INFORM_CALLBACK callback, void *context, bool *answerNow);

#endif
