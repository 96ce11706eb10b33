// The unmap flow control of lun: its configuration (file, console, defaults),
// admission, delay and time-out of unmap requests, the slow-status tick, new
// LUN requests and thin-LUN facts.
#include "kernel_patches/env/kp_console_testing.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/lun/lun.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
// These symbols have C linkage, so they are declared inside the extern "C" block; without it the
// linker would look for mangled C++ names.
int kp_patch_bind(void);
extern u8 g_lunGlobalUnmapSwitch;
extern u8 g_hasSetUnmapCtrlFlag;
s32 devlunGetUnmapConfigItem(const char *key, void *out, const char *type);
s32 devlunSetUnmapConfigItem(const char *key, u32 value);
void devlunUpdateUnmapConfig(u32 cycleMilliSec);
}

namespace {

// Returns a reference to the global itself, so a test that assigns through it changes the very
// state the code under test reads.
LUN_UNMAP_IO_TASK_CTRL_S &ctrl() { return g_lunUnmapIoTaskCtrl; }

// Puts an item where devlunGetUnmapConfigItem finds it, replacing an earlier value of the same
// key. Nothing is loaded until a slow-status tick runs with g_hasSetUnmapCtrlFlag at 1.
void devlun(const char *key, const char *value)
{
	kp::services().config[{"", "DEVLUN", key}] = value;
}

// Reads back what devlunSetUnmapConfigItem or the console wrote, under the same key triple that
// devlun() uses. A missing item gives an empty string, so the tests can check that nothing was
// written.
std::string stored(const char *key)
{
	auto &c = kp::services().config;
	auto it = c.find({"", "DEVLUN", key});
	return it == c.end() ? "" : it->second;
}

// The cycle of the unmap timer, or 0 when it was never armed.
u32 timerCycle()
{
	// The timer is looked up by the current ctrl().timerId on each call, so a re-arm under a
	// changed id is still found.
	auto &t = kp::services().iodTimers;
	auto it = t.find({200u, static_cast<u32>(ctrl().timerId)});
	return it == t.end() ? 0 : it->second.cycleMs;
}

u32 s_bugs;
// Counts the report and returns, so the failing call goes on to its error return and the test can
// check both.
s32 bugHandler(const char *, u32, u32, u32, const char *, u32)
{
	s_bugs++;
	return 0;
}

// Fixture that gives each test fresh services, LUNs and globals. The code under test keeps its
// state in globals such as g_lunUnmapIoTaskCtrl and g_lunCtrls, so a test must not rely on what an
// earlier one left there.
class LunUnmap : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		kservicesCtxReset();
		lun_standin_init();
		// The patch must be bound before a test calls into it; a failed ASSERT in SetUp makes
		// gtest skip the test body.
		ASSERT_EQ(kp_patch_bind(), 0);
		g_lunGlobalUnmapSwitch = 1;
		// A value of 1 means the configuration is still to be loaded. The next slow-status tick
		// loads it and clears the flag, so a test that wants another load has to raise it again.
		g_hasSetUnmapCtrlFlag = 1;
		g_volsUtilQosIntf.sysBugHandle = nullptr;
		registerIntfMethod("SysCtrlIntf", "sysBugHandle", reinterpret_cast<void *>(bugHandler));
		s_bugs = 0;
	}

	// Runs after each test, so a path that returns with a lock still held fails the test even when
	// its own checks passed.
	void TearDown() override { EXPECT_EQ(kp_user_locks_held(), 0); }

	// The flow control on, with the built-in settings.
	void flowControlOn()
	{
		// The tick has to come first: loading the defaults sets isSwitchOn to 0, so the opposite
		// order would leave the flow control off. It also fills in the levels 70 and 30, the
		// delays 100, 50 and 10 ms and the 150 ms limit that the request tests count on.
		devlunSlowStatusTimerProc(nullptr);
		ctrl().isSwitchOn = 1;
	}

	// An unmap request of LUN 1 whose current step completes it.
	LUN_REQ_S *unmapReq(u8 oneAtATime = 0)
	{
		// Each request is allocated on its own because wait lists and callers keep its address;
		// stored by value, requests would move when the vector grows. The fixture owns them until
		// the test ends.
		reqs.push_back(std::make_unique<LUN_REQ_S>());
		LUN_REQ_S *r = reqs.back().get();
		*r = LUN_REQ_S{};
		r->base.objId = 1;
		// Both nodes must point to themselves before use. The zeroed request has null links, which
		// list_del_init would follow.
		INIT_LIST_HEAD(&r->base.node);
		INIT_LIST_HEAD(&r->priv.unmapNode);
		// Without this mark isEnterUnmapIoHandle returns false and leaves the request to its
		// caller.
		r->priv.unmapMark = 1;
		r->ioFlag[3] = oneAtATime ? LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME : 0;
		r->stepCtx.steps = g_lunUnmapTestSteps;
		r->stepCtx.index = 1;
		return r;
	}

	LUN_UNMAP_PART_S &lun1() { return g_lunCtrls[1].unmap; }

	std::vector<std::unique_ptr<LUN_REQ_S>> reqs;
};

