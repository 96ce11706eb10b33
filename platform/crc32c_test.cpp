#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    for (u32 cut = 0; cut <= std::strlen(text); ++cut) {
        u32 running = crc32cContinue(0xFFFFFFFFu, text, cut);
        running = crc32cContinue(running, text + cut, static_cast<u32>(std::strlen(text)) - cut);
        EXPECT_EQ(~running, whole) << cut;
    }
}
