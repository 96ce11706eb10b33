// Three nodes in three namespaces, started by vorn_cluster, each running the
// echo node as its server; traffic comes from cluster_driver runs inside the
// nodes. The tests share one cluster and run in the order written: the last
// one kills a node.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

const std::string kLauncher = VORN_CLUSTER_BIN;
const std::string kEcho = FABRIC_ECHO_BIN;
const std::string kDriver = CLUSTER_DRIVER_BIN;
constexpr unsigned kDroppedOpcode = 77;

std::string g_dir;
std::string g_unavailable;
bool g_up = false;
bool g_launched = false;  // "up" succeeded: "down" is owed even if a check failed

u64 num(const std::map<std::string, std::string> &f, const std::string &key)
{
    auto it = f.find(key);
    return it == f.end() ? ~0ull : strtoull(it->second.c_str(), nullptr, 10);
}

std::vector<std::string> launcher(std::vector<std::string> args)
{
    args.insert(args.begin(), {kLauncher, "--dir", g_dir});
    return args;
}

std::vector<std::string> inNode(unsigned node, std::vector<std::string> args)
{
    args.insert(args.begin(), {kLauncher, "--dir", g_dir, "exec", std::to_string(node), kDriver});
    return args;
}

RunResult fault(std::vector<std::string> args)
{
    args.insert(args.begin(), "fault");
    return run(launcher(args));
}

// A request that should be answered gets a generous time-out, so a loaded
// machine is not mistaken for a lost answer; checks that expect time-outs give
// a short one.
std::map<std::string, std::string> rate(unsigned from, unsigned to, unsigned count, unsigned timeout = 10)
{
    RunResult r = run(inNode(from, {"rate", "--peer", std::to_string(to), "--count", std::to_string(count),
                                    "--timeout", std::to_string(timeout)}));
    EXPECT_EQ(r.status, 0) << r.out;
    return fields(r.out, "rate");
}

// Waits until a request from node `from` to the server of node `to` is
// answered (or, with answered false, is not). A server listens a moment
// before its handler is registered, and it applies new fault rules when the
// launcher's reload message reaches it, a moment after "fault" returns; a
// check that depends on either waits for it first.
bool waitAnswers(unsigned from, unsigned to, bool answered = true, int limitSec = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSec);
    while (std::chrono::steady_clock::now() < end) {
        RunResult r = run(inNode(from, {"rate", "--peer", std::to_string(to), "--count", "1", "--timeout", "2"}));
        if (r.status == 0 && (num(fields(r.out, "rate"), "ok") == 1) == answered) {
            return true;
        }
        usleep(100000);
    }
    return false;
}

// Counts the one-way messages a listener in node `to` gets from each node
// while every node in `senders` sends `count` of them. The listener stops
// early once `expected` messages arrived.
std::map<unsigned, u64> oneWay(unsigned to, const std::vector<unsigned> &senders, unsigned count, unsigned expected)
{
    // The listener ends as soon as the expected count arrived; its limit only
    // bounds a failing run, so it is generous for a loaded machine.
    Background listener(inNode(to, {"listen", "--sid", "150", "--module", "3002", "--seconds", "60", "--expect",
                                    std::to_string(expected)}));
    std::string ready = listener.readLine(60000);
    EXPECT_EQ(ready.rfind("ready", 0), 0u) << ready;
    std::string target = std::to_string(to) + ":150:3002";
    for (unsigned from : senders) {
        RunResult r = run(inNode(from, {"oneway", "--to", target, "--count", std::to_string(count)}));
        EXPECT_EQ(r.status, 0) << r.out;
    }
    RunResult done = listener.finish();
    std::map<unsigned, u64> got;
    for (unsigned n = 0; n < 3; ++n) {
        got[n] = num(fields(done.out, "listen from " + std::to_string(n)), "count");
    }
    return got;
}

class TransportCluster : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_unavailable = clusterUnavailable();
        if (!g_unavailable.empty()) {
            return;
        }
        char tmpl[] = "/tmp/vct.XXXXXX";
        g_dir = mkdtemp(tmpl);
        claimClusterDir(g_dir);
        // No monitor: the traffic measured here is the drivers' alone.
        RunResult r = run(launcher({"up", "3", "--timeout", "60", "--no-monitor", "--program", kEcho, "--server",
                                    "--drop-opcode",
                                    std::to_string(kDroppedOpcode)}));
        g_up = r.status == 0;
        g_launched = g_up;
        if (!g_up) {
            g_unavailable = "the cluster did not come up: " + r.out;
            return;
        }
        for (unsigned from = 0; from < 3 && g_up; ++from) {
            if (!waitAnswers(from, (from + 1) % 3)) {
                g_up = false;
                g_unavailable = "node " + std::to_string((from + 1) % 3) + " never answered";
            }
        }
    }

    static void TearDownTestSuite()
    {
        if (g_dir.empty()) {
            return;
        }
        if (g_launched) {
            run(launcher({"down"}));
        }
        run({"/bin/rm", "-rf", g_dir});
    }

    void SetUp() override
    {
        if (geteuid() != 0 || (!g_unavailable.empty() && !g_up && g_dir.empty())) {
            GTEST_SKIP() << g_unavailable;
        }
        ASSERT_TRUE(g_up) << g_unavailable;
    }
    void TearDown() override
    {
        if (HasFailure() && !g_dir.empty()) {
            printClusterLogs(g_dir);
        }
    }
};

} // namespace

