/*
 * Runs replication requests and acknowledgements on worker threads, and builds the replies to
 * server queries on the calling thread. Each worker pairs a queue with a semaphore: a record is
 * added first and the semaphore posted second, so a post stands for a record already in place. A
 * subscription whose service reports VORN_ERR_DB_BUSY moves, as the same record, to the conflict
 * worker, which pauses and tries again up to a limit. Ownership decides the control flow: a
 * refused add leaves the message, archive and context with the caller, while an accepted one hands
 * them to the worker. initServManageMsg must have run first, since an add to a queue not yet
 * created is refused.
 */
#include "server/core/serv_manage.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/rpm.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_log.h"
#include "server/core/cls_info.h"
#include "server/core/core_node.h"
#include "server/core/core_seam.h"
#include "server/core/replication_ops.h"
#include "server/core/serv_init.h"
#include "server/core/serv_manage_seam.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/core/mon_lease.h"
#include "server/core/serv_watchdog.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/core/vorn_context.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// A queue and the semaphore that counts its records. The queue pointer stays null until initWorker
// creates it, and the add functions test it to refuse early records.
struct ManageWorker {
    CLUSTER_QUEUE_S *queue = nullptr;
    sem_t sem;
};

ManageWorker s_manage;
ManageWorker s_conflict;
ManageWorker s_ack;

constexpr u32 VORN_FLOW_MANAGE = 3;
constexpr u32 VORN_FLOW_CONFLICT = 4;
constexpr u32 VORN_FLOW_ACK = 8;

// Atomic because worker threads read it while another thread may set it; null selects
// CLUSTER_QUEUE_Add.
std::atomic<VornManageQueueAddFn> s_conflictAdd{nullptr};

void waitSem(sem_t *sem)
{
    // A signal can interrupt sem_wait without a post having been taken, so EINTR waits again
    // instead of reporting a wake-up that has no record behind it.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// Releases everything a record holds and the record.
void dropManageMsg(VornManageMsg *record)
{
    freeRemoteProcessMsg(record->msg);
    freeArchiveObj(record->archive);
    // A snapshot sync context belongs to a sender that may be blocked on it, so it is failed and
    // notified, not freed here; the sender releases it after waking.
    if (record->context != nullptr && record->opcode == VORN_OP_SYNC_SNAPSHOT) {
        auto *sync = static_cast<SyncContext *>(record->context);
        sync->result = -1;
        notifySyncContext(sync);
    } else {
        freeVornMemSub(record->context);
    }
    free(record);
}

// Wraps the arguments in a new record and hands it to the worker. On -1 only the record itself has
// been freed, so the caller still owns msg, archive and context.
s32 addRecord(ManageWorker *worker, const char *nullText, const char *failText, u64 opcode, void *msg, u32 length,
              s32 result, ARCHIVE_OBJ_S *archive, void *context)
{
    if (worker->queue == nullptr) {
        VORN_LOG_ERR("%s", nullText);
        return -1;
    }
    // calloc leaves retries at 0, which the conflict worker's limit relies on.
    auto *record = (VornManageMsg *)calloc(1, sizeof(VornManageMsg));
    if (record == nullptr) {
        VORN_LOG_ERR("manageMsg pointer is NULL.");
        return -1;
    }
    record->msg = msg;
    record->length = length;
    record->opcode = opcode;
    record->archive = archive;
    record->result = result;
    record->context = context;
    // Every refusal, a full queue included, leaves the message to the caller,
    // which answers or releases it: nothing is left unanswered and unreleased.
    if (CLUSTER_QUEUE_Add(worker->queue, record) != 0) {
        free(record);
        // failText serves as the format string, so it must hold exactly one %llu for the opcode.
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, failText, (unsigned long long)opcode);
        return -1;
    }
    // Posted only after the add: a worker woken earlier could find the queue empty, use up the
    // wake-up and leave the record waiting for a later post.
    sem_post(&worker->sem);
    return 0;
}

