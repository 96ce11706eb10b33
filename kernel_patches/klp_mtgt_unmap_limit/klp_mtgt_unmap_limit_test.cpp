// The unmap limit of the SCSI target: which commands count, BUSY over the
// maximum, the count given back once per counted command and never below 0,
// the maximum from the configuration and from the console.
#include "kernel_patches/env/kp_console_testing.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/mtgt/mtgt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" {
int kp_patch_bind(void);
extern s32 g_maxUnmapNumUPF60;
// These two reach static variables of the patch, which could not be set or read from here
// otherwise.
atomic_t *mtgt_unmap_count(void);
u32 *mtgt_unmap_switch(void);
void tgtGetGlobalMaxUnmap(void);
s32 tgtSetMaxUnmapItem(s32 value);
}

namespace {

int count() { return atomic_read(mtgt_unmap_count()); }

// A command with everything the parser follows from it. The pointers lead to members of the same
// object, so a copy would still point into the original; the tests use each object in place.
struct Command {
	TGT_INITIATOR_S host{TGT_HOST_TYPE_LIMITED, 0x5000};
	TGT_CDB_S cdb{};
	TGT_CMD_S cmd{};
	TGT_DRV_CMD_S drv{};

	Command(u8 opc, u8 byte1 = 0, u32 hostType = TGT_HOST_TYPE_LIMITED)
	{
		host.hostType = hostType;
		cdb.cdb[0] = opc;
		cdb.cdb[1] = byte1;
		// Without this bit the parser refuses the command before it looks at the limit.
		cmd.flag = 1u << TGT_FLAG_FRONT;
		cmd.cdb = &cdb;
		cmd.initiator = &host;
		drv.tgtCmd = &cmd;
		// The parser test expects this address to come out as LUN 5.
		drv.lunAddr = 0x4005;
		// A different value in each byte, so a short or shifted copy of the key would show.
		for (u8 i = 0; i < 16; ++i)
			drv.key[i] = i;
	}
	bool counted() const { return cmd.flag & (1u << TGT_FLAG_UNMAP_LIMIT); }
};

class MtgtUnmapLimit : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		mtgt_standin_init();
		// The patch's own variables outlive a test, so they are put back by hand.
		g_maxUnmapNumUPF60 = -1;
		atomic_set(mtgt_unmap_count(), 0);
		*mtgt_unmap_switch() = 0;
	}

	void console(std::vector<std::string> words) { kp::runConsole(tgtDgShowTgtIO, std::move(words)); }
};

