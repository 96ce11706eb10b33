// One row of the server's step tables: a do function, an undo function and a
// name. A table runs from the first row to the last and is undone in reverse
// when a row fails.
#ifndef VORN_SERVER_CORE_SERV_FLOW_STEP_H
#define VORN_SERVER_CORE_SERV_FLOW_STEP_H

#include "platform/types.h"

constexpr u32 SERV_FLOW_STEP_NAME_LEN = 32;

typedef s32 (*ServFlowFunc)(void);
typedef s32 (*ServPriFlowFunc)(u8 priority);

// Rows of the init table and the start-work flows: functions without argument.
struct ServFlowStep {
    ServFlowFunc doFunc;
    ServFlowFunc undoFunc;
    char name[SERV_FLOW_STEP_NAME_LEN];
};

// Rows of the database-service control flows: the do function takes the start
// priority of the databases being started; the undo acts on every priority.
struct ServPriFlowStep {
    ServPriFlowFunc doFunc;
    ServFlowFunc undoFunc;
    char name[SERV_FLOW_STEP_NAME_LEN];
};

#endif
