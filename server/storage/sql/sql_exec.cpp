/*
 * Runs one numbered SQL command from lookup to cleanup. execSqliteCmd gets a fresh SqlExec with
 * the handlers of the command's table row, lets the builder fill its text, and passes it to
 * execSql, which prepares, binds, steps and releases one statement at a time until the text is
 * used up. The SqlExec lives for that one command; what outlasts it, such as lastError, goes
 * through the SqlExecContext. The first failure ends the run and nothing here undoes earlier
 * statements, so all-or-nothing work needs a transaction around it.
 */
#include "server/storage/sql/sql_exec.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "server/proto/proto_seam.h"
#include "server/storage/sql/sql_read_guard.h"
#include "server/storage/sql/sql_stmt_cache.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

// Half a second in nanoseconds; a command that took longer is reported at info level whether or
// not tracing is on.
constexpr u64 kSlowSqlNs = 500000000ULL;
constexpr size_t kLogPiece = 140;

}  // namespace

// Whether debug lines of the server's module are written (or watched by a
// test); looked up at most once a second, so hot commands format no text
// that nobody reads.
bool storageSqlTraceOn()
{
    static std::atomic<u64> s_checkedNs{0};
    static std::atomic<bool> s_on{true};
    u64 now = vornMonoNs();
    u64 last = s_checkedNs.load(std::memory_order_relaxed);
    // 0 stands for never looked up, which is why a clock reading of 0 is stored as 1 below.
    // Threads may race here and look the level up twice, which costs only the extra call.
    if (last == 0 || now - last > 1000000000ULL) {
        s_on.store(getVornSeamLogHook() != nullptr || DBG_GetPidLevel(VORN_SERV_LOG_PID) >= DBG_LOG_DEBUG,
                   std::memory_order_relaxed);
        s_checkedNs.store(now == 0 ? 1 : now, std::memory_order_relaxed);
    }
    return s_on.load(std::memory_order_relaxed);
}

namespace {

void logSqlText(const char *sql)
{
    if (!storageSqlTraceOn()) {
        return;
    }
    size_t len = strlen(sql);
    if (len <= 1) {
        return;
    }
    // Rounds up: 300 bytes give (300 - 1) / 140 + 1 = 3 pieces of 140, 140 and 20, and 280 give
    // exactly 2 with no empty last piece.
    size_t pieces = (len - 1) / kLogPiece + 1;
    for (size_t i = 0; i < pieces; ++i) {
        int n = (int)(len - i * kLogPiece < kLogPiece ? len - i * kLogPiece : kLogPiece);
        if (i == 0) {
            VORN_LOG_DBG("EXECUTE SQL: %.*s", n, sql);
        } else {
            VORN_LOG_DBG("%.*s", n, sql + i * kLogPiece);
        }
    }
}

}  // namespace

s32 searchSqlHandleFunc(u64 cmd, const SqlExecRow **row)
{
    // The numbers have gaps (there is no 5 or 8), so a row is searched for by its number and not
    // indexed by it. On failure *row is left as it was.
    for (const auto &r : g_sqlExecFuncTbl) {
        if (r.cmd == cmd) {
            *row = &r;
            return 0;
        }
    }
    VORN_LOG_WARN("there is no create sql func of opcode(%lu)", (unsigned long)cmd);
    return -1;
}

SqlExec *createSqlExec(u64 cmd)
{
    const SqlExecRow *row = nullptr;
    if (searchSqlHandleFunc(cmd, &row) != 0) {
        VORN_LOG_WARN("create sql exec sql fail, search handle function fail.");
        return nullptr;
    }
    // Zeroed memory leaves conn null, and nothing in this function sets it: it has to be filled in
    // before execSql runs.
    auto *exec = static_cast<SqlExec *>(calloc(1, sizeof(SqlExec)));
    if (exec == nullptr) {
        VORN_LOG_WARN("create sql exec sql fail, malloc mem fail.");
        return nullptr;
    }
    exec->sql = static_cast<char *>(malloc(VORN_SQL_TEXT_LEN));
    if (exec->sql == nullptr) {
        free(exec);
        return nullptr;
    }
    exec->sql[0] = '\0';
    exec->build = row->build;
    exec->bind = row->bind;
    exec->row = row->row;
    exec->done = row->done;
    exec->readGuard = row->readGuard;
    return exec;
}

