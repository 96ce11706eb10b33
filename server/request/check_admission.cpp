/*
 * Takes client requests from arrival to their proposal or their direct queueing. A check thread
 * reads each request's database id and operation codes and hands it to a check processor chosen by
 * processor mode and id, which runs the type's check and submits the transaction. A request that
 * meets work in progress waits in a conflict queue, from which another thread returns it to the
 * check thread's queue after a pause. A transaction has one owner at a time, which frees it at the
 * end, so msg and archive are set to null once they are handed on.
 */
#include "server/request/check_admission.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <new>

#include "outside/nodefabric/cluster_queue.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/client_set_req.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_log.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_send.h"
#include "server/core/request_ops.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/serv_watchdog.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_unit.h"
#include "server/request/request.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/exec/request_opcodes.h"
#include "server/storage/copies/view_db.h"
#include "server/storage/instance/db_inst.h"

namespace {

struct CheckProcessor {
    // Must stay the first member: startTransOpsCheck receives a pointer to this base and casts it
    // back to the whole CheckProcessor.
    ThreadProcessor base;
    u16 index;
    u16 processorMode;
    CLUSTER_QUEUE_S *queue;
    pthread_mutex_t mutex;
};

// Per processor mode, its number of check processors; a database is always
// checked by the same one (its id modulo the count), so the checks of one
// database run one at a time and in order, while different databases are
// checked side by side.
struct CheckProcessorConf {
    u32 processorMode;
    u32 count;
};
// The rows take consecutive slots of g_vornCheckProcessor: mode 0 has slots 0 to 3, mode 1 has 4
// and 5, mode 2 has 6 and 7. checkProcessorIndex and initCheckProcessorManager both walk this
// table, so its order defines the slots for both.
constexpr CheckProcessorConf checkProcessorConf[] = {{0, 4}, {1, 2}, {2, 2}};
// Summed at compile time, 4 + 2 + 2 = 8, because it sizes the array below. As an index it is one
// past the last slot, which lets checkProcessorIndex return it for an unknown mode.
constexpr u16 kCheckProcessorNum = [] {
    u16 n = 0;
    for (const CheckProcessorConf &row : checkProcessorConf) {
        n = static_cast<u16>(n + row.count);
    }
    return n;
}();

CheckProcessor *g_vornCheckProcessor[kCheckProcessorNum];
CLUSTER_QUEUE_S *g_pVornCheckQueue;
CLUSTER_QUEUE_S *g_pVornProcConflictQueue;
// Counts the transactions put into g_pVornCheckQueue: one post for each add, plus one from
// exitCheckHandler to end the wait.
sem_t g_vornServCheckSem;
std::mutex g_vornSetSerialNum_lock;
u64 g_vornSetSerialNum;
std::mutex g_vornCurReqNum_lock;
u16 g_vornCurReqNum;
std::atomic<bool> s_checkThreadExit{false};
// True while no thread runs, so that waitFor returns at once if the thread was not started or
// could not be created.
std::atomic<bool> s_checkThreadDone{true};
std::atomic<bool> s_conflictThreadExit{false};
std::atomic<bool> s_conflictThreadDone{true};
std::atomic<u32> s_conflictIntervalMs{50};

// The numbers are the types of checkOpsDispatch: open (4), scan (5) and flush (3) skip consensus
// whatever their database is. The callers of inTable pass the length as a literal, which must
// change together with the table.
const u16 noNeedPaxosTable[] = {4, 5, 3};
// Open and scan enter the request queue as reads; other types that get there are queued as writes.
const u16 readTransTypeTable[] = {4, 5};

bool inTable(const u16 *table, size_t n, u16 type)
{
    for (size_t i = 0; i < n; i++) {
        if (table[i] == type) {
            return true;
        }
    }
    return false;
}

// Clearing msg rules out a second reply and keeps freeServTrans away from the message. A
// transaction whose message was already handed on gets no reply here.
void replyErr(ServTrans *trans, s32 code)
{
    if (trans->msg != nullptr) {
        (void)vornReqEnv().servReplyErrorMsg(trans->msg, code);
        trans->msg = nullptr;
    }
}

// Answers busy (87) a request that is not proposed now. A repeated copy of a
// write whose first copy is admitted and not yet decided gets no answer of
// its own: that copy's answer is its outcome, and "busy" would tell the
// client that a write failed which may yet be applied.
void replyBusy(ServTrans *trans)
{
    u8 state = VORN_RESULT_NONE;
    if (trans->seriId != nullptr && trans->msg != nullptr &&
        checkResultInfo(trans->dbId, trans->seriId, resultSenderOf(trans->msg), &state) == 0 &&
        state == VORN_RESULT_IN_FLIGHT) {
        freeRemoteProcessMsg(trans->msg);
        trans->msg = nullptr;
        return;
    }
    replyErr(trans, VORN_ERR_IN_PROCESS);
}

void releaseArchive(ServTrans *trans)
{
    freeArchiveObj(trans->archive);
    trans->archive = nullptr;
}

// Deserialises the client message body into a new archive, or null.
ARCHIVE_OBJ_S *deserBody(ServTrans *trans)
{
    void *body = nullptr;
    u32 bodyLen = 0;
    if (parseClientSetReq(trans->msg, trans->msgLength, &body, &bodyLen) != 0) {
        return nullptr;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(body, bodyLen);
    parseClientSetReqEnd(trans->msg, body);
    return archive;
}

// Lends the parsed body to fn and ends the parse afterwards, whatever fn returns. Since the parse
// is over when this returns, fn should copy out what it needs and not keep the pointer. A message
// that cannot be parsed gives -1 without a call of fn.
template <typename Fn>
s32 withBody(ServTrans *trans, Fn fn)
{
    void *body = nullptr;
    u32 bodyLen = 0;
    if (parseClientSetReq(trans->msg, trans->msgLength, &body, &bodyLen) != 0) {
        return -1;
    }
    s32 ret = fn(body, bodyLen);
    parseClientSetReqEnd(trans->msg, body);
    return ret;
}

// db-id readers, one per admission type.
s32 getDbIdFromSetReq(ServTrans *trans)
{
    trans->archive = deserBody(trans);
    u64 code = 0;
    if (trans->archive == nullptr || mvArchiveObjFristOperPos(trans->archive) != 0 ||
        IArchiveStartObjOper(trans->archive, &code) != 0) {
        VORN_LOG_WARN("VORN_CHECK: Get DBID from archive failed.");
        // The archive, if there is one, stays on the transaction after a failure too;
        // freeServTrans releases it.
        return -1;
    }
    // A set names its database first: without that record it would fall
    // through to the metadata database.
    if (code != VORN_OP_SET_DB_ID || getSetDBIdFromArch(trans->archive, &trans->dbId) != 0) {
        VORN_LOG_WARN("VORN_CHECK: Get DBID from archive failed.");
        return -1;
    }
    trans->deserTime = ZULT_GetNanoSecond();
    return 0;
}

// The new database has no id yet, so the request is checked under database 0. Creates and opens
// thus share that database's check processor and run there one after the other.
s32 getDbIdFromCreateDbReq(ServTrans *trans)
{
    trans->dbId = 0;
    return 0;
}

s32 getDbIdFromDeleteDbReq(ServTrans *trans)
{
    // The name stays in the transaction because isCreateOrDeleteDD later uses it to look up the
    // store type.
    s32 ret = withBody(trans, [&](void *b, u32 n) { return getDelDbDesFromArchBuff(b, n, trans->dbName); });
    if (ret != 0) {
        VORN_LOG_WARN("VORN_CHECK: get delete db des from archive fail.");
        return -1;
    }
    trans->dbId = lookupDbIdByName(trans->dbName);
    if (trans->dbId == -1) {  // in-memory databases have ids from -2 downward
        VORN_LOG_WARN("VORN_CHECK: Cannot get DB ID before deleting DB: %s", trans->dbName);
        // startHandleCheckRequest replies with the reader's own return value, so the client learns
        // that the database does not exist instead of getting the general -1.
        return VORN_ERR_DB_NOT_EXIST;
    }
    return 0;
}

s32 getDbIdFromFlushDbReq(ServTrans *trans)
{
    s32 ret = withBody(trans, [&](void *b, u32 n) { return getFlushDbDesFromArchBuff(b, n, &trans->dbId); });
    if (ret != 0) {
        VORN_LOG_WARN("VORN_CHECK: get flush db des from archive fail.");
        return -1;
    }
    return 0;
}

s32 getDbIdFromOpenDbReq(ServTrans *trans)
{
    trans->dbId = 0;
    return 0;
}

s32 getDbIdFromScanDbReq(ServTrans *trans)
{
    trans->archive = deserBody(trans);
    u64 code = 0;
    if (trans->archive == nullptr || mvArchiveObjFristOperPos(trans->archive) != 0 ||
        IArchiveStartObjOper(trans->archive, &code) != 0 || code != VORN_OP_SCAN_DB_ID ||
        IArchiveDBIdDes(trans->archive, &trans->dbId) != 0) {
        VORN_LOG_WARN("VORN_CHECK: get scan db id from archive fail.");
        return -1;
    }
    trans->deserTime = ZULT_GetNanoSecond();
    return 0;
}

s32 getDbIdFromSchemaDbReq(ServTrans *trans)
{
    ARCHIVE_OBJ_S *archive = deserBody(trans);
    u64 attr = 0;
    // A request without its common record is refused by the check itself.
    if (archive == nullptr || mvArchiveObjFristOperPos(archive) != 0 ||
        IArchiveUpgradeTableCommonInfo(archive, &trans->dbId, &attr) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:Get common info fail:%d.", -1);
    }
    freeArchiveObj(archive);
    return 0;
}

// Ties a type to its two steps. readDbId runs on the check thread, before a processor can be
// chosen; check runs later on that processor. A type without a row is refused with -1 by
// getDbIdfromMsg.
struct CheckOps {
    u16 type;
    s32 (*check)(ServTrans *);
    s32 (*readDbId)(ServTrans *);
};
const CheckOps checkOpsDispatch[] = {
    {2, processSetReqCheck, getDbIdFromSetReq},          {0, processCreateDBReqCheck, getDbIdFromCreateDbReq},
    {1, processDeleteDBReqCheck, getDbIdFromDeleteDbReq}, {3, processFlushDBReqCheck, getDbIdFromFlushDbReq},
    {4, processOpenDBReqCheck, getDbIdFromOpenDbReq},     {5, processScanDBReqCheck, getDbIdFromScanDbReq},
    {6, processUpgradeTblReqCheck, getDbIdFromSchemaDbReq},
};

const CheckOps *findCheckOps(u16 type)
{
    for (const CheckOps &row : checkOpsDispatch) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

// Every operation of the request must belong to its type; the archive of
// set and scan is the one their reader kept, the others are read here.
s32 checkRequestOpcodes(ServTrans *trans)
{
    if (trans->archive != nullptr) {
        return checkArchiveOpsOfTransType(trans->archive, trans->type);
    }
    ARCHIVE_OBJ_S *archive = deserBody(trans);
    s32 ret = archive == nullptr ? -1 : checkArchiveOpsOfTransType(archive, trans->type);
    freeArchiveObj(archive);
    return ret;
}

s32 getDbIdfromMsg(ServTrans *trans)
{
    const CheckOps *ops = findCheckOps(trans->type);
    if (ops == nullptr) {
        return -1;
    }
    s32 ret = ops->readDbId(trans);
    // The operation codes are looked at after the reader succeeded, so that a reader's more
    // precise error code is not replaced by -1.
    if (ret == 0 && checkRequestOpcodes(trans) != 0) {
        ret = -1;
    }
    return ret;
}

// The check processor of a database in its processor mode, or
// kCheckProcessorNum for a mode without processors.
u16 checkProcessorIndex(s32 dbId, u16 mode)
{
    u16 first = 0;
    for (const CheckProcessorConf &row : checkProcessorConf) {
        if (row.processorMode == mode) {
            // The unsigned cast keeps the remainder in range for negative ids. In mode 2, id -2
            // becomes 4294967294, whose remainder by 2 is 0, so slot 6; id -3 gives remainder 1,
            // so slot 7. Id 5 in mode 0 gives 5 % 4 = 1, so slot 1, and in mode 1 it gives 4 + 1 =
            // slot 5.
            return static_cast<u16>(first + static_cast<u32>(dbId) % row.count);
        }
        first = static_cast<u16>(first + row.count);
    }
    return kCheckProcessorNum;
}

// Returns -1 while the caller still owns trans and has to answer and free it; 0 means that the
// processor has it.
s32 notifyThreadToCheckOps(s32 dbId, u16 mode, ServTrans *trans)
{
    u16 index = checkProcessorIndex(dbId, mode);
    if (index >= kCheckProcessorNum) {
        VORN_LOG_ERR("VORN_CHECK: no find procssor for dbid:%d, mode:%u", dbId, mode);
        return -1;
    }
    CheckProcessor *p = g_vornCheckProcessor[index];
    if (p == nullptr) {
        VORN_LOG_ERR("VORN_CHECK: VORN server get processor(%d) fail.", index);
        return -1;
    }
    s32 ret = CLUSTER_QUEUE_Add(p->queue, trans);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_CHECK: add tan to queue failed ret=%d", ret);
        return -1;
    }
    // After the add the processor may already have checked and freed trans, so nothing from here
    // on may read it; the log lines use the id and mode passed in.
    ret = notifyThreadProcessorDataOnce(&p->base);
    if (ret != 0) {
        // The transaction is queued: it belongs to the processor now and is
        // checked at its next notification.
        VORN_LOG_ERR("VORN_CHECK: notify check ops failed ret=%d", ret);
        return 0;
    }
    VORN_LOG_DBG("VORN_CHECK: dbid:%d, processorMode:%d, processorId:%d is processing data.", dbId, mode, p->index);
    return 0;
}

void startHandleCheckRequest()
{
    auto *trans = static_cast<ServTrans *>(CLUSTER_QUEUE_FetchNoWait(g_pVornCheckQueue));
    if (trans == nullptr) {
        VORN_LOG_DBG("VORN_CHECK: the transaction queue is empty.");
        return;
    }
    // Stamped again when the check processor fetches the transaction, so this value lasts for the
    // first stage alone.
    trans->checkStartTime = ZULT_GetNanoSecond();
    s32 ret = getDbIdfromMsg(trans);
    if (ret != 0) {
        VORN_LOG_DBG("VORN_CHECK: get db id failed ret=%d.", ret);
        replyErr(trans, ret);
        freeServTrans(trans);
        return;
    }
    u16 mode = getDbProcessorMode(trans->dbId);
    if (notifyThreadToCheckOps(trans->dbId, mode, trans) != 0) {
        VORN_LOG_ERR("VORN_CHECK: process check request failed ret=%d", -1);
        replyErr(trans, -1);
        freeServTrans(trans);
    }
}

void *checkOpsProcThread(void *)
{
    while (!s_checkThreadExit.load()) {
        // A signal can end sem_wait without a count being taken. Waiting again keeps one pass of
        // the loop matched to one queued transaction.
        while (sem_wait(&g_vornServCheckSem) != 0 && errno == EINTR) {
        }
        // The wake-up may be the extra post of exitCheckHandler, so the flag is tested again
        // before anything is fetched. Transactions left in the queue are freed by that exit.
        if (s_checkThreadExit.load()) {
            break;
        }
        // The monitor opens after the wait and closes before the next one, so idle time is not
        // part of the watched work.
        void *watch = startVornServFlowMonitor(0);
        startHandleCheckRequest();
        endVornServFlowMonitor(watch);
    }
    VORN_LOG_INFO("Check thread has been exited !");
    s_checkThreadDone = true;
    return nullptr;
}

// The add comes before the post, so that the woken thread finds the transaction the count stands
// for. On -1 the caller still owns trans; after 0 it must not touch it, because the check thread
// may already be working on it.
s32 addToCheckQueue(ServTrans *trans)
{
    if (CLUSTER_QUEUE_Add(g_pVornCheckQueue, trans) != 0) {
        return -1;
    }
    sem_post(&g_vornServCheckSem);
    return 0;
}

void *vornSrvProcConflictThread(void *)
{
    while (!s_conflictThreadExit.load()) {
        ZULT_msleep(s_conflictIntervalMs.load());
        u32 count = 0;
        // The number is read once, before the loop, to bound the sweep: transactions that conflict
        // again meanwhile wait for a later pause instead of going round without one. If the number
        // cannot be read or exceeds the queue length, the length is the bound, and an empty fetch
        // ends the loop early.
        if (CLUSTER_QUEUE_GET_NUM(g_pVornProcConflictQueue, &count) != 0 || count > VORN_CONFLICT_QUEUE_LEN) {
            count = VORN_CONFLICT_QUEUE_LEN;
        }
        for (u32 i = 0; i < count; i++) {
            auto *trans = static_cast<ServTrans *>(CLUSTER_QUEUE_FetchNoWait(g_pVornProcConflictQueue));
            if (trans == nullptr) {
                break;
            }
            // The clock starts again for this try, so the time spent in the conflict queue does
            // not count as checking time. The serial number stays the same over all tries.
            trans->arrivalTime = ZULT_GetNanoSecond();
            if (addToCheckQueue(trans) != 0) {
                VORN_LOG_ERR("Add transction fail for conflicted oper. serverSN:%lu; dbId:%d ", trans->serialNum,
                             trans->dbId);
                replyBusy(trans);
                freeServTrans(trans);
            }
        }
    }
    s_conflictThreadDone = true;
    return nullptr;
}

// Puts a request that skips consensus into the request queue, with a newly deserialised archive
// beside the one the check has used. Both failure paths remove the request from the check list,
// roll back the hash table under its serial number and answer the client. The transaction object
// stays with the caller in either case, which frees it.
s32 submitTransToReqManager(ServTrans *trans)
{
    ARCHIVE_OBJ_S *reqArchive = deserBody(trans);
    if (reqArchive == nullptr) {
        VORN_LOG_WARN("vorn server parse clientSetReq fail, can not deserialize buff.");
        VORN_LOG_ERR("VORN server proc client write req fail, deserialize data failed.");
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
        replyErr(trans, -1);
        releaseArchive(trans);
        return -1;
    }
    u32 reqType = inTable(readTransTypeTable, 2, trans->type) ? VORN_REQ_READ : VORN_REQ_WRITE;
    s32 ret = insertDBReqToQueue(static_cast<u32>(trans->dbId), trans->serialNum, trans->schemaVersion, reqArchive,
                                 trans->archive, trans->msg, static_cast<s32>(trans->msgLength), reqType,
                                 trans->createdStoreType, nullptr);
    if (ret != 0) {
        VORN_LOG_ERR("VORN server proc client write req fail, insert req to disk queue fail.");
        // The queue did not take this archive and no field of trans points to it, so freeServTrans
        // would not release it.
        freeArchiveObj(reqArchive);
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
        // Not through consensus yet: the client may try again.
        replyErr(trans, ret == VORN_REQ_QUEUE_FULL ? VORN_ERR_IN_PROCESS : ret);
        releaseArchive(trans);
        return -1;
    }
    // The queued request holds the message and the checked archive now. Without the clearing, the
    // caller's freeServTrans would free them while they are still in use.
    trans->msg = nullptr;
    trans->archive = nullptr;
    return 0;
}

void submitTransWithoutPaxos(ServTrans *trans)
{
    if (trans->type == SERV_TRANS_FLUSH) {
        // A flush goes to the queue for view management. That needs the operation, the id and the
        // message but not the archive, which is therefore released on success and failure alike.
        s32 ret = vornReqEnv().addViewDbManageReqToQueue(VORN_OP_FLUSH_VIEW_DB, trans->dbId, trans->msg,
                                                          static_cast<s32>(trans->msgLength));
        if (ret != 0) {
            VORN_LOG_ERR("flush view db add queue fail(%d), need to handle.", ret);
            rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
            replyErr(trans, ret);
        } else {
            trans->msg = nullptr;
        }
        releaseArchive(trans);
        return;
    }
    (void)submitTransToReqManager(trans);
}

void submitTransToPaxos(ServTrans *trans, s32 paxosId)
{
    auto *context = new (std::nothrow) ProposalContext{};
    if (context == nullptr) {
        VORN_LOG_WARN("Allocate memory for context failed.");
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
        replyErr(trans, -1);
        releaseArchive(trans);
        return;
    }
    *context = ProposalContext{trans->serialNum, trans->dbId, trans->arrivalTime, trans->checkStartTime, 0, 0,
                               trans->archive};
    // Counted before the submit, so that an outcome arriving before the call returns finds the
    // request in the count. If the reduction came first, a count of 0 would stay 0 and the late
    // addition would leave it at 1 for good.
    addCurTotalReqNum(trans->dbId, trans->serialNum);
    VORN_LOG_DBG("VORN_PERF:VORN submit proposal with SN(%lu) to PAXOS.", trans->serialNum);
    // The time has to be in the context before the submit, since the context is out of our hands
    // once the proposal is accepted.
    trans->submittedTime = context->submitTime = ZULT_GetNanoSecond();
    VORN_LOG_DBG("vorn_cost:checkbegin:%luns deser:%luns checkop:%lu result:%luns endtime:%luns",
                 trans->checkStartTime - trans->arrivalTime, trans->deserTime - trans->checkStartTime,
                 trans->opsCheckedTime - trans->deserTime, trans->resultTime - trans->opsCheckedTime,
                 trans->submittedTime - trans->resultTime);
    if (vornReqEnv().submitProposalToPaxos(static_cast<u32>(paxosId), trans->msg, trans->msgLength, context) == 0) {
        VORN_LOG_DBG("VORN submit proposal with SN(%lu) to PAXOS.", trans->serialNum);
        // The accepted proposal has the message, and the context carries the archive, so the
        // transaction gives both up and the caller frees the bare object.
        trans->msg = nullptr;
        trans->archive = nullptr;
        return;
    }
    (void)delDbSetReqToList(trans->dbId, trans->serialNum);
    reduceCurTotalReqNum(trans->dbId, trans->serialNum);
    rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
    VORN_LOG_ERR("Failed to submit proposal with SN(%lu) to PAXOS.", trans->serialNum);
    // Nothing was decided: the client hears of the failure.
    replyErr(trans, -1);
    // The context holds the same archive pointer as the transaction; it is released once, through
    // the transaction, before the context goes.
    releaseArchive(trans);
    delete context;
}

// Runs the type's check and, if the request needs consensus, finds the instance to propose to. For
// a request that needs none it returns 0 and leaves paxosId as the caller set it, so the caller
// has to ask isOpsNeedPaxos and not look at the id.
s32 processCheckOps(ServTrans *trans, s32 *paxosId)
{
    const CheckOps *ops = findCheckOps(trans->type);
    if (ops == nullptr) {
        return -1;
    }
    s32 ret = ops->check(trans);
    if (ret != 0) {
        return ret;
    }
    if (!isOpsNeedPaxos(trans)) {
        return 0;
    }
    // A set or a table upgrade goes to its database's instance, everything
    // else to the metadata database's (database 0).
    bool ofTheDb = trans->type == SERV_TRANS_SET || trans->type == SERV_TRANS_UPGRADE_TABLE;
    if (vornInstLookup().paxosIdByDbId(ofTheDb ? trans->dbId : 0, paxosId) != 0) {
        *paxosId = -1;
    }
    if (*paxosId == -1) {
        VORN_LOG_ERR("Get paxos instance id failed.");
        // The check has passed by now, so what the hash table holds under this serial number is
        // undone here. The caller's branch for dropped transactions removes the check list entry
        // but does not roll back the table.
        rollbackOpsInHashTable(trans->dbId, trans->serialNum, 0);
        return -1;
    }
    return 0;
}

// Checks one queued transaction; false when the queue was empty.
bool startCheckOpsFromCheckQueue(CheckProcessor *p)
{
    auto *trans = static_cast<ServTrans *>(CLUSTER_QUEUE_FetchNoWait(p->queue));
    if (trans == nullptr) {
        VORN_LOG_DBG("VORN_CHECK: the transaction queue is empty.");
        return false;
    }
    trans->checkStartTime = ZULT_GetNanoSecond();
    s32 paxosId = -1;
    s32 ret = processCheckOps(trans, &paxosId);
    // The check found the write already done. The client is told OK and nothing is submitted, so a
    // repeated copy ends here with the same answer as a success.
    if (ret == VORN_ERR_ALREADY_DONE) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_CHECK: The transaction has been handled success, just return OK to client.");
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        if (trans->msg != nullptr) {
            (void)vornReqEnv().servReplyOkMsg(trans->msg);
            trans->msg = nullptr;
        }
        releaseArchive(trans);
    } else if (ret == VORN_ERR_IN_PROCESS && trans->retryCount <= VORN_CONFLICT_RETRY_MAX - 1) {
        // The count allows VORN_CONFLICT_RETRY_MAX further tries. With a limit of 3, counts 0, 1
        // and 2 would pass and become 1, 2 and 3, and the fourth conflict would be answered as
        // busy below.
        trans->retryCount++;
        // The next try begins at the check queue again, where the reader of a set or scan stores a
        // new archive in this field. An old one still there would be lost.
        releaseArchive(trans);
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        // The work on trans is finished before the add, because the conflict thread may take the
        // transaction as soon as it is queued.
        if (CLUSTER_QUEUE_Add(g_pVornProcConflictQueue, trans) == 0) {
            return true;  // the conflict queue owns it now
        }
        VORN_LOG_ERR("VORN_CHECK: Add transction fail when processing.serverSN:%lu; dbId:%d ", trans->serialNum,
                     trans->dbId);
        replyBusy(trans);
    } else if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_CHECK: transction will be dropped. serverSN:%lu; dbId:%d ; ret:%d",
                       trans->serialNum, trans->dbId, ret);
        if (ret != VORN_ERR_IN_PROCESS) {
            VORN_LOG_DBG("VORN_CHECK: VORN serv doing this req or state(%u) is error.", getVornServState());
        }
        // Never through consensus: the client is answered, 87 included.
        if (ret == VORN_ERR_IN_PROCESS) {
            // Reached when the tries are used up. The client may still get no answer here, if
            // replyBusy finds that the first copy of the write is in flight.
            replyBusy(trans);
        } else {
            replyErr(trans, ret);
        }
        (void)delDbSetReqToList(trans->dbId, trans->serialNum);
        releaseArchive(trans);
    } else if (isOpsNeedPaxos(trans)) {
        submitTransToPaxos(trans, paxosId);
    } else {
        submitTransWithoutPaxos(trans);
    }
    // The submit functions have cleared what they handed on and the other branches what they
    // replied to or released, so this frees the transaction and whatever it still holds.
    freeServTrans(trans);
    return true;
}

