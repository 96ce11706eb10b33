// A node's backup directories in a test's own temporary directory, with
// databases made there and a copy function standing for the live export, so
// the backup code runs on real SQLite files and a real tar.
#ifndef VORN_SERVER_SCHEMA_BACKUP_TEST_SUPPORT_H
#define VORN_SERVER_SCHEMA_BACKUP_TEST_SUPPORT_H

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/test_tmpdir.h"
#include "server/core/record_fakes_test_support.h"
#include "server/proto/vorn_clock.h"
#include "server/schema/backup_env.h"
#include "server/schema/backup_list.h"
#include "server/storage/sql/sqlite_cli_test_support.h"

namespace backup_test {

// A file name's entries in a directory, in name order.
inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> listed(BackupFileList &list)
{
    std::vector<std::string> out;
    (void)getBackupFileList(&list, &out);
    return out;
}

// The members of a compressed tar file, as tar lists them.
inline std::vector<std::string> tarMembers(const std::string &file)
{
    std::vector<std::string> out;
    FILE *p = popen(("tar -tzf '" + file + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '/')) {
            s.pop_back();
        }
        out.push_back(s);
    }
    pclose(p);
    std::sort(out.begin(), out.end());
    return out;
}

// A test's answers for the backup record's slots (an empty one keeps the
// server's answer), its clock (an empty one keeps real time), and its
// directories and delays.
struct Fakes {
    std::function<s32(std::vector<BackupDbEntry> *)> listDiskDbs;
    std::function<s32(const char *, const char *)> exportDb;
    std::function<s32(const char *)> isMalformedPath;
    std::function<s32()> anyConnMalformed;
    std::function<u16()> role;
    std::function<u16()> state;
    std::function<void()> leaveService;
    std::function<s32(const VornCmdArgv &)> runCmd;
    std::function<s32(char *, u32)> productName;
    std::function<u64()> nowSeconds;
    std::function<void(u32)> sleepMs;
    VornBackupDirs dirs;
    VornBackupDelays delays;
};

// Installs the fakes as the backup record, directories and delays; null
// restores the server's answers and the node's directories and delays.
inline void installFakes(const Fakes *fakes)
{
    VornBackupEnv env = emptyVornTable<VornBackupEnv>();
    offerServerToBackup(env);
    if (fakes != nullptr) {
        record_fakes::installed<Fakes>() = *fakes;
        record_fakes::take<&Fakes::listDiskDbs>(env.listDiskDbs);
        record_fakes::take<&Fakes::exportDb>(env.exportDb);
        record_fakes::take<&Fakes::isMalformedPath>(env.isMalformedPath);
        record_fakes::take<&Fakes::anyConnMalformed>(env.anyConnMalformed);
        record_fakes::take<&Fakes::role>(env.role);
        record_fakes::take<&Fakes::state>(env.state);
        record_fakes::take<&Fakes::leaveService>(env.leaveService);
        record_fakes::take<&Fakes::runCmd>(env.runCmd);
        record_fakes::take<&Fakes::productName>(env.productName);
    }
    (void)setVornBackupEnv(env);
    // The clock of the fakes is the process's one clock.
    VornClock clock = emptyVornTable<VornClock>();
    if (fakes != nullptr) {
        record_fakes::take<&Fakes::nowSeconds>(clock.wallSeconds);
        record_fakes::take<&Fakes::sleepMs>(clock.sleepMs);
    }
    (void)installVornClock(clock);
    setVornBackupDirs(fakes != nullptr ? &fakes->dirs : nullptr);
    setVornBackupDelays(fakes != nullptr ? &fakes->delays : nullptr);
}