void freeSqlExec(SqlExec *exec)
{
    if (exec != nullptr) {
        free(exec->sql);
        free(exec);
    }
}

void vornDoSqliteFault(s32 code, SqlExecContext *context)
{
    static const struct {
        s32 sqliteCode;
        u32 kind;
    } kFaults[] = {{SQLITE_READONLY, 3}, {SQLITE_CORRUPT, 6}, {SQLITE_FULL, 5}};
    // Kind 0 stays for every code outside the table, such as SQLITE_BUSY, and is still passed to
    // processException.
    u32 kind = 0;
    for (const auto &f : kFaults) {
        if (f.sqliteCode == code) {
            kind = f.kind;
        }
    }
    storageEnv().processException(kind, context);
}

// rest is the text after the statement that failed: if A fails in "A;B;", the second line shows
// B;.
void showExecSql(const SqlExec *exec, SqlExecContext *context, const char *rest)
{
    (void)context;
    if (strlen(exec->sql) > 1) {
        VORN_LOG_INFO("EXECUTE SQL :%s", exec->sql);
    }
    if (rest != nullptr && rest[0] != '\0') {
        VORN_LOG_INFO("Nextsql : %s", rest);
    }
}

namespace {

// Steps a statement to its end, handing every row to the row handler and the
// end to the done handler; the caller releases the statement. 0, a handler's
// failure (-1 or its code), or the SQLite code of a failed step (*stepFailed
// set).
s32 runStatement(sqlite3_stmt *stmt, SqlExec *exec, SqlExecContext *context, bool *stepFailed)
{
    *stepFailed = false;
    s32 ret;
    while ((ret = sqlite3_step(stmt)) == SQLITE_ROW) {
        s32 rowRet = exec->row != nullptr ? exec->row(stmt, context) : 0;
        if (rowRet != 0) {
            VORN_LOG_WARN("handle sqlite result fail.");
            return rowRet;
        }
    }
    if (ret == SQLITE_DONE) {
        if (exec->done != nullptr) {
            s32 doneRet = exec->done(stmt, context);
            if (doneRet != 0) {
                VORN_LOG_WARN("handle sqlite result fail.");
                return doneRet;
            }
        }
        return 0;
    }
    *stepFailed = true;
    return ret;
}

void reportStepFault(s32 ret, SqlExec *exec, SqlExecContext *context)
{
    vornDoSqliteFault(ret, context);
    VORN_LOG_WARN("sqlite step sql fail, dbId=%d, opCode=%d, (return code=%d, error msg is:%s).", context->dbId,
                  context->opCode, ret, sqlite3_errmsg(exec->conn));
}

}  // namespace

s32 stepExecSql(sqlite3_stmt *stmt, SqlExec *exec, SqlExecContext *context)
{
    bool stepFailed = false;
    s32 ret = runStatement(stmt, exec, context, &stepFailed);
    // The statement is finalized here on every path, so the caller must not touch it again. Unlike
    // execSql, this binds nothing, sets no guard and leaves lastError alone.
    sqlite3_finalize(stmt);
    if (stepFailed) {
        reportStepFault(ret, exec, context);
    }
    return ret;
}

