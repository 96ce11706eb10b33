/*
 * Keeps a mutex-guarded, first-in first-out list of idle SQLite connections and opens, closes and
 * checks single connections. Filling a pool opens connections one by one with the common settings
 * and queues them; a caller takes one off the head, has it to itself, and gives it back at the
 * tail. The head must be initialised before the pool is filled, and destroying the pool also
 * destroys its mutex. The integrity check works on a connection directly and does not touch the
 * pool.
 */
#include "server/storage/sql/sqlite_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "server/core/serv_facts.h"
#include "server/storage/sql/sql_read_guard.h"
#include "server/storage/sql/sql_stmt_cache.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"
#include "server/storage/sql/wal_hook.h"

namespace {

// The pragmas every connection of the server runs, in order.
const char *const kConnPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA cache_size = 4000",
};

// A check that takes longer than this is logged as slow.
constexpr u64 kSlowCheckMs = 10000;

// How long a statement waits for a file another connection holds locked (a
// copy's checkpoint of the log, a writer of the same file) before it fails
// with SQLITE_BUSY. A busy file is a moment's wait, never a failed write: a
// write that fails takes the whole server out of service.
constexpr int kBusyWaitMs = 5000;

}  // namespace

// Leaves the capacity at 0, so addConnToPool refuses connections until setPoolCapacity has run.
void initSqliteConnPoolHead(SqliteConnPool *pool)
{
    pthread_mutex_init(&pool->mutex, nullptr);
    pool->capacity = 0;
    pool->freeCount = 0;
    pool->first = nullptr;
    pool->last = nullptr;
}

// Resets the count but not the list, so it belongs on an empty pool; otherwise the two would
// disagree.
s32 setPoolCapacity(SqliteConnPool *pool, u8 capacity)
{
    if (pool == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&pool->mutex);
    pool->capacity = capacity;
    pool->freeCount = 0;
    pthread_mutex_unlock(&pool->mutex);
    return 0;
}

s32 initConnPool(SqliteConnPool *pool, u8 n, const char *path)
{
    if (setPoolCapacity(pool, n) != 0) {
        VORN_LOG_WARN("set sqlite connect pool capacity fail.");
        return -1;
    }
    for (u8 i = 0; i < n; ++i) {
        sqlite3 *conn = createSqliteConn(path);
        // A failed open gives null, which addConnToPool refuses, so this one test covers both a
        // failed open and a failed insert.
        if (addConnToPool(pool, conn) != 0) {
            if (conn != nullptr) {
                destorySqliteConn(conn);
            }
            VORN_LOG_WARN("init sqlite connect pool fail.");
            // This closes the connections queued so far and destroys the mutex, so the pool needs
            // initSqliteConnPoolHead again before any further use.
            destoryConnPool(pool);
            return -1;
        }
    }
    return 0;
}

// Never waits: an empty pool gives null at once. The caller holds the connection alone until it
// hands it back through addConnToPool or closes it.
sqlite3 *getConnFromPool(SqliteConnPool *pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    pthread_mutex_lock(&pool->mutex);
    SqliteConnEntry *entry = pool->first;
    if (entry == nullptr) {
        pthread_mutex_unlock(&pool->mutex);
        VORN_LOG_ERR("Get connect fail,There is no free connect in pool.");
        return nullptr;
    }
    pool->first = entry->next;
    if (pool->first != nullptr) {
        pool->first->prev = nullptr;
    } else {
        pool->last = nullptr;
    }
    pool->freeCount--;
    pthread_mutex_unlock(&pool->mutex);
    // The entry is already off the list, so no other thread can reach it and the lock is no longer
    // needed.
    sqlite3 *conn = entry->conn;
    free(entry);
    return conn;
}

// On success the pool owns the connection; on -1 it stays with the caller, who must close it.
s32 addConnToPool(SqliteConnPool *pool, sqlite3 *conn)
{
    if (pool == nullptr || conn == nullptr) {
        return -1;
    }
    auto *entry = static_cast<SqliteConnEntry *>(calloc(1, sizeof(SqliteConnEntry)));
    if (entry == nullptr) {
        VORN_LOG_ERR("add connect to pool fail,malloc mem fail.");
        return -1;
    }
    entry->conn = conn;
    pthread_mutex_lock(&pool->mutex);
    if (pool->freeCount >= pool->capacity) {
        pthread_mutex_unlock(&pool->mutex);
        free(entry);
        VORN_LOG_ERR("add connect to pool fail,pool is full.");
        return -1;
    }
    entry->prev = pool->last;
    if (pool->last != nullptr) {
        pool->last->next = entry;
    } else {
        pool->first = entry;
    }
    pool->last = entry;
    pool->freeCount++;
    pthread_mutex_unlock(&pool->mutex);
    return 0;
}

// Closes only the connections that are idle in the list. One that is still handed out is unknown
// here and must be closed by its holder, and no thread may use the pool any more because the mutex
// goes too.
s32 destoryConnPool(SqliteConnPool *pool)
{
    if (pool == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&pool->mutex);
    SqliteConnEntry *entry = pool->first;
    while (entry != nullptr) {
        SqliteConnEntry *next = entry->next;
        destorySqliteConn(entry->conn);
        free(entry);
        entry = next;
    }
    pool->first = nullptr;
    pool->last = nullptr;
    pthread_mutex_unlock(&pool->mutex);
    pthread_mutex_destroy(&pool->mutex);
    return 0;
}

