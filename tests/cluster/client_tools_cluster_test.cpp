// The client and the launcher as a user meets them, on real nodes:
// - vornc's exit status and words over a table of refused requests on a
//   one-node cluster, its writes of several columns and from standard input,
//   the limit note of a scan, the status in words, the types listing, and
//   vornc run on the host;
// - on three nodes with one dead, vornc without --node finds the master in
//   its first round and ends at once, and a node that is not the master
//   refuses a read with error 86 instead of leaving it unanswered;
// - two clusters up at once, one taken down: none of its mounts is left in
//   the other's nodes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class OneNodeClient : public ClusterFixture<> {
protected:
    OneNodeClient() : ClusterFixture("vcli1", VORNC_BIN, 10) {}
};

TEST_F(OneNodeClient, RefusalsExitOneAndSayWhyInWords)
{
    RunResult up = vc({"up", "1", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    RunResult status = vornc(0, "status");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(has(status.out, "state 3 normal (serving master)")) << status.out;
    RunResult types = vornc(0, "types");
    EXPECT_EQ(types.status, 0) << types.out;
    EXPECT_TRUE(has(types.out, "type disk_database\n  table disk_item key item_key columns item_key, amount, flags"))
        << types.out;
    RunResult db = vornc(0, "createdb d1 disk_database");
    ASSERT_EQ(db.status, 0) << db.out;
    // A database is named by its name as well as by its id.
    RunResult created = vornc(0, "createtable d1 disk_item");
    ASSERT_TRUE(created.status == 0 || has(created.out, "VORN_ERR_KEY_EXIST")) << created.out;
    ASSERT_EQ(vornc(0, "set d1 insert disk_item k1 amount 5").status, 0);

    struct Refusal {
        const char *args;
        int status;
        const char *says;
    };
    const Refusal refusals[] = {
        {"createdb d1 disk_database", 1, "error VORN_ERR_DB_EXIST (2): a database of that name already exists"},
        {"createdb d2 nosuchtype", 1, "no database type nosuchtype; vornc types lists them"},
        {"createdb 'a b' disk_database", 1, "a database name has 1 to 31 letters"},
        {"open nodb", 1, "error VORN_ERR_DB_NOT_EXIST (3): no such database"},
        {"scan nodb disk_item", 1, "database nodb: error VORN_ERR_DB_NOT_EXIST (3)"},
        {"scan d1 nosuch", 1, "no database type has a table nosuch"},
        {"scan d1 disk_item --columns item_key,bogus", 1,
         "table disk_item (type disk_database) has no column bogus; its columns: item_key, amount, flags"},
        {"set d1 insert disk_item k1 amount 6", 1, "error VORN_ERR_KEY_EXIST (5): the key (or table) already exists"},
        {"set d1 update disk_item nobody amount 1", 1, "error VORN_ERR_KEY_NOT_EXIST (6): no row has that key"},
        {"set d1 insert disk_item k2 amountx 1", 1, "has no column amountx"},
        {"set d1 insert nosuch k2 amount 1", 1, "no database type has a table nosuch"},
        {"set d1 insert disk_item k2", 1, "insert takes a table, a key and COLUMN VALUE pairs"},
        {"set d1 insert disk_item k2 amount 1 amount 2", 1, "column amount is named twice"},
        {"scan d1 disk_item --where amount '=>' 1", 1, "unknown comparison =>"},
        {"bogus", 1, "vornc: unknown command bogus"},
        {"--node 9 status", 1, "node 9 cannot be reached: it is not in this node's cluster map (nodes 0)"},
    };
    for (const Refusal &r : refusals) {
        RunResult got = vornc(0, r.args);
        EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.out;
        EXPECT_TRUE(has(got.out, r.says)) << r.args << "\n" << got.out;
    }

    // Several columns of one row in one request, a value from a file, and
    // many writes from standard input in one process.
    RunResult multi = vornc(0, "set d1 insert disk_item m1 amount 7 flags 2");
    EXPECT_EQ(multi.status, 0) << multi.out;
    RunResult fromFile = dir_->vc({"exec", "0", "/bin/sh", "-c",
                                   "printf 42 >/tmp/value && " +
                                       dir_->vorncShell("set d1 insert disk_item kf amount @/tmp/value")});
    EXPECT_EQ(fromFile.status, 0) << fromFile.out;
    std::string lines;
    for (int i = 0; i < 110; i++) {
        lines += "insert disk_item b" + std::to_string(i) + " amount " + std::to_string(i) + "\\n";
    }
    // A quoted key with a blank, and an update of the row written from the file.
    lines += "insert disk_item \\042k f\\042 amount 9\\nupdate disk_item kf amount 4 flags 1\\n";
    RunResult batch = dir_->vc({"exec", "0", "/bin/sh", "-c",
                                "printf '" + lines + "' | " + dir_->vorncShell("set d1 --stdin") + " 2>&1"});
    EXPECT_EQ(batch.status, 0) << batch.out;
    EXPECT_TRUE(has(batch.out, "112: ok\n")) << batch.out;
    EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 113) << batch.out;  // and the master line
    RunResult row = vornc(0, "scan d1 disk_item --where item_key = m1");
    EXPECT_TRUE(has(row.out, "m1       | 7      | 2")) << row.out;
    RunResult updated = vornc(0, "scan d1 disk_item --where item_key = kf");
    EXPECT_TRUE(has(updated.out, "kf       | 4      | 1")) << updated.out;
    RunResult quoted = vornc(0, "scan d1 disk_item --where amount = 9");
    EXPECT_TRUE(has(quoted.out, "k f      | 9")) << quoted.out;

    // A scan cut by a limit says so; one that is not cut does not.
    RunResult all = vornc(0, "scan d1 disk_item");
    EXPECT_TRUE(has(all.out, "(100 rows; the server returns at most 100 rows without --limit: more may exist)"))
        << all.out;
    RunResult limited = vornc(0, "scan d1 disk_item --limit 3");
    EXPECT_TRUE(has(limited.out, "(3 rows; cut at --limit 3: more may exist)")) << limited.out;
    RunResult whole = vornc(0, "scan d1 disk_item --limit 1000");
    EXPECT_TRUE(has(whole.out, "(114 rows)\n")) << whole.out;

    // On the host: the cluster's nodes listen on Unix sockets the host
    // reaches; a missing cluster is said at once.
    RunResult host = run({VORNC_BIN, "--cluster", dir_->path(), "--timeout", "10", "status"});
    EXPECT_EQ(host.status, 0) << host.out;
    EXPECT_TRUE(has(host.out, "state 3 normal")) << host.out;
    RunResult none = run({"/bin/sh", "-c", std::string(VORNC_BIN) + " --cluster /nonexistent status 2>&1"});
    EXPECT_EQ(none.status, 2) << "no cluster reached is no answer: " << none.out;
    EXPECT_TRUE(has(none.out, "no local cluster in /nonexistent")) << none.out;
}

class ThreeNodeClient : public ClusterFixture<> {
protected:
    ThreeNodeClient() : ClusterFixture("vcli3", VORNC_BIN, 10) {}
};

// The elapsed milliseconds of one vornc run inside a node, and its output.
std::pair<long, std::string> timedVornc(const LauncherDir &dir, int node, const std::string &args)
{
    RunResult r = dir.vc({"exec", std::to_string(node), "/bin/sh", "-c",
                          "s=$(date +%s%N); " + dir.vorncShell(args) + " 2>&1; e=$(date +%s%N); echo ms=$(((e - s) / "
                                                                       "1000000))"});
    size_t at = r.out.rfind("ms=");
    return {at == std::string::npos ? -1 : atol(r.out.c_str() + at + 3), r.out};
}

TEST_F(ThreeNodeClient, WithANodeDeadTheMasterIsFoundInOneRoundAndASlaveRefusesAtOnce)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    StatusWait roles = waitStatus(
        [](const std::string &out) {
            return has(out, "role=master state=normal") && has(out, "role=slave state=normal") &&
                   has(out, "role=standby state=normal");
        },
        90);
    ASSERT_TRUE(roles.held) << roles.out;
    int master = -1, slave = -1, standby = -1;
    for (int n = 0; n < 3; n++) {
        std::string role = nodeStatusFields(roles.out, n)["role"];
        (role == "master" ? master : role == "slave" ? slave : standby) = n;
    }
    ASSERT_TRUE(master >= 0 && slave >= 0 && standby >= 0) << roles.out;

    // A read on the slave is refused at once, in words.
    RunResult read = vornc(slave, "--node " + std::to_string(slave) + " scan 0 db_instance_record");
    EXPECT_EQ(read.status, 1) << read.out;
    EXPECT_TRUE(has(read.out, "error VORN_ERR_NOT_MASTER (86): this node is not the master")) << read.out;
    RunResult aimed = vornc(slave, "--node " + std::to_string(slave) + " status");
    EXPECT_TRUE(has(aimed.out, "state 4 not serving as master")) << aimed.out;

    ASSERT_EQ(vc({"kill", std::to_string(standby)}).status, 0);
    // Asked from the slave, with the standby dead: one round of asks finds
    // the master, and the program does not wait for the dead node's probe
    // (that wait was a second). The best of three runs is bounded, so a
    // busy machine does not fail it while a wait for the dead node would.
    long best = -1;
    for (int i = 0; i < 3; i++) {
        auto [ms, out] = timedVornc(*dir_, slave, "status");
        EXPECT_TRUE(has(out, "node " + std::to_string(master) + " answers as master")) << out;
        EXPECT_TRUE(has(out, "asked 1 time)")) << out;
        EXPECT_TRUE(has(out, "state 3 normal")) << out;
        best = best < 0 || (ms >= 0 && ms < best) ? ms : best;
    }
    EXPECT_GE(best, 0);
    EXPECT_LT(best, 900) << "vornc without --node takes " << best << " ms while a node is dead";
}

