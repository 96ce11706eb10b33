/*
 * Checks the bounded functions mostly through tables of cases, each run on a fresh Guarded buffer.
 * A case compares the result code and the destination's contents, then asks the buffer whether the
 * bytes around it are still intact. Single calls after the tables cover null pointers, zero sizes,
 * overlap and unterminated input. The scanning test instead separates refused formats from
 * accepted ones.
 */
#include "platform/boundscheck/boundscheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A destination with guard bytes on both sides, to catch writes past its size.
template <size_t N>
struct Guarded {
    // Arrays of char need no padding, so the guards lie directly against buf and a write one byte
    // too far hits them.
    char before[8];
    char buf[N];
    char after[8];
    Guarded()
    {
        memset(before, 'G', sizeof(before));
        // The 'x' fill has no terminator and differs from zero, so untouched, cleared and
        // unterminated bytes can be told apart.
        memset(buf, 'x', sizeof(buf));
        memset(after, 'G', sizeof(after));
    }
    bool intact() const
    {
        for (size_t i = 0; i < 8; ++i) {
            if (before[i] != 'G' || after[i] != 'G') {
                return false;
            }
        }
        return true;
    }
};

} // namespace

TEST(MemcpyS, Table)
{
    struct Case {
        const char *name;
        size_t destMax;
        const char *src;
        size_t count;
        errno_t result;
        // A std::string and not a C string, because cleared destinations are compared as eight
        // zero bytes.
        std::string expected; // first 8 bytes of the destination afterwards
    };
    const Case cases[] = {
        {"fits", 8, "abcdefgh", 8, EOK, "abcdefgh"},
        {"partial", 8, "abc", 3, EOK, "abcxxxxx"},
        {"zero count", 8, "abc", 0, EOK, "xxxxxxxx"},
        {"too long clears", 8, "abcdefghi", 9, BC_ERANGE_AND_RESET, std::string(8, '\0')},
        {"null source clears", 8, nullptr, 3, BC_EINVAL, std::string(8, '\0')},
        {"zero size", 0, "abc", 3, BC_EINVAL, "xxxxxxxx"},
        {"size above the maximum", BC_MAX_SIZE + 1, "abc", 3, BC_ERANGE, "xxxxxxxx"},
    };
    for (const auto &c : cases) {
        Guarded<8> g;
        // The size passed may differ from the real 8 bytes. That is harmless in these cases
        // because sizes of zero and above the maximum are refused before any write.
        EXPECT_EQ(memcpy_s(g.buf, c.destMax, c.src, c.count), c.result) << c.name;
        EXPECT_EQ(std::string(g.buf, 8), c.expected) << c.name;
        EXPECT_TRUE(g.intact()) << c.name;
    }
    EXPECT_EQ(memcpy_s(nullptr, 8, "abc", 3), BC_EINVAL);
}

TEST(MemcpyS, OverlapRefusedMemmoveAllowed)
{
    char buf[16] = "abcdefgh";
    // Source bytes 0 to 5 and destination bytes 2 to 7 share four bytes. The refusal clears from
    // buf + 2 onwards, so "ab" remains in front.
    EXPECT_EQ(memcpy_s(buf + 2, 14, buf, 6), BC_EOVERLAP_AND_RESET);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(buf[2], '\0');
    char mv[16] = "abcdefgh";
    // The same ranges are fine for a move: "abcdef" lands behind the first two letters, and the
    // zero already at index 8 ends the string.
    EXPECT_EQ(memmove_s(mv + 2, 14, mv, 6), EOK);
    EXPECT_STREQ(mv, "ababcdef");
    // Overlap is allowed for a move, but five bytes still do not fit in four.
    EXPECT_EQ(memmove_s(mv, 4, mv + 1, 5), BC_ERANGE_AND_RESET);
    EXPECT_EQ(memmove_s(mv, 4, nullptr, 1), BC_EINVAL);
    EXPECT_EQ(memmove_s(mv, 4, mv, 0), EOK);
}

