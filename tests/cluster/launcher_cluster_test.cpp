// The launcher's own promises: each node sees its own files at the system
// paths and its own loopback, separate invocations act on one cluster, and
// "down" leaves nothing running and nothing mounted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

const std::string kLauncher = VORN_CLUSTER_BIN;

bool alive(const std::string &pid)
{
    std::string stat = readFile("/proc/" + pid + "/stat");
    if (stat.empty()) {
        return false;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class LauncherCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = clusterUnavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        char tmpl[] = "/tmp/vlt.XXXXXX";
        dir_ = mkdtemp(tmpl);
        claimClusterDir(dir_);
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            if (HasFailure()) {
                printClusterLogs(dir_);
            }
            vc({"down"});
            run({"/bin/rm", "-rf", dir_});
        }
    }
    RunResult vc(std::vector<std::string> args)
    {
        args.insert(args.begin(), {kLauncher, "--dir", dir_});
        return run(args);
    }
    std::string dir_;
};

} // namespace

TEST_F(LauncherCluster, NodesSeeTheirOwnFilesAndDownCleansUp)
{
#ifdef VORN_MONITOR_BIN
    const std::vector<std::string> monitor = {"--monitor", VORN_MONITOR_BIN};
#else
    const std::vector<std::string> monitor = {"--no-monitor"};
#endif
    std::vector<std::string> upArgs = {"up", "2", "--no-wait", "--set", "product_sn=SN-FROM-TEST"};
    upArgs.insert(upArgs.end(), monitor.begin(), monitor.end());
    upArgs.insert(upArgs.end(), {"--program", "/bin/sleep", "1000"});
    RunResult up = vc(upArgs);
    ASSERT_EQ(up.status, 0) << up.out;

    // Each node reads its own configuration at the fixed path.
    for (int node = 0; node < 2; ++node) {
        RunResult conf = vc({"exec", std::to_string(node), "/bin/cat", "/etc/vorn-node.conf"});
        ASSERT_EQ(conf.status, 0);
        EXPECT_NE(conf.out.find("node_id=" + std::to_string(node) + "\n"), std::string::npos) << conf.out;
        EXPECT_NE(conf.out.find("product_sn=SN-FROM-TEST\n"), std::string::npos);
    }
    // A configuration path in the caller's environment does not leak into a node.
    setenv("VORN_NODE_CONF", "/nonexistent/host.conf", 1);
    RunResult env = vc({"exec", "1", "/bin/sh", "-c", "echo \"conf=${VORN_NODE_CONF:-unset}\""});
    unsetenv("VORN_NODE_CONF");
    EXPECT_EQ(env.out, "conf=unset\n");

    // A file a node writes at a system path lands in that node's directory only.
    ASSERT_EQ(vc({"exec", "1", "/bin/sh", "-c", "echo one > /ORX/mine && echo shm > /dev/shm/mine"}).status, 0);
    EXPECT_EQ(readFile(dir_ + "/node1/ORX/mine"), "one\n");
    EXPECT_EQ(readFile(dir_ + "/node1/shm/mine"), "shm\n");
    EXPECT_EQ(vc({"exec", "0", "/bin/cat", "/ORX/mine"}).status, 1) << "node 0 cannot see node 1's file";
    // The loopback interface of a node is up.
    RunResult lo = vc({"exec", "0", "/bin/cat", "/sys/class/net/lo/operstate"});
    EXPECT_EQ(lo.status, 0);
    RunResult flags = vc({"exec", "0", "/bin/cat", "/sys/class/net/lo/flags"});
    EXPECT_EQ(strtoul(flags.out.c_str(), nullptr, 16) & 1u, 1u) << flags.out;

    // Pause and resume through separate invocations.
    ASSERT_EQ(vc({"pause", "0"}).status, 0);
    EXPECT_NE(vc({"status"}).out.find("node 0 paused"), std::string::npos);
    ASSERT_EQ(vc({"resume", "0"}).status, 0);
    EXPECT_NE(vc({"status"}).out.find("node 0 running"), std::string::npos);
    EXPECT_NE(vc({"up", "2", "--no-wait", "--program", "/bin/true"}).status, 0) << "a second up is refused";

    // Rules the transport would refuse never reach the nodes' file.
    ASSERT_EQ(vc({"fault", "set", "drop 0.5 from 0 to 1"}).status, 0);
    EXPECT_NE(vc({"fault", "set", "drop lots"}).status, 0);
    EXPECT_EQ(readFile(dir_ + "/fault.rules"), "drop 0.5 from 0 to 1\n");
    ASSERT_EQ(vc({"fault", "add", "seed 4"}).status, 0);
    EXPECT_EQ(vc({"fault", "show"}).out, "drop 0.5 from 0 to 1\nseed 4\n");
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    EXPECT_EQ(readFile(dir_ + "/fault.rules"), "");

    std::vector<std::string> pids = {readFile(dir_ + "/node0/pid"), readFile(dir_ + "/node1/pid"),
                                     readFile(dir_ + "/supervisor.pid")};
#ifdef VORN_MONITOR_BIN
    // The stand-in monitor runs beside the nodes and answers on its socket.
    EXPECT_NE(vc({"status"}).out.find("monitor running"), std::string::npos);
    EXPECT_EQ(access((dir_ + "/monitor.sock").c_str(), F_OK), 0);
    pids.push_back(readFile(dir_ + "/monitor.pid"));
#endif
    for (std::string &p : pids) {
        while (!p.empty() && p.back() == '\n') {
            p.pop_back();
        }
        ASSERT_TRUE(alive(p)) << p;
    }
    ASSERT_EQ(vc({"down"}).status, 0);
    for (const std::string &p : pids) {
        for (int i = 0; i < 500 && alive(p); ++i) {
            usleep(20000);
        }
        EXPECT_FALSE(alive(p)) << "process " << p << " survived down";
    }
    // Nothing of the cluster is mounted on the host.
    std::string mounts = readFile("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(dir_), std::string::npos) << mounts;
    EXPECT_NE(vc({"status"}).status, 0) << "no cluster to ask after down";
    EXPECT_EQ(access((dir_ + "/control.sock").c_str(), F_OK), -1);
}

// An empty directory is refused, not taken for the working one: a test whose
// own directory could not be made would leave its cluster there.
TEST_F(LauncherCluster, EmptyDirectoryIsRefused)
{
    RunResult up = run({"/bin/sh", "-c",
                        "cd " + dir_ + " && exec " + kLauncher +
                            " --dir '' up 1 --no-wait --no-monitor --program /bin/sleep 1000 2>&1"});
    EXPECT_NE(up.status, 0) << up.out;
    EXPECT_NE(up.out.find("--dir needs a directory"), std::string::npos) << up.out;
    EXPECT_EQ(access((dir_ + "/cluster.state").c_str(), F_OK), -1) << "a cluster was made in the working directory";
}

// The test script's sweep: a cluster whose test process is gone (ended by a
// time-out or a crash) is taken down, nothing of it left running or mounted,
// and its directory removed; the cluster of a test that runs is kept.
TEST_F(LauncherCluster, SweepRemovesOnlyTheClustersOfTestsThatAreGone)
{
    const std::string sweep = VORN_SWEEP_SCRIPT;
    char tmpl[] = "/tmp/vlt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string left = tmpl;
    std::string gone = run({"/bin/sh", "-c", "echo $$"}).out;  // a process that has ended
    ASSERT_FALSE(gone.empty());
    std::ofstream(left + "/owner.pid") << gone;
    const std::vector<std::string> up = {"up", "1", "--no-wait", "--no-monitor", "--program", "/bin/sleep", "1000"};
    RunResult r = vc(up);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> leftUp = {kLauncher, "--dir", left};
    leftUp.insert(leftUp.end(), up.begin(), up.end());
    r = run(leftUp);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string leftPid = readFile(left + "/node0/pid");
    leftPid = leftPid.substr(0, leftPid.find('\n'));
    ASSERT_TRUE(alive(leftPid));

    r = run({sweep, kLauncher});
    EXPECT_NE(r.out.find("removed " + left), std::string::npos) << r.out;
    EXPECT_EQ(access(left.c_str(), F_OK), -1) << "the left cluster's directory stays";
    EXPECT_FALSE(alive(leftPid)) << "the left cluster's node still runs";
    EXPECT_EQ(readFile("/proc/self/mountinfo").find(left + "/"), std::string::npos) << "a mount of it stays";
    EXPECT_EQ(access((dir_ + "/cluster.state").c_str(), F_OK), 0) << "the running test's cluster was swept";
    EXPECT_EQ(vc({"status"}).status, 0) << "the running test's cluster was taken down";
    run({kLauncher, "--dir", left, "down"});
    run({"/bin/rm", "-rf", left});
}

TEST_F(LauncherCluster, NodeThatCannotStartIsReported)
{
    RunResult up = vc({"up", "1", "--timeout", "5", "--no-monitor", "--program", "/bin/false"});
    EXPECT_NE(up.status, 0) << "up waits for the server and sees the node end";
    RunResult status = vc({"status"});
    EXPECT_NE(status.out.find("node 0 exited:1"), std::string::npos) << status.out;
}

// A node dies whole: a child it moved to a session of its own dies with it.
TEST_F(LauncherCluster, KillTakesTheWholeNode)
{
    RunResult up = vc({"up", "1", "--no-wait", "--no-monitor", "--program", "/bin/sh", "-c",
                       "/usr/bin/setsid /bin/sleep 1001 & echo $! > /ORX/child.pid; exec /bin/sleep 1000"});
    ASSERT_EQ(up.status, 0) << up.out;
    std::string child;
    for (int i = 0; i < 500 && child.empty(); ++i) {
        usleep(20000);
        child = readFile(dir_ + "/node0/ORX/child.pid");
    }
    while (!child.empty() && child.back() == '\n') {
        child.pop_back();
    }
    ASSERT_FALSE(child.empty());
    ASSERT_TRUE(alive(child));
    ASSERT_EQ(vc({"kill", "0"}).status, 0);
    for (int i = 0; i < 500 && alive(child); ++i) {
        usleep(20000);
    }
    EXPECT_FALSE(alive(child)) << "the escaped child " << child << " outlived its node";
}

// Commands that could be taken for something else say what they did: a
// restart of a node that still runs kills it first, a program a node cannot
// run is not a node that failed to start, and "monitor --help" lists the
// monitor's commands.
TEST_F(LauncherCluster, CommandsSayWhatTheyDid)
{
    ASSERT_EQ(vc({"up", "2", "--no-wait", "--no-monitor", "--program", "/bin/sleep", "1000"}).status, 0);
    auto pidOf = [&](int node) {
        std::string prefix = "node " + std::to_string(node) + " ";
        std::string out = vc({"status"}).out;
        size_t at = out.find(prefix);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    auto withStderr = [&](const std::string &words) {
        return run({"/bin/sh", "-c", kLauncher + " --dir " + dir_ + " " + words + " 2>&1"});
    };
    ASSERT_EQ(vc({"pause", "1"}).status, 0);
    const struct {
        const char *node;
        const char *before;  // what is done to the node first ("" nothing)
        const char *said;    // what the restart says ("" nothing)
    } restarts[] = {
        {"0", "", "restart: node 0 was running (pid "},
        {"1", "", "restart: node 1 was paused (pid "},  // paused above
        {"0", "kill", ""},
    };
    for (const auto &c : restarts) {
        SCOPED_TRACE(std::string(c.node) + " " + c.before);
        if (*c.before != '\0') {
            ASSERT_EQ(vc({c.before, c.node}).status, 0);
        }
        std::string before = pidOf(atoi(c.node));
        RunResult r = withStderr(std::string("restart ") + c.node);
        EXPECT_EQ(r.status, 0) << r.out;
        if (*c.said == '\0') {
            EXPECT_EQ(r.out, "") << "nothing was killed";
            continue;
        }
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("): killed it before starting it again"), std::string::npos) << r.out;
        std::istringstream line(before);  // "node N STATE PID ..."
        std::string word;
        std::string pid;
        line >> word >> word >> word >> pid;
        EXPECT_NE(r.out.find("(pid " + pid + ")"), std::string::npos) << "names the process it killed: " << r.out;
        EXPECT_NE(pidOf(atoi(c.node)), before) << "a new process runs";
    }
    RunResult help = vc({"--help"});
    EXPECT_NE(help.out.find("(the master too) is killed first"), std::string::npos) << help.out;

    RunResult exec = withStderr("exec 1 nosuchprog");
    EXPECT_NE(exec.status, 0) << exec.out;
    EXPECT_NE(exec.out.find("could not run nosuchprog"), std::string::npos) << exec.out;
    EXPECT_EQ(exec.out.find("node start failed"), std::string::npos) << exec.out;
    EXPECT_NE(pidOf(1).find("node 1 running"), std::string::npos) << "the node is fine";

    RunResult monitorHelp = withStderr("monitor --help");
    EXPECT_EQ(monitorHelp.status, 0) << monitorHelp.out;
    EXPECT_EQ(monitorHelp.out.find("unknown option"), std::string::npos) << monitorHelp.out;
    EXPECT_NE(monitorHelp.out.find("upgrade finish"), std::string::npos) << monitorHelp.out;
}

// With the stand-in monitor and nodes that answer it, "up --wait-master"
// returns once a master serves, and the monitor takes commands through the
// launcher.
TEST_F(LauncherCluster, UpWaitsUntilTheMasterServes)
{
#if defined(VORN_MONITOR_BIN) && defined(MONITOR_TEST_NODE_BIN)
    RunResult up = vc({"up", "2", "--wait-master", "--timeout", "60", "--monitor", VORN_MONITOR_BIN, "--program",
                       MONITOR_TEST_NODE_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_NE(up.out.find("master 0 serves"), std::string::npos) << up.out;
    RunResult status = vc({"monitor", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("master=0"), std::string::npos) << status.out;
    EXPECT_NE(vc({"monitor", "no-such-command"}).status, 0);
    // A restart of the master says it took the master down.
    RunResult restart = vc({"restart", "0"});
    EXPECT_EQ(restart.status, 0) << restart.out;
    EXPECT_NE(restart.out.find("restart: node 0 was running"), std::string::npos) << restart.out;
    EXPECT_NE(restart.out.find("it was the master"), std::string::npos) << restart.out;
#else
    GTEST_SKIP() << "this build has no stand-in monitor";
#endif
}

// "status" shows per node each database's applied version and its lag behind
// the master's copy, as the nodes report them: written rows reach the master
// and the slave alike, the standby holds no copy, and a killed node cannot
// answer.
TEST_F(LauncherCluster, StatusShowsEachDatabasesVersionAndLag)
{
#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    auto vornc = [&](const std::string &args) {
        return vc({"exec", "1", "/bin/sh", "-c", std::string(VORNC_BIN) + " " + args + " 2>&1"}).out;
    };
    // A master still in its start work is asked again.
    std::string created;
    for (int i = 0; i < 60; i++) {
        created = vornc("createdb db1 cfg_database");
        if (created.find("\nok") != std::string::npos || created.find("VORN_ERR_DB_EXIST") != std::string::npos) {
            break;
        }
        sleep(1);
    }
    std::string opened = vornc("open db1");
    size_t at = opened.find("ok dbid ");
    ASSERT_NE(at, std::string::npos) << created << opened;
    std::string db = std::to_string(atoi(opened.c_str() + at + 8));
    for (int k = 1; k <= 3; k++) {
        ASSERT_NE(vornc("set " + db + " insert cfg_param " + std::to_string(k) + " value v").find("ok"),
                  std::string::npos);
    }
    std::map<std::string, std::string> roles;  // role -> the node's databases field
    std::string status;
    for (int i = 0; i < 60; i++) {
        status = vc({"status"}).out;
        roles.clear();
        for (int n = 0; n < 3; n++) {
            std::map<std::string, std::string> f = nodeStatusFields(status, n);
            roles[f["role"]] = f["databases"];
        }
        if (roles["master"].find("db1:v") != std::string::npos && roles["slave"] == roles["master"]) {
            break;
        }
        sleep(1);
    }
    const std::string &master = roles["master"];
    size_t v = master.find("db1:v");
    ASSERT_NE(v, std::string::npos) << status;
    EXPECT_GE(atoll(master.c_str() + v + 5), 3) << status;
    EXPECT_NE(master.find(":lag0"), std::string::npos) << status;
    // Creating db1 wrote to the metadata database: its version moved too.
    const std::string meta = "vorn_metadata.db:v";
    size_t mv = master.find(meta);
    ASSERT_NE(mv, std::string::npos) << status;
    EXPECT_GE(atoll(master.c_str() + mv + meta.size()), 1) << status;
    EXPECT_EQ(roles["slave"], master) << "the slave holds every write: " << status;
    EXPECT_EQ(roles["standby"].find("db1"), std::string::npos) << "the standby holds no copy: " << status;
    EXPECT_EQ(status.find("databases=unreported"), std::string::npos) << status;

    int slave = -1;
    for (int n = 0; n < 3; n++) {
        slave = nodeStatusFields(status, n)["role"] == "slave" ? n : slave;
    }
    ASSERT_GE(slave, 0) << status;
    ASSERT_EQ(vc({"kill", std::to_string(slave)}).status, 0);
    status = vc({"status"}).out;
    EXPECT_EQ(nodeStatusFields(status, slave)["databases"], "unanswered") << status;
#else
    GTEST_SKIP() << "this build has no server, client or stand-in monitor";
#endif
}

// "--dir" names the cluster wherever it stands: after the command it reaches
// the cluster it names and no other, a word a command does not take is
// refused before anything is done, and two different directories are refused.
TEST_F(LauncherCluster, DirAfterTheCommandActsOnThatClusterOnly)
{
    char tmpl[] = "/tmp/vlt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    claimClusterDir(other);
    const std::vector<std::string> up = {"up", "1", "--no-wait", "--no-monitor", "--program", "/bin/sleep", "1000"};
    std::vector<std::string> upAfter = {kLauncher};
    upAfter.insert(upAfter.end(), up.begin(), up.end());
    upAfter.insert(upAfter.end() - 3, {"--dir", dir_});
    RunResult r = run(upAfter);
    ASSERT_EQ(r.status, 0) << r.out;
    r = run({kLauncher, "--dir", other, "up", "1", "--no-wait", "--no-monitor", "--program", "/bin/sleep", "1000"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string mine = readFile(dir_ + "/node0/pid");
    std::string theirs = readFile(other + "/node0/pid");
    ASSERT_FALSE(mine.empty());
    ASSERT_NE(mine, theirs);
    mine = mine.substr(0, mine.find('\n'));
    theirs = theirs.substr(0, theirs.find('\n'));

    r = run({kLauncher, "status", "--dir", dir_});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("node 0 running " + mine), std::string::npos) << r.out;
    // A mistyped option is refused, not passed over to act on a cluster.
    r = run({"/bin/sh", "-c", kLauncher + " down --dri " + other + " 2>&1"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("unknown option --dri"), std::string::npos) << r.out;
    r = run({"/bin/sh", "-c", kLauncher + " --dir " + dir_ + " down --dir " + other + " 2>&1"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("--dir is given twice"), std::string::npos) << r.out;
    EXPECT_TRUE(alive(mine) && alive(theirs)) << "a refused command took a cluster down";

    r = run({kLauncher, "down", "--dir", other});
    ASSERT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 500 && alive(theirs); ++i) {
        usleep(20000);
    }
    EXPECT_FALSE(alive(theirs)) << "down --dir " << other << " left its node";
    EXPECT_TRUE(alive(mine)) << "down --dir " << other << " took down " << dir_;
    run({"/bin/rm", "-rf", other});
}

// --master chooses the node the monitor elects master first and runs on:
// with --master alone the monitor follows it, and --master and --monitor-node
// naming two nodes are refused in the options' own words.
TEST_F(LauncherCluster, MasterOptionChoosesTheFirstMaster)
{
#if defined(VORN_MONITOR_BIN) && defined(MONITOR_TEST_NODE_BIN)
    RunResult r = run({"/bin/sh", "-c",
                       kLauncher + " --dir " + dir_ + " up 3 --master 2 --monitor-node 0 --no-wait --program " +
                           MONITOR_TEST_NODE_BIN + " 2>&1"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("--master 2 and --monitor-node 0 name different nodes"), std::string::npos) << r.out;
    EXPECT_EQ(access((dir_ + "/cluster.state").c_str(), F_OK), -1) << "a refused up wrote its cluster";

    r = vc({"up", "3", "--master", "2", "--wait-master", "--timeout", "60", "--monitor", VORN_MONITOR_BIN,
            "--program", MONITOR_TEST_NODE_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("master 2 serves"), std::string::npos) << r.out;
    for (int node = 0; node < 3; ++node) {
        std::string conf = readFile(dir_ + "/node" + std::to_string(node) + "/vorn-node.conf");
        EXPECT_NE(conf.find("\nmaster=2\nsid=2\nmonitor_node=2\n"), std::string::npos) << conf;
    }
    EXPECT_NE(readFile(dir_ + "/monitor.log").find("started on node 2,"), std::string::npos)
        << readFile(dir_ + "/monitor.log");
#else
    GTEST_SKIP() << "this build has no stand-in monitor";
#endif
}

// scripts/cluster builds (through setup) only for "up", and only when the
// programs are missing or a source changed since they were built: a tree
// built by scripts/setup or scripts/test has no stamp of the script's, and
// "--help", "status" and "down" must still answer at once. Run on a copy of
// the script in a tree whose setup and launcher are stand-ins that record
// their calls.
TEST(ClusterScript, OnlyUpBuildsAndOnlyWhenASourceChanged)
{
    namespace fs = std::filesystem;
    const std::string script = VORN_CLUSTER_SCRIPT;
    char tmpl[] = "/tmp/vcs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tree = tmpl;
    const std::string launcher = tree + "/build/release/tools/vorn_cluster/vorn_cluster";
    fs::create_directories(tree + "/scripts");
    fs::create_directories(fs::path(launcher).parent_path());
    fs::create_directories(tree + "/server");
    fs::copy_file(script, tree + "/scripts/cluster");
    auto writeExecutable = [](const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    };
    writeExecutable(tree + "/scripts/setup", "#!/bin/sh\necho built >> " + tree + "/setup.ran\ntouch " + launcher + "\n");
    writeExecutable(launcher, "#!/bin/sh\necho \"launcher $*\"\n");
    std::ofstream(tree + "/server/a.cpp") << "int a;\n";
    // The programs were built an hour ago; the source changed since.
    fs::last_write_time(launcher, fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto cluster = [&](const std::string &args) {
        return run({"/bin/sh", "-c", tree + "/scripts/cluster " + args + " 2>&1"});
    };
    for (const char *args : {"--help", "status --dir /tmp/elsewhere", "down", "--dir /tmp/elsewhere down"}) {
        SCOPED_TRACE(args);
        RunResult r = cluster(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, std::string("launcher ") + args + "\n") << "the launcher is run with the words as given";
        EXPECT_FALSE(fs::exists(tree + "/setup.ran")) << "setup ran for " << args << ": " << r.out;
    }
    RunResult r = cluster("up 1 --dir " + tree + "/c");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(tree + "/setup.ran"), "built\n") << "up built for a changed source: " << r.out;
    EXPECT_NE(r.out.find("launcher up 1 --dir " + tree + "/c\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scripts/cluster --dir " + tree + "/c status"), std::string::npos)
        << "the hints name the cluster given after the command: " << r.out;
    r = cluster("up 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(tree + "/setup.ran"), "built\n") << "up built again with no source changed: " << r.out;

    // Without programs only "up" builds; the others say how to get them.
    fs::remove(launcher);
    r = cluster("status");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("not built yet"), std::string::npos) << r.out;
    r = cluster("--help");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("scripts/cluster up 3"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(tree + "/setup.ran"), "built\n") << "status or --help built the programs";
    fs::remove_all(tree);
}
