/*
 * Starts commands as child processes with their standard output on a pipe, and builds on that to
 * drive a cluster launcher against a temporary directory. spawn() and waitStatus() serve both
 * run(), which collects a whole output at once, and Background, which hands out lines while its
 * child lives. LauncherDir puts its directory into the launcher's command line; its waiting
 * methods ask the launcher again or reread log files until the parsed text meets a condition or
 * the time is up. Some of those record a test failure on time-out, others only return it. The
 * directory lives from constructor to destructor, so a LauncherDir must outlast whatever uses its
 * cluster.
 */
#include "tests/cluster/cluster_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace clustertest {
namespace {

// Returns the child's pid and leaves the read end of its output in *outFd, which the caller must
// close; on failure it returns -1 and *outFd is untouched. A program that cannot be executed is
// not a failure here: the child exits with 127, which shows up as its exit status.
int spawn(const std::vector<std::string> &argv, int *outFd)
{
    int pipeFds[2];
    // Close-on-exec matters because two threads may spawn at once (see upTwoServing): a write end
    // inherited by an unrelated child would keep this reader from seeing end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    // The pointers borrow from argv's strings, which stay alive through the call; execv needs the
    // null entry at the end.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The duplicate on standard output does not carry the close-on-exec flag, so it survives
        // execv while both original pipe ends close.
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to drop its write end, or read() would never report end of file after the
    // child exits.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    *outFd = pipeFds[0];
    return pid;
}

// Reaps the child and folds both kinds of ending into one number: the exit code, or 128 plus the
// signal, so a child ended by SIGKILL (9) gives 137. Interrupted waits are repeated.
int waitStatus(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// The output is drained before the child is waited for; the other way round, a child that fills
// the pipe would block while its parent waits for it to exit. When spawn() fails, the result keeps
// its default status of -1.
RunResult run(const std::vector<std::string> &argv)
{
    RunResult r;
    int fd = -1;
    int pid = spawn(argv, &fd);
    if (pid < 0) {
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    r.status = waitStatus(pid);
    return r;
}

// If the spawn fails, pid_ and fd_ stay -1, and the other methods treat that as no child and no
// output.
Background::Background(const std::vector<std::string> &argv) { pid_ = spawn(argv, &fd_); }

Background::~Background()
{
    // finish() sets pid_ to -1 once it has reaped the child, so a pid the system may have reused
    // is not signalled here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitStatus(pid_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Text read past the returned line stays in buffered_ for the next call. An unterminated last
// piece is not returned as a line; it is kept for finish(). An empty output line also comes back
// as "", so callers cannot tell it from a time-out.
std::string Background::readLine(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0) {
            return "";
        }
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the remaining time is worked
        // out afresh; interruptions therefore do not extend the deadline.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0) {
            return "";
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// Begins with what readLine() had buffered, so no output is lost between the two. It blocks until
// the child closes its output, with no time limit. The descriptor stays open until the destructor.
RunResult Background::finish()
{
    RunResult r;
    r.out = buffered_;
    buffered_.clear();
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        r.out.append(buf, static_cast<size_t>(n));
    }
    if (pid_ > 0) {
        r.status = waitStatus(pid_);
        pid_ = -1;
    }
    return r;
}

// With prefix "sum", the line "sum sent 5 lost 0" gives sent=5 and lost=0. The space added to the
// prefix keeps "summary ..." from matching, and a last key without a value is dropped.
std::map<std::string, std::string> fields(const std::string &out, const std::string &prefix)
{
    std::map<std::string, std::string> f;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix + " ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(prefix.size() + 1));
        std::string key, value;
        while (words >> key >> value) {
            f[key] = value;
        }
        break;
    }
    return f;
}

std::map<std::string, std::string> nodeStatusFields(const std::string &out, int node)
{
    std::map<std::string, std::string> f;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The space after the number keeps node 1 from matching a line for node 10.
        if (line.rfind("node " + std::to_string(node) + " ", 0) != 0) {
            continue;
        }
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            // Splits at the first '=', so a value may itself contain one. Words without '=' are
            // passed over, and a repeated key keeps its last value.
            size_t eq = w.find('=');
            if (eq != std::string::npos) {
                f[w.substr(0, eq)] = w.substr(eq + 1);
            }
        }
    }
    return f;
}

LauncherDir::LauncherDir(const std::string &launcher, const std::string &prefix) : launcher_(launcher)
{
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy. On failure
    // dir_ stays empty, which is what vc() and the destructor test for.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        dir_ = buf.data();
        claimClusterDir(dir_);
        watchClusterDir(dir_, launcher_);
    } else {
        ADD_FAILURE() << "no cluster directory " << tmpl << ": " << strerror(errno);
    }
}

