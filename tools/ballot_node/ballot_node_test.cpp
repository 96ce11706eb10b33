// ballot_node as one consensus node: its commits, versions and what it hands
// back after a kill -9, read from its apply file.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"
#include "tools/ballot_node/apply_check.h"
#include "tools/ballot_node/apply_file.h"

using ballot_node::ApplyFile;
using ballot_node::ApplyRecord;

namespace {

// Starts ballot_node with args, its output appended to out (and its errors
// too with errorsToo); the child's pid.
pid_t spawnNode(std::vector<std::string> args, const std::string &out, bool errorsToo)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        freopen(out.c_str(), "a", stdout);
        if (errorsToo) {
            freopen(out.c_str(), "a", stderr);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

class BallotNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = dir_.write("node.conf", "node_id=0\nnode.0=unix:" + dir_.path() + "/run\n");
        chmod(config_.c_str(), 0600);
        mkdir((dir_.path() + "/run").c_str(), 0700);
        mkdir((dir_.path() + "/data").c_str(), 0700);
    }

    pid_t spawn(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {BALLOT_NODE_BIN, "--dir", dir_.path() + "/data", "--config", config_};
        args.insert(args.end(), extra.begin(), extra.end());
        return spawnNode(args, dir_.path() + "/out", false);
    }

    int run(std::vector<std::string> extra)
    {
        pid_t pid = spawn(std::move(extra));
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<ApplyRecord> applied(const std::string &name = "apply")
    {
        std::vector<ApplyRecord> recs;
        EXPECT_TRUE(ApplyFile::readAll(dir_.path() + "/data/" + name, &recs));
        return recs;
    }

    zult_test::TempDir dir_;
    std::string config_;
};

// Versions consecutive from first, ids in proposal order from firstId, each
// hash that of the value the node built for that id.
void expectRun(const std::vector<ApplyRecord> &recs, size_t from, size_t n, uint64_t firstVersion, uint64_t firstId,
               size_t size)
{
    ASSERT_GE(recs.size(), from + n);
    for (size_t i = 0; i < n; i++) {
        const ApplyRecord &r = recs[from + i];
        ASSERT_EQ(r.version, firstVersion + i) << "at " << i;
        ASSERT_EQ(r.id, firstId + i) << "at " << i;
        ASSERT_EQ(r.hash, ballot_node::valueHash(ballot_node::makeValue(r.id, size))) << "at " << i;
    }
}

TEST(ApplyFileRead, ADamagedLineIsReportedNotThrown)
{
    zult_test::TempDir dir;
    struct Case {
        const char *text;
        bool ok;
        size_t records;
    };
    const Case cases[] = {
        {"1 00000000000000ff 7\n2 0123456789abcdef 8\n", true, 2},
        {"1 00000000000000ff 7\n2 0123456789abcdeX 8\n", false, 0},  // not hex at the end
        {"1 zzzzzzzzzzzzzzzz 7\n", false, 0},                         // not hex at all
        {"1 -000000000000001 7\n", false, 0},                         // a sign is no hex digit
        {"1 0x0000000000000f 7\n", false, 0},                         // nor is a prefix
        {"1 00000000000000ff\n", false, 0},                           // field missing
    };
    for (const Case &c : cases) {
        std::string path = dir.write("apply", c.text);
        std::vector<ApplyRecord> recs;
        EXPECT_EQ(ApplyFile::readAll(path, &recs), c.ok) << c.text;
        if (c.ok) {
            ASSERT_EQ(recs.size(), c.records) << c.text;
            EXPECT_EQ(recs[0].hash, 0xffu);
            EXPECT_EQ(recs[1].hash, 0x0123456789abcdefULL);
            EXPECT_EQ(recs[1].id, 8u);
        }
    }
}

// The members' apply files are one history, or the check names the first fault.
TEST(ApplyCheck, NamesTheFirstBreakOfOneHistory)
{
    using Files = std::vector<std::vector<ApplyRecord>>;
    const std::vector<ApplyRecord> run = {{1, 11, 1}, {2, 22, 2}, {3, 33, 3}};
    struct Case {
        const char *what;
        Files files;
        std::vector<ApplyRecord> acknowledged;
        const char *fault;  // part of the answer; "" for none
    };
    const Case cases[] = {
        {"one history, one member behind", {run, {run[0], run[1]}, run}, {run[0], run[1]}, ""},
        {"a gap", {run, {run[0], run[2]}}, {}, "node 1 applied version 3 at line 2"},
        {"a value applied twice", {{run[0], {2, 11, 1}}}, {}, "node 0 applied value 1 twice"},
        {"a version with two values", {run, {run[0], {2, 44, 4}}}, {}, "version 2 holds value 4 on node 1 but value 2"},
        {"an acknowledged value replaced", {{run[0], {2, 44, 4}}}, {run[1]}, "but value 2 acknowledged before"},
        {"an acknowledged value lost", {{run[0]}, {run[0]}}, {run[0], run[1]}, "acknowledged version 2"},
    };
    for (const Case &c : cases) {
        std::string got = ballot_node::checkApplied(c.files, c.acknowledged);
        if (*c.fault == '\0') {
            EXPECT_EQ(got, "") << c.what;
        } else {
            EXPECT_NE(got.find(c.fault), std::string::npos) << c.what << ": " << got;
        }
    }
}

TEST_F(BallotNode, NumbersThatDoNotFitTheirOptionAreAUsageError)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--node", "65536"}, {"--node", "abc"}, {"--node", "-1"},           {"--cluster", "4294967296"},
        {"--count", "12x"},  {"--size", ""},    {"--size", "99999999999"}, {"--count", " 5"},
        {"--log-split", "199"}, {"--log-split", "10001"}, {"--safe-region", "99"}, {"--safe-region", "x"},
    };
    for (const auto &args : bad) {
        EXPECT_EQ(run(args), 2) << args[0] << " '" << args[1] << "'";
    }
    // A number that fits is taken: a node with nothing to commit ends cleanly.
    EXPECT_EQ(run({"--node", "0", "--count", "0"}), 0);
}

