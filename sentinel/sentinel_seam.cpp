#include "sentinel/sentinel_seam.h"

#include <atomic>

#include "outside/nodefabric/node_identity.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "sentinel/cls_mon_log.h"

// The event proxy is an outside library of the server process; a process
// without it (a tool, a test) gets no cluster-change events.
extern "C" s32 regEventProxyNotify(u32 eventId, void (*handler)(u32, void *, u32)) __attribute__((weak));
extern "C" s32 unRegEventProxyNotify(u32 eventId, void (*handler)(u32, void *, u32)) __attribute__((weak));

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
    if (regEventProxyNotify == nullptr) {
        CLS_MON_LOG_INFO("no event proxy in this process, event %u is not watched.", eventId);
        return 0;
    }
    return regEventProxyNotify(eventId, handler);
}

s32 clsMonUnregEvent(u32 eventId, ClsMonEventHandler handler)
{
    ClsMonEventRegFunc fn = s_eventUnreg.load();
    if (fn != nullptr) {
        return fn(eventId, handler);
    }
    if (unRegEventProxyNotify == nullptr) {
        return 0;
    }
    return unRegEventProxyNotify(eventId, handler);
}