// ---- Configuration ----

TEST_F(LunUnmap, FirstTickWithoutConfigurationAppliesTheDefaults)
{
	// Set to 1 beforehand, so the 0 expected below can only come from the load.
	ctrl().isSwitchOn = 1;
	devlunSlowStatusTimerProc(nullptr);
	EXPECT_EQ(g_hasSetUnmapCtrlFlag, 0);
	EXPECT_EQ(ctrl().highWaterLevel, 70u);
	EXPECT_EQ(ctrl().lowWaterLevel, 30u);
	EXPECT_EQ(ctrl().delayTimeForHigh, 100u);
	EXPECT_EQ(ctrl().delayTimeForLow, 50u);
	EXPECT_EQ(ctrl().delayTimeForLessLow, 10u);
	EXPECT_EQ(ctrl().maxDelayTime, 150u);
	EXPECT_EQ(ctrl().timeout, 2500u);
	// hostIoPeriod is not among the defaults. It is held in jiffies, and 250 of them make one
	// second here, which is why the console shows this value as 1.
	EXPECT_EQ(ctrl().hostIoPeriod, 250u) << "left as it was";
	EXPECT_EQ(ctrl().isSwitchOn, 0);
	EXPECT_EQ(timerCycle(), 100u);
	EXPECT_EQ(kp::logCount("init patch and set unmap ctrl config success!"), 1);
	// The first tick has cleared g_hasSetUnmapCtrlFlag, so an item added now is not read.
	devlun("delayTimeForHigh", "7");
	devlunSlowStatusTimerProc(nullptr);
	EXPECT_EQ(ctrl().delayTimeForHigh, 100u) << "loaded once only";
}

TEST_F(LunUnmap, LoadFromTheFile)
{
	const struct {
		const char *key, *value;
	} items[] = {{"delayTimeForHigh", "300"}, {"globalUnmapSwitch", "0"}, {"delayTimeForLow", "40"},
		     {"delayTimeForLessLow", "0x5"}, {"maxDelayTime", "900"}, {"hostIoPeriod", "500"},
		     {"highWaterLevel", "80"}, {"lowWaterLevel", "20"}, {"timeout", "1000"},
		     {"isSwitchOn", "1"}, {"cycleMilliSec", "250"}};
	for (const auto &i : items)
		devlun(i.key, i.value);
	devlunSlowStatusTimerProc(nullptr);
	EXPECT_EQ(ctrl().delayTimeForHigh, 300u);
	EXPECT_EQ(g_lunGlobalUnmapSwitch, 0);
	EXPECT_EQ(ctrl().delayTimeForLow, 40u);
	// The file holds "0x5", so hexadecimal values are accepted beside decimal ones.
	EXPECT_EQ(ctrl().delayTimeForLessLow, 5u);
	EXPECT_EQ(ctrl().maxDelayTime, 900u);
	// The file's value is taken as jiffies without conversion, unlike the console, where the same
	// setting is given in seconds.
	EXPECT_EQ(ctrl().hostIoPeriod, 500u);
	EXPECT_EQ(ctrl().highWaterLevel, 80u);
	EXPECT_EQ(ctrl().lowWaterLevel, 20u);
	EXPECT_EQ(ctrl().timeout, 1000u);
	EXPECT_EQ(ctrl().isSwitchOn, 1);
	EXPECT_EQ(timerCycle(), 250u);
	EXPECT_EQ(kp::logCount("Get unmap config from extend.ini"), 1);
}

// One round of the timer test. An armed value of 0 means that no timer may exist afterwards, which
// is also what timerCycle() returns in that case.
struct CycleCase {
	const char *what;
	const char *cycle;  // nullptr: no item
	u32 armed;
};

