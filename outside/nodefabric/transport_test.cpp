// The transport under faults: a killed and restarted peer process, fault rules
// measured on real traffic, reload by control message, hostile frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>

#include "outside/nodefabric/fabric_test_support.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_seam.h"
#include "outside/nodefabric/transport_socket.h"

extern char **environ;

using namespace fabric_test;

namespace {

// Run by a child copy of this program: one endpoint serving the echo handler
// until it is killed.
TEST(FabricChild, Serve)
{
    const char *dir = getenv("FABRIC_CHILD_DIR");
    const char *node = getenv("FABRIC_CHILD_NODE");
    if (dir == nullptr || node == nullptr) {
        GTEST_SKIP() << "only runs as a child of the transport tests";
    }
    EndpointOptions o;
    o.config.nodeId = static_cast<u16>(atoi(node));
    for (u16 i = 0; i < 3; ++i) {
        o.config.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
        o.config.endpoints[i].dir = std::string(dir) + "/n" + std::to_string(i);
    }
    o.sid = 2;
    std::string error;
    auto ep = FabricEndpoint::start(o, error);
    ASSERT_NE(ep, nullptr) << error;
    ep->registerHandler(kServerPid, &echoHandler);
    for (;;) {
        pause();
    }
}

class TransportFaults : public FabricFixture {
protected:
    pid_t spawnChild(u16 node)
    {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        EXPECT_GT(n, 0);
        self[n > 0 ? n : 0] = '\0';
        std::string dirVar = "FABRIC_CHILD_DIR=" + dir_;
        std::string nodeVar = "FABRIC_CHILD_NODE=" + std::to_string(node);
        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; ++e) {
            env.push_back(*e);
        }
        env.push_back(dirVar.data());
        env.push_back(nodeVar.data());
        env.push_back(nullptr);
        std::string filter = "--gtest_filter=FabricChild.Serve";
        char *argv[] = {self, filter.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
        // Ready when it answers: its socket may accept connections before
        // its handler is registered, and a request then goes unanswered.
        EndpointOptions o;
        o.config = config(0);
        std::string error;
        auto probe = FabricEndpoint::start(o, error);
        EXPECT_NE(probe, nullptr) << error;
        for (int i = 0; probe && i < 200; ++i) {
            RPM_HEAD_INFO_S h = headTo(node, 2, kServerPid, 1, 16, 20);
            s32 result = -1;
            void *reply = nullptr;
            if (probe->call(nullptr, &h, patternMsg(16, 1), &result, &reply) == 0) {
                freeRemoteProcessMsg(reply);
                if (result == RPM_ACK_OK) {
                    return pid;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "child did not come up";
        return pid;
    }
    static void killChild(pid_t pid)
    {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    static void send(u16 nid, u64 opcode, void *context, u32 timeout = 2000)
    {
        RPM_HEAD_INFO_S h = headTo(nid, 2, kServerPid, opcode, 16, timeout);
        ASYNC_RPM_CONTEXT_S ctx = ackContext(context);
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(16, static_cast<u32>(opcode)), &ctx), 0);
    }
    static s32 resultOf(void *context)
    {
        for (const auto &a : AckLog::instance().snapshot()) {
            if (a.context == context) return a.result;
        }
        return -99;
    }
};

// A peer away long enough for the link to it to back off for long: once it
// is back and connects here, the link to it connects at once, and a request
// to it no longer waits out the back-off (ten minutes here, so the request
// would time out).
TEST_F(TransportFaults, APeerThatConnectsEndsTheBackOffOfTheLinkToIt)
{
    struct RestoreBackoff {
        ~RestoreBackoff() { fabricSetBackoffMs(0, 0); }
    } restore;
    fabricSetBackoffMs(600000, 600000);
    FabricEndpoint *a = start(0, 2);
    int missed = 0, hello = 0, back = 0;
    {
        ScopedFabric use(a);
        send(1, 20, &missed, 20);
    }
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&missed), RPM_ACK_TIMEOUT);

