// The consensus instances this server is stopping of its own will (an
// instance command, a delete, a flow step): a proposal that such a stop
// leaves undecided is no consensus fault, and must not take the node out
// of service. A mark lasts until the instance id is created or started
// again.
#ifndef VORN_SERVER_REPLICATION_PAXOS_STOP_MARKS_H
#define VORN_SERVER_REPLICATION_PAXOS_STOP_MARKS_H

#include "platform/types.h"

void markPaxosInstStopping(s32 paxosInstId);
void clearPaxosInstStopping(s32 paxosInstId);
bool isPaxosInstStopping(s32 paxosInstId);

#endif
