// Starting a node in its own mount and network namespace, and entering the
// namespaces of a running node.
#ifndef VORN_TOOLS_VORN_CLUSTER_NODE_SANDBOX_H
#define VORN_TOOLS_VORN_CLUSTER_NODE_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/vorn_cluster/cluster_layout.h"

namespace vorncluster {

struct NodeLaunch {
    std::vector<NodeMount> mounts;
    std::vector<std::string> argv;
    std::string outputPath; // the node's standard output and error go here
    // Host mounts the node must not see (the other nodes' NVRAM stand-ins):
    // detached in its namespace once its own binds are made.
    std::vector<std::string> hide;
    // A network namespace to join (a path to open), kept by the launcher for
    // the cluster's life; empty: a new one of the node's own.
    std::string netns;
};

// Creates the host-side mount points that are missing: directories for
// directory mounts, empty files for file mounts (a bind mount needs an
// existing target of the same kind). Returns 0, or -1 with *err set.
int ensureMountPoints(const std::vector<NodeMount> &mounts, std::string *err);

// Forks a node: the child becomes a process group leader, leaves for new mount
// and network namespaces, makes every mount private, binds the node's own
// directories and files over the system paths, brings the loopback interface
// up and executes the program. Returns the child's pid, or -1 with *err set
// (failures after the fork appear in the node's output file and as exit 127).
pid_t startNode(const NodeLaunch &launch, std::string *err);

// Runs argv inside the mount and network namespaces of process pid, with the
// caller's standard streams; returns the command's exit status (128 + signal
// when it was killed; 127, after a line on standard error that says so, when
// the program could not be run there), or -1 with *err set when it could not
// be started.
int execInNode(pid_t pid, const std::vector<std::string> &argv, std::string *err);

// True when the kernel lets this process create mount and network namespaces.
bool namespacesAvailable(std::string *why);

} // namespace vorncluster

#endif
