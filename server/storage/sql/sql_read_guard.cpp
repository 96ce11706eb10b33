#include "server/storage/sql/sql_read_guard.h"

#include <string.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "server/proto/server_tables.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

// Steps of the statement between two looks at the clock.
constexpr int kProgressSteps = 1000;

// What a client's statement may call: comparison and choice, text, number,
// date and time, and the counting of the scan's own counting columns.
// Anything else (blobs of any size, tokenizers, extensions, the connection's
// own facts, ...) is refused.
const char *const kClientFunctions[] = {
    "coalesce", "ifnull", "nullif", "iif",   "min",      "max",       "typeof", "like",     "glob",
    "length",   "lower",  "upper",  "substr", "substring", "trim",    "ltrim",  "rtrim",    "replace",
    "instr",    "unicode", "char",  "hex",   "abs",      "round",     "date",   "time",     "datetime",
    "julianday", "strftime", "unixepoch", "count",
};

using GuardScope = SqlGuardScope;

bool named(const GuardScope &scope, const char *table)
{
    for (const ScanTableName &t : *scope.tables) {
        if (table != nullptr && sqlite3_stricmp(t.tableName.c_str(), table) == 0) {
            return true;
        }
    }
    return false;
}

bool client(const GuardScope &scope) { return scope.level == SQL_GUARD_CLIENT_SCAN; }

// Every query is a SELECT; what it reads and calls is checked by the rows
// that follow.
bool allowSelect(GuardScope &, const char *, const char *) { return true; }

bool allowRead(GuardScope &scope, const char *table, const char *)
{
    return named(scope, table) && !(client(scope) && isServerTableName(table));
}

bool allowFunction(GuardScope &scope, const char *, const char *function)
{
    return !client(scope) || isClientSqlFunction(function);
}

struct ActionRule {
    int action;
    bool (*allow)(GuardScope &scope, const char *arg1, const char *arg2);
    const char *refusal;
};
const ActionRule kActionRules[] = {
    {SQLITE_SELECT, allowSelect, "a select"},
    {SQLITE_READ, allowRead, "a table the request does not name"},
    {SQLITE_FUNCTION, allowFunction, "a function outside the allowed list"},
};

// Every other action (writes, schema changes, pragmas, attach, transactions,
// recursive queries) is refused.
int guardAuthorizer(void *userData, int action, const char *arg1, const char *arg2, const char *, const char *)
{
    auto *scope = static_cast<GuardScope *>(userData);
    const char *refusal = "an action a read may not take";
    for (const ActionRule &rule : kActionRules) {
        if (rule.action == action) {
            if (rule.allow(*scope, arg1, arg2)) {
                return SQLITE_OK;
            }
            refusal = rule.refusal;
            break;
        }
    }
    if (scope->refusal == nullptr) {
        scope->refusal = refusal;
        scope->refusedName = action == SQLITE_RECURSIVE ? "recursive query" : (arg2 != nullptr ? arg2 : arg1);
    }
    return SQLITE_DENY;
}

// Setting an authorizer on a connection expires every statement it keeps,
// so each would be prepared again at its next step. A connection of the
// server gets one authorizer for its life instead, which applies the guard
// the running thread has put on (none: everything is allowed); a connection
// without it has the guard set and taken off around each use.
thread_local GuardScope *t_guard = nullptr;
std::mutex s_keptMutex;
std::unordered_set<sqlite3 *> s_kept;

int keptAuthorizer(void *, int action, const char *arg1, const char *arg2, const char *arg3, const char *arg4)
{
    return t_guard == nullptr ? SQLITE_OK : guardAuthorizer(t_guard, action, arg1, arg2, arg3, arg4);
}

bool hasKeptAuthorizer(sqlite3 *conn)
{
    std::lock_guard<std::mutex> lock(s_keptMutex);
    return s_kept.count(conn) != 0;
}

}  // namespace

// The guard of scope on conn for the life of this object.
class GuardOn {
public:
    GuardOn(sqlite3 *conn, GuardScope *scope) : kept_(hasKeptAuthorizer(conn)), conn_(conn), previous_(t_guard)
    {
        if (kept_) {
            t_guard = scope;
        } else {
            sqlite3_set_authorizer(conn_, guardAuthorizer, scope);
        }
    }
    ~GuardOn()
    {
        if (kept_) {
            t_guard = previous_;
        } else {
            sqlite3_set_authorizer(conn_, nullptr, nullptr);
        }
    }
    GuardOn(const GuardOn &) = delete;
    GuardOn &operator=(const GuardOn &) = delete;

private:
    bool kept_;
    sqlite3 *conn_;
    GuardScope *previous_;
};

namespace {

bool onlyBlanks(const char *text)
{
    for (; text != nullptr && *text != '\0'; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') {
            return false;
        }
    }
    return true;
}

// No table a client's scan names is the server's own.
bool noServerTable(const std::vector<ScanTableName> &tables)
{
    for (const ScanTableName &t : tables) {
        if (isServerTableName(t.tableName.c_str())) {
            VORN_LOG_WARN("VORN server refused a client's read of server table(%s).", t.tableName.c_str());
            return false;
        }
    }
    return true;
}

