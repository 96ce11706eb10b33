#include "outside/nodefabric/transport_peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm_message.h"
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

// Several threads send through one link: callers who find it idle write
// their frames themselves, large ones break off part-way with the rest left
// to the sender thread, and frames sent meanwhile queue behind them. Each
// sender's frames still arrive whole and in order.
TEST(PeerLink, CallersOwnWritesKeepOrderWithQueuedFrames)
{
    char tmpl[] = "/tmp/peerlinkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    NodeEndpoint ep;
    ep.kind = NodeEndpointKind::UNIX_DIR;
    ep.dir = std::string(tmpl) + "/n0";
    UniqueFd listener;
    std::string error;
    ASSERT_EQ(listenOnEndpoint(ep, kSid, listener, error), ListenResult::OK) << error;

    constexpr int kSenders = 5;
    constexpr u32 kPerSender = 120;
    std::map<u16, std::vector<u32>> arrived;
    int broken = 0;
    std::thread reader([&] {
        int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        UniqueFd conn(fd);
        u8 head[FRAME_HEADER_LEN];
        FrameHeader h;
        if (fd < 0 || !readAll(fd, head, sizeof(head)) || decodeFrameHeader(head, sizeof(head), h) != FRAME_OK) {
            ++broken;
            return;
        }
        for (u32 n = 0; n < kSenders * kPerSender; ++n) {
            if (!readAll(fd, head, sizeof(head)) || decodeFrameHeader(head, sizeof(head), h) != FRAME_OK) {
                ++broken;
                return;
            }
            std::vector<u8> body(h.length);
            if (!readAll(fd, body.data(), body.size())) {
                ++broken;
                return;
            }
            if (!bodyIsIntact(body, h.sNid, static_cast<u32>(h.opCode))) {
                ++broken;
            }
            arrived[h.sNid].push_back(static_cast<u32>(h.opCode));
        }
    });

    FrameHeader hello;
    hello.kind = FRAME_HELLO;
    hello.dSid = kSid;
    {
        PeerLink link(ep, kSid, hello, 100000);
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
        reader.join();
    }
    EXPECT_EQ(broken, 0);
    ASSERT_EQ(arrived.size(), static_cast<size_t>(kSenders));
    for (auto &entry : arrived) {
        std::vector<u32> expected(kPerSender);
        for (u32 i = 0; i < kPerSender; ++i) {
            expected[i] = i;
        }
        EXPECT_EQ(entry.second, expected) << "sender " << entry.first;
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
