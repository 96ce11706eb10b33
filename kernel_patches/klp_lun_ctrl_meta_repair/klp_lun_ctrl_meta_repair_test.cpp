// The metadata-repair start step: one lookup per LUN, the method that lookup
// returned is the one called, a missing method completes the LUN with 0.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/lun_ctrl/lun_ctrl.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
int kp_patch_bind(void);
}

namespace {

struct Started {
	u32 lunId;
	LUN_META_REPAIR_CB cb;
};
std::vector<Started> g_started;

// The repair method: records the LUN, completes it with 0 at once.
s32 repairMethod(u32 lunId, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb)
{
	g_started.push_back({lunId, cb});
	cb(task, 0);
	return 0;
}

// Another task's lookup rewrites the shared slot while this one runs (the
// repair service deregistered in between): the slot goes empty after the
// first LUN's lookup.
s32 repairMethodThatClearsSlot(u32 lunId, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb)
{
	g_poolMrSvcLunCtrlOp = nullptr;
	return repairMethod(lunId, task, cb);
}

class LunCtrlMetaRepair : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		g_started.clear();
		g_poolMrSvcLunCtrlOp = nullptr;
		g_lunCtrlYields = 0;
		g_kservicesTaskStep = {};
	}

	LUN_META_REPAIR_TASK_S *taskOf(std::vector<u32> ids)
	{
		list.assign(1 + ids.size(), 0);
		list[0] = (u32)ids.size();
		std::copy(ids.begin(), ids.end(), list.begin() + 1);
		task = {};
		task.lunInfoArray = reinterpret_cast<LUN_META_REPAIR_INFO_S *>(list.data());
		return &task;
	}

	void registerMethod(void *fn) { kp::services().methods[{"metaReliabilityOuter", "startLunMetaRepairTask"}] = fn; }

	std::vector<u32> list;
	LUN_META_REPAIR_TASK_S task{};
};

TEST_F(LunCtrlMetaRepair, WithoutTheInterfaceEveryLunCompletesAtOnceWithZero)
{
	task.lastResult = -1;
	EXPECT_EQ(startLunMetaRepairBgrTask(taskOf({4, 5, 6})), 0);
	EXPECT_EQ(task.doneCount, 3u);
	EXPECT_EQ(task.lastResult, 0);
	EXPECT_EQ(task.totalLunNum, 3u);
	EXPECT_EQ(task.remainLunNum, 0u);  // one completion per LUN
	EXPECT_EQ(g_lunCtrlYields, 3u);    // a yield point before each LUN
	EXPECT_EQ(g_kservicesTaskStep.task, &task);
	EXPECT_EQ(g_kservicesTaskStep.step, 5u);
	EXPECT_EQ(kp::logCount("OBJ_FLOW: Begin to start Lun meta repair task."), 1);
}

TEST_F(LunCtrlMetaRepair, AnEmptyListSetsBothCountersToZeroAndStartsNothing)
{
	auto *t = taskOf({});
	t->totalLunNum = t->remainLunNum = 9;
	registerMethod(reinterpret_cast<void *>(repairMethod));
	EXPECT_EQ(startLunMetaRepairBgrTask(t), 0);
	EXPECT_EQ(task.totalLunNum, 0u);
	EXPECT_EQ(task.remainLunNum, 0u);
	EXPECT_TRUE(g_started.empty());
	EXPECT_EQ(task.doneCount, 0u);
}

TEST_F(LunCtrlMetaRepair, EachLunUsesTheMethodOfItsOwnLookupAndEveryLookupIsStored)
{
	registerMethod(reinterpret_cast<void *>(repairMethod));
	EXPECT_EQ(startLunMetaRepairBgrTask(taskOf({10, 11})), 0);
	ASSERT_EQ(g_started.size(), 2u);
	EXPECT_EQ(g_started[0].lunId, 10u);
	EXPECT_EQ(g_started[1].lunId, 11u);
	EXPECT_EQ(g_started[0].cb, &startLunMetaRepairCb);
	EXPECT_EQ(g_poolMrSvcLunCtrlOp, &repairMethod);
	EXPECT_EQ(task.doneCount, 2u);
}

// The first LUN's method registers another one: the lookups of the LUNs that
// follow find the new one.
std::vector<u32> g_laterStarted;
s32 laterMethod(u32 lunId, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb)
{
	g_laterStarted.push_back(lunId);
	cb(task, 0);
	return 0;
}
s32 firstMethod(u32 lunId, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb)
{
	kp::services().methods[{"metaReliabilityOuter", "startLunMetaRepairTask"}] = reinterpret_cast<void *>(laterMethod);
	return repairMethod(lunId, task, cb);
}

TEST_F(LunCtrlMetaRepair, AMethodRegisteredHalfWayIsUsedForTheRemainingLuns)
{
	g_laterStarted.clear();
	registerMethod(reinterpret_cast<void *>(firstMethod));
	EXPECT_EQ(startLunMetaRepairBgrTask(taskOf({1, 2, 3})), 0);
	ASSERT_EQ(g_started.size(), 1u);
	EXPECT_EQ(g_started[0].lunId, 1u);
	EXPECT_EQ(g_laterStarted, (std::vector<u32>{2, 3}));
	EXPECT_EQ(g_poolMrSvcLunCtrlOp, &laterMethod);
}

TEST_F(LunCtrlMetaRepair, TheSlotRewrittenBetweenLookupAndCallDoesNotChangeWhatIsCalled)
{
	// Without the mend the slot is tested and then read again for the call:
	// emptied in between, the second LUN would call through a null pointer.
	registerMethod(reinterpret_cast<void *>(repairMethodThatClearsSlot));
	EXPECT_EQ(startLunMetaRepairBgrTask(taskOf({21, 22})), 0);
	ASSERT_EQ(g_started.size(), 2u);
	EXPECT_EQ(g_started[1].lunId, 22u);
	EXPECT_EQ(task.doneCount, 2u);
}

TEST_F(LunCtrlMetaRepair, TheBeginLineIsPrintedThreeTimesPerWindow)
{
	for (int i = 0; i < 5; ++i)
		startLunMetaRepairBgrTask(taskOf({1}));
	EXPECT_EQ(kp::logCount("Begin to start Lun meta repair task."), 3);
	jiffies += 15000;
	startLunMetaRepairBgrTask(taskOf({1}));
	EXPECT_EQ(kp::logCount("Begin to start Lun meta repair task."), 4);
}

TEST_F(LunCtrlMetaRepair, AMissingTaskOrLunListIsAnAssertion)
{
	EXPECT_DEATH(startLunMetaRepairBgrTask(nullptr), "");
	LUN_META_REPAIR_TASK_S empty{};
	EXPECT_DEATH(startLunMetaRepairBgrTask(&empty), "");
}

}  // namespace
