// State machines: a registry of machines by id. Each machine's state is
// atomic, so getState may run on any thread while its owner handles events.
#include "outside/nodefabric/state_machine.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

struct tagSTATE_MACHINE_S {
    u16 id = 0;
    std::atomic<u32> state{0};
};

namespace {

struct Registry {
    std::mutex mutex;
    std::array<std::unique_ptr<STATE_MACHINE_S>, STATE_MACHINE_MAX_NUM> machines;
    // Both the number of machines and the next id. Entries below it are set and never cleared, so
    // a pointer from getDedicateStateMachine stays good after the mutex is released.
    u32 used = 0;
};

// Never destroyed: machines are used by threads that outlive static destruction.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

// Searches from the front, so the first of two rows with the same state wins; rowNum 0 gives
// nullptr without reading the table.
const STATE_MACHINE_TRANS_S *findRow(const STATE_MACHINE_TRANS_S *table, u32 rowNum, u32 state) {
    for (u32 i = 0; i < rowNum; ++i) {
        if (table[i].state == state) {
            return &table[i];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

s32 StateMachineInit(void) {
    registry();
    return 0;
}

s32 newStateMachine(u16 *id) {
    if (id == nullptr) {
        return -1;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.used >= STATE_MACHINE_MAX_NUM) {
        return -1;
    }
    // With a throwing new, a failed allocation would leave this C function as an exception instead
    // of as -1.
    std::unique_ptr<STATE_MACHINE_S> m(new (std::nothrow) STATE_MACHINE_S);
    if (!m) {
        return -1;
    }
    // The check above keeps the count below 4096 here, so the cast to u16 loses nothing.
    u16 n = static_cast<u16>(r.used);
    m->id = n;
    r.machines[n] = std::move(m);
    ++r.used;
    *id = n;
    return 0;
}

STATE_MACHINE_S *getDedicateStateMachine(u16 id) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return id < r.used ? r.machines[id].get() : nullptr;
}

u32 getState(STATE_MACHINE_S *machine) {
    return machine == nullptr ? 0 : machine->state.load();
}

s32 setState(STATE_MACHINE_S *machine, u32 state) {
    if (machine == nullptr) {
        return -1;
    }
    machine->state.store(state);
    return 0;
}

s32 eventTrigger(u16 id, const STATE_MACHINE_TRANS_S *table, u32 rowNum, STATE_MACHINE_S *machine, u64 event,
                 void *data) {
    STATE_MACHINE_S *byId = getDedicateStateMachine(id);
    if (byId == nullptr || (machine != nullptr && machine != byId) || table == nullptr) {
        return STATE_MACHINE_NO_RULE;
    }
    // The state is read once here and written after the action, with no lock held in between. A
    // setState made inside an action that gives 0 is overwritten by nextState, and events for one
    // machine must come one at a time.
    const STATE_MACHINE_TRANS_S *row = findRow(table, rowNum, byId->state.load());
    if (row == nullptr || (row->rules == nullptr && row->ruleNum != 0)) {
        return STATE_MACHINE_NO_RULE;
    }
    for (u32 i = 0; i < row->ruleNum; ++i) {
        const STATE_MACHINE_RULE_S &rule = row->rules[i];
        if (rule.event != event) {
            continue;
        }
        // A non-zero condition ends the search: later rules for the same event are not tried, and
        // the caller gets the same 0 as for a completed move.
        if (rule.condition != nullptr && rule.condition(data) != 0) {
            return 0;
        }
        s32 result = rule.action != nullptr ? rule.action(data) : 0;
        if (result == 0) {
            byId->state.store(static_cast<u32>(rule.nextState));
        }
        return result;
    }
    return STATE_MACHINE_NO_RULE;
}

}  // extern "C"
