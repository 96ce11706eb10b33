// One quarter of the kill -9 runs of the disk log (four programs, 200 kills in
// all, each program with its own schedule, so each stays short).
#include "ballot/paxos_store_crash_harness.h"

namespace {

TEST(StoreCrash, AcknowledgedVersionsSurviveKillNine)
{
    crash_harness::runHarness(crash_harness::Plan{false, false, 50, 20000, 20261215U});
}

}  // namespace
