/*
 * Pins the node-to-bit numbering against literal bytes, so a change of layout fails even if set,
 * clear and check still agree with one another. The tests start from a zeroed 64-byte map, change
 * it through the C calls and compare either the whole array or the answers for single nodes.
 * Out-of-range ids and NULL maps come last.
 */
#include "outside/nodefabric/node_bitmap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Map = std::array<u8, NODE_BITMAP_BYTES>;

// Golden bytes: each set bit lands in byte n / 8 under mask 1 << (n % 8).
TEST(NodeBitmapTest, GoldenBytes) {
    struct Case {
        u32 node;
        size_t byte;
        u8 mask;
    };
    const Case cases[] = {
        {0, 0, 0x01}, {1, 0, 0x02}, {7, 0, 0x80}, {8, 1, 0x01}, {13, 1, 0x20},
        {63, 7, 0x80}, {64, 8, 0x01}, {255, 31, 0x80}, {511, 63, 0x80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        Map m{};
        ASSERT_EQ(0, setNodeBitmap(m.data(), c.node));
        Map want{};
        want[c.byte] = c.mask;
        EXPECT_EQ(want, m);
        EXPECT_EQ(1, checkNodeBitmap(m.data(), c.node));
        ASSERT_EQ(0, clearNodeBitmap(m.data(), c.node));
        EXPECT_EQ(Map{}, m);
        EXPECT_EQ(0, checkNodeBitmap(m.data(), c.node));
    }
}

TEST(NodeBitmapTest, SeveralNodesShareBytes) {
    Map m{};
    for (u32 n : {0u, 2u, 5u, 9u, 40u}) {
        ASSERT_EQ(0, setNodeBitmap(m.data(), n));
    }
    // Nodes 0, 2 and 5 add up to 0x01 + 0x04 + 0x20 = 0x25 in byte 0; node 9 is 0x02 in byte 1 and
    // node 40 is 0x01 in byte 5. The bytes not listed are zero.
    const Map want = {0x25, 0x02, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(want, m);
    for (u32 n = 0; n < NODE_BITMAP_MAX_NODES; ++n) {
        bool in = n == 0 || n == 2 || n == 5 || n == 9 || n == 40;
        ASSERT_EQ(in ? 1 : 0, checkNodeBitmap(m.data(), n)) << n;
    }
    clearNodeBitmap(m.data(), 2);
    EXPECT_EQ(0x21, m[0]) << "clearing one node leaves its neighbours";
}

// A 64-bit word copied into a cleared map and back (as flag words are kept in
// stored rows) keeps bit n as node n.
TEST(NodeBitmapTest, FirstWordMatchesLittleEndianBits) {
    Map m{};
    const u64 word = (1ull << 0) | (1ull << 33) | (1ull << 63);
    for (int i = 0; i < 8; ++i) {
        // Shifting puts the low byte first on any host, so bit 33 lands in byte 4 under mask 0x02.
        m[i] = static_cast<u8>(word >> (8 * i));
    }
    EXPECT_EQ(1, checkNodeBitmap(m.data(), 0));
    EXPECT_EQ(1, checkNodeBitmap(m.data(), 33));
    EXPECT_EQ(1, checkNodeBitmap(m.data(), 63));
    EXPECT_EQ(0, checkNodeBitmap(m.data(), 1));
    setNodeBitmap(m.data(), 5);
    u64 back = 0;
    for (int i = 0; i < 8; ++i) {
        back |= static_cast<u64>(m[i]) << (8 * i);
    }
    EXPECT_EQ(word | (1ull << 5), back);
}

TEST(NodeBitmapTest, OutOfRangeAndNullChangeNothing) {
    Map m{};
    EXPECT_EQ(-1, setNodeBitmap(m.data(), NODE_BITMAP_MAX_NODES));
    EXPECT_EQ(-1, clearNodeBitmap(m.data(), 0xFFFFFFFFu));
    EXPECT_EQ(Map{}, m);
    // A full map ensures that the 0 expected next does not come from a clear bit inside it.
    m.fill(0xFF);
    EXPECT_EQ(0, checkNodeBitmap(m.data(), NODE_BITMAP_MAX_NODES));
    EXPECT_EQ(-1, setNodeBitmap(nullptr, 1));
    EXPECT_EQ(-1, clearNodeBitmap(nullptr, 1));
    EXPECT_EQ(0, checkNodeBitmap(nullptr, 1));
}

}  // namespace
