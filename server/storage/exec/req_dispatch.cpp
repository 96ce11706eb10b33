// Dispatch of queued requests into packages, and what happens to a package
// after it ran.
#include <new>
#include <vector>

#include "platform/clock.h"
#include "server/proto/vorn_log.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_state.h"
#include "server/storage/copies/cache_query.h"
#include "server/proto/store_type.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/req_processor.h"

namespace {

// Moves at most one package from the database's queue to the processor's own queue, so one
// dispatch pass gives every served database a turn. Until addDBRequestToManager succeeds the
// package belongs to this function, which is why the failure branch has to free it.
void packageFromQueue(ReqProcessor *processor, s32 dbId)
{
    VornReqPackage *package = takeDbPackage(processor, dbId);
    if (package == nullptr) {
        return;
    }
    if (addDBRequestToManager(package) != 0) {
        VORN_LOG_ERR("Add req back to reqQueue failed.");
        freeVornReqPackage(package);
        if (processor->reqType == VORN_REQ_WRITE) {
            vornServMonRestEpoch();
            setVornServState(VORN_READY_STATE);
        }
    }
}

}  // namespace

VornReqPackage *createVornReqPackage(u32 reqType)
{
    // The empty braces zero the package, and takeDbPackage relies on count starting at 0. With
    // nothrow a failed allocation gives null instead of an exception.
    auto *package = new (std::nothrow) VornReqPackage{};
    if (package == nullptr) {
        VORN_LOG_ERR("Malloc memory for req package failed.");
        return nullptr;
    }
    package->reqType = reqType;
    package->dbId = -1;
    return package;
}

VornReqPackage *takeDbPackage(ReqProcessor *processor, s32 dbId)
{
    VornReqPackage *package = createVornReqPackage(processor->reqType);
    if (package == nullptr) {
        return nullptr;  // the requests stay queued for the next pass
    }
    package->processorMode = processor->processorMode;
    package->processorIndex = processor->index;
    // Writes are gathered so that up to VORN_PACKAGE_MAX of them run as one package, while a read
    // travels alone.
    u32 limit = processor->reqType == VORN_REQ_WRITE ? VORN_PACKAGE_MAX : 1;
    while (package->count < limit) {
        auto *req = static_cast<DbDiskReq *>(fetchDbReqFromInstanceQueue(dbId, processor->reqType, processor->processorMode));
        if (req == nullptr) {
            break;
        }
        package->dbId = req->dbId;
        package->reqs[package->count++] = req;
    }
    // Nothing was queued, so the package holds no requests and a plain delete is enough. Callers
    // take null as "nothing to do".
    if (package->count == 0) {
        delete package;
        return nullptr;
    }
    if (processor->reqType == VORN_REQ_WRITE) {
        refreshDbQueueState(dbId, processor->processorMode);
    }
    VORN_LOG_DBG("package req number is (%u).", package->count);
    return package;
}

std::vector<s32> dbsOfProcessor(const ReqProcessor *processor)
{
    std::vector<s32> mine;
    // Database 0 is tested apart from the registry walk, which skips it, so it comes first and is
    // not listed twice. With 0 % 3 = 0 it falls to the first processor of each group of three, for
    // example index 6 for writes of mode 1.
    if (getReqprocessorId(0, processor->reqType, processor->processorMode) == processor->index &&
        getCfgDbRunStatus() == 0) {
        mine.push_back(0);
    }
    // A write-cache database whose run is paused waits.
    (void)forEachDbInstRead([&](const DbInstInfo &info) {
        if (info.dbId != 0 && info.runStatus != 1 &&
            getReqprocessorId(static_cast<u32>(info.dbId), processor->reqType, processor->processorMode) ==
                processor->index) {
            mine.push_back(info.dbId);
        }
        return 0;
    });
    return mine;
}

void startDispatchDbRequest(ReqProcessor *processor)
{
    // Packaged outside the registry's lock.
    for (s32 dbId : dbsOfProcessor(processor)) {
        packageFromQueue(processor, dbId);
    }
}

// Settles each request's result from the package's. If the package returned 0 and its requests
// carry ownFailure 0 and 5, their results are 0 and 5. If it returned -1, both get -1 and
// ownFailure is cleared.
void setVornReqPackageResult(VornReqPackage *package, s32 result)
{
    u64 now = ZULT_GetNanoSecond();
    for (u16 i = 0; i < package->count; i++) {
        DbDiskReq *req = package->reqs[i];
        // A package that committed may still hold a request that failed
        // alone; when the package failed, nothing of it stands.
        if (result != 0) {
            req->ownFailure = 0;
        }
        s32 own = result == 0 ? req->ownFailure : result;
        updateProcessorResult(package->processorIndex, own);
        req->doneTime = now;
        // The limit is 4 seconds in nanoseconds. An arrivalTime of 0 is left out, as the
        // subtraction would then yield the whole clock value and look slow.
        if (req->arrivalTime != 0 && now - req->arrivalTime > 4000000000ULL) {
            // The five stages follow one another without gaps, so they add up to doneTime minus
            // arrivalTime.
            VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                           "VORN_SLOW:vorn_cost:mode:%d(0-disk) db:%d checkbegin:%luns check:%luns psxos:%luns "
                           "package:%luns sqlite:%luns",
                           req->processorMode, req->dbId, req->checkStartTime - req->arrivalTime,
                           req->proposalTime - req->checkStartTime, req->decisionTime - req->proposalTime,
                           req->execStartTime - req->decisionTime, req->doneTime - req->execStartTime);
        }
        req->result = own;
    }
}

// Runs only after a write package returned 0. Mode 0 refreshes the disk version and mode 1 the
// cache version; other modes refresh neither.
void updateVornReqPackageSnapshot(VornReqPackage *package)
{
    for (u16 i = 0; i < package->count; i++) {
        DbDiskReq *req = package->reqs[i];
        if (req->dbId == 0 && req->createdStoreType == VORN_INST_STORE_MEMORY) {
            VORN_LOG_DBG("The databse DD update snap verison OK.");
            continue;
        }
        if (package->processorMode == 0) {
            (void)updateDbRealDiskSnapshortVersion(req->dbId);
        } else if (package->processorMode == 1) {
            (void)updateDbRealCacheSnapshortVersion(req->dbId);
        }
    }
}

void callbackVornReqPackage(VornReqPackage *package)
{
    for (u16 i = 0; i < package->count; i++) {
        DbDiskReq *req = package->reqs[i];
        if (req->doneCallback != nullptr) {
            // The flag lives inside the package, so the package must outlive the callback. A
            // request whose flag is set is no longer freed with the package.
            req->handedOnFlag = &package->handedOn[i];
            req->doneCallback(req);
        }
    }
}

// Releases a package after its callbacks, leaving out the requests that were handed on.
void destoryVornReqPackage(VornReqPackage *package)
{
    if (package == nullptr) {
        return;
    }
    for (u16 i = 0; i < package->count; i++) {
        if (!package->handedOn[i]) {
            freeDbDiskReq(package->reqs[i]);
        }
    }
    delete package;
}

// For a package that could not be queued: no callback has run, so no request can have been handed
// on and every one is released here.
void freeVornReqPackage(VornReqPackage *package)
{
    if (package == nullptr) {
        return;
    }
    for (u16 i = 0; i < package->count; i++) {
        destoryDbDiskReq(package->reqs[i]);
    }
    delete package;
}