// The subscription answer opcode of each request kind.
u64 subAnswerOpcode(u64 opcode)
{
    // Only VORN_OP_REG_SUB is answered under a different opcode; the other kinds are answered
    // under their own.
    return opcode == VORN_OP_REG_SUB ? VORN_OP_REG_SUB_FAIL : opcode;
}

// Gives up a record whose database stayed busy. The client is told that its
// request stayed busy rather than being left without an answer.
void dropBusyManageMsg(VornManageMsg *record)
{
    if (record->msg != nullptr) {
        (void)servReplyProcessResult(VORN_ERR_IN_PROCESS, record->msg, subAnswerOpcode(record->opcode));
        // The reply has consumed the message, so the pointer is cleared to keep dropManageMsg from
        // releasing it a second time.
        record->msg = nullptr;
    }
    dropManageMsg(record);
}

// Runs one record; a busy result sends it to the conflict queue.
void processRecord(VornManageMsg *record, u32 flowId)
{
    void *unit = startVornServFlowMonitor(flowId);
    s32 ret = procVornServManageMsg(record);
    if (ret != VORN_ERR_DB_BUSY) {
        // Only the record is freed here: for any result but busy, its message, archive and context
        // were left to the handler.
        free(record);
    } else if (addManageConflictMsgToQueue(record) != 0) {
        dropBusyManageMsg(record);
    }
    endVornServFlowMonitor(unit);
}

void *vornServManageMsgProcFunc(void *)
{
    for (;;) {
        waitSem(&s_manage.sem);
        auto *record = (VornManageMsg *)CLUSTER_QUEUE_FetchNoWait(s_manage.queue);
        if (record != nullptr) {
            processRecord(record, VORN_FLOW_MANAGE);
        }
    }
    return nullptr;
}

void *vornServManageConflictMsgProcFunc(void *)
{
    for (;;) {
        waitSem(&s_conflict.sem);
        // The pause comes before every fetch, so records in this queue are served one per
        // VORN_MANAGE_RETRY_TICKS, and a long queue stretches the gap between two tries of the
        // same record.
        vornSleepTicks(VORN_MANAGE_RETRY_TICKS);
        auto *record = (VornManageMsg *)CLUSTER_QUEUE_FetchNoWait(s_conflict.queue);
        if (record == nullptr) {
            continue;
        }
        // retries is raised on each add to this queue. The first try, in the manage worker, leaves
        // it at 1, and the 40th busy try leaves it at 40, so the next fetch gives up: 40 tries and
        // 40 pauses in all.
        if (record->retries >= VORN_MANAGE_MAX_RETRIES) {
            VORN_LOG_WARN("VORN server proc client Reg retry for max times.");
            dropBusyManageMsg(record);
            continue;
        }
        // Still busy means back to the end of this same queue, behind records that arrived
        // meanwhile.
        processRecord(record, VORN_FLOW_CONFLICT);
    }
    return nullptr;
}

void *vornServManageMsgAckProcFunc(void *)
{
    for (;;) {
        waitSem(&s_ack.sem);
        auto *record = (VornManageMsg *)CLUSTER_QUEUE_FetchNoWait(s_ack.queue);
        if (record != nullptr) {
            void *unit = startVornServFlowMonitor(VORN_FLOW_ACK);
            (void)procVornServManageMsg(record);
            // The result is ignored, so a busy acknowledgement is not retried. The archive and
            // context were passed to the service, and only the record is left to free.
            free(record);
            endVornServFlowMonitor(unit);
        }
    }
    return nullptr;
}

