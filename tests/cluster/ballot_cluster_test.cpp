// Three ballot_node processes in three namespaces, started by vorn_cluster:
// the leader commits proposals, every member writes what it applied to its
// apply file, and the files are checked against each other: one value per
// version, versions from 1 without a gap, nothing applied twice, every
// proposal applied once. A member killed with SIGKILL and restarted catches
// up; 20 % message loss still lets every round finish. A leader killed with
// SIGKILL mid-stream and a leader change lose no acknowledged value and
// decide nothing twice.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.h"
#include "tools/ballot_node/apply_check.h"

using namespace clustertest;

namespace {

const std::string kLauncher = VORN_CLUSTER_BIN;

// One line of an apply file: "version hash id" (hash in hex).
using ballot_node::ApplyRecord;

std::vector<ApplyRecord> readApplyFile(const std::string &path)
{
    std::vector<ApplyRecord> recs;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return recs;
    }
    unsigned long long v = 0;
    unsigned long long h = 0;
    unsigned long long id = 0;
    while (fscanf(f, "%llu %llx %llu", &v, &h, &id) == 3) {
        recs.push_back({v, h, id});
    }
    fclose(f);
    return recs;
}

// ballot_node of the same build tree: tools/ballot_node next to tools/vorn_cluster.
std::string ballotNodeBin()
{
    std::string launcher = kLauncher;
    std::string tools = launcher.substr(0, launcher.rfind('/'));
    tools = tools.substr(0, tools.rfind('/'));
    return tools + "/ballot_node/ballot_node";
}

class BallotCluster {
public:
    // Starts three members; the leader (node 0) commits count values.
    BallotCluster(uint64_t count, uint64_t window = 0)
    {
        unavailable_ = clusterUnavailable();
        if (!unavailable_.empty()) {
            return;
        }
        char tmpl[] = "/tmp/vbc.XXXXXX";
        dir_ = mkdtemp(tmpl);
        claimClusterDir(dir_);
        RunResult r = vc({"up", "3", "--timeout", "60", "--no-monitor", "--program", ballotNodeBin(), "--dir", "/ORX",
                          "--config", "/etc/vorn-node.conf", "--members", "3", "--count", std::to_string(count),
                          "--window", std::to_string(window), "--hold"});
        up_ = r.status == 0;
        if (!up_) {
            unavailable_ = "the cluster did not come up: " + r.out;
        }
    }
    ~BallotCluster()
    {
        if (dir_.empty()) {
            return;
        }
        // Also after a failed up: the nodes it started and their mounts go
        // with down, and the directory holding a mount could not be removed.
        vc({"down"});
        // The directory goes: a failure's reader gets the launcher's account
        // of the nodes and each member's output and log here.
        if (::testing::Test::HasFailure()) {
            printClusterLogs(dir_);
        }
        run({"/bin/rm", "-rf", dir_});
    }

    bool usable() const { return up_ && unavailable_.empty(); }
    const std::string &why() const { return unavailable_; }

    RunResult vc(std::vector<std::string> args)
    {
        args.insert(args.begin(), {kLauncher, "--dir", dir_});
        return run(args);
    }

    std::vector<ApplyRecord> applied(unsigned node)
    {
        return readApplyFile(dir_ + "/node" + std::to_string(node) + "/ORX/apply");
    }

