// The worker's driver of the protocol steps: runs one step on an instance,
// makes durable each write it asks for and hands back the outcome, then
// applies its output in the fixed order: sends, timers, results and the
// go-down code; messages the instance built for itself are handled next, as
// steps of their own.
#ifndef VORN_BALLOT_PAXOS_STEP_DRIVER_H
#define VORN_BALLOT_PAXOS_STEP_DRIVER_H

#include <functional>

#include "ballot/step/paxos_step.h"
#include "ballot/worker/paxos_step_store.h"

// Sends the messages an output holds now and takes them out of it.
using PaxosSendFirst = void (*)(PaxosCore *inst, PaxosOutput &out);
// Runs step, then each write it (or the outcome handed back) asks for, through
// store, until none waits; the simulator runs its steps through it too. A
// write that lets the messages before it leave first (sendsFirst) has them
// sent by sendFirst before it is made durable; without one (the simulator,
// where a step is one instant of logical time) they stay in the output and
// leave with the rest, whatever the write's outcome.
void paxosRunStep(PaxosStep s, const PaxosStoreOps &store, const std::function<void(PaxosStep)> &step,
                  PaxosSendFirst sendFirst = nullptr);
void paxosDriveStep(PAXOS_ENGINE_INSTANCE_S *inst, const std::function<void(PaxosStep)> &step);
// Runs one step and applies its output (the worker: paxosDriveStep).
using PaxosStepRunner = std::function<void(const std::function<void(PaxosStep)> &)>;
// The start of an instance in its role, step by step through run: its first
// state, its log brought level with the server's snapshot, then a leader's
// recovery. 0, or the code that failed the start.
uint32_t paxosRunRoleStart(PAXOS_ENGINE_INSTANCE_S *inst, const PaxosStepRunner &run);
void paxosApplyStepOutput(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out);
// The end of an output as the server hears it, after its sends, timers and
// results: the start's result, the end of a reconfiguration (with an event
// that waited for it), a go-down. A simulator that carries sends, timers and
// results itself ends its outputs here too.
void paxosApplyStepEnd(PAXOS_ENGINE_INSTANCE_S *inst, PaxosOutput &out);
// The API's view of the instance taken from its protocol state, once a step
// and its writes are done (takes g_paxosMutex).
void paxosTakeViewAfterStep(PAXOS_ENGINE_INSTANCE_S *inst);

#endif
