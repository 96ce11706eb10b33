// The new node map of a reconfiguration (stTempNodemap and uiNodeIndex).
#ifndef VORN_BALLOT_PAXOS_RECONF_MEM_H
#define VORN_BALLOT_PAXOS_RECONF_MEM_H

#include "ballot/paxos_core.h"

struct PAXOS_ENGINE_INSTANCE_S;

// Copies param as the new map; for each of its nodes, uiNodeIndex holds the
// node's index in the current map or -1. 0 or 101.
uint32_t paxosReconfMemMalloc(PaxosCore *inst, const PAXOS_INIT_PARAM_S &param);
void paxosReconfMemFree(PaxosCore *inst);
// A reconfiguration asked for: the new map kept, done called when it ends,
// and the flag set that the leader's next round boundary starts it from (the
// caller, holding the library mutex, wakes the worker). 0 or 101.
uint32_t paxosAskReconf(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param, PAXOS_INFORM_CALLBACK_S done);

#endif
