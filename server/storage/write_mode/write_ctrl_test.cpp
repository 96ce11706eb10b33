/*
 * Checks the step runners by the trace their steps leave, and the reason mask by its queries. Each
 * templated step appends its number, and for database steps the id, to a shared trace; s_failAt
 * picks the step that fails. Both are globals, so a test sets them before each run it compares.
 */
#include "server/storage/write_mode/write_ctrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> s_trace;
// -1 matches no step number, so every step succeeds.
s32 s_failAt = -1;

template <int N>
s32 doStep()
{
    s_trace.push_back("do" + std::to_string(N));
    return N == s_failAt ? 1 : 0;
}
template <int N>
s32 undoStep()
{
    s_trace.push_back("undo" + std::to_string(N));
    return -1;  // undo results are ignored
}
template <int N>
s32 doDbStep(s32 dbId)
{
    s_trace.push_back("do" + std::to_string(N) + "@" + std::to_string(dbId));
    return N == s_failAt ? -1 : 0;
}
template <int N>
s32 undoDbStep(s32 dbId)
{
    s_trace.push_back("undo" + std::to_string(N) + "@" + std::to_string(dbId));
    return 0;
}

// Rows one and two each lack one action, which covers skipping in both directions.
const ServFlowStep kTable[] = {
    {doStep<0>, undoStep<0>, "zero"},
    {doStep<1>, nullptr, "one"},
    {nullptr, undoStep<2>, "two"},
    {doStep<3>, undoStep<3>, "three"},
};

TEST(WriteCtrl, AllRowsRunInOrder)
{
    s_trace.clear();
    s_failAt = -1;
    ASSERT_EQ(0, processVornServWriteCtrl(kTable, 4));
    EXPECT_EQ(s_trace, (std::vector<std::string>{"do0", "do1", "do3"}));
    EXPECT_EQ(-1, processVornServWriteCtrl(nullptr, 4));
}

TEST(WriteCtrl, FailureAtEachRowUndoesTheRowsBeforeItInReverse)
{
    struct Case {
        s32 failAt;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {0, {"do0"}},
        {1, {"do0", "do1", "undo0"}},
        {3, {"do0", "do1", "do3", "undo2", "undo0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        s_trace.clear();
        s_failAt = c.failAt;
        EXPECT_EQ(-1, processVornServWriteCtrl(kTable, 4));
        EXPECT_EQ(s_trace, c.trace);
    }
}

TEST(WriteCtrl, PerDatabaseRowsGetTheDatabaseId)
{
    const DbWriteCtrlStep table[] = {
        {doDbStep<0>, undoDbStep<0>, "a"},
        {doDbStep<1>, undoDbStep<1>, "b"},
    };
    s_trace.clear();
    s_failAt = 1;
    // Step 1 fails, so only step 0 is undone, with the same id 7.
    EXPECT_EQ(-1, processDbWriteCtrl(table, 2, 7));
    EXPECT_EQ(s_trace, (std::vector<std::string>{"do0@7", "do1@7", "undo0@7"}));
}

TEST(WriteCtrl, ReasonBitsKeepWriteThroughWhileAnyRemains)
{
    // The mask outlives a test, so it is cleared at both ends.
    clearCVornWriteThroughInfo();
    EXPECT_EQ(1, isNeedWriteBack(VORN_WT_REASON_CLUSTER));
    setVornWriteThroughInfo(VORN_WT_REASON_CLUSTER);
    setVornWriteThroughInfo(VORN_WT_REASON_NVRAM_FULL);
    // The mask is now 3: leaving out the cluster's bit 1 still leaves 2, so write-back must wait
    // until that reason is deleted.
    EXPECT_EQ(0, isNeedWriteBack(VORN_WT_REASON_CLUSTER));
    EXPECT_EQ(1, isExistWriteThrough(VORN_WT_REASON_NVRAM_FULL));
    delVornWriteThroughInfo(VORN_WT_REASON_NVRAM_FULL);
    EXPECT_EQ(1, isNeedWriteBack(VORN_WT_REASON_CLUSTER));
    EXPECT_EQ(0, isExistWriteThrough(VORN_WT_REASON_NVRAM_FULL));
    EXPECT_EQ(VORN_WT_REASON_CLUSTER, getVornWriteThroughInfo());
    clearCVornWriteThroughInfo();
    EXPECT_EQ(0, getVornWriteThroughInfo());
}

}  // namespace
