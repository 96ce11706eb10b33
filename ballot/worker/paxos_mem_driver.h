// The driver's releases: what its queues, timers and the node message library
// hold (queues and timers never own what they hold), and an instance's memory
// at a stop.
#ifndef VORN_BALLOT_PAXOS_MEM_DRIVER_H
#define VORN_BALLOT_PAXOS_MEM_DRIVER_H

#include <stdint.h>

struct PAXOS_ENGINE_INSTANCE_S;

void paxosFreeProposalInQueue(void *data);
void paxosFreeMessageInQueue(void *data);
void paxosFreeGlobalMsgInQueue(void *data);
void paxosFreeTimerParam(void *pParam, uint32_t uLen);
// Releases a message taken from an instance queue: one built here is freed, a
// received one goes back to the node message library, whatever kind it claims.
void paxosReleaseMessageBuffer(void *buffer, bool bLocal);
// Stops the instance's timers, empties its queues and frees its round's memory.
void paxosClearUsedMemory(PAXOS_ENGINE_INSTANCE_S *inst);

#endif
