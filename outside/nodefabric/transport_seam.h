// Test seam of the transport: the length of one time-out unit. msgTimeOut
// counts seconds; a test makes a unit a few milliseconds so that time-outs do
// not make it wait.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_SEAM_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_SEAM_H

#include "platform/types.h"

void fabricSetTimeUnitMs(u32 ms);  // 0 restores 1000
u32 fabricTimeUnitMs();

// How long an accepted connection may stay silent before its hello (10 s);
// a test shortens it so that it need not wait. 0 restores the default.
void fabricSetHelloWaitMs(u32 ms);
// How long a connection may stay silent after its hello (10 min); an
// outgoing link with nothing to send closes itself after a quarter of it.
// 0 restores the default.
void fabricSetIdleWaitMs(u32 ms);
u32 fabricIdleWaitMs();
// The waits of an outgoing link between failed connects: the first
// (10 ms), doubled after each failure up to the longest (1 s). A test makes
// them long so that a connect made sooner shows. 0 restores a default.
void fabricSetBackoffMs(u32 firstMs, u32 maxMs);

#endif
