#include "tools/ballot_node/apply_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_tmpdir.h"

namespace {

using namespace ballot_node;

std::atomic<int> g_released{0};
std::thread::id g_releaseThread;

void release(void *p)
{
    g_releaseThread = std::this_thread::get_id();
    ++g_released;
    free(p);
}

void *copyOf(const std::string &s)
{
    void *p = malloc(s.size());
    memcpy(p, s.data(), s.size());
    return p;
}

// Values handed over are written in order, each freed once, on the queue's
// own thread; flush waits for all of them, and a reopened file reads them.
TEST(ApplyQueue, WritesInOrderOffTheCallersThreadAndFlushWaits)
{
    zult_test::TempDir dir;
    std::string path = dir.file("apply");
    ApplyFile file;
    ASSERT_TRUE(file.open(path));
    std::atomic<int> notified{0};
    std::vector<std::string> values;
    {
        ApplyQueue q(file, [&] { ++notified; });
        g_released = 0;
        for (uint64_t v = 1; v <= 500; v++) {
            values.push_back(makeValue(v, 64 + v % 100));
            q.push(v, copyOf(values.back()), static_cast<uint32_t>(values.back().size()), &release);
        }
        ASSERT_TRUE(q.flush());
        EXPECT_EQ(q.lastVersion(), 500u);
        EXPECT_EQ(g_released.load(), 500);
        EXPECT_EQ(notified.load(), 500);
        EXPECT_NE(g_releaseThread, std::this_thread::get_id());
        // Handed over after the flush: written before the queue is gone.
        values.push_back(makeValue(501, 80));
        q.push(501, copyOf(values.back()), static_cast<uint32_t>(values.back().size()), &release);
    }
    std::vector<ApplyRecord> got;
    ASSERT_TRUE(ApplyFile::readAll(path, &got));
    ASSERT_EQ(got.size(), 501u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].version, i + 1);
        EXPECT_EQ(got[i].hash, valueHash(values[i]));
        EXPECT_EQ(got[i].id, i + 1);
    }
}

}  // namespace
