// The launcher's fault command: the rules file every node reads and the reload
// that makes running nodes reread it.
#ifndef VORN_TOOLS_VORN_CLUSTER_FAULT_COMMAND_H
#define VORN_TOOLS_VORN_CLUSTER_FAULT_COMMAND_H

#include <string>
#include <vector>

#include "tools/vorn_cluster/cluster_config.h"

namespace vorncluster {

// The text of the cluster's fault rules file after replacing it (or, with
// append, extending it) with one rule per line. -1 with *err for a rule that
// holds a line break.
int faultRulesText(const ClusterPlan &plan, const std::vector<std::string> &rules, bool append, std::string *text,
                   std::string *err);

// Checks text with the transport's own parser, so rules the nodes would
// refuse never reach the file, writes the file, and sends a reload control
// message to the server process of every given node, and to the stand-in
// monitor when it runs. 0, or -1 with *err.
int applyFaultRules(const ClusterPlan &plan, const std::string &text, const std::vector<u32> &nodes,
                    bool monitorRunning, std::string *err);

} // namespace vorncluster

#endif
