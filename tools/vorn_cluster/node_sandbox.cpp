/*
 * Forks processes into mount and network namespaces: startNode builds a sandbox for a node,
 * execInNode sends a command into the namespaces of a running process, and namespacesAvailable
 * tries out whether the kernel permits such namespaces. ensureMountPoints has to run on the host
 * before startNode, because the bind mounts made in the child need existing targets. Errors up to
 * the fork come back through *err. After it the child has no way to reach *err, so childFail
 * writes a line to standard error and exits with 127.
 */
#include "tools/vorn_cluster/node_sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace vorncluster {
namespace {

// What a forked child was doing when it failed: the failure of a command
// run in a node leaves the node as it was, and must not read as its start.
constexpr const char kNodeStart[] = "node start failed";
constexpr const char kExecInNode[] = "exec failed (the node is unchanged)";

// Only async-signal-safe calls below this point run in the forked child.
[[noreturn]] void childFail(const char *doing, const char *what, const char *path)
{
    char line[512];
    int n = snprintf(line, sizeof(line), "vorn_cluster: %s: %s %s: %s\n", doing, what, path ? path : "",
                     strerror(errno));
    if (n > 0) {
        // snprintf returns the length the whole text would have had, so a message cut to fit gives
        // n of 512 or more, and the 511 bytes really stored are written.
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
        (void)ignored;
    }
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
}

int loopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct ifreq req {};
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFFLAGS, &req);
    if (rc == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        rc = ioctl(fd, SIOCSIFFLAGS, &req);
    }
    close(fd);
    return rc;
}

// Inside a node the configuration is the node's own /etc/vorn-node.conf; a
// path the caller's environment points at would name the host's file.
void forgetHostConfig()
{
    unsetenv("VORN_NODE_CONF");
}

// A node finds the stand-ins of the system tools it runs (mount, tune2fs,
// dd, diagnose) in its own /ORX/script/bin before the system's.
void useNodeTools()
{
    const char *path = getenv("PATH");
    // An unset or empty PATH is replaced by the usual system directories: an empty entry after the
    // colon would mean the current directory.
    std::string tools = std::string("/ORX/script/bin:") +
                        (path != nullptr && path[0] != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    setenv("PATH", tools.c_str(), 1);
}

// The signal mask and ignored signals survive fork and exec. The supervisor blocks SIGTERM,
// SIGINT, SIGHUP and SIGCHLD and ignores SIGPIPE, so without this reset a node would start deaf to
// SIGTERM.
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGTERM, SIGINT}) {
        signal(sig, SIG_DFL);
    }
}

} // namespace

