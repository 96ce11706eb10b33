// Services over the instance registry that the start-up flows, request
// admission, the stop of the database service and the backup code share: the
// databases' directories and tables by start priority, a database's store
// type, whether a database (or all of them) may be read or written now, and
// the detection of a damaged SQLite file.
#ifndef VORN_SERVER_STORAGE_DB_ADMISSION_H
#define VORN_SERVER_STORAGE_DB_ADMISSION_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Directories and tables.
s32 makeDbDirectory(DbMediaType media, const char *dbName);
s32 makeAllDbDirectory();
s32 makeDbDirectoryByPrio(u8 priority, DbMediaType media);
s32 makeNonMirrorDbDirectory();
s32 initAllDbTable(u8 priority);

// Store type; DB_STORE_UNKNOWN when the database is not known.
u32 getDbStoreTypeByName(const char *dbName);
u32 getDbStoreTypeByDbId(s32 dbId);

// Admission tests: 0 with the flag (1 may), -1 for an unknown database. Id -1
// and the names "VORN_DB_DEFAULT_NAME" and "vorn" ask about all databases.
s32 checkDbInstCanWriteById(s32 dbId, u8 *canWrite);
s32 checkDbInstCanReadById(s32 dbId, u8 *canRead);
s32 checkDbInstCanWriteByName(const char *dbName, u8 *canWrite);
s32 checkDbInstCanReadByName(const char *dbName, u8 *canRead);
// True for a listed business database stopped by its instance command and not
// started again: state initial with none of its pools open, and not one being
// created.
bool isDbInstStoppedById(s32 dbId);
// A database whose restart reads its record again (and so is listed nowhere
// for a moment) is, until marked false again, answered as not readable or
// writable and as stopped, never as unknown.
void markDbInstRestarting(s32 dbId, const char *dbName, bool restarting);
// 1 when every listed database may be written (read), else 0.
s32 checkAllDbInstStateCanWrite();
s32 checkAllDbInstStateCanRead();

// Damage: 1 damaged, else 0.
s32 isDbMalformedByPath(const char *path);
s32 isDbConnMalformed(const DbInstInfo *info, u32 checkMode);
s32 allDbConnMalformedCheck();

#endif
