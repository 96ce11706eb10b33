// One instance command at a time per database, a client answered busy and
// the server waiting its turn; an import's hold keeps clients off until it
// ends or lapses.
#include "server/schema/inst_cmd_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/proto/vorn_msg_code.h"

namespace {

TEST(InstCmdGuard, OneCommandAtATimePerDatabase)
{
    InstCmdGuard g;
    ASSERT_EQ(g.takeForClient("a", 0), 0);
    EXPECT_EQ(g.takeForClient("a", 0), VORN_ERR_DB_BUSY);
    EXPECT_EQ(g.takeForClient("b", 0), 0) << "another database is not held off";
    std::vector<u32> paused;
    auto pause = [&](u32 ms) { paused.push_back(ms); };
    EXPECT_EQ(g.takeForServer("a", pause, 50, 200), VORN_ERR_DB_BUSY);
    EXPECT_EQ(paused, (std::vector<u32> {50, 50, 50, 50})) << "the server waits its whole time, then gives up";
    g.release("a");
    paused.clear();
    EXPECT_EQ(g.takeForServer("a", pause, 50, 200), 0);
    EXPECT_TRUE(paused.empty());
    g.release("a");
}

TEST(InstCmdGuard, TheServerTakesItsTurnWhenTheRunningCommandEnds)
{
    InstCmdGuard g;
    ASSERT_EQ(g.takeForClient("a", 0), 0);
    int looks = 0;
    auto pause = [&](u32) {
        if (++looks == 3) {
            g.release("a");
        }
    };
    EXPECT_EQ(g.takeForServer("a", pause, 50, 20000), 0);
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(g.takeForClient("a", 0), VORN_ERR_DB_BUSY);
}

TEST(InstCmdGuard, AServerHoldKeepsClientsOffUntilItEndsOrLapses)
{
    InstCmdGuard g;
    g.holdForServer("a", 1000);
    EXPECT_TRUE(g.heldByServer("a", 1000));
    EXPECT_EQ(g.takeForClient("a", 2000), VORN_ERR_DB_BUSY);
    // The server's own commands are not held off by its hold.
    EXPECT_EQ(g.takeForServer("a", [](u32) {}, 50, 0), 0);
    g.release("a");
    g.endServerHold("a");
    EXPECT_EQ(g.takeForClient("a", 2000), 0);
    g.release("a");
    // A hold nothing ends (the master lost mid-import) lapses.
    g.holdForServer("b", 1000);
    EXPECT_EQ(g.takeForClient("b", 1000 + InstCmdGuard::kServerHoldMs - 1), VORN_ERR_DB_BUSY);
    EXPECT_EQ(g.takeForClient("b", 1000 + InstCmdGuard::kServerHoldMs), 0);
}

}  // namespace
