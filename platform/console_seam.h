// Test seams of the debug console. The server port is fixed by the protocol;
// tests that run in parallel bind port 0 instead and read back the port the
// server got. Long waits can be shortened and the liveness clock moved.
#ifndef VORN_PLATFORM_CONSOLE_SEAM_H
#define VORN_PLATFORM_CONSOLE_SEAM_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Port the console server binds and agents send to (default 6002; 0: ephemeral).
void diag_setServerPortForTest(int port);
// The server port in effect: the port actually bound once the server runs.
int diag_getServerPort(void);
// Clock of the peers' signs of life, in milliseconds (null: the monotonic clock).
void diag_setClockForTest(u64 (*clock)(void));
// Now on the liveness clock.
u64 diag_nowMs(void);
// How long DBG_GetInput waits for the operator (default 40,000 ms).
void diag_setInputWaitMsForTest(u32 milliseconds);
u32 diag_getInputWaitMs(void);

#ifdef __cplusplus
}
#endif

#endif
