/*
 * Checks the frame header encoder and decoder against each other and against fixed byte offsets.
 * One valid request header is the common starting point: tests encode it, change fields or bytes,
 * and look at what the decoder returns. Refusals are checked with a table of single faults, short
 * and null input, and values just past the limits, while the largest legal values must pass. A
 * seeded random run then looks for accepted headers that do not encode back to the same bytes.
 */
#include "outside/nodefabric/transport_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A header the decoder must accept, with a different value in nearly every field so that swapped
// fields show up. Node 15 and sid 199 are the highest accepted, as the table below expects 16 and
// 200 to be refused.
FrameHeader sampleRequest()
{
    FrameHeader h;
    h.length = 1234;
    h.kind = FRAME_REQUEST;
    h.sNid = 1;
    h.sSid = 2;
    h.sPid = 1036;
    h.dNid = 15;
    h.dSid = 199;
    h.dPid = 1035;
    h.msgTimeOut = 8;
    h.opCode = 0x1122334455667788ull;
    h.priAttr = 0xABCDEF02u;
    h.epoch = 0x0102030405060708ull;
    h.msgVersion = 1;
    h.requestId = 0xFEDCBA9876543210ull;
    // The rest of site stays zero from its initializer; the decoder must refuse stray bytes behind
    // the terminator.
    strcpy(h.site, "site0");
    return h;
}

TEST(TransportFrame, RoundTripIsLittleEndianFieldByField)
{
    FrameHeader h = sampleRequest();
    u8 buf[FRAME_HEADER_LEN];
    encodeFrameHeader(h, buf);
    // Spot checks of the byte layout: magic, length, kind, opcode.
    EXPECT_EQ(buf[0], 0x56);
    EXPECT_EQ(buf[3], 0x31);
    // 1234 is 0x04D2, so byte 4 holds 0xD2 and byte 5 holds 0x04.
    EXPECT_EQ(buf[4], 1234 & 0xFF);
    EXPECT_EQ(buf[5], 1234 >> 8);
    EXPECT_EQ(buf[8], FRAME_REQUEST);
    EXPECT_EQ(buf[28], 0x88);
    EXPECT_EQ(buf[35], 0x11);
    // The site fills bytes 60 to 91, the end of the header; reading it as a C string relies on its
    // terminator lying within them.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 60)), "site0");

    FrameHeader out;
    ASSERT_EQ(decodeFrameHeader(buf, sizeof(buf), out), FRAME_OK);
    EXPECT_EQ(out.length, h.length);
    EXPECT_EQ(out.kind, h.kind);
    EXPECT_EQ(out.sNid, h.sNid);
    EXPECT_EQ(out.sSid, h.sSid);
    EXPECT_EQ(out.sPid, h.sPid);
    EXPECT_EQ(out.dNid, h.dNid);
    EXPECT_EQ(out.dSid, h.dSid);
    EXPECT_EQ(out.dPid, h.dPid);
    EXPECT_EQ(out.msgTimeOut, h.msgTimeOut);
    EXPECT_EQ(out.opCode, h.opCode);
    EXPECT_EQ(out.priAttr, h.priAttr);
    EXPECT_EQ(out.epoch, h.epoch);
    EXPECT_EQ(out.msgVersion, h.msgVersion);
    EXPECT_EQ(out.requestId, h.requestId);
    EXPECT_STREQ(out.site, "site0");
}

// These store the low byte first at any offset, aligned or not: put16(b + 10, 2) writes 02 00.
// They let a row plant values directly in the encoded bytes.
void put16(u8 *p, u16 v) { p[0] = static_cast<u8>(v); p[1] = static_cast<u8>(v >> 8); }
void put32(u8 *p, u32 v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i)); }
void put64(u8 *p, u64 v) { for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i)); }

struct Malformed {
    const char *what;
    void (*mutate)(u8 *buf);
    int expected;
};

