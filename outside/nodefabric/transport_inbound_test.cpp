// The endpoint's event loop and its outgoing links under load: a bound on
// connections, an idle time-out after the hello, frames of all sizes in
// order through batched writes, and back-pressure a sender can wait on.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "outside/nodefabric/fabric_test_support.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

using namespace fabric_test;

class InboundLoopTest : public FabricFixture {
protected:
    void TearDown() override
    {
        FabricFixture::TearDown();
        fabricSetIdleWaitMs(0);
        fabricSetHelloWaitMs(0);
    }
    FabricEndpoint *startWith(u16 node, size_t maxConnections)
    {
        EndpointOptions o;
        o.config = config(node);
        o.sid = 2;
        o.maxConnections = maxConnections;
        return start(o);
    }
    // A hello speaking as sid 3 of node, which an endpoint of this process
    // listens as (started on first use), so that the claim holds.
    void helloFrom(int fd, u16 node)
    {
        if (claimed_.insert(node).second) {
            ASSERT_NE(start(node, 3), nullptr);
        }
        FrameHeader h;
        h.kind = FRAME_HELLO;
        h.sNid = node;
        h.sSid = 3;
        h.dNid = 1;
        h.dSid = 2;
        u8 buf[FRAME_HEADER_LEN];
        encodeFrameHeader(h, buf);
        ASSERT_EQ(::send(fd, buf, sizeof(buf), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(buf)));
    }
    // One request from a to the echo of node 1, sid 2: the result of its
    // acknowledgement (-99 when none came).
    s32 answeredFrom(FabricEndpoint *a, u64 opcode)
    {
        ScopedFabric use(a);
        int ctx = 0;
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, opcode, 16, 2000);
        ASYNC_RPM_CONTEXT_S c = ackContext(&ctx);
        EXPECT_EQ(sendRemoteProcessMsg(&h, patternMsg(16, 1), &c), 0);
        auto acks = AckLog::instance().waitFor(1);
        return acks.size() == 1 ? acks[0].result : -99;
    }
    std::set<u16> claimed_;
};

bool closedByPeer(int fd, int seconds = 20)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

// A flood of silent connections cannot lock the node out: the one idle
// longest makes room, and a real peer is still answered.
TEST_F(InboundLoopTest, FloodOfSilentConnectionsKeepsTheNodeAnswering)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = startWith(1, 8);
    ASSERT_NE(b, nullptr);
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) {
        int fd = connectToEndpoint(config(1).endpoints[1], 2);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    // The first ones were cut to make room for the later ones.
    EXPECT_TRUE(closedByPeer(flood.front()));
    EXPECT_EQ(answeredFrom(a, 801), RPM_ACK_OK);
    EXPECT_LE(b->stats().connections, 8u);
    EXPECT_GE(b->stats().roomCuts, 64u - 8u);
    for (int fd : flood) {
        close(fd);
    }
}

// Connections that said hello and then stay silent hold no slot against a
// new peer: at the bound the one idle longest gives way, and a later peer
// is still answered.
TEST_F(InboundLoopTest, SilentHelloConnectionsGiveWayToANewPeer)
{
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = startWith(1, 4);
    ASSERT_NE(b, nullptr);
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        int fd = connectToEndpoint(config(1).endpoints[1], 2);
        ASSERT_GE(fd, 0);
        helloFrom(fd, 2);
        silent.push_back(fd);
        // Each said hello before the next comes, so the first is idle longest.
        ASSERT_TRUE(waitUntil([&] { return b->stats().connections == silent.size(); }));
    }
    EXPECT_EQ(answeredFrom(a, 802), RPM_ACK_OK) << "the new peer was locked out";
    EXPECT_TRUE(closedByPeer(silent.front())) << "the connection idle longest was kept";
    EXPECT_EQ(b->stats().roomCuts, 1u);
    EXPECT_LE(b->stats().connections, 4u);
    for (int fd : silent) {
        close(fd);
    }
}

