// What the backup service needs from the rest of the server and the node:
// the disk databases and their live copies, the damage checks, the server's
// role and its way out of service and outside commands, in one record; and
// the directories and delays it works with. Its clock is the server's one
// clock (server/proto/vorn_clock.h). A test installs its
// own (directories of its own, a clock it drives, databases it made).
#ifndef VORN_SERVER_SCHEMA_BACKUP_ENV_H
#define VORN_SERVER_SCHEMA_BACKUP_ENV_H

#include <string>
#include <vector>

#include "platform/types.h"
#include "server/core/subsys_ops.h"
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

// The record of what backup asks of the server around it. A slot left
// absent answers as a node without that part: no database list, no copy, a
// file taken as damaged, no service to leave, no outside command, no product
// name; so a backup never succeeds on an answer nobody gave. The composition
// root installs the server's answers (offerServerToBackup).
struct VornBackupEnv {
    // The disk databases, in instance-list order.
    s32 (*listDiskDbs)(std::vector<BackupDbEntry> *out) = [](std::vector<BackupDbEntry> *) { return -1; };
    // A copy of a database's live file into dir (named as the database),
    // stripped of its identity table.
    s32 (*exportDb)(const char *name, const char *dir) = [](const char *, const char *) { return -1; };
    // 1 when the file is damaged.
    s32 (*isMalformedPath)(const char *path) = [](const char *) { return 1; };
    // 1 when a live connection found its database damaged.
    s32 (*anyConnMalformed)() = [] { return 0; };
    // The server's role (absent: no role, so no alarm is the node's to raise).
    u16 (*role)() = [] { return static_cast<u16>(0); };
    // The server's state (3 when it serves; absent: 0, not serving).
    u16 (*state)() = [] { return static_cast<u16>(0); };
    // Resets the monitor epoch and sets the server state to 2, so that the
    // cluster monitor reconfigures this node.
    void (*leaveService)() = [] {};
    // An outside command run with an argument vector: 0 when it succeeded.
    s32 (*runCmd)(const VornCmdArgv &argv) = [](const VornCmdArgv &) { return -1; };
    s32 (*productName)(char *name, u32 len) = [](char *, u32) { return -1; };
};

// Resets the monitor epoch and sets the server state to 2, so that the
// cluster monitor reconfigures this node.
void leaveServiceForReconfigure();

// The server's answers, which the composition root installs.
void offerServerToBackup(VornBackupEnv &env);

inline const VornBackupEnv &vornBackupEnv() { return VornSubsysTable<VornBackupEnv>::installed(); }
// Installs the record by the one rule of the subsystem tables: null slots
// keep their absent answer, and their count is returned.
inline u32 setVornBackupEnv(const VornBackupEnv &env) { return VornSubsysTable<VornBackupEnv>::install(env); }

// The directories and delays in force; a test puts its own in (null
// restores the node's: the fixed directories, the delays of the process).
const VornBackupDirs &vornBackupDirs();
void setVornBackupDirs(const VornBackupDirs *dirs);
const VornBackupDelays &vornBackupDelays();
void setVornBackupDelays(const VornBackupDelays *delays);

// The delays a test run may shorten: a node started with
// VORN_TEST_BACKUP_DELAYS_MS=FIRST,PERIOD (milliseconds, at least 10 and at
// most the defaults) waits FIRST before the first run after the start of
// work and PERIOD between later runs, and polls at a tenth of FIRST. Never
// set it on a real node.
VornBackupDelays vornBackupDelaysOfProcess();

#endif
