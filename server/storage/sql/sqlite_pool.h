// Pools of SQLite connections to one database file, the opening and closing of
// single connections with the settings every connection of the server gets,
// and the integrity check of a database file.
#ifndef VORN_SERVER_STORAGE_SQLITE_POOL_H
#define VORN_SERVER_STORAGE_SQLITE_POOL_H

#include <pthread.h>
#include <sqlite3.h>

#include "platform/types.h"

struct SqliteConnEntry {
    SqliteConnEntry *next;
    SqliteConnEntry *prev;
    sqlite3 *conn;
};

// Embedded in its owner. The owner initialises the mutex and the empty list
// (initSqliteConnPoolHead) before initConnPool; destoryConnPool destroys the
// mutex. The pool knows only its free connections, oldest first.
struct SqliteConnPool {
    pthread_mutex_t mutex;
    u8 capacity;
    u8 freeCount;
    SqliteConnEntry *first;
    SqliteConnEntry *last;
};

void initSqliteConnPoolHead(SqliteConnPool *pool);
s32 setPoolCapacity(SqliteConnPool *pool, u8 capacity);
s32 initConnPool(SqliteConnPool *pool, u8 n, const char *path);
sqlite3 *getConnFromPool(SqliteConnPool *pool);
s32 addConnToPool(SqliteConnPool *pool, sqlite3 *conn);
s32 destoryConnPool(SqliteConnPool *pool);

// Opens (creating a missing file) with mode 0660, write-ahead log, checkpoints
// at 100 pages (wal_hook.h) and a 4000-page cache; a statement that finds the file locked
// waits a while for it; NULL on failure, nothing left open.
sqlite3 *createSqliteConn(const char *path);
s32 destorySqliteConn(sqlite3 *conn);
// Whether a statement of the connection waits for a locked file (the way
// every pooled connection is opened) or fails at once with SQLITE_BUSY.
void sqliteConnWaitWhenBusy(sqlite3 *conn, bool wait);
// 1 when the database is corrupt; mode 0 quick check, else full check.
s32 sqliteConnMalformedCheck(sqlite3 *conn, const char *path, u32 mode);
s32 addSqlCrcCheck(sqlite3 *conn, const char *path);

#endif
