/*
 * Makes a single backup run of the node's databases. startHandleVornBackup admits one run at a
 * time and hands it to runBackup, which exports the databases into a staging directory named after
 * the run, packs that directory with tar, narrows the file's mode and lists the file last. Once
 * staging has begun, a failing step removes the staging directory or the packed file before it
 * returns. The databases, their export and their checks are reached through the table from
 * vornBackupEnv, which tests replace with their own answers.
 */
#include "server/schema/backup_run.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "platform/file_cmd.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_env.h"
#include "server/schema/backup_list.h"

namespace {

// The backup thread and the monitor's backup order would otherwise share one
// staging directory and file name within a second.
std::mutex s_backupRunLock;

// vornBackupFileName ends each name with this, and runBackup cuts the same length off again to
// name the staging directory.
constexpr const char *kTarSuffix = ".tar";

// A failure line of a run, also kept in the server's information log.
#define BACKUP_FAIL_LOG(...)                               \
    do {                                                   \
        VORN_LOG_ERR(__VA_ARGS__);                         \
        VORN_INFO_LOG("VORN_BACKUP: " __VA_ARGS__);        \
    } while (0)

// Copies and checks each listed database into the staging directory; the
// first failure ends the copying.
s32 backupDbsInto(const char *stagingDir, const std::vector<BackupDbEntry> &dbs)
{
    const VornBackupEnv &env = vornBackupEnv();
    for (const BackupDbEntry &db : dbs) {
        // Name cfg with sequence 0 gives ".../cfg_0"; the same name under another sequence gets a
        // directory of its own.
        std::string dir = std::string(stagingDir) + "/" + db.name + "_" + std::to_string(db.importSeq);
        if (vornMkdir(dir.c_str()) != 0) {
            BACKUP_FAIL_LOG("mkdir %s fail.", dir.c_str());
            return -1;
        }
        s32 ret = env.exportDb(db.name.c_str(), dir.c_str());
        if (ret != 0) {
            BACKUP_FAIL_LOG("back up db:%d fail, ret(%d).", db.dbId, ret);
            return -1;
        }
        // The export has to leave a file named after the database in dir. Any non-zero answer of
        // the check fails the whole run, so a copy reported as damaged is not packed.
        std::string copy = dir + "/" + db.name;
        if (env.isMalformedPath(copy.c_str()) != 0) {
            VORN_LOG_ERR("Check db(%s) is malformed.", copy.c_str());
            BACKUP_FAIL_LOG("back up db:%d malformed check fail.", db.dbId);
            return -1;
        }
    }
    return 0;
}

s32 runBackup(u32 protect)
{
    const VornBackupEnv &env = vornBackupEnv();
    // Asked before anything is created, so this way out has no directory or file to clean up.
    if (env.anyConnMalformed() == 1) {
        BACKUP_FAIL_LOG("vorn server db is malformed, need recover.");
        env.leaveService();
        return -1;
    }
    // A node that holds no database copy (a standby) would pack an empty
    // directory, and that file would push a real backup out of the few kept.
    std::vector<BackupDbEntry> dbs;
    if (env.listDiskDbs(&dbs) != 0) {
        BACKUP_FAIL_LOG("vorn server back up all db failed.");
        return -1;
    }
    if (dbs.empty()) {
        VORN_LOG_INFO("vorn server holds no db copy, no backup is made.");
        // The backup thread takes this 0 as a success: it resets its failure count and reports the
        // alarm as cleared.
        return 0;
    }
    const std::string &dir = vornBackupDirs().backupDir;
    if (vornMkdir(dir.c_str()) != 0) {
        BACKUP_FAIL_LOG("VORN server mkdir %s failed.", dir.c_str());
        return -1;
    }
    std::string name = vornBackupFileName(vornWallSeconds());
    if (name.empty()) {
        BACKUP_FAIL_LOG("vorn server get localtime failed.");
        return -1;
    }
    // "backup-2026-06-09-10-13-20.tar" has 30 characters, so the staging directory takes the first
    // 26. The empty name was turned away above; its size less 4 would wrap around.
    std::string staging = dir + "/" + name.substr(0, name.size() - strlen(kTarSuffix));
    std::string file = dir + "/" + name;
    if (vornMkdir(staging.c_str()) != 0) {
        BACKUP_FAIL_LOG("VORN server mkdir %s failed.", staging.c_str());
        (void)vornRemoveTree(staging.c_str());
        return -1;
    }
    if (backupDbsInto(staging.c_str(), dbs) != 0) {
        BACKUP_FAIL_LOG("vorn server back up all db failed.");
        (void)vornRemoveTree(staging.c_str());
        return -1;
    }
    // The result is kept aside so that the staging directory goes whether or not tar succeeded.
    s32 packed = ZULT_CmdTar(file.c_str(), staging.c_str(), 0);
    (void)vornRemoveTree(staging.c_str());
    if (packed != 0) {
        BACKUP_FAIL_LOG("vorn server tar back up file failed.");
        (void)remove(file.c_str());
        return -1;
    }
    // Done before the protection copy and the listing, so a file whose mode could not be set
    // reaches neither.
    if (chmod(file.c_str(), 0600) != 0) {
        BACKUP_FAIL_LOG("VORN server execut chmod file(%s) fail.", file.c_str());
        (void)remove(file.c_str());
        return -1;
    }
    // A failed protection copy shows only in the log; the run's own result does not depend on it.
    if (protect != 0) {
        (void)backupProtectFile(name.c_str(), file.c_str());
    }
    if (addToBackupFileList(name.c_str(), &s_vornDbBackupFileList, dir.c_str()) != 0) {
        BACKUP_FAIL_LOG("vorn server add to backup file queue failed.");
        (void)remove(file.c_str());
        return -1;
    }
    VORN_LOG_INFO("vorn server backup all db succ, file:%s.", file.c_str());
    return 0;
}

}  // namespace

