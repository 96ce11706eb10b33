// Prepared statements kept per connection of the server, keyed by their SQL
// text, so the commands every write runs (begin, the row statements, the
// version update, commit) are parsed once per connection instead of once per
// request. Only connections opened by createSqliteConn keep statements; a
// statement goes back reset with its bindings cleared, and the connection's
// statements are finalized before it closes.
#ifndef VORN_SERVER_STORAGE_SQL_STMT_CACHE_H
#define VORN_SERVER_STORAGE_SQL_STMT_CACHE_H

#include <sqlite3.h>

#include "platform/types.h"

// The most statements one connection keeps; past it the idle ones are
// finalized and the cache starts over.
constexpr u32 VORN_STMT_CACHE_MAX = 128;

struct SqlCachedStmt {
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;  // where the next statement of the text starts
    void *slot = nullptr;        // the cache entry, null for a statement of its own
};

void attachSqlStmtCache(sqlite3 *conn);
// Finalizes the connection's statements; call before closing it.
void detachSqlStmtCache(sqlite3 *conn);

// Prepares the first statement of text (up to its tail) on conn, reusing the
// kept one when the connection has it idle. SQLITE_OK or the prepare's code.
s32 prepareCachedSql(sqlite3 *conn, const char *text, SqlCachedStmt *out);
// As prepareCachedSql, for a statement of text kept under `key` (which must
// set it apart from every plain text) and made by `prepare` when the
// connection keeps none idle; `prepare` sets out->stmt and out->tail (within
// text), or returns the failing code.
using SqlStmtMaker = s32 (*)(void *arg, sqlite3 *conn, SqlCachedStmt *out);
s32 prepareCachedSqlAs(sqlite3 *conn, const char *key, const char *text, SqlStmtMaker prepare, void *arg,
                       SqlCachedStmt *out);
// Gives the statement back: reset and kept, or finalized when it is not
// kept. Returns what sqlite3_reset or sqlite3_finalize returned.
s32 releaseCachedSql(SqlCachedStmt *stmt);

// How many statements conn keeps (for tests).
u32 sqlStmtCacheSize(sqlite3 *conn);

#endif
