/*
 * Gives each connection in use one SqlExecContext, so the successive statements of an operation
 * context share their SQL state. Operations reach it through runDiskOpSql, which looks the entry
 * up by connection, refreshes it and runs the command. The two execDiskOp entry points run a
 * single table operation outside a request package, on a pooled connection or on the caller's own.
 * The entry must be dropped before its connection passes to another holder.
 */
#include "server/storage/exec/disk_op_context.h"

#include <map>
#include <memory>
#include <mutex>

#include "server/storage/sql/sql_exec.h"
#include "server/storage/storage_log.h"

namespace {

// One entry per connection in use by an operation context: a connection is
// held by one context at a time, and its return to the pool ends the entry.
std::mutex s_lock;
std::map<const sqlite3 *, std::unique_ptr<SqlExecContext>> s_contexts;

}  // namespace

// The lock covers the map, not the use of the returned pointer, which stays valid until the
// connection's entry is dropped.
SqlExecContext *diskOpSqlContext(DbProcReqContext *context)
{
    if (context == nullptr || context->conn == nullptr) {
        VORN_LOG_WARN("VORN server exec sql fail, the context holds no connection.");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(s_lock);
    auto &slot = s_contexts[context->conn];
    if (slot == nullptr) {
        slot.reset(new (std::nothrow) SqlExecContext());
        // The lookup has already inserted an empty slot, so a failed allocation removes it again.
        if (slot == nullptr) {
            s_contexts.erase(context->conn);
            return nullptr;
        }
    }
    // The operation context owns the connection; the SQL context only uses it.
    slot->conn = context->conn;
    slot->dbId = context->dbId;
    slot->processorMode = context->processorMode;
    // Copied on each call because parseMutiDbOper changes the flag from request to request on the
    // same context.
    slot->serverOwnWrite = context->serverOwnWrite;
    return slot.get();
}

void dropDiskOpSqlContext(sqlite3 *conn)
{
    if (conn == nullptr) {
        return;
    }
    // Declared before the guard, so it is destroyed after the unlock and the SQL context is torn
    // down outside the lock.
    std::unique_ptr<SqlExecContext> gone;
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_contexts.find(conn);
    if (it != s_contexts.end()) {
        gone = std::move(it->second);
        s_contexts.erase(it);
    }
}

s32 runDiskOpSql(u64 cmd, void *input, DbProcReqContext *context)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr) {
        return -1;
    }
    s32 ret = execSqliteCmd(cmd, input, sql);
    // Positive results are kept as the failure code: 19 is recorded, while -1 leaves sqlResult as
    // it was.
    if (ret > 0) {
        context->sqlResult = static_cast<u32>(ret);
    }
    return ret;
}

namespace {

s32 execOnContext(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context, void **result)
{
    SqlExecContext *sql = diskOpSqlContext(context);
    if (sql == nullptr) {
        return -1;
    }
    if (archive != nullptr) {
        u64 opcode = 0;
        // Moves to the first object and opens it, as the operation expects. The opcode read is
        // ignored; the code argument picks the table row.
        if (mvArchiveObjFristOperPos(archive) != 0 || IArchiveStartObjOper(archive, &opcode) != 0) {
            return -1;
        }
    }
    // The caller's pointer goes in and comes back through the shared SQL context, even when the
    // operation fails. It is cleared afterwards so that the entry does not keep it.
    sql->result = result != nullptr ? *result : nullptr;
    s32 ret = execDbDiskOp(code, archive, context);
    if (result != nullptr) {
        *result = sql->result;
    }
    sql->result = nullptr;
    return ret;
}

}  // namespace

// Id -1 yields no connection and therefore fails with -1.
s32 execDiskOpOnDb(u64 code, ARCHIVE_OBJ_S *archive, s32 dbId, u16 mode, void **result)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), mode);
    if (context == nullptr) {
        return -1;
    }
    s32 ret = execOnContext(code, archive, context, result);
    dropDiskOpSqlContext(context->conn);
    (void)destoryDbProcReqContext(context);
    return ret;
}

s32 execDiskOpOnConn(u64 code, ARCHIVE_OBJ_S *archive, sqlite3 *conn, void **result)
{
    // Id -1 takes nothing from a pool, so the context can borrow the caller's connection, which
    // stays the caller's.
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(-1), 0);
    if (context == nullptr) {
        return -1;
    }
    context->conn = conn;
    s32 ret = execOnContext(code, archive, context, result);
    // Needed here, since destroying a context with id -1 does not drop the entry.
    dropDiskOpSqlContext(conn);
    context->conn = nullptr;
    (void)destoryDbProcReqContext(context);
    return ret;
}
