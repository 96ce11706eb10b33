// Test seam of the hang watch: the length of its time unit, so that a test can
// run a 30-second time-out in milliseconds. The default is 1000 ms.
#ifndef VORN_OUTSIDE_HANGWATCH_SEAM_H
#define VORN_OUTSIDE_HANGWATCH_SEAM_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void hangwatch_setUnitMsForTest(u32 unitMs);

#ifdef __cplusplus
}
#endif

#endif