// One peer (here this process, over Unix sockets) holds at most its share of
// the bound: connections beyond it are refused at once, and once it lets
// some go it may connect again.
TEST_F(InboundLoopTest, OnePeerHoldsAtMostItsShare)
{
    EndpointOptions o;
    o.config = config(1);
    o.sid = 2;
    o.maxConnections = 64;
    o.maxConnectionsPerPeer = 3;
    FabricEndpoint *b = start(o);
    ASSERT_NE(b, nullptr);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        int fd = connectToEndpoint(config(1).endpoints[1], 2);
        ASSERT_GE(fd, 0);
        helloFrom(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return b->stats().connections == 3; }));
    int extra = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra)) << "a fourth connection of one peer was served";
    close(extra);
    EXPECT_EQ(b->stats().peerRefusals, 1u);
    EXPECT_EQ(b->stats().connections, 3u);
    close(held.back());
    held.pop_back();
    ASSERT_TRUE(waitUntil([&] { return b->stats().connections == 2; }));
    int again = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(again, 0);
    helloFrom(again, 0);
    EXPECT_TRUE(waitUntil([&] { return b->stats().connections == 3; }));
    EXPECT_EQ(b->stats().peerRefusals, 1u);
    close(again);
    for (int fd : held) {
        close(fd);
    }
}

// A connection that said hello and then stays silent past the idle wait is
// cut; one that keeps talking is not.
TEST_F(InboundLoopTest, IdleConnectionAfterHelloIsCut)
{
    fabricSetIdleWaitMs(400);
    ASSERT_NE(startWith(1, 16), nullptr);
    int fd = connectToEndpoint(config(1).endpoints[1], 2);
    ASSERT_GE(fd, 0);
    helloFrom(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByPeer(fd)) << "still open after the idle wait";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    close(fd);
}

// An outgoing link closes itself before the peer's idle wait, so the peer
// never cuts it, and the next send reconnects and arrives.
TEST_F(InboundLoopTest, IdleOutgoingLinkClosesItselfAndReconnects)
{
    fabricSetIdleWaitMs(400);
    FabricEndpoint *a = start(0, 2);
    FabricEndpoint *b = startWith(1, 16);
    ASSERT_NE(b, nullptr);
    ScopedFabric use(a);
    std::vector<int> ctx(2);
    for (int i = 0; i < 2; ++i) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 900 + i, 8, 2000);
        ASYNC_RPM_CONTEXT_S c = ackContext(&ctx[static_cast<size_t>(i)]);
        ASSERT_EQ(sendRemoteProcessMsg(&h, patternMsg(8, 2), &c), 0);
        auto acks = AckLog::instance().waitFor(static_cast<size_t>(i) + 1);
        ASSERT_EQ(acks.size(), static_cast<size_t>(i) + 1);
        EXPECT_EQ(acks.back().result, RPM_ACK_OK);
        // Past the idle wait; the link must have closed itself by then.
        ASSERT_TRUE(waitUntil([&] { return b->stats().connections == 0; }));
        EXPECT_EQ(b->stats().idleCuts, 0u) << "the peer had to cut an idle link";
    }
}

// Many senders, frames from empty to beyond the loop's read buffer, one-way
// and requests mixed: each sender's frames arrive whole and in its order.
TEST_F(InboundLoopTest, MixedSizesFromManySendersArriveWholeAndInOrder)
{
    FabricEndpoint *a = start(0, 2);
    ASSERT_TRUE(start(1, 2));
    const u32 sizes[] = {0, 1, 91, 92, 93, 4096, 65536, 300000, 1u << 20};
    const int perThread = 300;
    const int threads = 4;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            ScopedFabric use(a);
            for (int i = 0; i < perThread; ++i) {
                u32 len = sizes[static_cast<size_t>(i) % std::size(sizes)];
                RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, static_cast<u64>(t) * 100000 + i, len, 2000);
                h.sPid = static_cast<u16>(t);
                if (sendRemoteProcessMsg(&h, patternMsg(len, static_cast<u32>(i)), nullptr) != 0) {
                    ++refused;
                }
            }
        });
    }
    for (auto &s : senders) {
        s.join();
    }
    ASSERT_EQ(refused.load(), 0);
    // About 190 MiB: under ThreadSanitizer on a loaded machine that takes
    // well over a minute, so the limit only bounds a failing run.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(echoStats().mu);
            return echoStats().opcodes.size() >= static_cast<size_t>(threads * perThread);
        },
        std::chrono::seconds(240)));
    std::lock_guard<std::mutex> lock(echoStats().mu);
    std::vector<u64> next(threads, 0);
    for (u64 op : echoStats().opcodes) {
        size_t t = op / 100000;
        ASSERT_LT(t, static_cast<size_t>(threads));
        EXPECT_EQ(op % 100000, next[t]) << "sender " << t;
        next[t] = op % 100000 + 1;
    }
    EXPECT_EQ(a->stats().framesRefused, 0u);
    EXPECT_EQ(endpoints_[1]->stats().framesRefused, 0u);
}

