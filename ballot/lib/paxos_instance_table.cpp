/*
 * Hands out instance ids and owns the instances behind them. Creating claims an id in an array
 * shared by the process's tables, builds a stopped instance and then publishes it in the table's
 * slot. Destroying runs the other way: the slot is emptied, the instance freed, and the claim
 * given up last. Lookups read an atomic slot without a lock and do not keep the instance alive, so
 * a caller must keep destroy from running while it uses the pointer.
 */
#include "ballot/lib/paxos_instance_table.h"

#include <string.h>

#include <atomic>
#include <new>

#include "ballot/lib/paxos_diagnose.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_reconf_mem.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/worker/paxos_mem_driver.h"

namespace {

// The ids claimed by every table of the process (see the header).
std::atomic<bool> s_claimed[PAXOS_MAX_INSTANCE_NUM];

// The exchange comes before the look at the store, so of two threads after the same id only one
// goes on. An id whose store record is open is given back at once.
bool claim(int32_t id)
{
    bool expected = false;
    if (!s_claimed[id].compare_exchange_strong(expected, true)) {
        return false;
    }
    if (paxosDBGetInstance(id) != nullptr) {
        s_claimed[id].store(false);
        return false;
    }
    return true;
}

// Frees an instance and everything it owns, its store record first.
void freeInstance(PAXOS_ENGINE_INSTANCE_S *inst)
{
    if (inst == nullptr) {
        return;
    }
    int32_t id = inst->iPaxosInstanceId;
    if (inst->bMsgRegistered) {
        paxosMsgDestroy(inst->uiMsgClusterId, id);
    }
    // The instance may go before its store was ever set up, so the record is looked up first.
    if (paxosDBGetInstance(id) != nullptr) {
        paxosDBDestroy(id);
    }
    paxosNodemapFree(&inst->stNodemapInfo);
    paxosNodemapFree(&inst->stTempNodemap);
    paxosNodemapFree(&inst->stReconfMap);
    if (inst->proposalQueue != nullptr) {
        paxosQueueDestroy(inst->proposalQueue, paxosFreeProposalInQueue);
    }
    if (inst->messageQueue != nullptr) {
        paxosQueueDestroy(inst->messageQueue, paxosFreeMessageInQueue);
    }
    paxosFreeBatchRecordValue(inst->stWaitingBatch);
    inst->stWaitingBatch = nullptr;
    paxosFreeConsultUsedMemory(inst);
    if (inst->bSemCreated) {
        paxosSemDestroy(&inst->stSemaphoreThread);
    }
    if (inst->bStoreLockCreated) {
        pthread_rwlock_destroy(&inst->stStoreLock);
    }
    delete inst;
}

// A step that fails undoes the earlier ones by hand, so a null result leaves nothing behind. The
// two created flags tell freeInstance what there is to destroy.
PAXOS_ENGINE_INSTANCE_S *newInstance(int32_t id)
{
    auto *inst = new (std::nothrow) PAXOS_ENGINE_INSTANCE_S();
    if (inst == nullptr) {
        return nullptr;
    }
    inst->iPaxosInstanceId = id;
    inst->bIsStop = true;
    inst->enHandleMessageThreadState = PAXOS_THREAD_STATE_STOP;
    memset(inst->uiShrinkOutNodeIdArray, 0xFF, sizeof(inst->uiShrinkOutNodeIdArray));
    paxosDiagnoseInit(inst);
    if (paxosSemInit(&inst->stSemaphoreThread) != 0) {
        delete inst;
        return nullptr;
    }
    inst->bSemCreated = true;
    if (pthread_rwlock_init(&inst->stStoreLock, nullptr) != 0) {
        paxosSemDestroy(&inst->stSemaphoreThread);
        delete inst;
        return nullptr;
    }
    inst->bStoreLockCreated = true;
    return inst;
}

}  // namespace

PAXOS_ENGINE_INSTANCE_S *PaxosInstanceTable::get(int32_t id) const
{
    // The cast turns a negative id into a huge one, so -1 fails the same comparison as an id that
    // is too large. Slot 0 passes it but create never fills it.
    return static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM ? slots_[id].load() : nullptr;
}

int32_t PaxosInstanceTable::create(int32_t *id)
{
    int32_t free = -1;
    // Takes the lowest id that can be claimed; the loop ends as soon as free is set.
    for (int32_t i = 1; i < PAXOS_MAX_INSTANCE_NUM && free < 0; i++) {
        if (claim(i)) {
            free = i;
        }
    }
    if (free < 0) {
        return PAXOS_ERROR_INSTANCE_NUM_REACH_UPLIMIT;
    }
    PAXOS_ENGINE_INSTANCE_S *inst = newInstance(free);
    if (inst == nullptr) {
        // Without this the id would stay claimed with no instance to destroy.
        s_claimed[free].store(false);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    slots_[free].store(inst);
    count_++;
    *id = free;
    return 0;
}

void PaxosInstanceTable::destroy(int32_t id)
{
    PAXOS_ENGINE_INSTANCE_S *inst = get(id);
    if (inst == nullptr) {
        return;
    }
    // Emptied before the instance is freed, so no later get returns a dangling pointer.
    slots_[id].store(nullptr);
    count_--;
    freeInstance(inst);  // closes its store record before the id is free again
    s_claimed[id].store(false);
}

PaxosInstanceTable &paxosProcessTable()
{
    static PaxosInstanceTable table;
    return table;
}

PAXOS_ENGINE_INSTANCE_S *paxosGetEngineInstance(int32_t id)
{
    return paxosProcessTable().get(id);
}
