// The real composition of vorn_server: every record it installs has every
// slot filled but those waiting for a subsystem not built yet, and every
// waiting slot is still absent (so the list empties as subsystems land).
#include "server/main/vorn_compose.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "server/main/vorn_waiting_slots.h"

namespace {

using SlotSet = std::set<std::pair<std::string, u32>>;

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

SlotSet waiting()
{
    SlotSet slots;
    for (const VornWaitingSlot &w : vornWaitingSlots()) {
        slots.insert({w.record, w.slot});
    }
    return slots;
}

TEST(VornComposition, FillsEverySlotButThoseWaitingForUnbuiltSubsystems)
{
    EXPECT_EQ(composeVornServer(), 0);
    const SlotSet absent = absentAfterComposition();
    const SlotSet expected = waiting();
    for (const auto &[record, slot] : absent) {
        EXPECT_TRUE(expected.count({record, slot}) != 0)
            << record << " slot " << slot << " is left at its absent answer and is not waiting for a subsystem";
    }
    for (const VornWaitingSlot &w : vornWaitingSlots()) {
        EXPECT_TRUE(absent.count({w.record, w.slot}) != 0)
            << w.record << "." << w.name << " is filled now: take it off the waiting list";
    }
}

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
