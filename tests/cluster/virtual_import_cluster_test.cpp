// Virtual databases carried by an export of all databases into another
// cluster, and the upgrade file's lines over their mapped tables, on two
// three-node clusters in disk mode. The receiving cluster made its real
// databases later in its life than the exporting one, so the two clusters
// give the same real-database names different ids: the import rewrites the
// imported metadata rows to the receiving cluster's ids, and each virtual
// database reads back its own row at once, and again after every node
// restarts. At that
// restart the real databases' copies are found at an older schema version:
// a line with a table field changes the real database's table and every
// member's mapped table on master and slave, a line without one runs once,
// and each real database records the current version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kMeta = "vorn_vir_metadb";
constexpr const char *kType = "vir_real_database";
constexpr int kReal = 5;     // real databases of the type
constexpr int kVirtual = 6;  // one real database holds two of them

std::string realName(int n) { return "realdb_vir_real_database_" + std::to_string(n); }

// The file of a node's copy in its newest import-sequence directory ("" when
// the node holds none): an import puts the copies in the next directory.
std::string newestCopy(const LauncherDir &dir, int node, const std::string &name)
{
    const std::string store = dir.path() + "/node" + std::to_string(node) + "/ORX/vorn/store";
    for (int seq = 9; seq >= 0; seq--) {
        std::string file = store + "/" + name + "_" + std::to_string(seq) + "/" + name;
        if (std::filesystem::exists(file)) {
            return file;
        }
    }
    return "";
}

std::string sql(const std::string &file, const std::string &text)
{
    return file.empty() ? "(no copy)" : run({"/usr/bin/sqlite3", file, text}).out;
}

std::string columnsOf(const std::string &file, const std::string &table)
{
    return sql(file, "SELECT group_concat(name) FROM pragma_table_info('" + table + "');");
}

class VirtualImportCluster : public ClusterFixture<> {
public:
    VirtualImportCluster() : ClusterFixture("vvi", VORNC_BIN, 60) {}

    // The real databases are made by the start of work right after the
    // master serves.
    static bool realDbsListed(const LauncherDir &d)
    {
        for (int i = 0; i < 120; i++) {
            if (d.vorncIn(0, "--node 0 versions").out.find("database " + realName(kReal - 1)) != std::string::npos) {
                return true;
            }
            usleep(500000);
        }
        return false;
    }
    // Each real database's id as the master of d answers it.
    static std::map<std::string, std::string> realIds(const LauncherDir &d, int master)
    {
        std::map<std::string, std::string> ids;
        for (int n = 0; n < kReal; n++) {
            ids[realName(n)] = d.openDbId(master, realName(n));
        }
        return ids;
    }
    // After every node restarted, whichever nodes the monitor chose: the
    // serving master and its slave, once the monitor has every node in
    // ({-1, -1} and a failure when they never were).
    static std::vector<int> servingPair(const LauncherDir &d)
    {
        int master = d.servingMaster(3, 120);
        if (master < 0 || !d.monitorIdle("0x7", 120)) {
            ADD_FAILURE() << d.vc({"monitor", "status"}).out;
            return {-1, -1};
        }
        std::string status = d.vc({"status"}).out;
        for (int n = 0; n < 3; n++) {
            if (nodeStatusFields(status, n)["role"] == "slave") {
                return {master, n};
            }
        }
        ADD_FAILURE() << "no slave: " << status;
        return {-1, -1};
    }
};

