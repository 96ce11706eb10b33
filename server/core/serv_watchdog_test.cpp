/*
 * Runs the watchdog against the hang watch's agent interface, first for the server's own flows and
 * then for console messages. Both tests release what they register, because the registrations
 * outlive a single call and a second one for the same module fails.
 */
#include "server/core/serv_watchdog.h"

#include <gtest/gtest.h>

#include "outside/hangwatch/hangwatch.h"
#include "platform/console_msg.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_test_support.h"

namespace {

TEST(ServWatchdogTest, RegistersTenFlowsAndBracketsUnits)
{
    ASSERT_EQ(initServThreadCheck(), 0);
    // Indexed by flow id, so a table row with a wrong id or timeout fails at its own index.
    const u32 expected[10] = {60, 300, 300, 300, 60, 300, 300, 60, 300, 60};
    for (u32 i = 0; i < 10; i++) {
        EXPECT_EQ(getVornServFlowTimeout(i), expected[i]) << i;
    }
    void *handle = startVornServFlowMonitor(VORN_CHECK_THREAD_ID);
    ASSERT_NE(handle, nullptr);
    core_test::LogWatch log;
    endVornServFlowMonitor(handle);
    EXPECT_FALSE(log.has("QUIB_FlowMonitorEnd fail"));
    // Ending the same handle again must be refused by the watch, which shows in the log since the
    // function returns nothing.
    endVornServFlowMonitor(handle);
    EXPECT_TRUE(log.has("QUIB_FlowMonitorEnd fail"));
    // 10 is the end marker, the first id out of range.
    EXPECT_EQ(startVornServFlowMonitor(10), nullptr);
    EXPECT_TRUE(log.has("The threadId is invalid, threadId=10 ."));
    // Registered twice: the init row fails.
    EXPECT_EQ(initServThreadCheck(), -1);
    // The refused second registration must leave the first intact: one release succeeds, and the
    // next finds nothing to release.
    ASSERT_EQ(exitServThreadCheck(), 0);
    EXPECT_EQ(exitServThreadCheck(), -1);
}

TEST(ServWatchdogTest, ConsoleMessagesAreUnitsOfTheHangWatch)
{
    ASSERT_EQ(QUIB_AgentInitSub(DIAG_MODULE_ID), 0);
    // One flow is enough, as console units run as flow 0.
    ASSERT_EQ(QUIB_AgentMonitorInitSub(DIAG_MODULE_ID, 1, 5), 0);
    DiagFlowWatch watch = servConsoleFlowWatch();
    void *unit = watch.start(DIAG_MODULE_ID, 30);
    ASSERT_NE(unit, nullptr);
    // The start count shows that a unit was opened, the open count that it is still running;
    // ending it brings the latter back to 0.
    EXPECT_EQ(QUIB_GetStartCount(DIAG_MODULE_ID, 0), 1u);
    EXPECT_EQ(QUIB_GetOpenCount(DIAG_MODULE_ID, 0), 1u);
    watch.end(unit);
    EXPECT_EQ(QUIB_GetOpenCount(DIAG_MODULE_ID, 0), 0u);
    EXPECT_EQ(QUIB_AgentMonitorReleaseSub(DIAG_MODULE_ID), 0);
    EXPECT_EQ(QUIB_AgentReleaseSub(DIAG_MODULE_ID), 0);
    // A console module the watch does not know: the unit is not watched.
    EXPECT_EQ(watch.start(DIAG_MODULE_ID, 30), nullptr);
}

}  // namespace
