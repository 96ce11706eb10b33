// Requests handed to storage's executor: a decided or direct request is
// built here with what admission alone knows (its processor mode, whether it
// is the schema's own upgrade), then submitted; its done callback is this
// subsystem's completion (req_done.h).
#include "platform/clock.h"
#include "server/proto/vorn_log.h"
#include "server/request/req_done.h"
#include "server/request/request.h"
#include "server/storage/exec/db_executor.h"
#include "server/storage/instance/db_inst.h"

namespace {

// How long a decided value waits between tries when its queue is full.
constexpr u32 kFullQueueRetryMs = 5;

}  // namespace

u16 getDbProcessorMode(s32 dbId)
{
    const VornReqEnv &env = vornReqEnv();
    if (env.getDbStoreTypeByDbId(dbId) != VORN_DB_STORE_DISK) {
        return 2;
    }
    return env.getDbIsSupportCacheOfDbInst(dbId) ? 1 : 0;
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

s32 insertDBReqToInstanceQueue(u32 dbId, DbDiskReq *req, u32 processorMode, u32 reqType)
{
    req->processorMode = static_cast<u16>(processorMode);
    req->reqType = reqType;
    // Only admission knows the service schema version: a metadata-database
    // write at that version is the schema's upgrade.
    req->atSchemaVersion = req->dbId == 0 && req->version == vornReqEnv().getServiceSchemaVersion();
    s32 ret = submitDbReq(static_cast<s32>(dbId), req);
    return ret == VORN_DB_REQ_QUEUE_FULL ? VORN_REQ_QUEUE_FULL : ret;
}

s32 insertDBReqToQueue(u32 dbId, u64 serialNum, u64 version, ARCHIVE_OBJ_S *reqArchive,
                       ARCHIVE_OBJ_S *admissionArchive, void *msg, s32 msgLength, u32 reqType, s32 createdStoreType,
                       const PaxosResolution *resolution)
{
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
    req->doneCallback = handleDbRequestStep1Done;
    if (resolution != nullptr) {
        req->arrivalTime = resolution->arrivalTime;
        req->checkStartTime = resolution->checkStartTime;
        req->proposalTime = resolution->proposalTime;
        req->decisionTime = resolution->decisionTime;
    }
    req->processorMode = getDbProcessorMode(req->dbId);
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
