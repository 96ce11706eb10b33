// Slow file-system detection with configured threshold and multiplier, its
// console settings, and the bounded duplicate check of remote notify
// registrations.
#include "kernel_patches/env/kp_console_testing.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pal/pal_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
int kp_patch_bind(void);
// Declared by hand with C linkage, so that the names match those of the C module.
extern u32 g_palRegNotifySpecSwitchUpf060;
void getPalSlowTimeThresholdConfig(void);
}

namespace {

void spec(const char *key, const char *value)
{
	kp::services().config[{"", "SPECIFICATION", key}] = value;
}

// Gives an empty string for a key that is not there. Looking it up with find avoids adding the
// key, which the index operator would do.
std::string stored(const char *key)
{
	auto &c = kp::services().config;
	auto it = c.find({"", "SPECIFICATION", key});
	return it == c.end() ? "" : it->second;
}

// The arguments go in without the command's own name, since showPalDentryInfoCmd counts a setting
// and its number as two.
void command(std::vector<std::string> args)
{
	kp::runConsole(showPalDentryInfoCmd, std::move(args));
}

// Brings the module to a known point before each test: the next refresh reads the configuration,
// file system 2 is present and the limits have fixed values. Tests that count calls rely on that
// position.
class PalSlowFs : public PalTest {
public:
	void SetUp() override
	{
		PalTest::SetUp();
		g_palRegNotifySpecSwitchUpf060 = 0;
		// The refresh counter is the module's own: call until a call reads the
		// configuration, then 719 more, so the next call reads it.
		spec("SPACE_PAL_SLOW_TIME_THRESHOLD", "2");
		// Differs from the configured 2, so the change shows which call did the read. One call in
		// 720 reads, so 720 attempts are enough.
		g_slowTime = 1;
		for (int i = 0; i < 720 && g_slowTime != 2; ++i)
			getPalSlowTimeThresholdConfig();
		ASSERT_EQ(g_slowTime, 2u);
		for (int i = 1; i < 720; ++i)
			getPalSlowTimeThresholdConfig();
		// The 2 used for lining up the counter must not be found by a later read in the test.
		kp::services().config.clear();
		kp::services().log.clear();
		// The tests count on these: averages above 1000 are slow, the bound is three times the
		// normal average, and a sample needs 10 requests.
		g_slowTime = 1000;
		g_slowMutiple = 3;
		g_leaseReqNum = 10;
		g_palSlowFsPresent[2] = 1;
	}

	// One sample of file system 2: come, returned, total latency.
	void sample(u32 come, u32 out, u64 total)
	{
		// Goes straight to updateSlowFs. The task does not run, so g_lastNormalAvTime keeps what
		// the test gave it.
		PAL_SLOW_FS_S &fs = g_palSlowFs[2];
		fs.comeReqNum = come;
		fs.outReqNum = out;
		fs.totalTime = total;
		updateSlowFs(&fs);
	}
};

TEST_F(PalSlowFs, ConfigurationReadOnTheFirstCallAndEvery720th)
{
	spec("SPACE_PAL_SLOW_TIME_THRESHOLD", "0");
	spec("SPACE_PAL_SLOW_TIME_MULTI", "0");
	// SetUp left the counter at a multiple of 720, so this call reads.
	getPalSlowTimeThresholdConfig();
	EXPECT_EQ(g_slowTime, 0u) << "a threshold of 0 is applied";
	EXPECT_EQ(g_slowMutiple, 3u) << "a multiplier of 0 is ignored";
	spec("SPACE_PAL_SLOW_TIME_THRESHOLD", "500");
	spec("SPACE_PAL_SLOW_TIME_MULTI", "7");
	// These 719 calls return early, so the new values are not seen until the call after them.
	for (int i = 1; i < 720; ++i)
		getPalSlowTimeThresholdConfig();
	EXPECT_EQ(g_slowTime, 0u);
	getPalSlowTimeThresholdConfig();
	EXPECT_EQ(g_slowTime, 500u);
	EXPECT_EQ(g_slowMutiple, 7u);
	spec("SPACE_PAL_SLOW_TIME_THRESHOLD", "fast");
	// 720 calls in a row contain one read wherever the counter stands.
	for (int i = 0; i < 720; ++i)
		getPalSlowTimeThresholdConfig();
	EXPECT_EQ(g_slowTime, 500u) << "text that is no number is not applied";
}

// Averages of 5000 are above the threshold of 1000, and those of 100 are below it. Both directions
// need five samples.
TEST_F(PalSlowFs, FifthSlowSampleInARowTurnsItSlow)
{
	for (int i = 0; i < 4; ++i)
		sample(20, 10, 10 * 5000);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 0) << "four slow samples stay normal";
	sample(20, 10, 10 * 5000);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 1);
	EXPECT_EQ(kp::logCount("change slowFs switch to 1"), 1);
	// Four normal samples leave the mark in place, as four slow ones did not set it.
	for (int i = 0; i < 4; ++i)
		sample(20, 10, 10 * 100);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 1);
	sample(20, 10, 10 * 100);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 0);
	EXPECT_EQ(kp::logCount("change slowFs switch to 0"), 1);
}

