/*
 * Checks how the server picks a start-work flow, runs it, undoes it after a failure and stops it
 * again. The installed tables are registered during static initialisation and then copied into
 * recording tables, whose functions log each call and can fail at a chosen row. A test installs
 * such a copy, sets the cluster inputs that select it, resets the recorder with the failing row,
 * calls the server and compares the call log. Flow tables, run mode, cluster information and the
 * recorder are shared by the whole process, so the fixture resets them around each test, and the
 * order of these steps matters.
 */
#include "server/core/serv_flow.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/core/core_node.h"
#include "server/core/core_test_support.h"
#include "server/core/dirty_flag.h"
#include "server/core/flow_test_support.h"
#include "server/core/log_manager.h"
#include "server/core/mon_adaptor.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_flow_seam.h"
#include "server/core/serv_state.h"
#include "server/main/vorn_compose.h"


// The real init and flow tables, as vorn_server registers them.
static const bool s_tablesRegistered = (registerVornServTables(), true);
namespace {

// Node id given to the local node; setCluster puts it in the master or slave field and uses it as
// the index of the dirty byte.
constexpr u16 kLocal = 1;

// The flow the composition installed for a run mode (VORN_SEAM_RECOVER_FLOW:
// the recovery flow of separated deployment), as the core reads it back.
FlowRef installedFlow(u32 runMode)
{
    // The recovery flow is its own entry in the tables and not a run mode, so its marker value 100
    // must not reach vornStartTypeFlow.
    return runMode == VORN_SEAM_RECOVER_FLOW ? vornServFlowTables().recover : vornStartTypeFlow(runMode);
}

// A recording copy of an installed flow: its names, and an undo exactly on
// the rows the installed flow can undo.
std::vector<ServFlowStep> recordingFlow(u32 runMode)
{
    FlowRef f = installedFlow(runMode);
    std::set<int> noUndo;
    for (u32 row = 0; row < f.stepNum; row++) {
        if (f.flow[row].undoFunc == nullptr) {
            noUndo.insert(static_cast<int>(row));
        }
    }
    return flow_test::recordingTable(f.flow, f.stepNum, noUndo);
}

// What a run of a recording flow failing at a row calls: every row up to the
// failing one, then the undo of each completed row that has one, in reverse.
std::vector<std::string> callsFailingAt(const std::vector<ServFlowStep> &table, int fail)
{
    std::vector<std::string> calls;
    // The failing row counts as called, its undo does not: failing at 2 gives do 0, do 1, do 2,
    // undo 1, undo 0.
    for (int i = 0; i <= fail; i++) {
        calls.push_back("do " + std::to_string(i));
    }
    for (int i = fail - 1; i >= 0; i--) {
        if (table[i].undoFunc != nullptr) {
            calls.push_back("undo " + std::to_string(i));
        }
    }
    return calls;
}

struct FlowCase {
    const char *label;
    u32 runMode;  // VORN_SEAM_RECOVER_FLOW for the recovery flow
};

// The flows a start of work can select. Mode 6 is not among them because procStartSeparation runs
// it; the conversion tests cover its failures.
const std::vector<FlowCase> &flowCases()
{
    static const std::vector<FlowCase> cases = {
        {"disk", 0},
        {"write-through", 1},
        {"write-back", 2},
        {"write-back renew", 3},
        {"mirror write-back", 4},
        {"separated recovery", VORN_SEAM_RECOVER_FLOW},
    };
    return cases;
}

// Starts each test with the real tables, full run mode 1, run mode 0 and an empty call log. Tests
// of the separated recovery flow have to clear the full-run-mode flag themselves.
class ServFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetVornServFlowForTest();
        resetVornClsInfoForTest();
        core_test::resetSubsysTables();
        setVornSeamLocalNodeId(kLocal);
        setVornServFullRunMode(1);
        setVornServRunMode(0);
        flow_test::reset();
    }
    void TearDown() override
    {
        resetVornServFlowForTest();
        core_test::resetSubsysTables();
        setVornSeamLocalNodeId(-1);
    }

    // Cluster information that selects a run mode: role, write mode, features
    // and the local node's NVRAM dirty byte.
    void setCluster(u16 role, u16 writeMode, u64 features, u8 nvramByte)
    {
        MON_VORN_CLS_INFO_S info {};
        // At most one field names the local node: a master gives 1 and 2, a slave 0 and 1, a
        // standby 0 and 2, so a standby is neither.
        info.masterNid = role == VORN_MASTER_ROLE ? kLocal : 0;
        info.slaveNid = role == VORN_SLAVE_ROLE ? kLocal : 2;
        info.nodeMap = 0x7;
        info.epoch = 9;
        info.writeMode = writeMode;
        info.startWorkFeature = features;
        info.vornDirtyFalg.flagBitMap[VORN_DIRTY_NVRAM_TYPE][kLocal] = nvramByte;
        // The role is held apart from the cluster information, so both are set here to agree with
        // each other.
        setVornClsInfoForTest(&info);
        setVornServRole(role);
    }

    // Inputs under which a start of work takes the given flow.
    void selectFlow(u32 runMode)
    {
        switch (runMode) {
            case 0:
                // Feature value 2 lacks the NVRAM bit 4, which gives run mode 0 whatever the write
                // mode and dirty byte are.
                setCluster(VORN_MASTER_ROLE, 0, 2, 1);
                break;
            case 1:
                // Feature value 6 contains bit 4, so the mode comes from a table: write mode 2
                // with byte 1 reads 1 from nvramNewMode.
                setCluster(VORN_MASTER_ROLE, 2, 6, 1);
                break;
            case 2:
                setCluster(VORN_MASTER_ROLE, 1, 6, 1);
                break;
            case 3:
                // Differs from mode 2 only in the dirty byte: 2 switches to nvramRenewMode, where
                // write mode 1 reads 3 instead of 2.
                setCluster(VORN_MASTER_ROLE, 1, 6, 2);
                break;
            case 4:
                // A standby node is not held to its dirty byte, so 0 is accepted here although it
                // would fail a master.
                setCluster(VORN_STANDBY_ROLE, 1, 6, 0);
                break;
            default:
                // Feature 8 selects the recovery flow only together with a cleared full-run-mode
                // flag; with the flag set the same cluster takes the disk flow.
                setCluster(VORN_MASTER_ROLE, 0, 8, 1);
                setVornServFullRunMode(0);
                break;
        }
    }
};