// The semaphore and the queue must both exist before the thread starts, because the routine waits
// on one and fetches from the other straight away.
s32 initWorker(ManageWorker *worker, ZULT_THREAD_ROUTINE routine, const char *queueFail, const char *threadFail)
{
    if (sem_init(&worker->sem, 0, 0) != 0) {
        VORN_LOG_ERR("%s", queueFail);
        return -1;
    }
    worker->queue = CLUSTER_QUEUE_Create_Sub(VORN_MANAGE_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
    if (worker->queue == nullptr) {
        VORN_LOG_ERR("%s", queueFail);
        return -1;
    }
    if (ZULT_CreateThread(routine, nullptr, nullptr) != 0) {
        VORN_LOG_ERR("%s", threadFail);
        return -1;
    }
    return 0;
}

using SubService = s32 (*)(void *msg, ARCHIVE_OBJ_S *archive);

// One row per subscription kind, so that procSubscription can treat them alike apart from the
// service called and the texts logged.
struct SubCase {
    u64 opcode;
    // Points to a slot in the operations table, not to a function: the slot is read at each call,
    // so a service installed later is picked up.
    SubService VornReplicationOps::*service;
    const char *decodeFail;
    const char *serviceFail;
};

constexpr SubCase s_subCases[] = {
    {VORN_OP_REG_SUB, &VornReplicationOps::vornProcessRegSubInfo,
     "VORN server proc client Reg sub req fail, deserialize data failed.", "VORN server proc client Reg sub req fail."},
    {VORN_OP_SYNC_REG_SUB, &VornReplicationOps::vornProcessAddAllRegSubInfo,
     "VORN server proc client All sub req fail, deserialize data failed.", "VORN server proc client All sub req fail."},
    {VORN_OP_DEL_SUB, &VornReplicationOps::vornProcessDelSubInfo,
     "VORN server proc client Del sub req fail, deserialize data failed.", "VORN server proc client Del sub req fail."},
};

// Decodes the request and calls its service. On 0 the service has dealt with the message; on busy
// the message is untouched and stays in the record for the next try; on other service failures the
// client is answered here.
s32 procSubscription(const SubCase &c, void *msg, u32 length)
{
    if (msg == nullptr) {
        VORN_LOG_ERR("Input para are NULL.");
        return -1;
    }
    // Decoded afresh on each try, since the archive is released after every service call and only
    // the raw message survives a busy result.
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, length);
    if (archive == nullptr) {
        VORN_LOG_ERR("%s", c.decodeFail);
        // The client waits for an answer: it hears that its request could not
        // be read.
        (void)servReplyErrorMsg(msg, VORN_ERR);
        return -1;
    }
    s32 ret = (vornReplication().*(c.service))(msg, archive);
    freeArchiveObj(archive);
    if (ret == 0) {
        return 0;
    }
    // No answer is sent yet: replying would consume the message that the retry needs. The client
    // hears only from a later try or from dropBusyManageMsg.
    if (ret == VORN_ERR_DB_BUSY) {
        if (c.opcode == VORN_OP_SYNC_REG_SUB) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Db is busy, wait to next check.");
        } else {
            VORN_LOG_WARN("Db is besy, wait to next check.");
        }
        return ret;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "%s", c.serviceFail);
    (void)servReplyProcessResult(ret, msg, subAnswerOpcode(c.opcode));
    return ret;
}

using AckService = s32 (*)(s32 result, ARCHIVE_OBJ_S *archive, void *context);

// Passes the record's result, archive and context to the service in the given slot, which takes
// over releasing or waking them.
s32 procAck(AckService VornReplicationOps::*slot, VornManageMsg *record)
{
    return (vornReplication().*slot)(record->result, record->archive, record->context);
}

}  // namespace

s32 initServManageMsgAck()
{
    if (initWorker(&s_ack, vornServManageMsgAckProcFunc, "Init db manager msg ack queue failed.",
                   "fail to create thread for handle manager msg ack on server.") != 0) {
        VORN_LOG_ERR("Init db manager msg ack failed.");
        return -1;
    }
    return 0;
}

s32 initServManageConflictMsg()
{
    if (initWorker(&s_conflict, vornServManageConflictMsgProcFunc, "Init db manager conflict msg queue failed.",
                   "fail to create thread for handle manager conflict msg on server.") != 0) {
        VORN_LOG_ERR("Init db manager conflict msg failed.");
        return -1;
    }
    return 0;
}

