// The server's front end against the real client library in this process:
// the front end on node 0 (sid 2), the library's process messaging on node 1.
#include "tools/vornc/vornc_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_seam.h"
#include "server/core/serv_msg_handle.h"
#include "server/core/serv_session.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"

using vornc::Client;

namespace {

// Time-outs in transport units of 250 ms: a call that must be answered may
// wait long on a loaded machine; one that must get none waits 500 ms.
constexpr u32 kUnitMs = 250;
constexpr u32 kAnswer = 40;
constexpr u32 kSilence = 2;

class VorncClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vornc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir() = tmpl;
        std::ofstream conf(dir() + "/node1.conf");
        conf << "node_id=1\nnode.0=unix:" << dir() << "/n0\nnode.1=unix:" << dir() << "/n1\n";
        conf.close();
        setenv("VORN_NODE_CONF", (dir() + "/node1.conf").c_str(), 1);
        fabricSetTimeUnitMs(kUnitMs);

        NodeConfig c;
        c.nodeId = 0;
        for (u16 i = 0; i < 2; ++i) {
            c.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            c.endpoints[i].dir = dir() + "/n" + std::to_string(i);
        }
        EndpointOptions o;
        o.config = c;
        o.sid = VORN_SERVER_SID;
        std::string error;
        server() = FabricEndpoint::start(o, error);
        ASSERT_NE(server(), nullptr) << error;
        ASSERT_EQ(server()->registerHandler(VORN_SERVER_PID, handleServRpm), 0);
        setVornServState(VORN_NORMAL_STATE);
        setVornServRole(VORN_MASTER_ROLE);
        ASSERT_EQ(vornServerSessionInit(), 0);
        ASSERT_EQ(Client::start(-1, &error), 0) << error;
    }
    static void TearDownTestSuite()
    {
        Client::stop();
        vornServerSessionExit();
        server().reset();
        fabricSetTimeUnitMs(0);
        std::error_code ec;
        std::filesystem::remove_all(dir(), ec);
    }
    static std::string &dir()
    {
        static std::string d;
        return d;
    }
    static std::unique_ptr<FabricEndpoint> &server()
    {
        static std::unique_ptr<FabricEndpoint> s;
        return s;
    }
};

TEST_F(VorncClient, QueriesAreAnswered)
{
    u16 state = 0;
    ASSERT_EQ(Client::queryStatus(0, kAnswer, &state), 0);
    EXPECT_EQ(state, VORN_NORMAL_STATE);
    s32 ping = -1;
    ASSERT_EQ(Client::activePing(0, kAnswer, &ping), 0);
    EXPECT_EQ(ping, 0);
    u32 version = 0;
    u64 time = 0;
    ASSERT_EQ(Client::schemaVersion(0, kAnswer, &version, &time), 0);
    EXPECT_EQ(version, 20170937u);
    EXPECT_GT(time, 0u);
}

TEST_F(VorncClient, UnknownOpcodeGivesErrorAnswer82AndASlaveAnswersNotMaster)
{
    vornc::Reply r;
    ASSERT_EQ(Client::callQuery(0, 99, kAnswer, &r), 0);
    EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR);
    vornc::AckInfo ack;
    ASSERT_EQ(Client::decodeAck(r, &ack), 0);
    EXPECT_EQ(ack.recordOpcode, (u64)VORN_OP_ERROR);
    ASSERT_TRUE(ack.hasCode);
    EXPECT_EQ(ack.code, VORN_ERR_UNKNOWN_OPCODE);

    // A client's request on a node that is not the master is refused at
    // once, so the client looks for the master instead of waiting.
    setVornServRole(VORN_SLAVE_ROLE);
    ASSERT_EQ(Client::callQuery(0, 99, kAnswer, &r), 0);
    ASSERT_EQ(Client::decodeAck(r, &ack), 0);
    ASSERT_TRUE(ack.hasCode);
    EXPECT_EQ(ack.code, VORN_ERR_NOT_MASTER);
    setVornServRole(VORN_MASTER_ROLE);
    // A node outside the configuration: the send is refused.
    EXPECT_EQ(Client::callQuery(5, VORN_OP_QUERY_STATUS, kSilence, &r), vornc::VORNC_ERROR);
}

TEST_F(VorncClient, SessionJoinAndKeepAlive)
{
    VornSessionAck ack{};
    VornSessionMsg join{11, 0, VORN_SESSION_JOIN, 0};
    ASSERT_EQ(Client::session(0, join, kAnswer, &ack), 0);
    EXPECT_STREQ(vornc::sessionStatusName(ack.status), "joined");
    u64 epoch = ack.sessionEpoch;
    VornSessionMsg keep{11, 1, VORN_SESSION_KEEP, epoch};
    ASSERT_EQ(Client::session(0, keep, kAnswer, &ack), 0);
    EXPECT_STREQ(vornc::sessionStatusName(ack.status), "kept");
    renewVornServAllSessionEpoch();
    ASSERT_EQ(Client::session(0, keep, kAnswer, &ack), 0);
    EXPECT_STREQ(vornc::sessionStatusName(ack.status), "reset");
}

}  // namespace
