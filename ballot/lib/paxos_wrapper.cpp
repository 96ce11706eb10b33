/*
 * Wraps clock, sleep, thread and semaphore calls, resuming waits that a signal interrupts and
 * turning set-up failures into a return of 1.
 */
#include "ballot/lib/paxos_wrapper.h"

#include <errno.h>
#include <time.h>

#include "ballot/store/paxos_db_log.h"
#include <stdio.h>
#include "platform/thread.h"

uint64_t PAXOS_GetMilliSecond(void)
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

void paxosSleepMs(uint32_t ms)
{
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns, since tv_nsec must stay below one second.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time left back into ts, so a retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t paxosThreadCreate(void *(*routine)(void *), void *arg)
{
    u64 tid = 0;
    return ZULT_CreateThread(routine, arg, &tid) == 0 ? 0 : 1;
}

int32_t paxosSemInit(sem_t *sem)
{
    // The count starts at 0, so a wait blocks until a post.
    if (sem_init(sem, 0, 0) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos sem init failed, errno=%d.", errno);
        return 1;
    }
    return 0;
}

void paxosSemPost(sem_t *sem)
{
    if (sem_post(sem) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos sem post failed, errno=%d.", errno);
    }
}

void paxosSemWait(sem_t *sem)
{
    while (sem_wait(sem) != 0) {
        // Any other error returns without the semaphore having been taken.
        if (errno != EINTR) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos sem wait failed, errno=%d.", errno);
            return;
        }
    }
}

void paxosSemDestroy(sem_t *sem)
{
    sem_destroy(sem);
}

void paxosGetCurStrTime(int64_t seconds, char *out, uint32_t outLen)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    snprintf(out, outLen, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
               tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}
