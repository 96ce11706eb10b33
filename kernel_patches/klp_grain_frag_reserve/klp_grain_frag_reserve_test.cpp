// The reserve decision with configured limits, the limits' console and their
// refresh from the configuration.
#include "kernel_patches/env/kp_console_testing.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/grain/grain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
int kp_patch_bind(void);
// Reached directly so that a test can configure a limit without going through the console or the
// configuration.
extern u32 g_fragReserveScale;
extern u32 g_fragReserveRatio;
void updateFragPatchCfg(void);
u32 getFragReserveScale(void);
u32 getFragReserveRatio(void);
}

namespace {

constexpr u64 GiB = 1ULL << 30;
constexpr u64 TiB = 1ULL << 40;

class GrainFragReserve : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		grain_standin_init();
		g_fragReserveScale = 0;
		g_fragReserveRatio = 0;
		grain = {};
		policy = {};
		result = {};
	}

	// Reserves in bytes for the selector's set.
	void reserve(u64 meta, u64 data, u32 selector = 0)
	{
		// Divides by 512 because the code under test multiplies the counts back into bytes. The
		// index follows the same rule as the policy code: 0 for the first set, anything else for
		// the second.
		g_grainStandin.info.set[selector == 0 ? 0 : 1].reservedMeta = meta / 512;
		g_grainStandin.info.set[selector == 0 ? 0 : 1].reservedData = data / 512;
	}

	s32 judge() { return judgeGrainAllocForPolicy(&grain, &policy, &result); }

	// The words become argv, so the first two only fill places and the third is the subcommand.
	void console(std::vector<std::string> words) { kp::runConsole(showMergeTreeItemNum, std::move(words)); }

	GRAIN_OBJ_S grain{};
	GRAIN_POLICY_REQ_S policy{};
	GRAIN_POLICY_RESULT_S result{};
};

TEST_F(GrainFragReserve, OneTierLimits)
{
	struct Case {
		const char *what;
		u32 scale, ratio;
		u64 total, meta, data;
		u32 metaPolicy, dataPolicy;
	} cases[] = {
		{"defaults, all below", 0, 0, 10 * TiB, 40 * GiB, 400 * GiB, 0, 0},
		{"defaults, meta above 50 GiB", 0, 0, 10 * TiB, 51 * GiB, 0, 4, 0},
		{"defaults, data above 500 GiB", 0, 0, 10 * TiB, 0, 501 * GiB, 0, 4},
		{"defaults, data above 20 % of the object", 0, 0, 1 * TiB, 0, 205 * GiB, 0, 4},
		{"defaults, meta above 5 % of the object", 0, 0, 100 * GiB, 6 * GiB, 0, 4, 0},
		{"scale 100: metadata still at 50", 100, 0, 10 * TiB, 51 * GiB, 99 * GiB, 4, 0},
		{"scale 100: data at 100", 100, 0, 10 * TiB, 49 * GiB, 101 * GiB, 0, 4},
		{"scale 20: metadata at 20", 20, 0, 10 * TiB, 21 * GiB, 0, 4, 0},
		{"ratio 10 on 1 TiB: above a tenth", 0, 10, 1 * TiB, 0, 103 * GiB, 0, 4},
		{"ratio 10 on 1 TiB: below a tenth", 0, 10, 1 * TiB, 0, 102 * GiB, 0, 0},
	};
	// Most rows cross one limit by a small step. At ratio 10 on 1 TiB, 103 GiB gives 10240 < 10300
	// and reserves, while 102 GiB gives 10200 and does not.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		g_fragReserveScale = c.scale;
		g_fragReserveRatio = c.ratio;
		g_grainStandin.totalSize = c.total;
		reserve(c.meta, c.data);
		EXPECT_EQ(judge(), 0);
		EXPECT_EQ(result.metaPolicy, c.metaPolicy);
		EXPECT_EQ(result.dataPolicy, c.dataPolicy);
	}
}

TEST_F(GrainFragReserve, TwoTiersWithDefaultsLeaveTheDecisionToTheTierPolicy)
{
	g_grainStandin.tierNum = 2;
	g_grainStandin.totalSize = 1 * TiB;
	reserve(60 * GiB, 600 * GiB);  // over every default limit
	EXPECT_EQ(judge(), 0);
	EXPECT_EQ(g_grainStandin.setTierPolicyCalls, 1u);
	EXPECT_EQ(result.metaPolicy, 0u);
	EXPECT_EQ(result.dataPolicy, 0u);

	// Configured: the limits apply after the tier policy.
	SetUp();
	g_grainStandin.tierNum = 2;
	g_grainStandin.totalSize = 1 * TiB;
	reserve(60 * GiB, 600 * GiB);
	// Equal to the default, yet being nonzero it turns the limits on. Metadata then fails the
	// default 50 GiB with 60, and data fails both 20 percent of 1 TiB and 500 GiB.
	g_fragReserveRatio = 20;
	judge();
	EXPECT_EQ(result.metaPolicy, 4u);
	EXPECT_EQ(result.dataPolicy, 4u);
}

