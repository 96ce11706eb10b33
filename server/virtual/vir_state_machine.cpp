/*
 * Queues events for virtual databases and carries each one through the transition table.
 * addVirDbOperEvent puts an event on one of two queues, each served by its own thread, which calls
 * virDbEventTrigger: under the database's state lock it reads the state from the registry, finds
 * the rule, runs its action and writes the next state. The operation context travels with the
 * event and holds the client's message until an answer consumes it. The queues must be initialised
 * before an event is added, and shutdown stops the threads before it releases the queues.
 */
#include "server/virtual/vir_state_machine.h"

#include <semaphore.h>
#include <errno.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/rpm.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "server/core/seri_id_gen.h"
#include "server/proto/vorn_log.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_seam.h"

namespace {

constexpr u32 kVirModuleId = 1035;

struct VirDbOperEvent {
    u16 event;
    s32 virDbId;
    VirDbOperContext *ctx;
};

struct OperQueue {
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem {};
    bool semReady = false;
};

OperQueue g_operQueue;
OperQueue g_subOperQueue;
std::atomic<bool> g_operExit {false};
std::atomic<s32> g_operThreadsRunning {0};

// One lock per stripe of ids: two databases may share a stripe and then
// wait for each other's short step, never for anything longer.
constexpr size_t kStateLockStripes = 64;
std::array<std::mutex, kStateLockStripes> g_stateLocks;

// The cast makes negative ids usable as an index: -100 becomes 4294967196 and takes stripe 28,
// which -164 shares.
std::mutex &stateLockOf(s32 virDbId) { return g_stateLocks[(u32)virDbId % kStateLockStripes]; }

// Releases an event that never ran, together with the context it still carries.
void freeQueuedEvent(void *item)
{
    auto *e = static_cast<VirDbOperEvent *>(item);
    freeVirDbOperContext(e->ctx);
    delete e;
}

s32 addToQueue(OperQueue &q, s32 virDbId, u16 event, VirDbOperContext *ctx)
{
    auto *e = new (std::nothrow) VirDbOperEvent {event, virDbId, ctx};
    if (e == nullptr) {
        VORN_LOG_ERR("VORN_VIR: malloc mem failed.");
        return -1;
    }
    s32 ret = CLUSTER_QUEUE_Add(q.queue, e);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: Add event(%u) to oper queue failed.ret:%d", (u32)event, ret);
        delete e;
        return -1;
    }
    // Posted once the event is in the queue, so a woken thread finds it; one post per event keeps
    // the count in step.
    if (q.semReady) {
        sem_post(&q.sem);
    }
    return 0;
}

// Runs the oldest event of a queue: false when it was empty.
bool runOne(OperQueue &q)
{
    auto *e = static_cast<VirDbOperEvent *>(CLUSTER_QUEUE_FetchNoWait(q.queue));
    if (e == nullptr) {
        return false;
    }
    // The trigger takes over the context whatever it returns, so only the event itself is left to
    // delete.
    if (virDbEventTrigger(e->virDbId, e->event, e->ctx) != 0) {
        VORN_LOG_WARN("VORN_VIR: stateObjIndex %d handle event %u failed.", e->virDbId, (u32)e->event);
    }
    delete e;
    return true;
}

void *operThread(void *arg)
{
    auto *q = static_cast<OperQueue *>(arg);
    while (!g_operExit.load()) {
        // An interrupted wait has taken no post, so it is repeated without fetching an event. The
        // exit flag is read again after a wake because stopThreads posts without adding one.
        if (sem_wait(&q->sem) != 0 && errno == EINTR) {
            continue;
        }
        if (g_operExit.load()) {
            break;
        }
        if (!runOne(*q)) {
            VORN_LOG_WARN("VORN_VIR: fetch null req.");
        }
    }
    VORN_LOG_INFO("VORN_VIR: vir db oper process thread has been exited !");
    g_operThreadsRunning.fetch_sub(1);
    return nullptr;
}

// Also handles a half-built queue and a second call: each part is released only if present, then
// marked as gone.
void releaseQueue(OperQueue &q)
{
    if (q.semReady) {
        sem_destroy(&q.sem);
        q.semReady = false;
    }
    if (q.queue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(q.queue, freeQueuedEvent, kVirModuleId);
        q.queue = nullptr;
    }
}

s32 makeQueue(OperQueue &q, u32 capacity, const char *failText)
{
    q.queue = CLUSTER_QUEUE_Create_Sub(capacity, kVirModuleId);
    if (q.queue == nullptr) {
        VORN_LOG_ERR("%s", failText);
        return -1;
    }
    if (sem_init(&q.sem, 0, 0) != 0) {
        return -1;
    }
    q.semReady = true;
    return 0;
}

