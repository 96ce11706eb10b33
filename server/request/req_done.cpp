// Completion of requests after their package ran: check-index update,
// publication, the client's answer and the hand-on to the disk copy.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_state.h"
#include "server/publish/pub_queue.h"
#include "server/request/applied_seri.h"
#include "server/request/check_engine.h"
#include "server/request/req_done.h"
#include "server/request/request.h"
#include "server/storage/exec/db_exec.h"
#include "server/storage/exec/db_executor.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/request_opcodes.h"

namespace {

// Consecutive failed disk copies; written by every mode 0 write processor.
std::atomic<u8> s_diskWriteFailCount{0};
std::atomic<u32> s_abnormalWaitMs{10000};
// Times the server was put abnormal: the state itself lasts only a while.
std::atomic<u32> s_abnormalEntries{0};

// One abnormal period at a time; a later failure meanwhile only counts.
// The period (armed) and the state it sets are changed together under the
// lock: a failure that finds the server abnormal always has a timer still to
// come that ends the period. Arming and closing exclude each other too: once
// the processors are being released no new period starts.
std::mutex s_timerLock;
bool s_timerClosed = false;
bool s_abnormalTimerArmed = false;
// Timer threads not yet finished: they wake the processors after the period
// ended, so the processors stay until every one is done.
std::atomic<u32> s_abnormalTimerThreads{0};

void *abnormalTimer(void *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(s_abnormalWaitMs.load()));
    {
        std::lock_guard<std::mutex> guard(s_timerLock);
        VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... ,FailCount = %u , Set VORN_READY_STATE  ",
                      s_diskWriteFailCount.load());
        setVornServState(VORN_READY_STATE);
        s_abnormalTimerArmed = false;
    }
    // Processors that found the server abnormal returned with their queues
    // full: wake every one of them. A failure they meet now starts a new
    // period of its own.
    wakeupAllDbProcessorWork();
    s_abnormalTimerThreads--;
    return nullptr;
}

void enterAbnormalForAWhile()
{
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(s_timerLock);
        setVornServState(VORN_ABNORMAL_STATE);
        s_abnormalEntries++;
        if (s_timerClosed || s_abnormalTimerArmed) {
            return;
        }
        s_abnormalTimerArmed = true;
        s_abnormalTimerThreads++;
        if (ZULT_CreateThread(abnormalTimer, nullptr, nullptr) != 0) {
            s_abnormalTimerArmed = false;
            s_abnormalTimerThreads--;
            setVornServState(VORN_READY_STATE);
            failed = true;
        }
    }
    if (failed) {
        wakeupAllDbProcessorWork();
    }
}

// Database 0 in cache mode is answered, and its check index updated, by its
// disk copy.
bool isNeedUpdateReqCheck(const DbDiskReq *req) { return !(req->dbId == 0 && req->processorMode != 0); }
bool isNeedReplyOkMsg(const DbDiskReq *req) { return !(req->dbId == 0 && req->processorMode != 0); }

void replyError(DbDiskReq *req, s32 code)
{
    if (req->msg != nullptr) {
        (void)vornReqEnv().servReplyErrorMsg(req->msg, code);
        req->msg = nullptr;
    }
}

// The code a write that failed is answered with: a refusal of the server's
// own rules keeps its code, any other failure is answered 1.
s32 writeFailureCode(const DbDiskReq *req)
{
    return req->ownFailure != 0 && isDeterministicRefusal(req->ownFailure) ? req->ownFailure : 1;
}

void replyOk(DbDiskReq *req)
{
    if (req->msg != nullptr) {
        (void)vornReqEnv().servReplyOkMsg(req->msg);
        req->msg = nullptr;
    }
}

// The claims of a finished write: applied after success, released when the
// request failed alone, dropped (server out of service) when its package
// failed.
void finishReqCheck(DbDiskReq *req, s32 dbId)
{
    if (req->result == 0) {
        (void)vornServUpdateReqCheck(0, dbId, req->serialNum);
    } else if (req->ownFailure != 0) {
        vornServReleaseReqCheck(dbId, req->serialNum);
    } else {
        (void)vornServUpdateReqCheck(req->result, dbId, req->serialNum);
    }
}

