// vornc commands of backups: the master's list of daily backup files, the
// backup of the configuration databases, what the newest one is, and the
// restore from it.
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>

#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_hints.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

// A backup copies and packs whole databases.
constexpr u32 kBackupTimeoutSec = 600;

// Asks a management query; EXIT_ANSWERED with the first record of its
// answer given to read, else the failure said.
template <typename Reader>
int query(CommandArgs &a, u64 opcode, u32 minTimeout, const char *what, Reader read)
{
    CommandArgs longer = a;
    longer.timeout = std::max(a.timeout, minTimeout);
    Reply r;
    s32 ret = Client::callQuery(a.node(), opcode, longer.timeout, &r);
    if (ret != 0) {
        return reportCall(ret, longer);
    }
    s32 code = 0;
    if (errorOfAnswer(r, &code)) {
        printf("%s\n", describeAnswer(r).c_str());
        return EXIT_FAILED;
    }
    ARCHIVE_OBJ_S *arch = deserArchiveObj(r.payload.data(), static_cast<u32>(r.payload.size()));
    u64 record = 0;
    bool ok = arch != nullptr && IArchiveStartObjOper(arch, &record) == 0 && record == opcode && read(arch);
    freeArchiveObj(arch);
    if (!ok) {
        fprintf(stderr, "vornc: the answer to %s cannot be read\n", what);
        return EXIT_FAILED;
    }
    return EXIT_ANSWERED;
}

int cmdBackups(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("backups takes no argument", "backups");
    }
    return query(a, VORN_OP_QUERY_BACKUP_FILES, 0, "backups", [](ARCHIVE_OBJ_S *arch) {
        char *text = nullptr;
        if (IArchiveVornBackupFilesDes(arch, &text) != 0) {
            return false;
        }
        printf("%s", text != nullptr && text[0] != '\0' ? text : "no backup file\n");
        return true;
    });
}

// Sends a request without a body that may take long, and says its answer:
// in the command's own words where it has some for the answer.
// It waits defaultWait unless --timeout says otherwise, and gives up soon
// after the master stops serving; notDone says what the databases hold then.
int askAndSay(CommandArgs &a, u64 opcode, u32 defaultWait, ManageCommand command,
              const std::function<std::string(bool lost)> &notDone)
{
    Reply r;
    int rc = callLongOperation(a, opcode, commonDesArchWithoutPara(opcode), defaultWait, &r, notDone);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    s32 code = 0;
    bool failed = errorOfAnswer(r, &code);
    const char *own = failed ? manageOwnWords(command, r.opcode, code) : nullptr;
    if (own != nullptr) {
        printf("error %s (%d): %s\n", resultCodeName(code), code, own);
    } else {
        printf("%s\n", describeAnswer(r).c_str());
    }
    return failed ? EXIT_FAILED : EXIT_ANSWERED;
}

int cmdBackupCfg(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("backupcfg takes no argument", "backupcfg");
    }
    return askAndSay(a, VORN_OP_BACKUP_CFGDB, kBackupTimeoutSec, ManageCommand::BACKUP_CFG, [](bool lost) {
        return std::string(lost ? "the backup did not complete: its master stopped serving before it answered"
                                : "the backup did not complete in that time and may still run on the master") +
               ". A backup changes no database; cfgbackup tells which backup is the newest";
    });
}

// Every server fetches the backup and the databases restart.
constexpr u32 kRestoreTimeoutSec = 3600;

int cmdRestoreCfg(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("restorecfg takes no argument", "restorecfg");
    }
    return askAndSay(a, VORN_OP_RESTORE_CFGDB_BACKUP, kRestoreTimeoutSec, ManageCommand::RESTORE_CFG, [](bool lost) {
        return std::string(lost ? "the restore did not complete: its master stopped serving before it answered. Once a "
                                  "master serves, "
                                : "the restore did not complete in that time and may still run on the master: ") +
               "the configuration databases hold either their rows from before or the backup's";
    });
}

int cmdCfgBackup(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("cfgbackup takes no argument", "cfgbackup");
    }
    return query(a, VORN_OP_QUERY_CFGDB_BACKUP, 0, "cfgbackup", [](ARCHIVE_OBJ_S *arch) {
        char *product = nullptr;
        u32 version = 0;
        u64 time = 0;
        if (IArchiveVornCfgdbBackupDes(arch, &product, &version, &time) != 0) {
            return false;
        }
        if (version == 0) {
            printf("no backup recorded\n");
        } else {
            printf("product=%s version=%u time=%s\n", product != nullptr ? product : "", version,
                   describeTime(time).c_str());
        }
        return true;
    });
}

const CommandRows s_backupRows{
    {"backups", "backups   list the master's daily backup files, oldest first", cmdBackups},
    {"backupcfg", "backupcfg   back up the configuration databases on the master (one file, the newest kept)",
     cmdBackupCfg},
    {"cfgbackup", "cfgbackup   the newest configuration-database backup: product name, schema version, time",
     cmdCfgBackup},
    {"restorecfg", "restorecfg   restore the configuration databases on every server from the newest backup",
     cmdRestoreCfg},
};

}  // namespace
}  // namespace vornc