// Stops the threads and waits for them to leave before their queues go.
void stopThreads()
{
    g_operExit.store(true);
    // A thread asleep in sem_wait cannot see the exit flag, so both semaphores are posted in every
    // round. The wait gives up after 5000 rounds of 1 ms.
    for (u32 waited = 0; g_operThreadsRunning.load() > 0 && waited < 5000; waited++) {
        if (g_operQueue.semReady) {
            sem_post(&g_operQueue.sem);
        }
        if (g_subOperQueue.semReady) {
            sem_post(&g_subOperQueue.sem);
        }
        ZULT_msleep(1);
    }
}

}  // namespace

void lockVirDbState(s32 virDbId) { stateLockOf(virDbId).lock(); }
void unlockVirDbState(s32 virDbId) { stateLockOf(virDbId).unlock(); }

// True for 24 to 32. The u16 cast wraps smaller events round to large numbers: 23 gives 65535,
// while 33 gives 9, so neither counts as a sub-operation.
bool isSubOperEvent(u16 event) { return static_cast<u16>(event - 24) < 9; }

// Takes msg over only on success; after a null return it still belongs to the caller. Fields not
// set here start as zero or null.
VirDbOperContext *createVirDbOperContext(void *msg, u32 msgLen, s32 virDbId, u16 event)
{
    auto *ctx = new (std::nothrow) VirDbOperContext {};
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: create oper ctx fail.");
        return nullptr;
    }
    ctx->virDbId = virDbId;
    ctx->clientMsg = msg;
    ctx->msgLen = msgLen;
    ctx->event = event;
    generateVORNSeriId(&ctx->seriId);
    return ctx;
}

// A message still held here is released without an answer, so any answer has to come before this
// call.
void freeVirDbOperContext(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    if (ctx->clientMsg != nullptr) {
        freeRemoteProcessMsg(ctx->clientMsg);
    }
    freeArchiveObj(ctx->ackArchive);
    delete ctx;
}

void virAnswerError(VirDbOperContext *ctx, s32 code)
{
    if (ctx == nullptr || ctx->clientMsg == nullptr) {
        VORN_LOG_INFO("VORN_VIR: virdb(%d) has no client to answer %d.", ctx != nullptr ? ctx->virDbId : 0, code);
        return;
    }
    void *msg = ctx->clientMsg;
    // Cleared before the reply, which consumes the message; otherwise freeVirDbOperContext would
    // release it a second time.
    ctx->clientMsg = nullptr;
    (void)virSeam().replyError(msg, code);
}

void virAnswerOk(VirDbOperContext *ctx)
{
    if (ctx == nullptr || ctx->clientMsg == nullptr) {
        return;
    }
    void *msg = ctx->clientMsg;
    ctx->clientMsg = nullptr;
    (void)virSeam().replyOk(msg);
}

s32 virFinishOk(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    virAnswerOk(ctx);
    freeVirDbOperContext(ctx);
    return 0;
}

void virAnswerResult(VirDbOperContext *ctx, s32 code, u64 opcode)
{
    if (ctx == nullptr || ctx->clientMsg == nullptr) {
        return;
    }
    void *msg = ctx->clientMsg;
    ctx->clientMsg = nullptr;
    (void)virSeam().replyResult(code, msg, opcode);
}

s32 virAnswerArchive(VirDbOperContext *ctx, ARCHIVE_OBJ_S *answer)
{
    if (ctx == nullptr || ctx->clientMsg == nullptr) {
        return 0;
    }
    void *msg = ctx->clientMsg;
    ctx->clientMsg = nullptr;
    return virSeam().postAck(msg, answer);
}

// After -1 the context is still the caller's to answer or free, though it may already carry the
// new event and serial id.
s32 addVirDbOperEvent(s32 virDbId, u16 event, VirDbOperContext *ctx)
{
    if (ctx != nullptr && event != ctx->event) {
        // A new step goes under a new serial id; a re-sent step keeps its
        // own, so admission knows a copy it already applied.
        generateVORNSeriId(&ctx->seriId);
        ctx->event = event;
    }
    return addToQueue(isSubOperEvent(event) ? g_subOperQueue : g_operQueue, virDbId, event, ctx);
}

s32 getStatObjState(s32 virDbId, u32 *state)
{
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByDbId(virDbId);
    if (r != nullptr) {
        *state = r->status;
    }
    unLockVirDbInfoList();
    // After the unlock the pointer is only compared with null, as the record may be gone by then.
    if (r == nullptr) {
        VORN_LOG_WARN("can't find state machine:%d.", virDbId);
        return -1;
    }
    return 0;
}

s32 updateVirDbStateObjStatus(s32 virDbId, u32 state)
{
    writeLockVirDbInfoList();
    s32 ret = updateVirDbStatus(virDbId, state);
    unLockVirDbInfoList();
    return ret;
}

// A rule with this action needs VORN_VIR_STATE_GONE as its next state, since the record that would
// hold a state is removed here.
s32 procFiniVirDbStateObj(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    writeLockVirDbInfoList();
    delVirDbInfoFromList(ctx->virDbId);
    unLockVirDbInfoList();
    freeVirDbOperContext(ctx);
    return 0;
}

