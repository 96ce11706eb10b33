/*
 * Creates, finds and frees Paxos instances by id, with one slot per id. A new instance is
 * registered twice, in the log store's id lookup and in this table's slot, so create checks both
 * before it picks an id, and destroy clears both before it frees the instance. One table serves
 * the whole process, and others can exist beside it.
 */
#include "ballot/paxos_instance_table.h"

#include <string.h>

#include <new>

#include "ballot/paxos_wrapper.h"

namespace {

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
    // The cast turns a negative id into a large number, so -1 fails the same range check as an id
    // past the end.
    return static_cast<uint32_t>(id) < PAXOS_MAX_INSTANCE_NUM ? slots_[id].load() : nullptr;
}

int32_t PaxosInstanceTable::create(int32_t *id)
{
    int32_t free = -1;
    // The search starts at 1, so create does not hand out id 0.
    for (int32_t i = 1; i < PAXOS_MAX_INSTANCE_NUM && free < 0; i++) {
        if (slots_[i].load() == nullptr && paxosGetInstanceByInstanceId(i) == nullptr) {
            free = i;
        }
    }
    if (free < 0) {
        return PAXOS_ERROR_INSTANCE_NUM_REACH_UPLIMIT;
    }
    PAXOS_ENGINE_INSTANCE_S *inst = newInstance(free);
    if (inst == nullptr) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    paxosSetInstanceByInstanceId(free, inst);
    slots_[free].store(inst);
    *id = free;
    return 0;
}

void PaxosInstanceTable::destroy(int32_t id)
{
    PAXOS_ENGINE_INSTANCE_S *inst = get(id);
    if (inst == nullptr) {
        return;
    }
    slots_[id].store(nullptr);
    paxosSetInstanceByInstanceId(id, nullptr);
    paxosFreeInstance(inst);
}

PaxosInstanceTable &paxosProcessTable()
{
    static PaxosInstanceTable table;
    return table;
}
