// The log-store writes of the multi-member rounds, each holding the store for
// writing while it commits.
#ifndef VORN_BALLOT_PAXOS_STEP_STORE_H
#define VORN_BALLOT_PAXOS_STEP_STORE_H

#include "ballot/paxos_instance_manage.h"
#include "ballot/paxos_serialize.h"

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

#endif
