// Client serial ids: 16 bytes that identify one write request, made once by its
// issuer so that a request sent again is recognised.
#ifndef VORN_SERVER_PROTO_SERI_ID_H
#define VORN_SERVER_PROTO_SERI_ID_H

#include "platform/types.h"

struct VornSeriId {
    u16 nodeId;
    u16 sid;
    u16 reserved;
    u16 padding;
    u32 time;
    u32 counter;
};

constexpr u32 VORN_SERI_ID_LEN = 16;
constexpr u32 VORN_SERI_ID_TEXT_LEN = 64;

// A new id of this process for the issuer (nodeId, sid): the local time and a
// process-wide counter. The counter never falls behind the wall clock in
// microseconds, so a process that follows another on the same node and sid,
// even within one second, starts above every counter the earlier one used.
void makeVornSeriId(u16 nodeId, u16 sid, VornSeriId *id);

s32 compareVORNSeriId(const VornSeriId *a, const VornSeriId *b);
// Appends "node_sid_time_counter" to text (capacity 64 bytes with terminator).
void seriIdtoString(const VornSeriId *id, char *text);

// The 16-byte little-endian form carried in requests.
void vornSeriIdToBytes(const VornSeriId *id, u8 out[VORN_SERI_ID_LEN]);
void vornSeriIdFromBytes(const u8 in[VORN_SERI_ID_LEN], VornSeriId *id);

#endif
