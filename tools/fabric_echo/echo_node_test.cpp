/*
 * Checks the command-line parser with good and bad argument lists, then runs two messaging
 * endpoints in one process to exercise echo, drop and forward. The fixture starts both endpoints
 * over socket directories in a temporary directory and registers the echo handler on each. Both
 * share the process-wide counters and drop rules of the echo node, so the exchange test measures
 * differences from a first reading. A ScopedFabric selects the endpoint that the calls in its
 * scope act on.
 */
#include "tools/fabric_echo/echo_node.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "outside/nodefabric/nodefabric.h"
#include "outside/nodefabric/transport_seam.h"

using namespace fabricecho;

namespace {

// Takes the arguments by value because getopt_long expects writable char pointers. They point into
// args and prog, which live until the call returns.
int parse(std::vector<std::string> args, EchoOptions &o, std::string &err)
{
    std::vector<char *> argv;
    std::string prog = "fabric_echo";
    argv.push_back(prog.data());
    for (auto &a : args) argv.push_back(a.data());
    // argv ends with a null pointer as in a real main, and the size passed below leaves it out.
    argv.push_back(nullptr);
    return parseEchoOptions(static_cast<int>(argv.size() - 1), argv.data(), o, err);
}

TEST(EchoOptions, GoodCommandLines)
{
    EchoOptions o;
    std::string err;
    ASSERT_EQ(parse({"--config", "/x.conf", "--sid", "7", "--module", "1035", "--module", "1072", "--drop-opcode",
                     "99", "--send", "1:2:1035:5:100", "--send", "0:2:1035:6", "--count", "3", "--timeout", "2",
                     "--text", "1:2:1035:7"},
                    o, err),
              0)
        << err;
    EXPECT_EQ(o.configPath, "/x.conf");
    EXPECT_EQ(o.sid, 7);
    EXPECT_EQ(o.modules, (std::vector<u16>{1035, 1072}));
    EXPECT_EQ(o.dropOpcodes.count(99), 1u);
    ASSERT_EQ(o.sends.size(), 2u);
    EXPECT_EQ(o.sends[0].nid, 1);
    EXPECT_EQ(o.sends[0].sid, 2);
    EXPECT_EQ(o.sends[0].module, 1035);
    EXPECT_EQ(o.sends[0].opcode, 5u);
    EXPECT_EQ(o.sends[0].length, 100u);
    EXPECT_EQ(o.sends[1].length, 0u);
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(o.timeout, 2u);
    EXPECT_TRUE(o.haveText);
    // Sends were given without --serve, so the flag keeps its default.
    EXPECT_FALSE(o.serve) << "sending programs end when answered";

    // Parsing into the used object again shows that the earlier modules and sends are gone and the
    // defaults are back.
    ASSERT_EQ(parse({}, o, err), 0);
    EXPECT_TRUE(o.serve);
    EXPECT_EQ(o.modules, (std::vector<u16>{1035}));
}

TEST(EchoOptions, BadCommandLines)
{
    // Most entries break a single range or form. "--sid 3 --server" is different: both options are
    // valid alone and the pair is refused after the loop. The last length, 67108865, is one byte
    // more than 64 MiB.
    const std::vector<std::vector<std::string>> bad = {
        {"--sid", "200"},        {"--sid", "x"},           {"--sid", "3", "--server"}, {"--module", "70000"},
        {"--send", "16:2:1:1"},  {"--send", "1:2:1035"},   {"--send", "1:2:1035:5:6:7"}, {"--send", "1:200:1:1"},
        {"--count", "0"},        {"--timeout", "-1"},      {"--bogus"},                {"stray"},
        {"--send", "1:2:1035:5:67108865"},
    };
    for (const auto &args : bad) {
        EchoOptions o;
        std::string err;
        EXPECT_EQ(parse(args, o, err), -1) << args[0];
        EXPECT_FALSE(err.empty());
    }
}

// Two in-process endpoints stand for two echo nodes.
class EchoNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char tmpl[] = "/tmp/fabricechoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fabricSetTimeUnitMs(10);
        for (u16 n = 0; n < 2; ++n) {
            EndpointOptions o;
            o.config.nodeId = n;
            // Both nodes get the same list of directories, so each can find itself and its peer.
            for (u16 i = 0; i < 2; ++i) {
                o.config.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
                o.config.endpoints[i].dir = dir_ + "/n" + std::to_string(i);
            }
            o.sid = 2;
            std::string error;
            nodes_[n] = FabricEndpoint::start(o, error);
            ASSERT_NE(nodes_[n], nullptr) << error;
            // Ends with the loop body, so the modules of one node are registered on that node
            // before the next is started.
            ScopedFabric use(nodes_[n].get());
            EchoOptions eo;
            eo.modules = {1035};
            eo.dropOpcodes = {99};
            ASSERT_EQ(serveModules(eo), 0);
        }
    }
    void TearDown() override
    {
        // The endpoints go before their directory is removed. The time unit is a global setting,
        // so it is put back for tests that run later.
        nodes_[0].reset();
        nodes_[1].reset();
        fabricSetTimeUnitMs(0);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<FabricEndpoint> nodes_[2];
};

TEST_F(EchoNodes, EchoDropAndForward)
{
    ScopedFabric use(nodes_[0].get());
    u64 total0 = 0, ok0 = 0;
    // Other tests in the process may have raised the counters, so the checks below use the
    // difference.
    ackCounts(total0, ok0);
    SendTarget echo{1, 2, 1035, 5, 100};
    SendTarget dropped{1, 2, 1035, 99, 4};
    ASSERT_EQ(sendTarget(echo, 1000), 0);
    // Opcode 99 is in the drop set, so this request can end only by its time-out, which is short
    // to keep the test quick.
    ASSERT_EQ(sendTarget(dropped, 5), 0);
    // Node 0 asks node 1 to send opcode 6 to node 0 and report the outcome.
    std::string target = "0:2:1035:6:33";
    SendTarget forward{1, 2, 1035, kForwardOpcode, 0};
    // The text replaces the length of 0, so 13 bytes are sent. Node 1 parses them, sends 33 bytes
    // to node 0, gets them echoed and answers "result 0 len 33".
    ASSERT_EQ(sendTarget(forward, 1000, &target), 0);
    // Three acknowledgements are expected, not four: the inner request of the forward ends in
    // onForwardAck, which does not count.
    ASSERT_TRUE(waitAcks(total0 + 3, 20000));
    u64 total = 0, ok = 0;
    ackCounts(total, ok);
    EXPECT_EQ(total - total0, 3u);
    EXPECT_EQ(ok - ok0, 2u) << "the echo and the forward succeed, the dropped request times out";
}

}  // namespace
