/*
 * Runs the upgrade SQL file against one database. The file is read line by line into one buffer,
 * each line is split in place, filtered by version and type, and handed to execUpradeSqlStatement.
 * When the end is reached without a failed statement, the schema version is recorded, even if no
 * line matched. A failure returns before that, so the database keeps its old version and a later
 * run starts from the first line again.
 */
#include "server/schema/upgrade_file.h"

#include <fcntl.h>
#include <string.h>

#include <string>

#include "platform/file.h"
#include "platform/numeric.h"
#include "server/core/core_seam.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/schema/upgrade_sql.h"
#include "server/schema/upgrade_version.h"

namespace {

constexpr u32 kTypeLenOfDb = 128;
constexpr u32 kTypeLenOfDbType = 32;

// Closes the file and frees the line on every way out.
struct UpgradeFileReader {
    // -1 means not opened, so an early return does not close a descriptor it never had.
    s32 fd = -1;
    char *line = nullptr;
    ~UpgradeFileReader()
    {
        freeVornMemSub(line);
        if (fd >= 0) {
            (void)ZULT_close(fd);
        }
    }
};

s32 runUpgradeFile(s32 dbId, u32 currentVersion, const char *dbType, u32 typeLen)
{
    if (dbType == nullptr) {
        return -1;
    }
    char name[256];
    snprintf(name, sizeof(name), "%s/%s", VORN_UPGRADE_FILE_DIR, VORN_UPGRADE_FILE_NAME);
    // The seam gives the path really opened, which can lie under another root; the log keeps the
    // plain name.
    std::string path = vornSeamPath(name);
    UpgradeFileReader file;
    file.fd = ZULT_open(path.c_str(), O_RDONLY, 0);
    if (file.fd < 0) {
        VORN_LOG_ERR("Fail to open upgrade file (%s).", name);
        return -1;
    }
    if (ZULT_lseek(file.fd, 0, SEEK_SET) != 0) {
        VORN_LOG_ERR("Fail to seek file(%d) position.", file.fd);
        return -1;
    }
    file.line = static_cast<char *>(allocVornMem(VORN_UPGRADE_LINE_LEN));
    if (file.line == nullptr) {
        VORN_LOG_ERR("Fail to alloc memory");
        return -1;
    }
    while (ZULT_readline(file.fd, file.line, VORN_UPGRADE_LINE_LEN) != nullptr) {
        UpgradeSqlLine l {};
        // currentVersion stays fixed for the whole run, so several lines of the same version all
        // run.
        if (!parseUpgradeSqlLine(file.line, &l) || !isUpgradeLineForDb(l, currentVersion, dbType, typeLen)) {
            continue;
        }
        if (execUpradeSqlStatement(dbId, l.dbType, l.sql) != 0) {
            VORN_LOG_ERR("Exec upgrade sql statement failed.");
            return -1;
        }
    }
    return execUpdateSchemaVersion(dbId);
}

}  // namespace

bool parseUpgradeSqlLine(char *line, UpgradeSqlLine *out)
{
    if (line == nullptr || out == nullptr) {
        return false;
    }
    const char *fields[VORN_UPGRADE_FIELD_MAX] = {};
    u32 count = 0;
    char *save = nullptr;
    // strtok_r overwrites the separators in the caller's buffer, so the fields are valid only
    // until the next line is read into it. The newline stays in the last field.
    for (char *f = strtok_r(line, ":", &save); f != nullptr && count < VORN_UPGRADE_FIELD_MAX;
         f = strtok_r(nullptr, ":", &save)) {
        fields[count++] = f;
    }
    if (count < 3) {
        return false;
    }
    out->version = static_cast<u32>(ZULT_StrToU64(fields[0]));
    out->dbType = fields[1];
    out->sql = fields[2];
    out->table = count > 3 ? fields[3] : nullptr;
    return true;
}

bool isUpgradeLineForDb(const UpgradeSqlLine &line, u32 currentVersion, const char *dbType, u32 typeLen)
{
    // With a database at 20170936, a line of 20170937 runs and one of 20170936 does not.
    return currentVersion < line.version && line.version < VORN_UPGRADE_VERSION_LIMIT && dbType != nullptr &&
           strncmp(line.dbType, dbType, typeLen) == 0;
}

s32 processDatabaseUpgrade(u32 currentVersion, s32 dbId, const char *dbType)
{
    return runUpgradeFile(dbId, currentVersion, dbType, kTypeLenOfDb);
}

// Differs from processDatabaseUpgrade only in comparing the type over 32 characters instead of
// 128.
s32 processUpgradeFileOfDbtype(s32 dbId, u32 currentVersion, const char *dbType)
{
    return runUpgradeFile(dbId, currentVersion, dbType, kTypeLenOfDbType);
}
