/*
 * Checks the identity calls against real configuration files in a temporary directory and against
 * the messaging of the process itself. The fixture writes the file, each test points the process
 * at it with setNodeConfigPath, and teardown stops the messaging. Requested sid and running
 * endpoint are process state, so the order of steps within a test matters, and the last test does
 * its work in a child process.
 */
#include "outside/nodefabric/node_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

class NodeIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/nodeidXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/vorn-node.conf";
    }
    void TearDown() override
    {
        // Messaging stops first, because its socket file lives below the directory removed next.
        finiRemoteProcessMsgClient();
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string &text, mode_t mode = 0644)
    {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode changes. An explicit chmod gives the exact mode, where the umask could
        // strip write bits from 0666.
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
    // Filled with ones beforehand, so the zero checks below prove that all 64 bytes are written.
    memset(map, 0xFF, sizeof(map));
    ASSERT_EQ(getOnlineManagerNodeMap(map), 0);
    // Nodes 0 and 3 are online: 1 + 8 = 0x9.
    EXPECT_EQ(map[0], 0x9u);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(map[i], 0u);
    }
    EXPECT_EQ(getLocalSid(), NODE_ID_INVALID) << "no sid before messaging";
    EXPECT_EQ(rpmRequestLocalSid(7), 0);
    // No endpoint exists yet, so this 7 is the requested sid; after the start below it is the one
    // the endpoint reports.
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
    // The new file has no online_nodes line, and the map then holds the nodes given an endpoint, 3
    // and 5: 0x28.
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

// Every sid a process without a fixed one may take is held by another
// process: the start fails and says that this is why, apart from any other
// failure; with one of them free again it starts. Run in a process of its
// own, since the sid asked for above stays the process's.
TEST_F(NodeIdentity, AStartWithEveryClientSidTakenSaysSo)
{
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // plain fork, so the sid 7 requested by an earlier test is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&] {
        write("node_id=1\nnode.1=unix:" + dir_ + "/n1\n");
        setNodeConfigPath(path_);
        NodeEndpoint ep;
        ep.kind = NodeEndpointKind::UNIX_DIR;
        ep.dir = dir_ + "/n1";
        // Indexed by sid, so the entries below RPM_FIRST_CLIENT_SID stay unused. The descriptors
        // keep the sids occupied while the start is tried.
        std::vector<UniqueFd> held(NODE_CONFIG_MAX_SID);
        for (u16 sid = RPM_FIRST_CLIENT_SID; sid < NODE_CONFIG_MAX_SID; ++sid) {
            std::string error;
            if (listenOnEndpoint(ep, sid, held[sid], error) != ListenResult::OK) {
                fprintf(stderr, "sid %u could not be held: %s\n", (unsigned)sid, error.c_str());
                _exit(1);
            }
        }
        // The start returns -1 for every failure; only rpmLastStartResult tells a lack of sids
        // from other reasons.
        if (initRemoteProcessMsgClientWithQueueSize(64) != -1 || rpmLastStartResult() != RPM_START_NO_FREE_SID) {
            fprintf(stderr, "start with every client sid held: result %d\n", rpmLastStartResult());
            _exit(2);
        }
        // The highest sid is the one freed, so the search from RPM_FIRST_CLIENT_SID upwards has to
        // pass all the held ones before it succeeds.
        closeEndpointSocket(ep, NODE_CONFIG_MAX_SID - 1, held[NODE_CONFIG_MAX_SID - 1]);
        if (initRemoteProcessMsgClientWithQueueSize(64) != 0 || rpmLastStartResult() != 0 ||
            getLocalSid() != NODE_CONFIG_MAX_SID - 1) {
            fprintf(stderr, "start with one sid free: result %d, sid %u\n", rpmLastStartResult(),
                    (unsigned)getLocalSid());
            _exit(3);
        }
        finiRemoteProcessMsgClient();
        // A refused configuration is another reason.
        write("node_id=1\n", 0666);
        setNodeConfigPath(path_);
        if (initRemoteProcessMsgClientWithQueueSize(64) != -1 || rpmLastStartResult() != -1) {
            fprintf(stderr, "start under a refused configuration: result %d\n", rpmLastStartResult());
            _exit(4);
        }
        _exit(0);
    };
    // Passes only when the child exits with 0; statuses 1 to 4 tell which step failed.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