// One notification stands for everything queued before it: the queue is
// drained, one watched unit of work per transaction.
void startTransOpsCheck(ThreadProcessor *base)
{
    // The mark is taken before the drain. A transaction added during the drain is either fetched
    // by it or announced by a new notification; taking the mark afterwards could swallow the
    // notice of one added just after the last fetch.
    takeThreadProcessorDataPending(base);
    bool more = true;
    while (more) {
        void *watch = startVornServFlowMonitor(9);
        more = startCheckOpsFromCheckQueue(reinterpret_cast<CheckProcessor *>(base));
        endVornServFlowMonitor(watch);
    }
}

void freeQueuedTrans(void *item) { freeServTrans(static_cast<ServTrans *>(item)); }

void destroyCheckProcessors()
{
    for (auto &slot : g_vornCheckProcessor) {
        // A slot is empty if initialisation failed before reaching it, so this also clears up
        // after a partial start.
        if (slot == nullptr) {
            continue;
        }
        (void)stopThreadProcessor(&slot->base);
        pthread_mutex_lock(&slot->mutex);
        // The processor has been told to stop before its queue goes. Transactions still waiting
        // are freed with their messages, without a reply from here.
        CLUSTER_QUEUE_Destroy_Sub(slot->queue, freeQueuedTrans, VORN_SERV_LOG_PID);
        pthread_mutex_unlock(&slot->mutex);
        pthread_mutex_destroy(&slot->mutex);
        delete slot;
        slot = nullptr;
    }
}