#endif

// Combinations the cluster cannot hold are refused before anything starts,
// with the reason.
TEST(LauncherRefusals, MoreThanEightNodesOrAMonitorAwayFromTheMaster)
{
    LauncherDir dir(VORN_CLUSTER_BIN, "vclref");
    struct Row {
        std::vector<std::string> args;
        const char *says;
    };
    const Row rows[] = {
        {{"up", "9"}, "up needs a node count from 1 to 8 (node ids are 0 to 7)"},
        {{"up", "0"}, "up needs a node count from 1 to 8"},
        {{"up", "3", "--master", "2", "--monitor-node", "0"}, "--master 2 and --monitor-node 0 name different nodes"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> argv = dir.argv(r.args);
        argv.insert(argv.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1"});
        RunResult got = run(argv);
        EXPECT_EQ(got.status, 1) << r.args[1] << "\n" << got.out;
        EXPECT_TRUE(has(got.out, r.says)) << got.out;
    }
    EXPECT_NE(dir.vc({"status"}).status, 0) << "a refused up left a cluster";
}

// Two clusters up at once, one taken down: the other's nodes keep no copy of
// its mounts (its NVRAM stand-ins were mounted on the host while the second
// cluster's nodes were made).
TEST(TwoClusters, DownLeavesNoMountOfItInTheOthersNodes)
{
    std::string why = clusterUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    LauncherDir first(VORN_CLUSTER_BIN, "vcl2a");
    LauncherDir second(VORN_CLUSTER_BIN, "vcl2b");
    const std::vector<std::string> sleeper = {"--no-monitor", "--no-wait", "--program", "/bin/sleep", "600"};
    std::vector<std::string> upFirst = {"up", "2"};
    upFirst.insert(upFirst.end(), sleeper.begin(), sleeper.end());
    auto running = [](const LauncherDir &d) {
        for (int i = 0; i < 100; i++) {
            std::string out = d.vc({"status"}).out;
            if (has(out, "node 0 running") && has(out, "node 1 running")) {
                return true;
            }
            usleep(100000);
        }
        return false;
    };
    ASSERT_EQ(first.vc(upFirst).status, 0);
    ASSERT_TRUE(running(first));
    std::vector<std::string> upSecond = {"up", "2"};
    upSecond.insert(upSecond.end(), sleeper.begin(), sleeper.end());
    ASSERT_EQ(second.vc(upSecond).status, 0);
    ASSERT_TRUE(running(second));
    ASSERT_EQ(first.vc({"down"}).status, 0);
    for (int n = 0; n < 2; n++) {
        RunResult mounts = second.vc({"exec", std::to_string(n), "/bin/cat", "/proc/self/mounts"});
        ASSERT_EQ(mounts.status, 0) << mounts.out;
        EXPECT_FALSE(has(mounts.out, first.path() + "/")) << "node " << n << " of the second cluster:\n" << mounts.out;
        EXPECT_TRUE(has(mounts.out, "/ORX/vorn/nvram")) << mounts.out;
    }
    RunResult host = run({"/bin/cat", "/proc/self/mounts"});
    EXPECT_FALSE(has(host.out, first.path() + "/")) << host.out;
}

} // namespace