TEST_F(MtgtUnmapLimit, OnlyUnmapsOfHostType7AreCounted)
{
	// 0xF7 has every bit but 0x08 set, and WRITE(16) carries 0x08 although it is no WRITE SAME, so
	// neither the byte nor the opcode alone can make a row pass.
	struct Case {
		const char *what;
		u8 opc, byte1;
		u32 hostType;
		bool counted;
	} cases[] = {
		{"UNMAP", TGT_OPC_UNMAP, 0, 7, true},
		{"WRITE SAME(16) with UNMAP", TGT_OPC_WRITE_SAME16, 0x08, 7, true},
		{"WRITE SAME(16) without UNMAP", TGT_OPC_WRITE_SAME16, 0xF7, 7, false},
		{"UNMAP of a host of type 6", TGT_OPC_UNMAP, 0, 6, false},
		{"WRITE(16)", 0x8A, 0x08, 7, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Clears the call records and the count for the next row. It also resets the maximum to
		// -1, so the limit has to be set after it.
		SetUp();
		// Far above the single command of a row, so counted commands are posted too.
		g_maxUnmapNumUPF60 = 100;
		Command cmd(c.opc, c.byte1, c.hostType);
		tgtParseTargetCmd(&cmd.drv);
		EXPECT_EQ(cmd.counted(), c.counted);
		EXPECT_EQ(count(), c.counted ? 1 : 0);
		EXPECT_EQ(g_mtgtCalls.posted, 1u);
		TGT_ProcessFinished(&cmd.cmd);
		EXPECT_EQ(count(), 0);
	}
}

// SetUp leaves the maximum at -1, so even an UNMAP from a limited host is neither marked nor
// counted.
TEST_F(MtgtUnmapLimit, WithoutALimitNothingIsCounted)
{
	Command cmd(TGT_OPC_UNMAP);
	tgtParseTargetCmd(&cmd.drv);
	EXPECT_FALSE(cmd.counted());
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(g_mtgtCalls.posted, 1u);
}

TEST_F(MtgtUnmapLimit, MaximumZeroAnswersEveryCountedCommandBusy)
{
	g_maxUnmapNumUPF60 = 0;
	Command cmd(TGT_OPC_UNMAP);
	// Nonzero values, so the test can see the parser clear them for the BUSY answer.
	cmd.cmd.senseKey = 3;
	cmd.cmd.asc = 0x1100;
	cmd.cmd.residual = 9;
	tgtParseTargetCmd(&cmd.drv);
	EXPECT_EQ(cmd.cmd.scsiStatus, TGT_SCSI_STATUS_BUSY);
	EXPECT_EQ(cmd.cmd.senseKey, 0);
	EXPECT_EQ(cmd.cmd.asc, 0);
	EXPECT_EQ(cmd.cmd.residual, 0u);
	EXPECT_EQ(g_mtgtCalls.frontRsp, 1u);
	EXPECT_EQ(g_mtgtCalls.posted, 0u);
	EXPECT_EQ(count(), 1) << "raised until the command finishes";
	EXPECT_EQ(kp::logCount("g_curentUnMapNum:1 bigger than g_maxUnmapNumUPF60:0"), 1);
	// A refused command goes through the same finish path as one that was carried out: its count
	// is given back and each release step runs once.
	TGT_ProcessFinished(&cmd.cmd);
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(g_mtgtCalls.releaseBack, 1u);
	EXPECT_EQ(g_mtgtCalls.releaseMiddle, 1u);
	EXPECT_EQ(g_mtgtCalls.decService, 1u);
}

TEST_F(MtgtUnmapLimit, TheCommandOverTheMaximumIsBusyTheOthersPass)
{
	g_maxUnmapNumUPF60 = 2;
	Command a(TGT_OPC_UNMAP), b(TGT_OPC_UNMAP), c(TGT_OPC_UNMAP);
	for (Command *x : {&a, &b, &c})
		tgtParseTargetCmd(&x->drv);
	// The count goes to 1, 2 and 3; 2 is not above the maximum of 2, so only the third command is
	// refused.
	EXPECT_EQ(g_mtgtCalls.posted, 2u);
	EXPECT_EQ(c.cmd.scsiStatus, TGT_SCSI_STATUS_BUSY);
	EXPECT_EQ(count(), 3);
	// Finishing the refused command gives back its own share; the other two are still in work.
	TGT_ProcessFinished(&c.cmd);
	EXPECT_EQ(count(), 2);
}

TEST_F(MtgtUnmapLimit, TheCountNeverGoesBelowZero)
{
	// Counted commands in work when the console clears the count: their
	// finishing gives nothing back.
	g_maxUnmapNumUPF60 = 10;
	Command a(TGT_OPC_UNMAP), b(TGT_OPC_UNMAP);
	tgtParseTargetCmd(&a.drv);
	tgtParseTargetCmd(&b.drv);
	// 9000 is above 8192, so the limit is switched off and the count of 2 is cleared, while both
	// commands keep their marks.
	console({"tgt", "show", "io", "set", "maxunmap", "9000"});
	EXPECT_EQ(count(), 0);
	TGT_ProcessFinished(&a.cmd);
	TGT_ProcessFinished(&b.cmd);
	EXPECT_EQ(count(), 0);
}

TEST_F(MtgtUnmapLimit, CommandsFinishingTogetherNeverTakeTheCountBelowZero)
{
	// Rounds of a count of 1 and two counted commands finishing at once (one
	// of them was in work when the count was cleared): a test of the count and
	// a decrement as two steps lets both decrement.
	constexpr int kRounds = 20000;
	g_maxUnmapNumUPF60 = 10;
	Command a(TGT_OPC_UNMAP), b(TGT_OPC_UNMAP);
	// The mark is set directly, without parsing. Finishing does not clear it, so the same two
	// commands can serve in every round.
	a.cmd.flag = b.cmd.flag = 1u << TGT_FLAG_UNMAP_LIMIT;
	// The round starts at -1, which holds both threads back until the main thread has prepared
	// round 0.
	std::atomic<int> done{0}, round{-1};
	std::atomic<int> below{0};
	auto finisher = [&](Command *c) {
		for (int r = 0; r < kRounds; ++r) {
			while (round.load() < r)
				std::this_thread::yield();
			TGT_ProcessFinished(&c->cmd);
			done.fetch_add(1);
		}
	};
	std::thread ta(finisher, &a), tb(finisher, &b);
	for (int r = 0; r < kRounds; ++r) {
		// Set before the round is released, so both finishers meet a count of 1.
		atomic_set(mtgt_unmap_count(), 1);
		round.store(r);
		// Two finishes per round: after round r the total is 2 * (r + 1). Only then are both
		// threads done with the count, and it can be read and set again.
		while (done.load() < 2 * (r + 1))
			std::this_thread::yield();
		if (count() < 0)
			below.fetch_add(1);
	}
	ta.join();
	tb.join();
	// Rounds that went below 0 are tallied and checked once here, instead of reporting a failure
	// for each round.
	EXPECT_EQ(below.load(), 0);
}

TEST_F(MtgtUnmapLimit, TheConsoleRangeChecksTheWholeNumber)
{
	struct Case {
		const char *value;
		s32 maximum;
		bool outOfRange;
	} cases[] = {
		{"0", 0, false},
		{"8192", 8192, false},
		{"8193", -1, true},
		{"9000", -1, true},
		{"4294967297", -1, true},  // its low 32 bits are 1
		{"4294967296", -1, true},  // and 0 here
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		SetUp();
		// Stands for four commands in work: a maximum in range leaves them counted, one out of
		// range clears them.
		atomic_set(mtgt_unmap_count(), 4);
		console({"tgt", "show", "io", "set", "maxunmap", c.value});
		EXPECT_EQ(g_maxUnmapNumUPF60, c.maximum);
		const auto key = std::make_tuple(std::string(), std::string("SPECIFICATION"), std::string("globalTGTMaxUnmap"));
		EXPECT_EQ(kp::services().config[key], std::to_string(c.maximum));
		EXPECT_EQ(count(), c.outOfRange ? 0 : 4);
		EXPECT_EQ(kp::consoleCount("is out of 0~8192, MaxUnmap will be set to -1"), c.outOfRange ? 1 : 0);
		// The refused number must be printed whole, so 4294967297 may not show up as 1.
		EXPECT_EQ(kp::consoleCount(std::string("MaxUnmap:(") + c.value + ") is out"), c.outOfRange ? 1 : 0);
		EXPECT_EQ(kp::consoleCount("The number of system MaxUnmap io:(" + std::to_string(c.maximum) + ")"), 1);
		EXPECT_EQ(kp::consoleCount("Current not back io"), 1);
	}
}

TEST_F(MtgtUnmapLimit, TheConsoleShowsAndRefuses)
{
	atomic_set(&g_stTGTNotBackIOCount, 7);
	console({"tgt", "show", "io"});
	// Two heading lines, one line for each of the 12 phases and the two not-back counters.
	EXPECT_EQ(kp::services().console.size(), 2u + 12u + 2u);
	// The number is padded to 32 columns, so the phase name starts in the same column on each
	// line.
	EXPECT_EQ(kp::services().console[2], std::string("0                               receive\n"));
	EXPECT_EQ(kp::consoleCount("Current not back io      : 7 "), 1);

	g_maxUnmapNumUPF60 = 3;
	console({"tgt", "show", "io", "maxunmap"});
	EXPECT_EQ(kp::consoleCount("The the current number of unmap io:(0), MaxUnmap:(3)"), 1);

	// In turn: a number with a sign, a wrong verb, an unknown option and too few words.
	for (auto words : std::vector<std::vector<std::string>>{
		     {"tgt", "show", "io", "set", "maxunmap", "-1"},
		     {"tgt", "show", "io", "put", "maxunmap", "5"},
		     {"tgt", "show", "io", "other"},
		     {"tgt", "show"},
	     }) {
		console(words);
		// Expecting exactly 1 each time relies on the console text starting afresh with each
		// command, whereas the help calls below add up to 4.
		EXPECT_EQ(kp::consoleCount("Input is illegal."), 1);
	}
	EXPECT_EQ(g_mtgtCalls.help, 4u);
	EXPECT_EQ(g_maxUnmapNumUPF60, 3);
}

TEST_F(MtgtUnmapLimit, TheTimerLoadsTheMaximumOnceAndReArmsOnTheObjectsEntry)
{
	kp::services().config[{"", "SPECIFICATION", "globalTGTMaxUnmap"}] = "64";
	tgtWarningChkFunc(nullptr);
	EXPECT_EQ(g_maxUnmapNumUPF60, 64);
	EXPECT_EQ(kp::logCount("Set max unmap num(64)"), 1);
	EXPECT_EQ(g_mtgtCalls.sessionChecks, 1u);
	EXPECT_EQ(g_mtgtCalls.alarmChecks, 1u);
	EXPECT_EQ(gTgtWarningChkTimer.periodMs, 210000u);
	EXPECT_EQ(gTgtWarningChkTimer.armed, 1u);
	EXPECT_EQ(gTgtWarningChkTimer.handler, &tgtWarningChkFunc);

	// Changed after the first run, so a second load would show up as 8.
	kp::services().config[{"", "SPECIFICATION", "globalTGTMaxUnmap"}] = "8";
	tgtWarningChkFunc(nullptr);
	EXPECT_EQ(g_maxUnmapNumUPF60, 64) << "loaded only on the first run";
}

// Says "restricted" only for the arguments the timer is meant to pass; with others the checks
// would run and the test would fail.
s32 restricted(s32 kind, u32 mid, const char *)
{
	return kind == -5 && mid == TGT_MID;
}

TEST_F(MtgtUnmapLimit, ARestrictedTimerSkipsTheChecksAndAMissingItemKeepsNoLimit)
{
	// Set in advance, so the timer function has no need to look the query up by name.
	g_tgtRestrictQuery = restricted;
	tgtWarningChkFunc(nullptr);
	EXPECT_EQ(g_mtgtCalls.sessionChecks, 0u);
	EXPECT_EQ(kp::logCount("warning chk timer has been restricted."), 1);
	EXPECT_EQ(kp::logCount("Get globalTGTMaxUnmap info from product ini failed."), 1);
	EXPECT_EQ(g_maxUnmapNumUPF60, -1);
	// The restriction skips the checks only; the timer is armed again all the same.
	EXPECT_EQ(gTgtWarningChkTimer.armed, 1u);
}

TEST_F(MtgtUnmapLimit, ParsingPassesTheCommandOnOrRefusesWhatIsWrong)
{
	Command cmd(0x28);
	cmd.cmd.flag |= 1u << TGT_FLAG_BIT9;
	tgtParseTargetCmd(&cmd.drv);
	// The flag bit changes status and state, yet the command is still traced, posted and keyed, as
	// the calls below show.
	EXPECT_EQ(cmd.cmd.scsiStatus, 0x22);
	EXPECT_EQ(cmd.cmd.state, 6);
	EXPECT_EQ(cmd.cmd.hostLunId, 5u);
	EXPECT_EQ(cmd.cmd.key[15], 15);
	EXPECT_EQ(cmd.cmd.flag & (1u << TGT_FLAG_FRONT), 0u);
	EXPECT_EQ(g_mtgtCalls.traceBegun + g_mtgtCalls.posted + g_mtgtCalls.keyed, 3u);

	// Parsed again: no longer in front.
	tgtParseTargetCmd(&cmd.drv);
	EXPECT_EQ(cmd.cmd.scsiStatus, TGT_SCSI_STATUS_BUSY);
	EXPECT_EQ(kp::logCount("is not in front."), 1);
	EXPECT_EQ(kp::logCount("TgtCmd should not be in back ."), 1);
	// Still 1 from the first parse: the second one stopped at the cleared front bit.
	EXPECT_EQ(g_mtgtCalls.posted, 1u);

	tgtParseTargetCmd(nullptr);
	EXPECT_EQ(g_mtgtCalls.errorEvents, 1u);
	EXPECT_EQ(g_mtgtCalls.lastErrorCode, 0xF0000501u);
	// A driver command without a target command, which takes the second of the parser's two null
	// checks.
	TGT_DRV_CMD_S empty{};
	tgtParseTargetCmd(&empty);
	EXPECT_EQ(kp::logCount("Input param tgtCmd is NULL."), 1);
	EXPECT_EQ(kp::logCount("TgtCmd is NULL."), 1);
}

TEST_F(MtgtUnmapLimit, StoringTheMaximumReportsAFailedModify)
{
	// Only the second storing step fails. The error is returned, yet the first step has already
	// stored "12" and it stays.
	kp::services().modifyFails = true;
	EXPECT_NE(tgtSetMaxUnmapItem(12), 0);
	const auto key = std::make_tuple(std::string(), std::string("SPECIFICATION"), std::string("globalTGTMaxUnmap"));
	EXPECT_EQ(kp::services().config[key], "12");
}

}  // namespace
