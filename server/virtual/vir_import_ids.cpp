/*
 * Compares the lowest ids of two SQLite files with one query on each, and adds a row to the
 * imported file only when needed. Both reads come before the write, so a file that cannot be read
 * leaves the import unchanged.
 */
#include "server/virtual/vir_import_ids.h"

#include "server/proto/vorn_log.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_db_oper.h"
#include "server/virtual/vir_sqlite_file.h"

s32 lowestVirDbIdOfFile(const char *path, s32 *lowest)
{
    VirSqliteFile c;
    if (!c.open(path, SQLITE_OPEN_READONLY) || !c.prepare("SELECT min(dbid) FROM " VORN_VIR_META_TABLE ";")) {
        return -1;
    }
    if (sqlite3_step(c.stmt) != SQLITE_ROW) {
        VORN_LOG_ERR("VORN_VIR: read lowest virdb id of %s failed(err:%s).", path, sqlite3_errmsg(c.db));
        return -1;
    }
    // min() over an empty table still gives one row, holding NULL, which becomes 0. A lowest id
    // above zero becomes 0 too.
    s64 id = sqlite3_column_type(c.stmt, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(c.stmt, 0);
    *lowest = id < 0 ? static_cast<s32>(id) : 0;
    return 0;
}

s32 keepLowestVirDbIdOverImport(const char *livePath, const char *importedPath)
{
    s32 live = 0, imported = 0;
    if (lowestVirDbIdOfFile(livePath, &live) != 0 || lowestVirDbIdOfFile(importedPath, &imported) != 0) {
        return -1;
    }
    // Ids grow downwards: -152 against an imported -151 needs the row, -120 against -130 does not.
    // A second run finds equal ids and stops here.
    if (live == 0 || (imported != 0 && imported <= live)) {
        return 0;
    }
    VirSqliteFile c;
    if (!c.open(importedPath, SQLITE_OPEN_READWRITE) ||
        !c.prepare("INSERT INTO " VORN_VIR_META_TABLE
                   " (dbid, dbName, status, realDbId, realDbName, dbType, sn) VALUES (?1, '', ?2, 0, '', '', 0);")) {
        return -1;
    }
    sqlite3_bind_int(c.stmt, 1, live);
    sqlite3_bind_int(c.stmt, 2, static_cast<int>(VORN_VIR_DB_STATUS_DELETED));
    if (sqlite3_step(c.stmt) != SQLITE_DONE) {
        VORN_LOG_ERR("VORN_VIR: keep virdb id %d in %s failed(err:%s).", live, importedPath, sqlite3_errmsg(c.db));
        return -1;
    }
    VORN_LOG_INFO("VORN_VIR: the lowest virdb id given, %d, is kept over the import (the package's lowest is %d).",
                  live, imported);
    return 0;
}
