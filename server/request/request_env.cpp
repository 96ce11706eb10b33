#include "server/request/request_env.h"

#include <stdint.h>
#include <string.h>

#include <array>
#include <type_traits>

namespace {

static_assert(std::is_trivially_copyable_v<VornReqEnv>);
static_assert(sizeof(VornReqEnv) % sizeof(uintptr_t) == 0);

VornReqEnv s_env{};

}  // namespace

const VornReqEnv &vornReqEnv() { return s_env; }

void installVornReqEnv(const VornReqEnv &env)
{
    constexpr size_t slots = sizeof(VornReqEnv) / sizeof(uintptr_t);
    const VornReqEnv absent{};
    std::array<uintptr_t, slots> given{}, fallback{};
    memcpy(given.data(), &env, sizeof(VornReqEnv));
    memcpy(fallback.data(), &absent, sizeof(VornReqEnv));
    for (size_t i = 0; i < slots; i++) {
        if (given[i] == 0) {
            given[i] = fallback[i];
        }
    }
    memcpy(static_cast<void *>(&s_env), given.data(), sizeof(VornReqEnv));
}
