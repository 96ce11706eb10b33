// Test seam of the event proxy: events raised with the event service
// (sendVornClusterSysEvent, sendVornErrorCodeEvent) go to a test's function
// instead of over the transport. The arguments are checked and the payload
// encoded as for the wire first, so the function sees what the service would.
#ifndef VORN_OUTSIDE_NOTIFYPROXY_NOTIFYPROXY_SEAM_H
#define VORN_OUTSIDE_NOTIFYPROXY_NOTIFYPROXY_SEAM_H

#include "platform/types.h"

// Gets the event id and its wire payload; its result is the raise's result.
using EventProxyRaiseFunc = s32 (*)(u32 eventId, const u8 *wire, u32 wireLen);

// Null sends to the event service again.
void setEventProxyRaiseForTest(EventProxyRaiseFunc func);

#endif
