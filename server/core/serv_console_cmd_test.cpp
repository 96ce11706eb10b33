/*
 * Tests the sub-command registry through its public calls. Each case registers rows, sends an
 * argument list to vornDiagCmdHanle and compares what reaches g_out, which a sink installed
 * through the seam fills in place of the debug console. The registry, the output buffer and the
 * sink are shared by the whole process, so the fixture resets them around every case.
 */
#include "server/core/serv_console_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/core_test_support.h"
#include "server/core/serv_console_seam.h"

namespace {

// Holds one element per sink call, so its size counts the pieces flushed and not the lines
// printed.
std::vector<std::string> g_out;
void sink(const char *text) { g_out.emplace_back(text); }

int g_hits = 0;
// Prints without a newline and without flushing; the dispatch test relies on the print call adding
// the newline and on the dispatcher flushing after the handler returns.
int countCmd(int, char **)
{
    g_hits++;
    vornDiagPrint("counted");
    return 0;
}

class ConsoleCmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetVornDiagForTest();
        setVornDiagSinkForTest(sink);
        g_out.clear();
        g_hits = 0;
    }
    void TearDown() override
    {
        resetVornDiagForTest();
        setVornDiagSinkForTest(nullptr);
    }
    // Takes the strings by value because handlers want writable char pointers; the copies live
    // until the call returns. There is no null pointer after the last argument, so a handler must
    // go by argc.
    int run(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        return vornDiagCmdHanle((int)argv.size(), argv.data());
    }
};

TEST_F(ConsoleCmdTest, ShippedTableRegistersNothing)
{
    // Registration succeeds although both rows are skipped: a row that is not enabled is no error,
    // which is why the count below is 0.
    ASSERT_EQ(vornDiagCmdReg(s_dbgCmdFrmTbl, 2), 0);
    EXPECT_EQ(getVornDiagCmdNum(), 0u);
    // Every call answers: the sub-commands are not enabled, and the console
    // names them, says they are disabled and how one is enabled, rather
    // than printing nothing.
    run({"vorn"});
    run({"vorn", "help"});
    run({"vorn", "simulate_online_upgrade", "on", "X"});
    run({"vorn", "nosuch"});
    EXPECT_FALSE(isSimulateOnlineUpgrade());
    const std::string list =
        "  no vorn sub-command is enabled in this build; the server has these, disabled:\n"
        "  help                     show all command help info\n"
        "  simulate_online_upgrade  simulate_online_upgrade  {on/off} {src_version}\n"
        "  a sub-command is enabled by setting its row's enabled field to 1 in the server's\n"
        "  sub-command table (s_dbgCmdFrmTbl) and building the server again\n";
    ASSERT_EQ(g_out.size(), 4u);
    EXPECT_EQ(g_out[0], list);
    EXPECT_EQ(g_out[1], list);
    EXPECT_EQ(g_out[2], "  vorn sub-command \"simulate_online_upgrade\" is disabled in this build\n" + list);
    EXPECT_EQ(g_out[3], "  vorn sub-command \"nosuch\" is unknown or not enabled\n" + list);
}

TEST_F(ConsoleCmdTest, EnabledRowsDispatchAndDuplicatesFail)
{
    // Only the first of the two rows is enabled, so the count after registration must be 1.
    const VornDbgCmdFrm rows[] = {{"count", countCmd, 1, "count calls"}, {"off", countCmd, 0, "never"}};
    ASSERT_EQ(vornDiagCmdReg(rows, 2), 0);
    EXPECT_EQ(getVornDiagCmdNum(), 1u);
    run({"vorn", "count"});
    EXPECT_EQ(g_hits, 1);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0], "counted\n");
    g_out.clear();
    run({"vorn", "nothing"});
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0], "  vorn sub-command \"nothing\" is unknown or not enabled\n  count            count calls\n");
    core_test::LogWatch log;
    // The name is still registered from the call above, so a second registration fails and is
    // logged.
    EXPECT_EQ(vornDiagCmdReg(rows, 1), -1);
    EXPECT_TRUE(log.has("VORN_DEBUG_FRAME: cmd(count) is exist already"));
    EXPECT_EQ(vornDiagCmdReg(nullptr, 1), -1);
    EXPECT_EQ(vornDiagCmdReg(rows, 0), -1);
    ASSERT_EQ(vornDiagCmdUnreg(rows, 1), 0);
    EXPECT_EQ(getVornDiagCmdNum(), 0u);
}

TEST_F(ConsoleCmdTest, OutputLeavesInWholeLinePieces)
{
    // With its newline each line takes 301 characters. Three make 903 and a fourth would make
    // 1204, beyond the 999 allowed for a piece, so five lines need at least two pieces.
    std::string line(300, 'a');
    for (int i = 0; i < 5; i++) {
        vornDiagPrint("%s", line.c_str());
    }
    vornDiagFlush();
    ASSERT_GE(g_out.size(), 2u);
    size_t total = 0;
    for (const auto &piece : g_out) {
        EXPECT_LE(piece.size(), 999u);
        EXPECT_EQ(piece.back(), '\n');
        total += piece.size();
    }
    // The sum of 1505 shows that no line was lost or cut where the output was split.
    EXPECT_EQ(total, 5u * 301u);
}

TEST_F(ConsoleCmdTest, SimulatedUpgradeSwitch)
{
    const VornDbgCmdFrm rows[] = {{"simulate_online_upgrade", vornDiagCmdSimulateOnlineUpgrade, 1, "sim"}};
    ASSERT_EQ(vornDiagCmdReg(rows, 1), 0);
    run({"vorn", "simulate_online_upgrade", "on", "M300E006P00"});
    EXPECT_TRUE(isSimulateOnlineUpgrade());
    char buffer[16] = {0};
    ASSERT_EQ(setSimulateOnlineUpgradeSrcVer(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "M300E006P00");
    EXPECT_EQ(setSimulateOnlineUpgradeSrcVer(nullptr, 4), -1);
    run({"vorn", "simulate_online_upgrade", "off"});
    EXPECT_FALSE(isSimulateOnlineUpgrade());
    // Drops anything the on and off calls printed, so the single piece expected below belongs to
    // the call without arguments.
    g_out.clear();
    run({"vorn", "simulate_online_upgrade"});
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0], "Invalid para\n");
    std::string longVersion(300, 'v');
    run({"vorn", "simulate_online_upgrade", "on", longVersion});
    // At 200 bytes the buffer is longer than the 127 characters expected, so the cut comes from
    // the stored version and not from the caller's size.
    char big[200] = {0};
    ASSERT_EQ(setSimulateOnlineUpgradeSrcVer(big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), std::string(127, 'v'));
}

TEST_F(ConsoleCmdTest, HelpFunctionUsageLine)
{
    vornDiagCmdHelp("vorn", 0);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0], "  vorn cmd para1, para2, ...\n");
}

}  // namespace
