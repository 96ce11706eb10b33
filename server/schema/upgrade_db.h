// The schema-version upgrade of ordinary databases: at start of work per
// start priority (the database-service step "check schema upgrade", and the
// metadata database at its own priority), and of one database after an import.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_DB_H
#define VORN_SERVER_SCHEMA_UPGRADE_DB_H

#include "platform/types.h"

s32 startCheckSchemaUpgrade(u8 startPriority);
s32 upgradeDbFile(const char *dbName);

#endif
