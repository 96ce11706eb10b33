#include "server/replication/paxos_async_reconf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/thread.h"
#include "server/proto/vorn_log.h"

struct PaxosAsyncReconf {
    s32 paxosInstId;
    PaxosReconfRetCb callback;
    WaitContext *context;
    u32 limitMs = 0;
    std::mutex lock;
    std::condition_variable answeredCv;
    bool answered = false;
    std::atomic<u32> holders{2};
};

namespace {

void letGo(PaxosAsyncReconf *call)
{
    if (call->holders.fetch_sub(1) == 1) {
        delete call;
    }
}

// The first answer, the library's or the watch's, goes to the caller; the
// other is dropped.
bool claim(PaxosAsyncReconf *call)
{
    std::lock_guard<std::mutex> guard(call->lock);
    if (call->answered) {
        return false;
    }
    call->answered = true;
    return true;
}

void *watchThread(void *arg)
{
    auto *call = static_cast<PaxosAsyncReconf *>(arg);
    bool late = false;
    {
        std::unique_lock<std::mutex> guard(call->lock);
        if (!call->answeredCv.wait_for(guard, std::chrono::milliseconds(call->limitMs),
                                       [call] { return call->answered; })) {
            call->answered = true;
            late = true;
        }
    }
    if (late) {
        VORN_LOG_ERR("paxos(paxos id = %d) reconf result time out(%u ms), fail it.", call->paxosInstId,
                     call->limitMs);
        call->callback(call->paxosInstId, VORN_PAXOS_ASYNC_RECONF_TIMEOUT, call->context);
    }
    letGo(call);
    return nullptr;
}

}  // namespace

PaxosAsyncReconf *allocPaxosAsyncReconf(s32 paxosInstId, PaxosReconfRetCb callback, WaitContext *context)
{
    auto *call = new (std::nothrow) PaxosAsyncReconf();
    if (call != nullptr) {
        call->paxosInstId = paxosInstId;
        call->callback = callback;
        call->context = context;
    }
    return call;
}

void cancelPaxosAsyncReconf(PaxosAsyncReconf *call) { delete call; }

void watchPaxosAsyncReconf(PaxosAsyncReconf *call, u32 limitMs)
{
    {
        std::lock_guard<std::mutex> guard(call->lock);
        call->limitMs = limitMs;
    }
    if (ZULT_CreateThread(watchThread, call, nullptr) != 0) {
        VORN_LOG_ERR("paxos(paxos id = %d) reconf result watch not started.", call->paxosInstId);
        letGo(call);
    }
}

s32 answerPaxosAsyncReconf(s32 paxosInstId, u32 result, void *context)
{
    auto *call = static_cast<PaxosAsyncReconf *>(context);
    if (claim(call)) {
        call->callback(paxosInstId, result, call->context);
    }
    call->answeredCv.notify_all();
    letGo(call);
    return 0;
}