    FabricEndpoint *b = start(1, 2);
    {
        ScopedFabric use(b);
        send(0, 21, &hello);
    }
    AckLog::instance().waitFor(2);
    EXPECT_EQ(resultOf(&hello), RPM_ACK_OK);
    {
        ScopedFabric use(a);
        send(1, 22, &back, 4000);
    }
    AckLog::instance().waitFor(3, std::chrono::seconds(60));
    EXPECT_EQ(resultOf(&back), RPM_ACK_OK) << "the link to the returned peer connects without its back-off";
}

TEST_F(TransportFaults, KilledPeerTimesOutOthersWorkAndRestartReconnects)
{
    pid_t child = spawnChild(1);
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(2, 2));
    ScopedFabric use(a);
    int before = 0, afterKill = 0, other = 0, afterRestart = 0;

    send(1, 10, &before);
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&before), RPM_ACK_OK);

    killChild(child);
    send(1, 11, &afterKill, 20);
    send(2, 12, &other);
    AckLog::instance().waitFor(3);
    EXPECT_EQ(resultOf(&afterKill), RPM_ACK_TIMEOUT);
    EXPECT_EQ(resultOf(&other), RPM_ACK_OK);

    child = spawnChild(1);
    send(1, 13, &afterRestart, 2000);
    AckLog::instance().waitFor(4);
    EXPECT_EQ(resultOf(&afterRestart), RPM_ACK_OK) << "the link reconnects to the restarted peer";

    // Replaced while nothing was being sent: the next frame is not lost on the
    // dead connection but goes to the new process.
    killChild(child);
    child = spawnChild(1);
    int replaced = 0;
    send(1, 14, &replaced, 2000);
    AckLog::instance().waitFor(5);
    EXPECT_EQ(resultOf(&replaced), RPM_ACK_OK);
    killChild(child);
}

TEST_F(TransportFaults, TwentyPercentDropRuleDropsAboutTwentyPercent)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->setFaultRules("seed 11\ndrop 0.2 to 1\n"), 0);
    ScopedFabric use(a);
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 3, 1, 0);
        ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(1), nullptr), 0);
    }
    // A last request through the same ordered link marks the end.
    ASSERT_EQ(a->setFaultRules(""), 0);
    int mark = 0;
    send(1, 4, &mark, 2000);
    AckLog::instance().waitFor(1);
    ASSERT_EQ(resultOf(&mark), RPM_ACK_OK);
    size_t delivered = 0;
    {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        for (u64 op : echoStats().opcodes) delivered += op == 3 ? 1 : 0;
    }
    double rate = 1.0 - static_cast<double>(delivered) / n;
    EXPECT_NEAR(rate, 0.2, 0.03);
    EXPECT_EQ(a->stats().faultDrops, static_cast<u64>(n) - delivered);
}

TEST_F(TransportFaults, OneWayPartitionBlocksOneDirectionAndHealingRestores)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    // Every process reads the same rules; each applies them to what it sends.
    ASSERT_EQ(a->setFaultRules("partition 0 1 oneway\n"), 0);
    ASSERT_EQ(b->setFaultRules("partition 0 1 oneway\n"), 0);
    auto oneWay = [](FabricEndpoint *from, u16 to, u64 opcode) {
        ScopedFabric use(from);
        RPM_HEAD_INFO_S h = headTo(to, 2, kServerPid, opcode, 0, 0);
        ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(0), nullptr), 0);
    };
    oneWay(a, 1, 20);
    oneWay(b, 0, 21);
    // A request from 1 to 0 arrives, but its answer would go from 0 to 1.
    int bToA = 0, healed = 0;
    {
        ScopedFabric use(b);
        // Long enough (2 s) for the request to go out on a loaded machine: a
        // frame still queued at its time-out is never written.
        send(0, 22, &bToA, 400);
    }
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&bToA), RPM_ACK_TIMEOUT);
    // The request's time-out is short; on a loaded machine the request itself
    // may reach node 0's handler only after it.
    waitUntil([] {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        return echoStats().perNode[1] >= 2;
    });
    {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        EXPECT_EQ(echoStats().perNode[0], 0u) << "nothing from node 0 reached node 1";
        EXPECT_EQ(echoStats().perNode[1], 2u) << "both messages from node 1 reached node 0";
    }

    ASSERT_EQ(a->setFaultRules(""), 0);
    ASSERT_EQ(b->setFaultRules(""), 0);
    ScopedFabric use(a);
    send(1, 23, &healed);
    AckLog::instance().waitFor(2);
    EXPECT_EQ(resultOf(&healed), RPM_ACK_OK);
}