TEST_F(VirtualImportCluster, AnImportRewritesRealDbIdsAndTheUpgradeFileReachesEveryMappedTable)
{
    LauncherDir fresh(VORN_CLUSTER_BIN, "vvif", VORNC_BIN, 60);
    ASSERT_EQ(upTwoServing(*dir_, fresh, VORN_SERVER_BIN), "");
    RunResult r;
    ASSERT_TRUE(realDbsListed(*dir_));
    ASSERT_TRUE(realDbsListed(fresh));

    // The receiving cluster's real databases are made again at its next
    // start, after the ones it had: their ids come after those.
    std::thread remake([&] {
        for (const char *n : {"0", "1", "2"}) {
            fresh.vc({"kill", n});
        }
        for (int node : {0, 1}) {
            run({"/usr/bin/sqlite3", fresh.dbFile(node, "vorn_metadata.db"),
                 std::string("DELETE FROM db_instance_record WHERE db_type = '") + kType + "';"});
        }
        for (const char *n : {"0", "1", "2"}) {
            fresh.vc({"restart", n});
        }
    });

    // Six virtual databases over the five real ones, a row each.
    for (int v = 1; v <= kVirtual; v++) {
        const std::string name = "vd" + std::to_string(v);
        r = dir_->vorncWhileBusy(0, "createdb " + name + " " + kType + " --virtual");
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
        r = dir_->vorncWhileBusy(0, "set " + name + " insert vir_item k" + std::to_string(v) + " vir_value v" +
                                        std::to_string(v));
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }
    const std::map<std::string, std::string> sourceIds = realIds(*dir_, 0);
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    r = dir_->vorncIn(0, "--node 0 export /ORX/pkgs --all");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
    const std::string package = dir_->path() + "/node0/ORX/pkgs/VORN_DB_DEFAULT_NAME.tgz";
    const std::string members = run({"/bin/tar", "-tzf", package}).out;
    EXPECT_NE(members.find(kMeta), std::string::npos) << members;
    for (int n = 0; n < kReal; n++) {
        EXPECT_NE(members.find(realName(n)), std::string::npos) << members;
    }

    remake.join();
    std::vector<int> pair = servingPair(fresh);
    ASSERT_GE(pair[0], 0);
    const int master = pair[0];
    const std::map<std::string, std::string> freshIds = realIds(fresh, master);
    for (const auto &[name, id] : freshIds) {
        ASSERT_NE(id, sourceIds.at(name)) << name << ": the two clusters must give it different ids";
    }

    ASSERT_EQ(fresh.vc({"exec", std::to_string(master), "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    std::filesystem::copy_file(package, fresh.path() + "/node" + std::to_string(master) + "/ORX/pkgs/all.tgz");
    r = fresh.vorncIn(master, "--node " + std::to_string(master) + " import /ORX/pkgs/all.tgz --all");
    ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out << fresh.vc({"logs", std::to_string(master)}).out;

    // Each imported row names its real database by this cluster's id, on
    // master and slave.
    const std::string rowsSql = "SELECT dbid, realDbId, realDbName FROM vir_db_record ORDER BY dbid DESC;";
    const std::string exported = sql(newestCopy(*dir_, 0, kMeta), rowsSql);
    std::string want;
    for (size_t at = 0, end; (end = exported.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string row = exported.substr(at, end - at);
        size_t a = row.find('|');
        size_t b = row.rfind('|');
        std::string real = row.substr(b + 1);
        ASSERT_EQ(row.substr(a + 1, b - a - 1), sourceIds.at(real)) << row;
        want += row.substr(0, a + 1) + freshIds.at(real) + "|" + real + "\n";
    }
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), kVirtual) << exported;
    for (int node : pair) {
        EXPECT_EQ(sql(newestCopy(fresh, node, kMeta), rowsSql), want) << "node " << node;
    }

    // Each virtual database reads back its own row, in its own names.
    auto eachReadsBack = [&](int at) {
        for (int v = 1; v <= kVirtual; v++) {
            RunResult scan = fresh.vorncWhileBusy(at, "scan vd" + std::to_string(v) + " vir_item --columns vir_key,vir_value");
            std::string scanned = scan.out;
            scanned.erase(std::remove(scanned.begin(), scanned.end(), ' '), scanned.end());
            EXPECT_NE(scanned.find("\nk" + std::to_string(v) + "|v" + std::to_string(v) + "\n(1row)"),
                      std::string::npos)
                << scan.out << fresh.vc({"logs", std::to_string(at)}).out;
        }
    };
    // At once, as the imported real databases are: no node restarted.
    eachReadsBack(master);

    // Every node restarts with the upgrade file, the real databases' copies
    // found at an older schema version.
    std::ofstream(fresh.path() + "/vorn_upgrade.sql")
        << "20170937::vir_real_database::ALTER TABLE vir_item ADD COLUMN extra INTEGER::vir_item\n"
           "20170937::vir_real_database::CREATE TABLE IF NOT EXISTS upgrade_runs(n INTEGER)\n"
           "20170937::vir_real_database::INSERT INTO upgrade_runs VALUES (1)\n";
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(fresh.vc({"kill", n}).status, 0);
    }
    for (int node : pair) {
        for (int n = 0; n < kReal; n++) {
            const std::string file = newestCopy(fresh, node, realName(n));
            sql(file, "UPDATE db_snapshot_version_tbl SET schema_version = 20170900;");
            ASSERT_EQ(sql(file, "SELECT schema_version FROM db_snapshot_version_tbl;"), "20170900\n") << file;
        }
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(fresh.vc({"restart", n}).status, 0);
    }
    pair = servingPair(fresh);
    ASSERT_GE(pair[0], 0);

    // And after every node restarted.
    eachReadsBack(pair[0]);

    // On both copies: the column in the real database's table and in every
    // member's mapped table, the line without a table run once, the current
    // version recorded.
    const std::string withExtra = "vir_key,vir_value,vorn_resverved_version,extra\n";
    for (int node : pair) {
        for (int n = 0; n < kReal; n++) {
            const std::string file = newestCopy(fresh, node, realName(n));
            SCOPED_TRACE("node " + std::to_string(node) + " " + realName(n));
            for (int i = 0; i < 60 && sql(file, "SELECT schema_version FROM db_snapshot_version_tbl;") !=
                                          "20170937\n";
                 i++) {
                usleep(500000);
            }
            EXPECT_EQ(sql(file, "SELECT schema_version FROM db_snapshot_version_tbl;"), "20170937\n");
            EXPECT_EQ(columnsOf(file, "vir_item"), withExtra);
            EXPECT_EQ(sql(file, "SELECT count(*) FROM upgrade_runs;"), "1\n");
            const std::string mapped =
                sql(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'vir\\_item\\_%' "
                          "ESCAPE '\\' ORDER BY 1;");
            EXPECT_FALSE(mapped.empty());
            for (size_t at = 0, end; (end = mapped.find('\n', at)) != std::string::npos; at = end + 1) {
                EXPECT_EQ(columnsOf(file, mapped.substr(at, end - at)), withExtra) << mapped.substr(at, end - at);
            }
        }
    }
}

#else
TEST(VirtualImportCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