s32 createCheckProcessor(u16 index, u16 mode)
{
    auto *p = new (std::nothrow) CheckProcessor{};
    if (p == nullptr) {
        return -1;
    }
    p->index = index;
    p->processorMode = mode;
    pthread_mutex_init(&p->mutex, nullptr);
    p->queue = CLUSTER_QUEUE_Create_Sub(VORN_CHECK_QUEUE_LEN, VORN_SERV_LOG_PID);
    if (p->queue == nullptr || initThreadProcessor(&p->base, startTransOpsCheck) != 0) {
        // Nothing has been queued yet, so there is no item to free and no function for it is
        // passed.
        CLUSTER_QUEUE_Destroy_Sub(p->queue, nullptr, VORN_SERV_LOG_PID);
        pthread_mutex_destroy(&p->mutex);
        delete p;
        return -1;
    }
    // Entered in the array once it is complete, so that notifyThreadToCheckOps finds either null
    // or a processor with its queue.
    g_vornCheckProcessor[index] = p;
    return 0;
}

s32 initCheckProcessorManager()
{
    u16 index = 0;
    for (const CheckProcessorConf &row : checkProcessorConf) {
        // The index runs on across the rows, which gives the layout checkProcessorIndex computes:
        // the second row begins at slot 4 and the third at slot 6.
        for (u32 i = 0; i < row.count; i++, index++) {
            if (createCheckProcessor(index, static_cast<u16>(row.processorMode)) != 0) {
                return -1;
            }
        }
    }
    // Starting waits until every processor exists. A failed creation thus returns before the first
    // start, and exitCheckHandler removes those already made.
    for (u16 i = 0; i < kCheckProcessorNum; i++) {
        CheckProcessor *p = g_vornCheckProcessor[i];
        if (p->base.start(&p->base) != 0) {
            VORN_LOG_ERR("VORN_CHECK:start check processor %d fail.", i);
            break;
        }
        VORN_LOG_INFO("VORN_CHECK: start check processor %d success.", i);
    }
    return 0;
}

