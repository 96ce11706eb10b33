/*
 * Checks the numeric conversions against tables of text, value and whether a log line is expected,
 * then the exact log wording, the signed limits and the lower-casing.
 */
#include "platform/numeric.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/syslog_line.h"

namespace {

struct U64Case {
    const char *text;
    u64 value;
    bool logged;      // a refusal or stop is reported
    s32 isUnsigned;   // ZULT_IsUnsignedNumbericStr
};

// The limits come in pairs: 18446744073709551615 is the largest accepted value and the same number
// plus one gives 0. The long row of zeros shows that the value counts, not the number of digits.
const U64Case kU64Cases[] = {
    {"0", 0, false, 0},
    {"42", 42, false, 0},
    {"007", 7, false, 0},
    {"0x1f", 31, false, 0},
    {"0XFF", 255, false, 0},
    {"0xDeadBeef", 0xdeadbeefULL, false, 0},
    {"18446744073709551615", UINT64_MAX, false, 0},
    {"0xffffffffffffffff", UINT64_MAX, false, 0},
    {"0x00000000000000000001", 1, false, 0},
    // refused: no digits or out of range give 0, which callers read as absent
    {"", 0, true, -1},
    {"0x", 0, true, -1},
    {"0X", 0, true, -1},
    {"18446744073709551616", 0, true, -1},
    {"99999999999999999999999", 0, true, -1},
    {"0x10000000000000000", 0, true, -1},
    {"-5", 0, true, -1},
    {" 5", 0, true, -1},
    {"abc", 0, true, -1},
    // stopped: the value read so far
    {"0x1G", 1, true, -1},
    {"12a", 12, true, -1},
    {"12 ", 12, true, -1},
    {"0xg", 0, true, -1},
};

} // namespace

TEST(ZultStrToU64, Table)
{
    for (const auto &c : kU64Cases) {
        zult::SysLogCapture log;
        EXPECT_EQ(ZULT_StrToU64(c.text), c.value) << '"' << c.text << '"';
        EXPECT_EQ(!log.lines().empty(), c.logged) << '"' << c.text << '"';
        // Called after the log check, so the line above judges ZULT_StrToU64 alone.
        EXPECT_EQ(ZULT_IsUnsignedNumbericStr(c.text), c.isUnsigned) << '"' << c.text << '"';
    }
}

TEST(ZultStrToU64, NullAndMessages)
{
    zult::SysLogCapture log;
    EXPECT_EQ(ZULT_StrToU64(nullptr), 0u);
    EXPECT_EQ(ZULT_IsUnsignedNumbericStr(nullptr), -1);
    // Must come before the refusals below, which write to the same capture.
    EXPECT_TRUE(log.lines().empty());
    ZULT_StrToU64("12a");
    EXPECT_TRUE(log.contains("Not a numbric str: (12a)."));
    ZULT_StrToU64("18446744073709551616");
    EXPECT_TRUE(log.contains("Numeric str out of range: (18446744073709551616)."));
}

TEST(ZultStrToS64, Table)
{
    struct Case {
        const char *text;
        s64 value;
        bool logged;
    };
    // 9223372036854775808 is refused but accepted with a minus sign, as the negative range reaches
    // one further. 18446744073709551615 passes the unsigned scan and fails at the signed limit.
    const Case cases[] = {
        {"-5", -5, false},
        {"5", 5, false},
        {"-0x10", -16, false},
        {"9223372036854775807", INT64_MAX, false},
        {"-9223372036854775808", INT64_MIN, false},
        {"9223372036854775808", 0, true},
        {"-9223372036854775809", 0, true},
        {"18446744073709551615", 0, true},
        {"--5", 0, true},
        {"-", 0, true},
        {"", 0, true},
        {"-12a", -12, true},
    };
    for (const auto &c : cases) {
        zult::SysLogCapture log;
        EXPECT_EQ(ZULT_StrToS64(c.text), c.value) << '"' << c.text << '"';
        EXPECT_EQ(!log.lines().empty(), c.logged) << '"' << c.text << '"';
    }
    EXPECT_EQ(ZULT_StrToS64(nullptr), 0);
}

TEST(ZultStrToLower, InPlace)
{
    // The last byte lies outside ASCII and has to come through unchanged, as do the digits and
    // punctuation.
    char text[] = "AbC-xYZ_09\xC4";
    ZULT_StrToLower(text);
    EXPECT_STREQ(text, "abc-xyz_09\xC4");
    char empty[] = "";
    ZULT_StrToLower(empty);
    EXPECT_STREQ(empty, "");
    ZULT_StrToLower(nullptr);
}