TEST_F(TransportCluster, TenThousandPairsOfRandomSizes)
{
    struct Driver {
        unsigned node;
        const char *peers;
        unsigned count;
    };
    const Driver drivers[] = {{0, "1,2", 3334}, {1, "2,0", 3333}, {2, "0,1", 3333}};
    std::vector<std::unique_ptr<Background>> runs;
    for (const Driver &d : drivers) {
        runs.push_back(std::make_unique<Background>(
            inNode(d.node, {"pairs", "--peers", d.peers, "--count", std::to_string(d.count), "--seed",
                            std::to_string(d.node + 7), "--timeout", "60"})));
    }
    u64 total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        RunResult r = runs[i]->finish();
        ASSERT_EQ(r.status, 0) << r.out;
        auto f = fields(r.out, "pairs");
        ASSERT_FALSE(f.empty()) << r.out;
        SCOPED_TRACE(r.out);
        EXPECT_EQ(num(f, "sent"), drivers[i].count);
        EXPECT_EQ(num(f, "ok"), drivers[i].count) << "every request answered once with its own bytes";
        EXPECT_EQ(num(f, "timeouts"), 0u);
        EXPECT_EQ(num(f, "refused"), 0u);
        EXPECT_EQ(num(f, "unknown"), 0u) << "no acknowledgement twice";
        EXPECT_EQ(num(f, "fifo"), 0u) << "answers of one peer in sending order";
        EXPECT_EQ(num(f, "corrupt"), 0u);
        EXPECT_EQ(num(f, "badlen"), 0u);
        EXPECT_EQ(num(f, "missing"), 0u);
        EXPECT_EQ(num(f, "largest"), 16u << 20);
        total += num(f, "ok");
    }
    EXPECT_EQ(total, 10000u);
}

TEST_F(TransportCluster, DroppedRefusedAndSelfSends)
{
    RunResult r = run(inNode(0, {"special", "--peer", "1", "--drop-opcode", std::to_string(kDroppedOpcode),
                                 "--timeout", "1"}));
    ASSERT_EQ(r.status, 0) << r.out;
    SCOPED_TRACE(r.out);
    auto drop = fields(r.out, "drop");
    EXPECT_EQ(num(drop, "send"), 0u);
    EXPECT_EQ(num(drop, "acks"), 1u) << "exactly one acknowledgement";
    EXPECT_EQ(num(drop, "result"), 1u) << "the time-out result";
    EXPECT_EQ(num(drop, "opcode"), kDroppedOpcode) << "carrying the original opcode";

    auto refused = fields(r.out, "refused");
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused["nonode"], "0") << "a send to a node without an endpoint is refused";
    EXPECT_NE(refused["badsid"], "0") << "a send to a sid out of range is refused";
    EXPECT_EQ(num(refused, "acks"), 0u) << "a refused send never calls back";

    auto self = fields(r.out, "self");
    EXPECT_EQ(num(self, "register"), 0u);
    EXPECT_EQ(num(self, "send"), 0u);
    EXPECT_EQ(num(self, "acks"), 1u);
    EXPECT_EQ(num(self, "result"), 0u);
    EXPECT_EQ(num(self, "len"), 5000u);
    EXPECT_EQ(num(self, "payload"), 1u);
}

TEST_F(TransportCluster, SyslogLineLandsInTheNodesOwnLog)
{
    std::string marker = "cluster-syslog-marker-" + std::to_string(getpid());
    RunResult r = run(inNode(1, {"syslog", marker}));
    ASSERT_EQ(r.status, 0);
    std::string log1;
    for (int i = 0; i < 100 && log1.find(marker) == std::string::npos; ++i) {
        usleep(50000);
        log1 = readFile(g_dir + "/node1/node.log");
    }
    EXPECT_NE(log1.find(marker), std::string::npos) << log1;
    EXPECT_NE(log1.find("cluster_driver"), std::string::npos) << "the syslog identity is kept";
    EXPECT_EQ(readFile(g_dir + "/node0/node.log").find(marker), std::string::npos);
    EXPECT_EQ(readFile(g_dir + "/node2/node.log").find(marker), std::string::npos);
    RunResult logs = run(launcher({"logs", "1"}));
    EXPECT_NE(logs.out.find(marker), std::string::npos);
}

TEST_F(TransportCluster, DropRuleDropsAboutTwentyPercent)
{
    ASSERT_EQ(fault({"set", "seed 11", "drop 0.2 from 0 to 1"}).status, 0);
    // Every time-out here must be a drop, not a slow answer on a loaded
    // machine: the time-out is long enough for any answer.
    auto hit = rate(0, 1, 1000, 8);
    ASSERT_EQ(num(hit, "sent"), 1000u);
    double dropped = static_cast<double>(num(hit, "timeouts")) / 1000.0;
    EXPECT_GT(dropped, 0.14);
    EXPECT_LT(dropped, 0.26);
    EXPECT_EQ(num(hit, "ok") + num(hit, "timeouts"), 1000u);
    EXPECT_EQ(num(hit, "other"), 0u);

    // Traffic the rule does not name is untouched.
    auto other = rate(2, 1, 200);
    EXPECT_EQ(num(other, "ok"), 200u);

    // The servers obey rules they reread on the launcher's reload: dropping
    // every answer of node 1 makes every request to it time out.
    ASSERT_EQ(fault({"set", "drop 1 from 1 to 0"}).status, 0);
    ASSERT_TRUE(waitAnswers(0, 1, false)) << "node 1 never took the new rule";
    auto answersDropped = rate(0, 1, 50, 1);
    EXPECT_EQ(num(answersDropped, "timeouts"), 50u);

    ASSERT_EQ(fault({"clear"}).status, 0);
    ASSERT_TRUE(waitAnswers(0, 1)) << "node 1 never dropped the rule";
    auto healed = rate(0, 1, 200);
    EXPECT_EQ(num(healed, "ok"), 200u);
}

TEST_F(TransportCluster, OneWayPartitionAndHealing)
{
    ASSERT_EQ(fault({"set", "partition 0 1 oneway"}).status, 0);
    auto into1 = oneWay(1, {0, 2}, 20, 20);
    EXPECT_EQ(into1[0], 0u) << "0 -> 1 is blocked";
    EXPECT_EQ(into1[2], 20u) << "2 -> 1 is not";
    auto into0 = oneWay(0, {1}, 20, 20);
    EXPECT_EQ(into0[1], 20u) << "1 -> 0 still flows";

    // A request from 1 reaches node 0's server, but its answer cannot go back.
    ASSERT_TRUE(waitAnswers(1, 0, false)) << "node 0 never took the partition";
    auto blockedAnswers = rate(1, 0, 20, 1);
    EXPECT_EQ(num(blockedAnswers, "timeouts"), 20u);

    ASSERT_EQ(fault({"clear"}).status, 0);
    auto healed = oneWay(1, {0}, 20, 20);
    EXPECT_EQ(healed[0], 20u) << "healing restores 0 -> 1";
    ASSERT_TRUE(waitAnswers(1, 0)) << "node 0 never dropped the partition";
    EXPECT_EQ(num(rate(1, 0, 50), "ok"), 50u);
    EXPECT_EQ(num(rate(0, 1, 50), "ok"), 50u);
}

TEST_F(TransportCluster, PausedPeerAnswersAfterResume)
{
    ASSERT_EQ(run(launcher({"pause", "1"})).status, 0);
    auto paused = rate(0, 1, 10, 1);
    EXPECT_EQ(num(paused, "ok"), 0u) << "a stopped process answers nothing";
    EXPECT_EQ(num(paused, "timeouts"), 10u);
    ASSERT_EQ(run(launcher({"resume", "1"})).status, 0);
    EXPECT_EQ(num(rate(0, 1, 50), "ok"), 50u);
}

TEST_F(TransportCluster, KillingAPeerKillsNobodyElse)
{
    RunResult before = run(launcher({"status"}));
    ASSERT_EQ(before.status, 0);
    auto pidOf = [](const std::string &status, unsigned node) {
        auto f = fields(status, "node " + std::to_string(node));
        return f.empty() ? std::string() : f.begin()->second;
    };
    ASSERT_EQ(run(launcher({"kill", "2"})).status, 0);
    RunResult after = run(launcher({"status"}));
    ASSERT_EQ(after.status, 0);
    EXPECT_NE(after.out.find("node 0 running"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("node 1 running"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("node 2 killed:9"), std::string::npos) << after.out;
    EXPECT_EQ(pidOf(before.out, 0), pidOf(after.out, 0));
    EXPECT_EQ(pidOf(before.out, 1), pidOf(after.out, 1));

    EXPECT_EQ(num(rate(0, 1, 100), "ok"), 100u) << "the survivors still talk";
    auto dead = rate(0, 2, 5, 1);
    EXPECT_EQ(num(dead, "ok"), 0u);

    ASSERT_EQ(run(launcher({"restart", "2"})).status, 0);
    // The restarted node listens again shortly (the launcher removed the old
    // socket before the restart).
    ASSERT_TRUE(waitAnswers(0, 2)) << "the restarted node answers again";
    EXPECT_EQ(num(rate(0, 2, 20), "ok"), 20u);
}
