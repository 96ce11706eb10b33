// The cluster's upgrade file reaches a node at each start, changed or
// removed as the cluster directory has it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/vorn_cluster/node_upgrade_file.h"

namespace fs = std::filesystem;
using namespace vorncluster;

namespace {

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NodeUpgradeFile, TheClusterFileIsCopiedReplacedAndRemovedWithIt)
{
    fs::path dir = fs::temp_directory_path() / ("vorn_upgrade_file_" + std::to_string(getpid()));
    fs::create_directories(dir / "node1");
    std::string err;
    // None in the cluster: none in the node, and that is no error.
    ASSERT_EQ(0, installNodeUpgradeFile(dir, 1, &err)) << err;
    EXPECT_FALSE(fs::exists(nodeUpgradeFilePath(dir, 1)));

    std::ofstream(clusterUpgradeFilePath(dir)) << "20170937::disk_database::SELECT 1\n";
    ASSERT_EQ(0, installNodeUpgradeFile(dir, 1, &err)) << err;
    EXPECT_EQ("20170937::disk_database::SELECT 1\n", readAll(nodeUpgradeFilePath(dir, 1)));
    EXPECT_EQ(dir.string() + "/node1/ORX/conf/vorn_upgrade.sql", nodeUpgradeFilePath(dir, 1));

    std::ofstream(clusterUpgradeFilePath(dir)) << "20170936::cfg_database::SELECT 2\n";
    ASSERT_EQ(0, installNodeUpgradeFile(dir, 1, &err)) << err;
    EXPECT_EQ("20170936::cfg_database::SELECT 2\n", readAll(nodeUpgradeFilePath(dir, 1)));

    fs::remove(clusterUpgradeFilePath(dir));
    ASSERT_EQ(0, installNodeUpgradeFile(dir, 1, &err)) << err;
    EXPECT_FALSE(fs::exists(nodeUpgradeFilePath(dir, 1)));

    // A directory in its place is refused, not copied.
    fs::create_directories(clusterUpgradeFilePath(dir));
    EXPECT_EQ(-1, installNodeUpgradeFile(dir, 1, &err));
    EXPECT_NE(std::string::npos, err.find("not a regular file"));
    fs::remove_all(dir);
}

}  // namespace