// Works out the expected mode by its own rules for each combination and compares it with
// setVornStartRactics, which must also leave run mode 0 when it fails.
TEST_F(ServFlowTest, RunModeOverEveryRoleWriteModeAndNvramByte)
{
    for (u16 role = 1; role <= 3; role++) {
        for (u16 wm = 0; wm <= 3; wm++) {
            for (u8 byte = 0; byte <= 3; byte++) {
                for (u64 features : {u64{2}, u64{6}}) {
                    setVornServRunMode(0);
                    setCluster(role, wm, features, byte);
                    bool nvram = (features & 4) != 0;
                    s32 expectRet = 0;
                    u32 expectMode = 0;
                    if (nvram) {
                        const u32 *table = nvramNewMode;
                        // Byte 0 fails the start on a master or slave. Byte 2 takes the renew
                        // table, while 1 and 3 stay with the new one.
                        if (role != VORN_STANDBY_ROLE && byte == 0) {
                            expectRet = -1;
                        } else if (role != VORN_STANDBY_ROLE && byte == 2) {
                            table = nvramRenewMode;
                        }
                        // Has to come before the lookup: write mode 3 would read the next role's
                        // first cell, and for role 3 cell 12, past the end of the table.
                        if (expectRet == 0 && wm > 2) {
                            expectRet = -1;
                        }
                        if (expectRet == 0) {
                            // Three cells to a role: role 3 with write mode 1 reads cell 10, which
                            // is 4.
                            expectMode = table[role * 3 + wm];
                            // 7 marks a combination without a flow, such as role 3 with write mode
                            // 0 in cell 9; it becomes a failure and is never kept as a mode.
                            if (expectMode == 7) {
                                expectRet = -1;
                                expectMode = 0;
                            }
                        }
                    }
                    SCOPED_TRACE("role " + std::to_string(role) + " wm " + std::to_string(wm) + " byte " +
                                 std::to_string(byte) + " features " + std::to_string(features));
                    EXPECT_EQ(setVornStartRactics(), expectRet);
                    EXPECT_EQ(getVornServRunMode(), expectRet == 0 ? expectMode : 0u);
                }
            }
        }
    }
}