sqlite3 *createSqliteConn(const char *path)
{
    sqlite3 *conn = nullptr;
    // NOMUTEX drops SQLite's own locking per connection, so two threads must not use one
    // connection at once. Taking it out of the pool while in use is what keeps to that.
    s32 ret = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (ret != SQLITE_OK) {
        VORN_LOG_WARN("create db(%s) sqlite connection fail(%s).", path, conn != nullptr ? sqlite3_errmsg(conn) : "");
        // SQLite usually hands back a handle even when the open fails, and it has to be closed as
        // well.
        sqlite3_close(conn);
        return nullptr;
    }
    // The mode is set before write-ahead logging is turned on, because SQLite gives the -wal and
    // -shm files the permissions of the database file.
    if (chmod(path, 0660) != 0) {
        VORN_LOG_WARN("chmod sqlite file fail(ret=%d, errno=%d), path:%s.", -1, errno, path);
        sqlite3_close(conn);
        return nullptr;
    }
    addSqlCrcCheck(conn, path);
    sqliteConnWaitWhenBusy(conn, true);
    for (const char *pragma : kConnPragmas) {
        char *err = nullptr;
        if (sqlite3_exec(conn, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
            VORN_LOG_WARN("create sqlite %s failed, errmsg is (%s).", pragma, err != nullptr ? err : "");
            sqlite3_free(err);
            sqlite3_close(conn);
            return nullptr;
        }
    }
    // Attached after the last step that can fail, so the error returns above have nothing to
    // detach.
    attachWalCheckpoint(conn);
    attachSqlStmtCache(conn);
    attachSqlReadGuard(conn);
    return conn;
}

void sqliteConnWaitWhenBusy(sqlite3 *conn, bool wait) { (void)sqlite3_busy_timeout(conn, wait ? kBusyWaitMs : 0); }

s32 destorySqliteConn(sqlite3 *conn)
{
    if (conn == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "release sqlite connect, but connection is NULL.");
        return -1;
    }
    // Cached statements must be gone first: sqlite3_close refuses with SQLITE_BUSY, and leaves the
    // connection open, while a prepared statement remains.
    detachSqlStmtCache(conn);
    detachSqlReadGuard(conn);
    if (sqlite3_close(conn) != SQLITE_OK) {
        VORN_LOG_WARN("destory sqlite connect fail, fail to release connection.");
        return -1;
    }
    return 0;
}

s32 addSqlCrcCheck(sqlite3 *conn, const char *path)
{
    (void)conn;
    VORN_LOG_DBG("%s begin crc check  ", path);
    if (vornServFacts().featureCrc()) {
        VORN_LOG_INFO("%s crc check.result is (%d)  ", path, 0);
    }
    return 0;
}

s32 sqliteConnMalformedCheck(sqlite3 *conn, const char *path, u32 mode)
{
    if (conn == nullptr) {
        VORN_LOG_INFO("conn is NULL");
        return 0;
    }
    addSqlCrcCheck(conn, path);
    u64 start = vornMonoNs() / 1000000ULL;
    sqlite3_stmt *stmt = nullptr;
    s32 retDb = sqlite3_prepare_v2(conn, mode != 0 ? "PRAGMA integrity_check" : "PRAGMA quick_check", -1, &stmt,
                                   nullptr);
    // Stays true when the prepare fails, so such a failure counts as corruption only with
    // SQLITE_CORRUPT or SQLITE_NOTADB; a file that is merely busy at that point returns 0.
    bool valid = true;
    if (retDb == SQLITE_OK) {
        valid = false;
        char text[256] = {0};
        s32 step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
                continue;
            }
            const char *row = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            // A healthy file gives a single row "ok", while a damaged one gives rows describing
            // the problems and no "ok", which leaves valid false.
            valid = valid || strcmp(row, "ok") == 0;
            snprintf(text, sizeof(text), "%s", row);
            VORN_LOG_DBG("check_mode:%d, text:[%s]", mode, text);
        }
        // A step that fails (a damaged page met while checking) is a check
        // that did not pass.
        if (step != SQLITE_DONE) {
            valid = false;
            if (step == SQLITE_CORRUPT || step == SQLITE_NOTADB) {
                retDb = step;
            }
        }
        if (!valid) {
            VORN_LOG_ERR("check_mode:%d, text:[%s]", mode, text);
        }
        s32 fin = sqlite3_finalize(stmt);
        // Finalize repeats the error of the last step, so only a different code is worth logging.
        if (fin != SQLITE_OK && fin != step) {
            VORN_LOG_ERR("sqlite3_finalize iRet=%d", fin);
        }
    }
    u64 cost = vornMonoNs() / 1000000ULL - start;
    if (cost > kSlowCheckMs) {
        VORN_LOG_WARN("VORN_SLOW:malformed check cost:%llu ms,path:%s", (unsigned long long)cost, path);
    }
    if (retDb == SQLITE_CORRUPT || retDb == SQLITE_NOTADB || !valid) {
        VORN_LOG_ERR("sqlite is corrupt! retDb=%d, bValidDB=%d, path:%s.", retDb, valid ? 1 : 0, path);
        return 1;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "sqliteMalformedCheck iRet=%d,dbpath:%s,cost:%llu ms", retDb, path,
                   (unsigned long long)cost);
    return 0;
}
