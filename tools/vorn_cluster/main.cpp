// vorn_cluster: starts and drives a cluster of nodes on one machine, each node
// in its own mount and network namespace.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink_local.h"
#include "tools/vorn_cluster/cluster_args.h"
#include "tools/vorn_cluster/cluster_config.h"
#include "tools/vorn_cluster/cluster_layout.h"
#include "tools/vorn_cluster/cluster_status.h"
#include "tools/vorn_cluster/node_databases.h"
#include "tools/vorn_cluster/fault_command.h"
#include "tools/vorn_cluster/tcp_network.h"
#include "tools/vorn_cluster/node_sandbox.h"
#include "tools/vorn_cluster/supervisor.h"

using namespace vorncluster;

namespace {

const char kUsage[] =
    "usage: vorn_cluster [--dir DIR] COMMAND ...\n"
    "  up N [--master ID] [--monitor-node ID] [--sid SID] [--site NAME]   (N: 1 to 8)\n"
    "       [--set KEY=VALUE]... [--no-wait] [--timeout SEC]\n"
    "       [--no-monitor | --monitor PROGRAM] [--monitor-opt ARG]... [--wait-master]\n"
    "       [--tcp] [--program PROGRAM ARGS...]\n"
    "                         write the node configurations, start N nodes and the\n"
    "                         stand-in monitor (control socket DIR/monitor.sock);\n"
    "                         --tcp: each node gets an address of its own (10.91.0.N+1)\n"
    "                         on a bridge and nodes, monitor and clients speak TCP;\n"
    "                         --master ID: the node the monitor elects master first and\n"
    "                         runs on (--monitor-node names the same node; node 0 when\n"
    "                         neither is given)\n"
    "  down                   stop every node; nothing stays running or mounted\n"
    "  status                 per node: process and pid, then what the monitor last\n"
    "                         heard: role, server state, epoch, alive or lost\n"
    "  kill NODE | restart NODE | pause NODE | resume NODE\n"
    "                         restart starts the node again; a node that still runs\n"
    "                         (the master too) is killed first, and restart says so\n"
    "  fault set RULE... | fault add RULE... | fault clear | fault show\n"
    "                         change the transport fault rules of every node; without\n"
    "                         a \"seed N\" rule each process draws its own seed, with\n"
    "                         one every run makes the same decisions\n"
    "  logs NODE [--output]   the node's syslog lines (--output: its stdout/stderr)\n"
    "  exec NODE COMMAND...   run a command inside the node's namespaces\n"
    "  monitor COMMAND...     send a command to the stand-in monitor (monitor --help\n"
    "                         says what each does): status |\n"
    "                         writemode back|through | backup | stop [N|all] | start [N|all] |\n"
    "                         op OPCODE [N|all] | upgrade start [N|all] |\n"
    "                         upgrade status S [MODE [WORD]] | upgrade finish\n"
    "  fsfault NODE DEVICE [--port P]\n"
    "                         report a file-system fault on DEVICE (e.g. md200) to the\n"
    "                         node's file-system event listener (port 603 by default)\n"
    "--wait-master waits until the monitor has configured a master whose heartbeat reports it\n"
    "serving; it is the default when the nodes run vorn_server (no --program) with the monitor.\n"
    "--dir DIR names the cluster; it may stand before or after the command (not among the\n"
    "words of exec's command or up's --program). The cluster directory defaults to\n"
    "/tmp/vorn_cluster.\n";

// Prints the reason and gives the exit status, so that a command can end with return fail(...).
// Status 1 is kept apart from the 2 of an unknown option.
int fail(const std::string &msg)
{
    std::cerr << "vorn_cluster: " << msg << "\n";
    return 1;
}

// An option the launcher does not know: named, then the usage; status 2.
int refuseOption(const std::string &word)
{
    std::cerr << "vorn_cluster: unknown option " << word << "\n" << kUsage;
    return 2;
}

// Accepts decimal digits only: no sign, space or 0x. The nine-digit limit comes before the
// conversion, so the largest value, 999999999, fits a u32 and nothing can overflow; 010 reads as
// 10. *out is written only on success, so a caller's default survives a refusal.
bool parseNumber(const std::string &text, u32 maxValue, u32 *out)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v > maxValue) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// Joins a relative path to the current directory as plain text: the path need not exist, and .. or
// links stay as written. If the current directory cannot be read, the path comes back unchanged.
std::string absolutePath(const std::string &path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// The node's own copies hide these paths inside a node, so a cluster directory
// below one of them would vanish from the nodes' view.
std::string checkDirPlacement(const std::string &dir)
{
    for (const char *hidden : {"/ORX", "/startup_disk", "/etc/zul", "/dev/shm", "/dev/log"}) {
        std::string h(hidden);
        // The added slash keeps the match to whole path parts: /ORX and /ORX/c are refused, /ORX2
        // is not.
        if (dir == h || dir.rfind(h + "/", 0) == 0) {
            return "the cluster directory may not lie under " + h;
        }
    }
    return "";
}

// Directory of the running binary, taken from the kernel's link and not from argv[0], so it does
// not depend on how the tool was called. Empty when the link cannot be read.
std::string selfDir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return "";
    }
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

