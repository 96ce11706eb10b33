/*
 * Runs the periodic backups on one thread that lives from initDbBackup to finiDbBackup.
 * startDbBackup and stopDbBackup neither create nor end that thread; they only set atomic flags
 * which it reads between its sleeps. After each wait the thread calls startHandleVornBackup,
 * counts failures in a row and reports the alarm through checkAndReportBackupAlarm. initDbBackup
 * has to come before startDbBackup, because it resets the run flag and creates the thread.
 */
#include "server/schema/backup_service.h"

#include <algorithm>
#include <atomic>

#include "platform/thread.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_env.h"
#include "server/schema/backup_list.h"
#include "server/schema/backup_run.h"
#include "server/schema/cfgdb_backup.h"

// Failed runs since the last success or the last raised alarm. A run refused as busy leaves it
// unchanged.
u32 g_backupAllDbFailCount = 0;

namespace {

// The run flag opens and closes the gate for backups, the first flag selects the short wait before
// the next run, and the exit flag ends the thread. s_threadRunning tells finiDbBackup when the
// thread is done.
std::atomic<bool> s_vornDbBackUpRunFlg {false};
std::atomic<bool> s_vornDbBackUpFirstFlg {false};
std::atomic<bool> s_vornDbBackUpExitFlg {false};
std::atomic<bool> s_threadRunning {false};

// Sleeps in short slices so that the end of the service is not held up by a
// day-long wait.
void sleepUnlessExit(u32 ms)
{
    while (ms > 0 && !s_vornDbBackUpExitFlg.load()) {
        // The smaller of the two keeps the unsigned rest from wrapping below zero: 250 ms is slept
        // as 100, 100 and 50.
        u32 step = std::min<u32>(ms, 100);
        vornSleepMs(step);
        ms -= step;
    }
}

void *vornBackupProcThread(void *)
{
    const VornBackupDelays delays = vornBackupDelays();
    // Sum of the requested waits since the last reset, idle polls included; the time a backup
    // itself takes is not counted.
    u64 elapsed = 0;
    while (!s_vornDbBackUpExitFlg.load()) {
        if (!s_vornDbBackUpRunFlg.load()) {
            sleepUnlessExit(delays.pollMs);
            elapsed += delays.pollMs;
            continue;
        }
        // exchange reads and clears the flag in one step, so one start yields one short wait.
        if (s_vornDbBackUpFirstFlg.exchange(false)) {
            sleepUnlessExit(delays.firstMs);
            elapsed += delays.firstMs;
        } else {
            sleepUnlessExit(delays.periodMs);
            elapsed += delays.periodMs;
        }
        // The service may have been stopped or ended during the long sleep, so both flags are read
        // again before a backup begins.
        if (!s_vornDbBackUpRunFlg.load() || s_vornDbBackUpExitFlg.load()) {
            continue;
        }
        // Asks for a protection copy once a full period has built up. With waits of 1 h and then
        // 24 h, the first run sees about 1 h and passes 0; the second sees about 25 h, passes 1
        // and resets the sum below.
        s32 ret = startHandleVornBackup(elapsed > delays.periodMs - 1 ? 1 : 0);
        if (ret == VORN_ERR_IN_PROCESS) {
            // A backup the monitor asked for is being made right now.
            VORN_LOG_INFO("Vorn backup for all DBs skipped, another backup runs.");
        } else if (ret != 0) {
            g_backupAllDbFailCount++;
            VORN_LOG_ERR("Vorn backup for all DBs failed(ret=%d).", ret);
        } else {
            g_backupAllDbFailCount = 0;
            (void)checkAndReportBackupAlarm(0);
        }
        if (elapsed >= delays.periodMs) {
            elapsed = 0;
        }
        // The first failure gives 1 and stays quiet; the second gives 2, raises the alarm and
        // starts over, so lasting trouble reports again at the fourth and sixth failure.
        if (g_backupAllDbFailCount > 1) {
            g_backupAllDbFailCount = 0;
            (void)checkAndReportBackupAlarm(-1);
        }
    }
    VORN_LOG_INFO("vorn backup process thread has been exited !");
    s_threadRunning.store(false);
    return nullptr;
}

void clearBothLists()
{
    clearDbBackupFileList(&s_vornDbBackupFileList);
    clearDbBackupFileList(&s_vornDbBackupProtectFileList);
}

}  // namespace