TEST_F(BallotNode, CommitsTenThousandWithConsecutiveVersionsThenContinuesFromTheLog)
{
    ASSERT_EQ(run({"--count", "10000"}), 0);
    std::vector<ApplyRecord> first = applied();
    ASSERT_EQ(first.size(), 10000U);
    expectRun(first, 0, 10000, 1, 0, 64);

    // A second run continues after the log's last version.
    ASSERT_EQ(run({"--count", "300", "--size", "100"}), 0);
    std::vector<ApplyRecord> all = applied();
    ASSERT_EQ(all.size(), 10300U);
    expectRun(all, 10000, 300, 10001, 0, 100);
}

TEST_F(BallotNode, AfterKillNineTheLogHandsBackExactlyTheCommittedValuesInOrder)
{
    pid_t pid = spawn({"--count", "10000", "--hold"});
    // Kill while commits are flowing (or just after the last).
    for (int i = 0; i < 3000; i++) {
        if (applied().size() >= 4000) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<ApplyRecord> before = applied();
    ASSERT_GE(before.size(), 4000U);
    expectRun(before, 0, before.size(), 1, 0, 64);

    // A new apply file reports snapshot 0: the library hands back its whole log.
    ASSERT_EQ(run({"--fresh-apply"}), 0);
    std::vector<ApplyRecord> replay = applied();
    ASSERT_GE(replay.size(), before.size());
    expectRun(replay, 0, replay.size(), 1, 0, 64);
    for (size_t i = 0; i < before.size(); i++) {
        ASSERT_EQ(replay[i].hash, before[i].hash);
    }
    std::set<uint64_t> ids;
    for (const ApplyRecord &r : replay) {
        ASSERT_TRUE(ids.insert(r.id).second) << "value " << r.id << " delivered twice";
    }

    // Restarted with its applied state, the node hands nothing back again and
    // continues after the log's last version.
    size_t committed = replay.size();
    ASSERT_EQ(run({"--count", "5"}), 0);
    std::vector<ApplyRecord> after = applied();
    ASSERT_EQ(after.size(), committed + 5);
    expectRun(after, committed, 5, committed + 1, 0, 64);
}

size_t logFileCount(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        n += name.size() > 10 && name.compare(name.size() - 10, 10, "-magic.log") == 0;
    }
    return n;
}