TEST_F(ServFlowTest, RunModeTablesMatchTheirCells)
{
    // Rows are roles 0 to 3, columns write modes 0 to 2. The two tables differ only in cells 4 and
    // 7, write mode 1 of roles 1 and 2, where 2 becomes 3.
    const u32 expectNew[12] = {7, 7, 7, 0, 2, 1, 0, 2, 1, 7, 4, 4};
    const u32 expectRenew[12] = {7, 7, 7, 0, 3, 1, 0, 3, 1, 7, 4, 4};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(nvramNewMode[i], expectNew[i]);
        EXPECT_EQ(nvramRenewMode[i], expectRenew[i]);
    }
}

TEST_F(ServFlowTest, FailureAtEveryRowOfEveryFlowUndoesInReverse)
{
    for (const auto &fc : flowCases()) {
        auto table = recordingFlow(fc.runMode);
        const u32 rows = static_cast<u32>(table.size());
        // With an empty table the loop below would check nothing and the test would still pass.
        ASSERT_GT(rows, 0u) << fc.label;
        for (int fail = 0; fail < (int)rows; fail++) {
            SCOPED_TRACE(std::string(fc.label) + " failing row " + std::to_string(fail));
            // Clears the undo still owed by the previous failing row, which the next start would
            // otherwise run first. It also brings back the real tables, so the recording table has
            // to be installed after it.
            resetVornServFlowForTest();
            setVornStartFlowForTest(fc.runMode, table.data(), rows);
            selectFlow(fc.runMode);
            setVornServState(VORN_CONFIG_STATE);
            flow_test::reset(fail);
            EXPECT_EQ(monStartWorkVornServ(), flow_test::failResult());
            EXPECT_EQ(flow_test::calls(), callsFailingAt(table, fail));
            // A failed start by the monitor goes back to ready and drops the cluster epoch from
            // the 9 set by setCluster to 0.
            EXPECT_EQ(getVornServState(), VORN_READY_STATE);
            // Starts at 1, so a call that wrote nothing would not pass for epoch 0.
            u32 epoch = 1;
            getVornClsEpoch(&epoch);
            EXPECT_EQ(epoch, 0u);
        }
    }
}

TEST_F(ServFlowTest, FlowSelectionByRunMode)
{
    for (u32 mode = 0; mode < VORN_START_TYPE_NUM; mode++) {
        const FlowRef installed = installedFlow(mode);
        ASSERT_NE(installed.flow, nullptr) << mode;
        setVornServRunMode(mode);
        ASSERT_EQ(getVornServerStartFlow(), 0);
        const ServFlowStep *flow = nullptr;
        u32 n = 0;
        getVornSelectedFlowForTest(&flow, &n);
        // Compares addresses: the selection must hand out the installed table itself.
        EXPECT_EQ(flow, installed.flow) << mode;
        EXPECT_EQ(n, installed.stepNum) << mode;
    }
    // The run mode is still the last one of the loop, which shows that feature 8 with the flag
    // cleared takes precedence over it.
    setServerStartWorkFeature(8);
    setVornServFullRunMode(0);
    ASSERT_EQ(getVornServerStartFlow(), 0);
    const ServFlowStep *flow = nullptr;
    u32 n = 0;
    getVornSelectedFlowForTest(&flow, &n);
    EXPECT_EQ(flow, installedFlow(VORN_SEAM_RECOVER_FLOW).flow);
    EXPECT_EQ(n, installedFlow(VORN_SEAM_RECOVER_FLOW).stepNum);
}

