// Cluster test of the stand-in monitor: real nodes in their own namespaces,
// started by vorn_cluster, each running the recording test node program
// (which registers through libsentinel), driven by vorn_monitor. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "tools/vorn_monitor/monitor_control.h"

namespace {

using namespace std::chrono_literals;

// Runs argv without a shell; its output goes to logPath. Returns the status.
int runProgram(const std::vector<std::string> &argv, const std::string &logPath)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// Lines of text containing every one of the fragments.
size_t countLines(const std::string &text, const std::vector<std::string> &fragments)
{
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string &f : fragments) {
            all = all && line.find(f) != std::string::npos;
        }
        n += all ? 1 : 0;
    }
    return n;
}

class MonitorCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "cluster tests need root (namespaces and bind mounts)";
        }
        char tmpl[] = "/tmp/vmonclXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (dir_.empty()) {
            return;
        }
        vornCluster({"down"});
        if (monitorPid_ > 0) {
            kill(monitorPid_, SIGTERM);
            waitpid(monitorPid_, nullptr, 0);
        }
        if (!HasFailure()) {
            std::filesystem::remove_all(dir_);
        } else {
            std::cerr << "cluster files kept in " << dir_ << "\n";
        }
    }
    int vornCluster(std::vector<std::string> args)
    {
        args.insert(args.begin(), {VORN_CLUSTER_BIN, "--dir", dir_});
        return runProgram(args, dir_ + "/launcher.out");
    }
    std::string socketPath() const { return dir_ + "/monitor.sock"; }
    // Starts N test nodes; the monitor is the one vorn_cluster starts, or
    // one started here when this launcher has none.
    void up(u32 nodes, const std::vector<std::string> &program = {"--program", TEST_NODE_BIN})
    {
        // A node counts as lost after 3 s without heartbeat: a loaded test
        // machine must not make the monitor shrink a node that is alive.
        std::vector<std::string> args = {"up", std::to_string(nodes), "--no-wait", "--monitor-opt", "--loss-ms",
                                         "--monitor-opt", "3000"};
        args.insert(args.end(), program.begin(), program.end());
        ASSERT_EQ(vornCluster(args), 0) << readFile(dir_ + "/launcher.out");
        if (!waitFor([&] { return access(socketPath().c_str(), F_OK) == 0; }, 3s)) {
            monitorPid_ = fork();
            if (monitorPid_ == 0) {
                std::string log = dir_ + "/monitor.log";
                int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                dup2(fd, 1);
                dup2(fd, 2);
                std::string conf = dir_ + "/node0/vorn-node.conf";
                execl(VORN_MONITOR_BIN, VORN_MONITOR_BIN, "--config", conf.c_str(), "--control",
                      socketPath().c_str(), "--loss-ms", "3000", static_cast<char *>(nullptr));
                _exit(127);
            }
            ASSERT_TRUE(waitFor([&] { return access(socketPath().c_str(), F_OK) == 0; }, 10s));
        }
    }
    std::string status()
    {
        std::string reply;
        vornmonitor::sendMonitorCommand(socketPath(), "status", &reply);
        return reply;
    }
    std::string output(u32 node) { return readFile(dir_ + "/node" + std::to_string(node) + "/output.log"); }

    std::string dir_;
    pid_t monitorPid_ = -1;
};

TEST_F(MonitorCluster, OneNodeIsConfiguredAsMasterAndReportsNormal)
{
    up(1);
    ASSERT_TRUE(waitFor([&] { return status().find("master=0 slave=-1 nodemap=0x1") != std::string::npos; }, 30s))
        << status();
    EXPECT_GE(countLines(output(0), {"op=conf result=0", "master=0", "state=3", "role=1"}), 1u) << output(0);
    // Its heartbeats report it normal (2) in the configured epoch.
    ASSERT_TRUE(waitFor([&] { return status().find("node 0 alive=1 joined=1 held=0 status=2 role=1") != std::string::npos; },
                        10s))
        << status();
}

