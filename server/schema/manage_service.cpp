/*
 * Takes requests into two independent ManageQueue objects, each drained by its own worker thread,
 * so a long management request does not hold up a view flush. enqueue wraps a request in a heap
 * record and posts the semaphore; serveQueue then passes the record to runManageReq, which looks
 * the opcode up in the dispatch table, or to runViewReq, which knows a single opcode. The service
 * frees the record, while the message goes to whatever handles the request. Queueing works only
 * between init and fini, and fini stops both workers before it destroys either queue.
 */
#include "server/schema/manage_service.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "platform/thread.h"
#include "server/core/replication_ops.h"
#include "server/core/serv_manage.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_watchdog.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_admission.h"
#include "server/schema/export_request.h"
#include "server/schema/inst_cmd.h"

namespace {

// The -1 reports the refusal itself, even when the answer was sent. The message has gone to
// replyImportRetToMaster, so a caller must not answer or release it again.
s32 answerImportStep(void *msg, u64 opcode)
{
    (void)replyImportRetToMaster(VORN_ERR, msg, opcode);
    return -1;
}

// Rows whose handler belongs to import and backup reach it through their
// installed record, read at dispatch time.
s32 importReq(void *msg, u32 length) { return vornManageImport().procVornImportReq(msg, length); }
s32 fetchImportReq(void *msg, u32 length) { return vornManageImport().procVornFetchImportReq(msg, length); }
s32 restoreCfgdbReq(void *msg, u32 length) { return vornManageImport().procVornRestoreCfgdbReq(msg, length); }
s32 fetchCfgdbServer(void *msg, u32 length) { return vornManageImport().procVornFetchCfgdbServer(msg, length); }
s32 restoreCfgdb(void *msg, u32 length) { return vornManageImport().procVornRestoreCfgdb(msg, length); }

// dispatchDbManageReq scans from the top and stops at the first match, so a second row for an
// opcode would never run. Snapshot reports and view flushes have no row because they take other
// routes.
const DbManageReqDispatch s_dbManageReqDispatchFunc[] = {
    {VORN_OP_EXPORT, procVornExportReq, "export db req"},
    {VORN_OP_IMPORT, importReq, "import db req"},
    {VORN_OP_FETCH_IMPORT_PKG, fetchImportReq, "fetch import pkg db req"},
    {VORN_OP_STOP_INSTANCE, procVornStopInstanceReq, "stop instance req"},
    {VORN_OP_START_INSTANCE, procVornStartInstanceReq, "start instance eq"},
    {VORN_OP_RESTART_INSTANCE, procVornReStartInstanceReq, "restart instance req"},
    {VORN_OP_ACTIVE_PING, procVornActivePingReq, "active ping msg req"},
    {VORN_OP_QUERY_LOG_STATUS, procQueryLogStatusReq, "query log status req"},
    {VORN_OP_BACKUP_CFGDB, procVornBackupCfgdb, "backup cfgdb req"},
    {VORN_OP_RESTORE_CFGDB_BACKUP, restoreCfgdbReq, "restore cfgdb req"},
    {VORN_OP_QUERY_CFGDB_BACKUP, procVornGetCfgdbBackup, "query cfgdb backup req"},
    {VORN_OP_QUERY_SCHEMA_VERSION, procVornGetSchemaVersion, "query cfgdb version req"},
    {VORN_OP_SERVER_FETCH_CFGDB, fetchCfgdbServer, "fetch cfgdb req"},
    {VORN_OP_SERVER_RESTORE_CFGDB, restoreCfgdb, "restore cfgdb req"},
    {VORN_OP_WRITE_DIRTY_FLAG, procImportWriteDirtyFlagReq, "write dirty flag"},
};

// One queue, its semaphore counting queued requests, its worker.
struct ManageQueue {
    // Null while the service is stopped, which is what makes enqueue refuse.
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem {};
    // Tells stopWorker and destroyQueue whether sem may be posted or destroyed, since sem_init may
    // have failed or never run.
    bool semReady = false;
    std::atomic<bool> exit {false};
    // Set by startQueue before the thread exists and cleared by the worker as its last step;
    // stopWorker polls it in place of a join.
    std::atomic<bool> running {false};
};

ManageQueue s_manage;
ManageQueue s_view;
std::mutex s_lifeLock;

void freeQueuedReq(void *item)
{
    auto *req = static_cast<DbManageReq *>(item);
    // A request still queued when the service goes is not answered; its
    // message is released so it is not lost memory.
    freeRemoteProcessMsg(req->msg);
    free(req);
}

s32 enqueue(ManageQueue &q, u64 opcode, s32 dbId, void *msg, s32 length, const char *fullText)
{
    if (q.queue == nullptr) {
        VORN_LOG_ERR("VORN db manage req queue is null.");
        return -1;
    }
    auto *req = static_cast<DbManageReq *>(calloc(1, sizeof(DbManageReq)));
    if (req == nullptr) {
        VORN_LOG_ERR("VORN db manage req malloc is null.");
        return -1;
    }
    *req = DbManageReq {opcode, msg, length, dbId};
    // The record goes in before the semaphore is posted, so a worker that wakes can find it. A
    // full queue fails here: with one request running and 256 waiting, the 258th is refused, and
    // only the record is freed.
    s32 ret = CLUSTER_QUEUE_Add(q.queue, req);
    if (ret != 0) {
        free(req);
        VORN_LOG_ERR(fullText, ret);
        return -1;
    }
    (void)sem_post(&q.sem);
    return 0;
}

// Null is a normal result at shutdown, because stopWorker posts once without adding a record. A
// signal that interrupts the wait only restarts it.
DbManageReq *takeNext(ManageQueue &q)
{
    while (sem_wait(&q.sem) != 0 && errno == EINTR) {
    }
    return static_cast<DbManageReq *>(CLUSTER_QUEUE_FetchNoWait(q.queue));
}

// One worker's loop: wait, take one request, run it, release the record.
void serveQueue(ManageQueue &q, void (*run)(DbManageReq *req))
{
    // Tested only between requests, so after exit is set at most one more record is run and the
    // rest are left for destroyQueue.
    while (!q.exit.load()) {
        DbManageReq *req = takeNext(q);
        if (req == nullptr) {
            if (!q.exit.load()) {
                VORN_LOG_ERR("VORN serv get db manager req failed, db req is NULL.");
            }
            continue;
        }
        run(req);
        free(req);
    }
    VORN_LOG_INFO("VORN db req process thread has been exited !");
    // After this store the stopping thread may destroy the queue and semaphore, so the worker must
    // touch neither from here on.
    q.running.store(false);
}

// A management request runs inside a unit of the hang watch.
void runManageReq(DbManageReq *req)
{
    // The unit has to reach the matching end call whatever the handler returns. That result is
    // dropped, since the thread that queued the request is not waiting for it.
    void *unit = startVornServFlowMonitor(VORN_DBMGR_REQ_THREAD_ID);
    (void)dispatchDbManageReq(req->opcode, req->msg, static_cast<u32>(req->len));
    endVornServFlowMonitor(unit);
}

void runViewReq(DbManageReq *req)
{
    if (req->opcode == VORN_OP_FLUSH_VIEW_DB) {
        (void)procVornFlushViewDbReq(req->dbId, req->msg, req->len);
        return;
    }
    VORN_LOG_ERR("VORN server proc db manager req failed, opcoede = %llu", (unsigned long long)req->opcode);
    freeRemoteProcessMsg(req->msg);
}

void *vornServDbManageProcFunc(void *)
{
    serveQueue(s_manage, runManageReq);
    return nullptr;
}

void *vornServViewDbManageProcFunc(void *)
{
    serveQueue(s_view, runViewReq);
    return nullptr;
}

// Call only after stopWorker, since a live worker still uses both parts. Each part is checked and
// reset, so a half-started queue is handled and a second call does nothing.
void destroyQueue(ManageQueue &q)
{
    if (q.queue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(q.queue, freeQueuedReq, VORN_SERV_LOG_PID);
        q.queue = nullptr;
    }
    if (q.semReady) {
        (void)sem_destroy(&q.sem);
        q.semReady = false;
    }
}

// Asks the worker to leave and waits until it has (it may be inside a long
// handler, which it finishes first).
void stopWorker(ManageQueue &q)
{
    // Set before the post, so that the woken worker, finding no record, sees it and leaves without
    // logging an error.
    q.exit.store(true);
    if (q.semReady) {
        (void)sem_post(&q.sem);
    }
    // There is no time limit. A handler must not call finiVornServDbManager, as it would wait here
    // for its own thread.
    while (q.running.load()) {
        ZULT_msleep(10);
    }
}

// On failure, whatever was already created stays in q for the caller to undo with stopWorker and
// destroyQueue.
bool startQueue(ManageQueue &q, ZULT_THREAD_ROUTINE worker, const char *queueFail, const char *threadFail)
{
    // An earlier stop leaves this true, and a new worker would then exit at once.
    q.exit.store(false);
    q.semReady = sem_init(&q.sem, 0, 0) == 0;
    q.queue = q.semReady ? CLUSTER_QUEUE_Create_Sub(VORN_DB_MANAGE_QUEUE_LEN, VORN_SERV_LOG_PID) : nullptr;
    if (q.queue == nullptr) {
        VORN_LOG_ERR("%s", queueFail);
        return false;
    }
    // Set before the thread starts, or a stop coming right after could see false and destroy the
    // queue under a worker just starting. It is withdrawn when creation fails, because stopWorker
    // would otherwise wait forever.
    q.running.store(true);
    if (ZULT_CreateThread(worker, nullptr, nullptr) != 0) {
        q.running.store(false);
        VORN_LOG_ERR("%s", threadFail);
        return false;
    }
    return true;
}

}  // namespace