// Every table a client's statement names is a table of the database file
// (not a view or a virtual table SQLite makes on first use). Asked once the
// statement is prepared: preparing brings the connection's schema up to date
// with tables other connections made since.
bool isFileTable(sqlite3 *conn, const ScanTableName &t)
{
    return sqlite3_table_column_metadata(conn, "main", t.tableName.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

bool onlyFileTables(sqlite3 *conn, const std::vector<ScanTableName> &tables)
{
    for (const ScanTableName &t : tables) {
        if (!isFileTable(conn, t)) {
            VORN_LOG_WARN("VORN server refused a client's read of table(%s): not a table of the database.",
                          t.tableName.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool scanTablesInFile(sqlite3 *conn, const std::vector<ScanTableName> &tables)
{
    for (const ScanTableName &t : tables) {
        if (conn != nullptr && !isFileTable(conn, t)) {
            return false;
        }
    }
    return true;
}

bool isClientSqlFunction(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    for (const char *allowed : kClientFunctions) {
        if (sqlite3_stricmp(allowed, name) == 0) {
            return true;
        }
    }
    return false;
}

s32 prepareGuardedRead(sqlite3 *conn, const char *text, const std::vector<ScanTableName> &tables, u8 level,
                       sqlite3_stmt **stmt)
{
    *stmt = nullptr;
    bool client = level == SQL_GUARD_CLIENT_SCAN;
    if (client && !noServerTable(tables)) {
        return SQLITE_AUTH;
    }
    GuardScope scope{&tables, level, nullptr, nullptr};
    const char *tail = nullptr;
    s32 ret = SQLITE_OK;
    {
        GuardOn on(conn, &scope);
        ret = sqlite3_prepare_v2(conn, text, -1, stmt, &tail);
    }
    // A denied action fails the prepare with SQLITE_AUTH or SQLITE_ERROR
    // depending on the action; either way it is the guard's refusal.
    if (ret != SQLITE_OK && scope.refusal != nullptr) {
        VORN_LOG_WARN("VORN server refused sql: it holds %s(%s), sql:%s", scope.refusal,
                      scope.refusedName != nullptr ? scope.refusedName : "", text);
        *stmt = nullptr;
        return SQLITE_AUTH;
    }
    if (ret != SQLITE_OK) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "sqlite prepare sql fail:%s,sql:%s", sqlite3_errmsg(conn), text);
        *stmt = nullptr;
        return ret;
    }
    if (*stmt == nullptr || !onlyBlanks(tail) || !sqlite3_stmt_readonly(*stmt) ||
        (client && !onlyFileTables(conn, tables))) {
        VORN_LOG_WARN("refused sql: not one read-only statement, sql:%s", text);
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return SQLITE_AUTH;
    }
    return SQLITE_OK;
}

void attachSqlReadGuard(sqlite3 *conn)
{
    if (conn == nullptr) {
        return;
    }
    sqlite3_set_authorizer(conn, keptAuthorizer, nullptr);
    std::lock_guard<std::mutex> lock(s_keptMutex);
    s_kept.insert(conn);
}

void detachSqlReadGuard(sqlite3 *conn)
{
    std::lock_guard<std::mutex> lock(s_keptMutex);
    s_kept.erase(conn);
}

s32 prepareKeptNamedRead(sqlite3 *conn, const char *text, const std::vector<ScanTableName> &tables,
                         SqlCachedStmt *out)
{
    // The key holds the tables as well as the text, and starts with a byte
    // no SQL text starts with, so a plain statement is never taken for it.
    std::string key = "\x01";
    for (const ScanTableName &t : tables) {
        key += t.tableName;
        key += '\x02';
    }
    key += text;
    struct Read {
        const char *text;
        const std::vector<ScanTableName> *tables;
    } read{text, &tables};
    return prepareCachedSqlAs(
        conn, key.c_str(), text,
        [](void *arg, sqlite3 *c, SqlCachedStmt *o) -> s32 {
            auto *r = static_cast<Read *>(arg);
            o->tail = r->text + strlen(r->text);
            return prepareGuardedRead(c, r->text, *r->tables, SQL_GUARD_NAMED_READ, &o->stmt);
        },
        &read, out);
}

SqlGuardWhileRunning::SqlGuardWhileRunning(sqlite3 *conn, const std::vector<ScanTableName> &tables, u8 level)
{
    if (conn == nullptr || level == SQL_GUARD_NONE) {
        return;
    }
    conn_ = conn;
    scope_ = SqlGuardScope{&tables, level, nullptr, nullptr};
    on_ = std::make_unique<GuardOn>(conn, &scope_);
}

SqlGuardWhileRunning::~SqlGuardWhileRunning()
{
    if (conn_ == nullptr) {
        return;
    }
    if (scope_.refusal != nullptr) {
        VORN_LOG_WARN("VORN server refused sql prepared again: it holds %s(%s)", scope_.refusal,
                      scope_.refusedName != nullptr ? scope_.refusedName : "");
    }
}

ClientSqlBounds::ClientSqlBounds(sqlite3 *conn, u8 level)
{
    if (conn == nullptr || level != SQL_GUARD_CLIENT_SCAN) {
        return;
    }
    conn_ = conn;
    deadlineNs_ = vornMonoNs() + VORN_CLIENT_SQL_TIME_NS;
    lengthLimit_ = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, VORN_CLIENT_SQL_VALUE_MAX);
    sqlite3_progress_handler(conn, kProgressSteps, onProgress, this);
}

ClientSqlBounds::~ClientSqlBounds()
{
    if (conn_ == nullptr) {
        return;
    }
    sqlite3_progress_handler(conn_, 0, nullptr, nullptr);
    sqlite3_limit(conn_, SQLITE_LIMIT_LENGTH, lengthLimit_);
}

int ClientSqlBounds::onProgress(void *self)
{
    auto *bounds = static_cast<ClientSqlBounds *>(self);
    if (vornMonoNs() <= bounds->deadlineNs_) {
        return 0;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server stopped a client's sql: it ran past %llu ms.",
                   (unsigned long long)(VORN_CLIENT_SQL_TIME_NS / 1000000ULL));
    return 1;
}

bool isClientSqlLimit(s32 code)
{
    return code > 0 && ((code & 0xff) == SQLITE_INTERRUPT || (code & 0xff) == SQLITE_TOOBIG);
}
