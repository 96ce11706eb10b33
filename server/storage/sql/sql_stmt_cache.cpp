/*
 * Lends out prepared SQLite statements per connection, so a repeated text skips its parse. A
 * prepare finds the connection's cache, then either marks an idle entry in use and lends its
 * statement, or makes a new statement and keeps it. The slot in the result carries the entry to
 * the release, which resets the statement and marks it idle; a null slot means the borrower's
 * statement is finalized there instead. Attach must come before the first prepare for anything to
 * be kept, and detach before the connection closes.
 */
#include "server/storage/sql/sql_stmt_cache.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace {

struct ConnCache;

struct CacheEntry {
    // Lets a release reach the right mutex from the slot alone, without a connection.
    ConnCache *owner = nullptr;
    sqlite3_stmt *stmt = nullptr;
    size_t tailOffset = 0;
    bool inUse = false;
};

// One connection's statements. A connection serves one thread at a time, so
// its mutex is rarely contended; it keeps the cache sound if one ever is not.
struct ConnCache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;

    // Entries in use stay, since a borrower still holds their statement and a pointer to the
    // entry. The caller holds the mutex.
    void finalizeIdle()
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.inUse) {
                ++it;
                continue;
            }
            sqlite3_finalize(it->second.stmt);
            it = entries.erase(it);
        }
    }
};

// Every statement of every database's writer and readers looks its
// connection up here: lookups share the lock, and only a connection's
// opening and closing take it alone.
std::shared_mutex s_connsMutex;
std::unordered_map<sqlite3 *, std::unique_ptr<ConnCache>> s_conns;

// The pointer is used after the shared lock is gone, so the connection must not be detached during
// a call that works on it.
ConnCache *cacheOf(sqlite3 *conn)
{
    std::shared_lock<std::shared_mutex> lock(s_connsMutex);
    auto it = s_conns.find(conn);
    return it == s_conns.end() ? nullptr : it->second.get();
}

}  // namespace

void attachSqlStmtCache(sqlite3 *conn)
{
    if (conn == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(s_connsMutex);
    s_conns[conn] = std::make_unique<ConnCache>();
}

void detachSqlStmtCache(sqlite3 *conn)
{
    // Declared before the lock below, so the mutex is unlocked before the cache that contains it
    // is destroyed.
    std::unique_ptr<ConnCache> cache;
    {
        std::unique_lock<std::shared_mutex> lock(s_connsMutex);
        auto it = s_conns.find(conn);
        if (it == s_conns.end()) {
            return;
        }
        cache = std::move(it->second);
        s_conns.erase(it);
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    for (auto &e : cache->entries) {
        sqlite3_finalize(e.second.stmt);
    }
    cache->entries.clear();
}

s32 prepareCachedSqlAs(sqlite3 *conn, const char *key, const char *text, SqlStmtMaker prepare, void *arg,
                       SqlCachedStmt *out)
{
    out->slot = nullptr;
    ConnCache *cache = cacheOf(conn);
    if (cache == nullptr) {
        return prepare(arg, conn, out);
    }
    std::unique_lock<std::mutex> lock(cache->mutex);
    auto found = cache->entries.find(key);
    if (found != cache->entries.end()) {
        if (found->second.inUse) {
            // The same text runs again inside its own run: a statement of
            // its own.
            lock.unlock();
            return prepare(arg, conn, out);
        }
        found->second.inUse = true;
        out->stmt = found->second.stmt;
        // The tail is rebuilt on this caller's buffer, as the one first prepared from may be gone:
        // for "BEGIN;COMMIT;" the kept offset is 6, so the tail points at "COMMIT;".
        out->tail = text + found->second.tailOffset;
        out->slot = &found->second;
        return SQLITE_OK;
    }
    // The mutex is not held while `prepare` runs, so another call may keep the same key meanwhile;
    // try_emplace below detects that.
    lock.unlock();
    s32 ret = prepare(arg, conn, out);
    if (ret != SQLITE_OK || out->stmt == nullptr) {
        return ret;
    }
    lock.lock();
    // With 128 entries of which 3 are in use, the sweep leaves 3 and the new one makes 4.
    if (cache->entries.size() >= VORN_STMT_CACHE_MAX) {
        cache->finalizeIdle();
    }
    auto made = cache->entries.try_emplace(key);
    if (!made.second) {
        return SQLITE_OK;  // kept meanwhile; this one stays its own
    }
    CacheEntry &entry = made.first->second;
    entry.owner = cache;
    entry.stmt = out->stmt;
    entry.tailOffset = static_cast<size_t>(out->tail - text);
    entry.inUse = true;
    // Map entries keep their address when others are added or erased, so the slot stays valid
    // while lent.
    out->slot = &entry;
    return SQLITE_OK;
}

s32 prepareCachedSql(sqlite3 *conn, const char *text, SqlCachedStmt *out)
{
    struct Plain {
        const char *text;
    } plain{text};
    s32 ret = prepareCachedSqlAs(
        conn, text, text,
        [](void *arg, sqlite3 *c, SqlCachedStmt *o) -> s32 {
            const char *t = static_cast<Plain *>(arg)->text;
            o->slot = nullptr;
            return sqlite3_prepare_v2(c, t, static_cast<int>(strlen(t)), &o->stmt, &o->tail);
        },
        &plain, out);
    return ret;
}

s32 releaseCachedSql(SqlCachedStmt *stmt)
{
    if (stmt->stmt == nullptr) {
        return SQLITE_OK;
    }
    sqlite3_stmt *s = stmt->stmt;
    stmt->stmt = nullptr;
    auto *entry = static_cast<CacheEntry *>(stmt->slot);
    stmt->slot = nullptr;
    if (entry == nullptr) {
        return sqlite3_finalize(s);
    }
    // Reset and cleared before the entry is marked idle, because from then on another prepare may
    // lend it. The code returned repeats the error of a failed last step.
    s32 ret = sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    std::lock_guard<std::mutex> lock(entry->owner->mutex);
    entry->inUse = false;
    return ret;
}

u32 sqlStmtCacheSize(sqlite3 *conn)
{
    ConnCache *cache = cacheOf(conn);
    if (cache == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    // Counts lent statements as well as idle ones.
    return static_cast<u32>(cache->entries.size());
}
