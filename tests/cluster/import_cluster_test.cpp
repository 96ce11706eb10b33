// Import on a three-node cluster in disk mode: a package exported from the
// cluster is fetched, checked and staged by master and slave through the
// master's import task; packages that must not be imported are refused,
// each leaving the metadata database as it was on every node, no copied
// directory behind, and the monitor's import lock free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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
}

#endif

}  // namespace
