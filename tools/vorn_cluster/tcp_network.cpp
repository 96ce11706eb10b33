/*
 * Builds and removes a private network for a cluster by running the ip tool: one network namespace
 * holds a bridge, and each node has its own, joined to the bridge by a veth pair. createTcpNetwork
 * clears leftovers, runs the commands in order and tears everything down at the first failure.
 * Namespace names are computed from the cluster directory, so removal needs no saved state.
 * Separate helpers move the caller into a node's namespace and look for a listening port.
 */
#include "tools/vorn_cluster/tcp_network.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>


namespace vorncluster {
namespace {

const char *kIp = "/usr/sbin/ip";

// Runs argv with its output discarded; its exit status, or -1.
int runQuiet(const std::vector<std::string> &args)
{
    // The pointers borrow from args, which must stay unchanged until the child has called execv.
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            // dup2 clears close-on-exec on the copies, so the new program keeps these three while
            // devnull itself closes.
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // Death by a signal gives -1, so a caller comparing with 0 sees it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> namespaces(const ClusterPlan &plan)
{
    std::vector<std::string> out{tcpNamespaceName(plan.dir, "bridge")};
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        out.push_back(tcpNamespaceName(plan.dir, "node" + std::to_string(node)));
    }
    return out;
}

} // namespace

// Node 0 gets 10.91.0.1. Under the /24 prefix used below, node 253 gets the last host address,
// 10.91.0.254.
std::string tcpNodeAddress(u32 node) { return "10.91.0." + std::to_string(node + 1); }

std::string tcpNamespaceName(const std::string &dir, const std::string &what)
{
    // Namespace names live in one host-wide place: the cluster directory
    // tells two clusters apart.
    u32 h = 2166136261u;  // FNV-1a: the same name in every run
    // The hash covers the path as spelled: "/a/c" and "/a/c/" give different names, so every call
    // for a cluster must pass the same string. Reading bytes as unsigned avoids sign extension,
    // which would change the result for non-ASCII paths.
    for (unsigned char c : dir) {
        h = (h ^ c) * 16777619u;
    }
    char hex[9];
    snprintf(hex, sizeof(hex), "%08x", h);
    return std::string("vornc-") + hex + "-" + what;
}

std::string tcpNamespacePath(const std::string &dir, const std::string &what)
{
    return "/run/netns/" + tcpNamespaceName(dir, what);
}

std::vector<std::vector<std::string>> tcpNetworkCommands(const ClusterPlan &plan)
{
    const std::string br = tcpNamespaceName(plan.dir, "bridge");
    std::vector<std::vector<std::string>> cmds;
    // All namespaces must exist before the links are made, since the veth commands name both the
    // bridge's and the node's.
    for (const std::string &ns : namespaces(plan)) {
        cmds.push_back({kIp, "netns", "add", ns});
        cmds.push_back({kIp, "-n", ns, "link", "set", "lo", "up"});
    }
    cmds.push_back({kIp, "-n", br, "link", "add", "br0", "type", "bridge"});
    cmds.push_back({kIp, "-n", br, "link", "set", "br0", "up"});
    for (u32 node = 0; node < plan.nodeCount; ++node) {
        std::string ns = tcpNamespaceName(plan.dir, "node" + std::to_string(node));
        std::string veth = "v" + std::to_string(node);
        // The peer is created directly inside the node's namespace, so every node can call its
        // interface eth0 without a clash.
        cmds.push_back({kIp, "-n", br, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns});
        cmds.push_back({kIp, "-n", br, "link", "set", veth, "master", "br0"});
        cmds.push_back({kIp, "-n", br, "link", "set", veth, "up"});
        cmds.push_back({kIp, "-n", ns, "addr", "add", tcpNodeAddress(node) + "/24", "dev", "eth0"});
        cmds.push_back({kIp, "-n", ns, "link", "set", "eth0", "up"});
    }
    return cmds;
}

int createTcpNetwork(const ClusterPlan &plan, std::string *err)
{
    if (access(kIp, X_OK) != 0) {
        *err = std::string("--tcp needs ") + kIp + " (Debian package iproute2)";
        return -1;
    }
    // Namespaces left from an earlier run would make "netns add" fail, as their names are already
    // taken.
    removeTcpNetwork(plan);
    for (const std::vector<std::string> &cmd : tcpNetworkCommands(plan)) {
        if (runQuiet(cmd) != 0) {
            std::string text;
            for (const std::string &a : cmd) {
                text += (text.empty() ? "" : " ") + a;
            }
            *err = "building the TCP network failed at: " + text;
            removeTcpNetwork(plan);
            return -1;
        }
    }
    return 0;
}

void removeTcpNetwork(const ClusterPlan &plan)
{
    // Failures are ignored because some namespaces may not exist, as after a build that stopped
    // halfway.
    for (const std::string &ns : namespaces(plan)) {
        (void)runQuiet({kIp, "netns", "delete", ns});
    }
}

int enterTcpNodeNetwork(const ClusterPlan &plan, u32 node, std::string *err)
{
    std::string path = tcpNodeNamespace(plan.dir, node);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    // setns moves only the calling thread; processes it forks afterwards inherit the namespace.
    int rc = setns(fd, CLONE_NEWNET);
    // close may overwrite errno, so it is saved for the message.
    int saved = errno;
    close(fd);
    if (rc != 0) {
        *err = "cannot enter " + path + ": " + strerror(saved);
        return -1;
    }
    return 0;
}

bool tcpPortListening(pid_t pid, u16 port)
{
    // This table belongs to the network namespace of pid, so the caller need not enter it. It
    // lists IPv4 sockets of the whole namespace, not just those of pid.
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/net/tcp").c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    // "  sl  local_address rem_address   st ...": 0A is the listening state.
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        unsigned slot = 0, localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0, state = 0;
        // The heading line does not yield six fields and is skipped. Ports are in hexadecimal:
        // 1F90 reads as 8080.
        if (sscanf(line, " %u: %x:%x %x:%x %x", &slot, &localIp, &localPort, &remoteIp, &remotePort, &state) == 6) {
            found = localPort == port && state == 0x0A;
        }
    }
    fclose(f);
    return found;
}

} // namespace vorncluster