void handOnToDisk(DbDiskReq *req)
{
    const VornReqEnv &env = vornReqEnv();
    if (req->createdStoreType != VORN_INST_STORE_MEMORY && env.processResolutionGapOfCache(req->dbId, req->version, req->serialNum, 0) != 0) {
        return;  // released with its package
    }
    req->doneCallback = handleDbRequestStep2Done;
    req->processorMode = 0;
    req->ownFailure = 0;
    VORN_LOG_DBG("Submit request to db req queue. dbId:%d reqType:%d processorMode:%d", req->dbId, req->reqType, 0);
    // Handed on before it is queued: a disk processor may take it, and
    // release it, at once; nothing of it is read after the add.
    s32 dbId = req->dbId;
    bool *slot = req->handedOnFlag;
    req->handedOnFlag = nullptr;
    if (slot != nullptr) {
        *slot = true;
    }
    if (insertDBReqToInstanceQueue(static_cast<u32>(dbId), req, 0, VORN_REQ_WRITE) != 0) {
        if (slot != nullptr) {
            *slot = false;
        }
        req->handedOnFlag = slot;
        req->doneCallback = handleDbRequestStep1Done;
        return;
    }
    (void)setDbSnapshotVersionOfDiskQueue(dbId);
}

// Every copy learns the serial id of a write it applied, whoever admitted it.
void learnAppliedSeriId(const DbDiskReq *req)
{
    VornSeriId id{};
    if (req->result == 0 && seriIdOfSetRequest(req->reqArchive, &id)) {
        noteAppliedSeriId(req->dbId, id);
    }
}

// A repeated copy of a write that reached a new master before that master
// applied the first copy is admitted and decided as well, and fails alone on
// the rows the first wrote: its client is owed the first copy's outcome.
bool isRepeatOfAppliedWrite(const DbDiskReq *req)
{
    VornSeriId id{};
    return req->ownFailure != 0 && seriIdOfSetRequest(req->reqArchive, &id) && isSeriIdApplied(req->dbId, id);
}

void handleScanDbRequestDone(DbDiskReq *req)
{
    const VornReqEnv &env = vornReqEnv();
    if (req->result == 0 && req->resultArchive == nullptr) {
        // A read that ran without producing an answer (a scan without its
        // exec record): its client is still answered.
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "vorn server read operation gave no result, dbid=%d", req->dbId);
        (void)env.servReplyErrorMsg(req->msg, VORN_ERR);
        req->msg = nullptr;
    } else if (req->result == 0) {
        if (env.postAckToSrcNode(req->msg, req->resultArchive) != 0) {
            VORN_LOG_ERR("VORN server reply db request result to VORN client fail, post ack to client fail.");
        }
        req->msg = nullptr;
    } else {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "vorn server handle read operation fail,ret=%d", req->result);
        if (env.servReplyErrorMsg(req->msg, req->result) != 0) {
            VORN_LOG_ERR("not only vorn server handle read operation fail, but also reply error to client fail.");
        }
        req->msg = nullptr;
    }
    freeArchiveObj(req->resultArchive);
    req->resultArchive = nullptr;
}

void handleWriteDbRequestDone(DbDiskReq *req)
{
    const VornReqEnv &env = vornReqEnv();
    learnAppliedSeriId(req);
    bool updateHere = isNeedUpdateReqCheck(req);
    if (updateHere) {
        finishReqCheck(req, req->dbId);
    }
    if (req->result != 0) {
        if (!updateHere) {  // database 0 in mode 1: a failure updates the index once, here
            finishReqCheck(req, 0);
        }
        if (isRepeatOfAppliedWrite(req)) {
            VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN db(%d): a repeated write failed alone after its first copy was "
                           "applied, answered done.", req->dbId);
            replyOk(req);
        } else {
            replyError(req, writeFailureCode(req));
        }
        VORN_LOG_WARN("SQLite return code(%d), need to handle.", req->result);
        // A request that failed alone still moved the version: the disk copy
        // must meet the same failure.
        if (req->ownFailure != 0 && env.isNeedWriteDisk(req->dbId, req->processorMode)) {
            handOnToDisk(req);
        }
        return;
    }
    if (vornputcontextToPubQueue(static_cast<u32>(req->dbId), req->version, req->msg, static_cast<u32>(req->msgLength)) != 0) {
        VORN_LOG_WARN("vorn server write disk ok, but publish data fail.");
    }
    bool needDisk = env.isNeedWriteDisk(req->dbId, req->processorMode);
    if (isNeedReplyOkMsg(req)) {
        replyOk(req);
    } else if (!needDisk) {
        // Database 0 in mode 1 whose disk copy is not needed: nothing later
        // answers it, so it is answered and applied now.
        finishReqCheck(req, 0);
        replyOk(req);
    }
    if (needDisk) {
        handOnToDisk(req);
    }
}

