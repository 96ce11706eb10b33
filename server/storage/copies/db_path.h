// Where database files, their directories and their consensus logs lie: a
// root chosen by media type and run mode, and the name with its import
// sequence. A path is computed when a file is opened, since the run mode can
// change while the server runs.
#ifndef VORN_SERVER_STORAGE_DB_PATH_H
#define VORN_SERVER_STORAGE_DB_PATH_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

constexpr u32 VORN_PATH_LEN = 256;
#define VORN_STORE_ROOT "/ORX/vorn/store"
#define VORN_CACHE_ROOT "/ORX/vorn/cache"
#define VORN_NVRAM_ROOT "/ORX/vorn/nvram"
#define VORN_PAXOS_LOG_PREFIX "paxos_"

// The root of a media type in a run mode (rows: media 0 to 2; columns: run
// modes 0 to 6).
extern const char *const s_vornServRunPath[3][7];

// Writes the root, or clears the buffer for media 3 or run mode 7.
void getDbRunPath(DbMediaType media, const char *dbName, char *out, u16 size);
// The directory and the file of a database. -1 for a NULL argument, a name
// that could leave its directory, or no root (run mode 7, media 3): a path
// that would begin at "/" is never handed out.
s32 getDbDirPath(DbMediaType media, const char *dbName, char out[VORN_PATH_LEN]);
s32 getDbFilePath(DbMediaType media, const char *dbName, char out[VORN_PATH_LEN]);
// The same for a record, with its own import sequence; these take no lock, so
// holders of the registry's lock use them.
s32 getDbDirPathOfInst(DbMediaType media, const DbInstInfo *info, char out[VORN_PATH_LEN]);
s32 getDbFilePathOfInst(DbMediaType media, const DbInstInfo *info, char out[VORN_PATH_LEN]);
// The consensus-log paths of a record (its own import sequence).
s32 getPaxosDbFilePath(DbMediaType media, const DbInstInfo *record, char nvramPath[VORN_PATH_LEN],
                       char diskPath[VORN_PATH_LEN]);
s32 buildDbFilePath(const char *dir, const char *dbName, char *out, u32 size);
void cleanLastImportDbFile(DbInstElement *record);
// True for names whose consensus log lives on NVRAM while the NVRAM start
// feature is on ("VARAZ...", "ha_service_db...").
bool isPaxosLogSupportWriteCacheByName(const char *dbName);

#endif