// Polls each millisecond without a time limit, relying on the thread to set its flag as its last
// step before it returns.
void waitFor(std::atomic<bool> &done)
{
    while (!done.load()) {
        ZULT_msleep(1);
    }
}

}  // namespace

// Disk databases get mode 1 with cache support and mode 0 without it; every other store type gets
// mode 2. The value selects a row of checkProcessorConf, so a new mode needs a row there, or its
// requests are refused.
u16 getDbProcessorMode(s32 dbId)
{
    const VornReqEnv &env = vornReqEnv();
    if (env.getDbStoreTypeByDbId(dbId) != VORN_DB_STORE_DISK) {
        return 2;
    }
    return env.getDbIsSupportCacheOfDbInst(dbId) ? 1 : 0;
}

// Ends a transaction together with the message and archive it still owns. Code that hands one of
// them on must therefore clear the field first.
void freeServTrans(ServTrans *trans)
{
    if (trans == nullptr) {
        return;
    }
    if (trans->msg != nullptr) {
        freeRemoteProcessMsg(trans->msg);
    }
    freeArchiveObj(trans->archive);
    delete trans;
}

// Read anew before each pause: a sleep already under way keeps its old length.
void setVornConflictIntervalMs(u32 ms) { s_conflictIntervalMs = ms; }

