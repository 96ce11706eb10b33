/*
 * Runs a cluster from one background process that starts the nodes, obeys commands sent over a
 * Unix socket and reaps what ends. launchSupervisor forks it and waits on a pipe for the one line
 * that Supervisor::run sends after setUp. run then polls the signal descriptor, the control socket
 * and the log sinks until a signal or "down" leads to shutdown. Clients talk to it through
 * sendControl, whose text ends up in Supervisor::handle. The pid files let killLeftoverNodes clean
 * up when a supervisor is gone.
 */
#include "tools/vorn_cluster/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/vorn_cluster/cluster_layout.h"
#include "tools/vorn_cluster/node_namespace.h"
#include "tools/vorn_cluster/node_sandbox.h"
#include "tools/vorn_cluster/node_upgrade_file.h"
#include "tools/vorn_cluster/nvram_standin.h"
#include "tools/vorn_cluster/tcp_network.h"
#include "tools/vorn_cluster/syslog_sink.h"

namespace vorncluster {
namespace {

// Bounds both the wait for a cluster to start and the wait for the answer to a command.
constexpr int kControlTimeoutMs = 30000;

// The monotonic clock keeps deadlines right when the wall clock is changed. 2 s and 5000000 ns
// give 2005.
u64 nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// nanosleep writes the time left back into ts, so after a signal just the rest is slept. 1500 ms
// becomes 1 s and 500000000 ns.
void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The attribute makes the compiler check the arguments against the format. Times are in UTC. In
// the supervisor standard error is the launcher log, and each line is flushed so that it is there
// even if the process is killed next.
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char *fmt, ...)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv {};
    gmtime_r(&ts.tv_sec, &tmv);
    char when[32];
    strftime(when, sizeof(when), "%H:%M:%S", &tmv);
    fprintf(stderr, "%s ", when);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

int connectControl(const std::string &path)
{
    sockaddr_un addr{};
    // The closing zero has to fit as well: with the 108 bytes Linux gives sun_path, a path of 107
    // characters is the longest.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // close may change errno, so the error of connect is kept for the caller.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Reads until the peer closes or limit bytes, waiting at most timeoutMs.
bool readAll(int fd, std::string *out, size_t limit, int timeoutMs, bool stopAtNewline)
{
    // One deadline covers the whole exchange, so a peer that sends a byte at a time cannot stretch
    // the wait.
    u64 deadline = nowMs() + static_cast<u64>(timeoutMs);
    char buf[4096];
    for (;;) {
        u64 now = nowMs();
        if (now >= deadline) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(deadline - now));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // End of stream is success even when a newline was asked for and none came; the caller
        // gets what was sent.
        if (n == 0) {
            return true;
        }
        out->append(buf, static_cast<size_t>(n));
        // The check follows the append, so out can end up to one buffer longer than limit. What
        // was read stays in out on failure too, and sendLine makes use of that.
        if (out->size() > limit) {
            return false;
        }
        if (stopAtNewline && out->find('\n') != std::string::npos) {
            return true;
        }
    }
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

struct SignalName {
    const char *name;
    int sig;
};

constexpr SignalName kSignals[] = {
    {"HUP", SIGHUP}, {"INT", SIGINT}, {"TERM", SIGTERM}, {"KILL", SIGKILL},
    {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

// The match is exact: "TERM" is found, while "term" and "SIGTERM" give -1.
int signalByName(const std::string &name)
{
    for (const SignalName &s : kSignals) {
        if (name == s.name) {
            return s.sig;
        }
    }
    return -1;
}

// RUNNING and PAUSED both mean a process that has not been reaped. STOPPED is the state before the
// first start, EXITED the one after an end.
enum class NodeState { STOPPED, RUNNING, PAUSED, EXITED };

// pid keeps its old number after the node has ended, so state must be checked before pid is used
// for a signal.
struct NodeSlot {
    pid_t pid = -1;
    NodeState state = NodeState::STOPPED;
    int status = 0;   // wait status of the last exit
    NodeNamespace mntNs; // the node's mount namespace, held while it runs
};

// Holds the state of one cluster inside the forked supervisor process. run is meant to be called
// once: it sets up, loops and shuts down. Commands, exits and log traffic are handled in turn by
// that loop, so the slots need no lock.
class Supervisor {
public:
    explicit Supervisor(const ClusterPlan &plan) : plan_(plan), slots_(plan.nodeCount) {}

    int run(int readyFd);

private:
    int setUp(std::string *err);
    int startSlot(u32 node, std::string *err);
    int startMonitor(std::string *err);
    void stopMonitor();
    int stopSlot(u32 node, std::string *err);
    void noteExit(pid_t pid, int status);
    void reapAll();
    void killStrays();
    void serveControl();
    std::string handle(const std::vector<std::string> &cmd);
    std::string statusText() const;
    int nodeArg(const std::vector<std::string> &cmd, u32 *node, std::string *err) const;
    void shutdown();

    ClusterPlan plan_;
    std::vector<NodeSlot> slots_;
    std::vector<std::unique_ptr<SyslogSink>> sinks_;
    int control_ = -1;
    int sigFd_ = -1;
    // Set by "down", SIGTERM or SIGINT. The loop looks at it between rounds, so the reply to
    // "down" is still sent.
    bool stopping_ = false;
    pid_t monitorPid_ = -1; // the stand-in monitor while it runs
    int monitorStatus_ = -1; // its wait status once it ended
};

int Supervisor::setUp(std::string *err)
{
    // Processes a node leaves behind (its children) come to us, not to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    // signalfd delivers signals that are blocked, and blocking them before the first fork means no
    // node's end is missed. SIGHUP is in the set but the loop does not act on it, so a hangup does
    // not end the cluster.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // A client that hangs up before its reply would otherwise kill the supervisor.
    signal(SIGPIPE, SIG_IGN);
    sigFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd_ < 0) {
        *err = std::string("signalfd: ") + strerror(errno);
        return -1;
    }
    for (u32 node = 0; node < plan_.nodeCount; ++node) {
        auto sink = std::make_unique<SyslogSink>();
        if (sink->open(nodeSyslogSocketPath(plan_.dir, node), nodeLogPath(plan_.dir, node), err) != 0) {
            return -1;
        }
        sinks_.push_back(std::move(sink));
    }
    std::string path = controlSocketPath(plan_.dir);
    // bind fails on a socket file that already exists, even when nobody listens on it any more.
    unlink(path.c_str());
    // Non-blocking, because serveControl accepts until no client is waiting and must then return
    // to the loop.
    control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (control_ < 0 || bind(control_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(control_, 16) != 0) {
        *err = "control socket " + path + ": " + strerror(errno);
        return -1;
    }
    chmod(path.c_str(), 0600);
    std::string pidErr;
    // killLeftoverNodes finds a supervisor through this file, so failing to write it ends the
    // start, unlike the pid files of nodes and monitor.
    if (writeFileAtomic(supervisorPidPath(plan_.dir), std::to_string(getpid()) + "\n", &pidErr) != 0) {
        *err = pidErr;
        return -1;
    }
    std::vector<NodeMount> all;
    for (u32 node = 0; node < plan_.nodeCount; ++node) {
        for (const NodeMount &m : nodeMounts(plan_.dir, node)) {
            all.push_back(m);
        }
    }
    if (ensureMountPoints(all, err) != 0) {
        return -1;
    }
    for (u32 node = 0; node < plan_.nodeCount; ++node) {
        if (mountNvramStandIn(plan_.dir, node, err) != 0) {
            return -1;
        }
    }
    // startNode opens the path of the node's network namespace, so with TCP the network has to
    // exist by now.
    if (plan_.tcp && createTcpNetwork(plan_, err) != 0) {
        return -1;
    }
    for (u32 node = 0; node < plan_.nodeCount; ++node) {
        if (startSlot(node, err) != 0) {
            return -1;
        }
    }
    return startMonitor(err);
}

// The stand-in monitor runs beside the nodes, not inside one: it stands for
// the cluster's monitor service, which outlives the loss of any one node. It
// speaks as sid 1 of the monitor node, from that node's configuration.
int Supervisor::startMonitor(std::string *err)
{
    if (plan_.monitor.empty()) {
        return 0;
    }
    unlink(monitorSocketPath(plan_.dir).c_str());
    std::vector<char *> argv;
    for (const std::string &a : plan_.monitor) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out = open(monitorLogPath(plan_.dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        *err = "cannot open " + monitorLogPath(plan_.dir) + ": " + strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close(out);
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
        }
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The blocked mask would pass through exec, and the SIGTERM from stopMonitor would then
        // have no effect.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // A group of its own lets stopMonitor reach the monitor's children with kill(-pid).
        setsid();
        unsetenv("VORN_NODE_CONF");
        // Over TCP the monitor speaks from the monitor node's address.
        std::string netErr;
        if (plan_.tcp && enterTcpNodeNetwork(plan_, plan_.monitorNode, &netErr) != 0) {
            fprintf(stderr, "vorn_cluster: monitor: %s\n", netErr.c_str());
            _exit(127);
        }
        // execv does not search PATH, so the first word must be a path, and a relative one would
        // start at "/". When it fails, status shows the monitor as exited:127.
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out);
    monitorPid_ = pid;
    monitorStatus_ = -1;
    std::string pidErr;
    // The monitor already runs, so a missing pid file is just logged; the supervisor itself goes
    // by monitorPid_.
    if (writeFileAtomic(plan_.dir + "/monitor.pid", std::to_string(pid) + "\n", &pidErr) != 0) {
        logLine("monitor: %s", pidErr.c_str());
    }
    logLine("monitor started, pid %d", static_cast<int>(pid));
    return 0;
}

// Asks with SIGTERM, and after 3 s kills the group and the process, repeating that every 10 s. It
// returns once the process is reaped or turns out not to be a child any more.
void Supervisor::stopMonitor()
{
    if (monitorPid_ <= 0) {
        return;
    }
    pid_t pid = monitorPid_;
    kill(pid, SIGTERM);
    u64 deadline = nowMs() + 3000;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            noteExit(pid, status);
            monitorPid_ = -1;
            return;
        }
        if (nowMs() > deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            deadline = nowMs() + 10000;
        }
        sleepMs(5);
    }
}

// Serves the first start and a restart. A live node is refused because overwriting slot.pid would
// lose track of it. The slot is changed after startNode has succeeded, so a failure leaves it as
// it was.
int Supervisor::startSlot(u32 node, std::string *err)
{
    NodeSlot &slot = slots_[node];
    if (slot.state == NodeState::RUNNING || slot.state == NodeState::PAUSED) {
        *err = "node " + std::to_string(node) + " is running";
        return -1;
    }
    // A dead server leaves its socket file behind; the new one binds afresh.
    unlink(serverSocketPath(plan_.dir, node, plan_.serverSid).c_str());
    if (installNodeUpgradeFile(plan_.dir, node, err) != 0) {
        return -1;
    }
    // The values follow the order of the fields in NodeLaunch, with hide filled in below. An empty
    // last value makes startNode create a network namespace for the node.
    NodeLaunch launch{nodeMounts(plan_.dir, node), plan_.program, nodeOutputPath(plan_.dir, node), {},
                      plan_.tcp ? tcpNodeNamespace(plan_.dir, node) : ""};
    for (u32 other = 0; other < plan_.nodeCount; ++other) {
        launch.hide.push_back(nvramDir(plan_.dir, other));
    }
    // Stand-ins of other clusters on this host too: a copy kept in this
    // node would outlive that cluster's "down".
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::stringstream text;
    text << mountinfo.rdbuf();
    for (const std::string &m : nvramStandInMounts(text.str())) {
        if (std::find(launch.hide.begin(), launch.hide.end(), m) == launch.hide.end()) {
            launch.hide.push_back(m);
        }
    }
    pid_t pid = startNode(launch, err);
    if (pid < 0) {
        return -1;
    }
    // A pid just proves that the fork worked. A child that fails while building its sandbox exits
    // with 127, and noteExit records that later.
    slot.pid = pid;
    slot.state = NodeState::RUNNING;
    slot.status = 0;
    slot.mntNs.hold(pid);
    std::string pidErr;
    // The file is for other processes, which read it with readNodePid; the supervisor uses
    // slot.pid, so a failure is logged and the node runs on.
    if (writeFileAtomic(nodePidPath(plan_.dir, node), std::to_string(pid) + "\n", &pidErr) != 0) {
        logLine("node %u: %s", node, pidErr.c_str());
    }
    logLine("node %u started, pid %d", node, static_cast<int>(pid));
    return 0;
}

// A node that is not running counts as stopped, so restart and shutdown can call this without
// looking first.
int Supervisor::stopSlot(u32 node, std::string *err)
{
    NodeSlot &slot = slots_[node];
    if (slot.state != NodeState::RUNNING && slot.state != NodeState::PAUSED) {
        return 0;
    }
    pid_t pid = slot.pid;
    // The group takes the node's children along. The second kill is for a child that has not
    // reached setsid yet and so leads no group. SIGKILL also ends a paused process, so no SIGCONT
    // is needed.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    slot.mntNs.killMembers();
    u64 deadline = nowMs() + 10000;
    for (;;) {
        int status = 0;
        // Waits here instead of leaving it to reapAll, because a restart needs the slot in EXITED
        // before startSlot looks at it.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            noteExit(pid, status);
            return 0;
        }
        // The process is no longer our child to wait for, so its real status is unknown and 0 is
        // noted.
        if (r < 0 && errno != EINTR) {
            noteExit(pid, 0);
            return 0;
        }
        // The slot keeps its state after giving up, so a later "kill" can try again.
        if (nowMs() > deadline) {
            *err = "node " + std::to_string(node) + " does not die";
            return -1;
        }
        sleepMs(5);
    }
}

// Records the end of a process, whether it was found by reapAll, stopSlot, stopMonitor or
// shutdown. A pid that is neither the monitor nor a live node belongs to a process inherited as
// subreaper; reaping it was enough, and nothing is recorded.
void Supervisor::noteExit(pid_t pid, int status)
{
    if (pid == monitorPid_) {
        monitorPid_ = -1;
        unlink((plan_.dir + "/monitor.pid").c_str());
        monitorStatus_ = status;
        logLine("monitor (pid %d) ended with wait status %d", static_cast<int>(pid), status);
        return;
    }
    for (u32 node = 0; node < slots_.size(); ++node) {
        NodeSlot &slot = slots_[node];
        // The state is compared too, because an ended slot still holds its old pid and the kernel
        // may have given that number to another process.
        if (slot.pid != pid || (slot.state != NodeState::RUNNING && slot.state != NodeState::PAUSED)) {
            continue;
        }
        slot.state = NodeState::EXITED;
        slot.status = status;
        unlink(nodePidPath(plan_.dir, node).c_str());
        if (WIFSIGNALED(status)) {
            logLine("node %u (pid %d) killed by signal %d", node, static_cast<int>(pid), WTERMSIG(status));
        } else {
            logLine("node %u (pid %d) exited with status %d", node, static_cast<int>(pid), WEXITSTATUS(status));
        }
        // The rest of the node goes with it: its group and anything else
        // still living in its namespace.
        kill(-pid, SIGKILL);
        slot.mntNs.killMembers();
        slot.mntNs.release();
        return;
    }
}

// Several SIGCHLD can merge into one, so this goes on until waitpid has no ended child left: 0
// means children still run, -1 that there are none.
void Supervisor::reapAll()
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        noteExit(pid, status);
    }
}

