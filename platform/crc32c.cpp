#include "platform/crc32c.h"

#include <array>

namespace {

constexpr u32 kPolynomial = 0x82F63B78u;

constexpr std::array<u32, 256> makeTable()
{
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<u32, 256> kTable = makeTable();

}  // namespace

extern "C" u32 crc32cContinue(u32 crc, const void *buffer, u32 length)
{
    if (buffer == nullptr || length == 0) {
        return crc;
    }
    const auto *p = static_cast<const unsigned char *>(buffer);
    for (u32 i = 0; i < length; ++i) {
        crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

extern "C" u32 crc32c(const void *buffer, u32 length)
{
    if (buffer == nullptr || length == 0) {
        return 0;
    }
    return ~crc32cContinue(0xFFFFFFFFu, buffer, length);
}
