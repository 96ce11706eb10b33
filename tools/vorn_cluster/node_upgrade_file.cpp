/*
 * Makes a node's copy of the upgrade SQL file follow the one in the cluster directory: a missing
 * source removes the copy, a regular file replaces it, and anything else is refused.
 */
#include "tools/vorn_cluster/node_upgrade_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/vorn_cluster/cluster_config.h"
#include "tools/vorn_cluster/cluster_layout.h"

namespace fs = std::filesystem;

namespace vorncluster {

std::string clusterUpgradeFilePath(const std::string &dir) { return dir + "/vorn_upgrade.sql"; }

std::string nodeUpgradeFilePath(const std::string &dir, u32 node)
{
    return nodeDir(dir, node) + "/ORX/conf/vorn_upgrade.sql";
}

int installNodeUpgradeFile(const std::string &dir, u32 node, std::string *err)
{
    const std::string source = clusterUpgradeFilePath(dir);
    const std::string target = nodeUpgradeFilePath(dir, node);
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        // Removing a copy that does not exist sets no error, so a node that never had one passes
        // as well.
        fs::remove(target, ec);
        if (ec) {
            *err = "cannot remove " + target + ": " + ec.message();
            return -1;
        }
        return 0;
    }
    if (!fs::is_regular_file(source, ec)) {
        *err = source + " is not a regular file";
        return -1;
    }
    std::ifstream in(source, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // This catches a source that could not be opened. An empty one fails just the insertion into
    // text, not in, and is installed as an empty file.
    if (!in) {
        *err = "cannot read " + source;
        return -1;
    }
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) {
        *err = "cannot create the directory of " + target + ": " + ec.message();
        return -1;
    }
    return writeFileAtomic(target, text.str(), err);
}

}  // namespace vorncluster