// Kills every remaining child, including processes a node left behind that
// came to us as the subreaper.
void Supervisor::killStrays()
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const pid_t self = getpid();
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Names such as "self" or "meminfo" are not numbers to their end and are skipped.
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold blanks and parentheses itself, so fields are read from the
        // last one: in "12 (a) b) S 7" the state is S and the parent 7. A process that ended
        // meanwhile yields no text and is skipped.
        size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    closedir(proc);
}

int Supervisor::nodeArg(const std::vector<std::string> &cmd, u32 *node, std::string *err) const
{
    if (cmd.size() < 2) {
        *err = "no node given";
        return -1;
    }
    char *end = nullptr;
    unsigned long n = strtoul(cmd[1].c_str(), &end, 10);
    // Nodes count from 0, so a cluster of 3 refuses "3"; the test of *end refuses "1x".
    if (cmd[1].empty() || *end != '\0' || n >= slots_.size()) {
        *err = "no node " + cmd[1] + " in this cluster";
        return -1;
    }
    *node = static_cast<u32>(n);
    return 0;
}

// Gives a line for each node, such as "node 0 running 4711" or "node 1 killed:9 0", where the pid
// is 0 unless the node is alive. A monitor line follows when the plan has one.
std::string Supervisor::statusText() const
{
    std::string out;
    for (u32 node = 0; node < slots_.size(); ++node) {
        const NodeSlot &s = slots_[node];
        std::string state;
        switch (s.state) {
        case NodeState::STOPPED: state = "stopped"; break;
        case NodeState::RUNNING: state = "running"; break;
        case NodeState::PAUSED: state = "paused"; break;
        case NodeState::EXITED:
            state = WIFSIGNALED(s.status) ? "killed:" + std::to_string(WTERMSIG(s.status))
                                          : "exited:" + std::to_string(WEXITSTATUS(s.status));
            break;
        }
        bool alive = s.state == NodeState::RUNNING || s.state == NodeState::PAUSED;
        out += "node " + std::to_string(node) + " " + state + " " + std::to_string(alive ? s.pid : 0) + "\n";
    }
    if (!plan_.monitor.empty()) {
        std::string state = monitorPid_ > 0 ? "running"
                            : WIFSIGNALED(monitorStatus_) ? "killed:" + std::to_string(WTERMSIG(monitorStatus_))
                                                           : "exited:" + std::to_string(WEXITSTATUS(monitorStatus_));
        out += "monitor " + state + " " + std::to_string(monitorPid_ > 0 ? monitorPid_ : 0) + "\n";
    }
    return out;
}

