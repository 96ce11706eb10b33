// Context records: a semaphore-based wait for a synchronous answer, and the
// context of a request whose answer arrives later (CLS_ASYNC_CONTEXT_S of
// sentinel.h).
#ifndef VORN_SENTINEL_CLS_MON_ASYN_CONTEXT_H
#define VORN_SENTINEL_CLS_MON_ASYN_CONTEXT_H

#include <semaphore.h>

#include "platform/types.h"
#include "sentinel/sentinel.h"

struct CLS_MON_SYNC_CTX_S {
    sem_t sem;
    s32 result;
    void *privData;
};

CLS_MON_SYNC_CTX_S *allocClsMonSyncCtx();
s32 waitClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc);
s32 notifyClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc);
void freeClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc);

#endif
