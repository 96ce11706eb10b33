// Table-driven state machines. A machine holds only its current state; the
// caller owns the transition table and passes it with every event.
#ifndef VORN_OUTSIDE_NODEFABRIC_STATE_MACHINE_H
#define VORN_OUTSIDE_NODEFABRIC_STATE_MACHINE_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result of eventTrigger when no action ran because the current state has no
// row in the table, or no rule for the event, or the arguments are invalid.
#define STATE_MACHINE_NO_RULE (-1)
// Machines that may exist at once (ids 0 to STATE_MACHINE_MAX_NUM - 1).
#define STATE_MACHINE_MAX_NUM 4096u

// Condition of a rule: 0 lets the rule run; any other value leaves the state
// as it is and the event counts as handled (eventTrigger gives 0).
typedef s32 (*STATE_MACHINE_COND_FUNC)(void *data);
// Action of a rule: 0 moves the machine to the rule's next state; any other
// value keeps the state. eventTrigger gives the action's result.
typedef s32 (*STATE_MACHINE_ACTION_FUNC)(void *data);

typedef struct tagSTATE_MACHINE_RULE_S {
    u64 event;
    STATE_MACHINE_COND_FUNC condition;  // may be NULL
    STATE_MACHINE_ACTION_FUNC action;   // may be NULL: the move alone
    u64 nextState;
} STATE_MACHINE_RULE_S;

typedef struct tagSTATE_MACHINE_TRANS_S {
    u32 state;
    u32 ruleNum;
    const STATE_MACHINE_RULE_S *rules;
} STATE_MACHINE_TRANS_S;

typedef struct tagSTATE_MACHINE_S STATE_MACHINE_S;

// Prepares the service; 0. Calling it again changes nothing.
s32 StateMachineInit(void);
// A new machine in state 0: 0 with its id, or -1 (NULL id, all ids in use).
s32 newStateMachine(u16 *id);
// The machine with that id, or NULL.
STATE_MACHINE_S *getDedicateStateMachine(u16 id);
// Current state of a machine (0 for NULL).
u32 getState(STATE_MACHINE_S *machine);
// Sets the current state: 0, or -1 for NULL.
s32 setState(STATE_MACHINE_S *machine, u32 state);
// Handles one event: finds the row of the current state in `table` (rowNum
// rows), takes the first rule for `event`, runs its condition and action
// with `data` and moves to the rule's next state when the action gives 0.
// `machine` must be the machine of `id` (NULL means: look it up by id).
// Gives the action's result, 0 for a rule without action or with a failed
// condition, or STATE_MACHINE_NO_RULE.
s32 eventTrigger(u16 id, const STATE_MACHINE_TRANS_S *table, u32 rowNum, STATE_MACHINE_S *machine, u64 event,
                 void *data);

#ifdef __cplusplus
}
#endif

#endif
