// Half of the kill -9 runs with moves between NVRAM and disk (two programs,
// each with its own schedule, so each stays short).
#include "ballot/paxos_store_crash_harness.h"

namespace {

TEST(StoreCrash, MovesBetweenNvramAndDiskSurviveKillNine)
{
    crash_harness::runHarness(crash_harness::Plan{true, true, 30, 60000, 20261212U});
}

}  // namespace