// The stand-in monitor of this build tree, or "".
std::string defaultMonitor()
{
    // With the tool in B/tools/vorn_cluster this names B/tools/vorn_monitor/vorn_monitor. realpath
    // fails for a missing file, and access also rejects one that may not be executed.
    std::string candidate = selfDir() + "/../vorn_monitor/vorn_monitor";
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) != nullptr && access(real, X_OK) == 0) {
        return real;
    }
    return "";
}

// The program nodes run when none is given: the server of this build tree.
std::string defaultProgram()
{
    std::string candidate = selfDir() + "/../../server/vorn_server";
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) != nullptr && access(real, X_OK) == 0) {
        return real;
    }
    return "";
}

int loadCluster(const std::string &dir, ClusterPlan *plan)
{
    std::string err;
    if (loadState(dir, plan, &err) != 0) {
        std::cerr << "vorn_cluster: " << err << "\n";
        return -1;
    }
    return 0;
}

// Reads args[i] as a node id; the callers here pass 1, since args[0] is the command. The bound
// comes from the loaded plan, so loadCluster has to succeed first; the callers' || keeps that
// order and prints one message at most. With three nodes, 0 to 2 pass.
int nodeOf(const std::vector<std::string> &args, size_t i, const ClusterPlan &plan, u32 *node)
{
    if (i >= args.size() || !parseNumber(args[i], plan.nodeCount - 1, node)) {
        std::cerr << "vorn_cluster: give a node id from 0 to " << plan.nodeCount - 1 << "\n";
        return -1;
    }
    return 0;
}

void printStatus(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) {
        std::cout << l << "\n";
    }
}

// Whether a node's server listens: its socket file, or over TCP its port in
// the node's namespace (the pid from the node's status line).
bool serverListening(const ClusterPlan &plan, u32 node, const std::vector<std::string> &status)
{
    if (!plan.tcp) {
        struct stat st {};
        return stat(serverSocketPath(plan.dir, node, plan.serverSid).c_str(), &st) == 0;
    }
    std::string prefix = "node " + std::to_string(node) + " running ";
    for (const std::string &line : status) {
        if (line.rfind(prefix, 0) == 0) {
            // The number starts right after the prefix: in "node 2 running 103" atol reads 103.
            // Text that is no number gives 0 and counts as not listening.
            pid_t pid = static_cast<pid_t>(atol(line.c_str() + prefix.size()));
            return pid > 0 && tcpPortListening(pid, static_cast<u16>(kTcpBasePort + plan.serverSid));
        }
    }
    return false;
}