TEST_F(ServFlowTest, StopAfterFailedStartUndoesEachCompletedRowOnce)
{
    auto table = recordingFlow(0);
    setVornStartFlowForTest(0, table.data(), (u32)table.size());
    selectFlow(0);
    setVornServFullRunMode(1);
    flow_test::reset(6);
    EXPECT_NE(startWorkVornServ(), 0);
    // The start state stays set after the failure because the undo of row 6 is still to be run by
    // a stop.
    EXPECT_TRUE(getServStartState());
    flow_test::reset();
    EXPECT_EQ(stopWorkVornServ(), 0);
    // Rows 0 to 4 were undone when row 6 failed; only row 6 is still owed.
    EXPECT_EQ(flow_test::calls(), (std::vector<std::string>{"undo 6"}));
    EXPECT_FALSE(getServStartState());
    // The second stop finds the start state cleared and must not run the undo again.
    flow_test::reset();
    EXPECT_EQ(stopWorkVornServ(), 0);
    EXPECT_TRUE(flow_test::calls().empty());
}

TEST_F(ServFlowTest, StartAfterFailedStartUndoesTheFailingRowOnceThenRunsTheFlow)
{
    auto table = recordingFlow(0);
    setVornStartFlowForTest(0, table.data(), (u32)table.size());
    selectFlow(0);
    setVornServFullRunMode(1);
    flow_test::reset(6);
    ASSERT_NE(startWorkVornServ(), 0);
    flow_test::reset();
    ASSERT_EQ(startWorkVornServ(), 0);
    // The new start sees the start state still set and stops first, which pays the undo of row 6.
    // Only then do the 11 rows run from row 0.
    std::vector<std::string> expected = {"undo 6"};
    for (int i = 0; i < 11; i++) {
        expected.push_back("do " + std::to_string(i));
    }
    EXPECT_EQ(flow_test::calls(), expected);
    EXPECT_TRUE(getServStartState());
}

// With the full-run-mode flag cleared, a failed start clears the start state at once, so no later
// stop has a row to undo.
TEST_F(ServFlowTest, FailedStartWithoutFullRunModeOwesNothing)
{
    auto table = recordingFlow(0);
    setVornStartFlowForTest(0, table.data(), (u32)table.size());
    selectFlow(0);
    setVornServFullRunMode(0);
    flow_test::reset(3);
    EXPECT_NE(startWorkVornServ(), 0);
    EXPECT_FALSE(getServStartState());
}

TEST_F(ServFlowTest, StartWhileStartedStopsFirst)
{
    auto table = recordingFlow(0);
    setVornStartFlowForTest(0, table.data(), (u32)table.size());
    selectFlow(0);
    flow_test::reset();
    ASSERT_EQ(startWorkVornServ(), 0);
    ASSERT_TRUE(getServStartState());
    flow_test::reset();
    ASSERT_EQ(startWorkVornServ(), 0);
    std::vector<std::string> expected;
    for (int i = 10; i >= 0; i--) {
        // Row 5 of the disk flow has no undo function, so the stop passes over it.
        if (i != 5) {
            expected.push_back("undo " + std::to_string(i));
        }
    }
    for (int i = 0; i < 11; i++) {
        expected.push_back("do " + std::to_string(i));
    }
    EXPECT_EQ(flow_test::calls(), expected);
}

namespace procs {
// Order in which the suspend and resume functions are called. Each one logs before it returns, so
// a failing suspend still shows up.
std::vector<std::string> log;
int failHang = -1;  // 0 check processors, 1 database processors
s32 hangCheck()
{
    log.push_back("hang check");
    return failHang == 0 ? -1 : 0;
}
s32 wakeCheck()
{
    log.push_back("wake check");
    return 0;
}
s32 hangDb()
{
    log.push_back("hang db");
    return failHang == 1 ? -1 : 0;
}
s32 wakeDb()
{
    log.push_back("wake db");
    return 0;
}
}  // namespace procs

