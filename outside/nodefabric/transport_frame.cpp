/*
 * Converts frame headers between FrameHeader and a fixed little-endian wire form, and refuses
 * received ones that break the rules. The encoder and the decoder walk the same fields in the same
 * order, so a change to the layout must be made in both. The encoder checks nothing; the decoder
 * reads every field into a local header, tests it and hands it over only if all tests pass. Bodies
 * are not touched here.
 */
#include "outside/nodefabric/transport_frame.h"

#include <cstring>

#include "outside/nodefabric/node_config.h"

namespace {

// Moves a bare pointer forward with no bounds check. Values go out lowest byte first by shifting,
// whatever the host's byte order: 0x1234 becomes 34 12.
class Writer {
public:
    explicit Writer(u8 *p) : p_(p) {}
    void u8v(u8 v) { *p_++ = v; }
    void u16v(u16 v)
    {
        for (int i = 0; i < 2; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void u32v(u32 v)
    {
        for (int i = 0; i < 4; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void u64v(u64 v)
    {
        for (int i = 0; i < 8; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void bytes(const void *src, size_t n)
    {
        memcpy(p_, src, n);
        p_ += n;
    }

private:
    u8 *p_;
};

// The mirror of Writer, equally unchecked: the length must be tested before the first read.
class Reader {
public:
    explicit Reader(const u8 *p) : p_(p) {}
    u8 u8v() { return *p_++; }
    u16 u16v()
    {
        u16 v = static_cast<u16>(p_[0] | (p_[1] << 8));
        p_ += 2;
        return v;
    }
    u32 u32v()
    {
        u32 v = 0;
        // Starts at the highest byte, so 78 56 34 12 yields 0x12345678.
        for (int i = 3; i >= 0; --i) v = (v << 8) | p_[i];
        p_ += 4;
        return v;
    }
    u64 u64v()
    {
        u64 v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
        p_ += 8;
        return v;
    }
    void bytes(void *dst, size_t n)
    {
        memcpy(dst, p_, n);
        p_ += n;
    }

private:
    const u8 *p_;
};

struct KindRule {
    u8 kind;
    bool bodyAllowed;
    bool needsRequestId;  // true: must be non-zero; false: must be zero
};

// A kind without a row here is refused as a bad kind, so a new kind needs one.
const KindRule kKindRules[] = {
    {FRAME_HELLO, false, false},  {FRAME_REQUEST, true, true}, {FRAME_ONEWAY, true, false},
    {FRAME_REPLY, true, true},    {FRAME_KELT, true, false},   {FRAME_CONTROL, false, false},
};

}  // namespace

// The buffer must hold FRAME_HEADER_LEN bytes: 60 for the fields up to the request id, then the
// site name.
void encodeFrameHeader(const FrameHeader &h, u8 *out)
{
    Writer w(out);
    w.u32v(FRAME_MAGIC);
    w.u32v(h.length);
    w.u8v(h.kind);
    w.u8v(0);  // flags
    w.u16v(FRAME_VERSION);
    w.u16v(h.sNid);
    w.u16v(h.sSid);
    w.u16v(h.sPid);
    w.u16v(h.dNid);
    w.u16v(h.dSid);
    w.u16v(h.dPid);
    w.u32v(h.msgTimeOut);
    w.u64v(h.opCode);
    w.u32v(h.priAttr);
    w.u64v(h.epoch);
    w.u16v(h.msgVersion);
    w.u16v(0);  // reserved
    w.u64v(h.requestId);
    char site[FRAME_SITE_LEN] = {};
    // The last byte stays zero as terminator. Bytes behind a shorter name are copied as they are,
    // and the decoder refuses non-zero ones.
    memcpy(site, h.site, FRAME_SITE_LEN - 1);
    w.bytes(site, FRAME_SITE_LEN);
}

// The output is written only on FRAME_OK. With several faults, the first one tested is reported.
int decodeFrameHeader(const u8 *in, size_t len, FrameHeader &out)
{
    if (in == nullptr || len < FRAME_HEADER_LEN) {
        return FRAME_SHORT;
    }
    Reader r(in);
    if (r.u32v() != FRAME_MAGIC) {
        return FRAME_BAD_MAGIC;
    }
    FrameHeader h;
    h.length = r.u32v();
    h.kind = r.u8v();
    u8 flags = r.u8v();
    u16 version = r.u16v();
    h.sNid = r.u16v();
    h.sSid = r.u16v();
    h.sPid = r.u16v();
    h.dNid = r.u16v();
    h.dSid = r.u16v();
    h.dPid = r.u16v();
    h.msgTimeOut = r.u32v();
    h.opCode = r.u64v();
    h.priAttr = r.u32v();
    h.epoch = r.u64v();
    h.msgVersion = r.u16v();
    u16 reserved = r.u16v();
    h.requestId = r.u64v();
    r.bytes(h.site, FRAME_SITE_LEN);

    if (version != FRAME_VERSION) {
        return FRAME_BAD_VERSION;
    }
    if (flags != 0 || reserved != 0) {
        return FRAME_BAD_RESERVED;
    }
    const KindRule *rule = nullptr;
    for (const auto &k : kKindRules) {
        if (k.kind == h.kind) {
            rule = &k;
        }
    }
    if (rule == nullptr) {
        return FRAME_BAD_KIND;
    }
    // Node messages get 12 bytes less, because begin adds the node header in front of the body and
    // the total must stay within FRAME_MAX_BODY.
    if (h.length > FRAME_MAX_BODY || (!rule->bodyAllowed && h.length != 0) ||
        (h.kind == FRAME_KELT && h.length > FRAME_MAX_BODY - 12u)) {
        return FRAME_BAD_LENGTH;
    }
    // These limits also keep the sender's sid fit for the key in peerLink.
    if (h.sNid >= NODE_CONFIG_MAX_NODES || h.dNid >= NODE_CONFIG_MAX_NODES || h.sSid >= NODE_CONFIG_MAX_SID ||
        h.dSid >= NODE_CONFIG_MAX_SID) {
        return FRAME_BAD_ADDRESS;
    }
    // Works both ways: a reply with id 0 is refused, and so is a one-way message with an id.
    if ((h.requestId != 0) != rule->needsRequestId) {
        return FRAME_BAD_REQUEST_ID;
    }
    // The site name must be terminated and printable.
    size_t n = strnlen(h.site, FRAME_SITE_LEN);
    if (n == FRAME_SITE_LEN) {
        return FRAME_BAD_SITE;
    }
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up pass rather than compare as negative.
        unsigned char c = static_cast<unsigned char>(h.site[i]);
        if (c < 0x20 || c == 0x7f) {
            return FRAME_BAD_SITE;
        }
    }
    // Zero padding leaves each name just one valid encoding.
    for (size_t i = n; i < FRAME_SITE_LEN; ++i) {
        if (h.site[i] != '\0') {
            return FRAME_BAD_SITE;
        }
    }
    out = h;
    return FRAME_OK;
}

const char *frameDecodeText(int result)
{
    switch (result) {
        case FRAME_OK: return "ok";
        case FRAME_BAD_MAGIC: return "bad magic";
        case FRAME_BAD_VERSION: return "bad version";
        case FRAME_BAD_KIND: return "bad kind";
        case FRAME_BAD_LENGTH: return "bad length";
        case FRAME_BAD_ADDRESS: return "bad address";
        case FRAME_BAD_SITE: return "bad site";
        case FRAME_BAD_REQUEST_ID: return "bad request id";
        case FRAME_BAD_RESERVED: return "bad reserved field";
        case FRAME_SHORT: return "short header";
        default: return "unknown";
    }
}
