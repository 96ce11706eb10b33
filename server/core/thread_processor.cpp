/*
 * Runs each processor as one worker thread that takes events from a mutex-guarded list and feeds
 * them to a state machine whose rule tables choose the action. Control calls post an event with a
 * sync context and block until the worker reports the result through the callback; data
 * notifications carry no callback and return once queued. The actions run on the worker, so the
 * data handler and the suspended count are not entered by two threads at once for the same
 * processor. initThreadProcessor must succeed before anything is posted, and the worker must have
 * left its loop before the list, semaphore and mutex are destroyed.
 */
#include "server/core/thread_processor.h"

#include <errno.h>

#include <new>

#include "outside/nodefabric/state_machine.h"
#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/core/vorn_context.h"

namespace {

s32 handleStartEvent(void *) { return 0; }
s32 handleSuspendEvent(void *) { return 0; }

s32 handleDataEvent(void *data)
{
    auto *info = static_cast<ProcessorEventInfo *>(data);
    info->processor->dataHandler(info->processor);
    return 0;
}

// Runs in place of the data handler while suspended: the event is consumed and only its number
// survives, for handleResumeEvent to replay.
s32 recordDataEventNum(void *data)
{
    static_cast<ProcessorEventInfo *>(data)->processor->suspendDataCount++;
    return 0;
}

// Replays by posting fresh data events, not by calling the handler here, so the runs happen after
// this event is finished and the machine is running again. With 5 counted notifications 5 events
// are posted; with 0 one is still posted, so the handler gets a run after every successful resume.
s32 handleResumeEvent(void *data)
{
    ThreadProcessor *processor = static_cast<ProcessorEventInfo *>(data)->processor;
    u64 counted = processor->suspendDataCount.load();
    u64 replays = counted == 0 ? 1 : counted;
    for (u64 i = 0; i < replays; i++) {
        s32 ret = processor->handleData(processor);
        if (ret != 0) {
            VORN_LOG_ERR("notify Process handle fail,ret:%d.", ret);
            return -1;
        }
    }
    processor->suspendDataCount = 0;
    return 0;
}

// Only raises the flag; processorThread tests it after the current event's callback and deletion,
// so a caller waiting on fini still gets its answer.
s32 handleFiniEvent(void *data)
{
    static_cast<ProcessorEventInfo *>(data)->processor->exitFlag = 1;
    return 0;
}

// There is no data rule here, so a notification that arrives before start is used up without
// running the handler and is not kept for later.
const STATE_MACHINE_RULE_S m_state_rulesetPROCESSOR_INIT_STATE[] = {
    {PROCESSOR_EVENT_START, nullptr, handleStartEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_EVENT_FINI, nullptr, handleFiniEvent, PROCESSOR_FINI_STATE},
};
const STATE_MACHINE_RULE_S m_state_rulesetPROCESSOR_RUNNING_STATE[] = {
    {PROCESSOR_EVENT_SUSPEND, nullptr, handleSuspendEvent, PROCESSOR_SUSPEND_STATE},
    {PROCESSOR_EVENT_DATA, nullptr, handleDataEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_EVENT_FINI, nullptr, handleFiniEvent, PROCESSOR_FINI_STATE},
};
const STATE_MACHINE_RULE_S m_state_rulesetPROCESSOR_SUSPEND_STATE[] = {
    {PROCESSOR_EVENT_DATA, nullptr, recordDataEventNum, PROCESSOR_SUSPEND_STATE},
    {PROCESSOR_EVENT_RESUME, nullptr, handleResumeEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_EVENT_FINI, nullptr, handleFiniEvent, PROCESSOR_FINI_STATE},
};

}  // namespace

// The rule counts must match the arrays above, and the table's length is passed again as 3 in
// handleProcessorEvent. The fini state has no row because the worker stops taking events once it
// is reached.
const STATE_MACHINE_TRANS_S g_threadProcessorStateTransTable[3] = {
    {PROCESSOR_INIT_STATE, 2, m_state_rulesetPROCESSOR_INIT_STATE},
    {PROCESSOR_RUNNING_STATE, 3, m_state_rulesetPROCESSOR_RUNNING_STATE},
    {PROCESSOR_SUSPEND_STATE, 3, m_state_rulesetPROCESSOR_SUSPEND_STATE},
};

