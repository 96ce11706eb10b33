// Receiving node messages and dispatching an instance's messages by codec and
// kind.
#ifndef VORN_BALLOT_PAXOS_MSG_DISPATCH_H
#define VORN_BALLOT_PAXOS_MSG_DISPATCH_H

#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"

void paxosGetMessage(int32_t paxosInstanceId, void *data, uint32_t size);
void paxosDispatchMessage(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);
void paxosHandleTLV(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);
void paxosHandleNull(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_SERIALIZE_S *msg, MESSAGE_S *wrapper);

#endif