TEST_F(TransportFaults, TwoWayPartitionAlsoBlocksAnswers)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    ASSERT_TRUE(a && b);
    // Only the answering side has the rule: requests arrive, answers are lost.
    ASSERT_EQ(b->setFaultRules("partition 0 1\n"), 0);
    int req = 0;
    ScopedFabric use(a);
    send(1, 30, &req, 400);  // 2 s: the request itself goes out before its time-out
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&req), RPM_ACK_TIMEOUT);
    waitUntil([] {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        return !echoStats().opcodes.empty();
    });
    std::lock_guard<std::mutex> lock(echoStats().mu);
    EXPECT_EQ(echoStats().opcodes.size(), 1u) << "the request did arrive";
}

TEST_F(TransportFaults, DuplicateAndReorderAndDelayRules)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ScopedFabric use(a);
    ASSERT_EQ(a->setFaultRules("duplicate 1 to 1\n"), 0);
    for (u64 op = 100; op < 110; ++op) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, op, 0, 0);
        ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(0), nullptr), 0);
    }
    ASSERT_EQ(a->setFaultRules("reorder 1 to 1 module 1035\n"), 0);
    for (u64 op = 200; op < 202; ++op) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, op, 0, 0);
        ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(0), nullptr), 0);
    }
    ASSERT_EQ(a->setFaultRules("delay 60 to 1\n"), 0);
    auto t0 = std::chrono::steady_clock::now();
    int mark = 0;
    send(1, 300, &mark, 2000);
    AckLog::instance().waitFor(1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    EXPECT_EQ(resultOf(&mark), RPM_ACK_OK);

    std::lock_guard<std::mutex> lock(echoStats().mu);
    std::vector<u64> &ops = echoStats().opcodes;
    ASSERT_EQ(ops.size(), 20u + 2u + 1u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(ops[i], 100 + i / 2) << "each frame twice, in order";
    }
    // Both frames were marked for reordering; the first went after the second.
    EXPECT_EQ(ops[20], 201u);
    EXPECT_EQ(ops[21], 200u);
    EXPECT_EQ(ops[22], 300u);
}

TEST_F(TransportFaults, ControlMessageReloadsRulesAndTrace)
{
    std::string rules = dir_ + "/rules";
    std::string trace = dir_ + "/trace";
    std::string conf = dir_ + "/b.conf";
    std::ofstream(rules) << "# nothing yet\n";
    std::ofstream(conf) << configText(1, 3, "fault_rules=" + rules + "\ntrace=" + trace + "\n");
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2, conf);
    ASSERT_TRUE(a && b);
    int first = 0, second = 0;
    {
        ScopedFabric use(b);
        send(0, 40, &first);
    }
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&first), RPM_ACK_OK);

    std::ofstream(rules) << "drop 1 from 1 to 0\n";
    {
        ScopedFabric use(a);
        ASSERT_EQ(rpmSendReloadControl(1, 2), 0);
    }
    // The control message is handled on b's request thread; wait for its effect.
    bool dropped = false;
    for (int i = 0; i < 1000 && !dropped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ScopedFabric use(b);
        RPM_HEAD_INFO_S h = headTo(0, 2, kServerPid, 41, 0, 0);
        sendRemoteProcessMsg(&h, allocRemoteProcessMsg(0), nullptr);
        dropped = b->stats().faultDrops > 0;
    }
    EXPECT_TRUE(dropped);
    {
        ScopedFabric use(b);
        send(0, 42, &second, 20);
    }
    AckLog::instance().waitFor(2);
    EXPECT_EQ(resultOf(&second), RPM_ACK_TIMEOUT);

    std::ifstream in(trace);
    std::string line;
    bool sawSend = false, sawDrop = false;
    while (std::getline(in, line)) {
        sawSend |= line.find(" 1 0 1035 40 16 send") != std::string::npos;
        sawDrop |= line.find(" 1 0 1035 42 16 drop") != std::string::npos;
    }
    EXPECT_TRUE(sawSend);
    EXPECT_TRUE(sawDrop);
}