// Waits until every node's server listens, or one of them has ended.
int waitReady(const ClusterPlan &plan, u32 timeoutSec)
{
    // Twenty polls a second, one every 50 ms. The loop includes t == tries, so a timeout of 0
    // still looks once and 30 gives up to 601 looks. Time spent in the calls themselves comes on
    // top.
    const u64 tries = static_cast<u64>(timeoutSec) * 20;
    for (u64 t = 0; t <= tries; ++t) {
        std::vector<std::string> status;
        std::string err;
        if (sendControl(plan.dir, "status", &status, &err) != 0) {
            return fail(err);
        }
        u32 ready = 0;
        for (u32 node = 0; node < plan.nodeCount; ++node) {
            std::string prefix = "node " + std::to_string(node) + " ";
            for (const std::string &line : status) {
                // A node line in a state other than running ends the wait at once; with killed:9,
                // further polling would only use up the timeout. The trailing space in the prefix
                // keeps the id whole.
                if (line.rfind(prefix, 0) == 0 && line.find(" running ") == std::string::npos) {
                    return fail("node " + std::to_string(node) + " is not running (" + line + "); see " +
                                nodeOutputPath(plan.dir, node));
                }
            }
            if (serverListening(plan, node, status)) {
                ++ready;
            }
        }
        if (ready == plan.nodeCount) {
            printStatus(status);
            return 0;
        }
        usleep(50000);
    }
    return fail("nodes did not start listening within " + std::to_string(timeoutSec) +
                " s (the cluster stays up for inspection; run down to end it)");
}

// Waits until the monitor has configured a master whose heartbeat reports it
// serving as master.
int waitMaster(const ClusterPlan &plan, u32 timeoutSec)
{
    if (plan.monitor.empty()) {
        return fail("--wait-master needs the stand-in monitor");
    }
    // The latest cluster line heard, kept across rounds so that the timeout message can show how
    // far the monitor got; it stays empty if no answer held one.
    std::string last;
    // Ten looks a second. An unanswered request is simply tried again here, whereas waitReady
    // gives up as soon as its request to the supervisor fails.
    for (u64 t = 0; t <= static_cast<u64>(timeoutSec) * 10; ++t) {
        std::vector<std::string> lines;
        std::string err;
        if (sendLine(monitorSocketPath(plan.dir), "status", &lines, &err) == 0) {
            for (const std::string &l : lines) {
                if (l.rfind("cluster ", 0) == 0) {
                    last = l;
                }
            }
            int master = servingMaster(lines);
            if (master >= 0) {
                std::cout << "master " << master << " serves\n";
                return 0;
            }
        }
        usleep(100000);
    }
    return fail("no master serves within " + std::to_string(timeoutSec) + " s (monitor: " + last + ")");
}

// up's options that take a value.
const std::string kUpValueOptions[] = {"--master",  "--monitor-node", "--sid",         "--timeout",
                                       "--site",    "--monitor",      "--monitor-opt", "--set"};

