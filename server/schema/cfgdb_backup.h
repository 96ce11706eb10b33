// The backup of the configuration databases (the disk instances of type
// "cfg_database"): one compressed tar file whose name records the product
// name, the schema version and the time of the backup, and the process's
// record of the newest one. Only the newest backup is kept.
#ifndef VORN_SERVER_SCHEMA_CFGDB_BACKUP_H
#define VORN_SERVER_SCHEMA_CFGDB_BACKUP_H

#include <shared_mutex>
#include <string>

#include "platform/types.h"
#include "server/proto/vorn_msg_code.h"

#define VORN_CFGDB_TYPE "cfg_database"
constexpr u32 VORN_CFGDB_PATH_LEN = 256;
// No configuration database to back up or restore: the answer says that the
// database does not exist (a code that reads "already exists" would say the
// opposite of what happened).
constexpr s32 VORN_CFGDB_NONE = VORN_ERR_DB_NOT_EXIST;

struct CfgdbBackupInfo {
    u8 valid;
    char filePath[VORN_CFGDB_PATH_LEN];
    char productName[VORN_CFGDB_PATH_LEN];  // with its spaces
    u32 schemaVersion;
    u64 backupTime;
};

extern std::shared_mutex g_vornCfgdbBackupInfo_lock;

// Empties the record (at every process start).
void initCfgdbBackupInfo();
// Makes a backup: 0; VORN_CFGDB_NONE when there is no configuration
// database; -1.
s32 vornServerBackupCfgDb();
// The product name, schema version and time of the recorded backup (zeros
// and an empty name when none is recorded); -1 for a null argument.
s32 getCfgdbBackupInfo(char *productName, u32 nameLen, u32 *version, u64 *time);
// The recorded backup's path; -1 when none is recorded.
s32 getCfgdbBackupFilename(std::string *path);
// Reads the product name (spaces restored), version and time from a backup
// file's name (a full path is accepted). 0, or -1 when the name is not one
// of a backup.
s32 getCfgdbBackupInfoFromFilename(const char *name, std::string *productName, u32 *version, u64 *time);
// The path of a backup made now: "<dir>/backup-P<product>-V<version>-T<time>.tgz"
// with the product name's spaces written as "_".
std::string vornCfgdbBackupPath(const std::string &dir, const char *productName, u32 version, u64 time);

#endif
