// Bit maps over byte arrays.
#include <gtest/gtest.h>

#include <array>

#include "platform/bitmap.h"

namespace {

// Bit 9 is byte 1 with weight 2, and bit 31 is byte 3 with weight 128. Bits 8 and 1 are probed
// because they share the byte or the in-byte position of bit 9.
TEST(Bitmap, BitLivesInByteNOver8)
{
    std::array<u8, 4> bits{};
    ZULT_set_bit(9, bits.data());
    EXPECT_EQ(bits[1], 0x02);
    EXPECT_EQ(ZULT_test_bit(9, bits.data()), 2u);
    EXPECT_EQ(ZULT_test_bit(8, bits.data()), 0u);
    EXPECT_EQ(ZULT_test_bit(1, bits.data()), 0u);
    ZULT_set_bit(31, bits.data());
    EXPECT_EQ(bits[3], 0x80);
    EXPECT_EQ(ZULT_test_bit(31, bits.data()), 128u);
    ZULT_set_bit(0, bits.data());
    EXPECT_EQ(ZULT_test_bit(0, bits.data()), 1u);
    ZULT_clear_bit(9, bits.data());
    EXPECT_EQ(bits[1], 0);
    // Clearing bit 9 must leave the neighbouring bytes as they were.
    EXPECT_EQ(bits[0], 0x01);
    EXPECT_EQ(bits[3], 0x80);
}

TEST(Bitmap, EveryBitIndependently)
{
    std::array<u8, 8> bits{};
    for (u32 n = 0; n < 64; n += 3) {
        ZULT_set_bit(n, bits.data());
    }
    for (u32 n = 0; n < 64; ++n) {
        // The test returns a weight, not 1, so it is compared with 0 before being matched against
        // a bool.
        EXPECT_EQ(ZULT_test_bit(n, bits.data()) != 0, n % 3 == 0) << n;
        if (n % 3 == 0) {
            EXPECT_EQ(ZULT_test_bit(n, bits.data()), 1u << (n % 8)) << n;
        }
    }
    // Clearing the multiples of 6 leaves the odd multiples of 3: 3, 9, 15 and so on.
    for (u32 n = 0; n < 64; n += 6) {
        ZULT_clear_bit(n, bits.data());
    }
    for (u32 n = 0; n < 64; ++n) {
        EXPECT_EQ(ZULT_test_bit(n, bits.data()) != 0, n % 3 == 0 && n % 6 != 0) << n;
    }
}

TEST(Bitmap, NullArrayDoesNothing)
{
    ZULT_set_bit(3, nullptr);
    ZULT_clear_bit(3, nullptr);
    EXPECT_EQ(ZULT_test_bit(3, nullptr), 0u);
}

}  // namespace