// Backup directories, databases and a recording of outside commands in one
// temporary directory; installed as the backup service's environment.
class Node {
public:
    Node()
    {
        env.dirs.backupDir = tmp.file("zozove/vorn_backup");
        env.dirs.protectDir = tmp.file("store/backup");
        env.dirs.cfgdbDir = tmp.file("zozove/cfgdb_backup");
        env.dirs.cfgdbTarDir = tmp.file("zozove/cfgdb_backup_tar");
        env.dirs.cfgdbTempDir = tmp.file("zozove/cfgdb_backup_temp");
        env.dirs.alarmScript = "/ORX/script/vorn_alarm.sh";
        std::filesystem::create_directories(tmp.file("live"));
        env.listDiskDbs = [this](std::vector<BackupDbEntry> *out) {
            std::lock_guard<std::mutex> g(mu);
            *out = dbs;
            return 0;
        };
        env.exportDb = [this](const char *name, const char *dir) { return exportDb(name, dir); };
        env.anyConnMalformed = [this] { return connMalformed; };
        env.role = [this] { return role.load(); };
        env.leaveService = [this] {
            std::lock_guard<std::mutex> g(mu);
            left++;
        };
        env.runCmd = [this](const VornCmdArgv &argv) {
            std::lock_guard<std::mutex> g(mu);
            std::string line;
            for (const std::string &a : argv) {
                line += (line.empty() ? "" : " ") + a;
            }
            cmds.push_back(line);
            return 0;
        };
        env.productName = [this](char *name, u32 len) {
            snprintf(name, len, "%s", product.c_str());
            return 0;
        };
        env.nowSeconds = [this] { return now; };
        env.sleepMs = [](u32 ms) { usleep(ms * 1000); };
        clearDbBackupFileList(&s_vornDbBackupFileList);
        clearDbBackupFileList(&s_vornDbBackupProtectFileList);
    }
    ~Node()
    {
        installFakes(nullptr);
        clearDbBackupFileList(&s_vornDbBackupFileList);
        clearDbBackupFileList(&s_vornDbBackupProtectFileList);
    }
    void install() { installFakes(&env); }

    // A live database with rows (and the identity table a copy drops).
    void addDb(const std::string &name, const std::string &type, u64 importSeq, int rows)
    {
        std::string file = live(name);
        std::string sql = "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); CREATE TABLE db_info_tbl(k TEXT, v TEXT);"
                          "INSERT INTO db_info_tbl VALUES('db_id','7');";
        for (int i = 0; i < rows; i++) {
            sql += "INSERT INTO t VALUES(" + std::to_string(i) + ",'" + name + std::to_string(i) + "');";
        }
        sqlite_cli::sql(file, sql);
        std::lock_guard<std::mutex> g(mu);
        dbs.push_back({name, type, static_cast<s32>(dbs.size() + 1), importSeq});
    }
    std::string live(const std::string &name) const { return tmp.file("live/" + name); }

    // The online copy of the live file, without its identity table; a name
    // in damaged gets a file that is no database.
    s32 exportDb(const char *name, const char *dir)
    {
        std::string out = std::string(dir) + "/" + name;
        bool bad;
        {
            std::lock_guard<std::mutex> g(mu);
            bad = damaged.count(name) != 0;
        }
        if (bad) {
            tmp.write(out.substr(tmp.path().size() + 1), std::string(4096, 'x'));
            return 0;
        }
        if (exportHook) {
            exportHook();
        }
        sqlite3 *src = nullptr;
        sqlite3 *dst = nullptr;
        s32 ret = -1;
        if (sqlite3_open_v2(live(name).c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open(out.c_str(), &dst) == SQLITE_OK) {
            sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
            if (b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE) {
                ret = sqlite3_exec(dst, "DROP TABLE db_info_tbl;", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
            }
            sqlite3_backup_finish(b);
        }
        sqlite3_close(src);
        sqlite3_close(dst);
        return ret;
    }

    zult_test::TempDir tmp;
    Fakes env;
    std::mutex mu;
    std::vector<BackupDbEntry> dbs;
    std::map<std::string, int> damaged;
    std::function<void()> exportHook;
    std::vector<std::string> cmds;
    s32 connMalformed = 0;
    std::atomic<u16> role {1};
    int left = 0;
    std::string product = "local vorn cluster";
    u64 now = 1781000000;
};

}  // namespace backup_test

#endif