TEST_F(MonitorCluster, ThreeNodesShrinkWhenTheSlaveDiesAndExpandWhenItReturns)
{
    up(3);
    ASSERT_TRUE(waitFor([&] { return status().find("master=0 slave=1 nodemap=0x7") != std::string::npos; }, 30s))
        << status();
    // Synchronise, then configure, on every node; roles as elected.
    const char *roles[] = {"role=1", "role=2", "role=3"};
    for (u32 n = 0; n < 3; ++n) {
        std::string out = output(n);
        EXPECT_GE(countLines(out, {"op=sync result=0", "master=0", "slave=1"}), 1u) << out;
        EXPECT_GE(countLines(out, {"op=conf result=0", "nodemap=0x7", "state=3", roles[n]}), 1u) << out;
        EXPECT_LT(out.find("op=sync"), out.find("op=conf")) << "synchronise comes first";
    }
    std::string epochField = status().substr(status().find("epoch="), 16);

    ASSERT_EQ(vornCluster({"kill", "1"}), 0);
    // The shrink names no slave; the standby then becomes the slave by a
    // configure, and the master takes it in by an expand.
    ASSERT_TRUE(waitFor([&] { return countLines(output(0), {"op=shrink result=0", "nodemap=0x5", "slave=-1"}) >= 1; },
                        30s))
        << output(0) << status();
    EXPECT_TRUE(waitFor(
        [&] { return countLines(output(2), {"op=conf result=0", "nodemap=0x5", "slave=2", "state=3", "role=2"}) >= 1; },
        10s))
        << output(2);
    EXPECT_TRUE(waitFor([&] { return countLines(output(0), {"op=expand result=0", "nodemap=0x5", "slave=2"}) >= 1; },
                        10s))
        << output(0);

    ASSERT_EQ(vornCluster({"restart", "1"}), 0);
    ASSERT_TRUE(waitFor([&] { return countLines(output(0), {"op=expand result=0", "nodemap=0x7"}) >= 1; }, 30s))
        << output(0) << status();
    EXPECT_TRUE(waitFor([&] { return countLines(output(1), {"op=expand result=0", "nodemap=0x7"}) >= 1; }, 10s))
        << output(1);
    // The monitor records the expansion once the results are in, a moment
    // after the nodes report it.
    EXPECT_TRUE(waitFor([&] { return status().find("master=0 slave=2 nodemap=0x7") != std::string::npos; }, 10s))
        << status();
    EXPECT_NE(status().find(epochField), std::string::npos) << "the same epoch throughout: " << status();
}

// A master whose start fails after it reported its configure done (its
// epoch falls to 0 and it is ready again) is counted lost and, being the
// only node that holds every decided write, is asked to start again; the
// monitor's log says why.
TEST_F(MonitorCluster, MasterWhoseStartFailsIsConfiguredAgain)
{
    up(1, {"--program", TEST_NODE_BIN, "--fail-starts", "1"});
    ASSERT_TRUE(waitFor([&] { return countLines(output(0), {"op=start-failed", "epoch=0", "state=2"}) >= 1; }, 30s))
        << output(0) << status();
    ASSERT_TRUE(waitFor(
        [&] {
            return countLines(readFile(dir_ + "/monitor.log"),
                              {"node 0 left the cluster: its heartbeats report epoch 0"}) >= 1;
        },
        30s))
        << status() << readFile(dir_ + "/monitor.log");
    // Elected again: a second configure, and this time it serves.
    ASSERT_TRUE(waitFor([&] { return countLines(output(0), {"op=conf result=0", "master=0"}) >= 2; }, 60s))
        << output(0) << status() << readFile(dir_ + "/monitor.log");
    EXPECT_TRUE(waitFor(
        [&] {
            std::string s = status();
            return s.find("master=0 slave=-1 nodemap=0x1") != std::string::npos &&
                   s.find("node 0 alive=1 joined=1 held=0 status=2 role=1") != std::string::npos;
        },
        30s))
        << status();
}

