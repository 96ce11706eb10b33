/*
 * Checks the name comparison and its byte folding against a table of name pairs, against NULL
 * arguments, and over all 256 byte values.
 */
#include "platform/sql_name.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char *a;
    const char *b;
    // How many leading bytes count: TABLE_ONE and table_two are one name at 6 (table_), and two
    // names at 7, where O meets t.
    size_t max;
    bool same;
};

TEST(SqlNameRule, NamesDifferingOnlyInAsciiCaseAreOne)
{
    // The largest size_t, the same as the default bound, so the terminators end the comparison.
    const size_t all = static_cast<size_t>(-1);
    const NameCase cases[] = {
        {"cfg_param", "cfg_param", all, true},
        {"cfg_param", "CFG_PARAM", all, true},
        {"Cfg_Param9", "cFG_pARAM9", all, true},
        {"cfg_param", "cfg_para", all, false},    // a prefix is another name
        {"cfg_para", "cfg_param", all, false},
        {"cfg_param", "cfg-param", all, false},   // only letters fold
        {"a@", "a`", all, false},                 // '@' and '`' sit beside the letters, and stay apart
        {"a[", "a{", all, false},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", all, false},  // non-ASCII letters keep their case
        {"", "", all, true},
        {"", "a", all, false},
        {"TABLE_ONE", "table_two", 6, true},      // within the bound
        {"TABLE_ONE", "table_two", 7, false},
        {"ab", "AB", 128, true},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(c.same, isSameSqlName(c.a, c.b, c.max)) << c.a << " / " << c.b << " max " << c.max;
        // The swapped call shows that the order of the arguments does not matter, even when one
        // name is a prefix of the other.
        EXPECT_EQ(c.same, isSameSqlName(c.b, c.a, c.max)) << c.b << " / " << c.a << " max " << c.max;
    }
}

TEST(SqlNameRule, NullIsOnlyItself)
{
    EXPECT_TRUE(isSameSqlName(nullptr, nullptr));
    EXPECT_FALSE(isSameSqlName("a", nullptr));
    EXPECT_FALSE(isSameSqlName(nullptr, "a"));
}

TEST(SqlNameRule, FoldsCapitalsOnly)
{
    // An int counter, because a char could never reach 256 to end the loop.
    for (int c = 0; c < 256; c++) {
        char in = static_cast<char>(c);
        char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : in;
        EXPECT_EQ(want, foldSqlNameChar(in)) << c;
    }
}

}  // namespace