// The first line of a reply is "ok" or starts with "error: ", which sendLine relies on; further
// lines are text for the caller. "status" and "down" are settled before nodeArg because they name
// no node, while the other verbs need one.
std::string Supervisor::handle(const std::vector<std::string> &cmd)
{
    std::string err;
    if (cmd.empty()) {
        return "error: empty command\n";
    }
    const std::string &verb = cmd[0];
    if (verb == "status") {
        return "ok\n" + statusText();
    }
    if (verb == "down") {
        stopping_ = true;
        return "ok\n";
    }
    u32 node = 0;
    if (nodeArg(cmd, &node, &err) != 0) {
        return "error: " + err + "\n";
    }
    NodeSlot &slot = slots_[node];
    bool alive = slot.state == NodeState::RUNNING || slot.state == NodeState::PAUSED;
    if (verb == "kill") {
        if (!alive) {
            return "error: node " + cmd[1] + " is not running\n";
        }
        return stopSlot(node, &err) == 0 ? "ok\n" : "error: " + err + "\n";
    }
    if (verb == "restart") {
        // A node that still runs is killed first: said in the reply, since
        // a caller may have taken it for one that was down.
        std::string killed = alive ? "node " + cmd[1] + " was " +
                                         (slot.state == NodeState::PAUSED ? "paused" : "running") + " (pid " +
                                         std::to_string(slot.pid) + "): killed it before starting it again\n"
                                   : "";
        // A node that has already ended passes stopSlot at once, so restart also revives it. The
        // text in killed had to be made first, since stopSlot changes the state it describes.
        if (stopSlot(node, &err) != 0 || startSlot(node, &err) != 0) {
            return "error: " + err + "\n" + killed;
        }
        return "ok\n" + killed;
    }
    if (verb == "pause" || verb == "resume" || verb == "signal") {
        if (!alive) {
            return "error: node " + cmd[1] + " is not running\n";
        }
        // "signal" without a name gives -1, just as an unknown name does.
        int sig = verb == "pause" ? SIGSTOP : verb == "resume" ? SIGCONT : cmd.size() > 2 ? signalByName(cmd[2]) : -1;
        if (sig < 0) {
            return "error: unknown signal\n";
        }
        // The negative pid signals the whole group, so the node's children stop and continue with
        // it.
        if (kill(-slot.pid, sig) != 0) {
            return "error: " + std::string(strerror(errno)) + "\n";
        }
        // The state follows the signal and not the verb, so "signal 0 STOP" pauses node 0 just as
        // "pause 0" does. An end caused by a signal such as KILL is noted later by reapAll.
        if (sig == SIGSTOP) {
            slot.state = NodeState::PAUSED;
        } else if (sig == SIGCONT) {
            slot.state = NodeState::RUNNING;
        }
        logLine("node %u: %s", node, verb.c_str());
        return "ok\n";
    }
    return "error: unknown command " + verb + "\n";
}