// An order for the serving nodes while none has joined: the monitor refuses
// it and vorn_cluster says so and fails.
TEST_F(MonitorCluster, OrderWithoutServingNodeIsRefused)
{
    up(1);
    ASSERT_TRUE(waitFor([&] { return status().find("master=0 slave=-1 nodemap=0x1") != std::string::npos; }, 30s))
        << status();
    ASSERT_EQ(vornCluster({"monitor", "stop", "0"}), 0) << readFile(dir_ + "/launcher.out");
    ASSERT_TRUE(waitFor([&] { return status().find("node 0 alive=1 joined=0 held=1") != std::string::npos; }, 30s))
        << status();
    for (const char *order : {"backup", "writemode"}) {
        std::vector<std::string> args = {"monitor", order};
        if (std::string(order) == "writemode") {
            args.push_back("through");
        }
        size_t before = readFile(dir_ + "/launcher.out").size();
        EXPECT_EQ(vornCluster(args), 1) << order;
        std::string printed = readFile(dir_ + "/launcher.out").substr(before);
        EXPECT_NE(printed.find("vorn_cluster: no node serves: none has joined the cluster"), std::string::npos)
            << order << ": " << printed;
    }
}

#ifdef VORN_SERVER_BIN
// The database server itself: registered through libsentinel, configured by
// the monitor as master, it reaches state 3 and its heartbeats say normal.
TEST_F(MonitorCluster, ServerIsConfiguredAsMasterAndServes)
{
    // Shared-storage start-work features: the flow a node of this machine can run.
    up(1, {"--set", "start_features=2", "--program", VORN_SERVER_BIN});
    ASSERT_TRUE(waitFor([&] { return status().find("node 0 alive=1 joined=1 held=0 status=2 role=1") != std::string::npos; },
                        60s))
        << status() << readFile(dir_ + "/node0/node.log");
    EXPECT_NE(status().find("master=0 slave=-1 nodemap=0x1"), std::string::npos) << status();
    // Log lines reach the file through the node's syslog socket, a moment later.
    EXPECT_TRUE(waitFor(
        [&] { return readFile(dir_ + "/node0/node.log").find("Set VORN server state(3) successful.") != std::string::npos; },
        10s))
        << readFile(dir_ + "/node0/node.log");
}

