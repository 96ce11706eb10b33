// Zero-filled allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log_seam.h"
#include "platform/memory.h"

namespace {

// Shared by the tests, so SetUp empties it before installing the sink; otherwise lines from one
// test would count in the next.
std::vector<std::string> g_lines;
void capture(int, const char *line) { g_lines.push_back(line); }

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        vorn::logseam::setSink(capture);
    }
    void TearDown() override { vorn::logseam::setSink(nullptr); }
};

TEST_F(MemoryTest, StandardBlockIsZeroFilled)
{
    // Dirty the heap first so that a block that was not cleared would show it.
    for (int i = 0; i < 8; ++i) {
        auto *junk = static_cast<unsigned char *>(malloc(100));
        memset(junk, 0xAB, 100);
        free(junk);
    }
    // The owner must be nonzero here, or the call would return null before allocating.
    auto *p = static_cast<unsigned char *>(ZULT_MallocSubStandard(603, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    ZULT_FreeSub(p);
}

// Both refusals come before malloc, so they leave no failure line in the sink.
TEST_F(MemoryTest, StandardRefusesZeroSizeOrOwnerSilently)
{
    EXPECT_EQ(ZULT_MallocSubStandard(603, 0), nullptr);
    EXPECT_EQ(ZULT_MallocSubStandard(0, 16), nullptr);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(MemoryTest, ProcSetsTypeAndClears)
{
    // Starts at 0 so that the 5 checked below can come from the call alone.
    u32 type = 0;
    auto *p = static_cast<unsigned char *>(ZULT_MallocSubProc(64, &type, 0, 603));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(type, 5u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    ZULT_FreeSubProc(p);
    // The size check comes first, so even a valid type pointer and owner give null.
    EXPECT_EQ(ZULT_MallocSubProc(0, &type, 0, 603), nullptr);
}

TEST_F(MemoryTest, FreeIgnoresNullAndTakesBookkeeping)
{
    ZULT_FreeSub(nullptr);
    // Function name and line do not affect the release; null is still ignored with them set.
    ZULT_FreeSub(nullptr, "caller", 10);
    void *p = ZULT_MallocSubStandard(609, 8);
    ASSERT_NE(p, nullptr);
    ZULT_FreeSub(p, "freeClsMonMem", 42);
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace
