#include "server/proto/session_msg.h"

#include "platform/byte_order.h"

namespace {

// A session message and its answer share one 16-byte layout: two 16-bit
// words, a 32-bit word and a 64-bit word, little-endian.
void putSessionWords(u8 *out, u16 w0, u16 w1, u32 w2, u64 w3)
{
    putU16(out, w0);
    putU16(out + 2, w1);
    putU32(out + 4, w2);
    putU64(out + 8, w3);
}

void getSessionWords(const u8 *in, u16 *w0, u16 *w1, u32 *w2, u64 *w3)
{
    *w0 = getU16(in);
    *w1 = getU16(in + 2);
    *w2 = getU32(in + 4);
    *w3 = getU64(in + 8);
}

}  // namespace

void encodeVornSessionMsg(const VornSessionMsg *m, u8 out[VORN_SESSION_MSG_LEN])
{
    putSessionWords(out, m->cliEpoch, m->epochFlag, m->type, m->sessionEpoch);
}

void decodeVornSessionMsg(const u8 in[VORN_SESSION_MSG_LEN], VornSessionMsg *m)
{
    getSessionWords(in, &m->cliEpoch, &m->epochFlag, &m->type, &m->sessionEpoch);
}

void encodeVornSessionAck(const VornSessionAck *a, u8 out[VORN_SESSION_MSG_LEN])
{
    putSessionWords(out, a->reserved, a->version, a->status, a->sessionEpoch);
}

void decodeVornSessionAck(const u8 in[VORN_SESSION_MSG_LEN], VornSessionAck *a)
{
    getSessionWords(in, &a->reserved, &a->version, &a->status, &a->sessionEpoch);
}
