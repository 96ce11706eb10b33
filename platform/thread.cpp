/*
 * Starts detached POSIX threads and reports thread and process ids in the platform's own integer
 * types. A pthread_t is copied bytewise into a u64, both for a new thread and for the caller, so
 * the two ids can be compared.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/syslog_line.h"

static_assert(sizeof(pthread_t) <= sizeof(u64), "thread ids must fit u64");

extern "C" {

s32 ZULT_CreateThread(ZULT_THREAD_ROUTINE routine, void *argument, u64 *threadId)
{
    if (routine == nullptr) {
        zult::sysLogLine(LOG_INFO, "Param pthread routine is null.\n");
        return -1;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, routine, argument);
    if (rc != 0) {
        zult::sysLogLine(LOG_INFO, "Create pthread failed, ret %d.\n", rc);
        return -1;
    }
    if (threadId != nullptr) {
        // Zeroed first, so bytes a smaller pthread_t leaves uncovered are the same in each id.
        u64 id = 0;
        memcpy(&id, &tid, sizeof(tid));
        *threadId = id;
    }
    pthread_detach(tid);
    return 0;
}

void ZULT_SetCurThrdPriority(void *thread, s32 priority)
{
    (void)thread;
    (void)priority;
}

u64 ZULT_GetTid(void)
{
    pthread_t self = pthread_self();
    u64 id = 0;
    memcpy(&id, &self, sizeof(self));
    return id;
}

s32 ZULT_GetPid(void)
{
    return static_cast<s32>(getpid());
}

} // extern "C"
