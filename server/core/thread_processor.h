// Worker threads with a table-driven life cycle (init, running, suspended):
// the check processors and the request processors are built on it. Start,
// suspend, resume and fini are synchronous; a data notification never waits.
// A suspended processor counts its data notifications and replays them on
// resume.
#ifndef VORN_SERVER_CORE_THREAD_PROCESSOR_H
#define VORN_SERVER_CORE_THREAD_PROCESSOR_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "platform/types.h"
#include "server/core/vorn_list.h"

enum ThreadProcessorEvent : u32 {
    PROCESSOR_EVENT_START = 0,
    PROCESSOR_EVENT_SUSPEND = 1,
    PROCESSOR_EVENT_RESUME = 2,
    PROCESSOR_EVENT_FINI = 3,
    PROCESSOR_EVENT_DATA = 4,
};

enum ThreadProcessorState : u32 {
    PROCESSOR_INIT_STATE = 0,
    PROCESSOR_RUNNING_STATE = 1,
    PROCESSOR_SUSPEND_STATE = 2,
    PROCESSOR_FINI_STATE = 3,
};

struct ThreadProcessor;
struct SyncContext;
using ThreadProcessorOp = s32 (*)(ThreadProcessor *processor);
using ThreadProcessorHandler = void (*)(ThreadProcessor *processor);

struct ThreadProcessor {
    list_head eventList;
    sem_t eventSem;
    pthread_mutex_t listMutex;
    u16 stateMachineId;
    // Written by the processor's thread only; atomic so that others may read it.
    std::atomic<u64> suspendDataCount;
    u8 exitFlag;
    ThreadProcessorOp start;
    ThreadProcessorOp suspend;
    ThreadProcessorOp resume;
    ThreadProcessorOp fini;
    ThreadProcessorOp handleData;
    void (*destroy)(ThreadProcessor *processor);
    ThreadProcessorHandler dataHandler;
    // Set by the worker thread after it has left its loop: from then on the
    // owner may destroy and free the processor.
    std::atomic<bool> threadDone;
    // A data notification is posted and its handler has not begun yet; a
    // producer that finds it set posts none (see notifyThreadProcessorDataOnce).
    std::atomic<bool> dataPending;
};

struct ProcessorEventInfo {
    list_head node;
    u32 event;
    ThreadProcessor *processor;
    void (*callback)(s32 result, SyncContext *context);
    SyncContext *context;
};

s32 initThreadProcessor(ThreadProcessor *processor, ThreadProcessorHandler dataHandler);
s32 startThreadProcessor(ThreadProcessor *processor);
s32 suspendThreadProcessor(ThreadProcessor *processor);
s32 resumeThreadProcessor(ThreadProcessor *processor);
s32 finiThreadProcessor(ThreadProcessor *processor);
s32 notifyThreadProcessorHandleData(ThreadProcessor *processor);
// For queue consumers that drain their whole queue per notification: posts
// a data notification unless one is already waiting for the handler, so a
// burst of producers costs one wake-up instead of one per item. The handler
// calls takeThreadProcessorDataPending before it drains, so an item queued
// after that point brings a notification of its own.
s32 notifyThreadProcessorDataOnce(ThreadProcessor *processor);
void takeThreadProcessorDataPending(ThreadProcessor *processor);
void destoryThreadProcessor(ThreadProcessor *processor);

s32 postEventToThreadProcessor(ThreadProcessor *processor, u32 event);
s32 addEventTOProcessorList(ThreadProcessor *processor, u32 event, void (*callback)(s32, SyncContext *),
                            SyncContext *context);
ProcessorEventInfo *fetchEventFormProcessorList(ThreadProcessor *processor);
void threadProcessorHandleEventCb(s32 result, SyncContext *context);

// Suspends (or resumes) processors 0 to count - 1 in order, through their
// slots, logging each step with the texts given (each takes the index);
// -1 at the first failure, which leaves the rest untouched.
struct ProcessorControlLog {
    const char *begin;
    const char *fail;
    const char *done;
};
s32 controlEachProcessor(u16 count, ThreadProcessor *(*at)(u16 index), bool suspend, const ProcessorControlLog &log);

// Current state of the processor's machine.
u32 getThreadProcessorState(ThreadProcessor *processor);
// Ending a processor for good: fini is posted without waiting, the thread
// leaves its loop, and only then does the owner destroy the list, semaphore
// and mutex and free the memory (others may still notify it until then).
s32 postFiniThreadProcessor(ThreadProcessor *processor);
void waitThreadProcessorDone(ThreadProcessor *processor);
// All three for one processor. 0 or -1.
s32 stopThreadProcessor(ThreadProcessor *processor);

#endif
