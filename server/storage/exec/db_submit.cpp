// Requests handed to the executor: a decided or direct request is built here
// with what its submitter registered once (its completion, the processor mode
// its admission counted it in, the service schema version), then submitted.
#include "server/storage/exec/db_submit.h"

#include "platform/clock.h"
#include "server/core/subsys_ops.h"
#include "server/proto/vorn_log.h"
#include "server/storage/exec/db_executor.h"

namespace {

// How long a decided value waits between tries when its queue is full.
constexpr u32 kFullQueueRetryMs = 5;

}  // namespace

const VornDbReqOwner &dbReqOwner() { return VornSubsysTable<VornDbReqOwner>::installed(); }
u32 installDbReqOwner(const VornDbReqOwner &owner) { return VornSubsysTable<VornDbReqOwner>::install(owner); }

s32 insertDBReqToInstanceQueue(u32 dbId, DbDiskReq *req, u32 processorMode, u32 reqType)
{
    req->processorMode = static_cast<u16>(processorMode);
    req->reqType = reqType;
    // Only the submitter knows the service schema version: a metadata-database
    // write at that version is the schema's upgrade.
    req->atSchemaVersion = req->dbId == 0 && req->version == dbReqOwner().serviceSchemaVersion();
    s32 ret = submitDbReq(static_cast<s32>(dbId), req);
    return ret == VORN_DB_REQ_QUEUE_FULL ? VORN_REQ_QUEUE_FULL : ret;
}

s32 insertDBReqToQueue(u32 dbId, u64 serialNum, u64 version, ARCHIVE_OBJ_S *reqArchive,
                       ARCHIVE_OBJ_S *admissionArchive, void *msg, s32 msgLength, u32 reqType, s32 createdStoreType,
                       const PaxosResolution *resolution)
{
    const VornDbReqOwner &owner = dbReqOwner();
    DbDiskReq *req = createDbDiskReq();
    if (req == nullptr) {
        VORN_LOG_ERR("VORN server create db disk request fail.");
        return -1;
    }
    req->version = version;
    req->dbId = static_cast<s32>(dbId);
    req->createdStoreType = createdStoreType;
    req->serialNum = serialNum;
    req->reqType = reqType;
    req->reqArchive = reqArchive;
    req->admissionArchive = admissionArchive;
    req->msg = msg;
    req->msgLength = msgLength;
    req->doneCallback = owner.done;
    if (resolution != nullptr) {
        req->arrivalTime = resolution->arrivalTime;
        req->checkStartTime = resolution->checkStartTime;
        req->proposalTime = resolution->proposalTime;
        req->decisionTime = resolution->decisionTime;
    }
    req->processorMode = owner.processorModeOf(req->dbId);
    VORN_LOG_DBG("Submit request to db req queue. dbId:%d reqType:%u processorMode:%u", req->dbId, reqType,
                 req->processorMode);
    s32 ret = insertDBReqToInstanceQueue(dbId, req, req->processorMode, reqType);
    // A decided value is never dropped for a full queue: its processor is
    // already woken and drains the queue, so it fits after a while.
    while (ret == VORN_REQ_QUEUE_FULL && resolution != nullptr) {
        ZULT_msleep(kFullQueueRetryMs);
        ret = insertDBReqToInstanceQueue(dbId, req, req->processorMode, reqType);
    }
    if (ret != 0) {
        req->reqArchive = nullptr;
        req->admissionArchive = nullptr;
        freeDbDiskReq(req);
        return ret;
    }
    return 0;
}

s32 insertDiskCopyReq(s32 dbId, u64 serial, u64 version, u16 mode, ARCHIVE_OBJ_S *archive)
{
    DbDiskReq *req = createDbDiskReq();
    if (req == nullptr) {
        return -1;
    }
    req->version = version;
    req->dbId = dbId;
    req->serialNum = serial;
    req->reqType = VORN_REQ_WRITE;
    req->reqArchive = archive;
    req->processorMode = mode;
    req->doneCallback = dbReqOwner().diskCopyDone;
    s32 ret = insertDBReqToInstanceQueue(static_cast<u32>(dbId), req, mode, VORN_REQ_WRITE);
    if (ret != 0) {
        req->reqArchive = nullptr;
        freeDbDiskReq(req);
    }
    return ret;
}
