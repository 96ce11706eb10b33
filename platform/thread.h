// Threads of the platform layer. Every worker thread of the product is started
// with ZULT_CreateThread; periodic loops wait with ZULT_sleep and measure with the
// monotonic clock, declared with them in platform/clock.h.
#ifndef VORN_PLATFORM_THREAD_H
#define VORN_PLATFORM_THREAD_H

#include "platform/clock.h"
#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*ZULT_THREAD_ROUTINE)(void *);

// Starts a detached thread running routine(argument); stores its id through
// threadId (when not null) before detaching it. 0, or -1 for a null routine or
// when the thread cannot be created.
s32 ZULT_CreateThread(ZULT_THREAD_ROUTINE routine, void *argument, u64 *threadId);
// Kept for callers that ask for a priority; threads run at the default priority.
void ZULT_SetCurThrdPriority(void *thread, s32 priority);
// The calling thread's id (pthread_self).
u64 ZULT_GetTid(void);
// The process id.
s32 ZULT_GetPid(void);

#ifdef __cplusplus
}
#endif

#endif
