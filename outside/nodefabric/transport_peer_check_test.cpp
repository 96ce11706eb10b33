// Peers must back the process their hello names: by address over TCP, by
// user and by being the process listening as it over a Unix socket; a
// refused connection delivers nothing.
#include "outside/nodefabric/transport_peer_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "outside/nodefabric/fabric_test_support.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_socket.h"

using namespace fabric_test;

namespace {

sockaddr_storage ipv4(const char *text)
{
    sockaddr_storage s{};
    auto *in = reinterpret_cast<sockaddr_in *>(&s);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    return s;
}

sockaddr_storage ipv6(const char *text)
{
    sockaddr_storage s{};
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    return s;
}

NodeConfig tcpCluster()
{
    NodeConfig c;
    c.nodeId = 1;
    c.endpoints[0] = NodeEndpoint{NodeEndpointKind::TCP, {}, "127.0.0.2", 7000};
    c.endpoints[1] = NodeEndpoint{NodeEndpointKind::TCP, {}, "127.0.0.1", 7000};
    c.endpoints[2] = NodeEndpoint{NodeEndpointKind::TCP, {}, "::1", 7000};
    c.endpoints[3] = NodeEndpoint{NodeEndpointKind::UNIX_DIR, "/tmp/x", {}, 0};
    c.nodeIp[3] = "127.0.0.4";  // a node address from the product facts
    c.nodeIp[5] = "127.0.0.5";  // an address, but no endpoint: not a member
    return c;
}

TEST(PeerCheck, TcpClaimsTable)
{
    struct Case {
        const char *what;
        sockaddr_storage addr;
        u16 claim;
        bool allowed;
    } cases[] = {
        {"own endpoint address", ipv4("127.0.0.2"), 0, true},
        {"another node's address", ipv4("127.0.0.1"), 0, false},
        {"unknown address", ipv4("127.0.0.9"), 1, false},
        {"IPv4 seen as mapped IPv6", ipv6("::ffff:127.0.0.2"), 0, true},
        {"IPv6 endpoint", ipv6("::1"), 2, true},
        {"IPv6 claiming an IPv4 node", ipv6("::1"), 1, false},
        {"node address fact", ipv4("127.0.0.4"), 3, true},
        {"address fact without endpoint", ipv4("127.0.0.5"), 5, false},
        {"node id out of range", ipv4("127.0.0.2"), NODE_CONFIG_MAX_NODES, false},
    };
    NodeConfig c = tcpCluster();
    for (const auto &k : cases) {
        std::string why;
        EXPECT_EQ(tcpPeerMayClaim(c, k.addr, k.claim, why), k.allowed) << k.what;
        EXPECT_EQ(why.empty(), k.allowed) << k.what << ": " << why;
    }
    EXPECT_TRUE(tcpPeerIsKnown(c, ipv4("127.0.0.4")));
    EXPECT_FALSE(tcpPeerIsKnown(c, ipv4("127.0.0.9")));
}

TEST(PeerCheck, UnixPeersRunAsUsOrRoot)
{
    EXPECT_TRUE(unixPeerUidAllowed(0, 1000));
    EXPECT_TRUE(unixPeerUidAllowed(1000, 1000));
    EXPECT_FALSE(unixPeerUidAllowed(65534, 1000));
    EXPECT_FALSE(unixPeerUidAllowed(65534, 0));
}

// Connects from a chosen local address (nullptr: any).
int connectFrom(const char *source, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_storage from = ipv4(source);
        sockaddr_in local{};
        memcpy(&local, &from, sizeof(local));
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes a hello from process sid of node `from` to node 1's sid 2, and one
// one-way message with the opcode; false when the write fails. Child
// processes use it too, so it asserts nothing itself.
bool sendHelloAndMessage(int fd, u16 from, u16 sid, u64 opcode)
{
    FrameHeader h;
    h.kind = FRAME_HELLO;
    h.sNid = from;
    h.sSid = sid;
    h.dNid = 1;
    h.dSid = 2;
    FrameHeader m = h;
    m.kind = FRAME_ONEWAY;
    m.dPid = kServerPid;
    m.opCode = opcode;
    u8 buf[2 * FRAME_HEADER_LEN];
    encodeFrameHeader(h, buf);
    encodeFrameHeader(m, buf + FRAME_HEADER_LEN);
    return ::send(fd, buf, sizeof(buf), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(buf));
}

// The same from sid 3 of node `from`, in the test's own process.
void helloAndMessage(int fd, u16 from, u64 opcode)
{
    ASSERT_TRUE(sendHelloAndMessage(fd, from, 3, opcode));
}

// True when the endpoint closed the connection (reading gives its end).
bool closedByPeer(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

bool waitForOpcode(u64 opcode, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(echoStats().mu);
            for (u64 op : echoStats().opcodes) {
                if (op == opcode) return true;
            }
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class PeerCheckEndpoint : public FabricFixture {
protected:
    void TearDown() override
    {
        FabricFixture::TearDown();
        fabricSetHelloWaitMs(0);
    }
};

TEST_F(PeerCheckEndpoint, TcpPeerMustComeFromTheClaimedNodesAddress)
{
    u16 port = 0;
    for (int i = 0; i < 10 && port < 3; ++i) {
        port = freePort();
    }
    ASSERT_GE(port, 3);
    EndpointOptions o;
    o.config.nodeId = 1;
    o.config.endpoints[0] = NodeEndpoint{NodeEndpointKind::TCP, {}, "127.0.0.2", static_cast<u16>(port - 2)};
    o.config.endpoints[1] = NodeEndpoint{NodeEndpointKind::TCP, {}, "127.0.0.1", static_cast<u16>(port - 2)};
    o.sid = 2;
    std::string error;
    auto ep = FabricEndpoint::start(o, error);
    ASSERT_NE(ep, nullptr) << error;
    ep->registerHandler(kServerPid, &echoHandler);

    // Node 0 speaks from its own address: heard.
    int good = connectFrom("127.0.0.2", port);
    ASSERT_GE(good, 0);
    helloAndMessage(good, 0, 501);
    EXPECT_TRUE(waitForOpcode(501, std::chrono::seconds(10)));

    // Node 1's address claiming to be node 0: cut, nothing delivered.
    u64 refused = ep->stats().framesRefused;
    int spoof = connectFrom("127.0.0.1", port);
    ASSERT_GE(spoof, 0);
    helloAndMessage(spoof, 0, 502);
    EXPECT_TRUE(closedByPeer(spoof));
    EXPECT_EQ(ep->stats().framesRefused, refused + 1);

    // An address of no configured node is cut before any hello.
    int stranger = connectFrom("127.0.0.9", port);
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(closedByPeer(stranger));
    EXPECT_EQ(ep->stats().framesRefused, refused + 2);

    // The honest connection still works after both.
    helloAndMessage(good, 0, 503);  // a second hello is a protocol error...
    EXPECT_TRUE(closedByPeer(good));
    int again = connectFrom("127.0.0.2", port);
    ASSERT_GE(again, 0);
    helloAndMessage(again, 0, 504);
    EXPECT_TRUE(waitForOpcode(504, std::chrono::seconds(10)));
    close(good);
    close(spoof);
    close(stranger);
    close(again);
    std::lock_guard<std::mutex> lock(echoStats().mu);
    for (u64 op : echoStats().opcodes) {
        EXPECT_NE(op, 502u) << "a spoofed message reached the handler";
        EXPECT_NE(op, 503u) << "a frame after a second hello reached the handler";
    }
}

// A connection that never says who it is does not keep a reader for ever.
TEST_F(PeerCheckEndpoint, SilentConnectionIsCut)
{
    // Short for the test, yet long enough that the talker below (which sends
    // its hello right after connecting) is not cut on a loaded machine.
    fabricSetHelloWaitMs(1000);
    FabricEndpoint *b = start(1, 2);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(start(0, 3), nullptr);  // the talker below speaks as node 0 sid 3
    int silent = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(silent, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByPeer(silent)) << "still open after the hello wait";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    close(silent);
    // A peer that does speak is not cut by the same limit.
    int talker = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(talker, 0);
    helloAndMessage(talker, 0, 701);
    EXPECT_TRUE(waitForOpcode(701, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    FrameHeader m;
    m.kind = FRAME_ONEWAY;
    m.sNid = 0;
    m.sSid = 3;
    m.dNid = 1;
    m.dSid = 2;
    m.dPid = kServerPid;
    m.opCode = 702;
    u8 buf[FRAME_HEADER_LEN];
    encodeFrameHeader(m, buf);
    ASSERT_EQ(::send(talker, buf, sizeof(buf), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(buf)));
    EXPECT_TRUE(waitForOpcode(702, std::chrono::seconds(10))) << "an idle peer past its hello stays connected";
    close(talker);
}

// Over a Unix socket a hello is believed only from the process that listens
// as the node and sid it names. Each row runs in a child process of its own
// (another process than the endpoints of this one), which may first listen
// as some sid of node 0, then connects to node 1's endpoint, says hello as
// the claim, sends one message and closes its side.
TEST_F(PeerCheckEndpoint, UnixClaimIsBoundToTheProcessListeningAsIt)
{
    FabricEndpoint *a = start(0, 3);  // node 0 sid 3 is this process
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    struct Case {
        const char *what;
        int listenSid;  // the sid of node 0 the child listens as; -1 none
        u16 claimSid;   // the sid of node 0 its hello claims
        u64 opcode;
        bool heard;
    } cases[] = {
        {"claims the sid another process listens as", -1, 3, 801, false},
        {"claims a sid nobody listens as", -1, 7, 802, false},
        {"listens as one sid and claims another", 4, 3, 803, false},
        {"claims the sid it listens as", 5, 5, 804, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        u64 refused = b->stats().framesRefused;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            UniqueFd own;
            std::string err;
            if (c.listenSid >= 0 &&
                listenOnEndpoint(config(0).endpoints[0], static_cast<u16>(c.listenSid), own, err) != ListenResult::OK) {
                _exit(2);
            }
            int fd = connectToEndpoint(config(1).endpoints[1], 2);
            if (fd < 0) _exit(3);
            if (!sendHelloAndMessage(fd, 0, c.claimSid, c.opcode)) _exit(4);
            // Stay (and keep listening) until the endpoint has read it all.
            shutdown(fd, SHUT_WR);
            _exit(closedByPeer(fd) ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        if (c.heard) {
            EXPECT_TRUE(waitForOpcode(c.opcode, std::chrono::seconds(10)));
            EXPECT_EQ(b->stats().framesRefused, refused);
        } else {
            EXPECT_EQ(b->stats().framesRefused, refused + 1);
        }
    }
    // This process is node 0 sid 3, so its own raw connection may claim it.
    int fd = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(fd, 0);
    helloAndMessage(fd, 0, 805);
    EXPECT_TRUE(waitForOpcode(805, std::chrono::seconds(10)));
    close(fd);
    std::lock_guard<std::mutex> lock(echoStats().mu);
    for (u64 op : echoStats().opcodes) {
        EXPECT_TRUE(op == 804u || op == 805u) << "a message under a false claim reached the handler: " << op;
    }
}

TEST_F(PeerCheckEndpoint, UnixPeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    FabricEndpoint *b = start(1, 2);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(start(0, 3), nullptr);  // our own connection below speaks as node 0 sid 3
    // Let everybody reach the socket file, so only the endpoint's own check stands.
    std::string path = nodeEndpointSocketPath(config(1).endpoints[1], 2);
    ASSERT_EQ(chmod(config(1).endpoints[1].dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    u64 refused = b->stats().framesRefused;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: a stranger's process. Exit 0 when the endpoint cut it off.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connectToEndpoint(config(1).endpoints[1], 2);
        if (fd < 0) _exit(3);
        if (!sendHelloAndMessage(fd, 0, 3, 601)) _exit(4);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char byte;
        _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger was not cut off";
    EXPECT_EQ(b->stats().framesRefused, refused + 1);

    // Our own user is still heard.
    int fd = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(fd, 0);
    helloAndMessage(fd, 0, 602);
    EXPECT_TRUE(waitForOpcode(602, std::chrono::seconds(10)));
    close(fd);
    std::lock_guard<std::mutex> lock(echoStats().mu);
    for (u64 op : echoStats().opcodes) {
        EXPECT_NE(op, 601u) << "the stranger's message reached the handler";
    }
}

}  // namespace