// Three database servers: master and slave serve (state 3, heartbeats say
// normal), the standby of a shared-storage cluster runs no start-work flow and
// stays initialised (state 2, heartbeats say ready). The slave's loss shrinks
// the cluster and the standby becomes the slave and serves; the old slave's
// return brings it to the same epoch as a standby and expands. The master,
// shrunk to itself, takes the promoted standby into the metadata database's
// consensus group by its expand.
TEST_F(MonitorCluster, ThreeServersAreElectedShrunkAndExpanded)
{
    up(3, {"--set", "start_features=2", "--program", VORN_SERVER_BIN});
    const char *serving[] = {"node 0 alive=1 joined=1 held=0 status=2 role=1",
                             "node 1 alive=1 joined=1 held=0 status=2 role=2",
                             "node 2 alive=1 joined=1 held=0 status=1 role=3"};
    ASSERT_TRUE(waitFor(
        [&] {
            std::string s = status();
            bool all = s.find("master=0 slave=1 nodemap=0x7") != std::string::npos;
            for (const char *line : serving) {
                all = all && s.find(line) != std::string::npos;
            }
            return all;
        },
        60s))
        << status();
    for (u32 n = 0; n < 3; ++n) {
        // The node's log lines reach its file through its syslog socket, a
        // moment after the heartbeat that reported the state.
        const char *lastState = n < 2 ? "Set VORN server state(3) successful." : "Set VORN server state(2) successful.";
        std::string log;
        EXPECT_TRUE(waitFor(
            [&] {
                log = readFile(dir_ + "/node" + std::to_string(n) + "/node.log");
                size_t last = log.rfind("Set VORN server state(");
                return last != std::string::npos && log.compare(last, strlen(lastState), lastState) == 0;
            },
            10s))
            << "node " << n << " last state is not: " << lastState << "\n" << log;
    }
    // The master creates the virtual-database manager's own databases once it
    // serves; the slave is lost only after that start-up work, since a
    // database whose consensus group starts while a member is lost fails its
    // start and takes the master out of service (the election and the
    // shrink are what this test shows).
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(dir_ + "/node0/node.log").find("vorn virManager all start work flow exec success.") !=
                   std::string::npos;
        },
        60s));
    std::string first = status();
    std::string epochField = first.substr(first.find("epoch="), first.find(' ', first.find("epoch=")) - first.find("epoch="));

    std::string epochWord = "(epoch " + epochField.substr(strlen("epoch=")) + ",";
    ASSERT_EQ(vornCluster({"kill", "1"}), 0);
    // The shrink names no slave (a standby ignores a shrink); the standby is
    // then configured as slave and the master takes it in by an expand.
    ASSERT_TRUE(waitFor(
        [&] { return countLines(readFile(dir_ + "/monitor.log"), {"MON_EXPAND: node 2 is slave, nodemap 0x5"}) >= 1; },
        60s))
        << status() << readFile(dir_ + "/monitor.log");
    std::string monitorLog = readFile(dir_ + "/monitor.log");
    EXPECT_GE(countLines(monitorLog, {"shrink: operation 4 to nodes 0x5", epochWord, "master 0, slave 65535,"}), 1u)
        << monitorLog;
    EXPECT_GE(countLines(monitorLog, {"shrink done: succeeded 0x5, failed 0x0"}), 1u) << monitorLog;
    EXPECT_GE(countLines(monitorLog, {"promote-conf: operation 1 to nodes 0x4", epochWord, "master 0, slave 2,"}), 1u)
        << monitorLog;
    // The new slave serves: state 3, heartbeats say normal and slave.
    EXPECT_TRUE(waitFor(
        [&] {
            std::string s = status();
            return s.find("master=0 slave=2 nodemap=0x5") != std::string::npos &&
                   s.find("node 2 alive=1 joined=1 held=0 status=2 role=2") != std::string::npos;
        },
        10s))
        << status();
    const char *kServing = "Set VORN server state(3) successful.";
    std::string log2;
    EXPECT_TRUE(waitFor(
        [&] {
            log2 = readFile(dir_ + "/node2/node.log");
            size_t last = log2.rfind("Set VORN server state(");
            return last != std::string::npos && log2.compare(last, strlen(kServing), kServing) == 0;
        },
        10s))
        << log2;

    ASSERT_EQ(vornCluster({"restart", "1"}), 0);
    ASSERT_TRUE(waitFor([&] { return countLines(readFile(dir_ + "/monitor.log"), {"MON_EXPAND: node 1 joined"}) >= 1; },
                        60s))
        << status() << readFile(dir_ + "/monitor.log");
    EXPECT_TRUE(waitFor([&] { return status().find("nodemap=0x7") != std::string::npos; }, 10s)) << status();
    EXPECT_NE(status().find(epochField + " "), std::string::npos) << "the same epoch throughout: " << status();
    monitorLog = readFile(dir_ + "/monitor.log");
    EXPECT_GE(countLines(monitorLog, {"return-conf: operation 1 to nodes 0x2", epochWord, "master 0, slave 2,"}), 1u)
        << monitorLog;
    // Node 1 is back as the standby; node 2 stays the serving slave.
    EXPECT_TRUE(waitFor(
        [&] {
            std::string s = status();
            return s.find("master=0 slave=2 nodemap=0x7") != std::string::npos &&
                   s.find("node 1 alive=1 joined=1 held=0 status=1 role=3") != std::string::npos &&
                   s.find("node 2 alive=1 joined=1 held=0 status=2 role=2") != std::string::npos;
        },
        10s))
        << status();
}
#endif

}  // namespace
