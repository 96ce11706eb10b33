// The network of a cluster over TCP (up N --tcp): a namespace of the
// launcher's own holds a bridge; every node has a network namespace of its
// own, kept for the life of the cluster so that a restarted node keeps its
// address, joined to the bridge by a veth pair with one address on it. The
// host's namespace gets no address on the bridge, so cluster traffic never
// leaves the namespaces made here. The monitor and every client run in a
// node's namespace and speak TCP from that node's address.
#ifndef VORN_TOOLS_VORN_CLUSTER_TCP_NETWORK_H
#define VORN_TOOLS_VORN_CLUSTER_TCP_NETWORK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vorn_cluster/cluster_config.h"

namespace vorncluster {

// Process sid S of a node listens on the node's address, port base + S.
constexpr u16 kTcpBasePort = 7000;

// The address of a node on the bridge (10.91.0.1 for node 0).
std::string tcpNodeAddress(u32 node);

// The name of a namespace of this cluster ("bridge", "node0", ...), unique to
// the cluster directory.
std::string tcpNamespaceName(const std::string &dir, const std::string &what);
// Where that namespace is pinned (the path to open for setns).
std::string tcpNamespacePath(const std::string &dir, const std::string &what);
inline std::string tcpNodeNamespace(const std::string &dir, u32 node)
{
    return tcpNamespacePath(dir, "node" + std::to_string(node));
}

// The commands that build the network: one argument vector each, in order.
std::vector<std::vector<std::string>> tcpNetworkCommands(const ClusterPlan &plan);

// Builds the network (removing leftovers of an earlier run first). 0, or -1
// with *err naming the command that failed.
int createTcpNetwork(const ClusterPlan &plan, std::string *err);
// Removes every namespace of the cluster; those already gone are no error.
void removeTcpNetwork(const ClusterPlan &plan);
// Moves the calling thread (and threads it starts later) into a node's
// network namespace. 0, or -1 with *err set.
int enterTcpNodeNetwork(const ClusterPlan &plan, u32 node, std::string *err);

// True when a socket of process pid's network namespace listens on port
// (read from /proc/PID/net/tcp).
bool tcpPortListening(pid_t pid, u16 port);

} // namespace vorncluster

#endif
