// Where a local cluster keeps its files. Everything of one cluster lives under
// one directory so that separate launcher invocations find the same state:
//
//   <dir>/cluster.state        node count, program and options of the last "up"
//   <dir>/supervisor.pid       pid of the supervisor that owns the nodes
//   <dir>/control.sock         the supervisor's command socket
//   <dir>/launcher.log         the supervisor's own log
//   <dir>/fault.rules          transport fault rules shared by every node
//   <dir>/monitor.sock         command socket of the stand-in monitor
//   <dir>/monitor.log          its output; <dir>/dirty.flags its dirty-flag store
//   <dir>/monitor.state        what it keeps across its own restarts (who holds
//                              every decided write), from one up to the next
//   <dir>/run/node<N>/         endpoint directory of node N (sid<S>.sock inside)
//   <dir>/node<N>/             private directories of node N, bind-mounted over
//                              the system paths inside the node's namespace
//   <dir>/node<N>/vorn-objects.conf  the database types the node loads
//   <dir>/node<N>/nvram        the NVRAM adapter stand-in, bound over
//                              /ORX/vorn/nvram (nvram.saved: kept between clusters)
//   <dir>/node<N>/etc_zul/netlink/fs_event_<port>.sock
//                              the node's file-system event source (the kernel
//                              has no such socket here)
#ifndef VORN_TOOLS_VORN_CLUSTER_CLUSTER_LAYOUT_H
#define VORN_TOOLS_VORN_CLUSTER_CLUSTER_LAYOUT_H

#include <string>
#include <vector>

#include "platform/types.h"

namespace vorncluster {

// Highest node count a local cluster may have: the cluster holds node ids 0
// to 7 (consensus members and heartbeats are those of nodes below 8).
constexpr u32 kMaxNodes = 8;

// Default cluster directory when none is given.
constexpr const char *kDefaultClusterDir = "/tmp/vorn_cluster";

// One bind mount of a node: its own file or directory over a system path.
struct NodeMount {
    std::string source; // path on the host, inside the node directory
    std::string target; // system path inside the node's mount namespace
    bool isDir;
    // False for a target below another mount of the node (made after it):
    // it needs no mount point on the host, but one inside the node's copy.
    bool hostMountPoint = true;
};

std::string statePath(const std::string &dir);
std::string supervisorPidPath(const std::string &dir);
std::string controlSocketPath(const std::string &dir);
std::string launcherLogPath(const std::string &dir);
std::string faultRulesPath(const std::string &dir);
std::string runDir(const std::string &dir);
std::string monitorSocketPath(const std::string &dir);
std::string monitorLogPath(const std::string &dir);
std::string dirtyFlagsPath(const std::string &dir);
std::string monitorStatePath(const std::string &dir);
std::string endpointDir(const std::string &dir, u32 node);
std::string serverSocketPath(const std::string &dir, u32 node, u32 sid);
std::string nodeDir(const std::string &dir, u32 node);
std::string nodeConfPath(const std::string &dir, u32 node);
// The node's object descriptions, bound over /etc/vorn-objects.conf.
std::string nodeObjectsPath(const std::string &dir, u32 node);
std::string nodeLogPath(const std::string &dir, u32 node);
std::string nodeOutputPath(const std::string &dir, u32 node);
std::string nodeSyslogSocketPath(const std::string &dir, u32 node);
std::string nodePidPath(const std::string &dir, u32 node);
// The NVRAM adapter stand-in of node N, and its content between clusters.
std::string nvramDir(const std::string &dir, u32 node);
std::string nvramSavedDir(const std::string &dir, u32 node);

// The file-system event source of node N's listener on port, as the host sees it.
std::string nodeFsEventSourcePath(const std::string &dir, u32 node, int port);

// The node's bind mounts, in the order they are made.
std::vector<NodeMount> nodeMounts(const std::string &dir, u32 node);

// True when a Unix socket path fits in sockaddr_un.
bool fitsSocketPath(const std::string &path);

} // namespace vorncluster

#endif
