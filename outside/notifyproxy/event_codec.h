// Wire form of the event records: little-endian fields in record order.
#ifndef VORN_OUTSIDE_NOTIFYPROXY_EVENT_CODEC_H
#define VORN_OUTSIDE_NOTIFYPROXY_EVENT_CODEC_H

#include <vector>

#include "platform/types.h"

namespace notifyproxy {

// The wire bytes of event eventId whose record (or raw bytes) is param.
// False when param is shorter than the event's record.
bool encodeEventParam(u32 eventId, const void *param, u32 paramLen, std::vector<u8> *wire);

// The parameter handed to callbacks: the decoded record, or the bytes as they
// came when the event has no record or the payload is too short for it.
std::vector<u8> decodeEventParam(u32 eventId, const u8 *wire, u32 wireLen);

} // namespace notifyproxy

#endif
