// The description of a local cluster and the files written from it: every
// node's configuration file and directories, and the state file that lets later
// launcher invocations act on the same cluster.
#ifndef VORN_TOOLS_VORN_CLUSTER_CLUSTER_CONFIG_H
#define VORN_TOOLS_VORN_CLUSTER_CLUSTER_CONFIG_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace vorncluster {

struct ClusterPlan {
    std::string dir;                  // absolute cluster directory
    u32 nodeCount = 0;                // nodes 0 .. nodeCount-1
    u32 master = 0;                   // cluster master node id
    u32 monitorNode = 0;              // node whose monitor process runs
    u32 serverSid = 2;                // sid of each node's server process
    std::string site = "site0";
    std::vector<std::string> program; // argv of the program every node runs
    std::vector<std::string> monitor; // argv of the stand-in monitor; empty: none
    // Extra "key=value" lines appended to every node's configuration (later
    // lines win in the parser), for facts a test wants to differ from defaults.
    std::vector<std::pair<std::string, std::string>> extra;
    // Nodes, monitor and clients speak TCP between addresses of their own on
    // a bridge, instead of Unix sockets in the cluster directory.
    bool tcp = false;
};

// Checks the description: node count, ids, site, program and extra keys.
// Returns "" when it is usable, else a message for the user.
std::string validatePlan(const ClusterPlan &plan);

// The text of node's configuration file.
std::string renderNodeConfig(const ClusterPlan &plan, u32 node);
// The peers' addresses and node roots, one "<address> <root>" line each, for
// the node's file-transfer stand-in (<root>/ORX/script/nodes.map).
std::string renderNodesMap(const ClusterPlan &plan, u32 node);

// Creates (or checks) the cluster directory and the node directories, writes
// every node's configuration, an empty fault rules file when there is none, and
// the state file. A node's object descriptions are written only when it has
// none; each kept one that differs from the repository's adds a line for the
// user to *notes (when given). Returns 0, or -1 with *err set.
int writeClusterFiles(const ClusterPlan &plan, std::string *err, std::vector<std::string> *notes = nullptr);

// The state file: what "up" was given, read back by later invocations.
std::string renderState(const ClusterPlan &plan);
int parseState(const std::string &text, ClusterPlan *plan, std::string *err);
int loadState(const std::string &dir, ClusterPlan *plan, std::string *err);

// Makes dir (and missing parents) a directory owned by this user that nobody
// else may write; an existing symlink, non-directory or foreign-writable
// directory is refused. Returns 0, or -1 with *err set.
int ensurePrivateDir(const std::string &dir, mode_t mode, std::string *err);

// Writes all of text to fd, going on after short and interrupted writes;
// false when a write fails. Callers ignore SIGPIPE, so a peer that went away
// gives false here.
bool writeAllFd(int fd, const std::string &text);

// Writes text to path through a temporary file renamed into place, mode 0644.
int writeFileAtomic(const std::string &path, const std::string &text, std::string *err);

} // namespace vorncluster

#endif
