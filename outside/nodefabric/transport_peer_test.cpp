#include "outside/nodefabric/transport_peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_seam.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

constexpr u16 kSid = 7;

// Each frame's body is one byte value, its own for sender and sequence.
u8 fill(u16 sender, u32 seq)
{
    return static_cast<u8>(seq * 7u + sender * 31u + 1u);
}

OutFrame numberedFrame(u16 sender, u32 seq, u32 length)
{
    OutFrame f;
    f.header.kind = FRAME_ONEWAY;
    f.header.length = length;
    f.header.sNid = sender;
    f.header.dSid = kSid;
    f.header.opCode = seq;
    MsgRecord *rec = msgAllocate(MsgKind::RPM, length, false);
    auto *body = static_cast<u8 *>(msgPayload(rec));
    memset(body, fill(sender, seq), length);
    f.body = body;
    f.owner.reset(rec);
    return f;
}

bool bodyIsIntact(const std::vector<u8> &body, u16 sender, u32 seq)
{
    std::vector<u8> expected(body.size(), fill(sender, seq));
    return body == expected;
}

struct Arrival {
    u16 sender;
    u32 seq;
    bool operator==(const Arrival &o) const { return sender == o.sender && seq == o.seq; }
};

std::vector<Arrival> inOrder(u16 sender, u32 count)
{
    std::vector<Arrival> out;
    for (u32 i = 0; i < count; ++i) {
        out.push_back(Arrival{sender, i});
    }
    return out;
}

// A Unix endpoint listening in a fresh directory, and a reader that takes
// one connection, its hello and then count frames, noting each frame's
// sender and number in the order they came; broken counts frames cut short
// or not as sent.
struct Listener {
    char dir[32] = "/tmp/peerlinkXXXXXX";
    NodeEndpoint ep;
    UniqueFd fd;
    std::vector<Arrival> arrived;
    int broken = 0;
    std::thread reader;

    bool open() { return place() && listen(); }
    // The endpoint's place, where nobody listens yet.
    bool place()
    {
        if (mkdtemp(dir) == nullptr) {
            return false;
        }
        ep.kind = NodeEndpointKind::UNIX_DIR;
        ep.dir = std::string(dir) + "/n0";
        return true;
    }
    bool listen()
    {
        std::string error;
        return listenOnEndpoint(ep, kSid, fd, error) == ListenResult::OK;
    }

    void read(u32 count)
    {
        reader = std::thread([this, count] {
            int cfd = accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            UniqueFd conn(cfd);
            u8 head[FRAME_HEADER_LEN];
            FrameHeader h;
            if (cfd < 0 || !readAll(cfd, head, sizeof(head)) || decodeFrameHeader(head, sizeof(head), h) != FRAME_OK) {
                ++broken;
                return;
            }
            for (u32 n = 0; n < count; ++n) {
                if (!readAll(cfd, head, sizeof(head)) || decodeFrameHeader(head, sizeof(head), h) != FRAME_OK) {
                    ++broken;
                    return;
                }
                std::vector<u8> body(h.length);
                if (!readAll(cfd, body.data(), body.size())) {
                    ++broken;
                    return;
                }
                if (!bodyIsIntact(body, h.sNid, static_cast<u32>(h.opCode))) {
                    ++broken;
                }
                arrived.push_back(Arrival{h.sNid, static_cast<u32>(h.opCode)});
            }
        });
    }

    ~Listener()
    {
        ::shutdown(fd.get(), SHUT_RDWR);  // a reader still waiting for its connection gives up
        if (reader.joinable()) {
            reader.join();
        }
        std::filesystem::remove_all(dir);
    }
};

FrameHeader helloFrame()
{
    FrameHeader hello;
    hello.kind = FRAME_HELLO;
    hello.dSid = kSid;
    return hello;
}

// Holds the sender thread inside its writes while shut, and counts the
// writes that reached it.
struct WriteGate {
    std::mutex mu;
    std::condition_variable cv;
    bool shut = false;
    int reached = 0;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mu);
        ++reached;
        cv.notify_all();
        cv.wait(lock, [this] { return !shut; });
    }
    void set(bool nowShut)
    {
        std::lock_guard<std::mutex> lock(mu);
        shut = nowShut;
        cv.notify_all();
    }
    bool waitReached(int n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached >= n; });
    }
};

