// The asynchronous delete patch: the switch and its refresh, the ten-step
// truncation against the space layer's eight steps, the delete task and the
// console keywords.
#include "kernel_patches/env/kp_context_testing.h"
#include "kernel_patches/env/kp_console_testing.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/klp_pal_async_del/klp_pal_async_del.h"
#include "kernel_patches/outside/pal/pal_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
int kp_patch_bind(void);
}

namespace {

// The tests free one chunk of this size per round, so a 3 GiB file has 2 GiB left after one round.
constexpr u64 kGiB = 1ULL << 30;
constexpr u64 kObj = 77;

// Kept at file scope so that the lambdas without captures given to parent.run can reach them.
PAL_DEL_ITEM_S s_item;
PAL_DEL_RESULT_S s_result;

// Changes only the stored configuration; the module notices it at its next refresh.
void setConfig(const char *value)
{
	kp::services().config[{"", "SPECIFICATION", "AdelOptiSwitch"}] = value;
}

// Fixture for the patch: each test starts with the switch off, the refresh counter at 0, one
// object and a fresh parent, and drives freeBigData through deleteRound.
class PalAsyncDel : public PalTest {
public:
	void SetUp() override
	{
		PalTest::SetUp();
		// The switch and its counter start from the module's first values.
		kp::services().modifyFails = false;
		// Works only with modifyFails cleared just before: a refused store would leave the switch
		// as an earlier test had it. The call prints and logs a line of its own, which is why
		// console and log are emptied after it.
		setAdelOptiSwitch(0);
		g_adelOptiCfgCnt = 0;
		kp::services().console.clear();
		kp::services().log.clear();
		s_item = PAL_DEL_ITEM_S{};
		s_item.fsId = 3;
		s_item.objId = kObj;
		s_result = PAL_DEL_RESULT_S{};
		// A code freeBigData does not give, so a 0 found later must have been written by the
		// round.
		s_result.code = -99;
		parent = kp::ParentContext{};
		kservicesSpcObject(kObj);
	}

	// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not
	// the test that called it.
	void switchOn()
	{
		setAdelOptiSwitch(1);
		ASSERT_EQ(getAdelOptiSwitch(), 1);
	}

	// Runs one round of freeBigData under a parent; the steps it took.
	std::vector<u32> deleteRound(u64 fileSize)
	{
		g_palBonus.attr.size = fileSize;
		g_palStepTraceNum = 0;
		parent.run([](CONTEXT_S *ctx) { freeBigData(&s_item, &s_result, ctx); });
		// Copies the trace, so the next round, which resets the counter, does not change steps
		// already returned.
		return {g_palStepTrace, g_palStepTrace + g_palStepTraceNum};
	}