// Both settings stay 0 and there are two tiers, so the general limits are off and only the tier
// one comparison can change the data policy.
TEST_F(GrainFragReserve, TheTierOneCheckComparesWithTenNinthsOfWhatTheTierHolds)
{
	struct Case {
		u64 used;
		u32 dataPolicy;
	} cases[] = {{1000 * GiB, 4}, {1111 * GiB, 4}, {1112 * GiB, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.used / GiB);
		SetUp();
		g_grainStandin.tierNum = 2;
		g_grainStandin.totalSize = 100 * TiB;
		// Only type 1 reaches the comparison.
		policy.tierType = 1;
		// The three counts add up to 1000 GiB, so the boundary lies at 1111.1 GiB: 1111 still
		// reserves and 1112 does not.
		g_grainStandin.info.tierOneAlloc = 600 * GiB / 512;
		g_grainStandin.info.tierOneFree = 300 * GiB / 512;
		g_grainStandin.info.tierOneMerge = 100 * GiB / 512;
		grain.tierOneUsed = c.used;
		judge();
		EXPECT_EQ(result.dataPolicy, c.dataPolicy);
	}
}

TEST_F(GrainFragReserve, SpecialTiersAddTheirExtraAndTheSelectorChoosesTheSet)
{
	g_grainStandin.tierNum = 2;
	g_grainStandin.totalSize = 10 * TiB;
	// Any nonzero type picks the second set; 2 rather than 1 also keeps the tier one comparison
	// out of this test.
	policy.tierType = 2;
	policy.tier[0].tierType = 4;
	policy.tier[1].tierType = 4;
	reserve(1 * GiB, 2 * GiB, 2);
	// Different figures in the set that should not be read, so that a wrong choice shows in the
	// arguments below.
	reserve(7 * GiB, 7 * GiB, 0);
	judge();
	EXPECT_EQ(g_grainStandin.setTierArgs[0], 1 * GiB + 314572800ULL);
	EXPECT_EQ(g_grainStandin.setTierArgs[1], 2 * GiB + 1258291200ULL);
	EXPECT_EQ(g_grainStandin.judgeFragmentType, 4u);
	EXPECT_EQ(g_grainStandin.judgeFragmentData, 2 * GiB) << "the raw count, without the extra";
}

TEST_F(GrainFragReserve, AHugeRawMetaReserveOverEightTimesTheThirdCount)
{
	// Two tiers with the defaults: only this check can set the meta policy.
	struct Case {
		// Both are sector counts. An eighth of 1572864001 rounds down to 196608000; one less times
		// 8 stays below the raw count and one more exceeds it. The last row sits exactly on the
		// raw limit, which is not enough even with a third count of 0.
		u64 raw, third;
		u32 metaPolicy;
	} cases[] = {
		{1572864001ULL, 1572864001ULL / 8 - 1, 4},
		{1572864001ULL, 1572864001ULL / 8 + 1, 0},
		{1572864000ULL, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.third);
		SetUp();
		g_grainStandin.tierNum = 2;
		g_grainStandin.totalSize = 100000 * TiB;
		// Written directly instead of through reserve(), which takes bytes and would divide them.
		g_grainStandin.info.set[0].reservedMeta = c.raw;
		g_grainStandin.info.set[0].reservedFree = c.third;
		judge();
		EXPECT_EQ(result.metaPolicy, c.metaPolicy);
	}
}

TEST_F(GrainFragReserve, SkipAndQueryFailureChangeNothing)
{
	// Distinct nonzero values, so that a cleared or overwritten result can be told from an
	// untouched one.
	result = {1, 2};
	grain.skipPolicy = 1;
	// Over the default limits, so the policies would become 4 if the early return did not happen.
	reserve(100 * GiB, 1000 * GiB);
	EXPECT_EQ(judge(), 0);
	EXPECT_EQ(result.metaPolicy, 1u);
	grain.skipPolicy = 0;
	g_grainStandin.queryResult = -9;
	EXPECT_EQ(judge(), -9);
	EXPECT_EQ(result.dataPolicy, 2u);
	EXPECT_EQ(kp::logCount("Query grain allocator space info failed."), 1);
}

TEST_F(GrainFragReserve, ThePoliciesAreOnlyEverRaised)
{
	// No reserve is set below, so no limit is crossed; the 4s can only survive from here.
	result = {4, 4};
	g_grainStandin.totalSize = 10 * TiB;
	judge();
	EXPECT_EQ(result.metaPolicy, 4u);
	EXPECT_EQ(result.dataPolicy, 4u);
	EXPECT_EQ(kp::logCount("Alloc for Policy success. tierNum(1) tierType(0)"), 1);
	EXPECT_EQ(kp::logCount("metaReserveScale(50) dataReserveScale(500) dataReserveRatio(20) metaPolicy(4) dataPolicy(4)."), 1);
	// Each decision logs two lines at this level. With the level off the second call adds none, so
	// the total stays 2.
	g_grainStandin.logLevel5 = false;
	judge();
	EXPECT_EQ(kp::logCount("Alloc for Policy success."), 2);
}