TEST_F(PalSlowFs, SamplesThatDoNotCountAndOnesThatBreakARun)
{
	for (int i = 0; i < 4; ++i)
		sample(20, 0, 0);  // nothing came back: slow
	sample(9, 9, 9 * 5000);  // too few requests: no sample at all
	EXPECT_EQ(kp::logCount("comeReqNum(9) is less than 10"), 1);
	EXPECT_EQ(kp::logCount("IO is not back, comeReqNum(20), outReqNum(0)"), 4);
	// The sample with 9 requests has an average of 5000. Had it been judged, it would have been
	// the fifth slow one and turned the file system slow.
	EXPECT_EQ(g_palSlowFs[2].slowCnt, 4);
	sample(20, 10, 10 * 100);  // a normal one breaks the run
	EXPECT_EQ(g_palSlowFs[2].slowCnt, 0);
	// Four more slow ones give a count of 4, not 8, because the normal sample set it back to 0.
	for (int i = 0; i < 4; ++i)
		sample(20, 10, 10 * 5000);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 0);
	EXPECT_EQ(g_palSlowFs[2].comeReqNum, 0u) << "a sample is taken and cleared";
}

TEST_F(PalSlowFs, AboveTheLastNormalLatencyToo)
{
	g_lastNormalAvTime = 8000;
	// Six samples are one more than a change needs, so isSlow staying 0 comes from the judgement
	// and not from too short a run.
	for (int i = 0; i < 6; ++i)
		sample(20, 10, 10 * 5000);
	EXPECT_EQ(g_palSlowFs[2].isSlow, 0) << "5000 is above the threshold but not the normal latency";
}

TEST_F(PalSlowFs, TaskKeepsTheNormalLatencyTimesTheMultiplier)
{
	g_palCheckSlowFsSwitch = 0;
	g_palSlowFs[2] = PAL_SLOW_FS_S{20, 10, 10 * 400, 0, 0, 0};
	updateSlowFsTask();
	// The counters are still there, so the task left the sample for later instead of dropping it.
	EXPECT_EQ(g_palSlowFs[2].comeReqNum, 20u) << "switch off: nothing";
	g_palCheckSlowFsSwitch = 1;
	g_palSlowFsPresent[3] = 1;
	// The second file system shows that the averages are pooled: 400 and 600 give 500.
	g_palSlowFs[3] = PAL_SLOW_FS_S{20, 10, 10 * 600, 0, 0, 0};
	updateSlowFsTask();
	// The bound is the average of 500 times the multiplier of 3, and the sums are cleared for the
	// next run.
	EXPECT_EQ(g_lastNormalAvTime, 500u * 3);
	EXPECT_EQ(g_normalTime, 0u);
	EXPECT_EQ(g_normalNum, 0u);
}

