// The restore of the configuration databases from the backup the master's
// process recorded (opcode 79, master only). It runs as a task of the import
// engine: the monitor's import lock; every working server fetches and checks
// the backup; every server puts its copies into new instance directories;
// the master records them through a replicated write; every server stops the
// databases, then restarts them by name; the lock is released and the
// client gets one answer. A failure of any server before the write leaves
// every copy as it was; a server whose restart fails leaves service, so that
// snapshot synchronisation brings its copies back to the master's.
#ifndef VORN_SERVER_SCHEMA_CFGDB_RESTORE_H
#define VORN_SERVER_SCHEMA_CFGDB_RESTORE_H

#include <span>

#include "platform/types.h"
#include "server/schema/import_task.h"
#include "server/schema/manage_service.h"

// The restore's action table.
std::span<const ImportAction> restoreCfgdbEntry();

// Handler of opcode 79 on the master: answered at once when the restore
// cannot start (-1 not serving or not started, VORN_ERR_DB_NOT_EXIST no
// backup recorded, VORN_ERR_IN_PROCESS another import or restore runs),
// else at the end of the task with its result.
s32 procVornRestoreCfgdbReq(void *msg, u32 length);

// The restore's handlers of the management queue (79, 81, 82).
void offerCfgdbRestoreToManage(VornManageImportOps &ops);

#endif