void vornServSetTranServSN(ServTrans *trans)
{
    std::lock_guard<std::mutex> guard(g_vornSetSerialNum_lock);
    // Incremented before use, so the first transaction after initCheckHandler gets 1. The check
    // list and the hash table are cleaned up by this number, which is why two live transactions
    // must not share it.
    trans->serialNum = ++g_vornSetSerialNum;
}

// True for creating or deleting a memory database, which goes without consensus. A create takes
// the store type from its message, since there is no database to ask yet; a delete looks up the
// name its id reader stored. Because the message is parsed here, the question has to be asked
// before the message is handed on.
bool isCreateOrDeleteDD(ServTrans *trans)
{
    if (trans->type == SERV_TRANS_CREATE_DB) {
        char name[32], type[32], parent[32];
        u32 storeType = 0, virtualMode = 0;
        s32 ret = withBody(trans, [&](void *b, u32 n) {
            return getCreateDbDesFromArchBuff(b, n, name, type, &storeType, parent, &virtualMode);
        });
        if (ret != 0) {
            VORN_LOG_WARN("VORN server get db describition from archive fail.");
            // A description that cannot be read counts as true, which keeps the request out of
            // consensus.
            return true;
        }
        return storeType == VORN_DB_STORE_MEMORY;
    }
    if (trans->type == SERV_TRANS_DELETE_DB) {
        return vornReqEnv().getDbStoreTypeByName(trans->dbName) == VORN_DB_STORE_MEMORY;
    }
    return false;
}

