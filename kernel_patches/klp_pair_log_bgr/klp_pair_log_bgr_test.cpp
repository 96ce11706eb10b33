// The earlier pair patch: its retry deadline ignores the switch and the
// configured time-out, its tick reads only the switch, and it shares the vnode
// bitmap (with missing methods failing) with the later patch.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pair/pair.h"

#include <gtest/gtest.h>

extern "C" {
int kp_patch_bind(void);
extern u8 g_VcInterrptFlag;
extern s32 g_ReadCstCount;
}

namespace {

// Far enough from zero that subtracting 5000 or 7000 ms from a deadline near it cannot go below
// zero.
constexpr u64 kStart = 500000;

// The fixture builds one busy slave write out of a LUN, a source request and a pair request that
// point at each other. Tests change the user time and source deadline, then move the clock through
// retryAt to find the millisecond at which the decision flips.
class PairLogBgr : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		pair_standin_init();
		// The method tables start out empty, so a test decides which methods exist by registering
		// them.
		g_RepLunObjIntf = {};
		g_RepfsSysIntf = {};
		g_VcInterrptFlag = 0;
		g_ReadCstCount = 0;
		g_stopBkgrdLog = 0;
		lun = {};
		src = {};
		req = {};
		req.opcode = PAIR_OPC_WRITE_SLAVE;
		req.srcReq = &src;
		req.lun = &lun;
		req.retry.start = kStart;
		req.retry.hpcCnt = 1;
	}

	bool retryAt(u64 now)
	{
		kp::services().ms = now;
		// The transfer starts at the same moment as the decision, so no time counts as spent and
		// the deadline alone decides.
		req.retry.transStart = now;
		// A give-up leaves its mark in the request, so it is cleared before each decision.
		req.retry.stopMark = 0;
		PAIR_RSP_S rsp{PAIR_RESULT_BUSY};
		return pairWriteSlaveRetry(&req, &rsp);
	}

	PAIR_LUN_S lun{};
	PAIR_SRC_REQ_S src{};
	PAIR_REQ_S req{};
};

struct DeadlineCase {
	const char *what;
	bool vc;
	u32 userTime;
	u64 srcDeadline;
	u64 deadline;  // the first millisecond that gives up
};

TEST_F(PairLogBgr, RetryDeadlineFromTheUserTimeAlone)
{
	// At 10000 ms the user side is 10000 - 7000 = 3000 and the source side 95000, so the smaller
	// is 3000 after the start. At 40000 ms they are 33000 and 95000, and the larger wins.
	const DeadlineCase cases[] = {
		{"9999 ms", false, 9999, kStart + 100000, kStart + 9999},
		{"10000 ms, user side", false, 10000, kStart + 100000, kStart + 3000},
		{"30 s, switch on: the smaller, start + 23000", true, 30000, kStart + 100000, kStart + 23000},
		{"30 s, switch on: the smaller, source side", true, 30000, kStart + 20000, kStart + 15000},
		{"40 s: the larger, source side", false, 40000, kStart + 100000, kStart + 95000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		g_VcInterrptFlag = c.vc;
		lun.userTime = c.userTime;
		src.deadline = c.srcDeadline;
		// One millisecond apart, the two calls pin the deadline exactly: a retry just before it
		// and none at it.
		EXPECT_TRUE(retryAt(c.deadline - 1));
		EXPECT_FALSE(retryAt(c.deadline));
		EXPECT_EQ(req.retry.stopMark, PAIR_STOP_GIVE_UP);
	}
	// No deadline line, unlike the later patch.
	EXPECT_EQ(kp::logCount("usertime("), 0);
}

TEST_F(PairLogBgr, TickReadsOnlyTheSwitch)
{
	kp::services().config[{"/startup_disk/conf/conf_local/task_ctrl.ini", "TASK_LIST", "TASK_VC_DISCONNECT_FLAG"}] = "1";
	// The time-out is configured too, so the missing log line below shows that it was not read
	// rather than not found.
	kp::services().config[{"", "PERFORMANCE_DEFAULT", "PairDwTimeout"}] = "40000";
	procLogBackground();
	EXPECT_EQ(g_VcInterrptFlag, 1);
	EXPECT_EQ(kp::logCount("VC_CFG: change disconnect flag from (0) to (1)."), 1);
	EXPECT_EQ(kp::logCount("get pair double write timeout"), 0);
	EXPECT_EQ(g_ReadCstCount, 1);
}

TEST_F(PairLogBgr, VnodeBitmapWithoutMethodsFails)
{
	u8 bitmap[VNODE_BITMAP_BITS / 8] = {};
	u32 ids[] = {4};
	// Both methods are needed: the call fails with neither registered, and still fails with only
	// the first.
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), -1);
	registerIntfMethod("FS_INTF", "isInnerFsExist", reinterpret_cast<void *>(+[](u32) { return false; }));
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), -1);
	registerIntfMethod("LunObjIntf", "getLunVNode", reinterpret_cast<void *>(+[](u32 id, u16 *v) { *v = static_cast<u16>(id); return 0; }));
	EXPECT_EQ(getVnodeBitMap(ids, 1, bitmap), 0);
	// The registered method returns the LUN id as the vnode, so id 4 sets bit 4 of the first byte.
	EXPECT_EQ(bitmap[0], 1 << 4);
}

}  // namespace