	kp::ParentContext parent;
};

TEST_F(PalAsyncDel, RefreshReadsTheConfigurationEvery183rdCall)
{
	setConfig("1");
	// Makes 182 calls, one short of the refresh; the single call after the loop is number 183.
	for (int i = 1; i < 183; ++i)
		updateAdelOptiCfg();
	EXPECT_EQ(getAdelOptiSwitch(), 0) << "not read before call 183";
	updateAdelOptiCfg();
	EXPECT_EQ(getAdelOptiSwitch(), 1);
	EXPECT_EQ(kp::logCount("Update adelopti correct switch from 0 to 1."), 1);
	setConfig("0");
	for (int i = 0; i < 182; ++i)
		updateAdelOptiCfg();
	EXPECT_EQ(getAdelOptiSwitch(), 1);
	updateAdelOptiCfg();
	EXPECT_EQ(getAdelOptiSwitch(), 0) << "read again on call 366";
	EXPECT_EQ(g_adelOptiCfgCnt, 366u);
}

// One refresh: the configured text, the switch before and after it, and a log line that must
// appear exactly once.
struct RefreshCase {
	const char *what;
	const char *value;  // nullptr: no item
	u8 before;
	u8 after;
	const char *line;
};

TEST_F(PalAsyncDel, RefreshedValues)
{
	const RefreshCase cases[] = {
		{"any non-zero value turns it on", "5", 0, 1, "adelopti switch : 5"},
		{"hexadecimal", "0x10", 0, 1, "adelopti switch : 16"},
		{"zero turns it off", "0", 1, 0, "Update adelopti correct switch from 1 to 0."},
		{"a missing item leaves it", nullptr, 1, 1, "Get adelopti switch failed."},
		// Converted, such text was all ones and turned the optimisation on.
		{"text that does not convert leaves it off", "on", 0, 0, "Convert adelopti switch (on) failed."},
		{"and leaves it on", "yes", 1, 1, "Convert adelopti switch (yes) failed."},
		{"a number of all ones in its low bits counts as unconverted", "4294967295", 0, 0,
		 "Convert adelopti switch (4294967295) failed."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		setAdelOptiSwitch(c.before);
		// Has to follow setAdelOptiSwitch, which stores the value itself. Without the clearing,
		// the case with no item would find that stored value.
		kp::services().config.clear();
		kp::services().log.clear();
		if (c.value != nullptr)
			setConfig(c.value);
		// Puts the counter one short of 183, so the next call reads the configuration at once.
		g_adelOptiCfgCnt = 182;
		updateAdelOptiCfg();
		EXPECT_EQ(getAdelOptiSwitch(), c.after);
		EXPECT_EQ(kp::logCount(c.line), 1);
	}
}

TEST_F(PalAsyncDel, SettingStoresFirst)
{
	setAdelOptiSwitch(1);
	EXPECT_EQ(getAdelOptiSwitch(), 1);
	EXPECT_EQ((kp::services().config[{"", "SPECIFICATION", "AdelOptiSwitch"}]), "1");
	EXPECT_EQ(kp::consoleCount("Set adelopti switch from 0 to 1 success."), 1);
	EXPECT_EQ(kp::logCount("Set adelopti switch from 0 to 1 success."), 1);
	// From here the store is refused with -1, so the switch must stay at the 1 set above.
	kp::services().modifyFails = true;
	setAdelOptiSwitch(0);
	EXPECT_EQ(getAdelOptiSwitch(), 1) << "a failed store leaves the switch";
	EXPECT_EQ(kp::consoleCount("Set adelopti switch to 0 failed, result(-1)."), 1);
}

// With the switch off the round uses the space layer's own table. No call to set the object size
// shows that step 11 did not run, and 3 GiB less one chunk leaves 2 GiB.
TEST_F(PalAsyncDel, SwitchOffKeepsTheEightSteps)
{
	auto steps = deleteRound(3 * kGiB);
	EXPECT_EQ(steps, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7}));
	EXPECT_EQ(s_result.code, 0);
	EXPECT_EQ(s_result.value, 2 * kGiB);
	EXPECT_EQ(parent.resumed, 1);
	EXPECT_EQ(kservicesSpcObject(kObj)->setSizeCalls, 0u);
}

// Shows the gain of the clamp: one round finishes a file of 200 GiB whose data ends at 1 GiB,
// where freeing the full size in 1 GiB chunks would take 200 rounds.
TEST_F(PalAsyncDel, LargeFileTruncatedOnlyUpToItsData)
{
	switchOn();
	kservicesSpcObject(kObj)->maxLogicOffset = 1 * kGiB;
	auto steps = deleteRound(200 * kGiB);
	// The space layer's steps; its own (10, 11) show in the query and the set size.
	EXPECT_EQ(steps, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7}));
	// The first round clamps 200 GiB to 1 GiB and frees one chunk of 1 GiB.
	EXPECT_EQ(g_palBonus.attr.size, 0u);
	EXPECT_EQ(s_result.done, 1);
	EXPECT_EQ(s_result.code, 0);
	EXPECT_EQ(kservicesSpcObject(kObj)->setSizeCalls, 1u);
	EXPECT_EQ(kservicesSpcObject(kObj)->size, 0u);
	EXPECT_EQ(parent.resumed, 1);
	EXPECT_EQ(g_kservicesCtx.backCount[444], 1u) << "bonus released once, counted";
}

// One round with a given file size, highest written offset and query result, and the size expected
// after it.
struct ClampCase {
	const char *what;
	u64 size;
	u64 maxOffset;
	s32 queryResult;
	u64 sizeAfterRound;  // one chunk (1 GiB) off the size kept
};

