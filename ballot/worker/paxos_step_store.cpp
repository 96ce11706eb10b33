/*
 * Supplies the operations that protocol steps use to reach the store, the node map and the server,
 * gathered in two constant tables that the accessors at the end return. Writes made here take
 * PaxosStoreWriteGuard, while state shared with the API is read or changed under g_paxosMutex. The
 * largest piece, paxosWriteDecodedBatch, checks a batch against the log, fills a transaction,
 * commits it and only then advances the instance's positions.
 */
#include "ballot/worker/paxos_step_store.h"

#include <pthread.h>
#include <stdio.h>

#include <array>
#include <vector>

#include "ballot/lib/paxos_mem.h"
#include "ballot/store/paxos_db_record.h"
#include "ballot/worker/paxos_leader_consult.h"
#include "ballot/worker/paxos_reconf_request.h"

bool paxosLeaderWriteAcceptLogEngine(PAXOS_ENGINE_INSTANCE_S *inst)
{
    PaxosStoreWriteGuard guard(inst);
    return paxosLeaderWriteAcceptLog(inst);
}

bool paxosAcceptorWriteAcceptLogEngine(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_OP_BEGIN_S *begin)
{
    PaxosStoreWriteGuard guard(inst);
    return paxosAcceptorWriteAcceptLog(inst, begin);
}

// Stores the values as one transaction directly after the last committed version V. With V at 10
// and three values, their versions must be 11, 12 and 13, and ullLastCommitted becomes 13. On any
// failure the positions set here stay as they were.
bool paxosWriteDecodedBatch(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *values, uint32_t batchLen,
                            uint32_t commitType, bool containFirstCommitted)
{
    int32_t id = inst->iPaxosInstanceId;
    version_t V = inst->ullLastCommitted;
    TRANSACTION_S *t = paxosDBTransactionInit(id);
    if (t == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance id %d node %u init db transaction failed.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst));
        return false;
    }
    t->commitType = static_cast<PAXOS_PACKET_TYPE_E>(commitType);
    t->bAcceptCreateNewDb = commitType == PACKET_TYPE_COMMIT_LEARN;
    t->dbOrFile = PAXOS_OP_FILE;
    // Keys live until the commit returns.
    std::vector<std::array<char, 32>> keys;
    uint32_t n = 0;
    uint32_t bytes = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(values);
    // The list is walked twice. This pass checks the versions and formats the keys; the puts wait
    // for the second pass because growing the vector can move the key arrays, and pointers already
    // given to the transaction would dangle.
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (vp == nullptr || vp->version != V + 1 + n) {
            // Values are stored under their versions: a batch that does not
            // follow this node's log would be stored where it does not belong.
            paxosDBTransactionDestroyList(t);
            return false;
        }
        keys.emplace_back();
        snprintf(keys.back().data(), 32, "%llu", (unsigned long long)vp->version);
        n++;
        bytes += vp->value.size;
    }
    n = 0;
    it = paxosListIterator(values);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (paxosDBTransactionPut(t, "", keys[n].data(), vp->value.buffer, vp->value.size) != 0) {
            paxosDBTransactionDestroyList(t);
            return false;
        }
        n++;
    }
    // An empty batch is a success that changes neither the store nor the positions.
    if (n == 0) {
        paxosDBTransactionDestroyList(t);
        return true;
    }
    t->batchNum = n;
    // A given batch length is taken as it is; otherwise the sizes of the values are summed, so
    // values of 100 and 50 bytes give 150.
    t->batchSize = batchLen != 0 ? batchLen : bytes;
    WRITE_COMMIT_LOG_PARAM_S param{V + 1, V + n, true, containFirstCommitted};
    if (!paxosLeaderPrepareWriteCommitLogMgr(inst, t, &param)) {
        paxosDBTransactionDestroyList(t);
        return false;
    }
    if (containFirstCommitted) {
        t->firstCommittedVersion = V + 1;
    }
    int32_t r;
    {
        PaxosStoreWriteGuard guard(inst);
        r = paxosDBTransactionCommit(id, t);
    }
    if (r != 0) {
        return false;
    }
    // The store itself writes a flagged epoch with the batch (never while
    // recovering, where the epoch goes in only at the end) and clears the flag.
    if (containFirstCommitted) {
        inst->ullFirstCommitted = V + 1;
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u success to update firstCommitted version= %llu.",
                  inst->stNodemapInfo.clusterId, id, paxosSelfNodeId(inst), (unsigned long long)(V + 1));
    }
    inst->ullLastCommitted = V + n;
    inst->ullLastCommittedInDB = V + n;
    return true;
}

