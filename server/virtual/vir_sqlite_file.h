// One statement on a virtual metadata file opened with SQLite directly (an
// imported copy, or this node's copy read beside the service): the
// connection and statement are closed on every way out, and opening never
// follows a link.
#ifndef VORN_SERVER_VIRTUAL_VIR_SQLITE_FILE_H
#define VORN_SERVER_VIRTUAL_VIR_SQLITE_FILE_H

#include <sqlite3.h>

#include "server/proto/vorn_log.h"

struct VirSqliteFile {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    VirSqliteFile() = default;
    VirSqliteFile(const VirSqliteFile &) = delete;
    VirSqliteFile &operator=(const VirSqliteFile &) = delete;
    ~VirSqliteFile()
    {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // Opens the file with the flags (logged when it cannot be).
    bool open(const char *path, int flags)
    {
        if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
            return true;
        }
        VORN_LOG_ERR("VORN server open des db(%s) failed(err:%s).", path, db != nullptr ? sqlite3_errmsg(db) : "");
        return false;
    }
    // Prepares the one statement (logged when it cannot be).
    bool prepare(const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            return true;
        }
        VORN_LOG_ERR("sqlite prepare sql fail:%s", sqlite3_errmsg(db));
        return false;
    }
};

#endif