// Each row damages a fresh copy of the encoded sample, which has a 1234-byte length and a nonzero
// request id. Rows that switch to a kind without a reply also clear the id at offset 52, so that
// only the length can be at fault. The node message row uses 64 MiB - 11, which with the 12-byte
// node header comes to 64 MiB + 1.
const Malformed kMalformed[] = {
    {"wrong magic", [](u8 *b) { b[0] ^= 0xFF; }, FRAME_BAD_MAGIC},
    {"version 2", [](u8 *b) { put16(b + 10, 2); }, FRAME_BAD_VERSION},
    {"flags set", [](u8 *b) { b[9] = 1; }, FRAME_BAD_RESERVED},
    {"reserved set", [](u8 *b) { put16(b + 50, 7); }, FRAME_BAD_RESERVED},
    {"kind 0", [](u8 *b) { b[8] = 0; }, FRAME_BAD_KIND},
    {"kind 7", [](u8 *b) { b[8] = 7; }, FRAME_BAD_KIND},
    {"kind 255", [](u8 *b) { b[8] = 255; }, FRAME_BAD_KIND},
    {"length 64 MiB + 1", [](u8 *b) { put32(b + 4, FRAME_MAX_BODY + 1); }, FRAME_BAD_LENGTH},
    {"length 0xFFFFFFFF", [](u8 *b) { put32(b + 4, 0xFFFFFFFFu); }, FRAME_BAD_LENGTH},
    {"hello with a body", [](u8 *b) { b[8] = FRAME_HELLO; put64(b + 52, 0); }, FRAME_BAD_LENGTH},
    {"control with a body", [](u8 *b) { b[8] = FRAME_CONTROL; put64(b + 52, 0); }, FRAME_BAD_LENGTH},
    {"node message above the limit", [](u8 *b) { b[8] = FRAME_KELT; put64(b + 52, 0); put32(b + 4, FRAME_MAX_BODY - 11); }, FRAME_BAD_LENGTH},
    {"source node 16", [](u8 *b) { put16(b + 12, 16); }, FRAME_BAD_ADDRESS},
    {"source sid 200", [](u8 *b) { put16(b + 14, 200); }, FRAME_BAD_ADDRESS},
    {"destination node 0xFFFF", [](u8 *b) { put16(b + 18, 0xFFFF); }, FRAME_BAD_ADDRESS},
    {"destination sid 200", [](u8 *b) { put16(b + 20, 200); }, FRAME_BAD_ADDRESS},
    {"request without id", [](u8 *b) { put64(b + 52, 0); }, FRAME_BAD_REQUEST_ID},
    {"reply without id", [](u8 *b) { b[8] = FRAME_REPLY; put64(b + 52, 0); }, FRAME_BAD_REQUEST_ID},
    {"one-way with an id", [](u8 *b) { b[8] = FRAME_ONEWAY; }, FRAME_BAD_REQUEST_ID},
    {"site not terminated", [](u8 *b) { memset(b + 60, 'a', 32); }, FRAME_BAD_SITE},
    {"site with a control character", [](u8 *b) { b[61] = '\n'; }, FRAME_BAD_SITE},
    {"bytes behind the site's end", [](u8 *b) { b[80] = 'x'; }, FRAME_BAD_SITE},
};

TEST(TransportFrame, DecoderRefusesMalformedHeaders)
{
    for (const auto &m : kMalformed) {
        u8 buf[FRAME_HEADER_LEN];
        encodeFrameHeader(sampleRequest(), buf);
        m.mutate(buf);
        FrameHeader out;
        // A marker unlike the sample's opCode, so a decoder that fills the output before it has
        // finished checking is caught.
        out.opCode = 77;
        EXPECT_EQ(decodeFrameHeader(buf, sizeof(buf), out), m.expected) << m.what;
        EXPECT_EQ(out.opCode, 77u) << "refused header must not fill the output: " << m.what;
    }
}

TEST(TransportFrame, ShortOrNullInputIsRefused)
{
    u8 buf[FRAME_HEADER_LEN];
    encodeFrameHeader(sampleRequest(), buf);
    FrameHeader out;
    EXPECT_EQ(decodeFrameHeader(buf, FRAME_HEADER_LEN - 1, out), FRAME_SHORT);
    EXPECT_EQ(decodeFrameHeader(nullptr, FRAME_HEADER_LEN, out), FRAME_SHORT);
}

TEST(TransportFrame, LimitsAreInclusive)
{
    u8 buf[FRAME_HEADER_LEN];
    FrameHeader h = sampleRequest();
    // Only the header is decoded, so no body of this size is needed. One byte more is refused in
    // the table above.
    h.length = FRAME_MAX_BODY;
    encodeFrameHeader(h, buf);
    FrameHeader out;
    EXPECT_EQ(decodeFrameHeader(buf, sizeof(buf), out), FRAME_OK);
    EXPECT_EQ(out.length, FRAME_MAX_BODY);
    // 31 characters and the terminator use the whole field.
    memset(h.site, 'z', FRAME_SITE_LEN - 1);
    h.site[FRAME_SITE_LEN - 1] = '\0';
    encodeFrameHeader(h, buf);
    EXPECT_EQ(decodeFrameHeader(buf, sizeof(buf), out), FRAME_OK);
    EXPECT_EQ(strlen(out.site), FRAME_SITE_LEN - 1);
}

// Random headers: the decoder never reads outside the buffer (the sanitizer
// watches), and what it accepts encodes back to the same bytes.
TEST(TransportFrame, RandomHeadersAreEitherRefusedOrStable)
{
    // The fixed seed makes a reported iteration number repeatable.
    std::mt19937 rng(12345);
    u8 base[FRAME_HEADER_LEN];
    encodeFrameHeader(sampleRequest(), base);
    size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // A heap buffer of exactly the header's size lets the sanitizer notice a read even one
        // byte past the end.
        std::vector<u8> buf(base, base + FRAME_HEADER_LEN);
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            buf[rng() % buf.size()] = static_cast<u8>(rng());
        }
        FrameHeader out;
        if (decodeFrameHeader(buf.data(), buf.size(), out) != FRAME_OK) {
            continue;
        }
        ++accepted;
        u8 again[FRAME_HEADER_LEN];
        encodeFrameHeader(out, again);
        ASSERT_EQ(memcmp(again, buf.data(), FRAME_HEADER_LEN), 0) << "iteration " << i;
    }
    // Without this the test would also pass if every header were refused and no round trip were
    // compared.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
