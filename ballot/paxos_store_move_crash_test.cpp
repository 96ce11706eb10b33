/*
 * Runs the shared kill harness once with both of the plan's flags set.
 */
#include "ballot/paxos_store_crash_harness.h"

namespace {

TEST(StoreCrash, MovesBetweenNvramAndDiskSurviveKillNine)
{
    crash_harness::runHarness(crash_harness::Plan{true, true, 40, 60000, 20261213U});
}

}  // namespace