// A stop suspends the check processors, then the database processors, and resumes them in reverse.
// When a suspend fails, the stop must return before any undo and leave the server started.
TEST_F(ServFlowTest, FailedSuspendResumesWhatWasSuspendedAndFails)
{
    core_test::request().hangAllCheckProcessor = procs::hangCheck;
    core_test::request().wakeupAllCheckProcessor = procs::wakeCheck;
    core_test::request().hangAllDbProcessor = procs::hangDb;
    core_test::request().wakeupAllDbProcessor = procs::wakeDb;
    auto table = recordingFlow(0);
    setVornStartFlowForTest(0, table.data(), (u32)table.size());
    selectFlow(0);
    ASSERT_EQ(startWorkVornServ(), 0);

    // Drops what the start above may have logged, so that the list holds the calls of the stop
    // alone.
    procs::log.clear();
    procs::failHang = 1;
    flow_test::reset();
    EXPECT_EQ(stopWorkVornServ(), -1);
    // The database processors are resumed even though their own suspend is the one that failed.
    EXPECT_EQ(procs::log, (std::vector<std::string>{"hang check", "hang db", "wake db", "wake check"}));
    EXPECT_TRUE(flow_test::calls().empty());
    // Still started, so the stop can be tried again, as the second half does.
    EXPECT_TRUE(getServStartState());

    procs::log.clear();
    procs::failHang = -1;
    EXPECT_EQ(stopWorkVornServ(), 0);
    // The same four calls as in the failing case: processors are resumed after a successful stop
    // too. Only the result and the start state tell the two apart.
    EXPECT_EQ(procs::log, (std::vector<std::string>{"hang check", "hang db", "wake db", "wake check"}));
    EXPECT_FALSE(getServStartState());
}

TEST_F(ServFlowTest, RunModeWithoutFlowFailsTheStart)
{
    auto table = recordingFlow(4);
    setVornStartFlowForTest(4, table.data(), (u32)table.size());
    // An earlier start left mirror write-back selected.
    setVornServRunMode(4);
    // Standby node, NVRAM feature, no write mode: no flow exists.
    setCluster(VORN_STANDBY_ROLE, 0, 6, 1);
    setVornServState(VORN_CONFIG_STATE);
    EXPECT_EQ(monStartWorkVornServ(), -1);
    // Mode 4 has a table installed, so a start that fell back on the old run mode would have
    // recorded its calls here.
    EXPECT_TRUE(flow_test::calls().empty());
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    u32 epoch = 1;
    getVornClsEpoch(&epoch);
    EXPECT_EQ(epoch, 0u);
}

TEST_F(ServFlowTest, SuccessfulSeparatedFullStartSwitchesToSimpleMode)
{
    auto sep = recordingFlow(0);
    setVornStartFlowForTest(0, sep.data(), (u32)sep.size());
    setCluster(VORN_MASTER_ROLE, 0, 8, 1);
    setVornServFullRunMode(1);
    ASSERT_EQ(startWorkVornServ(), 0);
    // The first full start clears the flag by itself. With feature 8 still set, the next selection
    // then takes the recovery flow.
    EXPECT_EQ(getVornServFullRunMode(), 0);
    EXPECT_EQ(getSeparateStartWork(), 1);
}

TEST_F(ServFlowTest, ConversionFailureUndoesAndSetsMirrorMode)
{
    auto table = recordingFlow(6);
    setVornStartFlowForTest(6, table.data(), (u32)table.size());
    setCluster(VORN_STANDBY_ROLE, 1, 2, 1);
    flow_test::reset(4);
    // The conversion reports a plain -1, whereas monStartWorkVornServ passes on the result of the
    // failing row.
    EXPECT_EQ(procStartSeparation(), -1);
    EXPECT_EQ(flow_test::calls(), callsFailingAt(table, 4));
    EXPECT_EQ(getVornServRunMode(), 4u);
    flow_test::reset();
    EXPECT_EQ(procStartSeparation(), 0);
    // After success the mode follows the write mode: 1 gives write-back, mode 2. The test below
    // uses write mode 2 and ends in mode 1.
    EXPECT_EQ(getVornServRunMode(), 2u);
}

