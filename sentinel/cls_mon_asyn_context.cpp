/*
 * Allocates and releases the two context records: the synchronous one pairs a waiting thread with
 * a notifier through a semaphore, and the asynchronous one carries an opcode, a callback and its
 * argument until the answer arrives.
 */
#include "sentinel/cls_mon_asyn_context.h"

#include <errno.h>

#include "sentinel/cls_mon_mem.h"

CLS_MON_SYNC_CTX_S *allocClsMonSyncCtx()
{
    auto *sc = static_cast<CLS_MON_SYNC_CTX_S *>(allocClsMonMem(sizeof(CLS_MON_SYNC_CTX_S)));
    if (sc == nullptr) {
        return nullptr;
    }
    // The count starts at 0, so a wait blocks until a notify; a notify that comes first is kept in
    // the count.
    if (sem_init(&sc->sem, 0, 0) != 0) {
        freeClsMonMem(sc);
        return nullptr;
    }
    sc->result = -1;
    sc->privData = nullptr;
    return sc;
}

s32 waitClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc)
{
    if (sc == nullptr) {
        return -1;
    }
    // A signal can interrupt sem_wait, which must not pass for an answer, so the wait is
    // restarted.
    while (sem_wait(&sc->sem) != 0 && errno == EINTR) {
    }
    return 0;
}

s32 notifyClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc)
{
    if (sc == nullptr) {
        return -1;
    }
    (void)sem_post(&sc->sem);
    return 0;
}

void freeClsMonSyncCtx(CLS_MON_SYNC_CTX_S *sc)
{
    if (sc == nullptr) {
        return;
    }
    (void)sem_destroy(&sc->sem);
    freeClsMonMem(sc);
}

extern "C" CLS_ASYNC_CONTEXT_S *createClsAsynContext(u64 opcode, CLS_ASYNC_CALLBACK_FUNC asynCallback,
                                                     void *asynContext)
{
    auto *ctx = static_cast<CLS_ASYNC_CONTEXT_S *>(allocClsMonMem(sizeof(CLS_ASYNC_CONTEXT_S)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->opcode = opcode;
    ctx->asynCallback = asynCallback;
    ctx->asynContext = asynContext;
    return ctx;
}

extern "C" void destoryClsAsynContext(CLS_ASYNC_CONTEXT_S *ctx) { freeClsMonMem(ctx); }