// Serves the waiting clients one after the other on the loop's own thread, so a command never
// meets another one half done. It returns when accept4 finds nobody waiting.
void Supervisor::serveControl()
{
    for (;;) {
        int c = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        // Only a process of the same user may command the cluster.
        ucred cred{};
        socklen_t len = sizeof(cred);
        std::string reply;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            reply = "error: permission denied\n";
        } else {
            std::string line;
            // A client that connects and stays silent can hold up the loop for 5 s at the longest.
            if (!readAll(c, &line, 4096, 5000, true)) {
                reply = "error: no command received\n";
            } else {
                // If the client closed without a newline, find gives npos and the whole text is
                // the command.
                reply = handle(words(line.substr(0, line.find('\n'))));
            }
        }
        writeAllFd(c, reply);
        close(c);
    }
}

void Supervisor::shutdown()
{
    stopMonitor();
    for (u32 node = 0; node < slots_.size(); ++node) {
        std::string err;
        if (stopSlot(node, &err) != 0) {
            logLine("down: %s", err.c_str());
        }
    }
    u64 deadline = nowMs() + 10000;
    for (;;) {
        // Repeated in each pass, since killing a child can hand its own children over to us.
        // ECHILD then tells that none are left.
        killStrays();
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r < 0 && errno == ECHILD) {
            break;
        }
        if (r > 0) {
            noteExit(r, status);
            continue;
        }
        if (nowMs() > deadline) {
            logLine("down: children left that do not die");
            break;
        }
        sleepMs(10);
    }
    // The writers are gone by now, so a last drain picks up what they sent before they ended.
    for (auto &sink : sinks_) {
        sink->drain();
        sink->close();
    }
    if (plan_.tcp) {
        removeTcpNetwork(plan_);
    }
    for (u32 node = 0; node < slots_.size(); ++node) {
        unlink(nodePidPath(plan_.dir, node).c_str());
        std::string err;
        // The content is saved after the nodes were stopped, so that it does not change under the
        // copy.
        if (unmountNvramStandIn(plan_.dir, node, true, &err) != 0) {
            logLine("down: %s", err.c_str());
        }
    }
    unlink(controlSocketPath(plan_.dir).c_str());
    unlink(supervisorPidPath(plan_.dir).c_str());
    logLine("cluster down");
}

