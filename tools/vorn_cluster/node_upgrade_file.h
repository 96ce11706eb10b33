// The upgrade SQL file a release ships: the cluster directory's
// "vorn_upgrade.sql" is installed as each node's "/ORX/conf/vorn_upgrade.sql"
// whenever the node starts (at "up" and at "restart"), so a test or a user
// changes it in one place and restarts the nodes. Without the cluster's
// file, a node has none either.
#ifndef VORN_TOOLS_VORN_CLUSTER_NODE_UPGRADE_FILE_H
#define VORN_TOOLS_VORN_CLUSTER_NODE_UPGRADE_FILE_H

#include <string>

#include "platform/types.h"

namespace vorncluster {

std::string clusterUpgradeFilePath(const std::string &dir);
// The node's copy as the host sees it (inside its /ORX directory).
std::string nodeUpgradeFilePath(const std::string &dir, u32 node);
// Copies the cluster's file into the node (or removes the node's copy when
// the cluster has none). 0, or -1 with *err.
int installNodeUpgradeFile(const std::string &dir, u32 node, std::string *err);

}  // namespace vorncluster

#endif
