// The binary session messages between a client and the master's server: a
// join or keep-alive and its answer, 16 bytes each, little-endian field by
// field.
#ifndef VORN_SERVER_PROTO_SESSION_MSG_H
#define VORN_SERVER_PROTO_SESSION_MSG_H

#include "platform/types.h"

constexpr u32 VORN_SESSION_MSG_LEN = 16;

enum VORN_SESSION_TYPE_E : u32 {
    VORN_SESSION_JOIN = 0,
    VORN_SESSION_KEEP = 3,
};

enum VORN_SESSION_STATUS_E : u32 {
    VORN_SESSION_JOINED = 1,
    VORN_SESSION_RESET = 2,
    VORN_SESSION_KEPT = 4,
};

// The 16-byte payload of a join or keep-alive (little-endian on the wire).
struct VornSessionMsg {
    u16 cliEpoch;
    u16 epochFlag;
    u32 type;
    u64 sessionEpoch;
};

// The 16-byte answer.
struct VornSessionAck {
    u16 reserved;  // 0
    u16 version;   // 1
    u32 status;
    u64 sessionEpoch;
};

void encodeVornSessionMsg(const VornSessionMsg *msg, u8 out[VORN_SESSION_MSG_LEN]);
void decodeVornSessionMsg(const u8 in[VORN_SESSION_MSG_LEN], VornSessionMsg *msg);
void encodeVornSessionAck(const VornSessionAck *ack, u8 out[VORN_SESSION_MSG_LEN]);
void decodeVornSessionAck(const u8 in[VORN_SESSION_MSG_LEN], VornSessionAck *ack);

#endif
