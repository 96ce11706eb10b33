// The real composition of vorn_server: every record it installs has every
// slot filled but those waiting for a subsystem not built yet, and every
// waiting slot is still absent (so the list empties as subsystems land).
#include "server/main/vorn_compose.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "server/core/serv_flow.h"
#include "server/main/vorn_waiting_slots.h"

namespace {

using SlotSet = std::set<std::pair<std::string, u32>>;

// Reads what the latest installation recorded, so composeVornServer() has to run first. The record
// name is part of the key because slot numbers repeat from one record to the next.
SlotSet absentAfterComposition()
{
    SlotSet absent;
    for (const VornInstalledRecord &r : vornInstalledRecords()) {
        for (u32 slot : r.absentSlots()) {
            absent.insert({r.name, slot});
        }
    }
    return absent;
}

// Uses the same key as absentAfterComposition(), which lets the two sets be compared entry by
// entry.
SlotSet waiting()
{
    SlotSet slots;
    for (const VornWaitingSlot &w : vornWaitingSlots()) {
        slots.insert({w.record, w.slot});
    }
    return slots;
}

// composeVornServer() compares only counts per record. If slot 2 is absent while slot 5 is the one
// waiting, the counts are 1 and 1 and it returns 0; the two loops below catch it, the first
// reporting slot 2 and the second slot 5.
TEST(VornComposition, FillsEverySlotButThoseWaitingForUnbuiltSubsystems)
{
    EXPECT_EQ(composeVornServer(), 0);
    const SlotSet absent = absentAfterComposition();
    const SlotSet expected = waiting();
    for (const auto &[record, slot] : absent) {
        EXPECT_TRUE(expected.count({record, slot}) != 0)
            << record << " slot " << slot << " is left at its absent answer and is not waiting for a subsystem";
    }
    // Walks the list and not the set, because the message needs the slot's name, which the set
    // does not keep.
    for (const VornWaitingSlot &w : vornWaitingSlots()) {
        EXPECT_TRUE(absent.count({w.record, w.slot}) != 0)
            << w.record << "." << w.name << " is filled now: take it off the waiting list";
    }
}

// The core runs the flows the composition registered: the root's own tables,
// one flow per run mode, every row named.
TEST(VornComposition, RegistersItsFlowTablesWithTheCore)
{
    // Its count of absent slots is the concern of the test above.
    (void)composeVornServer();
    const VornServFlowTables &t = vornServFlowTables();
    EXPECT_EQ(t.startTypes, s_vornStartTypeTbl);
    // A set drops duplicates, so two rows with the same run mode make it smaller than the table
    // and fail the size check after the loop.
    std::set<u32> modes;
    for (u32 i = 0; i < VORN_START_TYPE_NUM; i++) {
        modes.insert(s_vornStartTypeTbl[i].runMode);
        const FlowRef f = vornStartTypeFlow(s_vornStartTypeTbl[i].runMode);
        EXPECT_EQ(f.flow, s_vornStartTypeTbl[i].flow) << "run mode " << s_vornStartTypeTbl[i].runMode;
        EXPECT_EQ(f.stepNum, s_vornStartTypeTbl[i].stepNum) << "run mode " << s_vornStartTypeTbl[i].runMode;
    }
    EXPECT_EQ(modes.size(), (size_t)VORN_START_TYPE_NUM) << "a run mode has two flows";
    EXPECT_EQ(t.recover.flow, s_vornSeparateRecoverModeFlow);
    EXPECT_EQ(t.recover.stepNum, std::size(s_vornSeparateRecoverModeFlow));
    // Listed by position, while registerVornServTables() assigns by enum name. Reordering the enum
    // therefore fails here until this list follows.
    const PriFlowRef ctrl[VORN_CTRL_FLOW_NUM] = {
        {g_vornDbServCtrlFlowTbl, (u32)std::size(g_vornDbServCtrlFlowTbl)},
        {g_vornDbServMirrorCtrlFlowTbl, (u32)std::size(g_vornDbServMirrorCtrlFlowTbl)},
        {g_vornSeparateRecoverCtrlFlowTbl, (u32)std::size(g_vornSeparateRecoverCtrlFlowTbl)},
    };
    for (u32 i = 0; i < VORN_CTRL_FLOW_NUM; i++) {
        EXPECT_EQ(t.ctrl[i].flow, ctrl[i].flow) << "control flow " << i;
        EXPECT_EQ(t.ctrl[i].stepNum, ctrl[i].stepNum) << "control flow " << i;
        // std::string needs a non-null pointer, so every row must have a name, including rows
        // without functions.
        for (u32 row = 0; row < t.ctrl[i].stepNum; row++) {
            EXPECT_NE(std::string(t.ctrl[i].flow[row].name), "") << "control flow " << i << " row " << row;
        }
    }
    // Serves the start flows and the recovery flow, which share FlowRef; the control flows have
    // their own type and are checked in the loop above.
    auto named = [](FlowRef f, const char *label) {
        for (u32 row = 0; row < f.stepNum; row++) {
            EXPECT_NE(std::string(f.flow[row].name), "") << label << " row " << row;
        }
    };
    for (u32 i = 0; i < VORN_START_TYPE_NUM; i++) {
        named(vornStartTypeFlow(s_vornStartTypeTbl[i].runMode), "start flow");
    }
    named(t.recover, "recovery flow");
}

// Needs no composition, since the record names come from a fixed table. A misspelled record in the
// waiting list would never be matched by the installer, which looks up counts by the record's
// exact name.
TEST(VornComposition, EveryWaitingSlotNamesAnInstalledRecord)
{
    std::set<std::string> records;
    for (const VornInstalledRecord &r : vornInstalledRecords()) {
        records.insert(r.name);
    }
    for (const VornWaitingSlot &w : vornWaitingSlots()) {
        EXPECT_TRUE(records.count(w.record) != 0) << w.record << "." << w.name;
        EXPECT_NE(std::string(w.waitsFor), "") << w.record << "." << w.name;
    }
}

}  // namespace