s32 checkAndReportBackupAlarm(s32 failed)
{
    const VornBackupEnv &env = vornBackupEnv();
    // A node that is not master counts as having succeeded, without running the script.
    if (env.role() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("VORN serv master role is not master, no need report alarm.");
        return 0;
    }
    const char *arg = failed != 0 ? "1" : "2";
    s32 ret = env.runCmd({vornBackupDirs().alarmScript, "backup", arg});
    if (ret != 0) {
        VORN_LOG_ERR("report backup alarm info:(%s) failed, ret:%d.", arg, ret);
        return -1;
    }
    return 0;
}

s32 initDbBackup()
{
    const VornBackupDirs &dirs = vornBackupDirs();
    for (const std::string *dir : {&dirs.backupDir, &dirs.cfgdbDir}) {
        if (vornMkdir(dir->c_str()) != 0) {
            // The server runs on without backups.
            VORN_LOG_ERR("VORN server mkdir %s fail.", dir->c_str());
            return 0;
        }
    }
    // Only the backup list is filled again here; the protection list waits for startDbBackup.
    clearBothLists();
    initCfgdbBackupInfo();
    if (uploadDbBackupFileList(dirs.backupDir.c_str(), &s_vornDbBackupFileList) != 0) {
        VORN_LOG_ERR("VORN server init back up file queue fail.");
        clearBothLists();
        return -1;
    }
    // finiDbBackup leaves the exit flag set, so without this reset a later init would create a
    // thread that ends at once.
    s_vornDbBackUpExitFlg.store(false);
    s_vornDbBackUpRunFlg.store(false);
    // Set before the thread exists: set afterwards, it could overwrite the false of a thread that
    // had already ended, and finiDbBackup would wait forever.
    s_threadRunning.store(true);
    if (ZULT_CreateThread(vornBackupProcThread, nullptr, nullptr) != 0) {
        s_threadRunning.store(false);
        VORN_LOG_ERR("fail to create thread for process db write req on server.");
        clearBothLists();
        return -1;
    }
    return 0;
}

s32 finiDbBackup()
{
    clearBothLists();
    s_vornDbBackUpRunFlg.store(false);
    s_vornDbBackUpExitFlg.store(true);
    // The thread sleeps in slices of at most 100 ms; a run under way ends
    // first.
    while (s_threadRunning.load()) {
        vornSleepMs(10);
    }
    return 0;
}

s32 startDbBackup()
{
    const std::string &dir = vornBackupDirs().protectDir;
    if (vornMkdir(dir.c_str()) != 0) {
        VORN_LOG_ERR("VORN server mkdir %s fail.", dir.c_str());
        return -1;
    }
    clearDbBackupFileList(&s_vornDbBackupProtectFileList);
    if (uploadDbBackupFileList(dir.c_str(), &s_vornDbBackupProtectFileList) != 0) {
        VORN_LOG_ERR("VORN server init back up file queue fail.");
        clearDbBackupFileList(&s_vornDbBackupProtectFileList);
        return -1;
    }
    // Set before the run flag, since the thread tests that one first; in the other order it could
    // miss the short wait and sleep a whole period.
    s_vornDbBackUpFirstFlg.store(true);
    s_vornDbBackUpRunFlg.store(true);
    return 0;
}

s32 stopDbBackup()
{
    clearDbBackupFileList(&s_vornDbBackupProtectFileList);
    // Does not wait for the thread: a backup already being made runs to its end.
    s_vornDbBackUpRunFlg.store(false);
    s_vornDbBackUpFirstFlg.store(false);
    VORN_LOG_INFO("VORN serv stop db backup.");
    return 0;
}
