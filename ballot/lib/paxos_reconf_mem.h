// Node maps held apart from the one in force: a map copied from the caller's
// parameters, and the new map of a reconfiguration (stTempNodemap and
// uiNodeIndex).
#ifndef VORN_BALLOT_PAXOS_RECONF_MEM_H
#define VORN_BALLOT_PAXOS_RECONF_MEM_H

#include "ballot/step/paxos_core.h"

// Copies param's node list, self and leader entries into *out (which owns
// them afterwards; a node map is described by the same record); 0, or 101
// with *out empty.
uint32_t paxosNodemapOf(const PAXOS_INIT_PARAM_S &param, PAXOS_NODEMAP_S *out);
void paxosNodemapFree(PAXOS_NODEMAP_S *m);
// Takes what next holds (next is left empty) as the new map; for each of its
// nodes, uiNodeIndex holds the node's index in the current map or -1.
void paxosReconfMemTake(PaxosCore *inst, PAXOS_NODEMAP_S *next);
void paxosReconfMemFree(PaxosCore *inst);

#endif