// Takes over ctx on every path: refused or ignored events free it here, and once the action is
// called the action must free it or pass it on, even when it fails. An event without a rule in the
// current state, or whose condition fails, is dropped and still returns 0. The state lock is held
// during the action and is not recursive, so an action hands its follow-up event to
// addVirDbOperEvent and must not call this function itself.
s32 virDbEventTrigger(s32 virDbId, u16 event, VirDbOperContext *ctx)
{
    // VIR_EVT_MAX equals the last event, so 34 passes and 35 is refused.
    if (event == VIR_EVT_INVALID || event > VIR_EVT_MAX) {
        VORN_LOG_ERR("Invalid event id(%u),channel index(%d).", (u32)event, virDbId);
        freeVirDbOperContext(ctx);
        return -1;
    }
    // The read of the state, the action and the write of the next state are
    // one step for this database: a status written meanwhile (a delete
    // check's DELETING) is never overwritten by an older step's next state.
    std::lock_guard<std::mutex> step(stateLockOf(virDbId));
    u32 state = 0;
    if (getStatObjState(virDbId, &state) != 0) {
        VORN_LOG_ERR("VORN_VIR: get stateObj(%d) state failed,event(%u).", virDbId, (u32)event);
        freeVirDbOperContext(ctx);
        return -1;
    }
    if (state >= VORN_VIR_STATE_NUM) {
        VORN_LOG_ERR("VORN_VIR: curState(%d) large stateNum(%d).", (s32)state, (s32)VORN_VIR_STATE_NUM);
        freeVirDbOperContext(ctx);
        return -1;
    }
    const VirDbStateTrans &row = g_virDbStateTransTable[state];
    const VirDbStateRule *rule = nullptr;
    for (u32 i = 0; i < row.ruleNum; i++) {
        if (row.rules[i].event == event) {
            rule = &row.rules[i];
            break;
        }
    }
    if (rule == nullptr || rule->action == nullptr) {
        VORN_LOG_WARN("VORN_VIR: curstate(%d) ignore event(%u),rule or action is NULL,point(%p).", (s32)state,
                      (u32)event, static_cast<const void *>(g_virDbStateTransTable));
        freeVirDbOperContext(ctx);
        return 0;
    }
    if (rule->condition != nullptr && rule->condition(ctx) != 0) {
        VORN_LOG_ERR("VORN_VIR: check condition fail,event(%u),state(%d),nextstate(%d)", (u32)event, (s32)state,
                     (s32)rule->nextState);
        freeVirDbOperContext(ctx);
        return 0;
    }
    // After a failed action the next state is not written, so the database keeps its state unless
    // the action itself changed it.
    if (rule->action(ctx) != 0) {
        VORN_LOG_ERR("VORN_VIR: trigger event(%u),execte state(%d) action failed,next state is (%d)", (u32)event,
                     (s32)state, (s32)rule->nextState);
        return -1;
    }
    if (rule->nextState != VORN_VIR_STATE_GONE) {
        (void)updateVirDbStateObjStatus(virDbId, rule->nextState);
    }
    VORN_LOG_DBG("VORN_VIR: trigger event(%u),execte state(%d) action success,next state is (%d)", (u32)event,
                 (s32)state, (s32)rule->nextState);
    return 0;
}

s32 initVirDbOperQueuesOnly()
{
    g_operExit.store(false);
    // When the second queue cannot be made the first is released too, so the caller has nothing to
    // undo.
    if (makeQueue(g_operQueue, VORN_VIR_OPER_QUEUE_LEN, "VORN_VIR: init oper event queue failed.") != 0 ||
        makeQueue(g_subOperQueue, VORN_VIR_SUB_OPER_QUEUE_LEN, "VORN_VIR: init sub oper event queue failed.") != 0) {
        releaseQueue(g_operQueue);
        releaseQueue(g_subOperQueue);
        return -1;
    }
    return 0;
}

s32 initVirDbOperHandleModule()
{
    if (initVirDbOperQueuesOnly() != 0) {
        return -1;
    }
    for (OperQueue *q : {&g_operQueue, &g_subOperQueue}) {
        // Counted before the thread exists, so one that ends at once cannot take the count below
        // zero, and stopThreads also waits for one just started.
        g_operThreadsRunning.fetch_add(1);
        u64 tid = 0;
        if (ZULT_CreateThread(operThread, q, &tid) != 0) {
            g_operThreadsRunning.fetch_sub(1);
            VORN_LOG_ERR("VORN_VIR: fail to create thread for process virdb oper event on server.");
            // Stops the first thread too when it was the second that could not be created.
            exitVirDbOperHandleModule();
            return -1;
        }
    }
    return 0;
}

s32 exitVirDbOperHandleModule()
{
    stopThreads();
    releaseQueue(g_operQueue);
    releaseQueue(g_subOperQueue);
    return 0;
}

u32 runQueuedVirDbEvents()
{
    u32 n = 0;
    // A sub-operation event runs only when the operation queue is empty. Events that actions add
    // on the way are run and counted as well.
    while (runOne(g_operQueue) || runOne(g_subOperQueue)) {
        n++;
    }
    return n;
}
