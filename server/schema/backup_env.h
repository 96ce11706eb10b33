// What the backup service needs from the rest of the server and the node,
// in one seam: the disk databases and their live copies, the damage checks,
// the server's role and its way out of service, outside commands, the clock
// and the directories. The server's answers are the default; a test puts in
// its own (directories of its own, a clock it drives, databases it made).
#ifndef VORN_SERVER_SCHEMA_BACKUP_ENV_H
#define VORN_SERVER_SCHEMA_BACKUP_ENV_H

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "server/storage/storage_cmd.h"

struct BackupDbEntry {
    std::string name;
    std::string type;
    s32 dbId = 0;
    u64 importSeq = 0;
};

struct VornBackupDirs {
    std::string backupDir = "/ORX/zozove_data/vorn/vorn_backup";
    std::string protectDir = "/ORX/vorn/store/backup";
    std::string cfgdbDir = "/ORX/zozove_data/vorn/cfgdb_backup";
    std::string cfgdbTarDir = "/ORX/zozove_data/vorn/cfgdb_backup_tar";
    std::string cfgdbTempDir = "/ORX/zozove_data/vorn/cfgdb_backup_temp";
    std::string alarmScript = "/ORX/script/vorn_alarm.sh";
};

// The delays of the backup thread: the poll while backups are disabled, the
// wait before the first run after enabling, and the period of later runs.
struct VornBackupDelays {
    u32 pollMs = 10000;
    u32 firstMs = 3600000;
    u32 periodMs = 86400000;
};

struct VornBackupEnv {
    // The disk databases, in instance-list order.
    std::function<s32(std::vector<BackupDbEntry> *)> listDiskDbs;
    // A copy of a database's live file into dir (named as the database),
    // stripped of its identity table.
    std::function<s32(const char *name, const char *dir)> exportDb;
    // 1 when the file is damaged.
    std::function<s32(const char *path)> isMalformedPath;
    // 1 when a live connection found its database damaged.
    std::function<s32()> anyConnMalformed;
    std::function<u16()> role;
    // The server's state (3 when it serves).
    std::function<u16()> state;
    // Resets the monitor epoch and sets the server state to 2, so that the
    // cluster monitor reconfigures this node.
    std::function<void()> leaveService;
    // An outside command run with an argument vector: 0 when it succeeded.
    std::function<s32(const VornCmdArgv &)> runCmd;
    std::function<s32(char *name, u32 len)> productName;
    std::function<u64()> nowSeconds;
    std::function<void(u32 ms)> sleepMs;
    VornBackupDirs dirs;
    VornBackupDelays delays;
};

// The seams of backup and import keep the server's answer in a slot a test
// left empty.
template <typename T>
void keepGiven(T &slot, const T &given)
{
    if (given) {
        slot = given;
    }
}
// Resets the monitor epoch and sets the server state to 2, so that the
// cluster monitor reconfigures this node.
void leaveServiceForReconfigure();

const VornBackupEnv &vornBackupEnv();
// For tests: null slots keep the server's answers; null restores them all.
void setVornBackupEnv(const VornBackupEnv *env);

// The delays a test run may shorten: a node started with
// VORN_TEST_BACKUP_DELAYS_MS=FIRST,PERIOD (milliseconds, at least 10 and at
// most the defaults) waits FIRST before the first run after the start of
// work and PERIOD between later runs, and polls at a tenth of FIRST. Never
// set it on a real node.
VornBackupDelays vornBackupDelaysOfProcess();

#endif