// Opens the gate when it goes, so that a link ended early by a failed check
// can stop its sender thread.
struct GateOpener {
    WriteGate &gate;
    ~GateOpener() { gate.set(false); }
};

// Several threads send through one link: callers who find it idle write
// their frames themselves, large ones break off part-way with the rest left
// to the sender thread, and frames sent meanwhile queue behind them. Each
// sender's frames still arrive whole and in order.
TEST(PeerLink, CallersOwnWritesKeepOrderWithQueuedFrames)
{
    Listener listener;
    ASSERT_TRUE(listener.open());

    constexpr int kSenders = 5;
    constexpr u32 kPerSender = 120;
    listener.read(kSenders * kPerSender);

    {
        PeerLink link(listener.ep, kSid, helloFrame(), 100000);
        std::atomic<int> refused{0};
        std::vector<std::thread> senders;
        for (u16 s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (u32 seq = 0; seq < kPerSender; ++seq) {
                    // Every fourth frame is larger than the socket takes at
                    // once, so a caller writing it breaks off part-way.
                    u32 length = seq % 4 == 0 ? 230000u + seq * 13u : 64u + (seq * 977u + s * 131u) % 3000u;
                    if (!link.enqueue(numberedFrame(s, seq, length))) {
                        ++refused;
                    }
                }
            });
        }
        for (auto &t : senders) {
            t.join();
        }
        EXPECT_EQ(refused.load(), 0);
        link.drain(FabricClock::now() + std::chrono::seconds(60));
        listener.reader.join();
    }
    EXPECT_EQ(listener.broken, 0);
    std::map<u16, std::vector<Arrival>> arrived;
    for (const Arrival &a : listener.arrived) {
        arrived[a.sender].push_back(a);
    }
    ASSERT_EQ(arrived.size(), static_cast<size_t>(kSenders));
    for (auto &entry : arrived) {
        EXPECT_EQ(entry.second, inOrder(entry.first, kPerSender)) << "sender " << entry.first;
    }
}

// While the sender thread is inside a write, a caller finding the queue
// empty still queues its frame behind that write instead of writing past it.
TEST(PeerLink, ACallerNeverWritesPastTheSenderThreadsWrite)
{
    Listener listener;
    ASSERT_TRUE(listener.open());
    listener.read(2);
    WriteGate gate;
    gate.set(true);
    {
        PeerLink link(listener.ep, kSid, helloFrame(), 100);
        link.setBurstGap(std::chrono::microseconds(0));  // the caller would write at once if allowed
        link.setWriteHook([&] { gate.pass(); });
        GateOpener opener{gate};
        // No connection yet: the first frame is the sender thread's, held
        // inside its write with the queue empty behind it.
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 0, 100)));
        ASSERT_TRUE(gate.waitReached(1));
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 1, 100)));
        EXPECT_EQ(link.writeCounts().byCaller, 0u);
        gate.set(false);
        link.drain(FabricClock::now() + std::chrono::seconds(60));
        listener.reader.join();
    }
    EXPECT_EQ(listener.broken, 0);
    EXPECT_EQ(listener.arrived, inOrder(0, 2));
}

// Frames following a write closely are a stream: the caller leaves them to
// the sender thread, and those coming while it writes go out together in
// its next write.
TEST(PeerLink, FramesOfAStreamGatherIntoOneWrite)
{
    constexpr u32 kFrames = 100;
    Listener listener;
    ASSERT_TRUE(listener.open());
    listener.read(kFrames);
    WriteGate gate;
    {
        PeerLink link(listener.ep, kSid, helloFrame(), 1000);
        link.setBurstGap(std::chrono::hours(1));  // every frame follows closely
        link.setWriteHook([&] { gate.pass(); });
        GateOpener opener{gate};
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 0, 100)));
        link.drain(FabricClock::now() + std::chrono::seconds(60));
        ASSERT_EQ(link.writeCounts().byThread, 1u);  // connected and written
        gate.set(true);
        // The link is idle, but its last write was a moment ago.
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 1, 100)));
        ASSERT_EQ(link.writeCounts().byCaller, 0u);
        ASSERT_TRUE(gate.waitReached(2));
        for (u32 seq = 2; seq < kFrames; ++seq) {
            ASSERT_TRUE(link.enqueue(numberedFrame(0, seq, 100 + seq)));
        }
        gate.set(false);
        link.drain(FabricClock::now() + std::chrono::seconds(60));
        PeerLink::WriteCounts counts = link.writeCounts();
        EXPECT_EQ(counts.byCaller, 0u);
        EXPECT_EQ(counts.byThread, 3u);  // frame 0, frame 1, then all the rest at once
        listener.reader.join();
    }
    EXPECT_EQ(listener.broken, 0);
    EXPECT_EQ(listener.arrived, inOrder(0, kFrames));
}

