// Receiving node messages, dispatching an instance's messages by codec and
// kind, and the three places where results reach the server.
#ifndef VORN_BALLOT_PAXOS_MSG_DISPATCH_H
#define VORN_BALLOT_PAXOS_MSG_DISPATCH_H

#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_serialize.h"

void paxosGetMessage(int32_t paxosInstanceId, void *data, uint32_t size);
void paxosDispatchMessage(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);
void paxosHandleTLV(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);
void paxosHandleNull(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);
void paxosInformStartResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result);
// A leader's start succeeded: recovery is finished, the next proposal follows
// the last committed version, and an NVRAM instance's log moves into NVRAM.
void paxosLeaderStartSucceeded(PAXOS_ENGINE_INSTANCE_S *inst);
void paxosLeaderInformConsultResult(PAXOS_ENGINE_INSTANCE_S *inst, uint32_t result);
void paxosAcceptorInformConsultResult(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *versionProposalList,
                                      uint32_t result);

#endif
