// The one clock of the server and its codecs, in one record: monotonic time,
// wall-clock seconds and sleeps. Its absent answers are real time, so code
// that runs without the composition (the tools, a test that fakes nothing)
// keeps the real clock; the composition root installs the real clock once,
// and a test that must not wait installs a clock of its own, which every
// subsystem of the process then reads.
#ifndef VORN_SERVER_PROTO_VORN_CLOCK_H
#define VORN_SERVER_PROTO_VORN_CLOCK_H

#include "platform/types.h"
#include "server/proto/subsys_table.h"

// Real time: CLOCK_MONOTONIC in nanoseconds, wall-clock seconds since 1970,
// and a sleep of the whole time asked (a signal does not cut it short).
u64 vornRealMonoNs();
u64 vornRealWallSeconds();
void vornRealSleepMs(u32 ms);

struct VornClock {
    u64 (*monoNs)() = vornRealMonoNs;
    u64 (*wallSeconds)() = vornRealWallSeconds;
    void (*sleepMs)(u32 ms) = vornRealSleepMs;
};

inline const VornClock &vornClock() { return VornSubsysTable<VornClock>::installed(); }
// Installs the clock by the one rule of the records: null slots keep real
// time, and their count is returned.
inline u32 installVornClock(const VornClock &clock) { return VornSubsysTable<VornClock>::install(clock); }

inline u64 vornMonoNs() { return vornClock().monoNs(); }
inline u64 vornMonoMs() { return vornMonoNs() / 1000000ULL; }
inline u64 vornWallSeconds() { return vornClock().wallSeconds(); }
inline void vornSleepMs(u32 ms) { vornClock().sleepMs(ms); }
// Sleeps ticks of 10 ms.
inline void vornSleepTicks(u32 ticks) { vornClock().sleepMs(ticks * 10); }

#endif