TEST(MemsetS, Table)
{
    Guarded<8> g;
    EXPECT_EQ(memset_s(g.buf, 8, 'a', 4), EOK);
    EXPECT_EQ(std::string(g.buf, 8), "aaaaxxxx");
    // Nine bytes are asked for and eight are there: the call reports the error, yet the fill byte
    // itself is written.
    EXPECT_EQ(memset_s(g.buf, 8, 'b', 9), BC_ERANGE_AND_RESET);
    EXPECT_EQ(std::string(g.buf, 8), "bbbbbbbb"); // filled up to the size only
    EXPECT_TRUE(g.intact());
    EXPECT_EQ(memset_s(nullptr, 8, 0, 1), BC_EINVAL);
    EXPECT_EQ(memset_s(g.buf, 0, 0, 1), BC_EINVAL);
    EXPECT_EQ(memset_s(g.buf, BC_MAX_SIZE + 1, 0, 1), BC_ERANGE);
}

TEST(StrncpyS, Table)
{
    struct Case {
        const char *name;
        size_t destMax;
        const char *src;
        size_t count;
        errno_t result;
        const char *expected;
    };
    // Size 8 holds seven characters and the terminator. The count may exceed the size, since only
    // the length found in the source decides.
    const Case cases[] = {
        {"fits with terminator", 8, "abcdefg", 100, EOK, "abcdefg"},
        {"no room for terminator", 8, "abcdefgh", 100, BC_ERANGE_AND_RESET, ""},
        {"count cuts", 8, "abcdefghijk", 3, EOK, "abc"},
        {"count equal to size, short source", 8, "ab", 8, EOK, "ab"},
        {"count 0", 8, "abc", 0, EOK, ""},
        {"null source", 8, nullptr, 3, BC_EINVAL, ""},
    };
    for (const auto &c : cases) {
        Guarded<8> g;
        EXPECT_EQ(strncpy_s(g.buf, c.destMax, c.src, c.count), c.result) << c.name;
        EXPECT_STREQ(g.buf, c.expected) << c.name;
        EXPECT_TRUE(g.intact()) << c.name;
    }
    // A source without terminator within count is read no further than count.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    Guarded<8> g;
    // The array has no terminator, so the count of 4 is what stops the read; the copy adds its
    // own.
    EXPECT_EQ(strncpy_s(g.buf, 8, unterminated, 4), EOK);
    EXPECT_STREQ(g.buf, "abcd");
    EXPECT_EQ(strncpy_s(nullptr, 8, "a", 1), BC_EINVAL);
    EXPECT_EQ(strncpy_s(g.buf, 0, "a", 1), BC_EINVAL);
}

TEST(StrcpyS, Table)
{
    Guarded<4> g;
    EXPECT_EQ(strcpy_s(g.buf, 4, "abc"), EOK);
    EXPECT_STREQ(g.buf, "abc");
    EXPECT_EQ(strcpy_s(g.buf, 4, "abcd"), BC_ERANGE_AND_RESET);
    EXPECT_STREQ(g.buf, "");
    EXPECT_TRUE(g.intact());
    char s[16] = "hello";
    // The destination starts inside the source string, one byte further on.
    EXPECT_EQ(strcpy_s(s + 1, 15, s), BC_EOVERLAP_AND_RESET);
}

TEST(StrncatS, Table)
{
    struct Case {
        const char *name;
        const char *start;
        const char *src;
        size_t count;
        errno_t result;
        const char *expected;
    };
    // "abc" plus four characters makes seven and fits in 8 bytes; a fifth leaves no room for the
    // terminator, and the existing text is lost as well.
    const Case cases[] = {
        {"appends", "ab", "cde", 100, EOK, "abcde"},
        {"fills exactly", "abc", "defg", 100, EOK, "abcdefg"},
        {"one too many", "abc", "defgh", 100, BC_ERANGE_AND_RESET, ""},
        {"count cuts", "ab", "cdefghij", 2, EOK, "abcd"},
        {"null source", "ab", nullptr, 2, BC_EINVAL, ""},
    };
    for (const auto &c : cases) {
        Guarded<8> g;
        // Gives the append an existing string to find; without it buf is all 'x' and would be
        // refused.
        strcpy(g.buf, c.start);
        EXPECT_EQ(strncat_s(g.buf, 8, c.src, c.count), c.result) << c.name;
        EXPECT_STREQ(g.buf, c.expected) << c.name;
        EXPECT_TRUE(g.intact()) << c.name;
    }
    Guarded<8> unterminated; // no terminator within the size: refused
    EXPECT_EQ(strncat_s(unterminated.buf, 8, "a", 1), BC_EINVAL);
    EXPECT_TRUE(unterminated.intact());
    Guarded<8> g;
    strcpy(g.buf, "ab");
    EXPECT_EQ(strcat_s(g.buf, 8, "cdefg"), EOK);
    EXPECT_STREQ(g.buf, "abcdefg");
    // The buffer already holds seven characters, so a single one more is too many.
    EXPECT_EQ(strcat_s(g.buf, 8, "h"), BC_ERANGE_AND_RESET);
}

