// A test's clock: the slots it gives replace real time for every subsystem
// of the process (a null one keeps real time); useRealClock() restores it.
#ifndef VORN_SERVER_PROTO_CLOCK_TEST_SUPPORT_H
#define VORN_SERVER_PROTO_CLOCK_TEST_SUPPORT_H

#include "server/proto/vorn_clock.h"

inline void useTestClock(u64 (*monoNs)(), void (*sleepMs)(u32 ms), u64 (*wallSeconds)() = nullptr)
{
    VornClock clock = emptyVornTable<VornClock>();
    clock.monoNs = monoNs;
    clock.sleepMs = sleepMs;
    clock.wallSeconds = wallSeconds;
    (void)installVornClock(clock);
}

inline void useRealClock() { (void)installVornClock(VornClock {}); }

#endif
