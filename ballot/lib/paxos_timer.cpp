/*
 * Runs one-shot timers from a fixed pool of records that move between a free queue and a pending
 * list linked by slot numbers. A start takes a record from the queue and links it in; an expiry or
 * a stop unlinks it, raises its generation and puts it back. One thread ticks the list, or a test
 * does so by hand. stSlowTimerMutex guards the list, and callbacks run without it, so they may
 * start and stop timers. Until paxosTimerInit has succeeded, starts and stops are refused.
 */
#include "ballot/lib/paxos_timer.h"

#include <pthread.h>

#include <atomic>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_queue.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/paxos.h"
#include "ballot/worker/paxos_instance_manage.h"

namespace {

struct TimerService {
    PAXOS_TIMER_S *pstAllTimers = nullptr;
    uint32_t uiMaxTimerId = 0;
    void *pvFreeQueue = nullptr;
    uint16_t pstWaitList = PAXOS_TIMER_NO_LINK;
    pthread_mutex_t stSlowTimerMutex = PTHREAD_MUTEX_INITIALIZER;
};

TimerService s_timer;
// Set last in paxosTimerInit and cleared last in paxosTimerExit, since starts, stops and the test
// views look at it before they touch the pool.
std::atomic<bool> s_created{false};
std::atomic<bool> bTimerExitFlag{false};
std::atomic<bool> s_threadDone{true};
std::atomic<uint32_t> s_tickMs{100};
// Manual ticking (tests): the thread leaves the list alone and the test
// advances it. The thread's tick and the switch share this lock, so no tick of
// the thread is under way once manual ticking is on.
pthread_mutex_t s_tickLock = PTHREAD_MUTEX_INITIALIZER;
bool s_manual = false;

bool validSlot(uint32_t slot)
{
    // PAXOS_TIMER_NO_LINK is 0xFFFF and the pool holds at most 0xFFFE records, so this test also
    // ends a walk along the links.
    return slot >= 1 && slot <= s_timer.uiMaxTimerId;
}

PAXOS_TIMER_S &rec(uint32_t slot)
{
    return s_timer.pstAllTimers[slot];
}

// Inserts slot into the pending list T ticks from now. Mutex held.
void insertPending(uint16_t slot, int64_t T)
{
    PAXOS_TIMER_S &r = rec(slot);
    uint16_t prev = PAXOS_TIMER_NO_LINK;
    uint16_t cur = s_timer.pstWaitList;
    // iTimeOutSec counts ticks, as the distance to the entry before. With distances 100 and 200
    // pending (expiring at 100 and 300), a start at 200 passes the first with 100 left, stops at
    // the second, stores 100 and cuts the second to 100.
    int64_t left = T < 0 ? 0 : T;
    // The <= puts a timer behind those already due in the same tick, so equal timeouts expire in
    // start order.
    while (validSlot(cur) && rec(cur).iTimeOutSec <= left) {
        left -= rec(cur).iTimeOutSec;
        prev = cur;
        cur = rec(cur).uiNextTimer;
    }
    r.iTimeOutSec = left;
    r.uiPrevTimer = prev;
    r.uiNextTimer = cur;
    if (validSlot(cur)) {
        rec(cur).iTimeOutSec -= left;
        rec(cur).uiPrevTimer = slot;
    }
    if (validSlot(prev)) {
        rec(prev).uiNextTimer = slot;
    } else {
        s_timer.pstWaitList = slot;
    }
}

// Unlinks slot from the pending list, giving its delta to its successor. Mutex held.
void unlinkPending(uint16_t slot)
{
    PAXOS_TIMER_S &r = rec(slot);
    if (validSlot(r.uiNextTimer)) {
        // The head may stand at -1 here, and passing that on matters: with distances 0 and 1, a
        // tick makes the head -1, and its removal brings the next to 0, so both expire in that
        // tick.
        rec(r.uiNextTimer).iTimeOutSec += r.iTimeOutSec;
        rec(r.uiNextTimer).uiPrevTimer = r.uiPrevTimer;
    }
    if (validSlot(r.uiPrevTimer)) {
        rec(r.uiPrevTimer).uiNextTimer = r.uiNextTimer;
    } else {
        s_timer.pstWaitList = r.uiNextTimer;
    }
    r.uiPrevTimer = PAXOS_TIMER_NO_LINK;
    r.uiNextTimer = PAXOS_TIMER_NO_LINK;
}

// One tick: expired timers leave the list under the mutex and their callbacks
// run after it is released, so a stop racing with the expiry finds the id dead
// and the parameter goes to exactly one owner. They are taken in groups of a
// fixed size (no allocation), and every timer due in this tick expires in it.
void tickOnce()
{
    struct Fired {
        paxosTimerCallback fn;
        void *param;
        uint32_t len;
    };
    constexpr int kGroup = 64;
    bool charged = false;
    for (;;) {
        Fired fired[kGroup];
        int n = 0;
        pthread_mutex_lock(&s_timer.stSlowTimerMutex);
        // Only the first group takes the tick off the head. With 150 timers due the loop takes 64,
        // 64 and 22, and a further charge would make later timers expire early.
        if (!charged && validSlot(s_timer.pstWaitList)) {
            rec(s_timer.pstWaitList).iTimeOutSec -= 1;
        }
        charged = true;
        while (n < kGroup && validSlot(s_timer.pstWaitList) && rec(s_timer.pstWaitList).iTimeOutSec <= 0) {
            uint16_t slot = s_timer.pstWaitList;
            PAXOS_TIMER_S &r = rec(slot);
            unlinkPending(slot);
            // The id handed out at the start stops matching from here on, so a stop that comes
            // while the callback waits to run returns 1 and leaves the parameter alone.
            r.uiIdentify++;
            fired[n++] = {r.pfnTimerProc, r.pParam, r.uLen};
            r.pfnTimerProc = nullptr;
            r.pParam = nullptr;
            r.uLen = 0;
            paxosQueueAdd(s_timer.pvFreeQueue, &r);
        }
        pthread_mutex_unlock(&s_timer.stSlowTimerMutex);
        for (int i = 0; i < n; i++) {
            if (fired[i].fn != nullptr) {
                fired[i].fn(fired[i].param, fired[i].len);
            }
        }
        if (n < kGroup) {
            return;
        }
    }
}

void *paxosTimerThread(void *)
{
    while (!bTimerExitFlag) {
        paxosSleepMs(s_tickMs);
        if (bTimerExitFlag) {
            break;
        }
        pthread_mutex_lock(&s_tickLock);
        if (!s_manual) {
            // Callbacks run inside with s_tickLock held, so they must not call the seams that
            // switch to manual or tick, which take the same lock.
            tickOnce();
        }
        pthread_mutex_unlock(&s_tickLock);
    }
    // Last act of the thread: once this is seen, paxosTimerExit frees the records.
    s_threadDone = true;
    return nullptr;
}

}  // namespace

