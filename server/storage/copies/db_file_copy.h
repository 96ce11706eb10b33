// Moving database files: an online-backup copy of one file into another, the
// export of a live database from its pooled connection, transfers to and from
// other nodes (a local copy for this node), and the type of a database named
// in an imported metadata file.
#ifndef VORN_SERVER_STORAGE_DB_FILE_COPY_H
#define VORN_SERVER_STORAGE_DB_FILE_COPY_H

#include <sqlite3.h>

#include "platform/types.h"

#define VORN_PUT_FILE_SCRIPT "/ORX/script/os_put_file.sh"
#define VORN_GET_FILE_SCRIPT "/ORX/script/os_get_file.sh"

// 0; 26 when the source is not a database; -1 otherwise (also for a missing
// source: nothing is created and the destination is left alone).
s32 backupSqliteFile(const char *srcPath, const char *desPath);
s32 exportSqliteFile(const char *dbName, const char *dir);
// The same export for a copy that is sent to another node and removed here:
// not made durable here (a sync of the whole file costs about as much as
// copying it, and keeps nothing the receiver needs), so it is written once
// into the page cache and read from there by the transfer.
s32 exportDbForTransfer(const char *dbName, const char *dir);
s32 delTaleFormDb(sqlite3 *conn, const char *tableName);
s32 getSqliteFileFormDir(u16 nodeId, const char *srcPath, const char *desDir, u32 number);
s32 putSqliteFileToDir(const char *srcPath, u16 nodeId, const char *desDir, u32 number);
s32 getSqliteFileToRemoteDir(u16 nodeId, const char *srcPath, const char *desDir, u32 number);
s32 putSqliteFileToRemoteDir(const char *srcPath, u16 nodeId, const char *desDir, u32 number);
s32 cpSqliteFileToLocalDir(const char *srcPath, const char *desPath);
s32 getDbTypeFromImportMetaDb(const char *metaPath, const char *dbName, char out[32]);

#endif
