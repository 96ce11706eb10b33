// Test seams shared by the codecs and the server: a watcher of log lines
// (none in production; unit tests read what was logged). The clock is the
// one record of vorn_clock.h.
#ifndef VORN_SERVER_PROTO_PROTO_SEAM_H
#define VORN_SERVER_PROTO_PROTO_SEAM_H

#include "platform/types.h"
#include "server/proto/vorn_clock.h"

// Test setters (null restores the default).
using VornLogHookFn = void (*)(u32 level, const char *text);
void setVornSeamLogHook(VornLogHookFn hook);
VornLogHookFn getVornSeamLogHook();

#endif
