/*
 * Computes CRC-32C in two interchangeable ways, with look-up tables built at compile time or with
 * the SSE4.2 instruction. crc32c adds the initial and final steps around crc32cContinue, which
 * deals with empty input and hands the rest to a method chosen once, on first use. Both methods
 * take and return the bare running value, so a checksum may be continued with either.
 */
#include "platform/crc32c.h"

#include <array>
#include <cstring>

#include "platform/crc32c_methods.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr u32 kPolynomial = 0x82F63B78u;

using Tables = std::array<std::array<u32, 256>, 8>;

// Table k gives the CRC of a byte followed by k zero bytes, so eight bytes
// are folded in one step with eight look-ups.
constexpr Tables makeTables()
{
    Tables t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        t[0][i] = c;
    }
    for (u32 i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) {
            // Appends one more zero byte to the entry of table k - 1. This reads table 0 at
            // arbitrary positions, which is why the loop above must have filled it completely.
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

u64 load64(const unsigned char *p)
{
    // Copied because p may have any alignment.
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;  // little-endian machines only, as the callers' formats are
}

using Method = u32 (*)(u32, const unsigned char *, size_t);

Method chooseMethod()
{
    return crc32cHasInstruction() ? &crc32cContinueInstruction : &crc32cContinueTable;
}

}  // namespace

u32 crc32cContinueTable(u32 crc, const unsigned char *p, size_t length)
{
    while (length >= 8) {
        // The running value falls on the first four bytes of the word. The first byte has seven
        // more behind it and so uses table 7, the last uses table 0.
        u64 v = load64(p) ^ crc;
        crc = kTables[7][v & 0xFFu] ^ kTables[6][(v >> 8) & 0xFFu] ^ kTables[5][(v >> 16) & 0xFFu] ^
              kTables[4][(v >> 24) & 0xFFu] ^ kTables[3][(v >> 32) & 0xFFu] ^ kTables[2][(v >> 40) & 0xFFu] ^
              kTables[1][(v >> 48) & 0xFFu] ^ kTables[0][v >> 56];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = kTables[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__)

bool crc32cHasInstruction()
{
    return __builtin_cpu_supports("sse4.2");
}

// The attribute admits the instruction in this function alone, so the processor must be checked
// before it is called.
__attribute__((target("sse4.2"))) u32 crc32cContinueInstruction(u32 crc, const unsigned char *p, size_t length)
{
    u64 c = crc;
    // Single bytes up to an 8-byte boundary: an address ending in 5 takes three.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
        c = _mm_crc32_u8(static_cast<u32>(c), *p++);
        --length;
    }
    while (length >= 8) {
        c = _mm_crc32_u64(c, load64(p));
        p += 8;
        length -= 8;
    }
    // The instruction leaves the upper half zero, so nothing is lost.
    u32 r = static_cast<u32>(c);
    while (length-- > 0) {
        r = _mm_crc32_u8(r, *p++);
    }
    return r;
}

#else

bool crc32cHasInstruction()
{
    return false;
}

u32 crc32cContinueInstruction(u32 crc, const unsigned char *p, size_t length)
{
    return crc32cContinueTable(crc, p, length);
}

#endif

extern "C" u32 crc32cContinue(u32 crc, const void *buffer, u32 length)
{
    if (buffer == nullptr || length == 0) {
        return crc;
    }
    // Initialised once, even when several threads arrive together.
    static const Method method = chooseMethod();
    return method(crc, static_cast<const unsigned char *>(buffer), length);
}

extern "C" u32 crc32c(const void *buffer, u32 length)
{
    if (buffer == nullptr || length == 0) {
        return 0;
    }
    return ~crc32cContinue(0xFFFFFFFFu, buffer, length);
}
