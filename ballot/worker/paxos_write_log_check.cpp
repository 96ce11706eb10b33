/*
 * Detects log writes that take too long. paxosWatchedLogWrite lists a timed record around the
 * write, and a background thread scans the list, logs overdue records and either ends the process,
 * when the server state is 3, or drops them. One mutex guards the links, end times and reference
 * counts, and whoever drops the last hold frees the record.
 */
#include "ballot/worker/paxos_write_log_check.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ballot/lib/paxos_wrapper.h"
#include "ballot/worker/paxos_instance_manage.h"
#include "platform/clock.h"

// The server's state, taken from the program at load time.
extern "C" uint16_t getVornServState(void) __attribute__((weak));


namespace {

pthread_mutex_t g_paxosWriteLogCheckQueueLock = PTHREAD_MUTEX_INITIALIZER;
// The list's fixed head, linked to itself while the list is empty, so adding and unlinking need no
// null checks.
writeLogTimeStat g_paxosWriteLogCheckQueue{&g_paxosWriteLogCheckQueue, &g_paxosWriteLogCheckQueue, 0, 0, 0, false};
std::atomic<bool> g_isPaxosWriteLogCheckThreadRunning{false};
std::atomic<uint64_t (*)(void)> s_now{nullptr};
std::atomic<uint32_t> s_scanMs{1000};
std::string s_marker = PAXOS_ISOLATE_MARKER;

uint64_t nowMs()
{
    // Loaded once, so the pointer tested is the one called even if the seam changes it meanwhile.
    uint64_t (*f)(void) = s_now;
    return f != nullptr ? f() : ZULT_GetMilliSecond();
}

uint16_t servState()
{
    // The weak symbol is null when the program does not define it; the state then reads 0 and the
    // exit for state 3 is not taken.
    return getVornServState != nullptr ? getVornServState() : 0;
}

// Lock held.
void unlinkRecord(writeLogTimeStat *r)
{
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    r->linked = false;
}

// Called with the queue lock held. A listed record has two holds, the writer's and the list's,
// until one of them lets go.
void dropRef(writeLogTimeStat *r)
{
    if (--r->refs == 0) {
        free(r);
    }
}

void *paxosWriteLogCheckThread(void *)
{
    for (;;) {
        bool anyOverdue = false;
        pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
        // Read once the lock is held, after the listed records took their start times; an older
        // reading could lie below a start time and wrap the unsigned difference to a huge one.
        uint64_t now = nowMs();
        writeLogTimeStat *r = g_paxosWriteLogCheckQueue.next;
        while (r != &g_paxosWriteLogCheckQueue) {
            // Saved first, because dropRef may free the record.
            writeLogTimeStat *next = r->next;
            bool overdue = false;
            checkWriteLogTimeout(r, now, &overdue);
            if (overdue) {
                anyOverdue = true;
                // In state 3 the scan stops and leaves the record linked. Otherwise unlinking it
                // means the same write is not reported again on the next scan.
                if (servState() == 3) {
                    break;
                }
                unlinkRecord(r);
                dropRef(r);
            }
            r = next;
        }
        pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
        if (anyOverdue) {
            PAXOS_LOG(DBG_LOG_ERROR, "leader write paxos log timeout.");
            if (servState() == 3) {
                // A hung log write is a failure of the server, not a clean end.
                // The other threads are still running (one of them is stuck in
                // the write), so no exit handlers or static destructors run
                // under them: the process ends at once with that status.
                _exit(PAXOS_WRITE_LOG_EXIT_STATUS);
            }
        }
        paxosSleepMs(s_scanMs);
    }
    return nullptr;
}

}  // namespace

extern "C" void paxosWriteLogCheckSeam(uint64_t (*now)(void), uint32_t scanMs, const char *marker)
{
    s_now = now;
    // A zero interval, like a null clock or marker, brings back the default.
    s_scanMs = scanMs == 0 ? 1000 : scanMs;
    s_marker = marker != nullptr ? marker : PAXOS_ISOLATE_MARKER;
}