// The environment the worker gives the protocol steps: the real store, and
// the node map swapped under the library mutex.
int32_t paxosMoveStoreLog(PAXOS_ENGINE_INSTANCE_S *inst, PaxosLogMove move)
{
    PaxosStoreWriteGuard guard(inst);
    int32_t id = inst->iPaxosInstanceId;
    int32_t r = move == PaxosLogMove::TO_DISK ? paxosDBNvramToDisk(id)
                                              : paxosDBDiskToNvram(id, move == PaxosLogMove::TO_NVRAM_AT_START);
    // Read again whether or not the move succeeded, so the instance's figure matches the store as
    // it now stands.
    inst->setSafeLogRegionSize = paxosDBSafeLogRegionSize(id);
    return r;
}

namespace {

int32_t readRange(int32_t id, PAXOS_LIST_S *list, version_t from, version_t to, version_t *end)
{
    return paxosGetElemsFromDB(id, list, from, to, end);
}

bool writeBatch(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *values, uint32_t batchLen, uint32_t commitType,
                bool containFirst)
{
    return paxosWriteDecodedBatch(inst, values, batchLen, commitType, containFirst);
}

void installMap(PaxosCore *core, PAXOS_NODEMAP_S *next)
{
    PAXOS_ENGINE_INSTANCE_S *inst = paxosEngineOf(core);
    pthread_mutex_lock(&g_paxosMutex);
    PAXOS_NODEMAP_S old = inst->stNodemapInfo;
    // The structure copy passes next's pointers to the instance. next is emptied below so that its
    // owner does not free them as well.
    inst->stNodemapInfo = *next;
    inst->stNodemap.totalNodeNum = next->totalNodeNum;
    inst->bShrinkPending = false;
    // The dispatch admits the new members' answers from now on.
    paxosTakeWorkerView(inst);
    pthread_mutex_unlock(&g_paxosMutex);
    *next = PAXOS_NODEMAP_S{};
    // The old map's memory is freed after the unlock, when the instance no longer points to it and
    // the mutex need not be held for the work.
    paxosFree(old.nodeInfo);
    paxosFree(old.selfInfo);
    paxosFree(old.leaderInfo);
}

bool needStopRetry(PaxosCore *core)
{
    PAXOS_ENGINE_INSTANCE_S *inst = paxosEngineOf(core);
    // Without a callback the answer is no. The server's function is called without the library
    // mutex.
    return inst->stServerCallback.isNeedStopRetry != nullptr &&
           inst->stServerCallback.isNeedStopRetry(inst->iPaxosInstanceId);
}

// Writes the store only; the instance's own ullFirstCommitted is not changed here. Any nonzero
// store result becomes the one error code.
uint32_t setFirstCommitted(PAXOS_ENGINE_INSTANCE_S *inst, version_t first)
{
    int32_t r;
    {
        PaxosStoreWriteGuard guard(inst);
        r = paxosDBSetKey(inst->iPaxosInstanceId, "paxos", "_first_committed", &first, sizeof(first));
    }
    return r == 0 ? 0 : static_cast<uint32_t>(PAXOS_ERROR_WRITE_DB_FAILED);
}

// The answer can be out of date as soon as the mutex is released, so paxosEndReconfRequest looks
// at the flag again before it hands the event over.
bool procEventPending(PaxosCore *core)
{
    PAXOS_ENGINE_INSTANCE_S *inst = paxosEngineOf(core);
    pthread_mutex_lock(&g_paxosMutex);
    bool pending = inst->bIsProcEvent;
    pthread_mutex_unlock(&g_paxosMutex);
    return pending;
}

void endReconf(PaxosCore *core, PAXOS_INFORM_CALLBACK_S *event)
{
    PAXOS_ENGINE_INSTANCE_S *inst = paxosEngineOf(core);
    pthread_mutex_lock(&g_paxosMutex);
    paxosEndReconfRequest(inst, event);
    pthread_mutex_unlock(&g_paxosMutex);
}

void moveLogToNvram(PAXOS_ENGINE_INSTANCE_S *inst)
{
    paxosMoveStoreLog(inst, PaxosLogMove::TO_NVRAM_AT_START);
}

// The entries are matched to the members of PaxosStoreOps by position. needStopRetry and
// procEventPending have the same signature, so swapping those two would still compile.
const PaxosStoreOps kDefaultStore = {
    paxosLeaderWriteAcceptLogEngine,
    paxosAcceptorWriteAcceptLogEngine,
    paxosLeaderWriteCommitLog,
    writeBatch,
    paxosUpdateEpoch,
    installMap,
    needStopRetry,
    setFirstCommitted,
    procEventPending,
    endReconf,
    moveLogToNvram,
};

const PaxosLogView kDefaultLog = {readRange, paxosReadUncommittedValue};

}  // namespace

const PaxosStoreOps &paxosDefaultStoreOps()
{
    return kDefaultStore;
}

const PaxosLogView &paxosDefaultLogView()
{
    return kDefaultLog;
}