std::string vornBackupFileName(u64 seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        return "";
    }
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 5 print as 2026-06. The zero-padded
    // fields, largest unit first, make the names sort by local time as plain text.
    snprintf(name, sizeof(name), "backup-%04d-%02d-%02d-%02d-%02d-%02d%s", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kTarSuffix);
    return name;
}

s32 startHandleVornBackup(u32 protect)
{
    // Held until runBackup has returned, on each of its exits, so cleaning up is covered by the
    // lock too.
    std::unique_lock<std::mutex> run(s_backupRunLock, std::try_to_lock);
    if (!run.owns_lock()) {
        VORN_LOG_WARN("vorn server backup is running, this backup is refused.");
        return VORN_ERR_IN_PROCESS;
    }
    return runBackup(protect);
}

// Works without the run lock and removes nothing on failure: the staging directory, with whatever
// copies it already holds, stays the caller's to clean up. A node without databases gets 0 and no
// copies.
s32 vornServerBackupAllDb(const char *stagingDir)
{
    if (stagingDir == nullptr) {
        return -1;
    }
    std::vector<BackupDbEntry> dbs;
    if (vornBackupEnv().listDiskDbs(&dbs) != 0) {
        return -1;
    }
    return backupDbsInto(stagingDir, dbs);
}


s32 backupProtectFile(const char *name, const char *path)
{
    if (name == nullptr || path == nullptr) {
        return -1;
    }
    const std::string &dir = vornBackupDirs().protectDir;
    if (vornMkdir(dir.c_str()) != 0) {
        VORN_LOG_ERR("VORN server mkdir %s fail.", dir.c_str());
        return -1;
    }
    std::string copy = dir + "/" + name;
    if (ZULT_CmdCp(path, copy.c_str(), 0) != 0) {
        VORN_LOG_ERR("VORN server cp file from %s to %s faild.", path, copy.c_str());
        return -1;
    }
    // A copy that cannot be listed is removed again, so this call leaves no unlisted file behind.
    if (addToBackupFileList(name, &s_vornDbBackupProtectFileList, dir.c_str()) != 0) {
        VORN_LOG_ERR("vorn server add to backup file queue failed.");
        (void)remove(copy.c_str());
        return -1;
    }
    return 0;
}
