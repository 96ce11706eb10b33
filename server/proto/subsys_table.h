// The one install rule of the server's records of function pointers: the
// subsystem tables the core calls, the records subsystems offer each other,
// and the records of the codecs (the clock, the result-column lookup). It
// lives in the lowest layer of the server so that the codecs follow it too. A record's members default to the "absent" answers of whoever fills
// them, so a default-constructed record is the absent neighbour and no caller
// ever finds an empty slot. A builder starts from emptyVornTable() and fills
// the slots it serves; installation copies the record whole, a slot left null
// keeps its absent answer, and the count of such slots is returned (the
// composition root checks it against the slots it knows to be waiting).
#ifndef VORN_SERVER_PROTO_SUBSYS_TABLE_H
#define VORN_SERVER_PROTO_SUBSYS_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <type_traits>
#include <vector>

#include "platform/types.h"

template <typename Ops>
struct VornSubsysTable {
    static_assert(std::is_trivially_copyable_v<Ops>, "a subsystem table holds function pointers only");
    static_assert(sizeof(Ops) % sizeof(void (*)()) == 0, "a subsystem table holds function pointers only");
    static_assert(sizeof(uintptr_t) == sizeof(void (*)()), "function pointers fit a uintptr_t");

    static Ops &installed()
    {
        static Ops s_ops {};
        return s_ops;
    }

    static constexpr size_t kSlots = sizeof(Ops) / sizeof(uintptr_t);

    // The slots (numbered in declaration order) the last installation left
    // null, which answer as absent; before any installation, every slot.
    static std::vector<u32> &absentSlots()
    {
        static std::vector<u32> s_absent = [] {
            std::vector<u32> all;
            for (u32 i = 0; i < kSlots; i++) {
                all.push_back(i);
            }
            return all;
        }();
        return s_absent;
    }

    // The number of slots a registered table left null (and that keep their
    // absent answer).
    static u32 install(const Ops &ops)
    {
        constexpr size_t slots = kSlots;
        const Ops defaults {};
        std::array<uintptr_t, slots> given {};
        std::array<uintptr_t, slots> fallback {};
        memcpy(given.data(), static_cast<const void *>(&ops), sizeof(Ops));
        memcpy(fallback.data(), static_cast<const void *>(&defaults), sizeof(Ops));
        std::vector<u32> absent;
        for (size_t i = 0; i < slots; i++) {
            if (given[i] == 0) {
                given[i] = fallback[i];
                absent.push_back(static_cast<u32>(i));
            }
        }
        Ops merged {};
        memcpy(static_cast<void *>(&merged), given.data(), sizeof(Ops));
        installed() = merged;
        absentSlots() = absent;
        return static_cast<u32>(absent.size());
    }
};

// A record with every slot null: what a builder starts from, so that the
// slots it does not fill are counted at installation.
template <typename Ops>
Ops emptyVornTable()
{
    static_assert(std::is_trivially_copyable_v<Ops>, "a subsystem table holds function pointers only");
    Ops ops {};
    memset(static_cast<void *>(&ops), 0, sizeof(Ops));
    return ops;
}

// The number of a slot in its record, as absentSlots() gives it.
#define VORN_SLOT_OF(Ops, member) static_cast<u32>(offsetof(Ops, member) / sizeof(uintptr_t))

#endif
