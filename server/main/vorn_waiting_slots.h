// The slots the composition leaves at their absent answer on purpose: the
// subsystem that fills them is not built yet. A slot comes off the list when
// its subsystem's builder fills it; the composition refuses to start with any
// other slot absent, and its test names the ones that differ.
#ifndef VORN_SERVER_MAIN_VORN_WAITING_SLOTS_H
#define VORN_SERVER_MAIN_VORN_WAITING_SLOTS_H

#include <span>

#include "platform/types.h"

struct VornWaitingSlot {
    const char *record;   // the record's type name
    u32 slot;             // its number in the record (VORN_SLOT_OF)
    const char *name;     // the slot's member name
    const char *waitsFor; // the subsystem that will fill it
};

std::span<const VornWaitingSlot> vornWaitingSlots();
// The number of waiting slots of one record.
u32 vornWaitingSlotCount(const char *record);

#endif
