// Backups on a three-node cluster in disk mode: the daily backup thread (its
// delays shortened for the test), the monitor's backup order, the listing of
// the master's backup files, and the configuration-database backup and its
// restore.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kBackupDir = "/ORX/zozove_data/vorn/vorn_backup";

class BackupCluster : public ClusterFixture<> {
public:
    BackupCluster() : ClusterFixture("vbk", VORNC_BIN, 30) {}
    void TearDown() override { unsetenv("VORN_TEST_BACKUP_DELAYS_MS"); }

    std::string nodeDir(int node, const std::string &path) const
    {
        return dir_->path() + "/node" + std::to_string(node) + path;
    }
    // The backup files of a node, in name order.
    std::vector<std::string> backups(int node) const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(nodeDir(node, kBackupDir), ec)) {
            if (e.is_regular_file()) {
                out.push_back(e.path().filename().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The calls a node's alarm script stand-in recorded.
    std::vector<std::string> alarmCalls(int node) const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(nodeDir(node, "/ORX/script/calls.log")));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("vorn_alarm.sh", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The monitor's last result of its backup order on a node, once that
    // node answered (lastop 35).
    std::string backupResult(int node) const
    {
        std::string out = vc({"monitor", "status"}).out;
        std::string key = "node " + std::to_string(node) + " ";
        size_t at = out.find(key);
        if (at == std::string::npos) {
            return "";
        }
        std::string line = out.substr(at, out.find('\n', at) - at);
        if (line.find("lastop=35 ") == std::string::npos) {
            return "";
        }
        return line.substr(line.find("lastresult=") + 11);
    }
    // Sends the backup order and waits for the results of master and slave
    // (the monitor's 1 success, 2 failure); with retry, an order that failed
    // (it may meet a daily run under way, which answers busy) is sent again.
    std::pair<std::string, std::string> monitorBackup(bool retry)
    {
        std::pair<std::string, std::string> last;
        for (int attempt = 0; attempt < (retry ? 5 : 1); attempt++) {
            // Clear the last results with another order first.
            EXPECT_EQ(vc({"monitor", "op", "24", "all"}).status, 0);
            for (int i = 0; i < 50 && (backupResult(0) != "" || backupResult(1) != ""); i++) {
                usleep(100000);
            }
            EXPECT_EQ(vc({"monitor", "backup"}).status, 0);
            // "-1" until the node's answer has come.
            auto pending = [](const std::string &r) { return r.empty() || r == "-1"; };
            std::string r0, r1;
            for (int i = 0; i < 300 && (pending(r0) || pending(r1)); i++) {
                usleep(100000);
                r0 = backupResult(0);
                r1 = backupResult(1);
            }
            last = {r0, r1};
            if (r0 == "1" && r1 == "1") {
                break;
            }
            sleep(1);
        }
        return last;
    }
    // A read-only file system over a node's backup directory (inside its own
    // mount namespace), or its removal.
    void makeBackupDirReadOnly(int node, bool readOnly)
    {
        RunResult r = readOnly ? vc({"exec", std::to_string(node), "/bin/mount", "-t", "tmpfs", "-o", "ro,size=64k",
                                     "vbk_ro", kBackupDir})
                               : vc({"exec", std::to_string(node), "/bin/umount", kBackupDir});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // A table's rows and schema as sqlite3 dumps them, without the identity
    // table a backup copy drops.
    static std::string dumpWithoutIdentity(const std::string &file)
    {
        std::istringstream in(run({"/usr/bin/sqlite3", "-readonly", file, ".dump"}).out);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            if (line.find("db_info_tbl") == std::string::npos) {
                out += line + "\n";
            }
        }
        return out;
    }
};

TEST_F(BackupCluster, DailyAndOrderedBackupsAndTheConfigurationDatabaseBackup)
{
    // First daily run 8 s after the start of work, then every 4 s.
    setenv("VORN_TEST_BACKUP_DELAYS_MS", "8000,4000", 1);
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    // Failing daily runs on master and slave: the alarm is raised on the
    // master only, after the second failure in a row.
    makeBackupDirReadOnly(0, true);
    makeBackupDirReadOnly(1, true);
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb c1 cfg_database").out.find("ok"), std::string::npos);
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb d1 disk_database").out.find("ok"), std::string::npos);
    std::string c1 = dir_->openDbId(0, "c1");
    std::string d1 = dir_->openDbId(0, "d1");
    for (int i = 0; i < 5; i++) {
        r = dir_->vorncWhileBusy(0, "set " + d1 + " insert disk_item " + std::to_string(i) + " amount " +
                                        std::to_string(i * 7));
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    r = dir_->vorncWhileBusy(0, "set " + c1 + " insert cfg_param 1 value first");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    for (int i = 0; i < 200 && alarmCalls(0).empty(); i++) {
        usleep(100000);
    }
    std::vector<std::string> raised = alarmCalls(0);
    ASSERT_FALSE(raised.empty()) << vc({"logs", "0"}).out;
    for (const std::string &call : raised) {
        EXPECT_EQ(call, "vorn_alarm.sh backup 1");
    }
    EXPECT_TRUE(alarmCalls(1).empty());
    // The monitor's order fails the same way and says so.
    std::pair<std::string, std::string> failed = monitorBackup(false);
    EXPECT_EQ(failed.first, "2");
    EXPECT_EQ(failed.second, "2");

    // Writable again: runs succeed, the master clears the alarm, and the
    // monitor's order makes a backup on master and slave, none on the standby.
    makeBackupDirReadOnly(0, false);
    makeBackupDirReadOnly(1, false);
    std::pair<std::string, std::string> ok = monitorBackup(true);
    EXPECT_EQ(ok.first, "1");
    EXPECT_EQ(ok.second, "1");
    EXPECT_FALSE(backups(0).empty());
    EXPECT_FALSE(backups(1).empty());
    EXPECT_TRUE(dir_->logShows(2, {"VORN_UPGRADE: standby not backup db."}, 10));
    // The standby holds no database copy: its daily runs make no file.
    EXPECT_TRUE(dir_->logShows(2, {"vorn server holds no db copy, no backup is made."}, 20));
    EXPECT_TRUE(backups(2).empty());
    for (int i = 0; i < 100 && alarmCalls(0).size() <= raised.size(); i++) {
        usleep(100000);
    }
    EXPECT_EQ(alarmCalls(0).back(), "vorn_alarm.sh backup 2");

    // The newest file of the master: each database's copy is intact and
    // equals the live copy apart from the identity table.
    std::string newest = backups(0).back();
    std::string out = dir_->path() + "/extract";
    std::filesystem::create_directories(out);
    ASSERT_EQ(run({"/bin/tar", "-xzf", nodeDir(0, kBackupDir) + "/" + newest, "-C", out}).status, 0);
    std::string staging = out + kBackupDir + "/" + newest.substr(0, newest.size() - 4);
    for (const char *db : {"c1", "d1"}) {
        std::string copy = staging + "/" + db + "_0/" + db;
        EXPECT_EQ(run({"/usr/bin/sqlite3", copy, "PRAGMA integrity_check;"}).out, "ok\n") << copy;
        EXPECT_EQ(dumpWithoutIdentity(copy), dumpWithoutIdentity(dir_->dbFile(0, db))) << db;
    }
    EXPECT_NE(dumpWithoutIdentity(staging + "/d1_0/d1").find("28"), std::string::npos);

    // More runs: three files remain, listed oldest first.
    for (int i = 0; i < 3; i++) {
        sleep(1);
        ok = monitorBackup(true);
        EXPECT_EQ(ok.first, "1");
    }
    std::vector<std::string> files = backups(0);
    ASSERT_EQ(files.size(), 3u);
    r = dir_->vorncIn(0, "--node 0 backups");
    std::string listing;
    for (size_t i = 0; i < files.size(); i++) {
        listing += "fileId:" + std::to_string(i) + ", fileName:" + files[i] + "\n";
    }
    // A daily run may add a newer file between the two looks.
    std::vector<std::string> again = backups(0);
    if (again == files) {
        EXPECT_EQ(r.out, listing);
    }

    // The configuration-database backup: named by product, version and
    // time; two within one second leave one valid, recorded file.
    r = dir_->vorncIn(0, "--node 0 backupcfg");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = dir_->vorncIn(0, "--node 0 backupcfg");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    r = dir_->vorncIn(0, "--node 0 cfgbackup");
    ASSERT_NE(r.out.find("product=local vorn cluster version=20170937 time="), std::string::npos) << r.out;
    // The time as a date and time, then its seconds (which name the file).
    EXPECT_TRUE(std::regex_search(r.out, std::regex("time=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                    "[A-Z]+ \\([0-9]+ s since 1970\\)")))
        << r.out;
    std::string time = r.out.substr(r.out.find('(', r.out.find("time=")) + 1);
    time = time.substr(0, time.find_first_not_of("0123456789"));
    std::string file = nodeDir(0, "/ORX/zozove_data/vorn/cfgdb_backup/backup-Plocal_vorn_cluster-V20170937-T" +
                                      time + ".tgz");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    r = run({"/bin/tar", "-tzf", file});
    EXPECT_EQ(r.out, "ORX/zozove_data/vorn/cfgdb_backup_tar/\nORX/zozove_data/vorn/cfgdb_backup_tar/c1\n");
}

// The configuration databases written after their backup are restored on
// master and slave: both copies hold the backup's rows again in a new
// directory, are served and take new writes, and another database is
// untouched. A restore whose fetch fails on the slave changes no copy.
TEST_F(BackupCluster, ConfigurationDatabasesComeBackFromTheirBackupOnMasterAndSlave)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    for (const char *db : {"c1 cfg_database", "c2 cfg_database", "d1 disk_database"}) {
        ASSERT_NE(dir_->vorncIn(0, std::string("--node 0 createdb ") + db).out.find("ok"), std::string::npos) << db;
    }
    std::map<std::string, std::string> ids;
    for (const char *db : {"c1", "c2", "d1"}) {
        ids[db] = dir_->openDbId(0, db);
    }
    auto set = [&](const std::string &db, const std::string &what) {
        RunResult w = dir_->vorncWhileBusy(0, "set " + ids[db] + " " + what);
        EXPECT_NE(w.out.find("ok"), std::string::npos) << db << " " << what << ": " << w.out;
    };
    set("c1", "insert cfg_param 1 value first");
    set("c1", "insert cfg_param 2 value second");
    set("c2", "insert cfg_param 1 value other");
    set("d1", "insert disk_item 1 amount 10");

    // Nothing recorded yet: the master says so.
    r = dir_->vorncIn(0, "--node 0 restorecfg");
    EXPECT_NE(r.out.find("recorded no configuration-database backup"), std::string::npos) << r.out;
    r = dir_->vorncIn(0, "--node 0 backupcfg");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;

    set("c1", "update cfg_param 1 value changed");
    set("c1", "insert cfg_param 3 value third");
    set("d1", "insert disk_item 2 amount 20");
    const std::string paramSql = "SELECT param_id, value FROM cfg_param ORDER BY 1;";
    auto rowsAt = [&](int node, const std::string &db, int seq, const std::string &sql) {
        std::string file = nodeDir(node, "/ORX/vorn/store/" + db + "_" + std::to_string(seq) + "/" + db);
        return std::filesystem::exists(file) ? run({"/usr/bin/sqlite3", "-readonly", file, sql}).out : "";
    };
    auto waitRows = [&](int node, const std::string &db, int seq, const std::string &sql, const std::string &want) {
        for (int i = 0; i < 50 && rowsAt(node, db, seq, sql) != want; i++) {
            usleep(200000);
        }
        return rowsAt(node, db, seq, sql);
    };
    for (int n : {0, 1}) {
        ASSERT_EQ(waitRows(n, "c1", 0, paramSql, "1|changed\n2|second\n3|third\n"), "1|changed\n2|second\n3|third\n");
    }

    r = dir_->vorncIn(0, "--node 0 restorecfg");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    // Both copies are the backup's, in the next sequence's directory, and
    // the old directory with its consensus files goes once the new serves.
    for (int n : {0, 1}) {
        EXPECT_EQ(waitRows(n, "c1", 1, paramSql, "1|first\n2|second\n"), "1|first\n2|second\n") << "node " << n;
        EXPECT_EQ(waitRows(n, "c2", 1, paramSql, "1|other\n"), "1|other\n") << "node " << n;
        EXPECT_EQ(rowsAt(n, "d1", 0, "SELECT item_key, amount FROM disk_item ORDER BY 1;"), "1|10\n2|20\n")
            << "node " << n;
    }
    r = dir_->vorncWhileBusy(0, "scan c1 cfg_param --columns param_id,value");
    std::string scanned = r.out;
    scanned.erase(std::remove(scanned.begin(), scanned.end(), ' '), scanned.end());
    EXPECT_NE(scanned.find("\n1|first\n2|second\n(2rows)"), std::string::npos) << r.out;
    set("c1", "insert cfg_param 4 value fourth");
    for (int n : {0, 1}) {
        EXPECT_EQ(waitRows(n, "c1", 1, paramSql, "1|first\n2|second\n4|fourth\n"), "1|first\n2|second\n4|fourth\n")
            << "node " << n;
    }
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);

    // A restore that fails on the slave, in its fetch or in putting the
    // copies in place (the next directory made read-only there): no record
    // changes, and both copies stay served where they were and equal.
    const std::string next = "/ORX/vorn/store/c1_2";
    struct Failure {
        const char *what;
        const char *logged;  // by the master: the step the slave failed
        std::function<void(bool)> arm;
    } failures[] = {
        {"the slave's fetch", "VORN server rcv action ack(fetch pkg), and result(-1).",
         [&](bool on) {
             if (on) {
                 std::ofstream(nodeDir(1, "/ORX/script/fail.conf")) << "os_get_file.sh\n";
             } else {
                 std::filesystem::remove(nodeDir(1, "/ORX/script/fail.conf"));
             }
         }},
        {"the slave's put in place", "VORN server rcv action ack(restore cfgdb), and result(-1).",
         [&](bool on) {
             std::filesystem::create_directories(nodeDir(1, next));
             RunResult m = on ? vc({"exec", "1", "/bin/mount", "-t", "tmpfs", "-o", "ro,size=64k", "vbk_ro", next})
                              : vc({"exec", "1", "/bin/umount", next});
             ASSERT_EQ(m.status, 0) << m.out;
         }},
    };
    const std::string seqSql = "SELECT import_seq FROM db_instance_record WHERE db_file_name = 'c1';";
    std::string served = "1|first\n2|second\n4|fourth\n";
    int key = 5;
    for (const Failure &f : failures) {
        f.arm(true);
        r = dir_->vorncIn(0, "--node 0 restorecfg");
        EXPECT_NE(r.out.find("error"), std::string::npos) << f.what << ": " << r.out;
        f.arm(false);
        EXPECT_TRUE(dir_->logShows(0, {f.logged}, 10)) << f.what;
        for (int n : {0, 1}) {
            EXPECT_EQ(run({"/usr/bin/sqlite3", "-readonly",
                           nodeDir(n, "/ORX/vorn/store/vorn_metadata.db_0/vorn_metadata.db"), seqSql})
                          .out,
                      "1\n")
                << f.what << " node " << n;
        }
        set("c1", "insert cfg_param " + std::to_string(key) + " value k" + std::to_string(key));
        served += std::to_string(key) + "|k" + std::to_string(key) + "\n";
        key++;
        for (int n : {0, 1}) {
            EXPECT_EQ(waitRows(n, "c1", 1, paramSql, served), served) << f.what << " node " << n;
        }
        EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos) << f.what;
    }

    // A backup of an older schema (its copies set back to 20170900 inside
    // the recorded file) is upgraded as it restarts: each copy gets the
    // column of the upgrade file's line for its type and records 20170937.
    for (int n : {0, 1}) {
        std::filesystem::create_directories(nodeDir(n, "/ORX/conf"));
        std::ofstream(nodeDir(n, "/ORX/conf/vorn_upgrade.sql"))
            << "20170937::cfg_database::ALTER TABLE cfg_param ADD COLUMN note TEXT\n";
    }
    r = dir_->vorncIn(0, "--node 0 cfgbackup");
    std::string time = r.out.substr(r.out.find('(', r.out.find("time=")) + 1);
    time = time.substr(0, time.find_first_not_of("0123456789"));
    std::string backup =
        nodeDir(0, "/ORX/zozove_data/vorn/cfgdb_backup/backup-Plocal_vorn_cluster-V20170937-T" + time + ".tgz");
    ASSERT_TRUE(std::filesystem::exists(backup)) << r.out;
    std::string unpacked = dir_->path() + "/older";
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(run({"/bin/tar", "-xzf", backup, "-C", unpacked}).status, 0);
    for (const char *db : {"c1", "c2"}) {
        ASSERT_EQ(run({"/usr/bin/sqlite3", unpacked + "/ORX/zozove_data/vorn/cfgdb_backup_tar/" + db,
                       "UPDATE db_snapshot_version_tbl SET schema_version = 20170900;"})
                      .status,
                  0);
    }
    ASSERT_EQ(run({"/bin/tar", "-czf", backup, "-C", unpacked, "ORX/zozove_data/vorn/cfgdb_backup_tar/"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 restorecfg");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    for (int n : {0, 1}) {
        EXPECT_EQ(waitRows(n, "c1", 2, "SELECT group_concat(name) FROM pragma_table_info('cfg_param');",
                           "param_id,value,vorn_resverved_version,note\n"),
                  "param_id,value,vorn_resverved_version,note\n")
            << "node " << n;
        EXPECT_EQ(rowsAt(n, "c1", 2, "SELECT schema_version FROM db_snapshot_version_tbl;"), "20170937\n")
            << "node " << n;
        EXPECT_EQ(rowsAt(n, "c1", 2, paramSql), "1|first\n2|second\n") << "node " << n;
    }
    set("c1", "insert cfg_param 9 value after");
    for (int n : {0, 1}) {
        EXPECT_EQ(waitRows(n, "c1", 2, paramSql, "1|first\n2|second\n9|after\n"), "1|first\n2|second\n9|after\n")
            << "node " << n;
    }
}

#endif

}  // namespace