bool isOpsNeedPaxos(ServTrans *trans)
{
    if (inTable(noNeedPaxosTable, 3, trans->type)) {
        return false;
    }
    // A create carries id 0, so the first test looks at the metadata database and the second at
    // the database to be created. A set on a disk database passes both; on a memory database it
    // fails the first.
    return vornReqEnv().getDbStoreTypeByDbId(trans->dbId) == VORN_DB_STORE_DISK && !isCreateOrDeleteDD(trans);
}

// Wraps a message in a transaction and starts it on its way. After 0 the message belongs to the
// transaction, which answers or frees it; after -1 it is still the caller's.
s32 addRequestIntoCheckQueue(void *msg, s32 length, u16 type)
{
    auto *trans = new (std::nothrow) ServTrans{};
    if (trans == nullptr) {
        VORN_LOG_ERR("Allocate memory for transaction failed.");
        return -1;
    }
    trans->msg = msg;
    trans->msgLength = static_cast<u32>(length);
    trans->type = type;
    // The version is fixed on arrival and goes with the request to the request queue, even if the
    // service's version changes while it waits.
    trans->schemaVersion = vornReqEnv().getServiceSchemaVersion();
    vornServSetTranServSN(trans);
    trans->arrivalTime = ZULT_GetNanoSecond();
    // The queue is null before initCheckHandler and after exitCheckHandler; requests arriving then
    // are refused.
    if (g_pVornCheckQueue == nullptr || addToCheckQueue(trans) != 0) {
        VORN_LOG_ERR("Add operation to Vorn Check queue failed.");
        trans->msg = nullptr;
        delete trans;
        return -1;
    }
    return 0;
}