TEST_F(PalSlowFs, ProductThatDoesNotFitKeepsTheAverage)
{
	// One below the largest u64, which spec_item keeps as its sign for text that is no number.
	command({"setslowmul", "18446744073709551614"});
	EXPECT_EQ(g_slowMutiple, 18446744073709551614ULL);
	g_slowTime = 1000000;
	g_palSlowFs[2] = PAL_SLOW_FS_S{20, 10, 10 * 400, 0, 0, 0};
	updateSlowFsTask();
	EXPECT_EQ(g_lastNormalAvTime, 400u) << "the product would wrap to a small bound";
}

// Walks one state through a run of commands, so later expectations build on the 250 and 4 set
// earlier.
TEST_F(PalSlowFs, ConsoleSettings)
{
	// Mixed case shows that keywords are matched without regard to it.
	command({"SetSlowTime", "250"});
	EXPECT_EQ(g_slowTime, 250u);
	EXPECT_EQ(stored("SPACE_PAL_SLOW_TIME_THRESHOLD"), "250");
	// The same line is expected on the console and in the log, since REPORT writes to both.
	EXPECT_EQ(kp::consoleCount("Set Pal Slow Time to 250 success."), 1);
	EXPECT_EQ(kp::logCount("Set Pal Slow Time to 250 success."), 1);
	EXPECT_EQ(kp::consoleCount("Dentry Cache(addr="), 1) << "the cache is shown after";

	command({"setslowmul", "4"});
	EXPECT_EQ(g_slowMutiple, 4u);
	// The configuration never applies a multiplier of 0; the console refuses it.
	command({"setslowmul", "0"});
	EXPECT_EQ(g_slowMutiple, 4u);
	// The refused 0 reached neither the running value nor the configuration.
	EXPECT_EQ(stored("SPACE_PAL_SLOW_TIME_MULTI"), "4");
	EXPECT_EQ(kp::consoleCount("Set Pal Slow Time Mul to 0 failed, result(-22)."), 1);

	// The store now fails with -1, and the running threshold has to stay at 250.
	kp::services().modifyFails = true;
	command({"setslowtime", "9"});
	EXPECT_EQ(g_slowTime, 250u);
	EXPECT_EQ(kp::consoleCount("Set Pal Slow Time to 9 failed, result(-1)."), 1);
	kp::services().modifyFails = false;

	// No number can be read from the argument, so the setter is not called.
	command({"setslowtime", "x"});
	EXPECT_EQ(g_slowTime, 250u);
	command({"showslowtime"});
	EXPECT_EQ(kp::consoleCount("slow time threshold 250(ns),mul(4)."), 1);
}

