// The quota delete guard: deletes refused while a query runs on the file
// system (ids the space layer does not have count as no query), both switches
// refreshed by the delete task, and the switch keywords of the console.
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
void checkPatchSwitch(int argc, char **argv, int *notMatched);

// klp_pal_async_del's exports, as this module imports them; that module's own
// test covers them.
u64 g_adelOptiCfgCnt;
// Holds whatever the setter below was last given, so the keyword test can read the delete switch
// directly instead of through the console.
static u8 s_adelSwitch;
u8 getAdelOptiSwitch(void) { return s_adelSwitch; }
void setAdelOptiSwitch(u8 on) { s_adelSwitch = on; }
// Only counts its calls and leaves the switch alone, which lets the delete task test check that
// each run refreshed it once.
void updateAdelOptiCfg(void) { g_adelOptiCfgCnt++; }
}

namespace {

// The result and the request have static storage because remove() passes them from a lambda that
// captures nothing.
PAL_QUOTA_RESULT_S s_result;
PAL_QUOTA_DEL_REQ_S s_req;

class PalQuotaDel : public PalTest {
public:
	void SetUp() override
	{
		PalTest::SetUp();
		s_adelSwitch = 0;
		g_adelOptiCfgCnt = 0;
		// -99 is a code no case expects, so a delete that never writes its result shows up as a
		// failure.
		s_result = PAL_QUOTA_RESULT_S{-99};
		parent = kp::ParentContext{};
		s_req = PAL_QUOTA_DEL_REQ_S{&obj, nullptr};
	}

	// Deletes the quota of the ID text under a parent context.
	s32 remove(const char *quotaId)
	{
		s_req.quotaId = quotaId;
		s_result.code = -99;
		// The code is read as soon as run() returns, so the delete's own steps must have finished
		// by then for a success to be seen.
		parent.run([](CONTEXT_S *ctx) { deletePalQuota(&s_req, &s_result, ctx); });
		return s_result.code;
	}

