// One frame on a stream connection: a fixed header, little-endian and written
// field by field, then `length` payload bytes. Every field of a header read
// from the wire is checked by decodeFrameHeader before anything uses it.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_FRAME_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_FRAME_H

#include <cstddef>

#include "platform/types.h"

#define FRAME_MAGIC 0x31424656u  // "VFB1"
#define FRAME_VERSION 1u
#define FRAME_HEADER_LEN 92u
#define FRAME_MAX_BODY (64u * 1024u * 1024u)
#define FRAME_SITE_LEN 32u

enum FrameKind : u8 {
    FRAME_HELLO = 1,    // first frame of a connection: who is sending
    FRAME_REQUEST = 2,  // awaits a reply (requestId != 0)
    FRAME_ONEWAY = 3,   // no reply expected
    FRAME_REPLY = 4,    // answers requestId
    FRAME_KELT = 5,     // node message; payload behind the 12-byte node header
    FRAME_CONTROL = 6,  // opCode names the control action
};

struct FrameHeader {
    u32 length = 0;
    u8 kind = 0;
    u16 sNid = 0, sSid = 0, sPid = 0, dNid = 0, dSid = 0, dPid = 0;
    u32 msgTimeOut = 0;
    u64 opCode = 0;
    u32 priAttr = 0;  // priority in the low 8 bits, attributes above
    u64 epoch = 0;
    u16 msgVersion = 0;
    u64 requestId = 0;
    char site[FRAME_SITE_LEN] = {};
};

enum FrameDecodeResult {
    FRAME_OK = 0,
    FRAME_BAD_MAGIC = -1,
    FRAME_BAD_VERSION = -2,
    FRAME_BAD_KIND = -3,
    FRAME_BAD_LENGTH = -4,
    FRAME_BAD_ADDRESS = -5,
    FRAME_BAD_SITE = -6,
    FRAME_BAD_REQUEST_ID = -7,
    FRAME_BAD_RESERVED = -8,
    FRAME_SHORT = -9,
};

// Writes the header into out[FRAME_HEADER_LEN].
void encodeFrameHeader(const FrameHeader &h, u8 *out);
// Reads and checks a header from len bytes at in; FRAME_OK fills out.
int decodeFrameHeader(const u8 *in, size_t len, FrameHeader &out);
const char *frameDecodeText(int result);

#endif
