// The upgrade facts in the nodes' configuration files: where each node's file
// is, how the two lines are set, that a running node's bound file is changed
// in place, and that every node's file is written before the serving ones
// are asked to reread it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "outside/sysfacts/sysfacts.h"
#include "tools/vorn_monitor/monitor_upgrade_facts.h"

using namespace vornmonitor;

namespace {

class UpgradeFactsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/monitor_facts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
    std::string write(u16 node, const std::string &text)
    {
        std::string d = dir_ + "/node" + std::to_string(node);
        mkdir(d.c_str(), 0700);
        std::string path = d + "/vorn-node.conf";
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static ino_t inode(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st));
        return st.st_ino;
    }
    std::string dir_;
};

TEST(UpgradeFactsText, BothLinesSetOthersKept)
{
    const std::pair<const char *, const char *> cases[] = {
        {"node_id=1\nupgrade_state=0\nsys_upgrade_finish=1\nnvram_state=0\n",
         "node_id=1\nupgrade_state=1\nsys_upgrade_finish=0\nnvram_state=0\n"},
        {"node_id=1\n", "node_id=1\nupgrade_state=1\nsys_upgrade_finish=0\n"},
        // Only whole keys are replaced.
        {"upgrade_state_x=5\nupgrade_state=2", "upgrade_state_x=5\nupgrade_state=1\nsys_upgrade_finish=0\n"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(out, withUpgradeFacts(in, {CLUSTER_UPGRADE_STATE_ONLINE, 0})) << in;
    }
}

TEST(UpgradeFactsText, EachNodesFileBesideTheMonitors)
{
    EXPECT_EQ("/tmp/c/node2/vorn-node.conf", nodeConfigPathBeside("/tmp/c/node0/vorn-node.conf", 0, 2));
    EXPECT_EQ("/tmp/c/node0/vorn-node.conf", nodeConfigPathBeside("/tmp/c/node0/vorn-node.conf", 0, 0));
    // Another layout names no file rather than a wrong one.
    EXPECT_EQ("", nodeConfigPathBeside("/etc/vorn-node.conf", 0, 1));
    EXPECT_EQ("", nodeConfigPathBeside("/tmp/c/node1/vorn-node.conf", 0, 1));
}

TEST_F(UpgradeFactsFiles, AFileIsChangedInPlaceAndReadsBackTheFacts)
{
    std::string path = write(0, "node_id=0\nupgrade_state=0\nsys_upgrade_finish=1\n");
    ino_t before = inode(path);
    std::string why;
    ASSERT_EQ(0, recordUpgradeFactsIn(path, {CLUSTER_UPGRADE_STATE_ONLINE, 0}, &why)) << why;
    EXPECT_EQ(before, inode(path));
    NodeConfig config;
    std::string err;
    ASSERT_EQ(0, readNodeConfigFile(path, config, err)) << err;
    EXPECT_EQ(CLUSTER_UPGRADE_STATE_ONLINE, config.upgradeState);
    EXPECT_EQ(0u, config.sysUpgradeFinish);
}

TEST_F(UpgradeFactsFiles, AMissingOrRefusedFileIsNotWritten)
{
    std::string why;
    EXPECT_EQ(-1, recordUpgradeFactsIn(dir_ + "/node5/vorn-node.conf", {}, &why));
    EXPECT_NE(why.find("no such configuration"), std::string::npos) << why;
    // A file the nodes refuse stays as it was.
    std::string path = write(1, "node_id=x\n");
    EXPECT_EQ(-1, recordUpgradeFactsIn(path, {CLUSTER_UPGRADE_STATE_ONLINE, 0}, &why));
    EXPECT_EQ("node_id=x\n", read(path));
    // So does a link in a file's place.
    std::string target = write(2, "node_id=2\n");
    std::string link = dir_ + "/node3/vorn-node.conf";
    mkdir((dir_ + "/node3").c_str(), 0700);
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(-1, recordUpgradeFactsIn(link, {CLUSTER_UPGRADE_STATE_ONLINE, 0}, &why));
    EXPECT_EQ("node_id=2\n", read(target));
}

TEST_F(UpgradeFactsFiles, EveryNodesFileBeforeTheServingOnesReread)
{
    std::string own = write(0, "node_id=0\n");
    write(1, "node_id=1\n");
    write(2, "node_id=2\n");
    std::vector<std::string> seen;
    auto pathOf = [&](u16 n) { return nodeConfigPathBeside(own, 0, n); };
    auto reload = [&](u16 n) {
        // Each file already holds the facts when any node rereads.
        for (u16 m = 0; m < 3; ++m) {
            EXPECT_NE(read(pathOf(m)).find("sys_upgrade_finish=0"), std::string::npos) << m;
        }
        seen.push_back(std::to_string(n));
        return 0;
    };
    std::string why;
    ASSERT_EQ(0, recordUpgradeFacts({CLUSTER_UPGRADE_STATE_ONLINE, 0}, 0x7, 0x5, pathOf, reload, &why)) << why;
    EXPECT_EQ((std::vector<std::string>{"0", "2"}), seen);

    // A node without a file stops the order before any node rereads.
    seen.clear();
    EXPECT_EQ(-1, recordUpgradeFacts({}, 0xf, 0x1, pathOf, reload, &why));
    EXPECT_NE(why.find("node3"), std::string::npos) << why;
    EXPECT_TRUE(seen.empty());
    // A node that cannot be asked is named.
    EXPECT_EQ(-1, recordUpgradeFacts({}, 0x7, 0x2, pathOf, [](u16) { return -1; }, &why));
    EXPECT_EQ("node 1 not asked to reread its configuration", why);
}

}  // namespace