// Raw connections that break the protocol are cut; the endpoint keeps serving.
TEST_F(TransportFaults, HostileFramesAreRefused)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = start(1, 2);
    FabricEndpoint *claimed = start(0, 3);  // the hellos below speak as node 0 sid 3, which this process is
    ASSERT_TRUE(a && b && claimed);
    NodeEndpoint ep = config(1).endpoints[1];
    auto hello = [](u16 fromNode, u16 toNode) {
        FrameHeader h;
        h.kind = FRAME_HELLO;
        h.sNid = fromNode;
        h.sSid = 3;
        h.dNid = toNode;
        h.dSid = 2;
        return h;
    };
    struct Case {
        const char *what;
        std::vector<FrameHeader> frames;
        std::vector<u8> garbage;
    };
    FrameHeader spoofed;
    spoofed.kind = FRAME_ONEWAY;
    spoofed.sNid = 2;  // not the node the hello named
    spoofed.sSid = 3;
    spoofed.dNid = 1;
    spoofed.dSid = 2;
    spoofed.dPid = kServerPid;
    FrameHeader noHello = spoofed;
    noHello.sNid = 0;
    std::vector<u8> junk(FRAME_HEADER_LEN, 0xEE);
    Case cases[] = {
        {"no hello first", {noHello}, {}},
        {"hello for another node", {hello(0, 2)}, {}},
        {"sender differs from hello", {hello(0, 1), spoofed}, {}},
        {"garbage after hello", {hello(0, 1)}, junk},
        {"garbage instead of hello", {}, junk},
    };
    u64 refused = b->stats().framesRefused;
    for (const auto &c : cases) {
        int fd = connectToEndpoint(ep, 2);
        ASSERT_GE(fd, 0);
        for (const auto &f : c.frames) {
            u8 buf[FRAME_HEADER_LEN];
            encodeFrameHeader(f, buf);
            ASSERT_EQ(::send(fd, buf, sizeof(buf), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(buf)));
        }
        if (!c.garbage.empty()) {
            ::send(fd, c.garbage.data(), c.garbage.size(), MSG_NOSIGNAL);
        }
        // The endpoint closes the connection: reading gives end of stream.
        char byte;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << c.what;
        close(fd);
        EXPECT_EQ(b->stats().framesRefused, ++refused) << c.what;
    }
    std::lock_guard<std::mutex> lock(echoStats().mu);
    EXPECT_TRUE(echoStats().opcodes.empty()) << "no hostile frame reached a handler";
}

TEST_F(TransportFaults, PeerStillWorksAfterHostileFrames)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    int fd = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(fd, 0);
    std::vector<u8> junk(4096, 0x41);
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    close(fd);
    ScopedFabric use(a);
    int ok = 0;
    send(1, 50, &ok);
    AckLog::instance().waitFor(1);
    EXPECT_EQ(resultOf(&ok), RPM_ACK_OK);
}

}  // namespace

namespace {

// A short-lived client (the launcher's reload) stops right after sending: what
// it queued still reaches the peer.
TEST_F(TransportFaults, QueuedFramesGoOutBeforeShutdown)
{
    ASSERT_TRUE(start(1, 2));
    EndpointOptions o;
    o.config = config(0);
    std::string error;
    auto client = FabricEndpoint::start(o, error);
    ASSERT_NE(client, nullptr) << error;
    // Held back in the queue, so they are still there when the client stops.
    ASSERT_EQ(client->setFaultRules("delay 100 to 1\n"), 0);
    {
        ScopedFabric use(client.get());
        for (int i = 0; i < 50; ++i) {
            RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 60, 1024, 0);
            ASSERT_EQ(sendRemoteProcessMsg(&h, allocRemoteProcessMsg(1024), nullptr), 0);
        }
    }
    client.reset();
    waitUntil([] {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        return echoStats().opcodes.size() >= 50;
    });
    std::lock_guard<std::mutex> lock(echoStats().mu);
    EXPECT_EQ(echoStats().opcodes.size(), 50u);
}

}  // namespace

namespace {

// Duplicated requests are answered twice by the peer; the sender still calls
// back once per send.
TEST_F(TransportFaults, DuplicatedRequestsStillAcknowledgeOnce)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    ASSERT_EQ(a->setFaultRules("duplicate 1\n"), 0);
    ScopedFabric use(a);
    const int n = 20;
    std::vector<int> contexts(n);
    for (int i = 0; i < n; ++i) {
        send(1, 70, &contexts[i]);
    }
    AckLog::instance().waitFor(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto acks = AckLog::instance().snapshot();
    ASSERT_EQ(acks.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(resultOf(&contexts[i]), RPM_ACK_OK);
    }
    std::lock_guard<std::mutex> lock(echoStats().mu);
    EXPECT_EQ(echoStats().opcodes.size(), static_cast<size_t>(2 * n)) << "the peer did see every copy";
}

}  // namespace
