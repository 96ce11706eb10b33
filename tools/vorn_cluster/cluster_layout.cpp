/*
 * Derives every path of a cluster from its directory by joining strings, without touching the file
 * system. Shared prefixes come from runDir, endpointDir and nodeDir, so a change there moves
 * everything below them. Nothing is normalised: programs find the same files only if they pass the
 * same directory text or an equivalent path.
 */
#include "tools/vorn_cluster/cluster_layout.h"

#include <sys/un.h>

#include "platform/netlink_local.h"

namespace vorncluster {

std::string statePath(const std::string &dir) { return dir + "/cluster.state"; }
std::string supervisorPidPath(const std::string &dir) { return dir + "/supervisor.pid"; }
std::string controlSocketPath(const std::string &dir) { return dir + "/control.sock"; }
std::string launcherLogPath(const std::string &dir) { return dir + "/launcher.log"; }
std::string faultRulesPath(const std::string &dir) { return dir + "/fault.rules"; }
std::string runDir(const std::string &dir) { return dir + "/run"; }
std::string monitorSocketPath(const std::string &dir) { return dir + "/monitor.sock"; }
std::string monitorLogPath(const std::string &dir) { return dir + "/monitor.log"; }
std::string dirtyFlagsPath(const std::string &dir) { return dir + "/dirty.flags"; }
std::string monitorStatePath(const std::string &dir) { return dir + "/monitor.state"; }

// For "/tmp/c1" and node 1 this is "/tmp/c1/run/node1", separate from the node's private directory
// "/tmp/c1/node1".
std::string endpointDir(const std::string &dir, u32 node)
{
    return runDir(dir) + "/node" + std::to_string(node);
}

std::string serverSocketPath(const std::string &dir, u32 node, u32 sid)
{
    return endpointDir(dir, node) + "/sid" + std::to_string(sid) + ".sock";
}

// These are host paths. The pid file, both logs and nvram.saved have no entry of their own in
// nodeMounts.
std::string nodeDir(const std::string &dir, u32 node) { return dir + "/node" + std::to_string(node); }
std::string nodeConfPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/vorn-node.conf"; }
std::string nodeObjectsPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/vorn-objects.conf"; }
std::string nodeLogPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/node.log"; }
std::string nodeOutputPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/output.log"; }
std::string nodeSyslogSocketPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/log.sock"; }
std::string nodePidPath(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/pid"; }
std::string nvramDir(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/nvram"; }
std::string nvramSavedDir(const std::string &dir, u32 node) { return nodeDir(dir, node) + "/nvram.saved"; }

std::string nodeFsEventSourcePath(const std::string &dir, u32 node, int port)
{
    // The node's /etc/zul is its etc_zul directory.
    const std::string inNode = vorn::netlinklocal::kSourceDir;
    // sizeof counts the terminating NUL, so the 1 taken off leaves the 8 characters of "/etc/zul"
    // to cut. A kSourceDir of "/etc/zul/netlink" would leave "/netlink" to append. The cut is by
    // length alone, so kSourceDir has to begin with that prefix.
    return vorn::netlinklocal::sourcePath(nodeDir(dir, node) + "/etc_zul" + inNode.substr(sizeof("/etc/zul") - 1), port);
}

std::vector<NodeMount> nodeMounts(const std::string &dir, u32 node)
{
    const std::string base = nodeDir(dir, node);
    // Order matters: the nvram target lies below /ORX, so it comes after the /ORX mount, which
    // would otherwise cover it. It is also the one entry that sets hostMountPoint to false.
    return {
        {base + "/ORX", "/ORX", true},
        {base + "/startup_disk", "/startup_disk", true},
        {base + "/etc_zul", "/etc/zul", true},
        {base + "/shm", "/dev/shm", true},
        {nodeConfPath(dir, node), "/etc/vorn-node.conf", false},
        {nodeObjectsPath(dir, node), "/etc/vorn-objects.conf", false},
        {nodeSyslogSocketPath(dir, node), "/dev/log", false},
        {nvramDir(dir, node), "/ORX/vorn/nvram", true, false},
    };
}

// Strictly less, to leave room for the terminating NUL: with Linux's 108-byte sun_path the longest
// accepted path has 107 characters.
bool fitsSocketPath(const std::string &path)
{
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

} // namespace vorncluster