TEST_F(ServFlowTest, ConversionFailureAtEveryRowUndoesInReverse)
{
    auto table = recordingFlow(6);
    setVornStartFlowForTest(6, table.data(), (u32)table.size());
    for (int fail = 0; fail < (int)table.size(); fail++) {
        setCluster(VORN_STANDBY_ROLE, 2, 2, 1);
        // Put back to 0 in each round, so the 4 read afterwards was set by this failure and not
        // left over from the round before.
        setVornServRunMode(0);
        flow_test::reset(fail);
        EXPECT_EQ(procStartSeparation(), -1) << fail;
        EXPECT_EQ(flow_test::calls(), callsFailingAt(table, fail)) << fail;
        EXPECT_EQ(getVornServRunMode(), 4u) << fail;
    }
    flow_test::reset();
    EXPECT_EQ(procStartSeparation(), 0);
    EXPECT_EQ(getVornServRunMode(), 1u);
}

// The control flow runs once per priority, in rising order, and the whole start ends at the first
// row that fails.
TEST_F(ServFlowTest, DbServiceRunsPrioritiesAndStopsAtFirstFailure)
{
    std::vector<ServPriFlowStep> ctrl(11);
    for (int i = 0; i < 11; i++) {
        ctrl[i].doFunc = flow_test::priDoFuncs()[i];
        ctrl[i].undoFunc = flow_test::undoFuncs()[i];
        // The names come from the installed flow, so the index i must exist there as well as in
        // the recording functions.
        memcpy(ctrl[i].name, vornServFlowTables().ctrl[VORN_DB_SERV_CTRL_FLOW].flow[i].name, sizeof(ctrl[i].name));
    }
    setVornDbCtrlFlowForTest(0, ctrl.data(), 11);
    flow_test::reset();
    ASSERT_EQ(startVornDbServ(), 0);
    // 11 rows for each of the priorities 1 to 5 make 55 calls.
    EXPECT_EQ(flow_test::calls().size(), 55u);
    EXPECT_EQ(flow_test::priorities().front(), 1);
    EXPECT_EQ(flow_test::priorities().back(), 5);
    flow_test::reset();
    ASSERT_EQ(startServNonMirrorDb(), 0);
    // The start without mirror databases begins at priority 2 and leaves out priority 1.
    EXPECT_EQ(flow_test::priorities().front(), 2);

    flow_test::reset(4);
    EXPECT_EQ(startVornDbServ(), -1);
    // Priority 1 failed at row 4; every undo of the flow ran, last row first.
    std::vector<std::string> expected;
    for (int i = 0; i <= 4; i++) {
        expected.push_back("do " + std::to_string(i) + "/1");
    }
    // Rows 5 to 10 are undone although they never ran, and so is the failing row 4: unlike the
    // start-work flows, a control flow undoes its whole table, since an undo acts on every
    // priority.
    for (int i = 10; i >= 0; i--) {
        expected.push_back("undo " + std::to_string(i));
    }
    EXPECT_EQ(flow_test::calls(), expected);
}

TEST_F(ServFlowTest, SeparatedRecoveryRunsPrioritiesZeroToFive)
{
    std::vector<ServPriFlowStep> ctrl(6);
    for (int i = 0; i < 6; i++) {
        ctrl[i].doFunc = flow_test::priDoFuncs()[i];
        // Row 1 gets no undo, which is why the stop below goes from undo 2 straight to undo 0.
        ctrl[i].undoFunc = i == 1 ? nullptr : flow_test::undoFuncs()[i];
        memcpy(ctrl[i].name, vornServFlowTables().ctrl[VORN_SEPARATE_RECOVER_CTRL_FLOW].flow[i].name, sizeof(ctrl[i].name));
    }
    setVornDbCtrlFlowForTest(2, ctrl.data(), 6);
    flow_test::reset();
    ASSERT_EQ(recoverSeparateVornServ(), 0);
    // 6 rows for each of the priorities 0 to 5 make 36 calls.
    EXPECT_EQ(flow_test::priorities().size(), 36u);
    EXPECT_EQ(flow_test::priorities().front(), 0);
    flow_test::reset();
    ASSERT_EQ(stopSeparateVornServ(), 0);
    EXPECT_EQ(flow_test::calls(), (std::vector<std::string>{"undo 5", "undo 4", "undo 3", "undo 2", "undo 0"}));
}

