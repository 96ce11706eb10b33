// Every program of the project answers --help (and -h) with its usage on
// standard output and does nothing else: it ends at once with status 0,
// leaves no process of its own behind, writes nothing where it runs, and the
// server takes no lock and binds no console port. (vorn_server once started
// a server for --help, and pxlg_dump tried to open a file named --help.) An
// option it does not know is refused by name with status 2, wherever it
// stands: before a command, or among the words of one (every command of
// vornc and of the launcher), and nothing is started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Program {
    std::string path;
    const char *usageWord;  // a word its usage prints
};

// scripts/cluster runs the launcher of the tree it lies in: a tree of the
// test's own whose build/release is this build.
const char *const kClusterScript = "scripts/cluster";

std::vector<Program> programs()
{
    return {
        {VORN_SERVER_BIN, "usage: vorn_server"},   {VORNC_BIN, "usage: vornc"},
        {VORN_CLUSTER_BIN, "usage: vorn_cluster"}, {VORN_MONITOR_BIN, "usage: vorn_monitor"},
        {DIAGNOSE_BIN, "usage: diagnose"},         {PXLG_DUMP_BIN, "usage: pxlg_dump"},
        {BALLOT_NODE_BIN, "usage: ballot_node"},   {NODE_TRANSFER_BIN, "usage: node_transfer"},
        {FABRIC_ECHO_BIN, "usage: fabric_echo"},   {kClusterScript, "usage: vorn_cluster"},
    };
}

struct Outcome {
    int status = -1;
    bool ended = false;
    bool groupGone = false;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory of the test's own: an empty working directory for the
// programs, a tree holding scripts/cluster with this build as its
// build/release, and the programs' output files. Removed at the end.
struct Scratch {
    Scratch()
    {
        char tmpl[] = "/tmp/vorn_help.XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
        work = dir + "/work";
        tree = dir + "/tree";
        fs::create_directories(work);
        fs::create_directories(tree + "/scripts");
        fs::create_directories(tree + "/build");
        fs::copy_file(VORN_CLUSTER_SCRIPT, tree + "/scripts/cluster");
        fs::create_directory_symlink(VORN_BUILD_TREE, tree + "/build/release");
    }
    ~Scratch() { fs::remove_all(dir); }

    // Runs argv (its first word a program path, or scripts/cluster) in the
    // working directory, in a process group of its own, and waits at most
    // 10 s for it; a program still running then is killed with its group.
    Outcome run(std::vector<std::string> argv) const
    {
        if (argv[0] == kClusterScript) {
            argv[0] = tree + "/" + kClusterScript;
        }
        const std::string outFile = dir + "/out", errFile = dir + "/err";
        Outcome r;
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir(work.c_str()) != 0 || freopen(outFile.c_str(), "w", stdout) == nullptr ||
                freopen(errFile.c_str(), "w", stderr) == nullptr) {
                _exit(127);
            }
            std::vector<char *> args;
            for (std::string &a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid, pid);
        int status = 0;
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                r.ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!r.ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Nothing of the program's group lives on once it has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.groupGone = kill(-pid, 0) != 0 && errno == ESRCH;
        if (!r.groupGone) {
            kill(-pid, SIGKILL);
        }
        r.out = slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    std::string dir;
    std::string work;
    std::string tree;
};

bool exists(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

std::string joined(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// The first word of every command line of vornc's usage ("  NAME ...").
std::vector<std::string> vorncCommands(const std::string &usage)
{
    std::vector<std::string> names;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            if (names.empty() || names.back() != name) {
                names.push_back(name);
            }
        }
    }
    return names;
}

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndDoesNothingElse)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    // The server's first act is its lock file; a server that started would
    // have made it (when it was not there before).
    const char *lock = "/ORX/data/Infrastructure/vorn/tmp/vorn_runing_lock_file";
    const bool lockBefore = exists(lock);
    for (const Program &p : programs()) {
        for (const char *option : {"--help", "-h"}) {
            SCOPED_TRACE(p.path + " " + option);
            Outcome r = scratch.run({p.path, option});
            EXPECT_TRUE(r.ended) << "still running 10 s later";
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(r.groupGone) << "left a process running";
            EXPECT_NE(r.out.find(p.usageWord), std::string::npos) << "the usage is not on standard output: " << r.out;
            EXPECT_EQ(r.err, "") << "wrote to the error stream";
            EXPECT_TRUE(fs::is_empty(scratch.work)) << "wrote into its working directory";
        }
    }
    if (!lockBefore) {
        EXPECT_FALSE(exists(lock)) << "the server took its lock for --help";
    }
}

