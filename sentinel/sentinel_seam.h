// Test seams of the monitor client library: log text, the heartbeat thread's
// sleep and clock, the cluster master query and the event proxy. Production
// code never calls the setters; each defaults to the real function.
#ifndef VORN_SENTINEL_SENTINEL_SEAM_H
#define VORN_SENTINEL_SENTINEL_SEAM_H

#include "platform/types.h"

using ClsMonLogHook = void (*)(u32 level, const char *text);
void setClsMonLogHook(ClsMonLogHook hook);

// Sleep in 10 ms ticks and monotonic milliseconds, as seen by the heartbeat
// thread. nullptr restores ZULT_sleep / ZULT_GetMilliSecond.
using ClsMonSleepFunc = void (*)(u32 ticks);
using ClsMonClockFunc = u64 (*)();
void setClsMonSleepFunc(ClsMonSleepFunc fn);
void setClsMonClockFunc(ClsMonClockFunc fn);
void clsMonSleep(u32 ticks);
u64 clsMonNowMs();

// Thread creation of the library. nullptr restores ZULT_CreateThread.
using ClsMonThreadCreateFunc = s32 (*)(void *(*routine)(void *), void *argument, u64 *threadId);
void setClsMonThreadCreateFunc(ClsMonThreadCreateFunc fn);
s32 clsMonCreateThread(void *(*routine)(void *), void *argument);

// The cluster library's master query. nullptr restores getClusterMasterId.
using ClsMonMasterQueryFunc = s32 (*)(u16 *masterId);
void setClsMonMasterQueryFunc(ClsMonMasterQueryFunc fn);
s32 clsMonQueryClusterMaster(u16 *masterId);

// Event proxy registration of event handlers.
using ClsMonEventHandler = void (*)(u32 eventId, void *param, u32 paramLen);
using ClsMonEventRegFunc = s32 (*)(u32 eventId, ClsMonEventHandler handler);
void setClsMonEventRegFuncs(ClsMonEventRegFunc reg, ClsMonEventRegFunc unreg);
s32 clsMonRegEvent(u32 eventId, ClsMonEventHandler handler);
s32 clsMonUnregEvent(u32 eventId, ClsMonEventHandler handler);

#endif