// Stops at the first failure and leaves the mount points made so far; a later call finds them and
// goes on from there.
int ensureMountPoints(const std::vector<NodeMount> &mounts, std::string *err)
{
    for (const NodeMount &m : mounts) {
        if (!m.hostMountPoint) {
            continue;
        }
        struct stat st {};
        if (stat(m.target.c_str(), &st) == 0) {
            // stat follows symbolic links, so a link to a directory passes as a directory.
            if (S_ISDIR(st.st_mode) != m.isDir) {
                *err = m.target + (m.isDir ? " exists and is not a directory" : " exists and is a directory");
                return -1;
            }
            continue;
        }
        if (errno != ENOENT) {
            *err = m.target + ": " + strerror(errno);
            return -1;
        }
        int rc;
        if (m.isDir) {
            // Parents first ("/etc/zul" needs "/etc", which exists on any host).
            rc = mkdir(m.target.c_str(), 0755);
        } else {
            int fd = open(m.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            rc = fd < 0 ? -1 : close(fd);
        }
        // EEXIST means that someone else created the target after the stat above, which is taken
        // as success.
        if (rc != 0 && errno != EEXIST) {
            *err = "cannot create the mount point " + m.target + ": " + strerror(errno);
            return -1;
        }
    }
    return 0;
}

pid_t startNode(const NodeLaunch &launch, std::string *err)
{
    // Everything the child needs is prepared before the fork.
    std::vector<char *> argv;
    // The pointers refer to the strings in launch.argv, which must stay unchanged until the fork;
    // the child then has its own copy of both.
    for (const std::string &a : launch.argv) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The descriptors opened here are close-on-exec, but the copies dup2 makes on 0, 1 and 2 are
    // not, so the node keeps just its standard streams. O_APPEND keeps the output of earlier
    // starts.
    int out = open(launch.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        *err = "cannot open " + launch.outputPath + ": " + strerror(errno);
        return -1;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        *err = std::string("cannot open /dev/null: ") + strerror(errno);
        close(out);
        return -1;
    }
    int netFd = -1;
    if (!launch.netns.empty() && (netFd = open(launch.netns.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        *err = "cannot open " + launch.netns + ": " + strerror(errno);
        close(out);
        close(devnull);
        return -1;
    }
    pid_t pid = fork();
    if (pid != 0) {
        if (pid < 0) {
            *err = std::string("fork: ") + strerror(errno);
        }
        close(out);
        close(devnull);
        if (netFd >= 0) {
            close(netFd);
        }
        return pid < 0 ? -1 : pid;
    }
    // Child.
    dup2(devnull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    resetSignals();
    forgetHostConfig();
    useNodeTools();
    // The child becomes the leader of a process group numbered like its pid, which is what lets
    // the supervisor signal the whole node with kill(-pid).
    if (setsid() < 0) {
        childFail(kNodeStart, "setsid", nullptr);
    }
    if (netFd >= 0 && setns(netFd, CLONE_NEWNET) != 0) {
        childFail(kNodeStart, "enter", launch.netns.c_str());
    }
    // A network namespace joined above must not be replaced, so in that case just the mount
    // namespace is new.
    if (unshare(netFd >= 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWNET) != 0) {
        childFail(kNodeStart, "unshare", nullptr);
    }
    // Nothing mounted in here may leak back to the host or to other nodes.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        childFail(kNodeStart, "make / private", nullptr);
    }
    // Binds are made in list order, so a target that lies below another target has to come after
    // it, or the later mount would cover it.
    for (const NodeMount &m : launch.mounts) {
        if (mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            childFail(kNodeStart, "bind mount onto", m.target.c_str());
        }
    }
    // This comes after the binds because a bind keeps a file system reachable even when its
    // original mount is detached. A path that is not mounted here makes umount2 fail, which does
    // no harm.
    for (const std::string &path : launch.hide) {
        (void)umount2(path.c_str(), MNT_DETACH);
    }
    if (loopbackUp() != 0) {
        childFail(kNodeStart, "bring up", "lo");
    }
    execvp(argv[0], argv.data());
    childFail(kNodeStart, "execute", argv[0]);
}

int execInNode(pid_t pid, const std::vector<std::string> &args, std::string *err)
{
    if (args.empty()) {
        *err = "no command given";
        return -1;
    }
    // Opened before the fork, so a process that is already gone gives -1 with *err rather than a
    // 127 from the child.
    std::string base = "/proc/" + std::to_string(pid) + "/ns/";
    int netFd = open((base + "net").c_str(), O_RDONLY | O_CLOEXEC);
    int mntFd = open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (netFd < 0 || mntFd < 0) {
        *err = "cannot open the namespaces of process " + std::to_string(pid) + ": " + strerror(errno);
        if (netFd >= 0) {
            close(netFd);
        }
        if (mntFd >= 0) {
            close(mntFd);
        }
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close(netFd);
        close(mntFd);
        return -1;
    }
    if (child == 0) {
        resetSignals();
        forgetHostConfig();
        // The child does the joining, so the caller stays in its own namespaces.
        if (setns(netFd, CLONE_NEWNET) != 0) {
            childFail(kExecInNode, "enter the network namespace of", std::to_string(pid).c_str());
        }
        if (setns(mntFd, CLONE_NEWNS) != 0) {
            childFail(kExecInNode, "enter the mount namespace of", std::to_string(pid).c_str());
        }
        if (chdir("/") != 0) {
            childFail(kExecInNode, "chdir", "/");
        }
        execvp(argv[0], argv.data());
        childFail(kExecInNode, "could not run", argv[0]);
    }
    close(netFd);
    close(mntFd);
    int status = 0;
    // A signal caught by the caller must not end the wait, or the command's status would be lost.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            *err = std::string("waitpid: ") + strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A command killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool namespacesAvailable(std::string *why)
{
    if (geteuid() != 0) {
        *why = "mount and network namespaces need root";
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    // A throwaway child makes the attempt, so the caller's own namespaces stay as they are; the
    // exit code carries the answer.
    if (pid == 0) {
        _exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the kernel refuses unshare of mount and network namespaces";
        return false;
    }
    return true;
}

} // namespace vorncluster