int Supervisor::run(int readyFd)
{
    std::string err;
    if (setUp(&err) != 0) {
        logLine("start failed: %s", err.c_str());
        // The error is sent before the cleanup. launchSupervisor then waits for this process to
        // exit, so its caller gets control back after shutdown is through.
        std::string msg = "error: " + err + "\n";
        writeAllFd(readyFd, msg);
        close(readyFd);
        shutdown();
        return 1;
    }
    writeAllFd(readyFd, "ok\n");
    close(readyFd);
    while (!stopping_) {
        // The order is fixed: signals at 0, control socket at 1, sinks from 2 on, which is why
        // sink i - 2 belongs to entry i below.
        std::vector<pollfd> fds;
        fds.push_back({sigFd_, POLLIN, 0});
        fds.push_back({control_, POLLIN, 0});
        for (auto &sink : sinks_) {
            fds.push_back({sink->fd(), POLLIN, 0});
        }
        // The timeout makes reapAll run about once a second even when nothing happens. After EINTR
        // the revents are still 0, so the round just reaps.
        int r = poll(fds.data(), fds.size(), 1000);
        if (r < 0 && errno != EINTR) {
            logLine("poll: %s", strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Reads until the descriptor is empty, or poll would return at once for signals that
            // are still queued.
            while (read(sigFd_, &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    stopping_ = true;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                sinks_[i - 2]->drain();
            }
        }
        // Reaping comes before the commands, so "status" and "kill" see nodes that have just ended
        // as ended.
        reapAll();
        if (fds[1].revents & POLLIN) {
            serveControl();
        }
    }
    shutdown();
    return 0;
}

// The numbers are gathered first and closed afterwards, because closing while readdir walks
// /proc/self/fd would change the directory being read. The descriptor of the walk itself is left
// to closedir.
void closeInheritedFds(int keep)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return;
    }
    std::vector<int> fds;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (*end == '\0' && fd > STDERR_FILENO && fd != keep && fd != dirfd(d)) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    closedir(d);
    for (int fd : fds) {
        close(fd);
    }
}

} // namespace