// "--bogus" is no option of any program nor of any command: each refusal
// names it on the error stream (its usage may follow), ends at once with
// status 2 and starts nothing.
TEST(ProgramHelp, AnUnknownOptionIsRefusedByNameWithStatus2)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string cluster = scratch.dir + "/cluster";  // no cluster runs there
    std::vector<std::vector<std::string>> lines;
    for (const Program &p : programs()) {
        lines.push_back({p.path, "--bogus"});
    }
    // Every command of vornc, as its usage lists them, and the option among
    // the global ones too.
    Outcome usage = scratch.run({VORNC_BIN, "--help"});
    std::vector<std::string> commands = vorncCommands(usage.out);
    for (const char *name : {"status", "ping", "versions", "scan", "createdb", "open", "deletedb", "export", "set"}) {
        EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << name << " not in " << usage.out;
    }
    for (const std::string &name : commands) {
        lines.push_back({VORNC_BIN, name, "--bogus"});
    }
    const std::vector<std::vector<std::string>> more = {
        {VORNC_BIN, "--timeout", "1", "--bogus", "status"},
        {VORNC_BIN, "scan", "cfg1", "cfg_param", "--limit", "3", "--bogus"},
        {VORNC_BIN, "scan", "cfg1", "cfg_param", "--where", "value", "=", "a", "--bogus"},
        {VORNC_BIN, "createdb", "x", "cfg_database", "--memory", "--bogus"},
        {VORNC_BIN, "export", "/tmp", "x", "--bogus"},
        {VORN_CLUSTER_BIN, "--dir", cluster, "status", "--bogus"},
        {VORN_CLUSTER_BIN, "--dir", cluster, "down", "--bogus"},
        {VORN_CLUSTER_BIN, "--dir", cluster, "logs", "0", "--bogus"},
        {VORN_CLUSTER_BIN, "--dir", cluster, "up", "3", "--bogus"},
        {VORN_CLUSTER_BIN, "--dir", cluster, "monitor", "--bogus"},
        {kClusterScript, "--dir", cluster, "status", "--bogus"},
        {VORN_MONITOR_BIN, "--loss-ms", "100", "--bogus", "1"},
        {NODE_TRANSFER_BIN, "addr", "/ORX/a", "/ORX/b", "1", "--bogus"},
    };
    lines.insert(lines.end(), more.begin(), more.end());
    for (const std::vector<std::string> &argv : lines) {
        SCOPED_TRACE(joined(argv));
        Outcome r = scratch.run(argv);
        EXPECT_TRUE(r.ended) << "still running 10 s later";
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(r.groupGone) << "left a process running";
        EXPECT_NE(r.err.find("--bogus"), std::string::npos) << "the refusal does not name the option: " << r.err;
        EXPECT_EQ(r.err.find("cannot open"), std::string::npos) << "taken for a file: " << r.err;
        EXPECT_TRUE(fs::is_empty(scratch.work)) << "wrote into its working directory";
    }
    EXPECT_FALSE(fs::exists(cluster)) << "a cluster directory was made";
}

// What else a user meets on a first try: the stand-in monitor's commands
// through the launcher (a word it does not take named, and every command
// listed), and a monitor whose configuration is not there refusing to start.
TEST(ProgramHelp, AWrongWordIsNamedAndNothingStarts)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string cluster = scratch.dir + "/cluster";
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::vector<std::string> errHas;
    };
    const Case cases[] = {
        {{kClusterScript, "--dir", cluster, "monitor", "bogus"},
         1,
         {"\"bogus\"", "status", "writemode", "backup", "stop", "start", "op OPCODE", "upgrade start",
          "upgrade status", "upgrade finish"}},
        {{VORN_MONITOR_BIN, "--config", "/nonexistent/vorn-node.conf"}, 1, {"/nonexistent/vorn-node.conf"}},
        // vornc: a wait of no time is refused as a value out of range, like
        // every such value, and no cluster to reach is no answer.
        {{VORNC_BIN, "--cluster", cluster, "--timeout", "0", "status"}, 2, {"--timeout needs a number from 1 to"}},
        {{VORNC_BIN, "--cluster", cluster, "scan", "c1", "cfg_param", "--limit", "0"},
         2,
         {"--limit needs a number from 1 to"}},
        {{VORNC_BIN, "--cluster", cluster, "--timeout", "1", "status"}, 2, {"no local cluster in " + cluster}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.argv));
        Outcome r = scratch.run(c.argv);
        EXPECT_TRUE(r.ended) << "still running 10 s later: it started";
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(r.groupGone) << "left a process running";
        for (const std::string &word : c.errHas) {
            EXPECT_NE(r.err.find(word), std::string::npos) << word << " not in: " << r.err;
        }
        EXPECT_TRUE(fs::is_empty(scratch.work)) << "wrote into its working directory";
    }
}

// Every client id of the node is held by another process: vornc says so,
// with their count, and ends with no answer (2), where it said only that
// messaging could not start. The ids are held here by listening on their
// sockets, as a running client does.
TEST(ProgramHelp, ANodeWithEveryClientIdInUseIsNamedAsSuch)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string sockets = scratch.dir + "/n1";
    fs::create_directories(sockets);
    const std::string conf = scratch.dir + "/vorn-node.conf";
    std::ofstream(conf) << "node_id=1\nnode.1=unix:" << sockets << "\n";
    std::vector<int> held;
    for (int sid = 100; sid < 200; sid++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/sid%d.sock", sockets.c_str(), sid);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << addr.sun_path;
        ASSERT_EQ(listen(fd, 4), 0);
        held.push_back(fd);
    }
    setenv("VORN_NODE_CONF", conf.c_str(), 1);
    Outcome r = scratch.run({VORNC_BIN, "status"});
    unsetenv("VORN_NODE_CONF");
    for (int fd : held) {
        close(fd);
    }
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("all 100 client ids of node 1 (sids 100 to 199) are in use"), std::string::npos) << r.err;
}

}  // namespace
