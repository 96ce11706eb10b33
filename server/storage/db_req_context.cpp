// Request contexts and database requests.
#include <string.h>

#include <new>

#include "server/proto/vorn_log.h"
#include "server/request/request.h"

// Builds and releases the contexts and request objects that database work runs with. A database
// not stored on disk gets mode 2, a disk database with cache support mode 1, and any other mode 0.
// A context borrows a connection for its mode through vornReqEnv and gives it back when destroyed.
u16 getDbProcessorMode(s32 dbId)
{
    const VornReqEnv &env = vornReqEnv();
    if (env.getDbStoreTypeByDbId(dbId) != VORN_DB_STORE_DISK) {
        return 2;
    }
    return env.getDbIsSupportCacheOfDbInst(dbId) ? 1 : 0;
}

// The id arrives unsigned and is cast back, so 4294967294 becomes the in-memory id -2. An id of -1
// makes a context without a connection.
DbProcReqContext *createDbProcReqContext(u32 dbId, u32 processorMode)
{
    auto *context = new (std::nothrow) DbProcReqContext{};
    if (context == nullptr) {
        return nullptr;
    }
    context->dbId = static_cast<s32>(dbId);
    context->processorMode = static_cast<u16>(processorMode);
    if (context->dbId != -1) {
        context->conn = vornReqEnv().getDbConnOfDbInstance(context->dbId, processorMode);
        if (context->conn == nullptr) {
            VORN_LOG_WARN("create db proc req context fail, get db conn of db instance(%d) fail.", context->dbId);
            delete context;
            return nullptr;
        }
    }
    return context;
}

DbProcReqContext *createDbProcReqContextByDbid(s32 dbId)
{
    return createDbProcReqContext(static_cast<u32>(dbId), getDbProcessorMode(dbId));
}

s32 destoryDbProcReqContext(DbProcReqContext *context)
{
    if (context == nullptr) {
        VORN_LOG_ERR("reqContext is null. no need destory");
        return -1;
    }
    if (context->conn != nullptr && context->dbId != -1) {
        // Uses the mode stored at creation, so the connection returns to the pool it came from.
        vornReqEnv().addDbConnToDbInst(context->dbId, context->conn, context->processorMode);
    } else {
        VORN_LOG_DBG("db handle is invalid when destroy db proc request context.");
    }
    delete context;
    return 0;
}

DbDiskReq *createDbDiskReq()
{
    auto *req = new (std::nothrow) DbDiskReq{};
    if (req == nullptr) {
        VORN_LOG_ERR("create vorn request failed. ");
    }
    return req;
}

// Frees both archives but leaves msg alone; destoryDbDiskReq releases the message too.
void freeDbDiskReq(DbDiskReq *req)
{
    if (req == nullptr) {
        return;
    }
    freeArchiveObj(req->reqArchive);
    freeArchiveObj(req->admissionArchive);
    delete req;
}

void destoryDbDiskReq(DbDiskReq *req)
{
    if (req == nullptr) {
        return;
    }
    if (req->msg != nullptr) {
        vornReqEnv().freeMsg(req->msg);
    }
    freeDbDiskReq(req);
}
