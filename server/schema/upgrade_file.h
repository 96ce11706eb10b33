// The upgrade SQL file shipped with a release, "/ORX/conf/vorn_upgrade.sql":
// one line per statement, fields separated by "::" (version, database type,
// statement, and optionally the table it concerns). A line runs on a database
// whose schema version is below the line's version, when that version is
// below VORN_UPGRADE_VERSION_LIMIT and the types match; lines run in order.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_FILE_H
#define VORN_SERVER_SCHEMA_UPGRADE_FILE_H

#include "platform/types.h"

#define VORN_UPGRADE_FILE_DIR "/ORX/conf"
#define VORN_UPGRADE_FILE_NAME "vorn_upgrade.sql"
constexpr u32 VORN_UPGRADE_LINE_LEN = 4096;
constexpr u32 VORN_UPGRADE_FIELD_MAX = 4;

// One line split in place; the fields point into the line.
struct UpgradeSqlLine {
    u32 version;
    const char *dbType;
    const char *sql;
    const char *table;  // NULL when the line has no fourth field
};

// Splits a line at every ':' (empty fields skipped, at most four kept). False
// for a line without a statement field.
bool parseUpgradeSqlLine(char *line, UpgradeSqlLine *out);
// Whether the line runs on a database of that type and version; the types
// are compared over typeLen characters.
bool isUpgradeLineForDb(const UpgradeSqlLine &line, u32 currentVersion, const char *dbType, u32 typeLen);

// Runs every line of the file that runs on the database, then records the
// current schema version in it. -1 when the file cannot be read, a statement
// failed by the node's environment or the version could not be recorded.
s32 processDatabaseUpgrade(u32 currentVersion, s32 dbId, const char *dbType);
s32 processUpgradeFileOfDbtype(s32 dbId, u32 currentVersion, const char *dbType);

#endif
