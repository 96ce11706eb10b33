// Hang watch: a module registers its worker flows, then brackets every unit of
// work with a start and an end call. A watcher thread looks at the open brackets;
// a unit that stays open longer than its time-out is reported once, with a line
// in the system log and through an optional callback, and counted per flow so
// that callers can ask how often a flow overran.
#ifndef VORN_OUTSIDE_HANGWATCH_H
#define VORN_OUTSIDE_HANGWATCH_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a unit of work is watched for: kind must be QUIB_FLOW_KIND_TIMEOUT;
// timeout is in seconds.
#define QUIB_FLOW_KIND_TIMEOUT 1u
typedef struct QuibFlowAttr {
    u32 kind;
    u32 timeout;
} QuibFlowAttr;

// Registers a module with the watch. 0, or -1 when it is already registered.
int QUIB_AgentInitSub(u32 moduleId);

// Opens flows 0 .. flowCount - 1 of a registered module for watching; the watcher
// looks at the module's open units every checkPeriod seconds (at least 1).
// 0, or -1 for an unregistered module, a module already watched or flowCount 0.
int QUIB_AgentMonitorInitSub(u32 moduleId, u32 flowCount, u32 checkPeriod);

// Starts one unit of work of a flow; the result is the handle to end it with.
// Null when the module is not watched, the flow id is out of range, attr is null,
// the kind is unknown or the time-out is 0.
void *QUIB_FlowMonitorStartSub(u32 moduleId, u32 flowId, const QuibFlowAttr *attr);

// Ends the unit of a handle. A unit that overran and has not been reported yet is
// reported now. 0, or -1 for an unknown handle (null, already ended, released).
int QUIB_FlowMonitorEndSub(void *handle);

// Stops watching a module: its open units are dropped. 0, or -1 when not watched.
int QUIB_AgentMonitorReleaseSub(u32 moduleId);

// Unregisters a module. -1 when it is unknown or still watched.
int QUIB_AgentReleaseSub(u32 moduleId);

// Called on the reporting thread for every overrun, after the log line.
typedef void (*QuibOverrunCallback)(void *context, u32 moduleId, u32 flowId, u64 elapsedMs, u32 timeout);
void QUIB_SetOverrunCallback(QuibOverrunCallback callback, void *context);

// How many units of a flow have been reported as overrun since the module was
// registered; 0 for an unknown module or flow.
u64 QUIB_GetOverrunCount(u32 moduleId, u32 flowId);

// How many units of a flow have been started and how many are open right now;
// 0 for an unknown module or flow.
u64 QUIB_GetStartCount(u32 moduleId, u32 flowId);
u64 QUIB_GetOpenCount(u32 moduleId, u32 flowId);

#ifdef __cplusplus
}
#endif

#endif