LauncherDir::LauncherDir(const std::string &launcher, const std::string &prefix, const std::string &vornc,
                         int vorncTimeout)
    : LauncherDir(launcher, prefix)
{
    vornc_ = vornc;
    vorncTimeout_ = vorncTimeout;
}

LauncherDir::~LauncherDir()
{
    if (dir_.empty()) {
        return;
    }
    // The order matters: watching stops while the directory still exists, then the launcher takes
    // the cluster down using that directory, and only then is it removed.
    unwatchClusterDir(dir_);
    vc({"down"});
    run({"/bin/rm", "-rf", dir_});
}

// argv({"status"}) gives the launcher, "--dir", the directory, then "status".
std::vector<std::string> LauncherDir::argv(std::vector<std::string> args) const
{
    args.insert(args.begin(), {launcher_, "--dir", dir_});
    return args;
}

RunResult LauncherDir::vc(std::vector<std::string> args) const
{
    // The launcher takes an empty --dir for the working directory: a cluster
    // left in the build tree.
    if (dir_.empty()) {
        return {-1, "no cluster directory\n"};
    }
    return run(argv(std::move(args)));
}

std::string LauncherDir::vorncShell(const std::string &args, int timeoutSeconds) const
{
    // Only a negative value selects the directory's own time-out; 0 is passed on as it is.
    return vornc_ + " --timeout " + std::to_string(timeoutSeconds < 0 ? vorncTimeout_ : timeoutSeconds) + " " + args;
}

RunResult LauncherDir::vorncIn(int node, const std::string &args) const
{
    if (vornc_.empty()) {
        return {-1, "no vornc given to this cluster directory\n"};
    }
    // The redirection is part of the inner shell's text because run() captures standard output
    // alone; vorncWhileBusy() relies on finding error names in that output.
    return vc({"exec", std::to_string(node), "/bin/sh", "-c", vorncShell(args) + " 2>&1"});
}

// For 60 seconds this makes up to 300 polls. With seconds at 0 it never polls, and the returned
// status is empty.
StatusWait LauncherDir::waitStatus(const std::function<bool(const std::string &)> &pred, int seconds) const
{
    StatusWait w;
    for (int i = 0; i < seconds * 5; i++) {
        w.out = vc({"status"}).out;
        if (pred(w.out)) {
            w.held = true;
            return w;
        }
        usleep(200000);
    }
    return w;
}

std::string LauncherDir::dbFile(int node, const std::string &name) const
{
    // For node 1 and "d1" this is DIR/node1/ORX/vorn/store/d1_0/d1.
    return dir_ + "/node" + std::to_string(node) + "/ORX/vorn/store/" + name + "_0/" + name;
}

// sqlite3 runs on the host directly against the node's file. Its exit status and error text are
// not returned, so a statement that prints nothing looks the same as a missing copy.
std::string LauncherDir::query(int node, const std::string &name, const std::string &sql) const
{
    std::string file = dbFile(node, name);
    if (access(file.c_str(), F_OK) != 0) {
        return "";
    }
    return run({"/usr/bin/sqlite3", file, sql}).out;
}

bool LauncherDir::logShows(int node, const std::vector<std::string> &texts, int seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = vc({"logs", std::to_string(node)}).out;
        bool all = true;
        for (const std::string &t : texts) {
            // The texts must all be found in the same fetch of the log, in whatever order.
            all = all && log.find(t) != std::string::npos;
        }
        if (all) {
            return true;
        }
        usleep(200000);
    }
    return false;
}

std::string LauncherDir::nodeLog(int node) const { return readFile(dir_ + "/node" + std::to_string(node) + "/node.log"); }

std::string LauncherDir::monitorLog() const { return readFile(dir_ + "/monitor.log"); }