TEST_F(PalSlowFs, ConsoleNotifySwitch)
{
	// The rows run in order and share the switch: the "from" value in a success line is what the
	// row before it left.
	const struct {
		const char *arg;
		u32 after;
		const char *line;
	} cases[] = {
		{"999", 0, "Set Pal Reg Notify Spec Switch error, Input value 999, Not in the specified range(1000~8000)."},
		{"8001", 0, "Input value 8001, Not in the specified range"},
		{"1000", 1000, "Set Pal Reg Notify Spec Switch from 0 to 1000 success."},
		{"8000", 8000, "Set Pal Reg Notify Spec Switch from 1000 to 8000 success."},
		{"0", 0, "Set Pal Reg Notify Spec Switch from 8000 to 0 success."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		command({c.arg});
		EXPECT_EQ(g_palRegNotifySpecSwitchUpf060, c.after);
		EXPECT_EQ(kp::consoleCount(c.line), 1);
	}
	EXPECT_EQ(stored("SPACE_REG_NOTIFY_SPEC_SWITCH"), "0");
	// Set directly, so "show" is seen to report the variable and not the stored 0.
	g_palRegNotifySpecSwitchUpf060 = 2000;
	command({"show"});
	EXPECT_EQ(kp::consoleCount("INFO: Get pal notify reg num is (2000)."), 1);
	kp::services().modifyFails = true;
	// 3000 is within the range, so the failure can come only from the store.
	command({"3000"});
	EXPECT_EQ(g_palRegNotifySpecSwitchUpf060, 2000u);
	EXPECT_EQ(kp::consoleCount("Set Pal Reg Notify Spec Switch to 3000 failed, result(-1)."), 1);
}

TEST_F(PalSlowFs, DentryCacheLines)
{
	g_palDentryCache.hitNum = 25;
	g_palDentryCache.totalNum = 100;
	// A negative status shows that the row is printed as signed.
	g_palDentryCache.taskStatus = -1;
	// Needs more than 32 bits, so a row cut to a u32 would show a different number.
	g_palDentryCache.memory = 123456789012LL;
	g_palDentryCache.nameHashMin = 1;
	g_palDentryCache.nameHashMax = 9;
	command({});
	const auto &out = kp::services().console;
	// One heading and 18 rows. With the heading at index 0, the index of a line is the number of
	// its row.
	ASSERT_EQ(out.size(), 19u);
	EXPECT_EQ(out[8], "  Hit Rate                       = 25.\n");
	EXPECT_EQ(out[4], "  Task Status                    = -1.\n");
	EXPECT_EQ(out[13], "  Memory                         = 123456789012.\n");
	EXPECT_EQ(out[17], "  Name Hash                     (Min=1,Max=9)\n");
	// hitNum is still 25, so the 0 comes from the test for an empty total, which also prevents a
	// division by 0.
	g_palDentryCache.totalNum = 0;
	command({});
	EXPECT_EQ(kp::services().console[8], "  Hit Rate                       = 0.\n");
}

TEST_F(PalSlowFs, TriggerTaskReadsTheSwitch)
{
	// Each row has one condition that stops the start while the other two would let it pass.
	const struct {
		u8 running, segregated, notifySwitch;
		const char *line;
	} stops[] = {
		{1, 0, 1, "Task is running."},
		{0, 1, 1, "Notify trigger task is segregated."},
		{0, 0, 0, "Notify switch closed."},
	};
	for (const auto &s : stops) {
		g_notifyInfo.triggerRunning = s.running;
		g_notifyInfo.segregated = s.segregated;
		g_notifyInfo.notifySwitch = s.notifySwitch;
		triggerNotifyTask();
		EXPECT_EQ(kp::logCount(s.line), 1);
	}
	// None of the three stopped starts left a context to run.
	EXPECT_EQ(kservicesRunDispatched(), 0);
	g_notifyInfo = PAL_NOTIFY_INFO_S{};
	g_notifyInfo.notifySwitch = 1;

	// The third column shows the difference between a bad value, which turns the switch off, and a
	// missing key, which keeps 3000.
	const struct {
		const char *value;
		u32 before, after;
	} reads[] = {{"999", 3000, 0}, {"8001", 3000, 0}, {"1000", 0, 1000}, {"abc", 3000, 0}, {nullptr, 3000, 3000}};
	for (const auto &r : reads) {
		// Without this the row for a missing key would find the value of the row before it.
		kp::services().config.clear();
		if (r.value != nullptr)
			spec("SPACE_REG_NOTIFY_SPEC_SWITCH", r.value);
		g_palRegNotifySpecSwitchUpf060 = r.before;
		triggerNotifyTask();
		EXPECT_EQ(g_palRegNotifySpecSwitchUpf060, r.after);
		// The mark holds from the dispatch until the steps have run, and the next row could not
		// start if it stayed set.
		EXPECT_EQ(g_notifyInfo.triggerRunning, 1);
		EXPECT_EQ(kservicesRunDispatched(), 1);
		EXPECT_EQ(g_notifyInfo.triggerRunning, 0);
	}
	EXPECT_EQ(g_palTriggerRuns, 5u);
	g_kservicesCtx.allocFailures = 1;
	triggerNotifyTask();
	EXPECT_EQ(kp::logCount("Allocating context failed."), 1);
	// The mark must stay clear after a failed allocation, or no later start would pass the first
	// check.
	EXPECT_EQ(g_notifyInfo.triggerRunning, 0);
}

// Registration of remote notify entries, with the bucket write-locked as the
// space layer hands it over. The step runs inside a test step that keeps the
// answer, since the context's data goes when the step ends it.
s32 s_answer;
u8 s_answered;
s32 s_stepResult;

// Wraps the step under test in order to copy the answer after it returns and before the context is
// ended.
s32 regStep(CONTEXT_S *ctx)
{
	s_stepResult = remoteRegNotifyEntry(ctx);
	auto *priv = static_cast<PAL_NOTIFY_REG_PRIV_S *>(getDataSafe(ctx));
	s_answer = priv->answer;
	s_answered = priv->answered;
	return s_stepResult;
}

// Adds one registration request to the slow file-system fixture. Tests change req or the bucket
// first and then call reg().
class PalRegNotify : public PalSlowFs {
public:
	void SetUp() override
	{
		PalSlowFs::SetUp();
		// In the log's terms: fs id 3, fid 44, mask 1, source controller 2 and notify id 0x51,
		// which is printed as 81.
		req = PAL_NOTIFY_REG_REQ_S{3, 44, 1, 2, 0x51, 0, 0};
	}

	void TearDown() override
	{
		// The safe form of the loop is needed because each entry is freed while the list is being
		// walked.
		for (auto &b : g_notifyInfo.hash) {
			PAL_NOTIFY_ENTRY_S *e, *n;
			list_for_each_entry_safe(e, n, &b.head, node)
			{
				list_del_init(&e->node);
				freeNotifyEntry(e);
			}
		}
		// With the listed entries freed, one still alive would be one that the step allocated and
		// lost.
		EXPECT_EQ(g_palNotifyEntriesLive, 0);
		PalSlowFs::TearDown();
	}

	// The same bucket the step picks, since reg() passes the notify id as the hash index.
	PAL_NOTIFY_BUCKET_S &bucket() { return g_notifyInfo.hash[req.notifyId % PAL_NOTIFY_BUCKETS]; }

	int entries()
	{
		int n = 0;
		PAL_NOTIFY_ENTRY_S *e;
		list_for_each_entry(e, &bucket().head, node) n++;
		return n;
	}

	// Puts an entry in req's bucket without going through the step. The id given has to belong to
	// that bucket, as 0x51 plus a multiple of PAL_NOTIFY_BUCKETS does.
	void addOther(u64 notifyId, u16 src)
	{
		PAL_NOTIFY_REG_REQ_S other = req;
		other.notifyId = notifyId;
		other.srcCtrlId = src;
		PAL_NOTIFY_ENTRY_S *e = nullptr;
		ASSERT_EQ(allocAndInitNotifyEntry(&other, &e, 1), 0);
		list_add_tail(&e->node, &bucket().head);
	}

	// One registration; the code answered to the remote controller.
	s32 reg()
	{
		static const CONTEXT_STEP_S steps[] = {{0, "REG", regStep, nullptr}};
		CONTEXT_S *ctx = allocContextAndScheduler(nullptr, sizeof(PAL_NOTIFY_REG_PRIV_S), 3, -2, PAL_MID, "t");
		EXPECT_NE(ctx, nullptr);
		auto *priv = static_cast<PAL_NOTIFY_REG_PRIV_S *>(getDataSafe(ctx));
		*priv = PAL_NOTIFY_REG_PRIV_S{&req, req.notifyId, -99, 0};
		// The step expects the bucket locked and releases it itself, so reg() has no unlock of its
		// own.
		EXPECT_EQ(asyncWriteLock(&bucket().lock), 0);
		// Cleared so that the answer of an earlier call cannot pass for this one; -99 in the data
		// likewise differs from the codes expected here.
		s_answered = 0;
		initContextSafe(ctx, steps, 1);
		executeContextWithLoc(ctx, "t", __LINE__);
		EXPECT_EQ(s_stepResult, CONTEXT_END);
		EXPECT_EQ(s_answered, 1);
		EXPECT_EQ(bucket().lock.held, 0) << "the bucket is released on every path";
		return s_answer;
	}

	PAL_NOTIFY_REG_REQ_S req{};
};

// With the switch at 0 there is no scan, so the same request gives two entries and a count of 2.
TEST_F(PalRegNotify, WithoutTheCheckEveryRegistrationAdds)
{
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(entries(), 2);
	EXPECT_EQ(atomic_read(&g_notifyInfo.fsRegNum[3]), 2);
	EXPECT_EQ(kp::logCount("Local insert notify entry(fs id 3, fid 44, mask 1, src ctrl id 2, notify id 81"), 2);
}

TEST_F(PalRegNotify, SameRegistrationExists)
{
	g_palRegNotifySpecSwitchUpf060 = 1000;
	addOther(0x51 + PAL_NOTIFY_BUCKETS, 2);  // same bucket, other id
	addOther(0x51, 5);                       // same id, other controller
	EXPECT_EQ(reg(), 0);
	// The two others differ in one half of the key each, so neither counts as the same
	// registration.
	EXPECT_EQ(entries(), 3);
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(entries(), 3) << "the second one finds the first";
	EXPECT_EQ(kp::logCount("Notify entry(fs id 3, fid 44, src ctrl id 2, notify id 81) exit."), 1);
	// Both calls reach the scan, but only the second reports an existing entry and leaves the
	// counter at 1.
	EXPECT_EQ(kp::logCount("hashIndex=81,notifyId=81,srcNid=2."), 2);
	EXPECT_EQ(atomic_read(&g_notifyInfo.fsRegNum[3]), 1);
}

TEST_F(PalRegNotify, ScanStopsAfterTheSwitchValue)
{
	g_palRegNotifySpecSwitchUpf060 = 1000;
	for (int i = 1; i <= 1000; ++i)
		addOther(0x51 + static_cast<u64>(i) * PAL_NOTIFY_BUCKETS, 2);
	// The scan passes 1000 entries, and 1000 is not above the limit, so the registration is added
	// as the 1001st.
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(entries(), 1001) << "1000 others passed: not more than the switch, added";
	// An id that is not in the bucket, so a refusal to add can come only from the limit.
	req.notifyId = 0x51 + 2000 * PAL_NOTIFY_BUCKETS;
	for (int i = 1001; i <= 1500; ++i)
		addOther(0x51 + static_cast<u64>(i) * PAL_NOTIFY_BUCKETS, 2);
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(entries(), 1501) << "more than 1000 passed: taken as there, nothing added";
	EXPECT_EQ(kp::logCount(") exit."), 1);
}

TEST_F(PalRegNotify, AbnormalSourceIsRefused)
{
	// Clears bit 2, the source controller of req.
	g_palNodeNormalMap = ~(1ULL << 2);
	EXPECT_EQ(reg(), static_cast<s32>(0x8000AEA0));
	EXPECT_EQ(kp::logCount("Src nid(2) is abnormal."), 1);
	EXPECT_EQ(entries(), 0);
}

TEST_F(PalRegNotify, EntryThatCannotBeHad)
{
	g_palAllocNotifyResult = -12;
	// The allocation's code has to reach the sender unchanged.
	EXPECT_EQ(reg(), -12);
	EXPECT_EQ(kp::logCount("Alloc and init notify entry failed(-12)."), 1);
	EXPECT_EQ(atomic_read(&g_notifyInfo.fsRegNum[3]), 0);
}

TEST_F(PalRegNotify, FailedInsertAnswersItsErrorAndReleasesTheEntry)
{
	g_palInsertNotifyResult = -17;
	EXPECT_EQ(reg(), -17);
	EXPECT_EQ(kp::logCount("Inert notify entry to remote list failed(-17)."), 1);
	EXPECT_EQ(atomic_read(&g_notifyInfo.fsRegNum[3]), 0) << "nothing was registered";
	EXPECT_EQ(g_palNotifyEntriesLive, 0) << "the entry is released";
	EXPECT_EQ(entries(), 0);
}

TEST_F(PalRegNotify, CounterOnlyForFileSystemsTheLayerHas)
{
	// Beyond the counter array. The registration still succeeds, and the sum over the counters
	// shows that none was raised.
	req.fsId = PAL_FS_IDS + 100;
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(entries(), 1);
	int total = 0;
	for (auto &n : g_notifyInfo.fsRegNum)
		total += atomic_read(&n);
	EXPECT_EQ(total, 0);
}

}  // namespace
