// The per-instance request queues and their fill state.
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_internal.h"
#include "server/storage/storage_log.h"

using namespace db_inst_detail;

namespace {

// The record whose queues serve a database id (the metadata database's own
// record for id 0); the registry's lock is held by the caller.
DbInstInfo *queueOwner(s32 dbId)
{
    return dbId == 0 ? &g_cfgDbInst : findListedDbInstById(dbId);
}

void freeQueuedReq(void *req)
{
    VornSubsysTable<VornQueuedReqFree>::installed().freeReq(req);
}

}  // namespace

// Meant for a record that has no queues yet: the pointers are overwritten, not destroyed.
s32 createReqQueueOfInst(DbInstInfo *info)
{
    if (info == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    // All pointers are cleared before the first queue is created, because a failure halfway calls
    // destoryReqQueueOfInst, which looks at every mode and must find either a created queue or
    // null.
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        info->writeQueue[mode] = nullptr;
        info->readQueue[mode] = nullptr;
    }
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        info->writeQueue[mode] = CLUSTER_QUEUE_Create_Sub(VORN_WRITE_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
        info->readQueue[mode] = CLUSTER_QUEUE_Create_Sub(VORN_READ_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
        // Both queues of a mode are tried before the check; if just one was created, the cleanup
        // destroys it with those of the earlier modes.
        if (info->writeQueue[mode] == nullptr || info->readQueue[mode] == nullptr) {
            destoryReqQueueOfInst(info);
            return -1;
        }
    }
    return 0;
}

s32 destoryReqQueueOfInst(DbInstInfo *info)
{
    if (info == nullptr) {
        VORN_LOG_WARN("null input.");
        return -1;
    }
    for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; ++mode) {
        for (CLUSTER_QUEUE_S **q : {&info->writeQueue[mode], &info->readQueue[mode]}) {
            // The pointer is cleared after the queue is destroyed, so a second call skips it and
            // the lookups see that no queue is there.
            if (*q != nullptr) {
                CLUSTER_QUEUE_Destroy_Sub(*q, freeQueuedReq, VORN_SERV_LOG_PID);
                *q = nullptr;
            }
        }
    }
    return 0;
}

s32 initReqQueueOfInst(DbInstInfo *info) { return createReqQueueOfInst(info); }

s32 addDbReqToInstanceQueue(s32 dbId, void *req, u32 reqType, u32 mode)
{
    if (mode >= VORN_PROC_MODE_NUM) {
        return -1;
    }
    CLUSTER_QUEUE_S *queue = nullptr;
    {
        ReadGuard guard(g_businessInstList.lock);
        DbInstInfo *info = queueOwner(dbId);
        if (info != nullptr) {
            // Anything that is not a write request goes to the read queue.
            queue = reqType == VORN_REQ_TYPE_WRITE ? info->writeQueue[mode] : info->readQueue[mode];
        }
    }
    if (queue == nullptr) {
        VORN_LOG_WARN("VORN server get req queue is NULL, dbid(%d).", dbId);
        return VORN_DB_REQ_NO_QUEUE;
    }
    // A full queue is reported, never fatal: the caller still owns the
    // request and decides (refuse one not yet decided, keep a decided one).
    s32 ret = CLUSTER_QUEUE_Add(queue, req);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Add operation to Vorn db req queue with dbid(%d) failed.ret:%d", dbId, ret);
        // Full gets its own code so that the caller can tell a queue to retry later from a real
        // failure.
        return ret == CLUSTER_QUEUE_ERR_FULL ? VORN_DB_REQ_QUEUE_FULL : -1;
    }
    updateDbQueueState(dbId, mode, queue);
    return 0;
}

// Null stands for a bad mode, an unknown id or a missing queue alike. Taking a request out does
// not update the fill state; refreshDbQueueState does that as a separate call.
void *fetchDbReqFromInstanceQueue(s32 dbId, u32 reqType, u32 mode)
{
    if (mode >= VORN_PROC_MODE_NUM) {
        return nullptr;
    }
    // Fetched under the read lock: a queue is destroyed under the write lock.
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = queueOwner(dbId);
    if (info == nullptr) {
        return nullptr;
    }
    CLUSTER_QUEUE_S *queue = reqType == VORN_REQ_TYPE_WRITE ? info->writeQueue[mode] : info->readQueue[mode];
    return queue == nullptr ? nullptr : CLUSTER_QUEUE_FetchNoWait(queue);
}

// Measures the write queue of the mode; a bad mode or an unknown id does nothing.
void refreshDbQueueState(s32 dbId, u32 mode)
{
    CLUSTER_QUEUE_S *queue = nullptr;
    {
        ReadGuard guard(g_businessInstList.lock);
        DbInstInfo *info = queueOwner(dbId);
        queue = info != nullptr && mode < VORN_PROC_MODE_NUM ? info->writeQueue[mode] : nullptr;
    }
    if (queue != nullptr) {
        updateDbQueueState(dbId, mode, queue);
    }
}

// Call this without holding the registry lock, since getDbQueueState takes it for ids other than
// 0. Only the disk mode counts towards the state.
void updateDbQueueState(s32 dbId, u32 mode, CLUSTER_QUEUE_S *queue)
{
    if (mode != PROC_MODE_DISK) {
        return;
    }
    u32 level = 0;
    u8 state = 0;
    // If the level or the current state cannot be read, the state stays as it is.
    if (CLUSTER_QUEUE_GET_UTILL(queue, &level) != 0 || getDbQueueState(dbId, &state) != 0) {
        return;
    }
    // The gap between the limits stops the state from flipping back and forth. A queue at 80 turns
    // busy, stays busy at 78 and returns to normal at 75; one that climbs from 75 to 79 stays
    // normal. The state is written only when it changes.
    if (level >= 80 && state != DB_QUEUE_BUSY) {
        setDbQueueState(dbId, DB_QUEUE_BUSY);
    } else if (level <= 75 && state != DB_QUEUE_NORMAL) {
        setDbQueueState(dbId, DB_QUEUE_NORMAL);
    }
}

s32 setDbQueueState(s32 dbId, u8 state)
{
    return setInstField(dbId, &DbInstInfo::queueState, state, [&](const DbInstInfo &) {
        VORN_LOG_INFO("db id(%d) set db queue state(%d) done.", dbId, state);
    });
}

s32 getDbQueueState(s32 dbId, u8 *out)
{
    if (out == nullptr) {
        return -1;
    }
    // The metadata database has its own record outside the list, so id 0 is answered without a
    // search.
    if (dbId == 0) {
        *out = g_cfgDbInst.queueState;
        return 0;
    }
    ReadGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        VORN_LOG_WARN("find db instance fail, there is no db with id(%d) in memory.", dbId);
        return -1;
    }
    *out = info->queueState;
    return 0;
}

// Lets other code release a request through the same handler that is used when a queue is
// destroyed.
void freeDbQueuedReq(void *req) { freeQueuedReq(req); }