namespace {
// Polls text() every 50 ms for up to seconds until holds(text) is true.
template <class Text, class Holds>
bool pollText(Text text, Holds holds, int seconds)
{
    // Unlike the loops that test the deadline first, this one checks the text at least once, even
    // with seconds at 0.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        if (holds(text())) {
            return true;
        }
        usleep(50000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
}  // namespace

bool LauncherDir::nodeLogShowsSince(int node, size_t from, const std::string &text, int seconds) const
{
    // A log that is missing or still no longer than from counts as not showing the text yet.
    return pollText([&] { return nodeLog(node); },
                    [&](const std::string &log) { return log.size() > from && log.find(text, from) != std::string::npos; },
                    seconds);
}

bool LauncherDir::monitorLogShows(const std::string &text, int seconds) const
{
    return pollText([&] { return monitorLog(); },
                    [&](const std::string &log) { return log.find(text) != std::string::npos; }, seconds);
}

// Looks at nodes 0 to 7 and returns the lowest match. A node without a status line yields empty
// fields and so cannot match.
int servingMasterBesides(const std::string &status, int skip)
{
    for (int n = 0; n < 8; n++) {
        std::map<std::string, std::string> f = nodeStatusFields(status, n);
        if (n != skip && f["role"] == "master" && f["state"] == "normal" && f["monitor"] == "alive") {
            return n;
        }
    }
    return -1;
}

void claimClusterDir(const std::string &dir)
{
    // The temporary stream closes at the end of the statement, so the file is written out before
    // this returns.
    std::ofstream(dir + "/owner.pid") << getpid() << "\n";
}

std::string clusterUnavailable()
{
    if (geteuid() != 0) {
        return "cluster tests need root for mount and network namespaces";
    }
    // What a node needs: new namespaces, private mounts and bind mounts.
    RunResult r = run({"/usr/bin/unshare", "-m", "-n", "/bin/sh", "-c",
                       "mount --make-rprivate / && mount --bind /tmp /tmp"});
    if (r.status != 0) {
        return "unshare of mount and network namespaces with bind mounts is not available here";
    }
    return "";
}

std::string LauncherDir::servingEpoch(const std::vector<std::string> &roles, int seconds) const
{
    // A deadline, not a count of polls: each status asks every node and takes
    // seconds of its own on a busy machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = vc({"status"}).out;
        std::string epoch = nodeStatusFields(out, 0)["epoch"];
        // Node 0's epoch is the reference the other nodes are compared with; a missing or zero one
        // means not configured yet.
        bool all = !epoch.empty() && epoch != "0";
        for (size_t n = 0; n < roles.size() && all; n++) {
            std::map<std::string, std::string> f = nodeStatusFields(out, static_cast<int>(n));
            all = f["role"] == roles[n] && f["state"] == "normal" && f["epoch"] == epoch;
        }
        if (all) {
            return epoch;
        }
        usleep(200000);
    }
    ADD_FAILURE() << "not every node serves in its role:\n" << vc({"status"}).out;
    return "";
}

std::string LauncherDir::upServing(int nodes, const std::string &server, int seconds) const
{
    RunResult r = vc({"up", std::to_string(nodes), "--timeout", "120", "--wait-master", "--program", server});
    if (r.status != 0) {
        ADD_FAILURE() << "up " << nodes << " failed:\n" << r.out;
        return "";
    }
    std::vector<std::string> roles;
    for (int n = 0; n < nodes; n++) {
        // Four nodes give master, slave, standby, standby.
        roles.push_back(n == 0 ? "master" : n == 1 ? "slave" : "standby");
    }
    return servingEpoch(roles, seconds);
}

int LauncherDir::servingMaster(int nodes, int seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = vc({"status"}).out;
        std::string epoch = nodeStatusFields(out, 0)["epoch"];
        bool all = !epoch.empty() && epoch != "0";
        int master = -1;
        for (int n = 0; n < nodes && all; n++) {
            std::map<std::string, std::string> f = nodeStatusFields(out, n);
            // Tested before master is updated below, so a second master fails the round: with
            // nodes 0 and 2 both claiming the role, master is already 0 when node 2 is reached.
            all = f["state"] == "normal" && f["epoch"] == epoch && (f["role"] != "master" || master < 0);
            master = f["role"] == "master" ? n : master;
        }
        if (all && master >= 0) {
            return master;
        }
        usleep(200000);
    }
    ADD_FAILURE() << "no master with every node serving:\n" << vc({"status"}).out;
    return -1;
}

bool LauncherDir::monitorIdle(const std::string &nodemap, int seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string m = vc({"monitor", "status"}).out;
        // The trailing space makes the match exact: "0x7" does not accept "0x70".
        if (m.find("nodemap=" + nodemap + " ") != std::string::npos &&
            m.find(" step=idle queued=0") != std::string::npos) {
            return true;
        }
        usleep(200000);
    }
    return false;
}