extern "C" int32_t paxosWriteLogCheckSeamRecords(void)
{
    int32_t n = 0;
    pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
    for (writeLogTimeStat *r = g_paxosWriteLogCheckQueue.next; r != &g_paxosWriteLogCheckQueue; r = r->next) {
        n++;
    }
    pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
    return n;
}

void checkWriteLogTimeout(const writeLogTimeStat *record, uint64_t now, bool *isTimeout)
{
    // A finished write is judged by its own duration: started at 1000 and ended at 1400 it counts
    // 400 ms, whatever now is. A time equal to the limit is not overdue. The result is only ever
    // set to true, so the caller must start it as false.
    if (record->endTime != 0) {
        if (record->endTime - record->startTime > PAXOS_WRITE_LOG_LIMIT_MS) {
            *isTimeout = true;
        }
    } else if (record->startTime != 0 && now - record->startTime > PAXOS_WRITE_LOG_LIMIT_MS) {
        *isTimeout = true;
    }
}

void startPaxosWriteLogCheckThread(void)
{
    if (g_isPaxosWriteLogCheckThreadRunning) {
        PAXOS_LOG(DBG_LOG_INFO, "paxos write log check thread is running.");
        return;
    }
    g_isPaxosWriteLogCheckThreadRunning = true;
    if (paxosThreadCreate(paxosWriteLogCheckThread, nullptr) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "create paxos write log check thread failed.");
        // Cleared so that a later call can try again.
        g_isPaxosWriteLogCheckThreadRunning = false;
        return;
    }
    PAXOS_LOG(DBG_LOG_INFO, "init paxos write log check thread success.");
}

void addWriteLogCheckStat2Queue(writeLogTimeStat *r)
{
    pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
    r->next = &g_paxosWriteLogCheckQueue;
    r->prev = g_paxosWriteLogCheckQueue.prev;
    g_paxosWriteLogCheckQueue.prev->next = r;
    g_paxosWriteLogCheckQueue.prev = r;
    r->linked = true;
    // The list's own hold, which keeps the record alive if the writer finishes first.
    r->refs++;
    pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
}

void updateWriteLogCheckStat(writeLogTimeStat *r)
{
    pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
    r->endTime = nowMs();
    // An end time of 0 means still running, so a clock reading of 0 is stored as 1.
    if (r->endTime == 0) {
        r->endTime = 1;
    }
    pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
}

void removeWriteLogCheckStatFromQueue(void)
{
    pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
    writeLogTimeStat *r = g_paxosWriteLogCheckQueue.next;
    while (r != &g_paxosWriteLogCheckQueue) {
        writeLogTimeStat *next = r->next;
        // Covers the whole list, not just the caller's record. Running and overdue records stay
        // for the thread to report.
        if (r->endTime != 0 && r->endTime - r->startTime <= PAXOS_WRITE_LOG_LIMIT_MS) {
            unlinkRecord(r);
            dropRef(r);
        }
        r = next;
    }
    pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
}

int32_t paxosWatchedLogWrite(int32_t (*write)(void *arg), void *arg)
{
    writeLogTimeStat *r = nullptr;
    // While the marker file exists the write runs unwatched, as it does when the allocation fails.
    if (access(s_marker.c_str(), F_OK) != 0) {
        r = static_cast<writeLogTimeStat *>(calloc(1, sizeof(writeLogTimeStat)));
    }
    if (r != nullptr) {
        r->startTime = nowMs();
        if (r->startTime == 0) {
            r->startTime = 1;
        }
        r->refs = 1;  // the writer's own hold
        addWriteLogCheckStat2Queue(r);
    }
    int32_t ret = write(arg);
    if (r != nullptr) {
        updateWriteLogCheckStat(r);
    }
    removeWriteLogCheckStatFromQueue();
    if (r != nullptr) {
        pthread_mutex_lock(&g_paxosWriteLogCheckQueueLock);
        // If the thread or a sweep has already dropped the list's hold, this one is the last and
        // frees the record.
        dropRef(r);
        pthread_mutex_unlock(&g_paxosWriteLogCheckQueueLock);
    }
    return ret;
}
