// The worker's driver of the protocol steps: runs one step on an instance,
// makes durable each write it asks for and hands back the outcome, then
// applies its output in the fixed order: sends, timers, results and the
// go-down code; messages the instance built for itself are handled next, as
// steps of their own.
#ifndef VORN_BALLOT_PAXOS_STEP_DRIVER_H
#define VORN_BALLOT_PAXOS_STEP_DRIVER_H

#include <functional>

#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_step.h"

// The log store and the API's hand-overs as the driver uses them to carry
// out what a step asks for. Writes return true (or 0) once durable; each
// updates the instance's versions.
struct PaxosStoreOps {
    bool (*leaderWriteAcceptLog)(PAXOS_ENGINE_INSTANCE_S *inst);
    bool (*acceptorWriteAcceptLog)(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_OP_BEGIN_S *begin);
    bool (*leaderWriteCommitLog)(PAXOS_ENGINE_INSTANCE_S *inst);
    // Commits a decoded batch of values as confirmed (acceptor) or learnt
    // (catch-up), following the instance's last committed version.
    bool (*writeBatch)(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *values, uint32_t batchLen, uint32_t commitType,
                       bool containFirstCommitted);
    uint32_t (*updateEpoch)(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t accepted, paxos_epoch_t last);
    // Makes next the instance's node map (taking what it holds); the API and
    // the message dispatch read the map under the library mutex.
    void (*installMap)(PaxosCore *inst, PAXOS_NODEMAP_S *next);
    // The server's answer to "stop resending?" (false when it has no opinion).
    bool (*needStopRetry)(PaxosCore *inst);
    // Stores a lower first committed version of the log; 0 or 104.
    uint32_t (*setFirstCommitted)(PAXOS_ENGINE_INSTANCE_S *inst, version_t first);
    // Whether a node-fault event waits for the running reconfiguration.
    bool (*procEventPending)(PaxosCore *inst);
    // Ends a reconfiguration under the library mutex (the API reads its
    // flags there) and hands over the callback of an event that waited for it.
    void (*endReconf)(PaxosCore *inst, PAXOS_INFORM_CALLBACK_S *event);
    // Moves an NVRAM instance's log from its disk directory into NVRAM at the
    // end of a recovery (the log store keeps it on disk if it cannot).
    void (*moveLogToNvram)(PAXOS_ENGINE_INSTANCE_S *inst);
};

const PaxosStoreOps &paxosDefaultStoreOps();
// The instance's log as the steps read it: the real store.
const PaxosLogView &paxosDefaultLogView();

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

#endif
