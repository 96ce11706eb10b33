#include "outside/nodefabric/node_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"

namespace {

class NodeIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nodeidXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/vorn-node.conf";
    }
    void TearDown() override
    {
        finiRemoteProcessMsgClient();
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string &text, mode_t mode = 0644)
    {
        std::ofstream(path_) << text;
        chmod(path_.c_str(), mode);
    }
    std::string dir_;
    std::string path_;
};

// One test walks the process-wide identity through its life, since it is
// process state: before messaging, with messaging, after reloads.
TEST_F(NodeIdentity, FactsFollowTheConfigurationAndItsReloads)
{
    write("node_id=3\nmaster=2\nonline_nodes=0,3\nnode.3=unix:" + dir_ + "/n3\n");
    setNodeConfigPath(path_);
    EXPECT_EQ(getLocalNodeId(), 3);
    u16 id = 0;
    EXPECT_EQ(getCurrentNodeId(&id), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(getClusterMasterId(&id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(getCurrentNodeId(nullptr), -1);
    EXPECT_EQ(getClusterMasterId(nullptr), -1);
    EXPECT_EQ(getOnlineManagerNodeMap(nullptr), -1);
    u64 map[8];
    memset(map, 0xFF, sizeof(map));
    ASSERT_EQ(getOnlineManagerNodeMap(map), 0);
    EXPECT_EQ(map[0], 0x9u);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(map[i], 0u);
    }
    EXPECT_EQ(getLocalSid(), NODE_ID_INVALID) << "no sid before messaging";
    EXPECT_EQ(rpmRequestLocalSid(7), 0);
    EXPECT_EQ(getLocalSid(), 7);

    ASSERT_EQ(initRemoteProcessMsgClientWithQueueSize(64), 0);
    EXPECT_EQ(getLocalSid(), 7);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/n3/sid7.sock"));
    EXPECT_EQ(rpmRequestLocalSid(8), -1) << "too late once messaging runs";

    // A reload reaches the running messaging too.
    write("node_id=3\nmaster=1\nnode.3=unix:" + dir_ + "/n3\nnode.5=unix:" + dir_ + "/n5\n");
    ASSERT_EQ(rpmReloadNodeConfig(), 0);
    EXPECT_EQ(getClusterMasterId(&id), 0);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(getOnlineManagerNodeMap(map), 0);
    EXPECT_EQ(map[0], (1u << 3) | (1u << 5));

    // A refused file keeps the facts in use.
    write("node_id=3\nmaster=44\n");
    EXPECT_EQ(rpmReloadNodeConfig(), -1);
    EXPECT_EQ(getClusterMasterId(&id), 0);
    EXPECT_EQ(id, 1);

    finiRemoteProcessMsgClient();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/n3/sid7.sock")) << "the socket file goes with the process";
}

TEST_F(NodeIdentity, RefusedConfigurationGivesNoIdentity)
{
    write("node_id=2\n", 0666);
    setNodeConfigPath(path_);
    EXPECT_EQ(getLocalNodeId(), NODE_ID_INVALID);
    u16 id = 0;
    EXPECT_EQ(getCurrentNodeId(&id), -1);
    EXPECT_EQ(getClusterMasterId(&id), -1);
    u64 map[8];
    EXPECT_EQ(getOnlineManagerNodeMap(map), -1);
    EXPECT_EQ(initRemoteProcessMsgClientWithQueueSize(64), -1) << "no messaging under a refused configuration";
}

}  // namespace
