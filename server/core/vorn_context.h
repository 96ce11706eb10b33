// Contexts of asynchronous work (one answer, several answers, a sent message),
// the server's zeroing allocator and its name comparison.
#ifndef VORN_SERVER_CORE_VORN_CONTEXT_H
#define VORN_SERVER_CORE_VORN_CONTEXT_H

#include <pthread.h>
#include <semaphore.h>

#include "platform/types.h"
#include "server/proto/vorn_mem.h"

typedef s32 (*VornAckCallback)(s32 result, void *archive, void *privateData);

struct AsynContext {
    u64 opcode;
    VornAckCallback callback;
    void *privateData;
};

// One notifier hands result and privateData to one waiter; the semaphore post orders those writes
// before the waiter's reads.
struct SyncContext {
    sem_t sem;
    s32 result;
    void *privateData;
};

struct WaitContext {
    sem_t sem;
    pthread_mutex_t lock;
    // Answers still due, changed under lock once notifiers run.
    u32 pendingCount;
    // Last non-zero answer, or 0 if there was none; read it after downWaitContext returns.
    s32 result;
};

AsynContext *createAsynContext(u64 opcode, VornAckCallback callback, void *privateData);
// Frees the record alone; privateData remains the caller's to release.
void destoryAsynContext(AsynContext *context);

SyncContext *allocSyncContext();
s32 waitSyncContext(SyncContext *context);
s32 notifySyncContext(SyncContext *context);
void freeSyncContext(SyncContext *context);

WaitContext *allocWaitContext();
void ntfWaitContextRet(WaitContext *context, s32 result);
void downWaitContext(WaitContext *context);
void freeWaitContext(WaitContext *context);

#endif
