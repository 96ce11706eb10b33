// Whole-database management on a three-node disk cluster: a view written
// through its parent and flushed; an export of every exportable database
// into a directory of the client's node (exactly those databases, the
// metadata database and the serial number, each copy's rows those of the
// master's live copy); refused export targets; answers that say what
// happened (a kind of database not exported, nothing to back up, the
// queries in words, a key or value too long for its column, an import that
// failed on the slave and one that replaced a database); a database stopped
// and started through vornc; and after every node restarts, the view scans
// the same rows and its parent cannot be deleted under it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class ManageCluster : public ClusterFixture<> {
public:
    ManageCluster() : ClusterFixture("vmg", VORNC_BIN, 30) {}

    std::string serving()
    {
        std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
        EXPECT_FALSE(epoch.empty());
        return epoch;
    }
    // On the master, asked again while it answers busy.
    RunResult ask(const std::string &args) { return dir_->vorncWhileBusy(master_, args); }
    // On the master, once: for an answer that is to be a refusal.
    RunResult once(const std::string &args)
    {
        return dir_->vorncIn(master_, "--node " + std::to_string(master_) + " " + args);
    }

    int master_ = 0; // node 0 until every node restarts; then the monitor's choice
    static bool ok(const RunResult &r) { return r.out.find("ok") != std::string::npos; }
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) {
            out.push_back(l);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A file's content as sqlite3 dumps it, without the database identity table
// an export drops.
std::string dumpWithoutIdentity(const std::string &file)
{
    RunResult r = run({"/usr/bin/sqlite3", "-readonly", file, ".dump"});
    std::string out;
    for (const std::string &l : lines(r.out)) {
        if (l.find("db_info_tbl") == std::string::npos) {
            out += l + "\n";
        }
    }
    return out;
}

TEST_F(ManageCluster, ViewsExportAndInstanceCommandsThroughRealNodes)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(serving().empty());

    // A view of one table of its parent, written through the parent, flushed.
    ASSERT_TRUE(ok(ask("createdb p1 vp_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item a vp_count 1")));
    ASSERT_TRUE(ok(ask("set p1 insert vp_item b vp_count 2")));
    r = ask("createdb v1 vp_database --view p1 --tables vp_item");
    ASSERT_TRUE(ok(r)) << r.out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item c vp_count 3")));
    r = ask("flush v1");
    ASSERT_TRUE(ok(r)) << r.out;
    std::string viewRows = ask("scan v1 vp_item").out;
    for (const char *key : {"a ", "b ", "c "}) {
        EXPECT_NE(viewRows.find(key), std::string::npos) << viewRows;
    }
    // The view is read only: a write to it is refused with its code, and
    // neither it nor its parent shows the row.
    r = once("set v1 insert vp_item d vp_count 4");
    EXPECT_NE(r.out.find("VORN_ERR_NOT_DISK_DB"), std::string::npos) << r.out;
    for (const char *db : {"v1", "p1"}) {
        std::string rows = ask(std::string("scan ") + db + " vp_item").out;
        EXPECT_EQ(rows.find("d "), std::string::npos) << db << ": " << rows;
    }

    // Two exportable databases (disk and read cache) and the view's parent,
    // which is not exportable.
    ASSERT_TRUE(ok(ask("createdb d1 disk_database")));
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k1 amount 5")));
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k2 amount 7")));
    ASSERT_TRUE(ok(ask("createdb r1 rc_database")));
    ASSERT_TRUE(ok(ask("set r1 insert rc_item x rc_value y")));
    dir_->expectCopies({0, 1}, "r1", "SELECT rc_key FROM rc_item", "x\n");

    // Export of all databases into a directory of the client's node.
    std::string out = dir_->path() + "/export";
    std::filesystem::create_directories(out);
    r = ask("export " + out + " --all");
    ASSERT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    std::string pkg = out + "/VORN_DB_DEFAULT_NAME.tgz";
    RunResult listed = run({"/usr/bin/tar", "-tzf", pkg});
    // The virtual layer's metadata database and real databases, made at the
    // start of work, are exportable too.
    EXPECT_EQ(lines(listed.out),
              (std::vector<std::string> {"ExportProductSN.ini", "d1", "r1", "realdb_vir_real_database_0",
                                         "realdb_vir_real_database_1", "realdb_vir_real_database_2",
                                         "realdb_vir_real_database_3", "realdb_vir_real_database_4",
                                         "vorn_metadata.db", "vorn_vir_metadb"}));
    std::string unpacked = out + "/unpacked";
    std::filesystem::create_directories(unpacked);
    ASSERT_EQ(run({"/usr/bin/tar", "-xzf", pkg, "-C", unpacked}).status, 0);
    for (const char *name : {"d1", "r1"}) {
        EXPECT_EQ(dumpWithoutIdentity(unpacked + "/" + name), dumpWithoutIdentity(dir_->dbFile(0, name))) << name;
        EXPECT_EQ(run({"/usr/bin/sqlite3", unpacked + "/" + name, "SELECT count(*) FROM sqlite_master WHERE name='db_info_tbl'"})
                      .out,
                  "0\n")
            << name;
    }
    EXPECT_NE(run({"/usr/bin/sqlite3", unpacked + "/vorn_metadata.db", "SELECT db_file_name FROM db_instance_record"})
                  .out.find("d1"),
              std::string::npos);
    std::ifstream sn(unpacked + "/ExportProductSN.ini");
    std::string snText((std::istreambuf_iterator<char>(sn)), std::istreambuf_iterator<char>());
    EXPECT_EQ(snText.rfind("SN=", 0), 0u) << snText;
    EXPECT_EQ(snText.find('\n'), std::string::npos);

    // Refused: a target inside the database store, a view by name, and a
    // node other than the client's own (only the raw request can say so).
    r = once("export /ORX/vorn/store d1");
    EXPECT_NE(r.out.find("VORN_ERR_REQ_REFUSED"), std::string::npos) << r.out;
    ARCHIVE_OBJ_S *forged = createArchiveObj();
    ASSERT_EQ(OArchiveStartObjOper(forged, VORN_OP_EXPORT), 0);
    ASSERT_EQ(OArchiveDBInfo(forged, out.c_str(), "d1", 0, 2), 0);
    r = once("raw 55 --body " + archiveHex(forged));
    EXPECT_NE(r.out.find("answer opcode 47 record 47 result 20"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(out + "/d1.tgz"));
    // Answers that say what happened: a kind of database that is not
    // exported, a backup with nothing to back up, the queries in words, a
    // key or value longer than its column, and an import into an existing
    // database: failing on the slave (its fetch fails, or its answers are
    // lost as when it restarts), each taken back, and then replacing it.
    ASSERT_TRUE(ok(ask("createdb m1 disk_database --memory")));
    ASSERT_TRUE(ok(ask("createdb vv1 vir_real_database --virtual")));
    ASSERT_TRUE(ok(ask("createdb d2 disk_database")));
    ASSERT_TRUE(ok(ask("set d2 insert disk_item i1 amount 1")));
    ASSERT_TRUE(ok(ask("export " + out + " d2")));
    const std::string failConf = dir_->path() + "/node1/ORX/script/fail.conf";
    struct Said {
        const char *what;
        std::string args;
        std::string slaveFault;  // "fail.conf": the slave's fetch fails; else a transport rule while it runs
        int status;
        std::vector<std::string> says;
        std::string never;
    };
    const Said said[] = {
        {"a view", "export " + out + " v1", "", 1,
         {"error VORN_ERR_NOT_DISK_DB (12)", "v1 is no disk database: this kind of database (in-memory or view) is "
                                              "not exported"},
         "ok"},
        {"an in-memory database", "export " + out + " m1", "", 1,
         {"error VORN_ERR_NOT_DISK_DB (12)", "m1 is no disk database: this kind of database"}, "no such database"},
        {"a virtual database", "export " + out + " vv1", "", 1,
         {"error VORN_ERR_NOT_DISK_DB (12)", "vv1 is a virtual database: this kind of database is not exported"},
         "no such database"},
        {"a backup without a configuration database", "backupcfg", "", 1,
         {"error VORN_ERR_DB_NOT_EXIST (3): no configuration database to back up"}, "VORN_ERR_DB_EXIST (2)"},
        {"the schema version", "schema-version", "", 0,
         {"schema version 20170937, server time 20", " s since 1970)"}, "time 1"},
        {"a key longer than its column", "set d1 insert disk_item " + std::string(200, 'k') + " amount 1", "", 1,
         {"error VORN_ERR_REQ_REFUSED (20)", "key column item_key holds 128 bytes; the key is 200 bytes"}, ""},
        {"a value longer than its column", "set r1 insert rc_item x2 rc_value " + std::string(286, 'v'), "", 1,
         {"error VORN_ERR_REQ_REFUSED (20)", "column rc_value holds 256 bytes; the value is 286 bytes"}, ""},
        {"an import the slave cannot fetch", "import " + out + "/d2.tgz d2", "fail.conf", 1,
         {"the import failed and the database d2 is unchanged: a server could not fetch"}, "replaced"},
        {"an import whose slave does not answer its fetch", "import " + out + "/d2.tgz d2",
         "drop 1 opcode 57 kind reply from 1", 1,
         {"error VORN_ERR_DB_BUSY (4)",
          "the import failed and the database d2 is unchanged: a server did not answer a step in time"},
         "VORN_ERR_DB_WRITE"},
        {"an import into an existing database", "import " + out + "/d2.tgz d2", "", 0,
         {"ok\n  d2 existed: the import replaced it, its rows are now the package's"}, "unchanged"},
    };
    for (const Said &c : said) {
        if (c.slaveFault == "fail.conf") {
            std::ofstream(failConf) << "os_get_file.sh\n";
        } else if (!c.slaveFault.empty()) {
            ASSERT_EQ(vc({"fault", "set", c.slaveFault}).status, 0);
        }
        r = once(c.args);
        std::filesystem::remove(failConf);
        ASSERT_EQ(vc({"fault", "clear"}).status, 0);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        for (const std::string &text : c.says) {
            EXPECT_NE(r.out.find(text), std::string::npos) << c.what << "\n" << r.out;
        }
        if (!c.never.empty()) {
            EXPECT_EQ(r.out.find(c.never), std::string::npos) << c.what << "\n" << r.out;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out + "/v1.tgz"));
    // The status the log-status query answered, and the words of that status.
    r = once("log-status");
    const bool agreed = r.out.find("log status 1: every database has applied all its agreed writes") != std::string::npos;
    const bool behind = r.out.find("log status 0: some database has not applied all its agreed writes") !=
                        std::string::npos;
    EXPECT_TRUE(agreed || behind) << r.out;
    // The package's rows are served after the import.
    r = ask("scan d2 disk_item");
    EXPECT_NE(r.out.find("i1 "), std::string::npos) << r.out;

    // Stop and start of a database's instance on the master; it serves again.
    r = ask("stopdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    r = once("set d1 insert disk_item k3 amount 9");
    EXPECT_EQ(r.out.find("ok"), std::string::npos) << r.out;
    r = ask("startdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k3 amount 9")));
    dir_->expectCopies({0, 1}, "d1", "SELECT item_key FROM disk_item ORDER BY item_key", "k1\nk2\nk3\n");
    r = once("stopdb nosuch");
    EXPECT_NE(r.out.find("node 0: error"), std::string::npos) << r.out;

    // Every node restarted: the view comes back from the metadata database,
    // its file built again from the parent, so a row written to the parent
    // after the last flush is in it (the killed run's view file held none).
    ASSERT_TRUE(ok(ask("set p1 insert vp_item e vp_count 5")));
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    // The monitor may elect again while it brings the last nodes in after a
    // restart of every node; a master found before that answers "not the
    // master" afterwards, so it is found again once the monitor is idle.
    for (int attempt = 0; attempt < 3; attempt++) {
        ASSERT_TRUE(dir_->monitorIdle("0x7", 120)) << vc({"monitor", "status"}).out;
        master_ = dir_->servingMaster(3, 120);
        ASSERT_GE(master_, 0);
        r = ask("scan v1 vp_item");
        if (r.out.find("VORN_ERR_NOT_MASTER") == std::string::npos) {
            break;
        }
    }
    for (const char *key : {"a ", "b ", "c ", "e "}) {
        EXPECT_NE(r.out.find(key), std::string::npos) << r.out << vc({"status"}).out
                                                      << vc({"logs", std::to_string(master_)}).out;
    }
    r = once("deletedb p1");
    EXPECT_NE(r.out.find("VORN_ERR_DB_BUSY"), std::string::npos) << r.out;
    r = ask("scan p1 vp_item");
    EXPECT_NE(r.out.find("c "), std::string::npos) << r.out;
}

#endif

}  // namespace
