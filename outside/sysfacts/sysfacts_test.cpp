/*
 * Checks the fact queries against real configuration files written to a temporary directory. Every
 * test calls useConfig first, which writes the file, sets its mode, points the process at it and
 * reloads; the queries then read that process-wide configuration. Because both the configuration
 * and the set of failing queries outlive a single test, each test loads its own file, and the one
 * that makes a query fail clears the set again.
 */
#include "outside/sysfacts/sysfacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "outside/nodefabric/node_config.h"
#include "outside/sysfacts/sysfacts_seam.h"
#include "platform/test_tmpdir.h"

namespace {

// Each test writes its own configuration file and makes the process read it.
class SysFactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a directory there is no file to write, so a fatal check in SetUp keeps the test
        // body from running.
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.file("vorn-node.conf");
    }

    void useConfig(const std::string &text, mode_t mode = 0644)
    {
        {
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before it is reloaded. Opening it also truncates the text of an
            // earlier call.
            std::ofstream(path_) << text;
        }
        // chmod sets the exact mode, whereas the mode given at creation is filtered by the umask;
        // the world-writable test depends on that.
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        setNodeConfigPath(path_);
        reloadNodeConfig();
    }

    zult_test::TempDir dir_;
    std::string path_;
};

// This node is node 1 and has an endpoint itself, so the engine counts three nodes and not four.
// Only node 2 has an address, which leaves node 0 as the failing lookup.
const char kFacts[] =
    "node_id=1\n"
    "node.0=unix:/tmp/x/n0\n"
    "node.1=unix:/tmp/x/n1\n"
    "node.2=unix:/tmp/x/n2\n"
    "product_sn=2102351234ABCDEF\n"
    "product_model=4401\n"
    "product_name=local vorn array\n"
    "engine_id=3\n"
    "node_ip.2=192.168.7.12\n"
    "upgrade_state=1\n"
    "upgrade_src_version=M300E006P00SPC100\n"
    "sys_upgrade_finish=0\n"
    "start_features=12\n";

} // namespace