// Covers both sides of the clamp condition. 100 GiB is not above the limit and drops by one chunk
// to 99; a failed query leaves 200, which drops to 199; an offset of 300 GiB does not raise 150,
// which drops to 149.
TEST_F(PalAsyncDel, ClampOnlyAbove100GiB)
{
	const ClampCase cases[] = {
		{"200 GiB with data to 1 GiB", 200 * kGiB, 1 * kGiB, 0, 0},
		{"exactly 100 GiB is not clamped", 100 * kGiB, 1 * kGiB, 0, 99 * kGiB},
		{"a failed query does not clamp", 200 * kGiB, 1 * kGiB, -5, 199 * kGiB},
		{"data beyond the size changes nothing", 150 * kGiB, 300 * kGiB, 0, 149 * kGiB},
	};
	switchOn();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kp::services().log.clear();
		auto *o = kservicesSpcObject(kObj);
		o->maxLogicOffset = c.maxOffset;
		o->maxOffsetResult = c.queryResult;
		// The round before left its remaining size in the object. Without the reset, the 199 GiB
		// from the third case would replace the 150 GiB of the fourth, since the larger size
		// counts.
		o->size = 0;
		s_item.progress = 0;
		deleteRound(c.size);
		EXPECT_EQ(g_palBonus.attr.size, c.sizeAfterRound);
		EXPECT_EQ(kp::logCount("Get max logic offset"), c.queryResult != 0 ? 1 : 0);
	}
}

// The error is logged, yet the round ends with the commit as its last step, code 0 and 2 GiB of 3
// left.
TEST_F(PalAsyncDel, FailedSetObjectSizeStillCommits)
{
	switchOn();
	kservicesSpcObject(kObj)->setSizeResult = -7;
	auto steps = deleteRound(3 * kGiB);
	EXPECT_EQ(steps.back(), 7u);
	// Checked in two parts because the object set's address stands between them and differs from
	// run to run.
	EXPECT_EQ(kp::logCount("Set objectSize (objset 0x"), 1);
	EXPECT_EQ(kp::logCount(", id 77) failed -7."), 1);
	EXPECT_EQ(s_result.code, 0);
	EXPECT_EQ(s_result.value, 2 * kGiB);
}

TEST_F(PalAsyncDel, LaterPassEndsDirectoriesAndEmptyFiles)
{
	switchOn();
	// Any progress other than 0 makes this a later pass, the only kind that can end at the
	// logical-size step.
	s_item.progress = 1;
	auto steps = deleteRound(0);
	EXPECT_EQ(steps, (std::vector<u32>{0, 1, 2})) << "ends at the logical-size step";
	EXPECT_EQ(kservicesSpcObject(kObj)->setSizeCalls, 0u);
	EXPECT_EQ(s_result.done, 1);
	EXPECT_EQ(s_result.code, 0);
	EXPECT_EQ(g_kservicesCtx.handlesCancelled, 1);
	EXPECT_EQ(parent.resumed, 1);

	// 0x41ED masked with 0xF000 gives 0x4000, so the round ends although the size is 5 GiB.
	g_palBonus.attr.mode = 0x41ED;  // a directory
	s_result = PAL_DEL_RESULT_S{};
	steps = deleteRound(5 * kGiB);
	EXPECT_EQ(steps.back(), 2u);
	EXPECT_EQ(s_result.done, 1);

	// 0x81A4 masked gives 0x8000, which is no directory, so one chunk is freed and 4 GiB remain.
	g_palBonus.attr.mode = 0x81A4;  // a file with data: on with the truncation
	steps = deleteRound(5 * kGiB);
	EXPECT_EQ(steps.back(), 7u);
	EXPECT_EQ(s_result.value, 4 * kGiB);
}

// One failing step: the results injected into the dirty and the object data step, the last step
// traced, and the code and log line expected.
struct FailCase {
	const char *what;
	s32 dirty, impl;
	u32 lastStep;
	s32 code;
	const char *line;
};

TEST_F(PalAsyncDel, FailingStepsEndWithTheirCode)
{
	const FailCase cases[] = {
		{"dirty bonus", -11, 0, 2, -11, "When FS(FS3) trucate file object(ID 77), dirty bonus fail(errcode -11)."},
		{"object data", 0, -12, 6, -12,
		 "When FS(FS3) trucate file object(ID 77), free spc object data fail(errcode -12)."},
	};
	switchOn();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Resets the counters, so the expected single release and single cancel hold for each case
		// by itself.
		kservicesCtxReset();
		kservicesSpcObject(kObj);
		parent.resumed = 0;
		// Both results are set in each case; a dirty failure left from the first case would stop
		// the second at step 2, before the object data step.
		g_palDirtyResult = c.dirty;
		g_palImplResult = c.impl;
		auto steps = deleteRound(3 * kGiB);
		EXPECT_EQ(steps.back(), c.lastStep);
		EXPECT_EQ(s_result.code, c.code);
		EXPECT_EQ(g_kservicesCtx.bonusesReleased, 1);
		EXPECT_EQ(g_kservicesCtx.handlesCancelled, 1);
		EXPECT_EQ(kp::logCount(c.line), 1);
		EXPECT_EQ(parent.resumed, 1);
	}
}