namespace {

s32 handleProcessorEvent(ThreadProcessor *processor, ProcessorEventInfo *info)
{
    STATE_MACHINE_S *machine = getDedicateStateMachine(processor->stateMachineId);
    u32 state = getState(machine);
    if (state > PROCESSOR_SUSPEND_STATE && state != PROCESSOR_FINI_STATE) {
        VORN_LOG_ERR("Invalid state(%d) in vorn state table.", state);
        (void)setState(machine, PROCESSOR_INIT_STATE);
    }
    return eventTrigger(processor->stateMachineId, g_threadProcessorStateTransTable, 3, machine, info->event, info);
}

// Owns each fetched event and deletes it after the callback. The callback wakes the poster, which
// then frees the sync context, so the context must not be touched after that call.
void *processorThread(void *arg)
{
    auto *processor = static_cast<ThreadProcessor *>(arg);
    while (processor->exitFlag == 0) {
        ProcessorEventInfo *info = fetchEventFormProcessorList(processor);
        if (info == nullptr) {
            continue;
        }
        s32 ret = handleProcessorEvent(processor, info);
        if (ret != 0) {
            VORN_LOG_ERR("processor index(%d) handle event(%d) failed.", processor->stateMachineId, info->event);
        }
        if (info->callback != nullptr) {
            info->callback(ret, info->context);
        }
        delete info;
    }
    // The list, semaphore and mutex stay until the owner destroys them: a
    // processor still running may notify this one meanwhile.
    processor->threadDone.store(true, std::memory_order_release);
    return nullptr;
}

void destroyThreadProcessorSlot(ThreadProcessor *processor) { destoryThreadProcessor(processor); }

}  // namespace

// The list, semaphore and mutex are set up first because both failure paths hand the processor to
// destoryThreadProcessor, which uses all three. The thread is created last, as it may read any
// field at once.
s32 initThreadProcessor(ThreadProcessor *processor, ThreadProcessorHandler dataHandler)
{
    if (processor == nullptr) {
        VORN_LOG_ERR("VORN malloc memory for thread processor failed.");
        return -1;
    }
    INIT_LIST_HEAD(&processor->eventList);
    sem_init(&processor->eventSem, 0, 0);
    pthread_mutex_init(&processor->listMutex, nullptr);
    processor->start = startThreadProcessor;
    processor->suspend = suspendThreadProcessor;
    processor->resume = resumeThreadProcessor;
    processor->fini = finiThreadProcessor;
    processor->handleData = notifyThreadProcessorHandleData;
    processor->destroy = destroyThreadProcessorSlot;
    processor->dataHandler = dataHandler;
    processor->suspendDataCount = 0;
    processor->exitFlag = 0;
    processor->threadDone.store(false);
    processor->dataPending.store(false);
    if (newStateMachine(&processor->stateMachineId) != 0) {
        destoryThreadProcessor(processor);
        return -1;
    }
    (void)setState(getDedicateStateMachine(processor->stateMachineId), PROCESSOR_INIT_STATE);
    if (ZULT_CreateThread(processorThread, processor, nullptr) != 0) {
        VORN_LOG_ERR("fail to create thread.");
        destoryThreadProcessor(processor);
        return -1;
    }
    return 0;
}

s32 startThreadProcessor(ThreadProcessor *processor) { return postEventToThreadProcessor(processor, PROCESSOR_EVENT_START); }
s32 suspendThreadProcessor(ThreadProcessor *processor)
{
    return postEventToThreadProcessor(processor, PROCESSOR_EVENT_SUSPEND);
}
s32 resumeThreadProcessor(ThreadProcessor *processor)
{
    return postEventToThreadProcessor(processor, PROCESSOR_EVENT_RESUME);
}
s32 finiThreadProcessor(ThreadProcessor *processor) { return postEventToThreadProcessor(processor, PROCESSOR_EVENT_FINI); }

// Must not be called from the processor's own thread, which would then wait for an event only it
// can handle. If queueing fails the worker never saw the context, so it is freed here at once.
s32 postEventToThreadProcessor(ThreadProcessor *processor, u32 event)
{
    SyncContext *context = allocSyncContext();
    if (context == nullptr) {
        VORN_LOG_WARN("create start thread processor sync context failed.");
        return -1;
    }
    if (addEventTOProcessorList(processor, event, threadProcessorHandleEventCb, context) != 0) {
        freeSyncContext(context);
        return -1;
    }
    (void)waitSyncContext(context);
    // Copied out before the context is released.
    s32 result = context->result;
    freeSyncContext(context);
    return result;
}

s32 notifyThreadProcessorHandleData(ThreadProcessor *processor)
{
    return addEventTOProcessorList(processor, PROCESSOR_EVENT_DATA, nullptr, nullptr);
}

// The exchange lets only the producer that turns the flag from false to true post; 1000 calls
// before the handler takes the flag cost one event. While suspended the flag stays set, and the
// one counted event is replayed on resume.
s32 notifyThreadProcessorDataOnce(ThreadProcessor *processor)
{
    if (processor->dataPending.exchange(true)) {
        return 0;
    }
    s32 ret = processor->handleData(processor);
    if (ret != 0) {
        processor->dataPending.store(false);  // nothing posted: the next producer tries again
    }
    return ret;
}