TEST_F(SysFactsTest, FactsComeFromTheConfiguration)
{
    useConfig(kFacts);
    // Sized for the longest text, the upgrade version, and reused for the shorter ones.
    char text[CLUSTER_UPGRADE_VERSION_LEN];
    ASSERT_EQ(getClusterProductSN(text, CLUSTER_PRODUCT_SN_LEN), 0);
    EXPECT_STREQ(text, "2102351234ABCDEF");
    ASSERT_EQ(getClusterProductName(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "local vorn array");
    ASSERT_EQ(getClusterUpgradeSrcVersion(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "M300E006P00SPC100");
    ASSERT_EQ(getEngineLocationInfo(text, 10), 0);
    EXPECT_STREQ(text, "CTE3");

    u32 model = 0;
    ASSERT_EQ(getClusterProductModel(&model), 0);
    EXPECT_EQ(model, 4401u);
    // Starting at 0xFFFF shows that the equipment model is really written as 0 and not merely left
    // alone.
    u16 engine = 0xFFFF, perEngine = 0xFFFF, equipment = 0xFFFF;
    ASSERT_EQ(getClusterEngineId(&engine), 0);
    EXPECT_EQ(engine, 3);
    ASSERT_EQ(getClusterLinkedNum(&perEngine), 0);
    EXPECT_EQ(perEngine, 3);
    ASSERT_EQ(getClusterEquipmentModel(&equipment), 0);
    EXPECT_EQ(equipment, 0);

    char ip1[CLUSTER_NODE_IP_LEN], ip2[CLUSTER_NODE_IP_LEN];
    ASSERT_EQ(getClusterNodeIpInfoByNid(2, ip1, ip2), 0);
    EXPECT_STREQ(ip1, "192.168.7.12");
    EXPECT_STREQ(ip2, "192.168.7.12");
    EXPECT_EQ(getClusterNodeIpInfoByNid(0, ip1, ip2), -1) << "node 0 has no address";
    EXPECT_EQ(getClusterNodeIpInfoByNid(16, ip1, ip2), -1);

    u64 features = 0;
    ASSERT_EQ(handleGetSysInfo(SYS_INFO_QUERY_NUMERIC, 0, 0, SYS_INFO_START_WORK_FEATURE, &features), 0);
    EXPECT_EQ(features, 12u);
}

TEST_F(SysFactsTest, UpgradeStates)
{
    struct Case {
        const char *state;
        const char *finish;
        bool online;
        bool any;
        bool finished;
    };
    // State 1 counts as online and as any upgrade, state 2 only as any, state 0 as neither. The
    // last row shows that the finish flag does not depend on the state.
    const Case cases[] = {
        {"0", "1", false, false, true},
        {"1", "0", true, true, false},
        {"2", "0", false, true, false},
        {"1", "1", true, true, true},
    };
    for (const Case &c : cases) {
        // Only two keys are written, so each round replaces the whole file and carries nothing
        // over from the round before.
        useConfig(std::string("upgrade_state=") + c.state + "\nsys_upgrade_finish=" + c.finish + "\n");
        // The caller's flags start true: the call must clear them when false.
        bool online = !c.online, any = !c.any, finished = !c.finished;
        ASSERT_EQ(getClusterOnlineUpgradeState(&online), 0);
        ASSERT_EQ(getClusterOnlineAndOfflineUpgradeState(&any), 0);
        ASSERT_EQ(isSysUpgradeFinish(&finished), 0);
        EXPECT_EQ(online, c.online) << c.state;
        EXPECT_EQ(any, c.any) << c.state;
        EXPECT_EQ(finished, c.finished) << c.state;
    }
}

TEST_F(SysFactsTest, OneQueryMadeToFailLeavesTheOthersAnswering)
{
    useConfig(kFacts);
    // The text must equal the function's own name, since that is what the query looks up.
    setSysFactsQueryFailingForTest("isSysUpgradeFinish", true);
    // The file says finish is 0, so finished starts true: a value that stays true proves the
    // failing call did not write it.
    bool online = false, finished = true;
    EXPECT_EQ(isSysUpgradeFinish(&finished), -1);
    EXPECT_TRUE(finished) << "a failed query leaves the caller's value alone";
    ASSERT_EQ(getClusterOnlineUpgradeState(&online), 0);
    EXPECT_TRUE(online);
    // The set is process-wide, so leaving the name in it would make later tests fail too.
    setSysFactsQueryFailingForTest(nullptr, false);
    ASSERT_EQ(isSysUpgradeFinish(&finished), 0);
    EXPECT_FALSE(finished);
}

TEST_F(SysFactsTest, RefusedQueriesAndShortBuffers)
{
    useConfig(kFacts);
    u64 v = 0;
    // Each of these four calls spoils one argument of an otherwise accepted query, so each refusal
    // has a single cause.
    EXPECT_EQ(handleGetSysInfo(1, 0, 0, SYS_INFO_START_WORK_FEATURE, &v), -1);
    EXPECT_EQ(handleGetSysInfo(SYS_INFO_QUERY_NUMERIC, 1, 0, SYS_INFO_START_WORK_FEATURE, &v), -1);
    EXPECT_EQ(handleGetSysInfo(SYS_INFO_QUERY_NUMERIC, 0, 0, 21, &v), -1);
    EXPECT_EQ(handleGetSysInfo(SYS_INFO_QUERY_NUMERIC, 0, 0, SYS_INFO_START_WORK_FEATURE, nullptr), -1);

    // The serial number has 16 characters and needs 17 bytes; "keep" must survive the refusal in
    // this 8-byte buffer.
    char small[8] = "keep";
    EXPECT_EQ(getClusterProductSN(small, sizeof(small)), -1) << "the serial number is never cut short";
    EXPECT_STREQ(small, "keep");
    EXPECT_EQ(getClusterProductSN(nullptr, 32), -1);
    EXPECT_EQ(getClusterProductSN(small, 0), -1);
    EXPECT_EQ(getClusterProductModel(nullptr), -1);
    EXPECT_EQ(getClusterOnlineUpgradeState(nullptr), -1);
}

TEST_F(SysFactsTest, ModelThatIsNoNumberAndEngineBeyondSixteenBits)
{
    // "A800" fails at its first character, and 70000 is above the 65535 a u16 can hold. Both
    // outputs must keep their starting values.
    useConfig("product_model=A800\nengine_id=70000\n");
    u32 model = 7;
    EXPECT_EQ(getClusterProductModel(&model), -1);
    EXPECT_EQ(model, 7u);
    u16 engine = 0xFFFF;
    EXPECT_EQ(getClusterEngineId(&engine), -1);
    EXPECT_EQ(engine, 0xFFFF);
}

TEST_F(SysFactsTest, EmptyFactsAreEmptyNotFailed)
{
    useConfig("node_id=0\n");
    // The starting "x" shows that an absent serial number still writes a terminator and succeeds.
    char sn[CLUSTER_PRODUCT_SN_LEN] = "x";
    ASSERT_EQ(getClusterProductSN(sn, sizeof(sn)), 0);
    EXPECT_STREQ(sn, "");
    u16 perEngine = 0;
    ASSERT_EQ(getClusterLinkedNum(&perEngine), 0);
    // No endpoint is configured, so the count of 1 comes from the node's own id.
    EXPECT_EQ(perEngine, 1) << "a node alone is an engine of one";
}

// A file anybody may write is no source of facts.
TEST_F(SysFactsTest, WorldWritableConfigurationGivesNoFacts)
{
    // The text is the one other tests read successfully, so the mode alone causes the refusals.
    useConfig(kFacts, 0666);
    char sn[CLUSTER_PRODUCT_SN_LEN];
    u16 engine = 0;
    bool flag = false;
    EXPECT_EQ(getClusterProductSN(sn, sizeof(sn)), -1);
    EXPECT_EQ(getClusterEngineId(&engine), -1);
    EXPECT_EQ(isSysUpgradeFinish(&flag), -1);
}
