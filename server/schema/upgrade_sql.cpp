/*
 * Runs one upgrade statement, or the write of the schema version, on the copies of a database.
 * Both paths create a request context for a processor mode, run a disk operation through it, drop
 * its SQL context and destroy it. The mode follows the instance's cache support, and where the
 * disk copy is kept beside the NVRAM copy a second pass uses mode 0. Errors of the statement
 * itself are passed over, while errors of the node are returned, which keeps the caller from
 * recording the version.
 */
#include "server/schema/upgrade_sql.h"

#include <sqlite3.h>

#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/exec/db_exec.h"
#include "server/request/request.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/exec/disk_op_context.h"

namespace {

constexpr u16 kWriteThrough = 2;

// Mode 1 is for an instance with cache support; any other answer gives mode 0.
u32 modeOfDb(s32 dbId) { return getDbIsSupportCacheOfDbInst(dbId) == 1 ? 1u : 0u; }

// Whether the disk copy changes beside the NVRAM copy: write-through with
// the NVRAM feature, on a node that keeps copies.
bool diskCopyToo(bool hasCache)
{
    const VornServFacts &facts = vornServFacts();
    return facts.featureNvram() && hasCache && facts.clsWriteMode() == kWriteThrough &&
           facts.role() != VORN_STANDBY_ROLE;
}

}  // namespace

s32 execUpgradeSqlStatement(const char *dbType, s32 dbId, u32 processorMode, const char *sql)
{
    if (sql == nullptr) {
        return -1;
    }
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), processorMode);
    if (context == nullptr) {
        VORN_LOG_ERR("get db %d instance info fail processorMode %u, create read req context fail.", dbId,
                     processorMode);
        return -1;
    }
    // The operation takes its SQL through the non-const result pointer, so it gets a local copy.
    std::string text(sql);
    s32 ret = -1;
    s32 code = 0;
    SqlExecContext *sqlContext = diskOpSqlContext(context);
    if (sqlContext != nullptr) {
        // Cleared so that a code left from earlier work is not taken for this statement's.
        sqlContext->lastError = 0;
        sqlContext->result = text.data();
        ret = execDbDiskOp(VORN_OP_RUN_UPGRADE_SQL, nullptr, context);
        // A failed step answers its code; a failed prepare leaves it here.
        code = ret > 0 ? ret : sqlContext->lastError;
        // The pointer is taken back before text goes out of scope.
        sqlContext->result = nullptr;
    }
    // Must come before the context is destroyed, since the connection is reached through it.
    dropDiskOpSqlContext(context->conn);
    (void)destoryDbProcReqContext(context);
    if (ret == 0) {
        return 0;
    }
    VORN_LOG_WARN("Exec upgrade sql statement failed, dbTpye(%s), sqlStatement(%s), processorMode(%u).",
                  dbType != nullptr ? dbType : "", sql, processorMode);
    // Such an error would come back on every run, for example a column that already exists, so it
    // counts as done and the upgrade goes on.
    if (isDeterministicSqlError(code)) {
        return 0;
    }
    VORN_LOG_ERR("VORN upgrade of dbid(%d) stops: sqlite error %d (%s) is the node's, not the statement's; the schema "
                 "version is not recorded.",
                 dbId, code, code > 0 ? sqlite3_errstr(code) : "no sqlite code");
    return -1;
}

s32 execUpradeSqlStatement(s32 dbId, const char *dbType, const char *sql)
{
    s32 ret = execUpgradeSqlStatement(dbType, dbId, modeOfDb(dbId), sql);
    // A node error on the first copy ends here, and the disk copy is not tried.
    if (ret != 0) {
        return ret;
    }
    if (dbType != nullptr && diskCopyToo(isDbObjSupportWriteCache(dbType))) {
        ret = execUpgradeSqlStatement(dbType, dbId, 0, sql);
    }
    return ret;
}

// Any non-zero answer is a failure here; no error is passed over as it is for statements.
s32 execUpdateSchemaVersionByProMode(s32 dbId, u32 processorMode)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), processorMode);
    if (context == nullptr) {
        VORN_LOG_ERR("create update req context fail.");
        return -1;
    }
    s32 ret = execDbDiskOp(VORN_OP_WRITE_SCHEMA_VERSION, nullptr, context);
    dropDiskOpSqlContext(context->conn);
    (void)destoryDbProcReqContext(context);
    if (ret != 0) {
        VORN_LOG_ERR("Exec upgrade sql statement failed.");
        return -1;
    }
    return 0;
}

s32 execUpdateSchemaVersion(s32 dbId)
{
    u32 mode = modeOfDb(dbId);
    if (execUpdateSchemaVersionByProMode(dbId, mode) != 0) {
        VORN_LOG_ERR("Exec upgrade sql schema version failed,dbid=%d, processorMode=%u", dbId, mode);
        return -1;
    }
    // The second write is needed only when the first went to mode 1; with mode 0 the disk copy is
    // already written.
    if (diskCopyToo(mode == 1) && execUpdateSchemaVersionByProMode(dbId, 0) != 0) {
        VORN_LOG_ERR("Exec upgrade sql schema version failed,dbid=%d, processorMode=%u", dbId, 0u);
        return -1;
    }
    return 0;
}