TEST_F(GrainFragReserve, TheConsoleSetsAndShowsTheLimits)
{
	struct Case {
		const char *cmd, *value;
		u32 scale, ratio;
		const char *line;
	} cases[] = {
		{"setFragReserveScale", "0", 0, 0, "Set fragReserveScale from 0 to 0 success."},
		{"setFragReserveScale", "20", 20, 0, "Set fragReserveScale from 0 to 20 success."},
		{"setFragReserveScale", "500", 500, 0, "Set fragReserveScale from 0 to 500 success."},
		{"setFragReserveScale", "19", 0, 0, "Please input 20~500 number!."},
		{"setFragReserveScale", "501", 0, 0, "Please input 20~500 number!."},
		{"setFragReserveScale", "-20", 0, 0, "Please input 20~500 number!."},
		{"setFragReserveScale", "x1", 0, 0, "invalid fragReserveScale!."},
		{"setFragReserveRatio", "10", 0, 10, "Set fragReserveRatio from 0 to 10 success."},
		{"setFragReserveRatio", "21", 0, 0, "Please input 10~20 number!."},
		{"setFragReserveRatio", "", 0, 0, "invalid fragReserveRatio!."},
	};
	// A refused value must leave both settings at 0, which is why each row checks the two globals
	// as well as the printed line.
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.cmd) + " " + c.value);
		SetUp();
		console({"diag", "mergetree", c.cmd, c.value});
		EXPECT_EQ(g_fragReserveScale, c.scale);
		EXPECT_EQ(g_fragReserveRatio, c.ratio);
		EXPECT_EQ(kp::consoleCount(c.line), 1);
	}
	SetUp();
	console({"diag", "mergetree", "setFragReserveScale", "300"});
	EXPECT_EQ(kp::services().config[std::make_tuple(std::string(), std::string("SPECIFICATION"), std::string("FragReserveScale"))],
		  "300");
	EXPECT_EQ(getFragReserveScale(), 300u);
	console({"diag", "mergetree", "getFragReserveScale"});
	EXPECT_EQ(kp::consoleCount("g_fragReserveScale is : 300 GB."), 1);
	console({"diag", "mergetree", "getFragReserveRatio"});
	EXPECT_EQ(kp::consoleCount("g_fragReserveRatio is : 0 ."), 1);

	// The write fails before the variable is assigned, so the 300 set earlier has to remain.
	kp::services().modifyFails = true;
	console({"diag", "mergetree", "setFragReserveScale", "200"});
	EXPECT_EQ(kp::consoleCount("Set fragReserveScale to 200 failed, result("), 1);
	EXPECT_EQ(g_fragReserveScale, 300u);
}

TEST_F(GrainFragReserve, TheConsoleShowsTheMergeTreesOfASpace)
{
	console({"diag", "mergetree", "3"});
	EXPECT_EQ(kp::consoleCount("SSD tier:"), 1);
	EXPECT_EQ(kp::consoleCount("HDD tier:"), 1);
	EXPECT_EQ(kp::consoleCount("Meta small tree item num:      31"), 1);
	// Printed once for each of the two tiers.
	EXPECT_EQ(kp::consoleCount("Meta in  size:                 -1"), 2);
	// The listing has to return the context it took.
	EXPECT_EQ(g_grainStandin.contextsLive, 0);
	console({"diag", "mergetree", "3x"});
	EXPECT_EQ(kp::consoleCount("invalid spaceId!."), 1);
	g_grainStandin.contextFails = true;
	console({"diag", "mergetree", "3"});
	EXPECT_EQ(kp::consoleCount("Alloc context failed."), 1);
	// Too few words for any subcommand or space id, so the help is shown.
	console({"diag", "mergetree"});
	EXPECT_EQ(g_grainStandin.helpShown, 1u);
}

// SetUp does not reset the call counter. The test makes 36 calls in total, which leaves the
// counter at a multiple of 36 for a repeated run; a different number of calls elsewhere in the
// process would shift the refresh.
TEST_F(GrainFragReserve, EveryThirtySixthRefreshReadsTheConfiguration)
{
	auto key = [](const char *k) { return std::make_tuple(std::string(), std::string("SPECIFICATION"), std::string(k)); };
	// Only the scale is configured, so the same refresh also covers the failing lookup: the ratio
	// logs an error and keeps 0.
	kp::services().config[key("FragReserveScale")] = "120";
	for (int i = 0; i < 35; ++i)
		updateFragPatchCfg();
	EXPECT_EQ(g_fragReserveScale, 0u);
	updateFragPatchCfg();
	EXPECT_EQ(g_fragReserveScale, 120u);
	EXPECT_EQ(kp::logCount("Update fragReserveScale value from 0 to 120."), 1);
	EXPECT_EQ(kp::logCount("Get fragReserveRatio failed."), 1);
	EXPECT_EQ(getFragReserveRatio(), 0u);
}

}  // namespace