s32 initServManageMsg()
{
    // The manage worker comes last because it passes busy records to the conflict queue, which
    // must be there before the first request is processed.
    if (initServManageMsgAck() != 0 || initServManageConflictMsg() != 0) {
        return -1;
    }
    return initWorker(&s_manage, vornServManageMsgProcFunc, "Init db manager msg queue failed.",
                      "fail to create thread for handle manager msg on server.");
}

// On success the worker owns msg, archive and context; on -1 they remain the caller's to answer or
// release.
s32 addManageMsgToQueue(u64 opcode, void *msg, u32 length, s32 result, ARCHIVE_OBJ_S *archive, void *context)
{
    return addRecord(&s_manage, "VORN manage msg queue is null.", "Add manage msg to queue failed, opCode=%llu.",
                     opcode, msg, length, result, archive, context);
}

// Same ownership rule as addManageMsgToQueue, but the record goes to the acknowledgement worker,
// so it does not wait behind subscription requests.
s32 addManageMsgAckToQueue(u64 opcode, void *msg, u32 length, s32 result, ARCHIVE_OBJ_S *archive, void *context)
{
    return addRecord(&s_ack, "VORN manage msg ack queue is null.", "Add manage msg ack to queue failed, opCode=%llu.",
                     opcode, msg, length, result, archive, context);
}

void setVornManageConflictAddForTest(VornManageQueueAddFn add) { s_conflictAdd = add; }

// Takes over an existing record for another try. On -1 the record still belongs to the caller,
// which must drop it.
s32 addManageConflictMsgToQueue(VornManageMsg *record)
{
    if (s_conflict.queue == nullptr) {
        VORN_LOG_ERR("VORN manage msg queue is null.");
        return -1;
    }
    if (record == nullptr) {
        VORN_LOG_ERR("manageMsg pointer is NULL.");
        return -1;
    }
    // Counted before the add, because once the add succeeds the conflict worker may already be
    // reading or freeing the record.
    record->retries++;
    VornManageQueueAddFn add = s_conflictAdd.load();
    if ((add != nullptr ? add : CLUSTER_QUEUE_Add)(s_conflict.queue, record) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "Add manage msg to queue failed, retryTimes=%llu.",
                       (unsigned long long)record->retries);
        return -1;
    }
    sem_post(&s_conflict.sem);
    return 0;
}

// Picks the handler by opcode, subscriptions first and then acknowledgements. VORN_ERR_DB_BUSY is
// the one result for which processRecord keeps the record alive.
s32 procVornServManageMsg(VornManageMsg *record)
{
    for (const SubCase &c : s_subCases) {
        if (c.opcode == record->opcode) {
            return procSubscription(c, record->msg, record->length);
        }
    }
    switch (record->opcode) {
        case VORN_OP_NOTICE_UPDATE: return procAck(&VornReplicationOps::procVornRegPubInfoAck, record);
        case VORN_OP_SYNC_SNAPSHOT: return procAck(&VornReplicationOps::procSyncSnapshotAck, record);
        case VORN_OP_SYNC_DB_VERSION: return procAck(&VornReplicationOps::procSyncDbVersAck, record);
        default:
            VORN_LOG_ERR("VORN server proc manager msg failed, opcoede = %llu", (unsigned long long)record->opcode);
            return -1;
    }
}

// Queues the acknowledgement for the manage worker, so a busy result is retried like a
// subscription.
s32 procVornSyncSnapshotAck(s32 result, void *archive, void *context)
{
    if (addManageMsgToQueue(VORN_OP_SYNC_SNAPSHOT, nullptr, 0, result, (ARCHIVE_OBJ_S *)archive, context) != 0) {
        VORN_LOG_ERR("VORN server proc sync snapshot ack req fail.");
        freeArchiveObj((ARCHIVE_OBJ_S *)archive);
        // With no worker to finish the sync, the sender is woken here with -1; otherwise it would
        // go on waiting.
        if (context != nullptr) {
            auto *sync = static_cast<SyncContext *>(context);
            sync->result = -1;
            notifySyncContext(sync);
        }
        return -1;
    }
    return 0;
}

