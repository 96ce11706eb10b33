/*
 * Checks the three answers of the seed directory lookup: null when the variable is unset, the path
 * when it is set, and exit code 2 when it is empty, tried in a child process.
 */
#include "ballot/wire/paxos_fuzz_seeds.h"

#include <gtest/gtest.h>

namespace {

TEST(FuzzSeeds, UnsetMeansNoSeedsAndADirectoryIsTaken)
{
    unsetenv("VORN_FUZZ_SEEDS");
    EXPECT_EQ(paxosFuzzSeedDir(), nullptr);
    setenv("VORN_FUZZ_SEEDS", "/tmp/corpus", 1);
    ASSERT_NE(paxosFuzzSeedDir(), nullptr);
    EXPECT_STREQ(paxosFuzzSeedDir(), "/tmp/corpus");
    unsetenv("VORN_FUZZ_SEEDS");
}

TEST(FuzzSeedsDeathTest, EmptyValueIsRefusedRatherThanWritingIntoTheRoot)
{
    setenv("VORN_FUZZ_SEEDS", "", 1);
    EXPECT_EXIT(paxosFuzzSeedDir(), ::testing::ExitedWithCode(2), "VORN_FUZZ_SEEDS is empty");
    unsetenv("VORN_FUZZ_SEEDS");
}

}  // namespace