    // Waits (up to limitSec) until node's output holds text.
    bool waitOutput(unsigned node, const std::string &text, int limitSec)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSec);
        while (std::chrono::steady_clock::now() < end) {
            if (output(node).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Waits (up to limitSec) until node has applied at least n versions.
    bool waitApplied(unsigned node, size_t n, int limitSec)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSec);
        while (std::chrono::steady_clock::now() < end) {
            if (applied(node).size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string output(unsigned node) { return readFile(dir_ + "/node" + std::to_string(node) + "/output.log"); }

    // The monitor names another leader: every member's configuration gets
    // the new master, read by a member when it starts.
    bool setMaster(unsigned node)
    {
        for (unsigned n = 0; n < 3; n++) {
            std::string path = dir_ + "/node" + std::to_string(n) + "/vorn-node.conf";
            std::string text = readFile(path);
            size_t at = text.find("\nmaster=");
            if (at == std::string::npos) {
                return false;
            }
            size_t end = text.find('\n', at + 1);
            text.replace(at + 1, end - at - 1, "master=" + std::to_string(node));
            // Written in place: the file keeps its mode.
            FILE *f = fopen(path.c_str(), "r+");
            bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size() &&
                      ftruncate(fileno(f), static_cast<off_t>(text.size())) == 0;
            ok = f != nullptr && fclose(f) == 0 && ok;
            if (!ok) {
                return false;
            }
        }
        return true;
    }

private:
    std::string dir_;
    std::string unavailable_;
    bool up_ = false;
};

// The checker of the apply files: empty when they agree and every member
// applied count values, else what is wrong.
std::string checkApplyFiles(const std::vector<std::vector<ApplyRecord>> &files, uint64_t count)
{
    std::string fault = ballot_node::checkApplied(files);
    for (size_t n = 0; n < files.size() && fault.empty(); n++) {
        if (files[n].size() != count) {
            fault = "node " + std::to_string(n) + " applied " + std::to_string(files[n].size()) + " of " +
                    std::to_string(count);
        }
    }
    return fault;
}

#define SKIP_OR_REQUIRE(c)                                  \
    do {                                                    \
        if (geteuid() != 0) {                               \
            GTEST_SKIP() << "cluster tests need root";      \
        }                                                   \
        ASSERT_TRUE((c).usable()) << (c).why();             \
    } while (0)

TEST(BallotCluster, ThreeMembersCommitTenThousandWithIdenticalApplyFiles)
{
    BallotCluster c(10000);
    SKIP_OR_REQUIRE(c);
    for (unsigned n = 0; n < 3; n++) {
        ASSERT_TRUE(c.waitApplied(n, 10000, 300)) << "node " << n << ": " << c.output(n);
    }
    EXPECT_EQ(checkApplyFiles({c.applied(0), c.applied(1), c.applied(2)}, 10000), "");
    EXPECT_NE(c.output(0).find("committed 10000 failed 0"), std::string::npos) << c.output(0);
}

TEST(BallotCluster, AMemberKilledWithSigkillCatchesUpAfterItsRestart)
{
    BallotCluster c(10000);
    SKIP_OR_REQUIRE(c);
    ASSERT_TRUE(c.waitApplied(2, 1000, 300)) << c.output(2);
    ASSERT_EQ(c.vc({"kill", "2"}).status, 0);
    size_t atKill = c.applied(2).size();
    ASSERT_TRUE(c.waitApplied(0, 10000, 300)) << c.output(0);
    EXPECT_LT(c.applied(2).size(), 10000u) << "node 2 was down while the rounds went on";
    ASSERT_EQ(c.vc({"restart", "2"}).status, 0);
    ASSERT_TRUE(c.waitApplied(2, 10000, 300)) << "killed at " << atKill << ": " << c.output(2);
    ASSERT_TRUE(c.waitApplied(1, 10000, 300)) << c.output(1);
    EXPECT_EQ(checkApplyFiles({c.applied(0), c.applied(1), c.applied(2)}, 10000), "");
}

TEST(BallotCluster, TwentyPercentMessageLossStillMakesProgress)
{
    // A window of 16 proposals keeps the leader busy long enough to work
    // under the rule; without loss the rest then finishes quickly. The rule
    // is set once the leader has started: the loss is meant for its rounds,
    // and a member that misses the start's collect but gets its commit
    // answers under an older epoch, which makes that start give up.
    constexpr uint64_t kCount = 10000;
    BallotCluster c(kCount, 16);
    SKIP_OR_REQUIRE(c);
    ASSERT_TRUE(c.waitOutput(0, "started 0 ", 300)) << c.output(0);
    ASSERT_EQ(c.vc({"fault", "set", "drop 0.2"}).status, 0);
    size_t atRule = c.applied(0).size();
    ASSERT_LT(atRule + 200, kCount) << "the leader finished before the rule took effect";
    ASSERT_TRUE(c.waitApplied(0, atRule + 200, 300)) << c.output(0);
    ASSERT_EQ(c.vc({"fault", "clear"}).status, 0);
    for (unsigned n = 0; n < 3; n++) {
        ASSERT_TRUE(c.waitApplied(n, kCount, 300)) << "node " << n << ": " << c.output(n);
    }
    EXPECT_EQ(checkApplyFiles({c.applied(0), c.applied(1), c.applied(2)}, kCount), "");
}

// The leader is killed with SIGKILL while its commits flow; the test, as
// the monitor, stops the other members, names node 1 and starts all three
// again (the old leader as an acceptor); node 1 commits values of its own.
// What the old leader applied (acknowledged) stays at its version on every
// member, no version holds two values and no value is applied twice.
TEST(BallotCluster, ALeaderKilledMidStreamAndALeaderChangeLoseNoAcknowledgedValue)
{
    // The leader is killed once it applied 1,000 values; the rest of the
    // stream outlasts the launcher's kill by seconds even on a loaded machine
    // (3,000 in all was sometimes done before the kill landed).
    constexpr uint64_t kCount = 20000;
    constexpr uint64_t kSecondIds = 1000000000;  // node 1's values, as ballot_node numbers them
    BallotCluster c(kCount, 64);
    SKIP_OR_REQUIRE(c);
    ASSERT_TRUE(c.waitApplied(0, 1000, 300)) << c.output(0);
    ASSERT_EQ(c.vc({"kill", "0"}).status, 0);
    std::vector<ApplyRecord> acknowledged = c.applied(0);
    ASSERT_LT(acknowledged.size(), kCount) << "the leader finished before it was killed";

    for (unsigned n : {1u, 2u}) {
        ASSERT_EQ(c.vc({"kill", std::to_string(n)}).status, 0);
    }
    ASSERT_TRUE(c.setMaster(1));
    for (unsigned n : {2u, 0u, 1u}) {
        ASSERT_EQ(c.vc({"restart", std::to_string(n)}).status, 0);
    }
    ASSERT_TRUE(c.waitOutput(1, "committed " + std::to_string(kCount) + " failed 0", 300)) << c.output(1);
    size_t last = c.applied(1).size();
    for (unsigned n = 0; n < 3; n++) {
        ASSERT_TRUE(c.waitApplied(n, last, 300)) << "node " << n << ": " << c.output(n);
    }

    std::vector<std::vector<ApplyRecord>> files = {c.applied(0), c.applied(1), c.applied(2)};
    EXPECT_EQ(ballot_node::checkApplied(files, acknowledged), "");
    // Every value of the new leader was decided once, after what the old one acknowledged.
    std::set<uint64_t> second;
    for (const ApplyRecord &r : files[1]) {
        if (r.id >= kSecondIds) {
            EXPECT_GT(r.version, acknowledged.size());
            second.insert(r.id);
        }
    }
    EXPECT_EQ(second.size(), kCount);
}

}  // namespace
