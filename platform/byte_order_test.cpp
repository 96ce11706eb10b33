#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct Case {
    u64 value;
    size_t bytes;
    std::vector<u8> wire;
};

// Values whose bytes all differ, so a swapped or shifted byte shows.
const Case kCases[] = {
    {0x0102, 2, {0x02, 0x01}},
    {0xFFFE, 2, {0xFE, 0xFF}},
    {0x01020304, 4, {0x04, 0x03, 0x02, 0x01}},
    {0x80000001, 4, {0x01, 0x00, 0x00, 0x80}},
    {0x0102030405060708ull, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {0xF0E0D0C0B0A09080ull, 8, {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}},
    {0x00ABCDEF, 3, {0xEF, 0xCD, 0xAB}},
};

TEST(ByteOrder, WritesLeastSignificantByteFirstAndReadsItBack)
{
    for (const Case &c : kCases) {
        // At an odd offset: the fields of the formats are not aligned.
        std::array<u8, 12> buf {};
        buf.fill(0x55);
        u8 *at = buf.data() + 1;
        putLe(at, c.value, c.bytes);
        EXPECT_EQ(std::vector<u8>(at, at + c.bytes), c.wire) << std::hex << c.value;
        EXPECT_EQ(buf[0], 0x55);
        EXPECT_EQ(buf[1 + c.bytes], 0x55) << "wrote past the field";
        EXPECT_EQ(getLe(c.wire.data(), c.bytes), c.value) << std::hex << c.value;
    }
}

TEST(ByteOrder, FixedWidthsMatchTheWidthOfTheirField)
{
    u8 buf[8] = {};
    putU16(buf, 0xA1B2);
    EXPECT_EQ(buf[0], 0xB2);
    EXPECT_EQ(buf[1], 0xA1);
    EXPECT_EQ(getU16(buf), 0xA1B2);
    putU32(buf, 0xA1B2C3D4);
    EXPECT_EQ(buf[0], 0xD4);
    EXPECT_EQ(buf[3], 0xA1);
    EXPECT_EQ(getU32(buf), 0xA1B2C3D4u);
    putU64(buf, 0x1122334455667788ull);
    EXPECT_EQ(buf[0], 0x88);
    EXPECT_EQ(buf[7], 0x11);
    EXPECT_EQ(getU64(buf), 0x1122334455667788ull);
    // A narrower read takes only its own bytes.
    EXPECT_EQ(getU32(buf), 0x55667788u);
    EXPECT_EQ(getU16(buf), 0x7788);
}

}  // namespace
