// A text copied into a fixed field: cut to fit with its NUL, and nothing of
// what the field held before is left behind the copy.
#include "platform/text_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCopy, FitsTheFieldEndsInNulAndLeavesNothingBehind)
{
    struct Case {
        const char *in;
        std::string want;  // the field's 8 bytes
    };
    const Case cases[] = {
        {"ab", std::string("ab\0\0\0\0\0\0", 8)},
        {"abcdefg", std::string("abcdefg\0", 8)},   // size - 1 bytes: all of it
        {"abcdefghij", std::string("abcdefg\0", 8)},  // cut to fit
        {"", std::string(8, '\0')},
        {nullptr, std::string(8, '\0')},
    };
    for (const Case &c : cases) {
        char field[8];
        memset(field, 'x', sizeof(field));
        vornCopyText(field, sizeof(field), c.in);
        EXPECT_EQ(std::string(field, sizeof(field)), c.want) << (c.in != nullptr ? c.in : "(null)");
    }
}

TEST(TextCopy, AFieldOfNoBytesIsLeftAlone)
{
    char field = 'x';
    vornCopyText(&field, 0, "ab");
    EXPECT_EQ(field, 'x');
}

}  // namespace
