// The metadata-repair start step: one lookup per LUN, the method that lookup
// returned is the one called, a missing method completes the LUN with 0.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/lun_ctrl/lun_ctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

// Counts its LUNs only: the stress below runs many.
std::atomic<u32> g_quickStarts;
s32 quickMethod(u32, LUN_META_REPAIR_TASK_S *task, LUN_META_REPAIR_CB cb)
{
	g_quickStarts.fetch_add(1, std::memory_order_relaxed);
	cb(task, 0);
	return 0;
}

TEST_F(LunCtrlMetaRepair, AnotherTaskEmptyingTheSharedSlotNeverMakesALunCallNothing)
{
	// Another task's lookup stores into the same slot while this task runs
	// (here: a thread emptying it over and over). Testing the slot and then
	// calling through it again can call a null method; each LUN must instead
	// be started with the method its own lookup returned.
	constexpr u32 kLuns = 200000;
	std::vector<u32> ids(kLuns);
	for (u32 i = 0; i < kLuns; ++i)
		ids[i] = i;
	registerMethod(reinterpret_cast<void *>(quickMethod));
	g_quickStarts = 0;
	std::atomic<bool> stop{false};
	std::thread other([&] {
		auto *slot = reinterpret_cast<volatile LUN_META_REPAIR_FN *>(&g_poolMrSvcLunCtrlOp);
		while (!stop.load(std::memory_order_relaxed))
			*slot = nullptr;
	});
	EXPECT_EQ(startLunMetaRepairBgrTask(taskOf(ids)), 0);
	stop = true;
	other.join();
	EXPECT_EQ(g_quickStarts.load(), kLuns);
	EXPECT_EQ(task.doneCount, kLuns);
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