// A log that has rotated to a third file keeps only the newest two: the node
// removes the one its apply file no longer needs, and a fresh apply file gets
// back every version the kept files hold, from the older kept file's first.
TEST_F(BallotNode, OldLogFilesGoAndAFreshApplyGetsWhatTheKeptFilesHold)
{
    // Values large enough that the log rotates past two files however the
    // proposals are batched (each file takes about 4 MiB).
    ASSERT_EQ(run({"--count", "6500", "--size", "2048"}), 0);
    ASSERT_EQ(applied().size(), 6500U);
    EXPECT_EQ(logFileCount(dir_.path() + "/data"), 2U);

    ASSERT_EQ(run({"--count", "0", "--fresh-apply"}), 0);
    std::vector<ApplyRecord> replay = applied();
    ASSERT_FALSE(replay.empty());
    uint64_t first = replay.front().version;
    EXPECT_GT(first, 1U);
    ASSERT_EQ(replay.size(), 6500U - first + 1);
    expectRun(replay, 0, replay.size(), first, first - 1, 2048);
}

// The leader removes old log files while it proposes, not only after its
// last proposal: through a long stream its log stays within a few files
// (before, all of them stayed until the stream ended).
TEST_F(BallotNode, TheLeaderRemovesOldLogFilesWhileItProposes)
{
    constexpr size_t kCount = 20000;
    pid_t pid = spawn({"--count", std::to_string(kCount), "--size", "2048", "--hold"});
    size_t most = 0;
    for (int i = 0; i < 12000 && applied().size() < kCount; i++) {
        most = std::max(most, logFileCount(dir_.path() + "/data"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t done = applied().size();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(done, kCount) << "the stream did not finish in time";
    // About 40 MiB of values, some ten files of the log's size; two are kept,
    // a third is being filled when the next removal comes.
    EXPECT_LE(most, 3U);
    EXPECT_GE(most, 2U) << "the log never rotated: the test shows nothing";
}

// A node killed before it applies a thousand versions in a run, again and
// again, still sheds the log files its earlier runs made unneeded: each start
// removes them. (Were removals made only every thousand versions applied
// since the start, no run would reach its first, and every file would stay.)
TEST_F(BallotNode, ANodeKilledEarlyInEveryRunStillShedsOldLogFiles)
{
    constexpr int kRuns = 8;
    constexpr size_t kPerRun = 500;
    size_t total = 0;
    size_t most = 0;
    for (int run = 0; run < kRuns; run++) {
        // Small log files (200 versions) of which the newest 100 versions are
        // kept; each run proposes its 500 values and then only holds, so the
        // kill always comes before the run's thousandth value, however slow
        // the machine is to notice that the values are in.
        pid_t pid = spawn({"--count", std::to_string(kPerRun), "--window", "4", "--log-split", "200", "--safe-region",
                           "100", "--hold"});
        const size_t target = total + kPerRun;
        for (int i = 0; i < 12000 && applied().size() < target; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        const size_t before = total;
        total = applied().size();
        ASSERT_GE(total, target) << "run " << run << " did not apply its values in time";
        ASSERT_LT(total - before, 1000U) << "run " << run << " went on too far: the test shows nothing";
        most = std::max(most, logFileCount(dir_.path() + "/data"));
    }
    // 4,000 versions went through, twenty files of 200. What a run found
    // unneeded went at its start, so at a kill no more stay than the files of
    // that run (under 1,000 versions) and the one or two holding the kept
    // versions.
    EXPECT_LE(most, 1000U / 200 + 2) << "of " << total / 200 << " files written";
}

// A node whose log disk fills up says so where its user looks: the consult
// failure names the full disk, not only its result code. The data directory
// is a small memory file system in a mount namespace of the node's own
// (needs root; skipped without).
TEST_F(BallotNode, AFullLogDiskIsNamedInTheFailure)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    const std::string data = dir_.path() + "/data";
    const std::string err = dir_.path() + "/err";
    std::vector<std::string> args = {BALLOT_NODE_BIN, "--dir", data, "--config", config_, "--count", "6500",
                                     "--size", "2048"};
    pid_t pid = fork();
    if (pid == 0) {
        // Room for the first log file (4 MiB) but not the second.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", data.c_str(), "tmpfs", 0, "size=6m") != 0) {
            _exit(77);
        }
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(78);
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("consult failure 301: log write failed: No space left on device (the log disk is full)"),
              std::string::npos)
        << text.str();
}

}  // namespace
