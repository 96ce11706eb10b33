// Tells the consensus instance of every disk database that a member node
// failed, so that a membership change under way can finish without it.
#ifndef VORN_SERVER_STORAGE_PAXOS_NODE_FAULT_H
#define VORN_SERVER_STORAGE_PAXOS_NODE_FAULT_H

#include "platform/types.h"

constexpr u16 VORN_PAXOS_NODE_SID = 2;
constexpr u16 VORN_PAXOS_NODE_PID = 1037;
constexpr u32 VORN_PAXOS_NODE_FAULT_EVENT = 0;

void notifyAllPaxosNodeFault(u16 faultNodeId);
// The library's answer to one notification; frees the node record.
s32 notifyPaxosFaultResult(s32 paxosInstId, u32 result, void *context);

#endif
