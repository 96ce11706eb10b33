// The payload of a client's write request: the request message itself, or,
// when its sender marked it compressed, the message unpacked (which this
// server does not support: such a request is refused). Admission, execution
// and replication all read writes through these.
#ifndef VORN_SERVER_PROTO_CLIENT_SET_REQ_H
#define VORN_SERVER_PROTO_CLIENT_SET_REQ_H

#include "platform/types.h"

bool isMsgCompress(void *msg);
// The payload and its length: 0, or -1 when it cannot be had. A payload
// taken is given back with parseClientSetReqEnd.
s32 parseClientSetReq(void *msg, u32 length, void **payload, u32 *payloadLength);
void parseClientSetReqEnd(void *msg, void *payload);
s32 decompressMsg(void *msg, u32 length, void **payload, u32 *payloadLength);
void decompressMsgEnd(void *msg, void *buffer);

#endif