namespace {
ThreadProcessor *checkProcessorAt(u16 index)
{
    CheckProcessor *p = g_vornCheckProcessor[index];
    return p == nullptr ? nullptr : &p->base;
}
}  // namespace

// Suspends the check processors but not the check thread, which goes on reading requests and
// queueing them for the processors until wakeupAllCheckProcessor lets them continue.
s32 hangAllCheckProcessor()
{
    return controlEachProcessor(kCheckProcessorNum, checkProcessorAt, true,
                                {"VORN_CHECK: begin suspend processor(%d).", "VORN_CHECK: suspend processor(%d) failed.",
                                 "VORN_WRITE_CTRL: suspend processor(%d) success."});
}

s32 wakeupAllCheckProcessor()
{
    return controlEachProcessor(kCheckProcessorNum, checkProcessorAt, false,
                                {"VORN_CHECK: begin resume processor %d.", "VORN_CHECK: resume processor %d fail.",
                                 "VORN_CHECK: resume processor %d success."});
}

// Counts proposals for databases with write cache and ignores the others. reduceCurTotalReqNum
// applies the same test, so the two balance as long as the answer for a database stays the same
// between them.
void addCurTotalReqNum(s32 dbId, u64 serialNum)
{
    if (!isBusinessDbSupportWriteCache(dbId)) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_vornCurReqNum_lock);
    g_vornCurReqNum++;
    VORN_LOG_DBG("VORN_REQ_CTRL: after dbId %d add cur req num %u sn %lu.", dbId, g_vornCurReqNum, serialNum);
}

void reduceCurTotalReqNum(s32 dbId, u64 serialNum)
{
    if (!isBusinessDbSupportWriteCache(dbId)) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_vornCurReqNum_lock);
    // clearCurTotalReqNum may have reset the count while requests were still out. Without this
    // test their reductions would wrap the 16-bit count from 0 to 65535.
    if (g_vornCurReqNum > 0) {
        g_vornCurReqNum--;
    }
    VORN_LOG_DBG("VORN_REQ_CTRL: after dbId %d reduce cur req num %u sn %lu.", dbId, g_vornCurReqNum, serialNum);
}

void clearCurTotalReqNum()
{
    std::lock_guard<std::mutex> guard(g_vornCurReqNum_lock);
    g_vornCurReqNum = 0;
}

u16 getCurTotalReqNum()
{
    std::lock_guard<std::mutex> guard(g_vornCurReqNum_lock);
    return g_vornCurReqNum;
}

namespace {

// Why this view cannot be rebuilt now for a cause of its own, or 0: it is
// gone or no view, names no serving parent, or is stopped. Such a flush is
// refused to its client alone; the server's copies are not at fault.
s32 viewOwnFlushFault(s32 dbId)
{
    if (vornServFacts().role() != VORN_MASTER_ROLE) {
        return 0;  // a flush does nothing off the master
    }
    DbInstInfo view {};
    {
        // The entry is copied under the shared lock, because it may change once the lock is
        // released. The tests below use the copy, and the parent is looked up with the lock no
        // longer held.
        std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
        const DbInstInfo *listed = findListedDbInstById(dbId);
        if (listed == nullptr) {
            return VORN_ERR_DB_NOT_EXIST;
        }
        view = *listed;
    }
    if (view.storeType != DB_STORE_VIEW) {
        return VORN_ERR_NOT_VIEW_DB;
    }
    DbInstInfo parent {};
    // An empty name, a parent that is not found and a parent that is not a disk database all give
    // the same code.
    if (view.parentDbName[0] == '\0' || dumpVornInstByDbName(view.parentDbName, &parent) != 0 ||
        parent.storeType != DB_STORE_DISK) {
        return VORN_ERR_PARENT_DB_NOT_EXIST;
    }
    if (view.instState == DB_INST_INIT || view.poolReady[PROC_MODE_MEMORY] != 1) {
        return VORN_ERR_DB_BUSY;
    }
    return 0;
}

}  // namespace