// Runs in a fixed order: read the options, settle the programs and the plan, check that no cluster
// is up here, then write the files, start the supervisor and wait. A bad option or a missing
// program is found before killLeftoverNodes and writeClusterFiles, so it leaves an existing
// cluster directory and its processes as they were.
int cmdUp(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    plan.dir = dir;
    bool wait = true;
    bool monitor = true;
    bool waitForMaster = false;
    std::string monitorProgram;
    std::vector<std::string> monitorOpts;
    u32 timeout = 30;
    // Left unset, not 0, when the option is missing, since node 0 is a valid choice and
    // masterAndMonitorNode gets both options to settle together.
    std::optional<u32> master;
    std::optional<u32> monitorNode;
    size_t i = 1;
    if (i >= args.size() || !parseNumber(args[i], kMaxNodes, &plan.nodeCount) || plan.nodeCount == 0) {
        return fail("up needs a node count from 1 to " + std::to_string(kMaxNodes) + " (node ids are 0 to " +
                    std::to_string(kMaxNodes - 1) + ")");
    }
    for (++i; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool hasValue = i + 1 < args.size();
        // The rest of the line belongs to the program, even words that look like options of up, so
        // up's own options have to stand before it.
        if (a == "--program") {
            plan.program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (a == "--no-wait") {
            wait = false;
            continue;
        }
        if (a == "--no-monitor") {
            monitor = false;
            continue;
        }
        if (a == "--wait-master") {
            waitForMaster = true;
            continue;
        }
        if (a == "--tcp") {
            plan.tcp = true;
            continue;
        }
        // Tested before the value check, so that an unknown last word is named as unknown and not
        // as lacking a value. An option handled in the chain below has to be listed in
        // kUpValueOptions too, or it is refused here.
        if (!std::count(std::begin(kUpValueOptions), std::end(kUpValueOptions), a)) {
            return refuseOption(a);
        }
        if (!hasValue) {
            return fail("option " + a + " needs a value");
        }
        // Steps onto the value, so the loop's own ++i moves past it. The value is taken as it is,
        // even if it begins with a dash.
        const std::string &v = args[++i];
        bool ok = true;
        u32 node = 0;
        if (a == "--master" || a == "--monitor-node") {
            ok = parseNumber(v, kMaxNodes - 1, &node);
            (a == "--master" ? master : monitorNode) = node;
        } else if (a == "--sid") {
            ok = parseNumber(v, 199, &plan.serverSid);
        } else if (a == "--timeout") {
            ok = parseNumber(v, 3600, &timeout);
        } else if (a == "--site") {
            plan.site = v;
        } else if (a == "--monitor") {
            monitorProgram = v;
        } else if (a == "--monitor-opt") {
            monitorOpts.push_back(v);
        } else if (a == "--set") {
            // Splits at the first equals sign: A=b=c gives key A and value b=c. A= is accepted
            // with an empty value, =b is refused for its empty key.
            size_t eq = v.find('=');
            ok = eq != std::string::npos && eq > 0;
            if (ok) {
                plan.extra.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            }
        }
        if (!ok) {
            return fail("bad value for " + a + ": " + v);
        }
    }
    std::string why = masterAndMonitorNode(master, monitorNode, monitor, &plan.master, &plan.monitorNode);
    if (!why.empty()) {
        return fail(why);
    }
    if (plan.program.empty()) {
        // The cluster of the real server: "up" returns once a master serves,
        // unless the caller asked not to wait at all.
        waitForMaster = waitForMaster || monitor;
        std::string server = defaultProgram();
        if (server.empty()) {
            return fail("no --program given and no vorn_server found next to this build");
        }
        // A program with a slash is made absolute while the caller's directory still applies, and
        // a missing one is reported now. A bare name is left as typed.
        plan.program.push_back(server);
    } else if (plan.program[0].find('/') != std::string::npos) {
        char real[PATH_MAX];
        if (realpath(plan.program[0].c_str(), real) == nullptr) {
            return fail("program " + plan.program[0] + ": " + strerror(errno));
        }
        plan.program[0] = real;
    }
    // With --no-monitor, plan.monitor stays empty, which status, restart and waitMaster take as a
    // cluster without a monitor; --monitor and --monitor-opt then have no effect.
    if (monitor) {
        if (monitorProgram.empty()) {
            monitorProgram = defaultMonitor();
        } else {
            char real[PATH_MAX];
            if (realpath(monitorProgram.c_str(), real) == nullptr) {
                return fail("monitor " + monitorProgram + ": " + strerror(errno));
            }
            monitorProgram = real;
        }
        // Without a monitor in this build the nodes simply run unmanaged.
        if (!monitorProgram.empty()) {
            plan.monitor = {monitorProgram, "--config", nodeConfPath(dir, plan.monitorNode), "--control",
                            monitorSocketPath(dir), "--dirty-file", dirtyFlagsPath(dir),
                            "--state-file", monitorStatePath(dir),
                            // Every node is started at once here, so the first election
                            // waits for all of them: a node whose sanitizer start is slow
                            // on a loaded machine still takes its place in id order.
                            // A node that never comes costs this wait once.
                            "--settle-ms", "10000"};
            plan.monitor.insert(plan.monitor.end(), monitorOpts.begin(), monitorOpts.end());
        }
    }
    if (!namespacesAvailable(&why)) {
        return fail(why);
    }
    std::vector<std::string> ignored;
    std::string err;
    // A result of 0 or more means a supervisor answered, even if with an error; cmdDown reads the
    // result the same way. This is asked before any file is written, so a live cluster keeps its
    // files.
    if (sendControl(dir, "status", &ignored, &err) >= 0) {
        return fail("a cluster is already up in " + dir + " (run down first)");
    }
    // State without a supervisor can mean nodes left running by an earlier cluster. They are
    // killed by the old plan, whose node count may differ from the new one. When no state can be
    // loaded, this step is skipped and up goes on.
    ClusterPlan old;
    if (loadState(dir, &old, &err) == 0) {
        killLeftoverNodes(old);
    }
    std::vector<std::string> notes;
    if (writeClusterFiles(plan, &err, &notes) != 0) {
        return fail(err);
    }
    printStatus(notes);
    if (launchSupervisor(plan, &err) < 0) {
        return fail(err);
    }
    // --no-wait wins over --wait-master. The status is shown only if the supervisor already
    // answers; if not, up still returns 0, since the launch itself succeeded.
    if (!wait) {
        std::vector<std::string> status;
        if (sendControl(dir, "status", &status, &err) == 0) {
            printStatus(status);
        }
        return 0;
    }
    // Each wait gets the full timeout, so with 30 s up can take about a minute before it fails. On
    // a failure nothing is stopped here.
    int rc = waitReady(plan, timeout);
    if (rc == 0 && waitForMaster) {
        rc = waitMaster(plan, timeout);
    }
    return rc;
}

int cmdMonitor(const std::string &dir, const std::vector<std::string> &args)
{
    // Checked here, so that a mistyped command is named (and the list shown)
    // whether or not a monitor runs.
    std::string bad = checkMonitorCommand(args);
    if (!bad.empty()) {
        return fail(bad);
    }
    // Joins the words after the command with single spaces: "monitor writemode back" is sent as
    // "writemode back".
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) {
            line.push_back(' ');
        }
        line += args[i];
    }
    std::vector<std::string> reply;
    std::string err;
    int rc = sendLine(monitorSocketPath(dir), line, &reply, &err);
    printStatus(reply);
    if (rc != 0) {
        return fail(err);
    }
    return 0;
}

