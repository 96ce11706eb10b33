// Reads whose text a request shapes run under a guard. Two levels:
// - a named read (the key and version lookup of a write's check): one
//   read-only statement that reads only the tables it names;
// - a client's scan: besides, no recursive query, only tables of the file
//   that are not the server's own, only the functions of a short list
//   (comparison, text, number, date), and bounds on its run time and on the
//   size of any value it makes. (A client's condition holding a query of its
//   own is refused before, with its text: scan_condition.h.)
// A refused text is never run; a bound that is met stops the statement.
#ifndef VORN_SERVER_STORAGE_SQL_READ_GUARD_H
#define VORN_SERVER_STORAGE_SQL_READ_GUARD_H

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "server/storage/sql/sql_stmt_cache.h"

// A table a guarded read names, with its schema name (the table name when
// the read gives none).
struct ScanTableName {
    std::string tableName;
    std::string schemaName;
};

enum SqlReadGuard : u8 {
    SQL_GUARD_NONE = 0,
    SQL_GUARD_NAMED_READ = 1,
    SQL_GUARD_CLIENT_SCAN = 2,
};

// How long a client's statement may run, and the largest text or blob it may
// make (stored values are far smaller).
constexpr u64 VORN_CLIENT_SQL_TIME_NS = 3000000000ULL;
constexpr int VORN_CLIENT_SQL_VALUE_MAX = 1 << 20;
// The most a client's scan may hold in its answer, counted row by row as it
// is stepped (text and blob bytes, 8 for any other cell): a join of stored
// values cannot make the node hold an answer of any size. Past it the scan is
// stopped and answered as a statement that met its bounds.
constexpr u64 VORN_CLIENT_SCAN_ANSWER_MAX = 16ULL << 20;

// Prepares text as one statement of the guard's level (not NONE). SQLITE_OK
// with *stmt set; otherwise *stmt is NULL and the result is the prepare's
// SQLite code, SQLITE_AUTH for a text the guard refuses.
s32 prepareGuardedRead(sqlite3 *conn, const char *text, const std::vector<ScanTableName> &tables, u8 level,
                       sqlite3_stmt **stmt);

// What a guard allows and the first refusal it met (for the log line).
struct SqlGuardScope {
    const std::vector<ScanTableName> *tables;
    u8 level;
    const char *refusal;
    const char *refusedName;
};

// A connection of the server keeps one authorizer for its life, through
// which guards are put on and taken off without expiring the statements it
// keeps. Detach before closing the connection.
void attachSqlReadGuard(sqlite3 *conn);
void detachSqlReadGuard(sqlite3 *conn);

// A named read through the connection's kept statements: the first prepare
// of a text with its tables passes prepareGuardedRead, later runs take the
// kept statement. Same results as prepareGuardedRead; out->tail is the end
// of text.
s32 prepareKeptNamedRead(sqlite3 *conn, const char *text, const std::vector<ScanTableName> &tables,
                         SqlCachedStmt *out);

// The guard stays on the connection while a guarded statement runs: a
// statement SQLite prepares again during its step (after a schema change)
// meets the same checks as its first prepare, and a refusal fails the step.
// Inactive for SQL_GUARD_NONE.
class GuardOn;
class SqlGuardWhileRunning {
public:
    SqlGuardWhileRunning(sqlite3 *conn, const std::vector<ScanTableName> &tables, u8 level);
    ~SqlGuardWhileRunning();
    SqlGuardWhileRunning(const SqlGuardWhileRunning &) = delete;
    SqlGuardWhileRunning &operator=(const SqlGuardWhileRunning &) = delete;

private:
    sqlite3 *conn_ = nullptr;
    SqlGuardScope scope_{};
    std::unique_ptr<GuardOn> on_;
};

// True when the function may be called by a client's statement.
bool isClientSqlFunction(const char *name);

// The bounds of a client's statement on its connection, from construction to
// destruction: a progress handler stops it (SQLITE_INTERRUPT) once its time
// is spent on the storage clock, and the connection's value length limit is
// lowered (SQLITE_TOOBIG). Inactive for other levels.
class ClientSqlBounds {
public:
    ClientSqlBounds(sqlite3 *conn, u8 level);
    ~ClientSqlBounds();
    ClientSqlBounds(const ClientSqlBounds &) = delete;
    ClientSqlBounds &operator=(const ClientSqlBounds &) = delete;

private:
    static int onProgress(void *self);

    sqlite3 *conn_ = nullptr;
    u64 deadlineNs_ = 0;
    int lengthLimit_ = 0;
};

// True for the SQLite codes of a client's statement stopped by its bounds.
bool isClientSqlLimit(s32 code);

// Whether every table a read names is a table of the connection's database
// file (quietly: the caller says what follows).
bool scanTablesInFile(sqlite3 *conn, const std::vector<ScanTableName> &tables);

#endif
