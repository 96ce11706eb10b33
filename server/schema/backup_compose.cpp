/*
 * Points four slots of the caller's upgrade table at the backup functions and leaves its other
 * slots as they were.
 */
#include "server/schema/backup_compose.h"

#include "server/schema/backup_list.h"
#include "server/schema/backup_run.h"
#include "server/schema/cfgdb_backup.h"

void offerBackupToUpgrade(VornUpgradeOps &ops)
{
    ops.getAllBackupFiles = getAllBackupFiles;
    ops.startHandleVornBackup = startHandleVornBackup;
    ops.vornServerBackupCfgDb = vornServerBackupCfgDb;
    ops.getCfgdbBackupInfo = getCfgdbBackupInfo;
}
