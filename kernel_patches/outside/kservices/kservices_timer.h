/*
 * The timer services: a one-shot kernel timer its handler may re-arm
 * (ZULT_DbgInitTimer, ZULT_DbgAddTimer), and the cyclic I/O timers of a module
 * whose cycle IOD_ModifyTimer changes.
 *
 * Part of the services (kservices.h appends this list to its own). The owner of
 * a timer stops it before it goes away (ZULT_DbgDelTimer, IOD_DeleteTimer:
 * stand-in registration calls, not used by the patches).
 */
#ifndef KSERVICES_TIMER_H
#define KSERVICES_TIMER_H

#include "kernel_patches/env/kp_env.h"

#ifdef __KERNEL__
#include <linux/timer.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ZULT_TIMER_FN)(void *data);

typedef struct ZULT_TIMER_S {
#ifdef __KERNEL__
	struct timer_list timer;
#endif
	u32 periodMs;
	void *data;
	ZULT_TIMER_FN handler;
	u32 armed; /* logic tests: times armed since initialised */
} ZULT_TIMER_S;

typedef void (*IOD_TIMER_FN)(void *data);

#define KSERVICE_FUNCS_TIMER(X)                                                           \
	X(void, ZULT_DbgInitTimer, (ZULT_TIMER_S *timer, u32 periodMs, void *data, ZULT_TIMER_FN handler, const char *func, u32 line)) \
	X(void, ZULT_DbgAddTimer, (ZULT_TIMER_S *timer, const char *func, u32 line))       \
	X(s32, IOD_ModifyTimer, (u32 mid, u32 timerId, u32 cycleMs, IOD_TIMER_FN handler, void *data))

void ZULT_DbgDelTimer(ZULT_TIMER_S *timer);
void IOD_DeleteTimer(u32 mid, u32 timerId);

#ifdef __cplusplus
}
#endif

#endif
