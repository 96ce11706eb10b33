#include "server/replication/paxos_async_reconf.h"

#include <new>

#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/replication/paxos_sync_wait.h"

// The watch owns the record; the library's answer reaches only the one-shot
// wait inside it, which outlives whichever of the two lets go last.
struct PaxosAsyncReconf {
    s32 paxosInstId;
    PaxosReconfRetCb callback;
    WaitContext *context;
    PaxosSyncWait *wait;
    u32 limitMs = 0;
};

namespace {

// The caller is answered once, from here: the library's result, or the
// time-out code when none came in time (a later one is dropped by the wait).
void answerCaller(PaxosAsyncReconf *call)
{
    u32 result = static_cast<u32>(waitPaxosSyncWait(call->wait, call->limitMs));
    if (result == VORN_PAXOS_ASYNC_RECONF_TIMEOUT) {
        VORN_LOG_ERR("paxos(paxos id = %d) reconf result time out(%u ms), fail it.", call->paxosInstId,
                     call->limitMs);
    }
    call->callback(call->paxosInstId, result, call->context);
    delete call;
}

void *watchThread(void *arg)
{
    answerCaller(static_cast<PaxosAsyncReconf *>(arg));
    return nullptr;
}

}  // namespace

PaxosAsyncReconf *allocPaxosAsyncReconf(s32 paxosInstId, PaxosReconfRetCb callback, WaitContext *context)
{
    auto *call = new (std::nothrow) PaxosAsyncReconf();
    if (call == nullptr) {
        return nullptr;
    }
    call->wait = allocPaxosSyncWait();
    if (call->wait == nullptr) {
        delete call;
        return nullptr;
    }
    call->paxosInstId = paxosInstId;
    call->callback = callback;
    call->context = context;
    return call;
}

void *paxosAsyncReconfAnswerContext(PaxosAsyncReconf *call) { return call->wait; }

void cancelPaxosAsyncReconf(PaxosAsyncReconf *call)
{
    cancelPaxosSyncWait(call->wait);
    delete call;
}

void watchPaxosAsyncReconf(PaxosAsyncReconf *call, u32 limitMs)
{
    call->limitMs = limitMs;
    if (ZULT_CreateThread(watchThread, call, nullptr) != 0) {
        // Nobody could wait: the caller is answered now with what has come
        // (usually nothing: a failure), so its count still ends.
        VORN_LOG_ERR("paxos(paxos id = %d) reconf result watch not started.", call->paxosInstId);
        call->limitMs = 0;
        answerCaller(call);
    }
}

s32 answerPaxosAsyncReconf(s32 paxosInstId, u32 result, void *wait)
{
    (void)paxosInstId;
    postPaxosSyncWait(static_cast<PaxosSyncWait *>(wait), static_cast<s32>(result));
    return 0;
}
