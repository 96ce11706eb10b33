#include "server/storage/exec/db_exec.h"

#include "platform/clock.h"
#include "server/proto/server_tables.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_admission.h"
#include "server/proto/store_type.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/request_opcodes.h"
#include "server/storage/sql/sql_stmt_cache.h"
#include "server/storage/sql/wal_checkpointer.h"

namespace {

constexpr const char *kSavepoint = "SAVEPOINT vorn_req;";
constexpr const char *kRelease = "RELEASE vorn_req;";
constexpr const char *kRollbackTo = "ROLLBACK TO vorn_req;";

// The savepoint commands run around every request of a package: their
// statements are kept by the connection like the others a write runs.
s32 runSql(DbProcReqContext *context, const char *sql)
{
    SqlCachedStmt stmt;
    s32 rc = prepareCachedSql(context->conn, sql, &stmt);
    if (rc == SQLITE_OK) {
        rc = stmt.stmt == nullptr ? SQLITE_DONE : sqlite3_step(stmt.stmt);
        rc = rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
        (void)releaseCachedSql(&stmt);
    }
    if (rc != SQLITE_OK) {
        context->sqlResult = static_cast<u32>(rc);
    }
    return rc;
}

// The SQLite code a failed operation met: what the executor recorded, else
// the operation's own result when it is one.
s32 failureCode(const DbProcReqContext *context, s32 ret)
{
    return context->sqlResult != 0 ? static_cast<s32>(context->sqlResult) : ret;
}

// Runs one request of a write package inside its own savepoint. 0 when it
// ran (req->ownFailure tells whether it failed alone); otherwise the package
// must fail.
s32 runWriteReqInSavepoint(DbDiskReq *req, DbProcReqContext *context)
{
    context->sqlResult = 0;
    if (runSql(context, kSavepoint) != SQLITE_OK) {
        return failureCode(context, -1);
    }
    bool refused = false;
    s32 ret = parseMutiDbOper(req, context, &refused);
    if (ret == 0) {
        return runSql(context, kRelease) == SQLITE_OK ? 0 : failureCode(context, -1);
    }
    // A refusal by the server's own rules is read from the row's result, but
    // only when no statement failed: SQLite's codes share those numbers.
    bool refusedAlike = context->sqlResult == 0 && isDeterministicRefusal(ret);
    s32 code = refusedAlike ? ret : failureCode(context, ret);
    if (!refused && !refusedAlike && !isDeterministicSqlError(code)) {
        VORN_LOG_ERR("VORN server exec trancation fail when exec write request.");
        return code;
    }
    // This request alone is undone; the package goes on, and every copy
    // meets the same failure on the same values.
    context->sqlResult = 0;
    if (runSql(context, kRollbackTo) != SQLITE_OK || runSql(context, kRelease) != SQLITE_OK) {
        return failureCode(context, -1);
    }
    req->ownFailure = refused ? -1 : code;
    VORN_LOG_WARN("VORN server write req of dbid %d failed alone, ret=%d.", req->dbId, req->ownFailure);
    return 0;
}

s32 handleDbWriteReq(VornReqPackage *package, DbProcReqContext *context)
{
    if (execDbDiskOp(VORN_OP_TRANS_BEGIN, nullptr, context) != 0) {
        VORN_LOG_ERR("VORN server begin trancation fail when exec write request.dbid:%d", package->dbId);
        return -1;
    }
    auto rollback = [&](s32 ret) {
        (void)execDbDiskOp(VORN_OP_TRANS_ROLLBACK, nullptr, context);
        return ret;
    };
    for (u16 i = 0; i < package->count; i++) {
        DbDiskReq *req = package->reqs[i];
        req->execStartTime = ZULT_GetNanoSecond();
        req->ownFailure = 0;
        context->dbId = req->dbId;
        if (i == 0 && checkSnapshotVersionOfReq(req, package->processorMode) != 0) {
            VORN_LOG_WARN("check snapshotversion fail when handle db write db req,index(%u) processorMode(%u).",
                          package->processorIndex, package->processorMode);
            return rollback(-1);
        }
        s32 ret = runWriteReqInSavepoint(req, context);
        if (ret != 0) {
            return rollback(ret);
        }
        if (getDbStoreTypeByDbId(req->dbId) == DB_STORE_DISK && req->createdStoreType != VORN_INST_STORE_MEMORY &&
            execDbDiskOp(VORN_OP_WRITE_SNAPSHOT_VERSION, nullptr, context) != 0) {
            VORN_LOG_ERR("VORN server update snapshot version fail when exec write request.");
            return rollback(-1);
        }
    }
    if (execDbDiskOp(VORN_OP_TRANS_COMMIT, nullptr, context) != 0) {
        VORN_LOG_ERR("VORN server commit trancation fail when exec write request.");
        return rollback(-1);
    }
    return 0;
}

}  // namespace