void handleRedoWriteDbRequestDone(DbDiskReq *req)
{
    learnAppliedSeriId(req);
    bool needDisk = vornReqEnv().isNeedWriteDisk(req->dbId, req->processorMode);
    if (req->result != 0 && req->ownFailure == 0) {
        VORN_LOG_WARN("SQLite return code(%d), need to handle.", req->result);
        return;  // released with its package
    }
    if (needDisk) {
        handOnToDisk(req);
    }
}

}  // namespace

void handleDbRequestStep1Done(DbDiskReq *req)
{
    // A write may be handed on to the disk copy below: read nothing of it
    // afterwards.
    s32 dbId = req->dbId;
    u32 reqType = req->reqType;
    if (req->msg != nullptr) {
        if (req->reqType == VORN_REQ_READ) {
            handleScanDbRequestDone(req);
        } else if (req->reqType == VORN_REQ_WRITE) {
            handleWriteDbRequestDone(req);
        } else {
            replyError(req, -1);
            VORN_LOG_ERR("VORN db req type is invalid.");
        }
        VORN_LOG_DBG("VORN db(%d) req(%u) callback ok.", dbId, reqType);
    } else if (req->reqType == VORN_REQ_WRITE) {
        handleRedoWriteDbRequestDone(req);
    }
}

void handleDbRequestStep2Done(DbDiskReq *req)
{
    if (req->dbId == 0) {
        finishReqCheck(req, 0);
    }
    if (req->reqType != VORN_REQ_WRITE) {
        VORN_LOG_ERR("VORN db req type is invalid.");
        return;
    }
    // A request that failed alone met the same statement error as on the
    // first copy: the copies agree, and the disk is sound.
    if (req->result == 0 || req->ownFailure != 0) {
        if (req->dbId == 0) {
            if (req->result == 0) {
                replyOk(req);
            } else {
                replyError(req, writeFailureCode(req));
            }
        }
        VORN_LOG_DBG("SQLite return ok.");
        s_diskWriteFailCount = 0;
    } else if (req->dbId == 0) {
        replyError(req, req->result);
    } else {
        VORN_LOG_WARN("SQLite return code(%d), need to handle.", req->result);
        u8 count = ++s_diskWriteFailCount;
        VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... , FailCount = %u", count);
        vornServMonRestEpoch();
        if (count <= 2) {
            VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... ,FailCount = %u , Set VORN_READY_STATE  ", count);
            setVornServState(VORN_READY_STATE);
        } else {
            VORN_LOG_INFO("VORN :Sqlite Write Data Fail..... ,FailCount = %u , Set VORN_ABNORMAL_STATE    ", count);
            enterAbnormalForAWhile();
        }
    }
    freeArchiveObj(req->admissionArchive);
    req->admissionArchive = nullptr;
    // Its message, if any, was answered or is the leader's copy of a value
    // that was answered at the first step.
    if (req->msg != nullptr) {
        freeRemoteProcessMsg(req->msg);
        req->msg = nullptr;
    }
}

s32 initDBProcessorManager()
{
    openVornAbnormalTimer();
    return initDbExecutor();
}

void exitDBProcessorManager()
{
    // A running abnormal period ends first (its timer wakes the processors),
    // and none starts afterwards.
    closeVornAbnormalTimer();
    exitDbExecutor();
}

void openVornAbnormalTimer()
{
    std::lock_guard<std::mutex> guard(s_timerLock);
    s_timerClosed = false;
}

void closeVornAbnormalTimer()
{
    {
        std::lock_guard<std::mutex> guard(s_timerLock);
        s_timerClosed = true;
    }
    waitVornAbnormalTimerDone();
}

void waitVornAbnormalTimerDone()
{
    while (s_abnormalTimerThreads.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

u8 incVornDiskWriteFailCount() { return ++s_diskWriteFailCount; }
u8 getVornDiskWriteFailCount() { return s_diskWriteFailCount.load(); }
void resetVornDiskWriteFailCount() { s_diskWriteFailCount = 0; }
void setVornAbnormalWaitMs(u32 ms) { s_abnormalWaitMs = ms; }
u32 getVornAbnormalEntryCount() { return s_abnormalEntries.load(); }
