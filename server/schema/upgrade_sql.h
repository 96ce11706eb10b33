// One statement of the upgrade file on a database's copies, and the record
// of the current schema version in them.
//
// A statement SQLite refuses for what it says (an error in the statement, a
// constraint: a line already applied, as when a partly applied file runs
// again) is logged and passed over. An error of the node's environment (I/O,
// full disk, busy or locked, memory, corruption, a file that cannot be
// opened or written) fails the database's upgrade, so its version is not
// recorded over a half-applied file and the upgrade runs again at the next
// start.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_SQL_H
#define VORN_SERVER_SCHEMA_UPGRADE_SQL_H

#include "platform/types.h"

s32 execUpradeSqlStatement(s32 dbId, const char *dbType, const char *sql);
s32 execUpgradeSqlStatement(const char *dbType, s32 dbId, u32 processorMode, const char *sql);
s32 execUpdateSchemaVersion(s32 dbId);
s32 execUpdateSchemaVersionByProMode(s32 dbId, u32 processorMode);

#endif
