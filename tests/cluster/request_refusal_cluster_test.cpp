// Requests that once stopped a three-node cluster, or lost acknowledged
// rows, sent as a user would through vornc (or as a raw archive): each is
// refused with a clear code or answered, the master keeps its place and its
// epoch, and the master's and the slave's copies stay alike. Then a decided
// request that fails on every copy (let past admission by the server's test
// seam) fails alone: its client gets its error, the writes decided beside it
// are applied on every copy, and the master stays.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/db_name_test_cases.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_schema_upgrade.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kMeta = "vorn_metadata.db";
// The records of the databases clients made (the virtual-database manager
// makes databases of its own at start).
constexpr const char *kRecordSql =
    "SELECT db_file_name, db_type FROM db_instance_record WHERE db_type NOT IN ('vorn_vir_metadata', "
    "'vir_real_database') ORDER BY db_file_name";
constexpr const char *kRefused = "VORN_ERR_REQ_REFUSED";

class RequestRefusalCluster : public ClusterFixture<> {
public:
    RequestRefusalCluster() : ClusterFixture("vrr", VORNC_BIN, 30) {}

    void up()
    {
        RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(r.status, 0) << r.out;
        epoch_ = dir_->servingEpoch({"master", "slave", "standby"}, 120);
        ASSERT_FALSE(epoch_.empty());
    }
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    void expectMasterKept() { dir_->expectMasterKept(epoch_); }
    // Master and slave alike, as want.
    void expectCopies(const std::string &name, const std::string &sql, const std::string &want)
    {
        dir_->expectCopies({0, 1}, name, sql, want);
    }
    // "ok dbid N" of an open, asked again while the new database starts.
    std::string openId(const std::string &name) { return dir_->openDbId(0, name); }
    // Asserts an "ok" answer, showing what came instead.
    void expectOk(const RunResult &r, const std::string &what)
    {
        ASSERT_NE(r.out.find("ok"), std::string::npos) << what << ":\n" << r.out;
    }
    // A request the master may answer busy while a database starts.
    RunResult vorncUntilAnswered(const std::string &args) { return dir_->vorncWhileBusy(0, args); }

    std::string epoch_;
};

struct Input {
    std::string what;
    std::string args;      // vornc words (shell)
    std::string expected;  // text of the answer
};