// A frame coming after the link has been quiet a while leaves at once,
// written by its caller, not handed to the sender thread.
TEST(PeerLink, ALoneFrameIsWrittenByItsCaller)
{
    constexpr u32 kFrames = 5;
    Listener listener;
    ASSERT_TRUE(listener.open());
    listener.read(kFrames);
    {
        PeerLink link(listener.ep, kSid, helloFrame(), 100);
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 0, 100)));
        link.drain(FabricClock::now() + std::chrono::seconds(60));
        for (u32 seq = 1; seq < kFrames; ++seq) {
            // Well past the gap that marks a stream (a few microseconds).
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(link.enqueue(numberedFrame(0, seq, 100)));
            EXPECT_EQ(link.writeCounts().byCaller, seq);
        }
        EXPECT_EQ(link.writeCounts().byThread, 1u);
        listener.reader.join();
    }
    EXPECT_EQ(listener.broken, 0);
    EXPECT_EQ(listener.arrived, inOrder(0, kFrames));
}

// A link's last act stays until its peer has read everything and ended the
// connection, so the peer can still look at who listens as the sender while
// it reads the hello. The peer here reads only after a pause.
TEST(PeerLink, FinishWaitsForThePeerToReadToTheEnd)
{
    Listener listener;
    ASSERT_TRUE(listener.open());
    std::atomic<bool> readAllAndEnd{false};
    std::thread peer([&] {
        UniqueFd conn(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        u8 buf[4096];
        size_t total = 0;
        ssize_t n;
        while ((n = recv(conn.get(), buf, sizeof(buf), 0)) > 0) {
            total += static_cast<size_t>(n);
        }
        readAllAndEnd = n == 0 && total == 2 * FRAME_HEADER_LEN + 100;
    });
    {
        PeerLink link(listener.ep, kSid, helloFrame(), 100);
        ASSERT_TRUE(link.enqueue(numberedFrame(0, 0, 100)));
        link.finish(FabricClock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(readAllAndEnd.load()) << "finish returned before the peer read to the end";
    }
    peer.join();
}

// A link that failed to connect waits out its back-off; once the peer is
// heard from (it connected to this process), the link connects at once
// instead of after the rest of the wait. The back-off here is ten minutes,
// so the frame arrives within the drain's limit only through that.
TEST(PeerLink, APeerHeardFromEndsTheBackOff)
{
    struct RestoreBackoff {
        ~RestoreBackoff() { fabricSetBackoffMs(0, 0); }
    } restore;
    fabricSetBackoffMs(600000, 600000);
    Listener listener;
    ASSERT_TRUE(listener.place());
    PeerLink link(listener.ep, kSid, helloFrame(), 100);
    ASSERT_TRUE(link.enqueue(numberedFrame(0, 0, 100)));
    auto limit = FabricClock::now() + std::chrono::seconds(60);
    while (link.failedConnects() == 0 && FabricClock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(link.failedConnects(), 1u) << "nobody listens yet: the first connect fails";
    ASSERT_TRUE(listener.listen());
    listener.read(1);
    link.peerIsBack();
    link.drain(FabricClock::now() + std::chrono::seconds(30));
    EXPECT_EQ(link.connects(), 1u);
    ::shutdown(listener.fd.get(), SHUT_RDWR);
    listener.reader.join();
    EXPECT_EQ(listener.broken, 0);
    EXPECT_EQ(listener.arrived, inOrder(0, 1));
}

}  // namespace
