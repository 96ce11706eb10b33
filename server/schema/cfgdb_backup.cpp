/*
 * Packs the databases of one type into a single archive and remembers the newest one in a
 * process-wide record. A backup exports copies into a staging directory, tars that directory under
 * a name built from product, version and time, and updates the record as its last step. The
 * getters read the record under the shared lock, while the name reader needs no record and
 * recovers the same three values from a file name. The name builder and the name reader must
 * therefore change together.
 */
#include "server/schema/cfgdb_backup.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/file_cmd.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/schema/backup_env.h"
#include "server/storage/instance/db_inst.h"

std::shared_mutex g_vornCfgdbBackupInfo_lock;

namespace {

// A valid of 1 means the other fields are filled; zeros mean that no backup is recorded. Reads and
// writes go through the lock above.
CfgdbBackupInfo s_vornCfgdbBackupInfo {};

s32 backupCfgDbsInto(const std::string &staging)
{
    const VornBackupEnv &env = vornBackupEnv();
    std::vector<BackupDbEntry> dbs;
    if (env.listDiskDbs(&dbs) != 0) {
        VORN_LOG_ERR("get cfgdb instance info fail.");
        return -1;
    }
    u32 copied = 0;
    for (const BackupDbEntry &db : dbs) {
        if (db.type != VORN_CFGDB_TYPE) {
            continue;
        }
        // One failed export gives up the whole backup; the caller then removes the staging
        // directory with the copies already made.
        if (env.exportDb(db.name.c_str(), staging.c_str()) != 0) {
            VORN_LOG_ERR("back up db:%d-%s fail.", db.dbId, db.name.c_str());
            return -1;
        }
        copied++;
    }
    if (copied == 0) {
        VORN_LOG_INFO("no cfgdb inst.");
        return VORN_CFGDB_NONE;
    }
    return 0;
}

// A token of a backup name: its first character and the number it carries.
bool readNumber(const std::string &digits, u64 *out)
{
    if (digits.empty()) {
        return false;
    }
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix, so "0x10" reads as 16 and "7" as 7.
    unsigned long long v = strtoull(digits.c_str(), &end, 0);
    // Refuses text with no leading number ("x3"), text with anything after the number, and a minus
    // sign, which strtoull would accept and wrap to a huge value.
    if (end == digits.c_str() || *end != '\0' || digits[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

// Forgets the record only; an archive already on disk stays there.
void initCfgdbBackupInfo()
{
    std::unique_lock<std::shared_mutex> guard(g_vornCfgdbBackupInfo_lock);
    memset(&s_vornCfgdbBackupInfo, 0, sizeof(s_vornCfgdbBackupInfo));
}

std::string vornCfgdbBackupPath(const std::string &dir, const char *productName, u32 version, u64 time)
{
    std::string product = productName != nullptr ? productName : "";
    std::replace(product.begin(), product.end(), ' ', '_');
    // The longest tail is 38 characters (10 digits of version, 20 of time and 8 fixed), so it fits
    // without being cut.
    char tail[96];
    snprintf(tail, sizeof(tail), "-V%u-T%lu.tgz", version, static_cast<unsigned long>(time));
    return dir + "/backup-P" + product + tail;
}

s32 vornServerBackupCfgDb()
{
    const VornBackupEnv &env = vornBackupEnv();
    const std::string &staging = vornBackupDirs().cfgdbTarDir;
    (void)vornRemoveTree(staging.c_str());
    char product[VORN_CFGDB_PATH_LEN] = {};
    if (env.productName(product, sizeof(product)) != 0) {
        VORN_LOG_ERR("get product name faild.");
        VORN_LOG_ERR("pre get cfgdb backup info failed.");
        return -1;
    }
    u32 version = VORN_SERVICE_SCHEMA_VERSION;
    // Taken once, before the export, and used for both the file name and the record, so the two
    // agree however long the export runs.
    u64 now = vornWallSeconds();
    if (vornMkdir(staging.c_str()) != 0) {
        VORN_LOG_ERR("vorn server mkdir %s failed.", staging.c_str());
        return -1;
    }
    // VORN_CFGDB_NONE is passed on to the caller as its own answer; the staging directory is
    // removed in that case as well as after a failure.
    s32 ret = backupCfgDbsInto(staging);
    if (ret != 0) {
        if (ret == VORN_CFGDB_NONE) {
            VORN_LOG_INFO("no cfgdb, no need backup.");
        } else {
            VORN_LOG_ERR("vorn server back up all db failed.");
        }
        (void)vornRemoveTree(staging.c_str());
        return ret == VORN_CFGDB_NONE ? VORN_CFGDB_NONE : -1;
    }
    std::string file = vornCfgdbBackupPath(vornBackupDirs().cfgdbDir, product, version, now);
    // The last argument 0 packs; the restore passes 1 to unpack. A failed tar may leave a partial
    // archive, so the target is removed too.
    if (vornMkdir(vornBackupDirs().cfgdbDir.c_str()) != 0 || ZULT_CmdTar(file.c_str(), staging.c_str(), 0) != 0) {
        VORN_LOG_ERR("tar (%s -> %s) error.", staging.c_str(), file.c_str());
        VORN_LOG_ERR("vorn server tar back up file failed.");
        (void)vornRemoveTree(staging.c_str());
        (void)remove(file.c_str());
        return -1;
    }
    (void)vornRemoveTree(staging.c_str());
    if (chmod(file.c_str(), 0550) != 0) {
        VORN_LOG_ERR("VORN server execut chmod file(%s) fail, ret(%d).", file.c_str(), -1);
        (void)remove(file.c_str());
        return -1;
    }
    // Locked only now that the archive is complete, so readers are not held up by the export and
    // see either the old record or the new one, never a mixture. Earlier failures return without
    // touching the record.
    std::unique_lock<std::shared_mutex> guard(g_vornCfgdbBackupInfo_lock);
    CfgdbBackupInfo &rec = s_vornCfgdbBackupInfo;
    // A second backup within the same second wrote the same path: the file
    // just made is the recorded one and must stay.
    if (rec.valid == 1 && file != rec.filePath) {
        VORN_LOG_INFO("remove old backup file.");
        (void)vornRemoveTree(rec.filePath);
    }
    snprintf(rec.filePath, sizeof(rec.filePath), "%s", file.c_str());
    snprintf(rec.productName, sizeof(rec.productName), "%s", product);
    rec.schemaVersion = version;
    rec.backupTime = now;
    rec.valid = 1;
    VORN_LOG_INFO("server backup cfgdb succ, new backup file:%s.", file.c_str());
    return 0;
}

s32 getCfgdbBackupInfo(char *productName, u32 nameLen, u32 *version, u64 *time)
{
    if (productName == nullptr || nameLen == 0 || version == nullptr || time == nullptr) {
        VORN_LOG_ERR("input null.");
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(g_vornCfgdbBackupInfo_lock);
    const CfgdbBackupInfo &rec = s_vornCfgdbBackupInfo;
    // With nothing recorded the call still returns 0, so the caller tells by the empty name. A
    // name longer than nameLen - 1 is cut.
    snprintf(productName, nameLen, "%s", rec.valid == 1 ? rec.productName : "");
    *version = rec.valid == 1 ? rec.schemaVersion : 0;
    *time = rec.valid == 1 ? rec.backupTime : 0;
    return 0;
}

s32 getCfgdbBackupFilename(std::string *path)
{
    if (path == nullptr) {
        return -1;
    }
    // The caller gets its own copy of the path, but a later backup may delete the file it names.
    std::shared_lock<std::shared_mutex> guard(g_vornCfgdbBackupInfo_lock);
    if (s_vornCfgdbBackupInfo.valid != 1) {
        VORN_LOG_INFO("no backup file now.");
        return -1;
    }
    *path = s_vornCfgdbBackupInfo.filePath;
    return 0;
}

s32 getCfgdbBackupInfoFromFilename(const char *name, std::string *productName, u32 *version, u64 *time)
{
    if (name == nullptr || productName == nullptr || version == nullptr || time == nullptr) {
        return -1;
    }
    u32 found = 0;
    std::string token;
    // A token is handled when the "-" or "." after it is reached. "backup-Pa-V0x10-T7.tgz" yields
    // "backup" (ignored), "Pa", "V0x10" and "T7"; the closing "tgz" has no delimiter after it and
    // is not examined.
    for (const char *p = name; *p != '\0'; p++) {
        if (*p != '-' && *p != '.') {
            token += *p;
            continue;
        }
        if (token.size() < 2) {
            VORN_LOG_ERR("%s not backup file.", name);
            return -1;
        }
        u64 number = 0;
        switch (token[0]) {
            case 'T':
                if (!readNumber(token.substr(1), &number)) {
                    return -1;
                }
                *time = number;
                found++;
                break;
            case 'V':
                // The range is checked before the cast, which would silently drop the high bits.
                if (!readNumber(token.substr(1), &number) || number > UINT32_MAX) {
                    return -1;
                }
                *version = static_cast<u32>(number);
                found++;
                break;
            case 'P':
                *productName = token.substr(1);
                std::replace(productName->begin(), productName->end(), '_', ' ');
                found++;
                break;
            default:
                break;
        }
        token.clear();
    }
    // "backup-Pab-V3.tgz" counts 2 and fails. The outputs may already be partly written when -1 is
    // returned, so callers should use them only after 0.
    return found == 3 ? 0 : -1;
}
