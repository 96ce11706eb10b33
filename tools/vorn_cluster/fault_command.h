// The launcher's fault command: the rules file every node reads and the reload
// that makes running nodes reread it.
#ifndef VORN_TOOLS_VORN_CLUSTER_FAULT_COMMAND_H
#define VORN_TOOLS_VORN_CLUSTER_FAULT_COMMAND_H

#include <string>
#include <vector>

#include "tools/vorn_cluster/cluster_config.h"

namespace vorncluster {

// Replaces (or, with append, extends) the cluster's fault rules file with one
// rule per line. Rules are checked by the transport's own parser first, so a
// rule the nodes would refuse never reaches the file. 0, or -1 with *err set.
int writeFaultRules(const ClusterSpec &spec, const std::vector<std::string> &rules, bool append, std::string *err);

// Sends a reload control message to the server process of every given node.
// 0, or -1 with *err naming the nodes that could not be reached.
int reloadNodes(const ClusterSpec &spec, const std::vector<u32> &nodes, std::string *err);

} // namespace vorncluster

#endif
