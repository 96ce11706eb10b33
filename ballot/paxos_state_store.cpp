// The protocol state a worker keeps in the log store: the positions and
// epochs loaded when the store opens, and the epochs stored when they change.
#include <string.h>

#include "ballot/paxos_db_record.h"
#include "ballot/paxos_leader_consult.h"

namespace {

uint32_t cid(const PAXOS_ENGINE_INSTANCE_S *inst)
{
    return inst->stNodemapInfo.clusterId;
}

// One management value; an absent key reads as 0. 0 or the store's error.
int32_t readManage(int32_t id, const char *name, void *out, uint32_t size)
{
    PAXOS_VALUE_INFO_S v{};
    int32_t r = paxosDBGetKey(id, "paxos", name, &v);
    // Cleared before the result is looked at, so an absent key reads as 0 and a stored value
    // shorter than size leaves its remaining bytes zero.
    memset(out, 0, size);
    if (r == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
        return 0;
    }
    if (r != 0) {
        return r;
    }
    // Copies no more than the caller's size, however long the stored value is. The store's buffer
    // is then released with the store's own free function.
    memcpy(out, v.value, v.len < size ? v.len : size);
    paxosDBFreeLog(v.value);
    return 0;
}

}  // namespace

// Reads all four values into locals first and stops at the first failure, so an error leaves the
// instance's positions and epochs as they were. An empty store succeeds with all of them 0.
uint32_t paxosReadDataFromDB(PAXOS_ENGINE_INSTANCE_S *inst)
{
    int32_t id = inst->iPaxosInstanceId;
    version_t first = 0;
    version_t last = 0;
    uint32_t acc = 0;
    uint32_t lastEpoch = 0;
    if (readManage(id, "_first_committed", &first, 8) != 0 || readManage(id, "_last_committed", &last, 8) != 0 ||
        readManage(id, "_acceptted_epoch", &acc, 4) != 0 || readManage(id, "_last_epoch", &lastEpoch, 4) != 0) {
        return PAXOS_ERROR_READ_DB_FAILED;
    }
    inst->ullFirstCommitted = first;
    inst->ullLastCommitted = last;
    // The value has just come from the store, so the in-memory position and the stored one start
    // out equal.
    inst->ullLastCommittedInDB = last;
    inst->uiAcceptedEpoch = acc;
    inst->uiLastEpoch = lastEpoch;
    if (isPaxosStartWorkCanPrint(id)) {
        PAXOS_LOG(DBG_LOG_INFO, "LIMIT_PRINT: cluster %u instance %d node %u INIT V (%llu, %llu) epoch %u lastEpoch %u",
                  cid(inst), id, paxosSelfNodeId(inst), (unsigned long long)first, (unsigned long long)last, acc,
                  lastEpoch);
    }
    return 0;
}

// Stores both epochs in one transaction and changes the instance only after the commit succeeded.
// On failure the instance keeps its old epochs, so memory never runs ahead of the store.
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
        // The inner block limits the guard to the commit, so the store is released before the
        // result is checked and logged.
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
