// What every subsystem table of the server core shares: the table a caller
// reads and the whole-table registration. A table is a record of function
// pointers whose members default to the subsystem's "absent" answers, so a
// default-constructed table is the absent subsystem and no caller ever finds
// an empty slot. Registration copies a table whole; a slot the subsystem left
// null keeps its absent answer.
#ifndef VORN_SERVER_CORE_SUBSYS_OPS_H
#define VORN_SERVER_CORE_SUBSYS_OPS_H

#include <stdint.h>
#include <string.h>

#include <array>
#include <type_traits>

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

    // The number of slots a registered table left null (and that keep their
    // absent answer).
    static u32 install(const Ops &ops)
    {
        constexpr size_t slots = sizeof(Ops) / sizeof(uintptr_t);
        const Ops absent {};
        std::array<uintptr_t, slots> given {};
        std::array<uintptr_t, slots> fallback {};
        memcpy(given.data(), static_cast<const void *>(&ops), sizeof(Ops));
        memcpy(fallback.data(), static_cast<const void *>(&absent), sizeof(Ops));
        u32 filled = 0;
        for (size_t i = 0; i < slots; i++) {
            if (given[i] == 0) {
                given[i] = fallback[i];
                filled++;
            }
        }
        Ops merged {};
        memcpy(static_cast<void *>(&merged), given.data(), sizeof(Ops));
        installed() = merged;
        return filled;
    }
};

#endif