TEST(SnprintfS, Table)
{
    struct Case {
        const char *name;
        size_t destMax;
        size_t count;
        const char *arg;
        int result;
        const char *expected;
    };
    // The third and fifth rows both keep "abcdefg" but differ in result: a count of 100 makes the
    // cut an error, while a count of 7, below the size, makes it a success.
    const Case cases[] = {
        {"fits", 8, 100, "abc", 3, "abc"},
        {"fills exactly", 8, 100, "abcdefg", 7, "abcdefg"},
        {"cut short by the size", 8, 100, "abcdefgh", -1, "abcdefg"},
        {"cut on purpose by the count", 8, 3, "abcdef", 3, "abc"},
        {"count equal to size minus one", 8, 7, "abcdefghij", 7, "abcdefg"},
    };
    for (const auto &c : cases) {
        Guarded<8> g;
        EXPECT_EQ(snprintf_s(g.buf, c.destMax, c.count, "%s", c.arg), c.result) << c.name;
        EXPECT_STREQ(g.buf, c.expected) << c.name;
        EXPECT_TRUE(g.intact()) << c.name;
    }
    Guarded<8> g;
    EXPECT_EQ(snprintf_s(g.buf, 8, 7, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(g.buf, "42-x");
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "x"), -1);
    EXPECT_EQ(snprintf_s(g.buf, 0, 7, "x"), -1);
    EXPECT_TRUE(g.intact());
}

TEST(SprintfS, Table)
{
    Guarded<8> g;
    EXPECT_EQ(sprintf_s(g.buf, 8, "%d", 1234567), 7);
    EXPECT_STREQ(g.buf, "1234567");
    // Eight digits need nine bytes, and the seven that would fit are not kept.
    EXPECT_EQ(sprintf_s(g.buf, 8, "%d", 12345678), -1);
    EXPECT_STREQ(g.buf, "");
    EXPECT_TRUE(g.intact());
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
}

TEST(SscanfS, RefusesUnboundedConversions)
{
    struct Case {
        const char *format;
        bool refused;
    };
    // Refusal must come from a missing width alone: suppressed conversions write nothing, "%%" is
    // plain text, and in "%1$5s" only the digits after the dollar sign are a width.
    const Case cases[] = {
        {"%s", true},       {"%c", true},       {"%[a-z]", true},   {"%ls", true},
        {"%1$s", true},     {"%2$c", true},     {"%d %s", true},    {"%5s", false},
        {"%1$5s", false},   {"%*s", false},     {"%*[^,],%3s", false}, {"%d%%s", false},
        {"%3c", false},     {"%10[a-z]", false}, {"%d:%d", false},
    };
    for (const auto &c : cases) {
        char a[16] = {};
        char b[16] = {};
        // The destinations are large enough for any bounded case above.
        int rc = sscanf_s("abc,def", c.format, a, b);
        if (c.refused) {
            EXPECT_EQ(rc, -1) << c.format;
            EXPECT_STREQ(a, "") << c.format; // nothing written
        } else {
            // A conversion that fails to match is not a refusal: "%d" against "abc" returns 0.
            EXPECT_NE(rc, -1) << c.format;
        }
    }
    int x = 0;
    int y = 0;
    EXPECT_EQ(sscanf_s("12:34", "%d:%d", &x, &y), 2);
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 34);
    char word[6] = {};
    // A word of six bytes holds the five characters the width allows plus the terminator.
    EXPECT_EQ(sscanf_s("abcdefgh", "%5s", word), 1);
    EXPECT_STREQ(word, "abcde");
    char skip[4] = {};
    // The suppressed scan is not counted in the result, so only the "xyz" conversion makes up the
    // 1.
    EXPECT_EQ(sscanf_s("long,xyz", "%*[^,],%3s", skip), 1);
    EXPECT_STREQ(skip, "xyz");
    char pos[4] = {};
    EXPECT_EQ(sscanf_s("qrstuv", "%1$3s", pos), 1);
    EXPECT_STREQ(pos, "qrs");
    EXPECT_EQ(sscanf_s(nullptr, "%d", &x), -1);
    EXPECT_EQ(sscanf_s("1", nullptr), -1);
}
