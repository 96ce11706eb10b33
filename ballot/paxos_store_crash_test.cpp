/*
 * Runs the shared kill harness once, leaving the plan's last field at its default.
 */
#include "ballot/paxos_store_crash_harness.h"

namespace {

TEST(StoreCrash, AcknowledgedVersionsSurviveKillNine)
{
    crash_harness::runHarness(crash_harness::Plan{false, false, 200, 20000});
}

}  // namespace
