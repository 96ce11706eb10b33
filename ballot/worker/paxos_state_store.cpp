// The protocol state a worker keeps in the log store: the positions and
// epochs loaded when the store opens, and the epochs stored when they change.
#include "ballot/store/paxos_db_record.h"
#include "ballot/worker/paxos_leader_consult.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

}  // namespace

// The values are read into a local first, so a failed read leaves the instance as it was.
// ullLastCommittedInDB starts equal to ullLastCommitted, because both come from the same stored
// position.
uint32_t paxosReadDataFromDB(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    PAXOS_DB_POSITIONS_S p{};
    if (!paxosReadPositions(id, &p)) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    inst->ullFirstCommitted = p.firstCommitted;
    inst->ullLastCommitted = p.lastCommitted;
    inst->ullLastCommittedInDB = p.lastCommitted;
    inst->uiAcceptedEpoch = p.acceptedEpoch;
    inst->uiLastEpoch = p.lastEpoch;
    if (isPaxosStartWorkCanPrint(id)) {
        PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: cluster %u instance %d node %u INIT V (%llu, %llu) epoch %u lastEpoch %u",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)p.firstCommitted,
                  (unsigned long long)p.lastCommitted, p.acceptedEpoch, p.lastEpoch);
    }
    return 0;
}

// Stores both epochs in one transaction and changes the instance only after the commit has
// returned 0, so the epochs in memory do not run ahead of the store. After a failure the instance
// keeps its old pair and the caller gets an error code.
uint32_t paxosUpdateEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t uiAcceptedEpoch, paxos_epoch_t uiLastEpoch)
{
    TRANSACTION_S *t = paxosDBTransactionInit(inst->iPaxosInstanceId);
    if (t == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    t->commitType = PACKET_TYPE_EPOCH;
    t->accepttedEpoch = uiAcceptedEpoch;
    t->lastEpoch = uiLastEpoch;
    int32_t committed;
    {
        // The guard covers the commit alone; it is released before the result is checked and
        // logged.
        PaxosStoreWriteGuard guard(inst);
        committed = paxosDBTransactionCommit(inst->iPaxosInstanceId, t);
    }
    if (committed != 0) {
        return PAXOS_ERROR_WRITE_DB_FAILED;
    }
    inst->uiAcceptedEpoch = uiAcceptedEpoch;
    inst->uiLastEpoch = uiLastEpoch;
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u write epoch to DB success, epoch %u lastEpoch %u.",
              cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), uiAcceptedEpoch, uiLastEpoch);
    return 0;
}
