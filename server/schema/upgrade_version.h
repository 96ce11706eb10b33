// The service schema version: the schema version this server works with,
// stored in every request under admission and raised by the monitor's
// operations and by the end of an online upgrade. It never goes down.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_VERSION_H
#define VORN_SERVER_SCHEMA_UPGRADE_VERSION_H

#include "platform/types.h"

// The schema version of this release's databases; a line of the upgrade file
// at this version or above VORN_UPGRADE_VERSION_LIMIT - 1 never runs.
constexpr u32 VORN_CUR_SCHEMA_VERSION = 20170937;
constexpr u32 VORN_UPGRADE_VERSION_LIMIT = 20170938;

u32 getServiceSchemaVersion();
// 0 and stored, or -1 when below the stored one (which is kept).
s32 setServiceSchemaVersion(u32 version);

#endif
