// One-shot slow timers: a callback runs once, on the library's timer
// thread, after a number of seconds, unless the timer is stopped first.
#ifndef VORN_OUTSIDE_NODEFABRIC_SLOW_TIMER_H
#define VORN_OUTSIDE_NODEFABRIC_SLOW_TIMER_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The id that means "no timer": the start failed.
#define CLUSTER_SLOWTIMER_INVALID_ID 0xFFFFFFFFu
// Timers that may be pending at once.
#define CLUSTER_SLOWTIMER_MAX_TIMERS 2000u

// Runs once on the timer thread with the start's argument and the timer's id.
// It may start and stop timers.
typedef void (*CLUSTER_SLOWTIMER_FUNC)(void *arg, u32 timerId);

// Starts a timer that fires after `seconds` seconds. The id, or
// CLUSTER_SLOWTIMER_INVALID_ID for a NULL function, too many pending timers
// or a timer thread that cannot start.
u32 CLUSTER_SLOWTIMER_StartTimer(u32 seconds, CLUSTER_SLOWTIMER_FUNC func, void *arg);
// Stops a pending timer: 0 when it was stopped before its callback began
// (the callback will never run), -1 when the id is unknown or the timer has
// already fired.
s32 CLUSTER_SLOWTIMER_StopTimer(u32 timerId);

#ifdef __cplusplus
}
#endif

#endif