pid_t launchSupervisor(const ClusterPlan &plan, std::string *err)
{
    // If the supervisor dies without a word, its end of the pipe closes and the read below ends at
    // once instead of after 30 s. Close-on-exec keeps nodes from holding that end open.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    // Text still in the buffers would be copied by fork and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipeFds[0]);
        // A session of its own detaches the cluster from the caller's terminal, so an interrupt
        // typed there does not reach it.
        setsid();
        if (chdir("/") != 0) {
            _exit(1);
        }
        int log = open(launcherLogPath(plan.dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                       0644);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (log >= 0 && devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        // Descriptors the caller left open (its pipes, its terminal) must not
        // be held for the life of the cluster.
        closeInheritedFds(pipeFds[1]);
        Supervisor sup(plan);
        // The child must not return into the caller's code or run the exit handlers it copied.
        _exit(sup.run(pipeFds[1]));
    }
    close(pipeFds[1]);
    std::string answer;
    bool got = readAll(pipeFds[0], &answer, 4096, kControlTimeoutMs, true);
    close(pipeFds[0]);
    // rfind from position 0 tests just the beginning, so an "ok" later in a message does not
    // count. Of "error: no lo" and a newline, *err gets "no lo".
    if (!got || answer.rfind("ok", 0) != 0) {
        *err = answer.empty() ? "the supervisor did not start (see " + launcherLogPath(plan.dir) + ")"
                              : answer.substr(answer.find(' ') + 1);
        while (!err->empty() && err->back() == '\n') {
            err->pop_back();
        }
        // Without an answer the supervisor may hang, and the waitpid below would hang with it.
        // After an "error" answer it is left alone, because it is still cleaning up and ends by
        // itself.
        if (!got) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// Returns 0 for "ok", 1 when the other side refused, with its message in *err, and -1 when no
// exchange took place. The lines after the first go to reply in both of the first two cases.
int sendLine(const std::string &socketPath, const std::string &command, std::vector<std::string> *reply,
             std::string *err)
{
    int s = connectControl(socketPath);
    if (s < 0) {
        *err = "nobody answers on " + socketPath;
        return -1;
    }
    std::string text;
    if (!writeAllFd(s, command + "\n")) {
        close(s);
        *err = "cannot send to " + socketPath;
        return -1;
    }
    // The socket call, not the Supervisor method: it marks the end of the command while the answer
    // can still be read.
    shutdown(s, SHUT_WR);
    bool ok = readAll(s, &text, 1u << 20, kControlTimeoutMs, false);
    close(s);
    // A reply cut short by the time or size limit is still used for what arrived.
    if (!ok && text.empty()) {
        *err = "no answer on " + socketPath;
        return -1;
    }
    std::istringstream in(text);
    std::string first;
    std::getline(in, first);
    std::string line;
    while (std::getline(in, line)) {
        reply->push_back(line);
    }
    if (first == "ok") {
        return 0;
    }
    *err = first.rfind("error: ", 0) == 0 ? first.substr(7) : first;
    return 1;
}

// Just a failed exchange is reworded; on 1 the supervisor's own message stays in *err.
int sendControl(const std::string &dir, const std::string &command, std::vector<std::string> *reply,
                std::string *err)
{
    int rc = sendLine(controlSocketPath(dir), command, reply, err);
    if (rc < 0) {
        *err = "no running cluster in " + dir;
    }
    return rc;
}

// A missing file, text that is no number, and values of 0 or below give -1, since kill treats such
// numbers as groups. The pid may be stale, so it needs looksLikeNode before a signal.
pid_t readNodePid(const std::string &dir, u32 node)
{
    std::ifstream in(nodePidPath(dir, node));
    long pid = -1;
    if (!(in >> pid) || pid <= 0) {
        return -1;
    }
    return static_cast<pid_t>(pid);
}

namespace {

// A pid file may be stale and its pid reused by an unrelated process: only a
// process group leader in a mount namespace other than ours is taken for a
// node, and only a process running this very program for the supervisor.
bool looksLikeNode(pid_t pid)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::string ns = linkTarget(proc + "/ns/mnt");
    // An empty link target, as for a process that cannot be looked at, is refused. The group test
    // also ensures that kill(-pid) hits the group this process leads.
    return !ns.empty() && ns != linkTarget("/proc/self/ns/mnt") && getpgid(pid) == pid;
}

bool looksLikeSupervisor(pid_t pid)
{
    std::string exe = linkTarget("/proc/" + std::to_string(pid) + "/exe");
    return !exe.empty() && exe == linkTarget("/proc/self/exe");
}

} // namespace

// Returns how many nodes had their group killed, not counting monitor and supervisor. It does not
// wait for them to die, as they need not be children of the caller. Pid files are removed whether
// or not a process was found.
int killLeftoverNodes(const ClusterPlan &plan)
{
    int killed = 0;
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        pid_t pid = readNodePid(plan.dir, node);
        if (pid > 0 && looksLikeNode(pid) && kill(-pid, SIGKILL) == 0) {
            ++killed;
        }
        unlink(nodePidPath(plan.dir, node).c_str());
        std::string err;
        // The content is saved here too, so the next start finds it. A failure is printed and the
        // remaining nodes are still handled.
        if (unmountNvramStandIn(plan.dir, node, true, &err) != 0) {
            fprintf(stderr, "vorn_cluster: %s\n", err.c_str());
        }
    }
    // The monitor of a cluster whose supervisor is gone: only when the pid
    // still runs the monitor program the cluster was started with.
    std::ifstream monIn(plan.dir + "/monitor.pid");
    long mon = -1;
    // The exe link names the resolved path of the program, so this matches when monitor[0] is
    // written the same way; otherwise the process is left alone.
    if (!plan.monitor.empty() && monIn >> mon && mon > 0 &&
        linkTarget("/proc/" + std::to_string(mon) + "/exe") == plan.monitor[0]) {
        kill(static_cast<pid_t>(mon), SIGKILL);
    }
    unlink((plan.dir + "/monitor.pid").c_str());
    std::ifstream in(supervisorPidPath(plan.dir));
    long sup = -1;
    // The number in a stale file may by now be our own, and looksLikeSupervisor would accept it
    // because we run the same program.
    if (in >> sup && sup > 0 && sup != getpid() && looksLikeSupervisor(static_cast<pid_t>(sup))) {
        kill(static_cast<pid_t>(sup), SIGKILL);
    }
    unlink(supervisorPidPath(plan.dir).c_str());
    unlink(controlSocketPath(plan.dir).c_str());
    if (plan.tcp) {
        removeTcpNetwork(plan);
    }
    return killed;
}

} // namespace vorncluster
