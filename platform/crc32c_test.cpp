/*
 * Checks the checksum against published values, its handling of empty input and pieces, and each
 * method against a plain bitwise computation. The last test calls the methods directly, because
 * crc32cContinue uses just one of them on a given machine.
 */
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/crc32c_methods.h"

TEST(Crc32c, KnownValues)
{
    struct Case {
        std::string data;
        u32 crc;
    };
    // Check values of the Castagnoli polynomial (RFC 3720 test vectors among them).
    const Case cases[] = {
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
        {"a", 0xC1D04330u},
    };
    // The length comes from the string object, so the 32 NUL bytes count as data.
    for (const auto &c : cases) {
        EXPECT_EQ(crc32c(c.data.data(), static_cast<u32>(c.data.size())), c.crc) << c.data.size();
    }
}

TEST(Crc32c, NullOrEmptyIsZero)
{
    EXPECT_EQ(crc32c(nullptr, 10), 0u);
    EXPECT_EQ(crc32c("abc", 0), 0u);
    EXPECT_EQ(crc32cContinue(0x1234u, nullptr, 3), 0x1234u);
}

TEST(Crc32c, ContinueOverPiecesEqualsWhole)
{
    const char *text = "the quick brown fox jumps over the lazy dog";
    u32 whole = crc32c(text, static_cast<u32>(std::strlen(text)));
    // Both ends are included: a cut at 0 or at the full length makes one piece empty, which must
    // leave the running value alone. The complement is taken once, after the second piece.
    for (u32 cut = 0; cut <= std::strlen(text); ++cut) {
        u32 running = crc32cContinue(0xFFFFFFFFu, text, cut);
        running = crc32cContinue(running, text + cut, static_cast<u32>(std::strlen(text)) - cut);
        EXPECT_EQ(~running, whole) << cut;
    }
}

namespace {

// The definition, one bit at a time.
u32 crcBitwise(u32 crc, const unsigned char *p, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return crc;
}

}  // namespace

// Every method agrees with the definition over random contents, lengths,
// alignments and running values, including the lengths around a word.
TEST(Crc32c, MethodsAgreeWithTheDefinitionOnRandomBuffers)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(20261215);
    std::vector<unsigned char> buf(70000);
    for (auto &b : buf) {
        b = static_cast<unsigned char>(rng());
    }
    struct Method {
        const char *name;
        u32 (*fn)(u32, const unsigned char *, size_t);
        // False where the processor lacks the instruction, and the method is then skipped.
        bool usable;
    };
    const Method methods[] = {
        {"table", &crc32cContinueTable, true},
        {"instruction", &crc32cContinueInstruction, crc32cHasInstruction()},
    };
    for (int round = 0; round < 2000; ++round) {
        // Rounds 0 to 63 use their own number as length, which covers the short tails. Later ones
        // stay below 300, except every tenth, which may reach 69999.
        size_t len = round < 64 ? static_cast<size_t>(round) : rng() % (round % 10 == 0 ? buf.size() : 300);
        size_t offset = rng() % 16;
        // Keeps the range inside the buffer: offset 15 with length 69999 is cut to 69985.
        if (offset + len > buf.size()) {
            len = buf.size() - offset;
        }
        u32 start = rng();
        u32 want = crcBitwise(start, buf.data() + offset, len);
        for (const auto &m : methods) {
            if (m.usable) {
                ASSERT_EQ(m.fn(start, buf.data() + offset, len), want) << m.name << " len " << len << " at " << offset;
            }
        }
        // Also runs the public entry, whichever method it picked; a length of 0 must return start.
        ASSERT_EQ(crc32cContinue(start, buf.data() + offset, static_cast<u32>(len)), len == 0 ? start : want);
    }
}