int cmdDown(const std::string &dir)
{
    ClusterPlan plan;
    if (loadCluster(dir, &plan) != 0) {
        return 1;
    }
    std::vector<std::string> reply;
    std::string err;
    // The result has three meanings: below 0 no supervisor answers and the nodes are killed from
    // here, above 0 it answered with an error, and 0 means it took the request and the wait below
    // follows.
    int rc = sendControl(dir, "down", &reply, &err);
    if (rc < 0) {
        // Without a supervisor, the saved plan is what is left to find the nodes by. This counts
        // as success even if the count is 0.
        int killed = killLeftoverNodes(plan);
        std::cout << "no supervisor; killed " << killed << " leftover node(s)\n";
        return 0;
    }
    if (rc > 0) {
        return fail(err);
    }
    // The supervisor removes its socket as its last act; wait for that.
    for (int t = 0; t < 400; ++t) {
        // 400 looks 50 ms apart allow about 20 s. A stat that fails is taken as the socket being
        // gone.
        struct stat st {};
        if (stat(controlSocketPath(dir).c_str(), &st) != 0) {
            std::cout << "down\n";
            return 0;
        }
        usleep(50000);
    }
    return fail("the supervisor did not finish shutting down");
}

int cmdNodeCommand(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    u32 node = 0;
    if (loadCluster(dir, &plan) != 0 || nodeOf(args, 1, plan, &node) != 0) {
        return 1;
    }
    // Whether the node about to be restarted is the master, asked before the
    // restart changes it.
    int master = -1;
    // master stays -1 for the other verbs, without a monitor, or when it does not answer. Node ids
    // start at 0, so -1 matches none and the election note is left out.
    std::vector<std::string> monitor;
    std::string ignored;
    if (args[0] == "restart" && !plan.monitor.empty() &&
        sendLine(monitorSocketPath(dir), "status", &monitor, &ignored) == 0) {
        master = monitorMaster(monitor);
    }
    std::vector<std::string> reply;
    std::string err;
    int rc = sendControl(dir, args[0] + " " + std::to_string(node), &reply, &err);
    // The supervisor's reply says when a node that still ran was killed.
    for (const std::string &line : reply) {
        std::cout << args[0] << ": " << line
                  << (master == static_cast<int>(node) ? "; it was the master: the monitor elects a master again"
                                                       : "")
                  << "\n";
    }
    if (rc != 0) {
        return fail(err);
    }
    return 0;
}