s32 execSql(SqlExec *exec, SqlExecContext *context)
{
    u64 start = vornMonoNs();
    logSqlText(exec->sql);
    // One deadline covers the whole loop, prepares included, and the destructor puts the
    // connection's limits back on every return. It does nothing unless the guard level is a
    // client's scan.
    ClientSqlBounds bounds(exec->conn, exec->readGuard);
    const char *rest = exec->sql;
    while (*rest != '\0') {
        SqlCachedStmt stmt;
        if (exec->readGuard == SQL_GUARD_NAMED_READ) {
            // The server's own key lookup runs once per written key: its
            // statement is kept, and the guard is on again whenever it runs
            // (below), so SQLite preparing it again meets the same checks.
            s32 ret = prepareKeptNamedRead(exec->conn, exec->sql, context->scanTables, &stmt);
            if (ret != SQLITE_OK) {
                context->lastError = ret;
                return -1;
            }
        } else if (exec->readGuard != SQL_GUARD_NONE) {
            // A client's text is prepared afresh under its guard and never
            // kept.
            s32 ret = prepareGuardedRead(exec->conn, exec->sql, context->scanTables, exec->readGuard, &stmt.stmt);
            if (ret != SQLITE_OK) {
                context->lastError = ret;
                return -1;
            }
            // prepareGuardedRead accepts a single statement with at most blanks and semicolons
            // after it, so the text counts as used up and the loop ends after this pass.
            stmt.tail = rest + strlen(rest);
        } else {
            s32 ret = prepareCachedSql(exec->conn, rest, &stmt);
            if (ret != SQLITE_OK) {
                VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "sqlite prepare sql fail:%s,sql:%s", sqlite3_errmsg(exec->conn),
                               exec->sql);
                context->lastError = ret;
                return -1;
            }
        }
        rest = stmt.tail;
        // Blanks after the last semicolon prepare to no statement; that ends the run as a success,
        // before the binder is called.
        if (stmt.stmt == nullptr) {
            VORN_LOG_INFO("May contain spaces at the end of sql when exec sql(=%s).", exec->sql);
            return 0;
        }
        if (exec->bind != nullptr) {
            s32 ret = exec->bind(stmt.stmt, context);
            if (ret != 0) {
                (void)releaseCachedSql(&stmt);
                VORN_LOG_WARN("handle sql:%s before exec fail", exec->sql);
                context->lastError = ret;
                return -1;
            }
        }
        bool stepFailed = false;
        s32 ret = 0;
        {
            // The block ends the guard as soon as stepping is over, so neither releasing the
            // statement nor handling a fault happens under it.
            SqlGuardWhileRunning guard(exec->conn, context->scanTables, exec->readGuard);
            ret = runStatement(stmt.stmt, exec, context, &stepFailed);
        }
        (void)releaseCachedSql(&stmt);
        if (stepFailed) {
            reportStepFault(ret, exec, context);
        }
        // ret is a step's SQLite code or a handler's own value and goes back unchanged, whereas
        // prepare and bind failures return -1 and leave their code only in lastError.
        if (ret != 0) {
            showExecSql(exec, context, rest);
            context->lastError = ret;
            return ret;
        }
    }
    u64 cost = vornMonoNs() - start;
    if (cost > kSlowSqlNs) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PERF:cost time: %lu us.", (unsigned long)(cost / 1000));
    }
    if (storageSqlTraceOn()) {
        VORN_LOG_DBG("VORN_PERF:cost time: %lu us.", (unsigned long)(cost / 1000));
    }
    return 0;
}

s32 execSqliteCmd(u64 cmd, void *input, SqlExecContext *context)
{
    // Checked before the builder runs, so builders can count on a context with a connection.
    if (context == nullptr || context->conn == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "exec sqlite cmd(%llu) fail, sqlite conn is NULL.", (unsigned long long)cmd);
        return -1;
    }
    SqlExec *exec = createSqlExec(cmd);
    if (exec == nullptr) {
        VORN_LOG_WARN("exec sqlite cmd(%lu) fail, create sql exec fail.", (unsigned long)cmd);
        return -1;
    }
    s32 ret = exec->build(exec, input, context);
    if (ret != 0) {
        VORN_LOG_WARN("exec sqlite cmd(%lu) fail, create sql fail.", (unsigned long)cmd);
        ret = -1;
    } else {
        ret = execSql(exec, context);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "exec sqlite cmd(%lu) fail, exec sql fail.", (unsigned long)cmd);
        }
    }
    // Frees only the executor's own memory; input and anything a handler left in the context stay
    // with the caller.
    freeSqlExec(exec);
    return ret;
}
