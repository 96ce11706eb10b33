// The module started as the server starts it, with its four threads: applied
// writes queued by other threads reach the subscriber in order while the
// answers come back on yet another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/publish/pub_engine.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"
#include "server/publish/pub_test_support.h"

using namespace pubtest;

namespace {
constexpr s32 DB = 7;
constexpr u64 WRITES = 300;

// Waits for a condition with a generous limit (busy machines, sanitizers).
template <typename Fn>
bool waitFor(Fn done)
{
    for (int i = 0; i < 60000; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
}  // namespace

TEST(PubThreadsTest, WritesFromSeveralThreadsArePublishedOnceInOrder)
{
    installWorld();
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        vornExitSubRegister();
    }
    ASSERT_EQ(vornInitPubMg(), 0);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        ASSERT_NE(addSub("s", 2, 5, DB, "T", 0, 0), nullptr);
    }
    for (u64 v = 1; v <= WRITES; v++) {
        logWrite(DB, v, {v % 3 == 0 ? "U" : "T"});
    }
    {
        std::lock_guard<std::mutex> g(world().lock);
        world().applied[DB] = WRITES;
    }
    // Two producers, as two database processors would hand over versions of
    // one database: each version once, not necessarily in order.
    auto produce = [](u64 first) {
        for (u64 v = first; v <= WRITES; v += 2) {
            std::vector<u8> bytes;
            {
                std::lock_guard<std::mutex> g(world().lock);
                bytes = world().log[DB][v];
            }
            (void)vornputcontextToPubQueue(DB, v, bytes.data(), (u32)bytes.size());
        }
    };
    std::thread odd(produce, 1);
    std::thread even(produce, 2);
    std::vector<u64> received;
    auto answerAll = [&received]() {
        for (Sent &s : takeSent()) {
            if (s.opcode == VORN_PUB_NOTIFY_OPCODE) {
                received.push_back(publishedVersion(s));
                s.done(0, normalAck(0), s.context);
            } else {
                s.done(0, nullptr, s.context);
            }
        }
    };
    auto caughtUp = [&]() {
        answerAll();
        std::lock_guard<std::mutex> g(g_pubMutex);
        SubRegInfo *r = findSub(DB, "T", "s", 2, 5);
        return r != nullptr && r->virPubVersion == WRITES && r->status == VORN_SUB_IDLE;
    };
    odd.join();
    even.join();
    EXPECT_TRUE(waitFor(caughtUp));
    answerAll();  // the version-sync sent as the chain ended
    std::vector<u64> expected;
    for (u64 v = 1; v <= WRITES; v++) {
        if (v % 3 != 0) {
            expected.push_back(v);
        }
    }
    EXPECT_EQ(received, expected);
}