bool isDeterministicSqlError(s32 code)
{
    if (code <= 0) {
        return false;
    }
    switch (code & 0xff) {
        case SQLITE_ERROR:       // no such table or column, SQL error in the statement
        case SQLITE_CONSTRAINT:  // unique, not null, check, foreign key
        case SQLITE_MISMATCH:    // data type mismatch
        case SQLITE_TOOBIG:      // string or blob too big
        case SQLITE_RANGE:       // bind index out of range
            return true;
        default:
            return false;
    }
}

bool isDeterministicRefusal(s32 ret) { return ret == VORN_ERR_REQ_REFUSED || ret == VORN_ERR_DB_MAX; }

s32 checkSnapshotVersionOfReq(const DbDiskReq *req, u16 mode)
{
    s32 dbId = req->dbId;
    u64 version = req->version;
    u64 real = 0;
    s32 paxosId = -1;
    s32 ret = 0;
    if (mode == 0) {
        if (getPaxosIdByDbId(dbId, &paxosId) != 0) {
            VORN_LOG_ERR("get paxosId fail,dbId(%d).", dbId);
            return -1;
        }
        ret = getDbRealDiskSnapshotVersion(paxosId, &real);
    } else if (mode == 1) {
        ret = getDbRealSnapVersion(dbId, &real);
    } else {
        return 0;
    }
    if (ret != 0) {
        VORN_LOG_ERR("get real snapshotversion of disk fail,dbId(%d).", dbId);
        return -1;
    }
    if (dbId == 0 && req->atSchemaVersion) {
        VORN_LOG_INFO("The database DD check snap verison OK.");
        return 0;
    }
    if (version != real + 1) {
        VORN_LOG_WARN("check snapshotversion fail,dbId(%d) currentVersion(%llu) realSnapshotVersion(%llu) "
                      "processmode(%u) paxosId(%d)",
                      dbId, (unsigned long long)version, (unsigned long long)real, mode, paxosId);
        return -1;
    }
    return 0;
}

s32 execDBWriteOp(VornReqPackage *package)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(package->dbId), package->processorMode);
    if (context == nullptr) {
        VORN_LOG_ERR("VORN server create db request fail when exec write request.");
        return -1;
    }
    context->reqFlags = package->reqType;
    s32 ret = handleDbWriteReq(package, context);
    checkpointAfterWrite(context->conn, package->dbId, package->processorMode);
    (void)destoryDbProcReqContext(context);
    return ret;
}

s32 execDBReadOp(VornReqPackage *package)
{
    s32 ret = 0;
    for (u16 i = 0; i < package->count; i++) {
        DbDiskReq *req = package->reqs[i];
        DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(package->dbId), package->processorMode);
        if (context == nullptr) {
            return -1;
        }
        context->reqFlags = req->reqType;
        bool refused = false;
        ret = parseMutiDbOper(req, context, &refused);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server read request exec fail when parse muti db operation.");
        }
        req->resultArchive = context->resultArchive;
        context->resultArchive = nullptr;
        (void)destoryDbProcReqContext(context);
    }
    return ret;
}

s32 parseMutiDbOper(DbDiskReq *req, DbProcReqContext *context, bool *refused)
{
    *refused = false;
    u32 count = 0;
    if (req->reqArchive == nullptr || getArchiveObjOperNum(req->reqArchive, &count) != 0) {
        *refused = true;
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    // Every copy applies a server-table row by what the decided request
    // carries; the flag lives for this request only.
    VornSeriId seri{};
    context->serverOwnWrite = seriIdOfSetRequest(req->reqArchive, &seri) && isServerSeriId(seri);
    struct ClearOwn {
        DbProcReqContext *c;
        ~ClearOwn() { c->serverOwnWrite = false; }
    } clearOwn{context};
    (void)mvArchiveObjFristOperPos(req->reqArchive);
    for (u32 i = 0; i < count; i++) {
        u64 code = 0;
        if (IArchiveStartObjOper(req->reqArchive, &code) != 0) {
            VORN_LOG_ERR("Get tran op failed.");
            *refused = true;
            return -1;
        }
        // Scans and opens reach execution straight from the front end, and a
        // decided value is the client's own archive: a code outside the
        // request's type is refused here too.
        if (!isOpAllowedForReqType(req->reqType, code)) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server refuse oper(%llu) of req type %u, dbid=%d",
                           (unsigned long long)code, req->reqType, req->dbId);
            *refused = true;
            return -1;
        }
        s32 ret = execDbDiskOp(code, req->reqArchive, context);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server exec db disk oper fail, ret=%d, dbid=%d", ret, req->dbId);
            return ret;
        }
    }
    return 0;
}
