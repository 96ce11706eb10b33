// Where vornc finds its node configuration. Inside a node (or on a real node)
// it is the node's /etc/vorn-node.conf. On the host of a local cluster that
// file is an empty mount point: vornc then speaks as a client of the local
// cluster in DIR (--cluster DIR, VORN_CLUSTER_DIR, or /tmp/vorn_cluster),
// whose nodes listen on Unix sockets the host reaches; a cluster over TCP
// lives in a network of its own, and vornc says at once to run it in a node.
#ifndef VORN_TOOLS_VORNC_VORNC_HOST_H
#define VORN_TOOLS_VORNC_VORNC_HOST_H

#include <string>

#include "platform/types.h"

namespace vornc {

struct ConfigChoice {
    std::string nodeConf;  // the configuration to use ("" : the default path)
    std::string objects;   // the object descriptions beside it ("" : the default path)
    std::string error;     // why no node can be reached from here, or ""
    // On the host: the root of the node vornc speaks as (its /ORX and
    // /startup_disk lie under it); "" inside a node.
    std::string nodeRoot;
};

// clusterDir: --cluster DIR, or "" for VORN_CLUSTER_DIR or the default.
// nodeConfPath: the node's own configuration path, envNodeConf the value of
// VORN_NODE_CONF (both given, so that a test can choose them).
ConfigChoice chooseNodeConfig(const std::string &clusterDir, const std::string &nodeConfPath,
                              const char *envNodeConf);

// Where a path of the node vornc speaks as lies as vornc sees it: under
// nodeRoot for the node's own directories (/ORX, /startup_disk) when vornc
// runs on the host, else the path itself (every other path of a node of a
// local cluster is the machine's).
std::string pathSeenHere(const std::string &nodeRoot, const std::string &nodePath);

// The node root of this run (set once by main; "" inside a node).
void setNodeRootHere(const std::string &nodeRoot);
const std::string &nodeRootHere();

}  // namespace vornc

#endif
