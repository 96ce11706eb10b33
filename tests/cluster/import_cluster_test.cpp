// Import on a three-node cluster in disk mode: a package exported from the
// cluster is fetched, checked and staged by master and slave through the
// master's import task; packages that must not be imported are refused,
// each leaving the metadata database as it was on every node, no copied
// directory behind, and the monitor's import lock free; a fetch that fails on
// the slave alone takes the master's copy back. The exported package
// itself imports over its changed database while another database is
// written: both copies then hold the package's rows in the new directory,
// and it imports under another name as well; an import whose records' write
// is not answered in time fails (87) while the master serves on. An import
// met by the slave's loss fails and leaves every copy as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class ImportCluster : public ClusterFixture<> {
public:
    ImportCluster() : ClusterFixture("vim", VORNC_BIN, 60) {}

    std::string host(int node, const std::string &path) const
    {
        return dir_->path() + "/node" + std::to_string(node) + path;
    }
    std::string records(int node) const
    {
        return run({"/usr/bin/sqlite3", "-readonly", host(node, "/ORX/vorn/store/vorn_metadata.db_0/vorn_metadata.db"),
                    "SELECT db_file_name, db_type, db_file_path, import_seq FROM db_instance_record ORDER BY 1;"})
            .out;
    }
    // A package made on the host from the unpacked export in src, with the
    // change the test asks for, into node 0's /ORX/pkgs.
    std::string repack(const std::string &src, const std::string &name,
                       const std::function<void(const std::string &)> &change) const
    {
        std::string work = dir_->path() + "/" + name;
        std::filesystem::remove_all(work);
        std::filesystem::copy(src, work, std::filesystem::copy_options::recursive);
        change(work);
        EXPECT_EQ(run({"/bin/tar", "-czf", host(0, "/ORX/pkgs/" + name + ".tgz"), "-C", work, "."}).status, 0);
        return "/ORX/pkgs/" + name + ".tgz";
    }
};

