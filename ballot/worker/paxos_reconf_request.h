// The end of a reconfiguration the API accepted, on the driver's side: both
// the worker (a change that never began) and the driver's carrying out of a
// step's request end it.
#ifndef VORN_BALLOT_PAXOS_RECONF_REQUEST_H
#define VORN_BALLOT_PAXOS_RECONF_REQUEST_H

#include "ballot/worker/paxos_instance_manage.h"

// The caller holds g_paxosMutex. The request's map is let go, and the
// callback of a node-fault event that waited for it is handed over (event
// null: the event is left as it is).
void paxosEndReconfRequest(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_INFORM_CALLBACK_S *event);

#endif