// Looks for a cause in the view itself before the flush, and again if the flush fails. A failure
// explained that way is returned to the client and changes nothing else; one without such a cause
// takes the server out of service.
s32 flushViewDbAfterCheck(s32 dbId)
{
    s32 own = viewOwnFlushFault(dbId);
    s32 ret = own == 0 ? flushDbInst(dbId) : own;
    if (ret != 0 && own == 0) {
        own = viewOwnFlushFault(dbId);  // a stop may have come meanwhile
    }
    if (own != 0) {
        VORN_LOG_WARN("flush view db(%d) refused(%d), the view cannot be rebuilt now.", dbId, own);
        return own;
    }
    if (ret != 0) {
        // A serving view of a serving parent failed to reload: this copy
        // leaves service until it is configured again.
        VORN_LOG_ERR("flush view db fail,dbid=%d ret=%d.", dbId, ret);
        vornServMonRestEpoch();
        setVornServState(VORN_READY_STATE);
        return -1;
    }
    // The hash table is updated after the reload has succeeded, as it must match the new content.
    // Failures from here on return -1 but leave the server state as it is.
    char name[32] = {};
    ret = vornInstLookup().dbNameById(dbId, name, sizeof(name));
    if (ret != 0) {
        VORN_LOG_ERR("flush view db,get dbName fail,dbid=%d ret=%d.", dbId, ret);
        return -1;
    }
    if (updateViewDbHashTable(dbId, name) != 0) {
        VORN_LOG_ERR("flush view db,update hashtable fail,dbid=%d.", dbId);
        return -1;
    }
    VORN_LOG_INFO("flush view db sucess, dbid=%d dbName=%s.", dbId, name);
    return 0;
}

s32 initCheckHandler()
{
    // The conflict thread may start before the check queue exists, because its own queue is filled
    // by the check processors, which are started last.
    g_pVornProcConflictQueue = CLUSTER_QUEUE_Create_Sub(VORN_CONFLICT_QUEUE_LEN, VORN_SERV_LOG_PID);
    s_conflictThreadExit = false;
    // Cleared before the thread is created, so that this store cannot overwrite the true of a
    // thread that ends early. If creation fails no thread will set the flag, and it is set back by
    // hand.
    s_conflictThreadDone = false;
    if (g_pVornProcConflictQueue == nullptr || ZULT_CreateThread(vornSrvProcConflictThread, nullptr, nullptr) != 0) {
        s_conflictThreadDone = true;
        VORN_LOG_ERR("VORN serv init conflict proc handler list fail.");
        // Cleaned up by hand, since exitCheckHandler posts to and destroys a semaphore that is
        // initialised further down.
        CLUSTER_QUEUE_Destroy_Sub(g_pVornProcConflictQueue, nullptr, VORN_SERV_LOG_PID);
        g_pVornProcConflictQueue = nullptr;
        return -1;
    }
    (void)initDBCheckUnitList();
    g_pVornCheckQueue = CLUSTER_QUEUE_Create_Sub(VORN_CHECK_QUEUE_LEN, VORN_SERV_LOG_PID);
    sem_init(&g_vornServCheckSem, 0, 0);
    s_checkThreadExit = false;
    s_checkThreadDone = false;
    g_vornSetSerialNum = 0;
    g_vornCurReqNum = 0;
    if (g_pVornCheckQueue == nullptr || ZULT_CreateThread(checkOpsProcThread, nullptr, nullptr) != 0) {
        s_checkThreadDone = true;
        VORN_LOG_ERR("init check ops thread fail.");
        // The semaphore is ready by now, so the full exit can be used. The flag just set back lets
        // it pass the wait for a check thread that does not exist.
        exitCheckHandler();
        return -1;
    }
    if (initCheckProcessorManager() != 0) {
        VORN_LOG_ERR("init check thread fail.");
        exitCheckHandler();
        return -1;
    }
    return 0;
}

void exitCheckHandler()
{
    // Threads first: nothing is freed under a running thread.
    s_checkThreadExit = true;
    // The check thread may be blocked on an empty queue; this post wakes it so that it sees the
    // flag.
    sem_post(&g_vornServCheckSem);
    waitFor(s_checkThreadDone);
    s_conflictThreadExit = true;
    // Can take up to one conflict interval, as the thread sees the flag after its sleep. Until
    // then it may still add to the check queue and post the semaphore, so both are destroyed
    // further down.
    waitFor(s_conflictThreadDone);
    // Comes after the check thread, which notifies the processors, and before the conflict queue
    // goes, because a processor finishing its work may still add to it.
    destroyCheckProcessors();
    CLUSTER_QUEUE_Destroy_Sub(g_pVornCheckQueue, freeQueuedTrans, VORN_SERV_LOG_PID);
    // With the pointer cleared, addRequestIntoCheckQueue refuses new requests instead of adding to
    // a destroyed queue.
    g_pVornCheckQueue = nullptr;
    CLUSTER_QUEUE_Destroy_Sub(g_pVornProcConflictQueue, freeQueuedTrans, VORN_SERV_LOG_PID);
    g_pVornProcConflictQueue = nullptr;
    sem_destroy(&g_vornServCheckSem);
    (void)destoryDBCheckUnitList();
}