void takeThreadProcessorDataPending(ThreadProcessor *processor) { processor->dataPending.store(false); }

s32 addEventTOProcessorList(ThreadProcessor *processor, u32 event, void (*callback)(s32, SyncContext *),
                            SyncContext *context)
{
    auto *info = new (std::nothrow) ProcessorEventInfo{};
    if (info == nullptr) {
        return -1;
    }
    info->event = event;
    info->processor = processor;
    info->callback = callback;
    info->context = context;
    pthread_mutex_lock(&processor->listMutex);
    // Data events keep their arrival order at the tail, while control events go to the head. With
    // D1 and D2 queued, a suspend gives suspend, D1, D2, so both are counted instead of handled.
    // Two waiting control events are therefore taken newest first.
    if (event == PROCESSOR_EVENT_DATA) {
        list_add_tail(&info->node, &processor->eventList);
    } else {
        list_add(&info->node, &processor->eventList);
    }
    pthread_mutex_unlock(&processor->listMutex);
    // Posted after the entry is linked, so a woken worker finds it.
    sem_post(&processor->eventSem);
    return 0;
}

// A wait interrupted by a signal is repeated. Null means the list was empty, and processorThread
// then simply tries again.
ProcessorEventInfo *fetchEventFormProcessorList(ThreadProcessor *processor)
{
    while (sem_wait(&processor->eventSem) != 0) {
        if (errno != EINTR) {
            break;
        }
    }
    ProcessorEventInfo *info = nullptr;
    pthread_mutex_lock(&processor->listMutex);
    if (!list_empty(&processor->eventList)) {
        list_head *first = processor->eventList.next;
        list_del(first);
        info = list_entry(first, ProcessorEventInfo, node);
    }
    pthread_mutex_unlock(&processor->listMutex);
    if (info == nullptr) {
        VORN_LOG_ERR("event is null.");
    }
    return info;
}

void threadProcessorHandleEventCb(s32 result, SyncContext *context)
{
    if (context == nullptr) {
        VORN_LOG_ERR("context is null.");
        return;
    }
    context->result = result;
    (void)notifySyncContext(context);
}

// Frees leftover events without running their callbacks, and does not free the processor itself.
void destoryThreadProcessor(ThreadProcessor *processor)
{
    if (processor == nullptr) {
        return;
    }
    pthread_mutex_lock(&processor->listMutex);
    while (!list_empty(&processor->eventList)) {
        list_head *first = processor->eventList.next;
        list_del(first);
        delete list_entry(first, ProcessorEventInfo, node);
    }
    pthread_mutex_unlock(&processor->listMutex);
    sem_destroy(&processor->eventSem);
    pthread_mutex_destroy(&processor->listMutex);
}

// A null processor counts as a failure. If index 1 of 3 fails, processor 0 keeps its new state and
// 2 is not asked; a count of 0 succeeds.
s32 controlEachProcessor(u16 count, ThreadProcessor *(*at)(u16 index), bool suspend, const ProcessorControlLog &log)
{
    for (u16 i = 0; i < count; i++) {
        VORN_LOG_INFO(log.begin, i);
        ThreadProcessor *p = at(i);
        if (p == nullptr || (suspend ? p->suspend(p) : p->resume(p)) != 0) {
            VORN_LOG_ERR(log.fail, i);
            return -1;
        }
        VORN_LOG_INFO(log.done, i);
    }
    return 0;
}

u32 getThreadProcessorState(ThreadProcessor *processor)
{
    return getState(getDedicateStateMachine(processor->stateMachineId));
}

// Fini goes to the head of the list, so data events still queued are not handled first. As nothing
// waits here, an owner can post to several processors and then wait for each.
s32 postFiniThreadProcessor(ThreadProcessor *processor)
{
    return processor == nullptr ? -1 : addEventTOProcessorList(processor, PROCESSOR_EVENT_FINI, nullptr, nullptr);
}

// Returns only if fini has been posted. The acquire load pairs with the worker's release store, so
// the worker's earlier writes are visible here.
void waitThreadProcessorDone(ThreadProcessor *processor)
{
    while (!processor->threadDone.load(std::memory_order_acquire)) {
        ZULT_msleep(1);
    }
}

// When the post fails, null included, nothing is destroyed, because a live worker would still be
// using the list and semaphore.
s32 stopThreadProcessor(ThreadProcessor *processor)
{
    if (postFiniThreadProcessor(processor) != 0) {
        return -1;
    }
    waitThreadProcessorDone(processor);
    destoryThreadProcessor(processor);
    return 0;
}