// The text as one shell word, whatever bytes it holds.
std::string shellWord(const std::string &text)
{
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

TEST_F(RequestRefusalCluster, EachInputIsRefusedOrAnsweredAndTheCopiesStayAlike)
{
    up();
    expectOk(vornc("createdb c1.db cfg_database"), "createdb c1.db cfg_database");
    expectOk(vornc("createdb d1.db disk_database"), "createdb d1.db disk_database");
    std::string c = openId("c1.db"), d = openId("d1.db");

    // Raw archives for what vornc does not build: a store type no database
    // has, and a table upgrade that names no table (nothing to change: it is
    // answered as done).
    std::string oddStore = archiveHex(createDbDesArch("n1.db", "cfg_database", 4194305, nullptr, 0, nullptr, 0));
    ARCHIVE_OBJ_S *upgrade = createArchiveObj();
    ASSERT_EQ(OArchiveUpgradeTableCommonInfo(upgrade, atoi(c.c_str()), 20170937), 0);
    std::string upgradeHex = archiveHex(upgrade);
    std::string big = dir_->path() + "/big.txt";
    std::ofstream(big) << std::string(100 * 1024, 'v');

    const std::vector<Input> inputs = {
        {"blank in a name", "createdb 'a b' cfg_database", kRefused},
        {"quote in a name", "createdb \"x'\" cfg_database", kRefused},
        {"double quote in a name", "createdb 'a\"b' cfg_database", kRefused},
        {"invalid UTF-8 name", "createdb \"$(printf '\\377\\376')\" cfg_database", kRefused},
        {"climbing name", "createdb ../../x cfg_database", kRefused},
        {"name past 31 characters", "createdb abcdefghijabcdefghijabcdefghij123 cfg_database", kRefused},
        {"empty view name", "createdb '' disk_database --view d1.db --tables disk_item", kRefused},
        {"invalid UTF-8 view table", "createdb v1.db disk_database --view d1.db --tables \"disk_item,$(printf '\\377')\"",
         kRefused},
        {"quote in a table name", "createtable " + c + " \"x'\" cfg_param", kRefused},
        {"store type 4194305", "raw 18 --body " + oddStore, "result 20"},
        {"upgrade table naming no table", "raw 95 --body " + upgradeHex, "result 0"},
        {"key 5", "set " + c + " insert cfg_param 5 value v5", "ok"},
        {"key 5 again", "set " + c + " insert cfg_param 5 value v5b", "VORN_ERR_KEY_EXIST"},
        {"key 0", "set " + c + " insert cfg_param 0 value v0", "ok"},
        {"key abc into an integer key", "set " + c + " insert cfg_param abc value vabc", kRefused},
        {"key xyz into an integer key", "set " + c + " insert cfg_param xyz value vxyz", kRefused},
        {"text into an integer column", "set " + d + " insert disk_item a amount abc", kRefused},
        {"99999999999 into 4 bytes", "set " + d + " insert disk_item a amount 99999999999", kRefused},
        {"300 into 1 byte", "set " + d + " insert disk_item a flags 300", kRefused},
        {"200-byte key into 128", "set " + d + " insert disk_item " + std::string(200, 'k') + " amount 1", kRefused},
        {"100 KB into 256 bytes", "set " + c + " insert cfg_param 7 value @" + big, kRefused},
        {"a row that fits", "set " + d + " insert disk_item a amount 2147483647", "ok"},
        // Each of these was answered and then stopped the cluster or its
        // database: a name whose consensus log no copy can open, a view whose
        // file can never be built, a key stored as another number.
        {"\"..\" in a name", "createdb a..b cfg_database", kRefused},
        {"view over SQLite's table", "createdb v2.db disk_database --view d1.db --tables sqlite_master", kRefused},
        {"view over a server table",
         "createdb v3.db disk_database --view d1.db --tables disk_item,db_snapshot_version_tbl", kRefused},
        {"view over a table its type lacks", "createdb v4.db disk_database --view d1.db --tables no_such_table",
         kRefused},
        {"view of another type than its parent", "createdb v5.db cfg_database --view d1.db --tables cfg_param",
         kRefused},
        {"open of a refused view", "open v2.db", "VORN_ERR_DB_NOT_EXIST"},
        {"key past the signed range", "set " + c + " insert cfg_param 9223372036854775808 value vbig", kRefused},
        {"delete of that key", "set " + c + " delete cfg_param 9223372036854775808", kRefused},
        {"the largest key kept as given", "set " + c + " insert cfg_param 9223372036854775807 value vmax", "ok"},
        {"the metadata database's name", "createdb vorn_metadata.db cfg_database", "VORN_ERR_DB_EXIST"},
    };
    for (const Input &in : inputs) {
        RunResult r = vorncUntilAnswered(in.args);
        EXPECT_NE(r.out.find(in.expected), std::string::npos) << in.what << ": " << in.args << "\n" << r.out;
    }
    // Every name the one name rule refuses is refused at admission; every
    // name it takes makes a database that serves.
    std::vector<std::string> made;
    for (const db_name_test::DbNameCase &n : db_name_test::kDbNameCases) {
        RunResult r = vorncUntilAnswered("createdb " + shellWord(n.name) + " cfg_database");
        EXPECT_NE(r.out.find(n.ok ? "ok" : kRefused), std::string::npos) << "'" << n.name << "'\n" << r.out;
        if (n.ok) {
            made.push_back(n.name);
        }
    }
    for (const std::string &name : made) {
        EXPECT_NE(openId(name), "0") << name;
    }
    made.insert(made.end(), {"c1.db", "d1.db"});
    std::sort(made.begin(), made.end());
    std::string records;
    for (const std::string &name : made) {
        records += name + (name == "d1.db" ? "|disk_database\n" : "|cfg_database\n");
    }

    expectMasterKept();
    RunResult status = vornc("status");
    EXPECT_NE(status.out.find("state 3"), std::string::npos) << status.out;
    // Changed alike or not at all: no refused database was recorded, the
    // acknowledged rows are intact on both copies.
    expectCopies(kMeta, kRecordSql, records);
    expectCopies("c1.db", "SELECT param_id, value FROM cfg_param ORDER BY param_id",
                 "0|v0\n5|v5\n9223372036854775807|vmax\n");
    expectCopies("d1.db", "SELECT item_key, amount, flags FROM disk_item ORDER BY item_key", "a|2147483647|0\n");
}

// The server's test seam lets these past admission; execution meets the same
// rules on every copy.
class DecidedRefusalCluster : public RequestRefusalCluster {
protected:
    void TearDown() override { unsetenv("VORN_TEST_ADMIT_UNCHECKED"); }
};

TEST_F(DecidedRefusalCluster, ARequestThatFailsOnEveryCopyFailsAlone)
{
    setenv("VORN_TEST_ADMIT_UNCHECKED", "1", 1);
    up();
    unsetenv("VORN_TEST_ADMIT_UNCHECKED");
    expectOk(vornc("createdb c1.db cfg_database"), "createdb c1.db cfg_database");
    std::string c = openId("c1.db");
    // The tables of its type come with a database.
    expectOk(vorncUntilAnswered("set " + c + " insert cfg_param 0 value v0"), "insert 0");

    // Creates sent at once, so that they are decided and applied together in
    // one package of the metadata database: one of them names a database
    // that no copy can create.
    std::string shell;
    for (int i = 1; i <= 6; i++) {
        shell += dir_->vorncShell("--node 0 createdb g" + std::to_string(i) + ".db disk_database") + " > " +
                 dir_->path() + "/g" + std::to_string(i) + ".out 2>&1 & ";
    }
    shell += dir_->vorncShell("--node 0 createdb 'a b' disk_database") + " > " + dir_->path() + "/bad.out 2>&1 & ";
    // A name whose consensus log no copy could open: it once failed the
    // whole package on every master in turn.
    shell += dir_->vorncShell("--node 0 createdb a..b disk_database") + " > " + dir_->path() + "/dots.out 2>&1 & wait";
    RunResult all = vc({"exec", "0", "/bin/sh", "-c", shell});
    EXPECT_EQ(all.status, 0) << all.out;
    for (int i = 1; i <= 6; i++) {
        std::string out = readFile(dir_->path() + "/g" + std::to_string(i) + ".out");
        EXPECT_NE(out.find("ok"), std::string::npos) << "g" << i << ": " << out;
    }
    for (const char *file : {"/bad.out", "/dots.out"}) {
        std::string bad = readFile(dir_->path() + file);
        EXPECT_NE(bad.find(kRefused), std::string::npos) << file << ": " << bad;
    }
    // A key that the integer column would store as 0, over the acknowledged
    // row 0.
    RunResult key = vornc("set " + c + " insert cfg_param abc value vabc");
    EXPECT_NE(key.out.find(kRefused), std::string::npos) << key.out;
    EXPECT_TRUE(dir_->logShows(0, {"failed alone"}, 30));

    expectMasterKept();
    expectCopies(kMeta, kRecordSql,
                 "c1.db|cfg_database\ng1.db|disk_database\ng2.db|disk_database\ng3.db|disk_database\n"
                 "g4.db|disk_database\ng5.db|disk_database\ng6.db|disk_database\n");
    expectCopies("c1.db", "SELECT param_id, value FROM cfg_param ORDER BY param_id", "0|v0\n");
    // Writes after it are in order on both copies.
    EXPECT_NE(vornc("set " + c + " insert cfg_param 9 value v9").out.find("ok"), std::string::npos);
    expectCopies("c1.db", "SELECT param_id, value FROM cfg_param ORDER BY param_id", "0|v0\n9|v9\n");
    expectMasterKept();
}

#endif

}  // namespace