TEST_F(ServFlowTest, ProgressLinesLimitedAfterFiveStartsIn600Seconds)
{
    core_test::ManualClock clock;
    resetVornServFlowForTest();
    core_test::LogWatch log;
    for (int i = 0; i < 5; i++) {
        updateVornStartWorkPrintFlag();
        EXPECT_TRUE(isVornStartWorkCanPrint()) << i;
        // Turning printing on gives no tokens back, so the five updates still empty the bucket:
        // 3000 less 5 times 600 is 0.
        vornStartWorkCanPrint();
    }
    updateVornStartWorkPrintFlag();
    EXPECT_FALSE(isVornStartWorkCanPrint());
    EXPECT_TRUE(log.has("VORN_START_STOP:vorn start work step print limit"));
    vornStartWorkCanPrint();
    // 600 s bring back 600 tokens, exactly the price of one start. The flag set by hand just
    // before does not decide the result, because the update sets it anew.
    clock.advanceSec(600);
    updateVornStartWorkPrintFlag();
    EXPECT_TRUE(isVornStartWorkCanPrint());
}

TEST_F(ServFlowTest, NvramCheckReadsTheLocalByte)
{
    // 9 is neither of the two answers, so the first check proves that the value was written.
    u8 valid = 9;
    setCluster(VORN_MASTER_ROLE, 1, 6, 2);
    ASSERT_EQ(checkVornLocalNvramValid(&valid), 0);
    // Byte 2 succeeds with valid 0 and byte 1 with valid 1; byte 0 fails the call and logs that
    // the NVRAM is in its initial state.
    EXPECT_EQ(valid, 0);
    setCluster(VORN_MASTER_ROLE, 1, 6, 1);
    ASSERT_EQ(checkVornLocalNvramValid(&valid), 0);
    EXPECT_EQ(valid, 1);
    setCluster(VORN_MASTER_ROLE, 1, 6, 0);
    core_test::LogWatch log;
    EXPECT_EQ(checkVornLocalNvramValid(&valid), -1);
    EXPECT_TRUE(log.has("VORN_START_STOP: node id(1) nvram init."));
    setVornSeamLocalNodeId(8);
    EXPECT_EQ(checkVornLocalNvramValid(&valid), -1);
}

// A failed start in separated deployment owes the failing row's undo of the
// flow that failed, even when the full-run-mode flag is cleared before the
// stop so that the stop selects the short recovery flow.
TEST_F(ServFlowTest, OwedUndoBelongsToTheFlowThatFailed)
{
    auto disk = recordingFlow(0);
    auto recover = recordingFlow(VORN_SEAM_RECOVER_FLOW);
    setVornStartFlowForTest(0, disk.data(), (u32)disk.size());
    setVornStartFlowForTest(VORN_SEAM_RECOVER_FLOW, recover.data(), (u32)recover.size());
    setCluster(VORN_MASTER_ROLE, 0, 8, 1);
    // With the flag set, feature 8 still runs the disk flow, so the owed undo is that of row 6 in
    // the disk table.
    setVornServFullRunMode(1);
    flow_test::reset(6);
    ASSERT_EQ(startWorkVornServ(), flow_test::failResult());
    ASSERT_TRUE(getServStartState());
    // The monitor's set-separation clears the flag before the next stop.
    setVornServFullRunMode(0);
    flow_test::reset();
    EXPECT_EQ(stopWorkVornServ(), 0);
    EXPECT_EQ(flow_test::calls(), (std::vector<std::string>{"undo 6"}));
    const ServFlowStep *selected = nullptr;
    u32 n = 0;
    getVornSelectedFlowForTest(&selected, &n);
    // The stop has moved the selection to the recovery table, yet the undo it ran was the one
    // recorded when the disk flow failed.
    EXPECT_EQ(selected, recover.data());
    EXPECT_FALSE(getServStartState());
}

}  // namespace