extern "C" void paxosTimerSeamSetTickMs(uint32_t ms)
{
    s_tickMs = ms == 0 ? 100 : ms;
}

extern "C" void paxosTimerSeamSetManual(bool manual)
{
    pthread_mutex_lock(&s_tickLock);
    s_manual = manual;
    pthread_mutex_unlock(&s_tickLock);
}

extern "C" void paxosTimerSeamTick(void)
{
    if (!s_created) {
        return;
    }
    pthread_mutex_lock(&s_tickLock);
    tickOnce();
    pthread_mutex_unlock(&s_tickLock);
}

extern "C" int32_t paxosTimerSeamPending(uint16_t *slots, int64_t *deltas, int32_t max)
{
    if (!s_created) {
        return 0;
    }
    int32_t n = 0;
    pthread_mutex_lock(&s_timer.stSlowTimerMutex);
    for (uint16_t cur = s_timer.pstWaitList; validSlot(cur) && n < max; cur = rec(cur).uiNextTimer) {
        slots[n] = cur;
        deltas[n] = rec(cur).iTimeOutSec;
        n++;
    }
    pthread_mutex_unlock(&s_timer.stSlowTimerMutex);
    return n;
}

int32_t paxosTimerInit(uint16_t v_uiMaxTimer)
{
    if (s_created) {
        PAXOS_LOG(DBG_LOG_ERROR, "The max numbers of the timer was (max-numbers %u) before timer initialized.",
                  s_timer.uiMaxTimerId);
        return 0;
    }
    if (v_uiMaxTimer == 0xFFFF || v_uiMaxTimer == 0) {
        return PAXOS_ERROR_TIMER_NUM_EXCEED_MAX;
    }
    s_timer.uiMaxTimerId = v_uiMaxTimer;
    bTimerExitFlag = false;
    pthread_mutex_init(&s_timer.stSlowTimerMutex, nullptr);
    // One record more than asked for, because slots count from 1 and index the array directly.
    s_timer.pstAllTimers = static_cast<PAXOS_TIMER_S *>(paxosMalloc((v_uiMaxTimer + 1U) * sizeof(PAXOS_TIMER_S)));
    if (s_timer.pstAllTimers == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Failed to malloc pstAllTimers.");
        pthread_mutex_destroy(&s_timer.stSlowTimerMutex);
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    s_timer.pvFreeQueue = paxosQueueCreate(v_uiMaxTimer);
    if (s_timer.pvFreeQueue == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Failed to create free paxos queue.");
        pthread_mutex_destroy(&s_timer.stSlowTimerMutex);
        paxosFree(s_timer.pstAllTimers);
        s_timer.pstAllTimers = nullptr;
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    for (uint32_t slot = 1; slot <= v_uiMaxTimer; slot++) {
        PAXOS_TIMER_S &r = rec(slot);
        r.uiTimerId = static_cast<uint16_t>(slot);
        r.uiPrevTimer = PAXOS_TIMER_NO_LINK;
        r.uiNextTimer = PAXOS_TIMER_NO_LINK;
        paxosQueueAdd(s_timer.pvFreeQueue, &r);
    }
    s_timer.pstWaitList = PAXOS_TIMER_NO_LINK;
    // Cleared before the thread exists, so that an exit waits for it; the failure branch sets it
    // back, as no thread would.
    s_threadDone = false;
    if (paxosThreadCreate(paxosTimerThread, nullptr) != 0) {
        s_threadDone = true;
        paxosFree(s_timer.pstAllTimers);
        s_timer.pstAllTimers = nullptr;
        pthread_mutex_destroy(&s_timer.stSlowTimerMutex);
        paxosQueueDestroy(s_timer.pvFreeQueue, nullptr);
        s_timer.pvFreeQueue = nullptr;
        PAXOS_LOG(DBG_LOG_ERROR, "Return code from paxosThreadCreate() is %u", 1U);
        return PAXOS_ERROR_CREATE_THREAD_FAILED;
    }
    s_created = true;
    PAXOS_LOG(DBG_LOG_INFO, "Init timer is success.");
    return 0;
}

uint32_t paxosStartTimer(int64_t timeout, paxosTimerCallback timerCallback, void *pParam, uint32_t uLen)
{
    if (timerCallback == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Timer callback is null.");
        return PAXOS_TIMER_INVALID_ID;
    }
    if (!s_created) {
        return PAXOS_TIMER_INVALID_ID;
    }
    auto *r = static_cast<PAXOS_TIMER_S *>(paxosQueueFetch(s_timer.pvFreeQueue));
    if (r == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Get a null timer from queue.");
        return PAXOS_TIMER_INVALID_ID;
    }
    pthread_mutex_lock(&s_timer.stSlowTimerMutex);
    r->uiIdentify++;
    r->pfnTimerProc = timerCallback;
    r->pParam = pParam;
    r->uLen = uLen;
    insertPending(r->uiTimerId, timeout);
    // Generation above, slot below: generation 3 in slot 5 gives 0x00030005. It is built before
    // the unlock, because the timer may expire, and its record be reused, before the caller has
    // the id.
    uint32_t id = (static_cast<uint32_t>(r->uiIdentify) << 16) | r->uiTimerId;
    pthread_mutex_unlock(&s_timer.stSlowTimerMutex);
    return id;
}

int32_t paxosStopTimer(uint32_t v_uiTimerId, void (*freeCallback)(void *param, uint32_t len))
{
    uint32_t slot = v_uiTimerId & 0xFFFFU;
    if (!s_created || !validSlot(slot)) {
        return 1;
    }
    pthread_mutex_lock(&s_timer.stSlowTimerMutex);
    PAXOS_TIMER_S &r = rec(slot);
    // A free record has no callback, and the second test keeps it from being unlinked even if the
    // generations agree: with both links empty, unlinkPending would take it for a lone head and
    // empty the list.
    if (r.uiIdentify != static_cast<uint16_t>(v_uiTimerId >> 16) || r.pfnTimerProc == nullptr) {
        pthread_mutex_unlock(&s_timer.stSlowTimerMutex);
        return 1;
    }
    unlinkPending(static_cast<uint16_t>(slot));
    r.uiIdentify++;
    void *param = r.pParam;
    uint32_t len = r.uLen;
    r.pfnTimerProc = nullptr;
    r.pParam = nullptr;
    r.uLen = 0;
    int32_t ret = paxosQueueAdd(s_timer.pvFreeQueue, &r);
    pthread_mutex_unlock(&s_timer.stSlowTimerMutex);
    if (freeCallback != nullptr) {
        freeCallback(param, len);
    }
    return ret;
}

bool paxosGetTimerExitFlag(void)
{
    return bTimerExitFlag;
}

void paxosTimerExit(void)
{
    if (!s_created) {
        return;
    }
    bTimerExitFlag = true;
    // The thread may be asleep or in a callback. An exit called from a callback on the timer
    // thread would wait for itself, so it has to come from another thread.
    while (!s_threadDone) {
        paxosSleepMs(5);
    }
    // Pending timers are dropped with their parameters unowned: the instances
    // that armed them are gone before the service is.
    paxosQueueDestroy(s_timer.pvFreeQueue, nullptr);
    s_timer.pvFreeQueue = nullptr;
    paxosFree(s_timer.pstAllTimers);
    s_timer.pstAllTimers = nullptr;
    s_timer.pstWaitList = PAXOS_TIMER_NO_LINK;
    pthread_mutex_destroy(&s_timer.stSlowTimerMutex);
    s_created = false;
}
