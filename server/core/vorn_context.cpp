/*
 * Allocates, signals and releases the blocks through which asynchronous work reports back: a plain
 * callback record, a semaphore for one answer and a counted semaphore for several. The owner
 * allocates a context, gives it to the workers, blocks on the semaphore and frees the context
 * after waking. Answers travel in the context's fields, so they have to be stored before the post
 * that wakes the owner.
 */
#include "server/core/vorn_context.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/boundscheck/boundscheck.h"
#include "server/proto/vorn_log.h"

namespace {
// A signal handler can interrupt sem_wait with EINTR, which must not pass for a wake-up; another
// error ends the wait.
void semWaitRetry(sem_t *sem)
{
    while (sem_wait(sem) != 0) {
        if (errno != EINTR) {
            return;
        }
    }
}
}  // namespace

AsynContext *createAsynContext(u64 opcode, VornAckCallback callback, void *privateData)
{
    auto *context = static_cast<AsynContext *>(allocVornMem((s32)sizeof(AsynContext)));
    if (context == nullptr) {
        VORN_LOG_ERR("Encode tran operation asyncontext failed.");
        return nullptr;
    }
    context->opcode = opcode;
    context->callback = callback;
    context->privateData = privateData;
    return context;
}

void destoryAsynContext(AsynContext *context) { free(context); }

SyncContext *allocSyncContext()
{
    auto *context = static_cast<SyncContext *>(allocVornMem((s32)sizeof(SyncContext)));
    if (context == nullptr) {
        return nullptr;
    }
    if (sem_init(&context->sem, 0, 0) != 0) {
        free(context);
        return nullptr;
    }
    // Stays -1 if the waiter wakes without the notifier having stored a result.
    context->result = -1;
    context->privateData = nullptr;
    return context;
}

s32 waitSyncContext(SyncContext *context)
{
    if (context == nullptr) {
        return -1;
    }
    semWaitRetry(&context->sem);
    return 0;
}

// Only posts; the notifier fills result and privateData before calling this.
s32 notifySyncContext(SyncContext *context)
{
    if (context == nullptr) {
        return -1;
    }
    sem_post(&context->sem);
    return 0;
}

void freeSyncContext(SyncContext *context)
{
    if (context == nullptr) {
        return;
    }
    sem_destroy(&context->sem);
    free(context);
}

WaitContext *allocWaitContext()
{
    auto *context = static_cast<WaitContext *>(allocVornMem((s32)sizeof(WaitContext)));
    if (context == nullptr) {
        return nullptr;
    }
    if (sem_init(&context->sem, 0, 0) != 0) {
        free(context);
        return nullptr;
    }
    if (pthread_mutex_init(&context->lock, nullptr) != 0) {
        sem_destroy(&context->sem);
        free(context);
        return nullptr;
    }
    // The owner sets the real count before the first notifier runs, because a notification at
    // count 0 posts at once.
    context->pendingCount = 0;
    context->result = 0;
    return context;
}

void ntfWaitContextRet(WaitContext *context, s32 result)
{
    if (context == nullptr) {
        return;
    }
    bool done = false;
    pthread_mutex_lock(&context->lock);
    // A success never erases an earlier failure: with count 3 and answers 7, 0, 9 the result goes
    // 7, 7, 9 and the third answer posts.
    if (result != 0) {
        context->result = result;
    }
    // Keeps the unsigned count from wrapping below 0.
    if (context->pendingCount > 0) {
        context->pendingCount--;
    }
    done = context->pendingCount == 0;
    pthread_mutex_unlock(&context->lock);
    // Posted after the unlock, since the woken owner may destroy the mutex straight away.
    if (done) {
        sem_post(&context->sem);
    }
}

void downWaitContext(WaitContext *context)
{
    if (context == nullptr) {
        return;
    }
    semWaitRetry(&context->sem);
}

void freeWaitContext(WaitContext *context)
{
    if (context == nullptr) {
        return;
    }
    pthread_mutex_destroy(&context->lock);
    sem_destroy(&context->sem);
    free(context);
}
