// Test seam of the slow timers: a replaceable clock, so a test can run a
// long time-out in milliseconds. Not part of the public interface.
#ifndef VORN_OUTSIDE_NODEFABRIC_SLOW_TIMER_SEAM_H
#define VORN_OUTSIDE_NODEFABRIC_SLOW_TIMER_SEAM_H

#include "platform/types.h"

// Replaces the clock (milliseconds, monotonic); nullptr restores real time.
void slowTimerSetClockForTest(u64 (*nowMs)());
// Makes the timer thread look at the clock again (after a test moved it).
void slowTimerWakeForTest();

#endif
