// The cluster's upgrade facts as the nodes read them: "upgrade_state" and
// "sys_upgrade_finish" of each node's configuration file. A server that is
// configured while an online upgrade runs and the system side has not
// finished serves in the upgrade state, so the upgrade order records them
// with every node before it raises its events.
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_UPGRADE_FACTS_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_UPGRADE_FACTS_H

#include <functional>
#include <string>

#include "platform/types.h"

namespace vornmonitor {

struct UpgradeFacts {
    u32 upgradeState = 0;      // CLUSTER_UPGRADE_STATE_*
    u32 sysUpgradeFinish = 1;  // 1 when the system side has finished
};

// Node n's configuration in the launcher's layout, beside the monitor's own
// (<dir>/node<M>/vorn-node.conf gives <dir>/node<n>/vorn-node.conf); "" when
// the monitor's path is not in that layout.
std::string nodeConfigPathBeside(const std::string &monitorConfig, u16 monitorNode, u16 node);

// The configuration text with both facts set: their lines replaced, or
// appended when absent; every other line kept as it is.
std::string withUpgradeFacts(const std::string &text, const UpgradeFacts &facts);

// Sets the facts in one node's configuration file. The file is rewritten in
// place: it is bound over a running node's /etc/vorn-node.conf, which a new
// file put in its place would not reach. A text the configuration parser
// refuses is never written. 0, or -1 with *why.
s32 recordUpgradeFactsIn(const std::string &path, const UpgradeFacts &facts, std::string *why);

// Has node n's server reread its configuration: 0 when asked.
using NodeReloader = std::function<s32(u16 node)>;

// Records the facts in the configuration of every node of allNodes (bit n =
// node n, the path from pathOf), then has each node of servingNodes reread
// it. 0, or -1 with *why naming the first node that failed.
s32 recordUpgradeFacts(const UpgradeFacts &facts, u32 allNodes, u32 servingNodes,
                       const std::function<std::string(u16 node)> &pathOf, const NodeReloader &reload,
                       std::string *why);

}  // namespace vornmonitor

#endif
