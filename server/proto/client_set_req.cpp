/*
 * Hands out a write request's payload as the message itself, uncopied, or refuses it when
 * compressed.
 */
#include "server/proto/client_set_req.h"

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_mem.h"

namespace {
// The message-head version bit of a compressed payload.
constexpr u16 VORN_RPM_COMPRESS_BIT = 2;
}  // namespace

bool isMsgCompress(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        // An unreadable head counts as not compressed, so parseClientSetReq hands out the message
        // itself.
        return false;
    }
    return (info.version & VORN_RPM_COMPRESS_BIT) != 0;
}

s32 parseClientSetReq(void *msg, u32 length, void **payload, u32 *payloadLength)
{
    if (!isMsgCompress(msg)) {
        *payload = msg;
        *payloadLength = length;
        return 0;
    }
    return decompressMsg(msg, length, payload, payloadLength);
}

void parseClientSetReqEnd(void *msg, void *payload)
{
    // The head is read again here, so msg must still be held; an uncompressed payload is msg
    // itself and is not freed.
    if (isMsgCompress(msg)) {
        decompressMsgEnd(msg, payload);
    }
}

s32 decompressMsg(void *, u32, void **, u32 *)
{
    // Compressed payloads are not supported.
    return -1;
}

void decompressMsgEnd(void *, void *buffer) { freeVornMemSub(buffer); }
