// Protocol time-outs: a time-out message prepared when a timer is armed, and
// the timer callback that hands it to the instance's own message queue.
#ifndef VORN_BALLOT_PAXOS_MSG_TIMEOUT_H
#define VORN_BALLOT_PAXOS_MSG_TIMEOUT_H

#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"

// A new wrapper holding a TIMEOUT message of the instance's current state, or null.
PAXOS_TIMEOUT_MSG_WRAPPER_S *paxosCreateTimeoutMsg(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_TIMER_TYPE_E timerIndex);
// The same from a given record (a re-armed phase keeps its first snapshot).
PAXOS_TIMEOUT_MSG_WRAPPER_S *paxosCreateTimeoutMsgFrom(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_MSG_OP_TIMEOUT_S &rec);
// Timer callback: queues the message on its instance, or frees it when the
// instance is gone, stopped or down. Always consumes the wrapper.
void paxosTimeOutCallback(void *param, uint32_t length);
// Arms a timer of the given type for the instance: 0, 101 or 603.
uint32_t paxosArmTimer(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_TIMER_TYPE_E timerIndex, int64_t ticks);

#endif