s32 absentManageClientReq(void *msg, u32)
{
    VORN_LOG_ERR("VORN server db manager req refused, no handler is installed.");
    (void)servReplyErrorMsg(msg, VORN_ERR);
    return -1;
}

s32 absentFetchImportReq(void *msg, u32) { return answerImportStep(msg, VORN_OP_FETCH_IMPORT_PKG); }
s32 absentFetchCfgdbServer(void *msg, u32) { return answerImportStep(msg, VORN_OP_SERVER_FETCH_CFGDB); }
s32 absentRestoreCfgdb(void *msg, u32) { return answerImportStep(msg, VORN_OP_SERVER_RESTORE_CFGDB); }

std::span<const DbManageReqDispatch> dbManageReqDispatchFunc() { return s_dbManageReqDispatchFunc; }

s32 dispatchDbManageReq(u64 opcode, void *msg, u32 length)
{
    for (const DbManageReqDispatch &row : s_dbManageReqDispatchFunc) {
        if (row.opcode != opcode) {
            continue;
        }
        if (row.handler == nullptr) {
            VORN_LOG_ERR("VORN server proc msg(type:%s) func null", row.name);
            return 0;
        }
        VORN_LOG_DBG("VORN server proc msg(type:%s)", row.name);
        return row.handler(msg, length);
    }
    VORN_LOG_ERR("VORN server proc db manager req failed, opcoede = %llu", (unsigned long long)opcode);
    // Not answered, but released: nothing else holds it.
    freeRemoteProcessMsg(msg);
    return -1;
}