bool LauncherDir::monitorHoldsEveryWrite(int node, int seconds) const
{
    return pollText([&] { return vc({"monitor", "status"}).out; },
                    [&](const std::string &status) {
                        size_t at = status.find(" current=0x");
                        // 11 is the length of " current=0x", so parsing starts at the hex digits.
                        // Bit n stands for node n: with 0x5, node 2 passes (5 >> 2 is 1) and node
                        // 1 does not (5 >> 1 is 2, whose low bit is 0).
                        return at != std::string::npos &&
                               ((strtoul(status.c_str() + at + 11, nullptr, 16) >> node) & 1U) != 0;
                    },
                    seconds);
}

// Reads the status once without waiting, so the cluster should have settled before the call.
void LauncherDir::expectMasterKept(const std::string &epoch) const
{
    std::string out = vc({"status"}).out;
    std::map<std::string, std::string> f = nodeStatusFields(out, 0);
    EXPECT_EQ(f["role"], "master") << out;
    EXPECT_EQ(f["state"], "normal") << out;
    EXPECT_EQ(f["epoch"], epoch) << "the cluster was configured again:\n" << out;
}

RunResult LauncherDir::vorncWhileBusy(int node, const std::string &args) const
{
    RunResult r;
    for (int i = 0; i < 120; i++) {
        r = vorncIn(node, "--node " + std::to_string(node) + " " + args);
        // Only these two answers are retried; another error returns at once for the caller to
        // judge.
        if (r.out.find("VORN_ERR_IN_PROCESS") == std::string::npos &&
            r.out.find("VORN_ERR_DB_BUSY") == std::string::npos) {
            return r;
        }
        usleep(500000);
    }
    return r;
}

std::string LauncherDir::openDbId(int node, const std::string &name) const
{
    for (int i = 0; i < 120; i++) {
        RunResult r = vorncIn(node, "--node " + std::to_string(node) + " open " + name);
        size_t at = r.out.find("dbid ");
        if (at != std::string::npos) {
            // 5 is the length of "dbid ". atoi stops at the first non-digit, so "ok dbid 12"
            // followed by a newline gives "12".
            return std::to_string(atoi(r.out.c_str() + at + 5));
        }
        usleep(500000);
    }
    ADD_FAILURE() << "open " << name << " never answered an id";
    return "0";
}

void LauncherDir::expectCopies(const std::vector<int> &nodes, const std::string &name, const std::string &sql,
                               const std::string &want, int seconds) const
{
    std::vector<std::string> got(nodes.size());
    for (int i = 0; i < seconds * 5; i++) {
        bool all = true;
        for (size_t n = 0; n < nodes.size(); n++) {
            got[n] = query(nodes[n], name, sql);
            // The comparison is exact, so want must include the newline sqlite3 prints, as a
            // result of query() does. The copies must agree within one round; got keeps the last
            // round for the failure message.
            all = all && got[n] == want;
        }
        if (all) {
            return;
        }
        usleep(200000);
    }
    std::string seen;
    for (size_t n = 0; n < nodes.size(); n++) {
        seen += "node " + std::to_string(nodes[n]) + ":\n" + got[n];
    }
    ADD_FAILURE() << sql << " on " << name << "\nwant:\n" << want << seen;
}

// A file that cannot be opened reads as empty, which lets the log polls start before the log
// exists.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string upTwoServing(const LauncherDir &a, const LauncherDir &b, const std::string &server)
{
    const std::vector<std::string> up = {"up", "3", "--timeout", "120", "--wait-master", "--program", server};
    RunResult bUp;
    std::thread bringUp([&] { bUp = b.vc(up); });
    RunResult aUp = a.vc(up);
    // bUp is written by the other thread and may be read only after this join.
    bringUp.join();
    if (aUp.status != 0 || bUp.status != 0) {
        return "up failed:\n" + aUp.out + bUp.out;
    }
    for (const LauncherDir *d : {&a, &b}) {
        if (d->servingEpoch({"master", "slave", "standby"}, 120).empty()) {
            return d->path() + " never served";
        }
    }
    return "";
}

std::string hexOf(const std::vector<unsigned char> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High digit first: 0x3f becomes "3f".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string archiveHex(ARCHIVE_OBJ_S *archive)
{
    u32 len = 0;
    // The length is asked first to size the buffer. These checks do not end the function, so the
    // archive is freed even when one fails; the caller must not use it afterwards.
    EXPECT_EQ(getArchiveObjLen(archive, &len), 0);
    std::vector<u8> bytes(len);
    EXPECT_EQ(serArchiveObj(archive, bytes.data(), len), 0);
    freeArchiveObj(archive);
    return hexOf(bytes);
}

} // namespace clustertest