TEST_F(ImportCluster, ForeignOrUnsafePackagesAreRefusedAndLeaveNothing)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb d1 disk_database").out.find("ok"), std::string::npos);
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb d2 disk_database").out.find("ok"), std::string::npos);
    std::string d1 = dir_->openDbId(0, "d1");
    for (int i = 1; i <= 3; i++) {
        r = dir_->vorncWhileBusy(0, "set " + d1 + " insert disk_item " + std::to_string(i) + " amount " +
                                        std::to_string(i * 10));
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 export /ORX/pkgs d1");
    ASSERT_NE(r.out.find("package /ORX/pkgs/d1.tgz"), std::string::npos) << r.out;
    std::string unpacked = dir_->path() + "/d1_pkg";
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(run({"/bin/tar", "-xzf", host(0, "/ORX/pkgs/d1.tgz"), "-C", unpacked}).status, 0);
    const std::string before0 = records(0);
    const std::string before1 = records(1);
    ASSERT_NE(before0.find("d1|disk_database"), std::string::npos) << before0;

    // Each refused for its own reason, as the master's log says.
    struct Case {
        const char *what;
        std::string args;
        std::string logged;
    } cases[] = {
        {"another product serial number",
         "import " + repack(unpacked, "othersn", [](const std::string &w) {
             std::filesystem::remove(w + "/ExportProductSN.ini");
             run({"/bin/sh", "-c", "printf SN=OTHERSYSTEM0001 > '" + w + "/ExportProductSN.ini'"});
         }) + " d1",
         "productSN not match"},
        {"a link member",
         "import " + repack(unpacked, "linked", [](const std::string &w) {
             std::filesystem::remove(w + "/d1");
             std::filesystem::create_symlink("/ORX/vorn/store/vorn_metadata.db_0/vorn_metadata.db", w + "/d1");
         }) + " d1",
         "package member(/ORX/zozove_data/vorn_import/d1) is not a regular file"},
        {"all databases without the metadata database",
         "import " + repack(unpacked, "nometa",
                            [](const std::string &w) { std::filesystem::remove(w + "/vorn_metadata.db"); }) +
             " --all",
         "package has no metadata database"},
        {"a directory that climbs", "import /ORX/pkgs/../pkgs/d1.tgz d1", "refused"},
        {"a relative directory", "import pkgs/d1.tgz d1", "package path refused"},
        {"a package inside the database store", "import /ORX/vorn/store/d1_0/d1 d1",
         "directory(/ORX/vorn/store/d1_0) of request is refused"},
    };
    for (const Case &c : cases) {
        r = dir_->vorncIn(0, "--node 0 " + c.args);
        EXPECT_NE(r.out.find("error"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(records(0), before0) << c.what;
        EXPECT_EQ(records(1), before1) << c.what;
        for (int n : {0, 1}) {
            EXPECT_FALSE(std::filesystem::exists(host(n, "/ORX/vorn/store/d1_1"))) << c.what << " node " << n;
        }
        EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos) << c.what;
        EXPECT_TRUE(dir_->logShows(0, {c.logged}, 10)) << c.what;
    }
    // The slave cannot fetch the package while the master copied it: the
    // failed import takes the master's copy back before it answers.
    const std::string failConf = host(1, "/ORX/script/fail.conf");
    ASSERT_EQ(run({"/bin/sh", "-c", "echo os_get_file.sh > '" + failConf + "'"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 import /ORX/pkgs/d1.tgz d1");
    std::filesystem::remove(failConf);
    EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
    EXPECT_TRUE(dir_->logShows(
        0, {"VORN server cp file from /ORX/zozove_data/vorn_import/d1 to /ORX/vorn/store/d1_1/d1  successfully."}, 10));
    EXPECT_TRUE(dir_->logShows(1, {"VORN server get sqlite file(d1.tgz) from 0:/ORX/pkgs/d1.tgz failed."}, 10));
    for (int n : {0, 1}) {
        EXPECT_FALSE(std::filesystem::exists(host(n, "/ORX/vorn/store/d1_1"))) << "node " << n;
    }
    EXPECT_EQ(records(0), before0);
    EXPECT_EQ(records(1), before1);
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);
    EXPECT_EQ(dir_->query(0, "d1", "SELECT item_key, amount FROM disk_item ORDER BY 1;"), "1|10\n2|20\n3|30\n");

    // The package itself imports over d1 changed since its export, while a
    // writer loops on d2.
    const std::string rowsSql = "SELECT item_key, amount FROM disk_item ORDER BY 1;";
    const std::string pkgRows = run({"/usr/bin/sqlite3", "-readonly", unpacked + "/d1", rowsSql}).out;
    ASSERT_EQ(pkgRows, "1|10\n2|20\n3|30\n");
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + d1 + " update disk_item 1 amount 999").out.find("ok"), std::string::npos);
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + d1 + " insert disk_item 4 amount 40").out.find("ok"), std::string::npos);
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::vector<int> ackedKeys;
    std::thread writer([&] {
        for (int k = 1; !stop.load() && k < 10000; k++) {
            if (dir_->vorncIn(0, "--node 0 set d2 insert disk_item " + std::to_string(k) + " amount 1").out.find("ok") !=
                std::string::npos) {
                ackedKeys.push_back(k);
                acked.fetch_add(1);
            }
        }
    });
    while (acked.load() == 0 && run({"/bin/sleep", "0.1"}).status == 0) {
    }
    r = dir_->vorncIn(0, "--node 0 import /ORX/pkgs/d1.tgz d1");
    int atImport = acked.load();
    while (acked.load() < atImport + 2 && run({"/bin/sleep", "0.1"}).status == 0) {
    }
    stop.store(true);
    writer.join();
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;

    // Served from the new directory on master and slave: both copies hold
    // the package's rows, the records name the new directory and sequence,
    // and a write after the import reaches both new copies.
    auto importedRows = [&](int n) {
        return run({"/usr/bin/sqlite3", "-readonly", host(n, "/ORX/vorn/store/d1_1/d1"), rowsSql}).out;
    };
    for (int n : {0, 1}) {
        EXPECT_EQ(importedRows(n), pkgRows) << "node " << n;
        EXPECT_NE(records(n).find("d1|disk_database|/ORX/vorn/store|1"), std::string::npos) << records(n);
        EXPECT_FALSE(std::filesystem::exists(host(n, "/ORX/vorn/store/d1_0"))) << "node " << n;
    }
    std::string scanned = dir_->vorncWhileBusy(0, "scan d1 disk_item --columns item_key,amount").out;
    scanned.erase(std::remove(scanned.begin(), scanned.end(), ' '), scanned.end());
    EXPECT_NE(scanned.find("\n1|10\n2|20\n3|30\n(3rows)"), std::string::npos) << scanned;
    ASSERT_NE(dir_->vorncWhileBusy(0, "set d1 insert disk_item 5 amount 50").out.find("ok"), std::string::npos);
    for (int n : {0, 1}) {
        for (int i = 0; i < 50 && importedRows(n) != pkgRows + "5|50\n"; i++) {
            run({"/bin/sleep", "0.2"});
        }
        EXPECT_EQ(importedRows(n), pkgRows + "5|50\n") << "node " << n;
    }

    // Every write of d2 acknowledged around the import is on both copies.
    ASSERT_GT(ackedKeys.size(), 2u);
    const std::string keysSql = "SELECT ',' || group_concat(item_key, ',') || ',' FROM disk_item;";
    for (int n : {0, 1}) {
        const std::string last = "," + std::to_string(ackedKeys.back()) + ",";
        for (int i = 0; i < 50 && dir_->query(n, "d2", keysSql).find(last) == std::string::npos; i++) {
            run({"/bin/sleep", "0.2"});
        }
        std::string keys = dir_->query(n, "d2", keysSql);
        for (int k : ackedKeys) {
            EXPECT_NE(keys.find("," + std::to_string(k) + ","), std::string::npos) << k << " node " << n;
        }
    }
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);

    // The package imported under another name adds its database as that
    // name, of the package's type, on both copies.
    r = dir_->vorncIn(0, "--node 0 import /ORX/pkgs/d1.tgz d1copy");
    ASSERT_NE(r.out.find("d1copy was new to the cluster"), std::string::npos) << r.out;
    for (int n : {0, 1}) {
        EXPECT_EQ(run({"/usr/bin/sqlite3", "-readonly", host(n, "/ORX/vorn/store/d1copy_0/d1copy"), rowsSql}).out,
                  pkgRows)
            << "node " << n;
        EXPECT_NE(records(n).find("d1copy|disk_database|/ORX/vorn/store|0"), std::string::npos) << records(n);
    }

    // The records' write not answered in time (the master's answer to its
    // own write dropped) fails that import only: answered 87 (the records
    // may name the copies), the lock free, and the master serves on at its
    // epoch without leaving its normal state.
    const size_t logFrom = dir_->nodeLog(0).size();
    ASSERT_EQ(vc({"fault", "set", "drop 1 from 0 to 0 module 1035 opcode 45 kind reply"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 import /ORX/pkgs/d1.tgz d1late");
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    const std::string log = dir_->nodeLog(0).substr(logFrom);
    EXPECT_NE(r.out.find("VORN_ERR_IN_PROCESS (87)"), std::string::npos) << r.out;
    EXPECT_NE(log.find("write log timeout"), std::string::npos) << r.out;
    EXPECT_EQ(log.find("Set VORN server state("), std::string::npos) << log;
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);
    dir_->expectMasterKept(epoch);
    r = dir_->vorncWhileBusy(0, "set d2 insert disk_item late amount 1");
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

// Every table of a database file as sqlite3 prints it, one table after
// another; of a node's copy only the tables the package's file has.
std::string tableDump(const std::string &file, const std::string &like)
{
    std::string out;
    std::string tables = run({"/usr/bin/sqlite3", "-readonly", like,
                              "SELECT name FROM sqlite_master WHERE type='table' AND name != 'db_info_tbl' ORDER BY 1;"})
                             .out;
    for (size_t at = 0, end; (end = tables.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string t = tables.substr(at, end - at);
        out += t + ":\n" + run({"/usr/bin/sqlite3", "-readonly", file, "SELECT * FROM \"" + t + "\" ORDER BY rowid;"}).out;
    }
    return out;
}

// An export of all databases from one cluster imported into a fresh cluster
// with the same product serial number: while it runs a second import is
// answered busy; once every node of the fresh cluster is restarted, master
// and slave serve the package's databases, their copies equal to it.
TEST_F(ImportCluster, AllDatabasesIntoAFreshClusterAreServedAfterEveryNodeRestarts)
{
    LauncherDir fresh(VORN_CLUSTER_BIN, "vimf", VORNC_BIN, 60);
    ASSERT_EQ(upTwoServing(*dir_, fresh, VORN_SERVER_BIN), "");
    RunResult r;

    const std::vector<std::string> dbs = {"d1", "d2"};
    for (const std::string &db : dbs) {
        ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb " + db + " disk_database").out.find("ok"), std::string::npos);
        std::string id = dir_->openDbId(0, db);
        for (int i = 1; i <= 3; i++) {
            r = dir_->vorncWhileBusy(0, "set " + id + " insert disk_item " + db + "k" + std::to_string(i) +
                                            " amount " + std::to_string(i * 7));
            ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
        }
    }
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 export /ORX/pkgs --all");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    std::string unpacked = dir_->path() + "/all_pkg";
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(run({"/bin/tar", "-xzf", host(0, "/ORX/pkgs/VORN_DB_DEFAULT_NAME.tgz"), "-C", unpacked}).status, 0);
    // A member that is no database (skipped by every server) makes the
    // fetch last long enough to be met by a second import.
    ASSERT_EQ(run({"/bin/dd", "if=/dev/urandom", "of=" + unpacked + "/padding.bin", "bs=1M", "count=64", "status=none"})
                  .status,
              0);
    std::string freshPkgs = fresh.path() + "/node0/ORX/pkgs";
    ASSERT_EQ(fresh.vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    ASSERT_EQ(run({"/bin/sh", "-c", "tar -cf - -C '" + unpacked + "' . | gzip -1 > '" + freshPkgs + "/all.tgz'"}).status, 0);
    for (const std::string &db : dbs) {
        ASSERT_EQ(fresh.query(0, db, "SELECT 1;"), "") << db << " is new to the fresh cluster";
    }

    // Two imports sent at once: one runs, the other meets it and is
    // answered busy (an import takes seconds, its admission microseconds).
    RunResult first;
    RunResult second;
    std::thread importing([&] { first = fresh.vorncIn(0, "--node 0 import /ORX/pkgs/all.tgz --all"); });
    std::thread meeting([&] { second = fresh.vorncIn(0, "--node 0 import /ORX/pkgs/all.tgz --all"); });
    importing.join();
    meeting.join();
    if (first.out.find("VORN_ERR_IN_PROCESS") != std::string::npos) {
        std::swap(first, second);
    }
    EXPECT_NE(second.out.find("VORN_ERR_IN_PROCESS"), std::string::npos) << second.out;
    ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out << fresh.vc({"logs", "0"}).out;
    EXPECT_NE(fresh.vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);

    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(fresh.vc({"kill", n}).status, 0);
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(fresh.vc({"restart", n}).status, 0);
    }
    ASSERT_FALSE(fresh.servingEpoch({"master", "slave", "standby"}, 120).empty());
    ASSERT_TRUE(fresh.monitorIdle("0x7", 120)) << fresh.vc({"monitor", "status"}).out;
    for (const std::string &db : dbs) {
        const std::string package = unpacked + "/" + db;
        const std::string want = tableDump(package, package);
        ASSERT_NE(want.find("disk_item:\n" + db + "k1|7|"), std::string::npos) << want;
        for (int n : {0, 1}) {
            EXPECT_EQ(tableDump(fresh.dbFile(n, db), package), want) << db << " node " << n;
        }
        r = fresh.vorncWhileBusy(0, "scan " + db + " disk_item --columns item_key,amount");
        std::string scanned = r.out;
        scanned.erase(std::remove(scanned.begin(), scanned.end(), ' '), scanned.end());
        EXPECT_NE(scanned.find("\n" + db + "k1|7\n" + db + "k2|14\n" + db + "k3|21\n(3rows)"), std::string::npos)
            << r.out << fresh.vc({"status"}).out << fresh.vc({"logs", "0"}).out;
    }
    std::string recs = run({"/usr/bin/sqlite3", "-readonly",
                            fresh.path() + "/node1/ORX/vorn/store/vorn_metadata.db_0/vorn_metadata.db",
                            "SELECT db_file_name, db_type, db_file_path, paxos_log_file_name, import_seq FROM "
                            "db_instance_record WHERE db_file_name LIKE 'd_';"})
                           .out;
    EXPECT_EQ(recs, "d1|disk_database|/ORX/vorn/store|paxos_d1|0\nd2|disk_database|/ORX/vorn/store|paxos_d2|0\n");
}

// A database of 1 GiB whose package compresses to a few MiB: each server's
// fetch unpacks, checks and copies all of it, and is given the time for
// what the package unpacks to, not for its own small size. Master and slave
// then serve the imported copy.
TEST_F(ImportCluster, AOneGibDatabaseImportsWithoutAnAcknowledgementTimeOut)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb big disk_database").out.find("ok"), std::string::npos);
    std::string id = dir_->openDbId(0, "big");
    ASSERT_NE(dir_->vorncWhileBusy(0, "set " + id + " insert disk_item k1 amount 7").out.find("ok"), std::string::npos);
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 export /ORX/pkgs big");
    ASSERT_NE(r.out.find("package /ORX/pkgs/big.tgz"), std::string::npos) << r.out;

    // The exported file grown to 1 GiB by a table of large blobs, written
    // in one transaction without a journal.
    const std::string work = dir_->path() + "/big_pkg";
    std::filesystem::create_directories(work);
    ASSERT_EQ(run({"/bin/tar", "-xzf", host(0, "/ORX/pkgs/big.tgz"), "-C", work}).status, 0);
    r = run({"/usr/bin/sqlite3", work + "/big",
             "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE pad(b BLOB); WITH RECURSIVE n(i) AS "
             "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) INSERT INTO pad SELECT zeroblob(1048576) FROM n;"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto dbBytes = std::filesystem::file_size(work + "/big");
    ASSERT_GE(dbBytes, 1ULL << 30);
    const std::string pkg = host(0, "/ORX/pkgs/big1g.tgz");
    ASSERT_EQ(run({"/bin/sh", "-c", "tar -cf - -C '" + work + "' . | gzip -1 > '" + pkg + "'"}).status, 0);
    std::filesystem::remove_all(work);
    ASSERT_LT(std::filesystem::file_size(pkg), 64ULL << 20);

    r = vc({"exec", "0", "/bin/sh", "-c", dir_->vorncShell("--node 0 import /ORX/pkgs/big1g.tgz big", 900) + " 2>&1"});
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    EXPECT_EQ(vc({"logs", "0"}).out.find("rcv action ack(fetch pkg), and result(1)"), std::string::npos);
    for (int n : {0, 1}) {
        EXPECT_EQ(std::filesystem::file_size(host(n, "/ORX/vorn/store/big_1/big")), dbBytes) << "node " << n;
        EXPECT_NE(records(n).find("big|disk_database|/ORX/vorn/store|1"), std::string::npos) << records(n);
    }
    std::string scanned = dir_->vorncWhileBusy(0, "scan big disk_item --columns item_key,amount").out;
    scanned.erase(std::remove(scanned.begin(), scanned.end(), ' '), scanned.end());
    EXPECT_NE(scanned.find("\nk1|7\n(1row)"), std::string::npos) << scanned;
    ASSERT_NE(dir_->vorncWhileBusy(0, "set big insert disk_item k2 amount 8").out.find("ok"), std::string::npos);
    for (int n : {0, 1}) {
        auto rows = [&] {
            return run({"/usr/bin/sqlite3", "-readonly", host(n, "/ORX/vorn/store/big_1/big"),
                        "SELECT item_key, amount FROM disk_item ORDER BY 1;"})
                .out;
        };
        for (int i = 0; i < 50 && rows() != "k1|7\nk2|8\n"; i++) {
            run({"/bin/sleep", "0.2"});
        }
        EXPECT_EQ(rows(), "k1|7\nk2|8\n") << "node " << n;
    }
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);
}

// The slave is lost as an import, asked on the standby, begins: the master
// does not wait for the lost server's fetch, the import fails before any
// record names a copy (busy, the database unchanged) and frees the import
// lock, and the standby is taken in as slave within seconds. Master and
// slave then hold every row, the write acknowledged after the loss among
// them, the old slave started again keeps its copy, and no server ever
// served the database from the import's file.
TEST_F(ImportCluster, AnImportMetByTheSlavesLossFailsAndEveryCopyKeepsEveryRow)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb ie cfg_database").out.find("ok"), std::string::npos);
    const std::string rows = "i=1; while [ $i -le 100 ]; do echo \"insert cfg_param $i value v$i\"; i=$((i+1)); done";
    r = vc({"exec", "0", "/bin/sh", "-c", rows + " | " + dir_->vorncShell("--node 0 set ie --stdin") + " 2>&1"});
    ASSERT_EQ(dir_->query(0, "ie", "SELECT count(*) FROM cfg_param;"), "100\n") << r.out;
    ASSERT_EQ(vc({"exec", "2", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncIn(2, "export /ORX/pkgs ie");
    ASSERT_NE(r.out.find("package /ORX/pkgs/ie.tgz"), std::string::npos) << r.out;

    Background import(
        dir_->argv({"exec", "2", "/bin/sh", "-c", dir_->vorncShell("import /ORX/pkgs/ie.tgz ie", 120) + " 2>&1"}));
    ASSERT_EQ(vc({"kill", "1"}).status, 0);
    StatusWait joined = dir_->waitStatus(
        [](const std::string &status) {
            auto node2 = nodeStatusFields(status, 2);
            return node2["role"] == "slave" && node2["state"] == "normal";
        },
        60);
    ASSERT_TRUE(joined.held) << joined.out;
    r = dir_->vorncWhileBusy(0, "set ie insert cfg_param 9999 value acked");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    RunResult imported = import.finish();
    EXPECT_TRUE(imported.out.find("VORN_ERR_DB_BUSY (4)") != std::string::npos ||
                imported.out.find("VORN_ERR_IN_PROCESS (87)") != std::string::npos)
        << imported.out;
    EXPECT_NE(vc({"monitor", "status"}).out.find("lock 1 holder=-1"), std::string::npos);
    EXPECT_EQ(dir_->nodeLog(2).find("VORN_SNAPSHOT_SYNC:retry snapshot"), std::string::npos);

    ASSERT_EQ(vc({"restart", "1"}).status, 0);
    ASSERT_TRUE(dir_->monitorIdle("0x7", 180)) << vc({"monitor", "status"}).out;
    // Master and slave serve every row; the old slave, now a standby, keeps
    // the copy it had (a standby takes no writes until it is taken in).
    dir_->expectCopies({0, 2}, "ie", "SELECT count(*), sum(param_id = 9999) FROM cfg_param;", "101|1\n", 120);
    EXPECT_EQ(dir_->query(1, "ie", "SELECT count(*) >= 100 FROM cfg_param;"), "1\n");
    for (int n : {0, 1, 2}) {
        EXPECT_NE(records(n).find("ie|cfg_database|/ORX/vorn/store|0"), std::string::npos) << n << records(n);
        EXPECT_EQ(dir_->nodeLog(n).find("restart db(ie) inst success"), std::string::npos) << "node " << n;
    }
}

#endif

}  // namespace
