/*
 * Routes sleep, clock, thread creation, master query and event registration through replaceable
 * function pointers. Each wrapper calls its replacement when one is set and otherwise the
 * platform, cluster or event proxy function. The pointers are process-wide, so a replacement stays
 * in force for later callers until its setter is given null.
 */
#include "sentinel/sentinel_seam.h"

#include <atomic>

#include "outside/nodefabric/node_identity.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "platform/clock.h"
#include "platform/thread.h"


namespace {
std::atomic<ClsMonSleepFunc> s_sleep{nullptr};
std::atomic<ClsMonClockFunc> s_clock{nullptr};
std::atomic<ClsMonMasterQueryFunc> s_masterQuery{nullptr};
std::atomic<ClsMonThreadCreateFunc> s_threadCreate{nullptr};
std::atomic<ClsMonEventRegFunc> s_eventReg{nullptr};
std::atomic<ClsMonEventRegFunc> s_eventUnreg{nullptr};
}  // namespace

void setClsMonSleepFunc(ClsMonSleepFunc fn) { s_sleep.store(fn); }
void setClsMonClockFunc(ClsMonClockFunc fn) { s_clock.store(fn); }

void clsMonSleep(u32 ticks)
{
    // The pointer is loaded once, so the null test and the call see the same value even if a
    // setter runs in between.
    ClsMonSleepFunc fn = s_sleep.load();
    if (fn != nullptr) {
        fn(ticks);
        return;
    }
    ZULT_sleep(ticks);
}

u64 clsMonNowMs()
{
    ClsMonClockFunc fn = s_clock.load();
    return fn != nullptr ? fn() : ZULT_GetMilliSecond();
}

void setClsMonThreadCreateFunc(ClsMonThreadCreateFunc fn) { s_threadCreate.store(fn); }

// The thread id is not passed back: both paths get a null id pointer.
s32 clsMonCreateThread(void *(*routine)(void *), void *argument)
{
    ClsMonThreadCreateFunc fn = s_threadCreate.load();
    return fn != nullptr ? fn(routine, argument, nullptr) : ZULT_CreateThread(routine, argument, nullptr);
}

void setClsMonMasterQueryFunc(ClsMonMasterQueryFunc fn) { s_masterQuery.store(fn); }

s32 clsMonQueryClusterMaster(u16 *masterId)
{
    ClsMonMasterQueryFunc fn = s_masterQuery.load();
    return fn != nullptr ? fn(masterId) : getClusterMasterId(masterId);
}

// The two sides are independent: a null for one restores the real function for that side alone.
void setClsMonEventRegFuncs(ClsMonEventRegFunc reg, ClsMonEventRegFunc unreg)
{
    s_eventReg.store(reg);
    s_eventUnreg.store(unreg);
}

s32 clsMonRegEvent(u32 eventId, ClsMonEventHandler handler)
{
    ClsMonEventRegFunc fn = s_eventReg.load();
    if (fn != nullptr) {
        return fn(eventId, handler);
    }
    return regEventProxyNotify(eventId, handler);
}

s32 clsMonUnregEvent(u32 eventId, ClsMonEventHandler handler)
{
    ClsMonEventRegFunc fn = s_eventUnreg.load();
    if (fn != nullptr) {
        return fn(eventId, handler);
    }
    return unRegEventProxyNotify(eventId, handler);
}