int cmdStatus(const std::string &dir)
{
    ClusterPlan plan;
    if (loadCluster(dir, &plan) != 0) {
        return 1;
    }
    std::vector<std::string> reply;
    std::string err;
    if (sendControl(dir, "status", &reply, &err) != 0) {
        return fail(err);
    }
    std::vector<std::string> monitor;
    // Holds for a cluster started without a monitor. Otherwise sendLine gets this string for its
    // error, so the reason printed can be that of the failed request.
    std::string monitorWhy = "no stand-in monitor in this cluster";
    bool monitorAnswered = false;
    if (!plan.monitor.empty()) {
        monitorAnswered = sendLine(monitorSocketPath(dir), "status", &monitor, &monitorWhy) == 0;
    }
    std::vector<u32> nodes;
    for (u32 n = 0; n < plan.nodeCount; n++) {
        nodes.push_back(n);
    }
    // Null, not an empty list, tells clusterStatusLines that nobody answered; an empty list would
    // be an answer that names no node.
    const std::vector<std::string> *heard = monitorAnswered ? &monitor : nullptr;
    int master = monitorAnswered ? monitorMaster(monitor) : -1;
    NodeReports reports = askNodes(nodesToAsk(reply, heard));
    // Built from the inside out: the joined lines first, then the database fields, then the nodes'
    // own states. One call of askNodes supplies both additions, so they describe the same reports.
    printStatus(withOwnStates(withDatabaseFields(clusterStatusLines(reply, heard, monitorWhy),
                                                 databaseFields(reports, nodes, master)),
                              reports));
    return 0;
}

int cmdLogs(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    u32 node = 0;
    if (loadCluster(dir, &plan) != 0 || nodeOf(args, 1, plan, &node) != 0) {
        return 1;
    }
    bool output = args.size() > 2 && args[2] == "--output";
    std::string path = output ? nodeOutputPath(dir, node) : nodeLogPath(dir, node);
    std::ifstream in(path);
    if (!in) {
        return fail("no log yet at " + path);
    }
    std::cout << in.rdbuf();
    return 0;
}

int cmdExec(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    u32 node = 0;
    if (loadCluster(dir, &plan) != 0 || nodeOf(args, 1, plan, &node) != 0) {
        return 1;
    }
    if (args.size() < 3) {
        return fail("exec needs a command");
    }
    pid_t pid = readNodePid(dir, node);
    if (pid <= 0) {
        return fail("node " + std::to_string(node) + " is not running");
    }
    // The command runs in the node's "/": a program named by a path relative
    // to the caller's directory is found there first (a bare name is looked
    // up on PATH as a shell would).
    std::vector<std::string> command(args.begin() + 2, args.end());
    if (command[0].find('/') != std::string::npos) {
        command[0] = absolutePath(command[0]);
    }
    std::string err;
    int rc = execInNode(pid, command, &err);
    // Below 0 the command could not be run and err says why; other results are passed on as the
    // launcher's exit status.
    if (rc < 0) {
        return fail(err);
    }
    return rc;
}

// Makes one text for the whole cluster, then has applyFaultRules write it and ask the running
// processes to reload. set, add and clear differ only in how the text is made, and show just
// prints the file.
int cmdFault(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    if (loadCluster(dir, &plan) != 0) {
        return 1;
    }
    if (args.size() < 2) {
        return fail("fault needs set, add, clear or show");
    }
    const std::string &verb = args[1];
    std::vector<std::string> rules(args.begin() + 2, args.end());
    std::string err;
    if (verb == "show") {
        std::ifstream in(faultRulesPath(dir));
        std::cout << in.rdbuf();
        return 0;
    }
    std::string text;
    if (verb == "set" || verb == "add") {
        if (rules.empty()) {
            return fail("fault " + verb + " needs at least one rule");
        }
        if (faultRulesText(plan, rules, verb == "add", &text, &err) != 0) {
            return fail(err);
        }
    } else if (verb != "clear") {
        return fail("unknown fault command " + verb);
    }
    std::vector<u32> running;
    std::vector<std::string> status;
    // A supervisor that does not answer is no error here: running stays empty, the file can still
    // be written, and no node is asked to reload.
    if (sendControl(dir, "status", &status, &err) == 0) {
        for (u32 node = 0; node < plan.nodeCount; ++node) {
            std::string prefix = "node " + std::to_string(node) + " running ";
            for (const std::string &line : status) {
                if (line.rfind(prefix, 0) == 0) {
                    running.push_back(node);
                }
            }
        }
    }
    bool monitorRunning = false;
    for (const std::string &line : status) {
        monitorRunning = monitorRunning || line.rfind("monitor running ", 0) == 0;
    }
    if (applyFaultRules(plan, text, running, monitorRunning, &err) != 0) {
        return fail(err);
    }
    return 0;
}