TEST_F(PalAsyncDel, ReservedCapacityAndTheObjectsOwnSize)
{
	switchOn();
	g_palBonus.attr.flags = 1ULL << 62;
	// The object is larger than the 2 GiB file, so truncation starts from 4 GiB and one chunk
	// leaves 3.
	kservicesSpcObject(kObj)->size = 4 * kGiB;
	deleteRound(2 * kGiB);
	EXPECT_EQ(s_result.value, 3 * kGiB) << "the larger of file and object size";
}

TEST_F(PalAsyncDel, ContextThatCannotBeHadAnswersTheParent)
{
	g_palBonus.attr.size = 1;
	parent.run([](CONTEXT_S *ctx) {
		// Armed inside the run, so that the allocation that fails is the one made by freeBigData.
		g_kservicesCtx.allocFailures = 1;
		freeBigData(&s_item, &s_result, ctx);
	});
	EXPECT_EQ(s_result.code, static_cast<s32>(0x8000AE8C));
	EXPECT_EQ(parent.resumed, 1);
	EXPECT_EQ(kp::logCount("Module(Async Del) Alloc context fail (fsid : 3 )"), 1);
}

// Four failing rounds in one window log only 2 lines, and one more round after the window has
// passed brings the total to 3.
TEST_F(PalAsyncDel, FlowPrintControlsTheStepLines)
{
	switchOn();
	g_palFlowPrint[PAL_PRINT_ADEL].level = 1;  // error lines need a level above 1
	g_palDirtyResult = -3;
	deleteRound(3 * kGiB);
	EXPECT_EQ(kp::logCount("dirty bonus fail"), 0);
	g_palFlowPrint[PAL_PRINT_ADEL] = PAL_PRINT_CTRL_S{5, 2};
	for (int i = 0; i < 4; ++i)
		deleteRound(3 * kGiB);
	EXPECT_EQ(kp::logCount("dirty bonus fail"), 2) << "a burst of 2 per window";
	jiffies += PAL_PRINT_WINDOW;
	deleteRound(3 * kGiB);
	EXPECT_EQ(kp::logCount("dirty bonus fail"), 3);
}

u32 s_restricted;
// Stands in for the restriction query and checks the two ids the task passes; a non-zero answer
// holds the task back.
u32 restrictQuery(u32 task, u32 mid, const char *)
{
	EXPECT_EQ(task, 58u);
	EXPECT_EQ(mid, 301u);
	return s_restricted;
}

TEST_F(PalAsyncDel, DeleteTaskStartsOnlyWithWorkAndNoRestriction)
{
	asyncDelTaskNew();
	EXPECT_EQ(g_kservicesCtx.contextsLive, 0) << "state 0: nothing to do";

	g_adelInfo.state = 1;
	g_adelInfo.totalFileCount = 12;
	g_palRestrictTaskQuery = restrictQuery;
	s_restricted = 1;
	for (int i = 0; i < 5; ++i)
		asyncDelTaskNew();
	// Five restricted runs log three lines, so the limit on repeated lines is tested along with
	// the restriction.
	EXPECT_EQ(kp::logCount("Async delete task has been restricted"), 3) << "3 lines per 75000 jiffies";
	EXPECT_EQ(g_adelInfo.running, 0);

	s_restricted = 0;
	g_adelInfo.segregated = 1;
	asyncDelTaskNew();
	EXPECT_EQ(kp::logCount("Async delete task is segregated."), 1);
	g_adelInfo.segregated = 0;

	asyncDelTaskNew();
	EXPECT_EQ(g_adelInfo.running, 1);
	EXPECT_EQ(kp::logCount("Async del task begin, all total file count is(12)."), 1);
	asyncDelTaskNew();  // already running: no second context
	EXPECT_EQ(kservicesRunDispatched(), 1);
	EXPECT_EQ(g_palAsyncDelRuns, 1u);
	EXPECT_EQ(g_adelInfo.running, 0);
	// The sum of the calls above: 1 with state 0, 5 restricted, 1 segregated, 1 that started and 1
	// while running. The runs that stopped early counted too.
	EXPECT_EQ(g_adelOptiCfgCnt, 9u) << "every run counts a refresh";
}

