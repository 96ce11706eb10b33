#include "outside/nodefabric/message_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/rpm_message.h"

namespace {

TEST(MessagePool, ReleasedBlockIsReusedZeroedForTheNextMessage)
{
    void *first = allocRemoteProcessMsg(1000);
    ASSERT_NE(first, nullptr);
    memset(first, 0xAB, 1000);
    freeRemoteProcessMsg(first);
    // The freed block is the one this thread gets next for the same size.
    void *second = allocRemoteProcessMsg(1000);
    ASSERT_EQ(second, first);
    std::vector<u8> zeros(1000, 0);
    EXPECT_EQ(memcmp(second, zeros.data(), zeros.size()), 0);
    RPM_INFO_S info{};
    ASSERT_EQ(getRpmInfo(second, &info), 0);
    EXPECT_EQ(info.rpmLen, 1000u);
    freeRemoteProcessMsg(second);
}

TEST(MessagePool, SecondReleaseIsRefusedSoTheBlockIsNeverHandedOutTwice)
{
    MsgRecord *rec = msgAllocate(MsgKind::RPM, 700);
    ASSERT_NE(rec, nullptr);
    void *payload = msgPayload(rec);
    msgRelease(rec);
    msgRelease(rec);                // ignored
    freeRemoteProcessMsg(payload);  // refused: no longer a live message
    EXPECT_EQ(msgFromPayload(payload, MsgKind::RPM), nullptr);
    MsgRecord *a = msgAllocate(MsgKind::RPM, 700);
    MsgRecord *b = msgAllocate(MsgKind::RPM, 700);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    msgRelease(a);
    msgRelease(b);
}

TEST(MessagePool, KeepsABoundedNumberOfFreeBlocks)
{
    u32 sizeClass = 0;
    void *probe = msgPoolTake(3000, &sizeClass);
    ASSERT_NE(probe, nullptr);
    ASSERT_GE(msgPoolClassBytes(sizeClass), 3000u);
    msgPoolGive(probe, sizeClass);
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; ++i) {
        u32 c = 0;
        blocks.push_back(msgPoolTake(3000, &c));
        ASSERT_EQ(c, sizeClass);
    }
    for (void *b : blocks) {
        msgPoolGive(b, sizeClass);
    }
    EXPECT_GT(msgPoolFreeBlocks(sizeClass), 0u);
    EXPECT_LE(msgPoolFreeBlocks(sizeClass) * msgPoolClassBytes(sizeClass), 1024u * 1024u);
    u32 big = 99;
    void *large = msgPoolTake(1u << 20, &big);
    EXPECT_EQ(big, 0u);  // above the largest class: straight from the heap
    msgPoolGive(large, big);
    // A 1 KiB message with its record in front takes a block of its own
    // size, not one twice as large.
    u32 kib = 0;
    msgPoolGive(msgPoolTake(1024 + sizeof(MsgRecord) + 15, &kib), kib);
    EXPECT_LT(msgPoolClassBytes(kib), 2048u);
}

// Threads allocate on one thread and free on another, as the transport does,
// each stamping its messages and checking the stamp before the free: a block
// handed to two owners at once would show the other's stamp.
TEST(MessagePool, ConcurrentReuseNeverHandsOutALiveBlock)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 4000;
    struct Slot {
        std::mutex mu;
        std::vector<std::pair<void *, u64>> live;
    };
    Slot slots[kThreads];
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &slots, &clashes] {
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            for (int i = 0; i < kRounds; ++i) {
                u32 len = 64 + rng() % 4000;
                void *msg = allocRemoteProcessMsg(len);
                if (msg == nullptr) {
                    continue;
                }
                u64 stamp = (static_cast<u64>(t) << 32) | static_cast<u64>(i);
                memcpy(msg, &stamp, sizeof(stamp));
                memcpy(static_cast<u8 *>(msg) + len - sizeof(stamp), &stamp, sizeof(stamp));
                // Handed to the next thread, which frees it later.
                Slot &next = slots[(t + 1) % kThreads];
                std::vector<std::pair<void *, u64>> mine;
                {
                    std::lock_guard<std::mutex> lock(next.mu);
                    next.live.emplace_back(msg, stamp);
                }
                {
                    std::lock_guard<std::mutex> lock(slots[t].mu);
                    if (slots[t].live.size() > 16) {
                        mine.swap(slots[t].live);
                    }
                }
                for (auto &m : mine) {
                    RPM_INFO_S info{};
                    u64 head = 0, tail = 0;
                    if (getRpmInfo(m.first, &info) != 0) {
                        ++clashes;
                        continue;
                    }
                    memcpy(&head, m.first, sizeof(head));
                    memcpy(&tail, static_cast<u8 *>(m.first) + info.rpmLen - sizeof(tail), sizeof(tail));
                    if (head != m.second || tail != m.second) {
                        ++clashes;
                    }
                    freeRemoteProcessMsg(m.first);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (auto &s : slots) {
        for (auto &m : s.live) {
            freeRemoteProcessMsg(m.first);
        }
    }
    EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
