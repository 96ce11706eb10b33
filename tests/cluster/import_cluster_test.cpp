// Import on a three-node cluster in disk mode: a package exported from the
// cluster is fetched, checked and staged by master and slave through the
// master's import task; packages that must not be imported are refused,
// each leaving the metadata database as it was on every node, no copied
// directory behind, and the monitor's import lock free. The exported package
// itself imports over its changed database while another database is
// written: both copies then hold the package's rows in the new directory.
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
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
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
}

#endif

}  // namespace
