// The log-store writes of the multi-member rounds, each holding the store for
// writing while it commits, and the table of store operations and hand-overs
// through which the driver carries out what a step asks for.
#ifndef VORN_BALLOT_PAXOS_STEP_STORE_H
#define VORN_BALLOT_PAXOS_STEP_STORE_H

#include "ballot/step/paxos_step.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"

bool paxosLeaderWriteAcceptLogEngine(PAXOS_ENGINE_INSTANCE_S *inst);
bool paxosAcceptorWriteAcceptLogEngine(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_OP_BEGIN_S *begin);
// Commits the values of a decoded batch after ullLastCommitted with the given
// commit type (confirmed or learnt), moving the instance's versions on.
bool paxosWriteDecodedBatch(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *values, uint32_t batchLen,
                            uint32_t commitType, bool containFirstCommitted);

// Moves the instance's log between disk and NVRAM with the store held for
// writing, and takes the safe log region of the new placement, which the
// store uses from the move on whether it was made or not. The store's result.
enum class PaxosLogMove { TO_NVRAM_AT_START, TO_NVRAM, TO_DISK };
int32_t paxosMoveStoreLog(PAXOS_ENGINE_INSTANCE_S *inst, PaxosLogMove move);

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

#endif
