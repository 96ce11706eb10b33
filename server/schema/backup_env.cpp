/*
 * Supplies the server's side of the backup environment. offerServerToBackup fills the function
 * slots, while the directories and delays live in statics that their setters replace under one
 * mutex. A null argument brings back the default directories, or delays read afresh from the
 * process environment.
 */
#include "server/schema/backup_env.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "outside/sysfacts/sysfacts.h"
#include "platform/clock.h"
#include "server/core/cls_info.h"
#include "server/core/serv_state.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/instance/db_inst.h"

namespace {

s32 listServerDiskDbs(std::vector<BackupDbEntry> *out)
{
    if (out == nullptr) {
        return -1;
    }
    out->clear();
    return forEachDbInstRead([&](const DbInstInfo &i) {
        if (i.storeType == DB_STORE_DISK) {
            out->push_back({i.dbName, i.dbType, i.dbId, i.importSeq});
        }
        return 0;
    });
}

std::mutex s_placesLock;
VornBackupDirs s_dirs;
// Read once at static initialisation, so a later change of the environment variable counts only
// after setVornBackupDelays(nullptr).
VornBackupDelays s_delays = vornBackupDelaysOfProcess();

}  // namespace

void offerServerToBackup(VornBackupEnv &env)
{
    env.listDiskDbs = listServerDiskDbs;
    env.exportDb = exportSqliteFile;
    env.isMalformedPath = isDbMalformedByPath;
    env.anyConnMalformed = allDbConnMalformedCheck;
    env.role = getVornServRole;
    env.state = getVornServState;
    env.leaveService = leaveServiceForReconfigure;
    env.runCmd = executeVornCmd;
    env.productName = getClusterProductName;
}

void leaveServiceForReconfigure()
{
    vornServMonRestEpoch();
    setVornServState(VORN_READY_STATE);
}

const VornBackupDirs &vornBackupDirs() { return s_dirs; }

void setVornBackupDirs(const VornBackupDirs *dirs)
{
    std::lock_guard<std::mutex> guard(s_placesLock);
    s_dirs = dirs != nullptr ? *dirs : VornBackupDirs {};
}

const VornBackupDelays &vornBackupDelays() { return s_delays; }

void setVornBackupDelays(const VornBackupDelays *delays)
{
    std::lock_guard<std::mutex> guard(s_placesLock);
    s_delays = delays != nullptr ? *delays : vornBackupDelaysOfProcess();
}

VornBackupDelays vornBackupDelaysOfProcess()
{
    VornBackupDelays d;
    const char *v = getenv("VORN_TEST_BACKUP_DELAYS_MS");
    if (v == nullptr) {
        return d;
    }
    char *end = nullptr;
    unsigned long first = strtoul(v, &end, 10);
    // Without digits, or without a comma directly after them, the whole setting is ignored and the
    // defaults stand.
    if (end == v || *end != ',') {
        return d;
    }
    const char *second = end + 1;
    unsigned long period = strtoul(second, &end, 10);
    // Both numbers are checked before d is changed, so a bad second one cannot leave half a
    // setting. "500,2000" passes, while "500,5" and "500,2000ms" give the defaults.
    if (end == second || *end != '\0' || first < 10 || period < 10 || first > d.firstMs || period > d.periodMs) {
        return d;
    }
    d.firstMs = static_cast<u32>(first);
    d.periodMs = static_cast<u32>(period);
    // A first delay of 500 gives a poll of 50; a first delay of 10 would give 1 and is raised to
    // 10.
    d.pollMs = std::min<u32>(d.pollMs, std::max<u32>(10, d.firstMs / 10));
    return d;
}