s32 procVornPubInfoAck(s32 result, void *archive, void *context)
{
    if (addManageMsgAckToQueue(VORN_OP_NOTICE_UPDATE, nullptr, 0, result, (ARCHIVE_OBJ_S *)archive, context) != 0) {
        VORN_LOG_ERR("VORN server proc client add reg ack req fail.");
        freeArchiveObj((ARCHIVE_OBJ_S *)archive);
        // The refused add left the context here, and nobody waits on this kind, so it is simply
        // freed.
        freeVornMemSub(context);
        return -1;
    }
    return 0;
}

// The result is not used: the archive and context are released on the calling thread, without a
// queue.
s32 procVornSyncDbVersAck(s32, void *archive, void *context)
{
    freeArchiveObj((ARCHIVE_OBJ_S *)archive);
    freeVornMemSub(context);
    return 0;
}

namespace {

// Posts a status-like answer. An answer that could not be built returns
// non-zero and leaves the request to the caller, which answers it with an
// error; once posted (or refused by the messaging library) it is consumed.
s32 postStatusAnswer(ARCHIVE_OBJ_S *archive, void *msg)
{
    if (archive == nullptr) {
        VORN_LOG_ERR("QUERY_STATUS: VORN server reply vorn status to VORN client fail, create status describiton "
                     "archive fail.");
        return -1;
    }
    // A failed post is logged but still returns 0, because the message is gone and the caller must
    // not answer it again.
    if (postAckToSrcNode(msg, archive) != 0) {
        VORN_LOG_ERR("VORN server reply vorn server status to VORN client fail, post ack to client fail.");
    }
    freeArchiveObj(archive);
    return 0;
}

}  // namespace

s32 servReplyVornStatus(u16 state, void *msg, u64 opcode)
{
    return postStatusAnswer(createVornStatusDesArch(state, opcode), msg);
}

s32 procClientQueryVornStatus(void *msg)
{
    u16 role = getVornServRole();
    u16 state = getVornServState();
    // Only a master that holds its lease reports its real state. A slave, or a master whose lease
    // has lapsed, reports VORN_ABNORMAL_STATE.
    if (role != VORN_MASTER_ROLE || !vornMasterLeaseHeld()) {
        VORN_LOG_WARN("QUERY_STATUS: VORN serv master state is %u.", (u32)role);
        state = VORN_ABNORMAL_STATE;
    }
    // Every node answers with the versions its databases have applied after
    // its state, so a tool can show how far each copy lags the master's.
    ARCHIVE_OBJ_S *answer = createVornStatusDesArch(state, VORN_OP_QUERY_STATUS);
    u32 epoch = 0;
    if (getVornClsEpoch(&epoch) != 0) {
        // Marks the epoch as unknown, so that a failed lookup is not reported as epoch 0.
        epoch = VORN_SNAPSHOT_NO_EPOCH;
    }
    if (answer != nullptr && vornStorage().appendDbVersionReport(answer, vornLocalNodeId(), epoch) != 0) {
        VORN_LOG_WARN("QUERY_STATUS: the report of the databases' versions could not be added.");
        freeArchiveObj(answer);
        // A failed append may have left the archive half written, so it is rebuilt with the state
        // alone: the client loses the versions but still gets an answer.
        answer = createVornStatusDesArch(state, VORN_OP_QUERY_STATUS);
    }
    return postStatusAnswer(answer, msg);
}

s32 servReplyVornBackupFiles(const char *text, void *msg)
{
    return postStatusAnswer(createVornBackupFilesDesArch(text), msg);
}

s32 procClientQueryVornBackupFiles(void *msg)
{
    if (getVornServRole() != VORN_MASTER_ROLE) {
        VORN_LOG_WARN("only master has backup files.");
        // Released without a reply, and 0 tells the caller that the request is no longer its own.
        freeRemoteProcessMsg(msg);
        return 0;
    }
    char *text = nullptr;
    s32 ret = vornUpgrade().getAllBackupFiles(&text);
    if (ret != 0) {
        VORN_LOG_ERR("VORN server get backup files info fail.");
        // The message has not been consumed, so the non-zero result leaves the caller to answer
        // it.
        return ret;
    }
    // A null list is sent as an empty string, so a master without backups still answers.
    ret = servReplyVornBackupFiles(text != nullptr ? text : "", msg);
    freeVornMemSub(text);
    return ret;
}

