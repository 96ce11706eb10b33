/*
 * Drives the registers and the admission gate through their public functions, with the local node
 * id set through a seam and log lines captured where the log is the evidence. The registers are
 * process-wide, so the fixture puts state and role back to 0 after each test. Run mode and
 * start-work features are not put back; the tests that read them set them first.
 */
#include "server/core/serv_state.h"

#include <gtest/gtest.h>

#include "server/core/core_node.h"
#include "server/core/core_test_support.h"
#include "server/core/mon_adaptor.h"
#include "server/core/mon_adaptor_seam.h"

namespace {

class ServStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetVornClsInfoForTest();
        // Node 1 is the local node that the role assignment cases below count on.
        setVornSeamLocalNodeId(1);
    }
    void TearDown() override
    {
        setVornSeamLocalNodeId(-1);
        setVornServState(0);
        setVornServRole(0);
    }
};

// Written as numbers, not enumerators, so an opcode whose value changes in the message header
// shows up as a failure here.
constexpr u64 kManagementOpcodes[] = {57, 58, 59, 60, 64, 62, 65, 77, 81, 82, 83};

// Walks 7 states by 4 roles, 28 pairs, including the unset value 0 of each. The master pairs
// expect 0, so the test needs the master lease to count as held.
TEST_F(ServStateTest, AdmissionOverEveryOpcodeClassStateAndRole)
{
    const u64 clientOpcodes[] = {25, 45, 1, 63, 84};
    for (u16 state = 0; state <= 6; state++) {
        for (u16 role = 0; role <= 3; role++) {
            setVornServState(state);
            setVornServRole(role);
            for (u64 op : kManagementOpcodes) {
                EXPECT_EQ(checkVornMasterState(op), 0) << "opcode " << op << " state " << state << " role " << role;
            }
            bool serving = state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE;
            // Mirrors the order of the gate: a state that does not serve decides the error before
            // the role is looked at.
            s32 expected = !serving ? VORN_ADMIT_NOT_WORKING : (role == VORN_MASTER_ROLE ? 0 : VORN_ADMIT_NOT_MASTER);
            for (u64 op : clientOpcodes) {
                EXPECT_EQ(checkVornMasterState(op), expected) << "opcode " << op << " state " << state << " role "
                                                              << role;
            }
        }
    }
}

TEST_F(ServStateTest, RefusalLineIsRateLimitedWithSuppressionCount)
{
    core_test::ManualClock clock;
    core_test::LogWatch log;
    setVornServState(VORN_CONFIG_STATE);
    setVornServRole(VORN_MASTER_ROLE);
    // Start from a quiet call site: earlier refusals are flushed first.
    (void)checkVornMasterState(25);
    // The limit is 20 seconds, so 21 opens a new window. The second refusal then prints whatever
    // count earlier tests left suppressed, and the next advance opens a fresh window for the loop.
    clock.advanceSec(21);
    (void)checkVornMasterState(25);
    clock.advanceSec(21);
    // Drops the lines of the flush, so the counts below start at zero.
    log.clear();
    // Five refusals in one window print one line and suppress four; that four is reported with the
    // first refusal after the window ends.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(checkVornMasterState(25), VORN_ADMIT_NOT_WORKING);
    }
    EXPECT_EQ(log.count("VORN serv state is 5, return error."), 1u);
    EXPECT_FALSE(log.has("messages suppressed"));
    clock.advanceSec(21);
    EXPECT_EQ(checkVornMasterState(25), VORN_ADMIT_NOT_WORKING);
    EXPECT_EQ(log.count("VORN serv state is 5, return error."), 2u);
    EXPECT_TRUE(log.has("4 messages suppressed."));
}

// Covers both edges: 7 is the lowest refused value and must leave the stored 2 alone, 0 is the
// lowest accepted one.
TEST_F(ServStateTest, RunModeSetterRefusesSevenAndKeepsOldMode)
{
    core_test::LogWatch log;
    setVornServRunMode(2);
    EXPECT_EQ(getVornServRunMode(), 2u);
    setVornServRunMode(7);
    EXPECT_EQ(getVornServRunMode(), 2u);
    EXPECT_TRUE(log.has("VORN_STATE:Set VORN server run mode(7) error."));
    setVornServRunMode(0);
    EXPECT_EQ(getVornServRunMode(), 0u);
}

TEST_F(ServStateTest, RoleAssignmentFromLocalNodeId)
{
    // role is what assignVornServRole must give, roleSep what the form without a slave id must
    // give. They differ in the last row, where node 1 is neither master nor slave.
    struct Case {
        u16 master, slave;
        u16 role, roleSep;
    } cases[] = {{1, 2, VORN_MASTER_ROLE, VORN_MASTER_ROLE},
                 {0, 1, VORN_SLAVE_ROLE, VORN_SLAVE_ROLE},
                 {0, 2, VORN_STANDBY_ROLE, VORN_SLAVE_ROLE}};
    for (const auto &c : cases) {
        assignVornServRole(c.master, c.slave);
        EXPECT_EQ(getVornServRole(), c.role);
        assignServRoleWithMasterId(c.master);
        EXPECT_EQ(getVornServRole(), c.roleSep);
    }
}

TEST_F(ServStateTest, FeatureChecksOnStartWorkFeatures)
{
    // 6 combines two features, so both inclusion checks hold while the exact comparison with
    // shared storage fails; with 2 alone it holds.
    setServerStartWorkFeature(6);
    EXPECT_TRUE(isStartFeatureIncludeShareStor());
    EXPECT_TRUE(isStartFeatureIncludeNvram());
    EXPECT_FALSE(isStartFeatureIncludeSepDeploy());
    EXPECT_FALSE(checkStartFeatureIsShareStor());
    setServerStartWorkFeature(2);
    EXPECT_TRUE(checkStartFeatureIsShareStor());
    setServerStartWorkFeature(24);
    EXPECT_TRUE(isStartFeatureIncludeSepDeploy());
    EXPECT_TRUE(isStartFeatureIncludeCrc());
    EXPECT_FALSE(isStartFeatureIncludeNvram());
}

TEST_F(ServStateTest, SupportedFeaturesAreThirtyWhileInitialised)
{
    // Starts at 1, which is neither expected answer, so a getter that wrote nothing would be
    // noticed.
    u64 features = 1;
    ASSERT_EQ(initVornServerFeature(), 0);
    getServerSupportFeature(&features);
    EXPECT_EQ(features, 30u);
    ASSERT_EQ(destoryServerFeature(), 0);
    getServerSupportFeature(&features);
    EXPECT_EQ(features, 0u);
}

TEST_F(ServStateTest, UpgradeStateIsExported)
{
    setVornServState(VORN_UPGRADE_STATE);
    EXPECT_TRUE(isVornServOnUpgrade());
    EXPECT_EQ(getVornServState(), VORN_UPGRADE_STATE);
    setVornServState(VORN_NORMAL_STATE);
    EXPECT_FALSE(isVornServOnUpgrade());
}

// The pointer is checked before the query, so no start-work facts have to be prepared.
TEST_F(ServStateTest, QueryStartWorkFeatureRejectsNull)
{
    core_test::LogWatch log;
    EXPECT_EQ(querySrcStartWorkFeature(nullptr), -1);
    EXPECT_TRUE(log.has("Input parameter is invalid."));
}

}  // namespace