	// Only the address matters: it shows that the private data took inner from the request's
	// object.
	int inner = 0;
	PAL_QUOTA_OBJ_S obj{&inner};
	kp::ParentContext parent;
};

constexpr s32 kRefused = static_cast<s32>(0x8000AE96);

struct GuardCase {
	const char *what;
	u8 quotaSwitch;
	u32 maxFsIds;
	u32 queryOn;  // index of queryQuotaArray set
	const char *quotaId;
	bool refused;
};

TEST_F(PalQuotaDel, RefusedOnlyWhileAQueryRunsOnTheFileSystem)
{
	// The ID text is "file system.qtree". 65541 is 0x10005, whose low 16 bits are 5, so entry 5
	// refuses it. ID 10 with a maximum of 8 has its entry set and still proceeds, because the
	// bound is checked before the array is read. 64 with a maximum of 64 is the first index that
	// fails that bound.
	const GuardCase cases[] = {
		{"switch off: proceeds while a query runs", 0, 64, 5, "5.7", false},
		{"switch on, query on the file system", 1, 64, 5, "5.7", true},
		{"switch on, query on another file system", 1, 64, 6, "5.7", false},
		{"the low 16 bits name the file system", 1, 64, 5, "65541.7", true},
		{"low bits 65535 are never refused", 1, 64, 63, "65535.7", false},
		{"an id the space layer does not have: no query", 1, 8, 10, "10.7", false},
		{"the first id past the array: no query", 1, 64, 63, "64.7", false},
		{"far past the array: no query", 1, 64, 63, "4000.7", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kp::services().log.clear();
		g_QuotaOptiSwitch = c.quotaSwitch;
		g_palMaxFsIdNumber = c.maxFsIds;
		memset(queryQuotaArray, 0, sizeof(queryQuotaArray));
		queryQuotaArray[c.queryOn] = 1;
		g_palQuotaDeleted = 0;
		// Cleared for each case so that a count of 1 below means this one delete resumed its
		// parent exactly once, whether it was refused or ran its steps.
		parent.resumed = 0;
		s32 code = remove(c.quotaId);
		EXPECT_EQ(code, c.refused ? kRefused : 0);
		EXPECT_EQ(g_palQuotaDeleted, c.refused ? 0u : 1u);
		EXPECT_EQ(parent.resumed, 1);
		EXPECT_EQ(kp::logCount("Do not delete quota when querying quotas."), c.refused ? 1 : 0);
	}
}

TEST_F(PalQuotaDel, RefusalNamesTheLow16BitsOfTheId)
{
	g_QuotaOptiSwitch = 1;
	queryQuotaArray[5] = 1;
	remove("65541.7");
	// The line prints the masked id, 65541 & 0xFFFF = 5, which is also the array index that caused
	// the refusal.
	EXPECT_EQ(kp::logCount("Do not delete quota when querying quotas. fsId(5) qtreeId(7)"), 1);
}

struct ErrorCase {
	const char *what;
	const char *quotaId;
	int allocFailures;
	s32 code;
	const char *line;
};

TEST_F(PalQuotaDel, ErrorsAnswerTheParent)
{
	// The second case expects the parser's own code, since deletePalQuota hands a parse failure on
	// unchanged instead of turning it into the refusal code.
	const ErrorCase cases[] = {
		{"no ID text", nullptr, 0, kRefused, "Delete quota req is NULL."},
		{"ID text that does not parse", "5-7", 0, static_cast<s32>(0x8000AE97), "Quota ID string is invalid."},
		{"no context", "5.7", 1, static_cast<s32>(0x8000AE8C), "Alloc context failed."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kp::services().log.clear();
		parent.resumed = 0;
		s_req.quotaId = c.quotaId;
		const int failures = c.allocFailures;
		parent.run([failures](CONTEXT_S *ctx) {
			// Set inside the run, when the parent context already exists, so the failure falls on
			// the child context that deletePalQuota allocates.
			g_kservicesCtx.allocFailures = failures;
			deletePalQuota(&s_req, &s_result, ctx);
		});
		// The code is not reset between cases, but neighbouring cases expect different codes, so a
		// stale one would still fail.
		EXPECT_EQ(s_result.code, c.code);
		EXPECT_EQ(parent.resumed, 1);
		EXPECT_EQ(kp::logCount(c.line), 1);
		EXPECT_EQ(g_palQuotaDeleted, 0u);
	}
}

PAL_QUOTA_DEL_PRIV_S s_seen;
// Copies the private data out while its context is alive, then lets the remaining steps run so
// that the delete ends normally.
s32 capturePriv(CONTEXT_S *ctx)
{
	s_seen = *static_cast<PAL_QUOTA_DEL_PRIV_S *>(getDataSafe(ctx));
	return CONTEXT_GO_ON;
}

TEST_F(PalQuotaDel, ContextCarriesTheParsedRequest)
{
	// The step table is shared by the other tests, so the first step is put back right after the
	// delete.
	CONTEXT_STEP_S saved = deleteQuotaSteps[0];
	deleteQuotaSteps[0].action = capturePriv;
	remove("12.34");
	deleteQuotaSteps[0] = saved;
	EXPECT_EQ(s_seen.req, &s_req);
	EXPECT_EQ(s_seen.result, &s_result);
	EXPECT_STREQ(s_seen.quotaId, "12.34");
	EXPECT_EQ(s_seen.obj, &obj);
	EXPECT_EQ(s_seen.inner, &inner);
	EXPECT_EQ(s_seen.fsId, 12u);
	EXPECT_EQ(s_seen.qtreeId, 34u);
	// 57867 and 4 are the values deletePalQuota sets before parsing; this ID text leaves them as
	// they were.
	EXPECT_EQ(s_seen.first, 57867u);
	EXPECT_EQ(s_seen.second, 4u);
}

TEST_F(PalQuotaDel, QuotaLinesFollowTheirPrintClass)
{
	g_QuotaOptiSwitch = 1;
	queryQuotaArray[5] = 1;
	g_palFlowPrint[PAL_PRINT_QUOTA].level = 1;
	remove("5.7");
	EXPECT_EQ(kp::logCount("Do not delete quota"), 0);
	// Level 2 lets the error line through and the limit of 1 allows one line, so the second
	// refusal is silent.
	g_palFlowPrint[PAL_PRINT_QUOTA] = PAL_PRINT_CTRL_S{2, 1};
	remove("5.7");
	remove("5.7");
	EXPECT_EQ(kp::logCount("Do not delete quota"), 1);
}

TEST_F(PalQuotaDel, DeleteTaskRefreshesBothSwitches)
{
	// State 1 and a file count above zero are both needed, or the run returns before it dispatches
	// anything.
	g_adelInfo.state = 1;
	g_adelInfo.totalFileCount = 2;
	asyncDelTaskNew();
	// The first run is dispatched but has not executed, so the task is still marked running. This
	// call refreshes both switches, which happens before that check, and starts nothing.
	asyncDelTaskNew();
	EXPECT_EQ(g_adelOptiCfgCnt, 2u);
	EXPECT_EQ(g_palQuotaCfgUpdates, 2u);
	EXPECT_EQ(kservicesRunDispatched(), 1);
	EXPECT_EQ(g_palAsyncDelRuns, 1u);
}

struct KeywordCase {
	const char *word;
	u8 adel, quota;     // switches after
	const char *print;  // console line, or nullptr
};

// Takes the word by value because the command needs a writable char pointer. Returns 0 for a known
// keyword, as checkPatchSwitch writes the flag only when nothing matches.
int runSwitch(std::string word)
{
	char *argv[] = {word.data()};
	int notMatched = 0;
	checkPatchSwitch(1, argv, &notMatched);
	return notMatched;
}

TEST_F(PalQuotaDel, SwitchKeywordsWithoutCase)
{
	// The rows build on each other: the switches are not reset between them, so the second row
	// expects the delete switch still on from the first. Reordering rows changes the expected
	// values.
	const KeywordCase cases[] = {
		{"adelopti_switch_on", 1, 0, nullptr},
		{"QUOTAOPTI_SWITCH_ON", 1, 1, nullptr},
		{"show_adelopti_switch", 1, 1, "Adel optimization switch : on."},
		{"Show_QuotaOpti_Switch", 1, 1, "Quota optimization switch : on."},
		{"adelopti_switch_off", 0, 1, nullptr},
		{"quotaopti_switch_off", 0, 0, nullptr},
		{"show_quotaopti_switch", 0, 0, "Quota optimization switch : off."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.word);
		kp::services().console.clear();
		EXPECT_EQ(runSwitch(c.word), 0);
		EXPECT_EQ(s_adelSwitch, c.adel);
		EXPECT_EQ(g_QuotaOptiSwitch, c.quota);
		if (c.print != nullptr) {
			EXPECT_EQ(kp::consoleCount(c.print), 1);
		}
	}
	// A keyword's beginning is not enough: the comparison covers up to 32 characters and stops at
	// the end of either string, so the missing "_on" counts as a difference. "9" must stay
	// unmatched to be taken as a file system id.
	EXPECT_EQ(runSwitch("quotaopti_switch"), 1);
	EXPECT_EQ(runSwitch("9"), 1);
}

void command(std::vector<std::string> args)
{
	kp::runConsole(showRelTaskInformationCmd, std::move(args));
}

TEST_F(PalQuotaDel, ConsoleShowsSwitchesOrTheTask)
{
	g_palRescueTaskPresent = 1;
	g_palRescueTask.fsId = 9;
	command({"show_quotaopti_switch"});
	EXPECT_EQ(kp::services().console, std::vector<std::string>{"Quota optimization switch : off.\n"})
		<< "a keyword shows no task";
	command({"9"});
	EXPECT_EQ(kp::consoleCount("Fs ID            : 9"), 1);
	// Two arguments fail the count check before any keyword is looked up. The next command passes
	// that check and fails on not being a number; its count is 1 again because each command starts
	// with an empty console.
	command({"show_quotaopti", "9"});
	EXPECT_EQ(kp::consoleCount("ERROR: Input parameter is wrong. --pal rescue showtaskinfo <fsid>"), 1);
	command({"quota"});
	EXPECT_EQ(kp::consoleCount("ERROR: Input parameter is wrong. --pal rescue showtaskinfo <fsid>"), 1);
}

}  // namespace