namespace {

// Posts a reply archive built for a request the caller hands over.
s32 postBuilt(ARCHIVE_OBJ_S *archive, void *msg, const char *buildFail, const char *postFail)
{
    if (archive == nullptr) {
        VORN_LOG_ERR("%s", buildFail);
        // Unlike postStatusAnswer, the request is released here when no reply could be built, so
        // callers must not touch it whatever the result.
        freeRemoteProcessMsg(msg);
        return -1;
    }
    s32 ret = postAckToSrcNode(msg, archive);
    if (ret != 0) {
        VORN_LOG_ERR("%s", postFail);
    }
    freeArchiveObj(archive);
    return ret != 0 ? -1 : 0;
}

}  // namespace

s32 procVornActivePingReq(void *msg, u32)
{
    VORN_LOG_DBG("VORN server receive active ping req.");
    return postBuilt(createVornActivePingArch(0, VORN_OP_ACTIVE_PING), msg,
                     "VORN server create status describiton archive fail.",
                     "VORN server reply vorn server post ack to client fail.");
}

s32 procQueryLogStatusReq(void *msg, u32)
{
    VORN_LOG_INFO("VORN server receive query msg status req.");
    // Stays 1 for a node that is neither master nor slave, whose storage is not asked.
    s32 flag = 1;
    u16 role = getVornServRole();
    if (role == VORN_MASTER_ROLE || role == VORN_SLAVE_ROLE) {
        flag = vornStorage().isSnapShotAndPaxosVersionEqual() ? 1 : 0;
    }
    VORN_LOG_INFO("VORN server receive query msg status req(%d).", flag);
    return postBuilt(createVersionStateArch(flag, VORN_OP_QUERY_LOG_STATUS), msg,
                     "VORN server create status describiton archive fail.",
                     "VORN server reply vorn server post ack to client fail.");
}

// The backup runs on the calling thread, and the client is answered only once it has finished,
// with its error code if it failed.
s32 procVornBackupCfgdb(void *msg, u32)
{
    s32 ret = vornUpgrade().vornServerBackupCfgDb();
    if (ret != 0) {
        VORN_LOG_ERR("VORN server backup cfgdb fail.");
        return servReplyErrorMsg(msg, ret);
    }
    return servReplyOkMsg(msg);
}

s32 servReplyVornCfgdbBackup(const char *name, u32 version, u64 time, void *msg)
{
    return postBuilt(createVornCfgdbBackupDesArch(name, version, time), msg, "create status describiton archive fail.",
                     "post ack to client fail.");
}

s32 procVornGetCfgdbBackup(void *msg, u32)
{
    // The newest backup's product name, schema version and time.
    char name[256] = {};
    u32 version = 0;
    u64 time = 0;
    s32 ret = vornUpgrade().getCfgdbBackupInfo(name, sizeof(name), &version, &time);
    if (ret != 0) {
        VORN_LOG_ERR("VORN server get backup files info fail.");
        // The client gets no reply in this case; the request is only released.
        freeRemoteProcessMsg(msg);
        return -1;
    }
    // Guarantees a terminated string even if the lookup filled the whole buffer.
    name[sizeof(name) - 1] = '\0';
    return servReplyVornCfgdbBackup(name, version, time, msg);
}

s32 servReplyVornSchemaVersion(u32 version, u64 time, void *msg)
{
    return postBuilt(createVornSchemaVersionDesArch(version, time), msg, "create status describiton archive fail.",
                     "post ack to client fail.");
}

s32 procVornGetSchemaVersion(void *msg, u32)
{
    // Sends the server's own schema version constant with the time at which the query is served;
    // no database is read.
    return servReplyVornSchemaVersion((u32)VORN_SERV_SCHEMA_VERSION, ZULT_GetTime(nullptr), msg);
}