TEST_F(LunUnmap, TimerReArmedOnlyWithAPeriodOf1To10000)
{
	const CycleCase cases[] = {
		{"no cycle in the file: no period of 0", nullptr, 0},
		{"0", "0", 0},
		{"above 10000", "10001", 0},
		{"1", "1", 1},
		{"10000", "10000", 10000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A cycle item, timer or log line from the previous round would spoil this one: the checks
		// want exactly one message or none, and no timer at all in the refused cases.
		kp::services().config.clear();
		kp::services().iodTimers.clear();
		kp::services().log.clear();
		// One item is enough for the load to go by the file. With no items at all the defaults
		// would arm the timer at 100 ms, and the nullptr case could not expect 0.
		devlun("delayTimeForHigh", "100");
		if (c.cycle != nullptr)
			devlun("cycleMilliSec", c.cycle);
		g_hasSetUnmapCtrlFlag = 1;
		devlunSlowStatusTimerProc(nullptr);
		EXPECT_EQ(timerCycle(), c.armed);
		EXPECT_EQ(kp::logCount("is out of [1, 10000], not changed."), c.armed == 0 ? 1 : 0);
	}
}

TEST_F(LunUnmap, MaxDelayFromTheFileIsBounded)
{
	const struct {
		const char *value;
		// The value expected after the load: the file's own when it lies in [1, 5000], otherwise
		// the 150 set before. 70000 cut to 16 bits would be 4464 and pass, so that case shows the
		// range check sees the full number.
		u32 kept;
	} cases[] = {{"70000", 150}, {"0", 150}, {"5001", 150}, {"5000", 5000}, {"1", 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// Restored each round, because an accepted value such as 5000 would otherwise become the
		// one that a later refusal keeps.
		ctrl().maxDelayTime = 150;
		devlun("delayTimeForHigh", "100");
		devlun("maxDelayTime", c.value);
		g_hasSetUnmapCtrlFlag = 1;
		devlunSlowStatusTimerProc(nullptr);
		EXPECT_EQ(ctrl().maxDelayTime, c.kept);
	}
	EXPECT_EQ(kp::logCount("maxDelayTime 70000 from extend.ini is out of [1, 5000], keep 150."), 1);
}

TEST_F(LunUnmap, ItemsByType)
{
	devlun("a", "7");
	devlun("b", "0");
	devlun("big", "4294967295");
	devlun("text", "x");
	// Starts at 9 so that both Bool results must be written by the call: 7 is stored as 1, and 0
	// as 0.
	u8 b = 9;
	u32 i = 0;
	u16 s = 0;
	u64 l = 0;
	// The type name decides how the value is stored, and out is a void pointer, so the compiler
	// cannot catch a mismatch. Each call pairs the name with a variable of fitting width: u8 for
	// Bool, u32 for Int, u16 for Short, u64 for Long.
	EXPECT_EQ(devlunGetUnmapConfigItem("a", &b, "Bool"), 0);
	EXPECT_EQ(b, 1);
	EXPECT_EQ(devlunGetUnmapConfigItem("b", &b, "Bool"), 0);
	EXPECT_EQ(b, 0);
	EXPECT_EQ(devlunGetUnmapConfigItem("a", &i, "Int"), 0);
	EXPECT_EQ(i, 7u);
	EXPECT_EQ(devlunGetUnmapConfigItem("a", &s, "Short"), 0);
	EXPECT_EQ(s, 7);
	EXPECT_EQ(devlunGetUnmapConfigItem("a", &l, "Long"), 0);
	EXPECT_EQ(l, 7u);
	EXPECT_EQ(devlunGetUnmapConfigItem("big", &l, "Long"), -1) << "Long items hold 32-bit values";
	EXPECT_EQ(devlunGetUnmapConfigItem("text", &i, "Int"), -1);
	EXPECT_EQ(devlunGetUnmapConfigItem("none", &i, "Int"), -1);
}

TEST_F(LunUnmap, WritingItems)
{
	// The result is 0 although nothing is stored, so a caller cannot tell this case from a real
	// write by the return value.
	EXPECT_EQ(devlunSetUnmapConfigItem("timeout", 4294967295u), 0);
	EXPECT_EQ(stored("timeout"), "") << "all ones: nothing written";
	EXPECT_EQ(devlunSetUnmapConfigItem("timeout", 77), 0);
	EXPECT_EQ(stored("timeout"), "77");
	EXPECT_EQ(kp::logCount("Set item timeout value 77 ret 0."), 1);
	kp::services().modifyFails = true;
	EXPECT_EQ(devlunSetUnmapConfigItem("timeout", 78), -1);
	EXPECT_EQ(kp::logCount("Set item timeout value 78 ret -1."), 1);
}

void console(std::vector<std::string> args)
{
	kp::runConsole(showunmapctrlinfo, std::move(args));
}

// Puts the two command words in front of the parameters. The eleven values of kValid thus make 13
// arguments, the count needed to set; the two words alone show the settings.
std::vector<std::string> setArgs(std::vector<std::string> params)
{
	std::vector<std::string> a = {"devlun", "showunmapctrlinfo"};
	a.insert(a.end(), params.begin(), params.end());
	return a;
}

// The order is fixed by the command: the high, low and less-low delays, maxDelayTime, hostIoPeriod
// in seconds, highWaterLevel, lowWaterLevel, timeout, cycleMilliSec, isSwitchOn and the global
// unmap switch. The index in the table of bad values counts along this list.
const std::vector<std::string> kValid = {"100", "50", "10", "150", "3600", "70", "30", "2500", "100", "1", "0"};

TEST_F(LunUnmap, ConsoleSetsAndStores)
{
	console(setArgs(kValid));
	EXPECT_EQ(ctrl().hostIoPeriod, 900000u) << "3600 s in jiffies";
	EXPECT_EQ(ctrl().maxDelayTime, 150u);
	EXPECT_EQ(ctrl().isSwitchOn, 1);
	EXPECT_EQ(g_lunGlobalUnmapSwitch, 0);
	EXPECT_EQ(timerCycle(), 100u);
	EXPECT_EQ(kp::consoleCount("  Set unmap ctrl info: delayTimeForHigh(100 ms) delayTimeForLow(50 ms) "
				   "delayTimeForLessLow(10 ms) maxDelayTime(150 ms) hostIoPeriod(3600 s) highWaterLevel(70) "
				   "lowWaterLevel(30) timeout(2500) cycleMilliSec(100) unmaptSwitch(1) unmapSupportSwitch(0)."),
		  1);
	// Stored in jiffies (3600 * 250), since the load takes the number as it is. Storing 3600 would
	// come back as 14.4 seconds.
	EXPECT_EQ(stored("hostIoPeriod"), "900000");
	EXPECT_EQ(stored("cycleMilliSec"), "100");
	EXPECT_EQ(stored("globalUnmapSwitch"), "0");
	console({"devlun", "showunmapctrlinfo"});
	EXPECT_EQ(kp::consoleCount("  hostIoPeriod (s)         :  3600      "), 1) << "shown again in seconds";
	EXPECT_EQ(kp::consoleCount("  isSupportUnmap           :  False"), 1);
	EXPECT_EQ(kp::consoleCount("  isSwitchOn               :  True"), 1);
}

TEST_F(LunUnmap, ConsoleRefusesWrongInput)
{
	// Named after the whole argument count, command words included: one short of the 13 needed,
	// while the other is one over.
	auto twelve = setArgs(kValid);
	twelve.pop_back();
	auto fourteen = setArgs(kValid);
	fourteen.push_back("1");
	for (const auto &args : {twelve, fourteen}) {
		console(args);
		EXPECT_EQ(kp::consoleCount("  Input is illegal."), 1);
		EXPECT_EQ(kp::consoleCount("  cycleMilliSec       : [1, 10000], uint: ms"), 1);
	}
	const struct {
		// Position in kValid of the single parameter replaced; the other ten stay valid, so the
		// refusal must come from this one. At 5 the high level becomes 30, equal to the low one,
		// which shows that equality is refused too.
		size_t at;
		const char *value;
		const char *line;
	} bad[] = {
		{0, "0", "delayTimeForHigh is error"},
		{3, "5001", " Param maxDelayTime is error.[1, 5000], uint: ms"},
		{4, "0", " Param hostIoPeriod is error.[1, 3600], uint: s"},
		{5, "30", "highWaterLevel must bigger than lowWaterLevel"},
		{7, "2501", " Param timeout_duration is error.[1, 2500], uint: jiffes"},
		{8, "0", " Param cycleMilliSec is error.[1, 10000], uint: ms"},
		{9, "2", " Param unmapSwtich is error. 0: Off;1: On"},
		{10, "x", " Param unmapSupportSwtich is error. 0: Off;1: On"},
	};
	for (const auto &b : bad) {
		SCOPED_TRACE(b.line);
		auto params = kValid;
		params[b.at] = b.value;
		console(setArgs(params));
		EXPECT_EQ(kp::consoleCount(b.line), 1);
		// Still the 0 from the reset, as no tick has run here, while kValid would set 150. Even an
		// error in the last parameter leaves the earlier ones unapplied, so all are checked before
		// the first is stored.
		EXPECT_EQ(ctrl().maxDelayTime, 0u) << "nothing changes";
		EXPECT_EQ(stored("timeout"), "");
	}
}

TEST_F(LunUnmap, ShowLines)
{
	flowControlOn();
	atomic64_set(&ctrl().enqueueNum, 12);
	g_lunUnmapRatio = 9;
	console({"devlun", "showunmapctrlinfo"});
	const auto &out = kp::services().console;
	// Fatal on purpose: the fixed indexes below would read past the end of a shorter output.
	ASSERT_EQ(out.size(), 29u);
	EXPECT_EQ(out[0], "\n");
	EXPECT_EQ(out[1], "Unmap Time Ctrl Info\n");
	EXPECT_EQ(out[2], "  timerId                  :  7         \n");
	EXPECT_EQ(out[3], "  highWaterLevel           :  70        \n");
	EXPECT_EQ(out[9], "  hostIoPeriod (s)         :  1         \n");
	EXPECT_EQ(out[15], "Unmap Io Count Info\n");
	EXPECT_EQ(out[16], "  enqueueNum             :  12        \n");
	EXPECT_EQ(out[26], "Unmap Global Info\n");
	EXPECT_EQ(out[27], "  unmapRatio             :  9         \n");
	EXPECT_EQ(out[28], "\n");
}

// ---- Unmap requests ----

TEST_F(LunUnmap, NotTakenWithoutMarkOrSwitch)
{
	LUN_REQ_S *r = unmapReq();
	// False means the request was not taken and remains with the caller; true means it was queued,
	// delayed, sent or completed here.
	EXPECT_FALSE(isEnterUnmapIoHandle(&r->base)) << "flow control off";
	flowControlOn();
	r->priv.unmapMark = 0;
	EXPECT_FALSE(isEnterUnmapIoHandle(&r->base));
	EXPECT_EQ(atomic64_read(&ctrl().enqueueNum), 0);
}

TEST_F(LunUnmap, VmwareUnmapMeetingAnotherIsBouncedBusy)
{
	flowControlOn();
	lun1().unmapBusy = 1;
	LUN_REQ_S *r = unmapReq(1);
	// Still true although the request is bounced: it has already been completed with the busy
	// result, so the caller must not process it further.
	EXPECT_TRUE(isEnterUnmapIoHandle(&r->base));
	EXPECT_EQ(g_lunUnmapCompleted, 1u);
	EXPECT_EQ(g_lunUnmapCompletedResult, 0x03000010);
	EXPECT_EQ(kp::logCount("there has unmap still processing, unmap IO back with busy!"), 1);

	lun1().unmapBusy = 0;
	LUN_REQ_S *queued = unmapReq();
	// Linked by hand, which bypasses the enqueue counter. That is why enqueueNum is only 1 at the
	// end, for the plain request; the two bounced ones are not counted either.
	list_add_tail(&queued->priv.unmapNode, &lun1().unmapWaitList);
	EXPECT_TRUE(isEnterUnmapIoHandle(&unmapReq(1)->base));
	EXPECT_EQ(g_lunUnmapCompleted, 2u) << "a queued one counts too";

	LUN_REQ_S *plain = unmapReq(0);
	EXPECT_TRUE(isEnterUnmapIoHandle(&plain->base));
	EXPECT_EQ(g_lunUnmapCompleted, 2u) << "without the mark it queues";
	EXPECT_EQ(atomic64_read(&ctrl().enqueueNum), 1);
	list_del_init(&queued->priv.unmapNode);
}

TEST_F(LunUnmap, OneAtATimeAndDelayedByLevel)
{
	flowControlOn();
	// Level 50 selects delayTimeForLow, 50 ms per round.
	lun1().level.level = 50;  // between low (30) and high (70)
	LUN_REQ_S *a = unmapReq();
	jiffies = 1234;
	EXPECT_TRUE(isEnterUnmapIoHandle(&a->base));
	EXPECT_EQ(lun1().unmapBusy, 1);
	EXPECT_EQ(a->priv.enqueueTime, 1234u);
	EXPECT_EQ(atomic64_read(&ctrl().dequeueNumNormal), 1);
	ASSERT_EQ(kp::services().queued.size(), 1u);
	EXPECT_EQ(kp::services().queued[0].queue, "delay");
	EXPECT_EQ(kp::services().queued[0].delayMs, 50u);
	// While delayed, the request carries the unmap ops so that it returns to this flow control;
	// once sent it has the ordinary write ops back.
	EXPECT_EQ(a->base.ops, &g_lunUnmapReqOps);
	EXPECT_EQ(ctrl().delayTimeForLowNum, 1u);

	LUN_REQ_S *b = unmapReq();
	EXPECT_TRUE(isEnterUnmapIoHandle(&b->base));
	EXPECT_EQ(kp::services().queued.size(), 1u) << "one at a time: the second waits";
	EXPECT_FALSE(list_empty(&lun1().unmapWaitList));

	// The delayed one comes back until its total reaches the most.
	sendUnmapIo2Process(&a->base);
	// With the first delay this makes 50 + 50 + 50 = 150 ms, equal to maxDelayTime. The total is
	// checked at the start of a call, so the request is queued once more here and leaves only on
	// the next call.
	sendUnmapIo2Process(&a->base);
	EXPECT_EQ(a->priv.delayMs, 150u);
	EXPECT_EQ(g_lunUnmapSent, 0u);
	sendUnmapIo2Process(&a->base);
	EXPECT_EQ(g_lunUnmapSent, 1u);
	EXPECT_EQ(ctrl().maxDelayTimeNum, 1u);
	EXPECT_EQ(a->base.ops, &g_lunWriteReqOps);
	EXPECT_EQ(a->stepCtx.count, 1u);
	EXPECT_EQ(kp::logCount("1:req delay for (150)ms"), 1);

	// The LUN module clears the busy byte when that unmap finishes.
	lun1().unmapBusy = 0;
	// Dequeuing takes the waiting request off the list but does not send it; the result has to be
	// handed to sendUnmapIo2Process, as the entry path does for a LUN that is free.
	sendUnmapIo2Process(dequeueUnmapIo(&g_lunCtrls[1]));
	EXPECT_EQ(atomic64_read(&ctrl().dequeueNumNormal), 2);
	EXPECT_TRUE(list_empty(&lun1().unmapWaitList));
}

TEST_F(LunUnmap, BelowTheLowLevelDelayedOnceThenSent)
{
	flowControlOn();
	lun1().level.level = 10;
	LUN_REQ_S *r = unmapReq();
	sendUnmapIo2Process(&r->base);
	EXPECT_EQ(kp::services().queued.back().delayMs, 10u);
	EXPECT_EQ(ctrl().delayTimeForLessLowNum, 1u);
	sendUnmapIo2Process(&r->base);
	EXPECT_EQ(g_lunUnmapSent, 1u) << "sent at the next check";
	// Goes up although the total is only 10 of 150 ms, so this counter is not limited to requests
	// that used up maxDelayTime.
	EXPECT_EQ(ctrl().maxDelayTimeNum, 1u);
}

TEST_F(LunUnmap, ZeroDelaySendsAtOnceWithoutCounting)
{
	flowControlOn();
	ctrl().delayTimeForHigh = 0;
	lun1().level.level = 90;
	sendUnmapIo2Process(&unmapReq()->base);
	EXPECT_EQ(g_lunUnmapSent, 1u);
	EXPECT_EQ(ctrl().maxDelayTimeNum, 0u);
	// The level's counter rises when its delay is chosen, even if that delay is 0, while
	// maxDelayTimeNum stays untouched.
	EXPECT_EQ(ctrl().delayTimeForHighNum, 1u);
	EXPECT_TRUE(kp::services().queued.empty());
}

TEST_F(LunUnmap, HungOrAbnormalLunSendsAtOnce)
{
	flowControlOn();
	// Level 90 would normally cost 100 ms per round, so being sent at once must come from the
	// LUN's state. hung is cleared before the second request to let status alone decide there.
	lun1().level.level = 90;
	lun1().hung = 1;
	sendUnmapIo2Process(&unmapReq()->base);
	lun1().hung = 0;
	lun1().status = 2;
	sendUnmapIo2Process(&unmapReq()->base);
	EXPECT_EQ(g_lunUnmapSent, 2u);
	EXPECT_EQ(ctrl().maxDelayTimeNum, 2u);
}

TEST_F(LunUnmap, DelayTotalStopsAtItsTop)
{
	flowControlOn();
	// Written directly, past the 5000 that the file and console allow, to reach the top of the
	// 16-bit total. 65000 + 1000 is 66000, which would wrap to 464 and keep the request going
	// round; held at 65535 it meets the limit.
	ctrl().maxDelayTime = 65535;
	ctrl().delayTimeForHigh = 1000;
	lun1().level.level = 90;
	LUN_REQ_S *r = unmapReq();
	r->priv.delayMs = 65000;
	sendUnmapIo2Process(&r->base);
	EXPECT_EQ(r->priv.delayMs, 65535) << "not wrapped to 464";
	sendUnmapIo2Process(&r->base);
	EXPECT_EQ(g_lunUnmapSent, 1u) << "the total reaches the most and the request goes";
}

TEST_F(LunUnmap, TimerBouncesRequestsThatWaitedTooLong)
{
	flowControlOn();
	ctrl().timeout = 100;
	LUN_REQ_S *old = unmapReq();
	LUN_REQ_S *fresh = unmapReq();
	old->priv.enqueueTime = 1000;
	fresh->priv.enqueueTime = 1100;
	old->base.lba = 64;
	old->base.len = 8;
	// Linked by hand, because isEnterUnmapIoHandle would stamp enqueueTime with the current
	// jiffies and start the first request at once on this free LUN.
	list_add_tail(&old->priv.unmapNode, &lun1().unmapWaitList);
	list_add_tail(&fresh->priv.unmapNode, &lun1().unmapWaitList);
	// The old request has now waited 150 jiffies, over the limit of 100, and the fresh one 50.
	jiffies = 1150;
	devlunUnmapIoTimerProc(nullptr);
	EXPECT_EQ(g_lunUnmapCompleted, 1u);
	EXPECT_EQ(g_lunUnmapCompletedResult, 0x03000010);
	EXPECT_EQ(atomic64_read(&ctrl().dequeueNumTimeout), 1);
	EXPECT_EQ(ctrl().isRunning, 0);
	EXPECT_EQ(kp::logCount("Unmap req is time out, lun id 1, lba 64, len 8, time(100 jiffes-150 jiffes)."), 1);
	EXPECT_FALSE(list_empty(&lun1().unmapWaitList)) << "the fresh one stays";

	ctrl().isSwitchOn = 0;
	// The fresh request has waited 3900 jiffies by now, so only the switch keeps it from being
	// bounced.
	jiffies = 5000;
	devlunUnmapIoTimerProc(nullptr);
	EXPECT_EQ(g_lunUnmapCompleted, 1u) << "switch off: the timer does nothing";
	// Takes the request off the global LUN's list before the fixture frees its memory.
	list_del_init(&fresh->priv.unmapNode);
}

TEST_F(LunUnmap, SlowStatusLatencies)
{
	const struct {
		const char *what;
		u64 latencies[2];
		// The average is taken over LUNs 0 and 2 alone: (1000 + 3000) / 2 = 2000. The timeout is
		// ten times that but at least 5000000, so 20000 is raised to the floor while 2000000 gives
		// 20000000. With no latencies the average is 0 and the floor remains.
		u64 average, timeout;
	} cases[] = {
		{"small latencies keep the floor", {1000, 3000}, 2000, 5000000},
		{"ten times the average", {1000000, 3000000}, 2000000, 20000000},
		{"a product that would not fit keeps the average", {~0ULL / 2, ~0ULL / 2}, ~0ULL / 2, ~0ULL / 2},
		{"no normal LUN", {0, 0}, 0, 5000000},
	};
	devlunSlowStatusTimerProc(nullptr);  // the configuration's first load
	g_lunSlowStatusCheckSwitch = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_lunCtrls[0].unmap.latency = c.latencies[0];
		g_lunCtrls[2].unmap.latency = c.latencies[1];
		g_lunCtrls[2].unmap.status = c.latencies[1] != 0 ? 1 : 2;
		devlunSlowStatusTimerProc(nullptr);
		EXPECT_EQ(g_lunSlowStatusTimerMgr.normalAvgLatency, c.average);
		EXPECT_EQ(g_lunSlowStatusTimerMgr.timeoutAvgLatency, c.timeout);
		EXPECT_EQ(g_lunSlowStatusTimerMgr.running, 0);
	}
}

TEST_F(LunUnmap, ExtendedTypeFlags)
{
	const struct {
		u8 type, switchOn;
		// Each type bit adds its own flag: 0x01 and 0x02 go to flags[1], 0x04 and 0x08 to
		// flags[2]. With the switch on, 0x08 also brings the 0x02 of type 0x04, hence 0x06.
		u8 flag1, flag2;
	} cases[] = {{0x01, 0, 0x04, 0}, {0x02, 0, 0x40, 0}, {0x04, 0, 0, 0x02},
		     {0x08, 0, 0, 0x04}, {0x08, 1, 0, 0x06}, {0x0F, 0, 0x44, 0x06}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		ctrl().isSwitchOn = c.switchOn;
		// Zeroed for each round, so no bit can be left over from the case before.
		u8 flags[4] = {};
		setFlagByScsiIoExtendType(c.type, flags);
		EXPECT_EQ(flags[1], c.flag1);
		EXPECT_EQ(flags[2], c.flag2);
	}
}

// ---- New LUN requests ----

GENIO_S genIo(u32 lunId, u32 opcode)
{
	// Fields not set here are zero, so a test switches on just the flags it is about.
	GENIO_S io{};
	io.lunId = lunId;
	io.opcode = opcode;
	io.lba = 8;
	io.len = 16;
	return io;
}

TEST_F(LunUnmap, NewRequestFromVmwareWithTheSwitchOn)
{
	ctrl().isSwitchOn = 1;
	GENIO_S io = genIo(1, 0x42);
	io.flag2 = 7;
	io.flag4 = 1;
	io.flags = 0x55;
	lun1().reqU64 = 0x99;
	REQ_S *req = genLunScsiIo(&io);
	ASSERT_NE(req, nullptr);
	// The cast works because the REQ_S is the base at the start of the LUN_REQ_S.
	LUN_REQ_S *r = reinterpret_cast<LUN_REQ_S *>(req);
	EXPECT_EQ(r->ioFlag[0], 1);
	EXPECT_EQ(r->ioFlag[3] & LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME, LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME);
	EXPECT_EQ(r->priv.unmapMark, 1);
	EXPECT_EQ(r->marker[0], 0xFF);
	EXPECT_EQ(r->marker[1], 0xAB);
	EXPECT_EQ(r->lunU64, 0x99u);
	// With flag1 at 0 the flags word arrives here; with flag1 at 1, as in the next test, it is
	// found in ioTypeU32.
	EXPECT_EQ(r->priv.genIoU32, 0x55u);
	EXPECT_EQ(req->ops, &g_devLunReqOps);
	EXPECT_EQ(req->lba, 8u);
	EXPECT_EQ(kp::logCount("set flag successfully for req from vmware"), 1);
	// The request belongs to the caller, and this one call must release it completely, as the live
	// count of 0 confirms.
	freeReq(req, "test", 0);
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(LunUnmap, NewRequestTypesAndWrites)
{
	GENIO_S io = genIo(1, 4);
	io.flag1 = 1;
	io.flags = 3;
	io.flag2 = 7;  // the switch is off: no one-at-a-time mark
	lun1().leadingFlag = 1;
	g_lunSlowStatusCheckSwitch = 1;
	// One below the cap: the first request raises it to 50 and the second must leave it there.
	lun1().slowIoCount = 49;
	jiffies = 777;
	REQ_S *req = genLunScsiIo(&io);
	ASSERT_NE(req, nullptr);
	LUN_REQ_S *r = reinterpret_cast<LUN_REQ_S *>(req);
	EXPECT_EQ(r->ioFlag[0], 5);
	EXPECT_EQ(r->priv.ioTypeU32, 3u);
	EXPECT_EQ(r->ioFlag[3], 0);
	EXPECT_EQ(lun1().hostWriteCount, 1u);
	EXPECT_EQ(lun1().lastHostWrite, 777u);
	EXPECT_EQ(lun1().slowIoCount, 50u);
	EXPECT_EQ(req->rssFlag & 0x100, 0x100u) << "a write goes to the new allocation";
	freeReq(req, "test", 0);

	io.flag1 = 4;
	// The opcode is still 4, as in the counted write before, so the unchanged hostWriteCount is
	// due to the changed flags.
	io.flag4 = 1;  // an unmap write: no host write counted
	req = genLunScsiIo(&io);
	r = reinterpret_cast<LUN_REQ_S *>(req);
	EXPECT_EQ(r->ioFlag[3], LUN_UNMAP_IO_FLAG_TYPE4);
	EXPECT_EQ(lun1().hostWriteCount, 1u);
	EXPECT_EQ(lun1().slowIoCount, 50u) << "at most 50";
	freeReq(req, "test", 0);
	EXPECT_EQ(kp::services().reqsLive, 0);
}

TEST_F(LunUnmap, NoRequest)
{
	GENIO_S unused = genIo(3, 1);
	g_lunCtrls[3].unmap.used = 0;
	EXPECT_EQ(genLunScsiIo(&unused), nullptr);
	EXPECT_EQ(kp::logCount("Invalid LUN ID(3), max LUN ID(3)."), 1);
	GENIO_S forbidden = genIo(1, 0x5C0A8000u);
	EXPECT_EQ(genLunScsiIo(&forbidden), nullptr);
	EXPECT_EQ(kp::logCount("Opcode error(0x5c0a8000), can not be(0x5c0a8000), LUN ID(1)."), 1);
	GENIO_S ok = genIo(1, 1);
	kp::services().allocFailures = 1;
	EXPECT_EQ(genLunScsiIo(&ok), nullptr);
	EXPECT_EQ(kp::logCount("Allocate req for scsi failed, LUN id(1), opcode(1), LBA(8), len(16)."), 1);
	EXPECT_EQ(genLunScsiIo(nullptr), nullptr);
	EXPECT_EQ(kp::logCount("Vols bug handle: NULL != lunGenIo."), 1);
	// Only the null argument goes to the bug handler; the unused LUN, the forbidden opcode and the
	// failed allocation are just logged.
	EXPECT_EQ(s_bugs, 1u);
}

// ---- Thin LUNs ----

TEST_F(LunUnmap, ThinLunAllowsUnmapOnlyWithTheGlobalSwitch)
{
	const struct {
		u8 allocType, kind, globalSwitch;
		// Thin depends on allocType alone. Unmap is allowed only if the LUN is thin, its kind is 1
		// or 2 and the global switch is on.
		bool thin, allow;
	} cases[] = {{1, 1, 1, true, true}, {1, 2, 1, true, true}, {1, 3, 1, true, false},
		     {1, 1, 0, true, false}, {0, 1, 1, false, false}};
	for (const auto &c : cases) {
		lun1().allocType = c.allocType;
		lun1().kind = c.kind;
		g_lunGlobalUnmapSwitch = c.globalSwitch;
		bool thin = false, allow = false;
		u32 chunk = 0;
		u64 size = 0;
		EXPECT_EQ(getThinLunInfo(1, &thin, &allow, &chunk, &size), 0);
		EXPECT_EQ(thin, c.thin);
		EXPECT_EQ(allow, c.allow);
		EXPECT_EQ(chunk, 64u);
		EXPECT_EQ(size, 1ULL << 30) << "the smaller of capacity and data capacity";
	}
	// The last case left allocType at 0, which would make the LUN not thin.
	lun1().allocType = 1;
	lun1().extDevice = 1;
	bool thin, allow;
	u32 chunk;
	u64 size;
	EXPECT_EQ(getThinLunInfo(1, &thin, &allow, &chunk, &size), 0);
	// For an external device the chunk size comes from the grain size instead of the 64 seen
	// above, and the reported size is 2 GiB instead of 1 GiB.
	EXPECT_EQ(chunk, 2 * g_thinLunGrainSize);
	EXPECT_EQ(size, 2ULL << 30);
}

TEST_F(LunUnmap, ThinLunFailuresReleaseTheLock)
{
	bool thin, allow;
	u32 chunk;
	u64 size;
	const struct {
		const char *what;
		s32 info, cap;
		bool noInfoOp, noCapOp;
		const char *line;
	} cases[] = {
		{"information fails", -1, 0, false, false, "Query volume(parent id 1) information failed."},
		{"capacity fails", 0, -1, false, false, "Query volume(parent id 1) capacity failed."},
		{"no information method", 0, 0, true, false, "Vols bug handle: NULL != lunCtrl->ops->queryObjInfo."},
		{"no capacity method", 0, 0, false, true, "Vols bug handle: NULL != lunCtrl->ops->queryDataObjCapacity."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Restores the methods and results each round; a method set to null in one case would
		// otherwise fail the next for the wrong reason.
		lun_unmap_standin_init();
		g_lunVolInfoResult = c.info;
		g_lunVolCapResult = c.cap;
		if (c.noInfoOp)
			g_lunVolOps.queryObjInfo = nullptr;
		if (c.noCapOp)
			g_lunVolOps.queryDataObjCapacity = nullptr;
		EXPECT_EQ(getThinLunInfo(1, &thin, &allow, &chunk, &size), -1);
		// A lock left taken would hang the next call: stop here instead.
		ASSERT_EQ(kp_user_locks_held(), 0);
		EXPECT_EQ(kp::logCount(c.line), 1);
	}
	// The two missing methods each reach the bug handler, while the two failed queries are only
	// logged.
	EXPECT_EQ(s_bugs, 2u);
	// The capacity method is still null from the last round, yet the message differs: the output
	// pointers are checked before that method is needed.
	EXPECT_EQ(getThinLunInfo(1, nullptr, &allow, &chunk, &size), -1);
	EXPECT_EQ(kp::logCount("Get thin LUN info error, LUN ID(1)."), 1);
	EXPECT_EQ(getThinLunInfo(9, &thin, &allow, &chunk, &size), -1);
	EXPECT_EQ(kp::logCount("Get THIN LUN(ID 9) information failed because the parameter of LUN is illegal."), 1);
}

}  // namespace