// The mark has to be cleared when the allocation fails, or later runs would take the task for
// running and not start it.
TEST_F(PalAsyncDel, RootContextThatCannotBeHadClearsTheRunningMark)
{
	g_adelInfo.state = 1;
	g_adelInfo.totalFileCount = 1;
	g_kservicesCtx.allocFailures = 1;
	asyncDelTaskNew();
	EXPECT_EQ(g_adelInfo.running, 0);
	EXPECT_EQ(kp::logCount("Alloc root context for adel fail"), 1);
}

// Each command starts with an empty console; the expected count of 1 for each input in the last
// test relies on it.
void command(std::vector<std::string> args)
{
	kp::runConsole(showRelTaskInformationCmd, std::move(args));
}

TEST_F(PalAsyncDel, ConsoleKeywordsWithoutCase)
{
	command({"ADELOPTI_SWITCH_ON"});
	EXPECT_EQ(getAdelOptiSwitch(), 1);
	command({"show_adelopti_switch"});
	EXPECT_EQ(kp::consoleCount("Adel optimization switch : on."), 1);
	command({"adelopti_switch_off"});
	EXPECT_EQ(getAdelOptiSwitch(), 0);
	command({"Show_AdelOpti_Switch"});
	EXPECT_EQ(kp::consoleCount("Adel optimization switch : off."), 1);
}

TEST_F(PalAsyncDel, ConsoleShowsTheRescueTask)
{
	g_palRescueTaskPresent = 1;
	// The task holds one reference and the output below shows 2, because the lookup takes another
	// while it prints. An end time of 0 is shown as dashes.
	g_palRescueTask = PAL_RESCUE_TASK_S{9, 1, 0, 1, 40, 0x10, 0x20, 1234, 0};
	g_palRescueRate = 1;
	command({"9"});
	const auto &out = kp::services().console;
	const std::vector<std::string> want = {
		"\n",
		"Fs ID            : 9\n",
		"refCount         : 2\n",
		"status           : REL_RSC_TASK_START(0)\n",
		"dataCheck        : Yes\n",
		"Speed            : High\n",
		"Percent          : 40\n",
		"checkDirId       : 0x10\n",
		"maxObjId         : 0x20\n",
		"Task Start Time  : 1234\n",
		"Task End Time    : --\n",
	};
	// Compares the whole output, so an extra, missing or reordered line fails as well.
	EXPECT_EQ(out, want);
	EXPECT_EQ(g_palRescueTask.refCount, 1u) << "the task is put back";

	g_palRescueTask.status = 7;
	g_palRescueTask.dataCheck = 3;
	g_palRescueRate = 5;
	command({"9"});
	EXPECT_EQ(kp::consoleCount("status           : Unknow(7)"), 1);
	EXPECT_EQ(kp::consoleCount("dataCheck        : Unknow"), 1);
	EXPECT_EQ(kp::consoleCount("Speed            : Unknown"), 1);

	// The error path must give the reference back too, hence the check for 1 again.
	g_palRescueRateResult = -4;
	command({"9"});
	EXPECT_EQ(kp::consoleCount("ERROR: Fs 9 get rescue task rate failed(-4)."), 1);
	EXPECT_EQ(g_palRescueTask.refCount, 1u);
	command({"8"});
	EXPECT_EQ(kp::consoleCount("ERROR: Fs 8 get rescue task failed."), 1);
}

TEST_F(PalAsyncDel, ConsoleRefusesOtherInput)
{
	// The empty list and the pair fail the argument count. The others are no keywords and are
	// refused as ids: a negative number, text, and a number beyond 32 bits (the largest is
	// 4294967295).
	const std::vector<std::vector<std::string>> bad = {{}, {"1", "2"}, {"-1"}, {"abc"}, {"99999999999"}};
	for (const auto &args : bad) {
		command(args);
		EXPECT_EQ(kp::consoleCount("ERROR: Input parameter is wrong. --pal rescue showtaskinfo <fsid>"), 1);
	}
}

}  // namespace