// A peer that stops reading fills the queue: sends are refused, never called
// back, and the sender can wait for room; once the peer reads, the wait
// ends and the queued frames arrive in order.
TEST_F(InboundLoopTest, FullQueueRefusesAndTheSenderCanWaitForRoom)
{
    NodeConfig c = config(0, 2);
    EndpointOptions o;
    o.config = c;
    o.sid = 2;
    o.queueSize = 4;
    std::string error;
    auto a = FabricEndpoint::start(o, error);
    ASSERT_NE(a, nullptr) << error;
    // Node 1 is a plain socket that accepts and does not read yet.
    UniqueFd listener;
    ASSERT_EQ(listenOnEndpoint(c.endpoints[1], 2, listener, error), ListenResult::OK) << error;
    const u32 len = 256 * 1024;
    int accepted = 0;
    int refusedAt = -1;
    for (int i = 0; i < 200 && refusedAt < 0; ++i) {
        RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 1000 + i, len, 600);
        ASYNC_RPM_CONTEXT_S ctx = ackContext(reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        if (a->send(nullptr, &h, patternMsg(len, 0), &ctx) == 0) {
            ++accepted;
        } else {
            refusedAt = i;
        }
    }
    ASSERT_GE(refusedAt, 0) << "a peer that never reads fills the queue";
    EXPECT_EQ(a->waitSendRoom(1, 2, 100), 1) << "no room while the peer does not read";
    // Now the peer reads everything.
    int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::vector<u64> opcodes;
    std::thread reader([&] {
        std::vector<u8> buf(len);
        u8 head[FRAME_HEADER_LEN];
        while (!stop && readAll(fd, head, sizeof(head))) {
            FrameHeader h;
            if (decodeFrameHeader(head, sizeof(head), h) != FRAME_OK || !readAll(fd, buf.data(), h.length)) {
                return;
            }
            if (h.kind == FRAME_REQUEST) {
                opcodes.push_back(h.opCode);
            }
        }
    });
    EXPECT_EQ(a->waitSendRoom(1, 2, 20000), 0);
    RPM_HEAD_INFO_S h = headTo(1, 2, kServerPid, 1000 + refusedAt, len, 600);
    ASYNC_RPM_CONTEXT_S ctx = ackContext(reinterpret_cast<void *>(static_cast<intptr_t>(refusedAt + 1)));
    ASSERT_EQ(a->send(nullptr, &h, patternMsg(len, 0), &ctx), 0);
    ++accepted;
    // Every accepted request is called back once (by its time-out: this
    // peer never answers); the refused one never was.
    auto acks = AckLog::instance().waitFor(static_cast<size_t>(accepted));
    EXPECT_EQ(acks.size(), static_cast<size_t>(accepted));
    std::set<void *> contexts;
    for (const auto &ack : acks) {
        EXPECT_TRUE(contexts.insert(ack.context).second) << "acknowledged twice";
    }
    a.reset();
    stop = true;
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    ASSERT_EQ(opcodes.size(), static_cast<size_t>(accepted)) << "every accepted frame was written";
    for (size_t i = 0; i < opcodes.size(); ++i) {
        EXPECT_EQ(opcodes[i], 1000 + i);
    }
}

}  // namespace
