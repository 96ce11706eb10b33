// One backup of every disk database of this node: copies taken from the live
// connections, each checked, packed into one compressed tar file in the
// backup directory and listed (the three newest are kept); optionally a
// protection copy on the store file system. One run at a time: a run asked
// for while another is under way does not wait and answers busy.
#ifndef VORN_SERVER_SCHEMA_BACKUP_RUN_H
#define VORN_SERVER_SCHEMA_BACKUP_RUN_H

#include <string>

#include "platform/types.h"

// 0; VORN_ERR_IN_PROCESS when another run is under way (nothing done); -1.
s32 startHandleVornBackup(u32 protect);
// Copies and checks every disk database into the staging directory, one
// directory "<name>_<import sequence>" per database; the first failure ends
// the copying. 0 or -1.
s32 vornServerBackupAllDb(const char *stagingDir);
// Copies a backup file into the protection directory and lists it there.
s32 backupProtectFile(const char *name, const char *path);
// The name of a run's file for a local time: "backup-YYYY-MM-DD-hh-mm-ss.tar".
std::string vornBackupFileName(u64 seconds);

#endif
