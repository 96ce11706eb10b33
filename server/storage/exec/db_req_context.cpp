// Operation contexts and database requests. A context holds a pooled
// connection of its database and mode for as long as it lives; the staging
// of its statements ends with it.
#include <new>

#include "outside/nodefabric/rpm.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/exec/db_req.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/storage_log.h"

DbProcReqContext *createDbProcReqContext(u32 dbId, u32 processorMode)
{
    // The braces zero the plain fields, so conn, resultArchive and sqlResult start empty.
    auto *context = new (std::nothrow) DbProcReqContext{};
    if (context == nullptr) {
        return nullptr;
    }
    context->dbId = static_cast<s32>(dbId);
    context->processorMode = static_cast<u16>(processorMode);
    // The id arrives unsigned: 0xFFFFFFFF becomes -1 here, which gives a context without a
    // connection.
    if (context->dbId != -1) {
        context->conn = getDbConnOfDbInstance(context->dbId, processorMode);
        if (context->conn == nullptr) {
            VORN_LOG_WARN("create db proc req context fail, get db conn of db instance(%d) fail.", context->dbId);
            delete context;
            return nullptr;
        }
    }
    return context;
}

s32 destoryDbProcReqContext(DbProcReqContext *context)
{
    if (context == nullptr) {
        VORN_LOG_ERR("reqContext is null. no need destory");
        return -1;
    }
    // With id -1 a connection set by the caller is not put into a pool and its SQL context is not
    // dropped, so that caller does both jobs itself.
    if (context->conn != nullptr && context->dbId != -1) {
        // The SQL context goes first. Once the connection is back in the pool another thread may
        // take it, and its entry in the map has the same key.
        dropDiskOpSqlContext(context->conn);
        addDbConnToDbInst(context->dbId, context->conn, context->processorMode);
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

// Leaves msg alone. A caller that wants to keep its archives sets both fields to null first, as
// the failed insertions do.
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
    // The message is freed first because freeDbDiskReq deletes the request that points to it.
    if (req->msg != nullptr) {
        freeRemoteProcessMsg(req->msg);
    }
    freeDbDiskReq(req);
}