// The server's file-system listener port.
constexpr u32 kFsEventPort = 603;

// The device fault goes straight to the socket of the node's listener; the supervisor is not
// asked. The saved plan serves only to check the node id.
int cmdFsFault(const std::string &dir, const std::vector<std::string> &args)
{
    ClusterPlan plan;
    u32 node = 0;
    if (loadCluster(dir, &plan) != 0 || nodeOf(args, 1, plan, &node) != 0) {
        return 1;
    }
    if (args.size() != 3 && !(args.size() == 5 && args[3] == "--port")) {
        return fail("fsfault needs a node and a device name, then optionally --port P");
    }
    u32 port = kFsEventPort;
    // Port 0 passes parseNumber and is refused here. args[4] exists only in the five-word form,
    // which the && checks first.
    if (args.size() == 5 && (!parseNumber(args[4], 0x7fffffff, &port) || port == 0)) {
        return fail("bad port " + args[4]);
    }
    std::string msg = vorn::netlinklocal::faultMessage(args[2]);
    if (msg.empty()) {
        return fail("a device name has 1 to 51 characters");
    }
    std::string path = nodeFsEventSourcePath(dir, node, static_cast<int>(port));
    if (vorn::netlinklocal::sendToSource(path, msg) != 0) {
        return fail("no file-system event listener at " + path + ": " + strerror(errno));
    }
    std::cout << "file-system fault on " << args[2] << " sent to node " << node << "\n";
    return 0;
}

} // namespace

// Settles the directory and the words first, then hands over to one command, whose return value is
// the exit status. The checks before the dispatch need no running cluster, so wrong words are
// reported before anything is contacted or changed.
int main(int argc, char **argv)
{
    // Writing to a socket whose other end has closed then fails with EPIPE, which can be reported,
    // instead of ending the launcher by signal.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    std::string given;
    std::string bad = takeDirOption(std::vector<std::string>(argv + 1, argv + argc), &given, &args);
    if (!bad.empty()) {
        return fail(bad);
    }
    // A relative directory is made absolute, since paths built from it are handed to other
    // processes, for example in the monitor's arguments.
    std::string dir = given.empty() ? std::string(kDefaultClusterDir) : absolutePath(given);
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    // Both cases print the usage, but a missing command is an error with status 1, while help that
    // was asked for returns 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 1 : 0;
    }
    if (asksMonitorHelp(args)) {
        std::cout << kMonitorUsage;
        return 0;
    }
    if (std::string word = unknownOptionWord(args); !word.empty()) {
        return refuseOption(word);
    }
    bad = checkCommandWords(args);
    if (!bad.empty()) {
        return fail(bad);
    }
    std::string placement = checkDirPlacement(dir);
    if (!placement.empty()) {
        return fail(placement);
    }
    const std::string &cmd = args[0];
    if (cmd == "up") {
        return cmdUp(dir, args);
    }
    if (cmd == "down") {
        return cmdDown(dir);
    }
    if (cmd == "status") {
        return cmdStatus(dir);
    }
    if (cmd == "kill" || cmd == "restart" || cmd == "pause" || cmd == "resume") {
        return cmdNodeCommand(dir, args);
    }
    if (cmd == "logs") {
        return cmdLogs(dir, args);
    }
    if (cmd == "exec") {
        return cmdExec(dir, args);
    }
    if (cmd == "fault") {
        return cmdFault(dir, args);
    }
    if (cmd == "monitor") {
        return cmdMonitor(dir, args);
    }
    if (cmd == "fsfault") {
        return cmdFsFault(dir, args);
    }
    return fail("unknown command " + cmd + "\n" + kUsage);
}
