/*
 * Holds one process-wide record of call pointers, built on first use and replaced whole by the
 * setter.
 */
#include "server/core/core_outside.h"

namespace {
VornOutsideCalls &outsideCalls()
{
    static VornOutsideCalls s_calls {};
    return s_calls;
}
}  // namespace

const VornOutsideCalls &vornOutside() { return outsideCalls(); }

void setVornOutsideForTest(const VornOutsideCalls *calls) { outsideCalls() = calls != nullptr ? *calls : VornOutsideCalls {}; }