s32 addDbManageReqToQueue(u64 opcode, void *msg, u32 length)
{
    // A starting node's snapshot report goes to replication's own worker at
    // once: it must get its decision while a long export runs here.
    if (opcode == VORN_OP_SYNC_SNAPSHOT) {
        (void)vornReplication().procVornSyncSnapshotReq(msg, length);
        // Counted as taken whatever replication returned, so the caller must not answer or release
        // the message.
        return 0;
    }
    return enqueue(s_manage, opcode, -1, msg, static_cast<s32>(length), "add db manage msg to queue failed.ret:%d");
}

s32 addViewDbManageReqToQueue(u64 opcode, s32 dbId, void *msg, s32 length)
{
    return enqueue(s_view, opcode, dbId, msg, length, "add db manage msg to queue failed.(%d)");
}

s32 initVornServDBManager()
{
    std::lock_guard<std::mutex> guard(s_lifeLock);
    // If the first start fails, the second is never tried. The cleanup still covers both, because
    // a queue that is not running and has nothing created passes straight through stop and
    // destroy.
    if (!startQueue(s_manage, vornServDbManageProcFunc, "VORN serv init db manager msg queue failed.",
                    "VORN serv init db manager thread failed.") ||
        !startQueue(s_view, vornServViewDbManageProcFunc, "VORN serv init view db manager msg queue failed.",
                    "VORN serv init view db manager thread failed.")) {
        stopWorker(s_manage);
        stopWorker(s_view);
        destroyQueue(s_manage);
        destroyQueue(s_view);
        return -1;
    }
    return 0;
}

s32 finiVornServDbManager()
{
    std::lock_guard<std::mutex> guard(s_lifeLock);
    // This can last as long as the management request now running; view flushes are still served
    // meanwhile, as their worker is told to leave only afterwards.
    stopWorker(s_manage);
    stopWorker(s_view);
    destroyQueue(s_manage);
    destroyQueue(s_view);
    return 0;
}

// The database comes from the queued record's dbId, not from the message. A failed flush sends its
// code to the client, and the return value is that of the reply, not of the flush.
s32 procVornFlushViewDbReq(s32 dbId, void *msg, s32)
{
    s32 ret = flushViewDbAfterCheck(dbId);
    if (ret == 0) {
        return servReplyOkMsg(msg);
    }
    VORN_LOG_ERR("flush view db return code(%d), need to handle.", ret);
    return servReplyErrorMsg(msg, ret);
}
