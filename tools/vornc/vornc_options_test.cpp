/*
 * Table-driven checks of the command-line helpers: each test walks an array of cases and makes one
 * call per row. The number parser and the option taker get an output variable preset to a marker
 * value, so the rows that fail also prove that the variable is left alone. The search for unknown
 * options has no output variable; its answer is the returned word, empty when nothing is unknown.
 * Each failure message carries input of its row, since the source line is the same for the whole
 * array.
 */
#include "tools/vornc/vornc_options.h"

#include <gtest/gtest.h>

using vornc::OptionResult;
using vornc::parseOptionNumber;
using vornc::takeNumberOption;

TEST(VorncOptions, NumbersAreWholeAndUnsigned)
{
    // value is compared only when ok is true; the zeros in the refused rows are fillers.
    struct Case {
        const char *text;
        bool ok;
        unsigned long long value;
    };
    // "010" must give 10, not 8. "0x" is too short to choose base 16, so it is read as decimal and
    // stops at the x; "0x 1" does choose base 16, but no digit follows the prefix and the parse
    // again ends at the x.
    const Case cases[] = {
        {"0", true, 0},          {"17", true, 17},       {"0x10", true, 16}, {"18446744073709551615", true, ~0ULL},
        {"18446744073709551616", false, 0},  // past the largest number
        {"-1", false, 0},        {"+1", false, 0},       {" 1", false, 0},   {"1 ", false, 0},
        {"", false, 0},          {"1x", false, 0},       {"node", false, 0},
        {"010", true, 10},       {"08", true, 8},        {"0X1f", true, 31}, {"0x", false, 0},
        {"0x-1", false, 0},      {"0x 1", false, 0},
    };
    for (const Case &c : cases) {
        // No accepted row has the value 12345, so finding it afterwards shows that nothing was
        // written.
        unsigned long long v = 12345;
        EXPECT_EQ(parseOptionNumber(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : 12345ULL) << '"' << c.text << '"';
    }
}

TEST(VorncOptions, AValueOutsideItsFieldIsRefusedNotCut)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        unsigned long long min;
        unsigned long long max;
        OptionResult want;
        unsigned long long value;  // *out after the call
        std::vector<std::string> left;
    };
    // The bounds themselves are accepted: 65535 is taken with a maximum of 0xFFFF, while 65536 is
    // BAD and both words stay in args.
    const std::vector<Case> cases = {
        {"--node", {"--node", "3", "status"}, 0, 0xFFFF, OptionResult::TAKEN, 3, {"status"}},
        {"--node", {"status", "--node", "65535"}, 0, 0xFFFF, OptionResult::TAKEN, 65535, {"status"}},
        {"--node", {"--node", "65536", "status"}, 0, 0xFFFF, OptionResult::BAD, 99, {"--node", "65536", "status"}},
        {"--interval", {"--interval", "0"}, 1, 3600, OptionResult::BAD, 99, {"--interval", "0"}},
        {"--interval", {"--interval", "1"}, 1, 3600, OptionResult::TAKEN, 1, {}},
        {"--sid", {"--sid", "-1"}, 0, 0xFFFF, OptionResult::BAD, 99, {"--sid", "-1"}},
        {"--node", {"--node"}, 0, 0xFFFF, OptionResult::BAD, 99, {"--node"}},
        {"--node", {"status"}, 0, 0xFFFF, OptionResult::ABSENT, 99, {"status"}},
    };
    for (const Case &c : cases) {
        // The call erases the option and its value from the vector it gets, so it works on a copy
        // of the const row.
        std::vector<std::string> args = c.args;
        unsigned long long v = 99;
        EXPECT_EQ(takeNumberOption(args, c.name, c.min, c.max, &v), c.want) << c.name << ' ' << c.args.size();
        EXPECT_EQ(v, c.value) << c.name;
        EXPECT_EQ(args, c.left) << c.name;
    }
}

// An option is known when the command's usage shows it, and takes as many
// words as the usage names after it; any other "--word" is unknown.
TEST(VorncOptions, AnOptionTheUsageDoesNotShowIsNamed)
{
    // Here --where takes three words and --limit one: the closing bracket ends the count. The
    // small letters of the trailing description keep its words from counting as placeholders.
    const char *scan = "scan DB TABLE [--columns A,B] [--where COLUMN OP VALUE]... [--limit N]\n"
                       "       [--object OBJECT]   rows as a table";
    // T1,T2 is one word and so one value; --memory is followed by a bar and takes none.
    const char *createdb = "createdb NAME TYPE [--memory | --view PARENT --tables T1,T2 | --virtual]   create";
    struct Case {
        const char *usage;
        std::vector<std::string> words;
        const char *unknown;
    };
    // In the row with "--where value = --x --limit 2", --where stands at index 2 and skips indexes
    // 3 to 5, so the next word looked at is --limit. With one more word before it, --x lands on
    // index 6 and is reported.
    const Case cases[] = {
        {scan, {"cfg1", "cfg_param"}, ""},
        {scan, {"cfg1", "cfg_param", "--bogus"}, "--bogus"},
        {scan, {"cfg1", "cfg_param", "--limit", "3", "--object", "cfg_param"}, ""},
        // The values of --where are its own, even when written like options.
        {scan, {"cfg1", "cfg_param", "--where", "value", "=", "--x", "--limit", "2"}, ""},
        {scan, {"cfg1", "cfg_param", "--where", "value", "=", "a", "--x"}, "--x"},
        {scan, {"cfg1", "cfg_param", "--columns", "--limit"}, ""},
        {scan, {"cfg1", "cfg_param", "--limit"}, ""},  // its missing value is the command's to say
        {createdb, {"v", "t", "--memory", "--bogus"}, "--bogus"},
        {createdb, {"v", "t", "--view", "p", "--tables", "a,b"}, ""},
        {createdb, {"v", "t", "--virtual"}, ""},
        {createdb, {"v", "t", "--virtual]"}, "--virtual]"},
        {"status                   server state in words", {"--bogus"}, "--bogus"},
        {"status                   server state in words", {"-1", "-", "--"}, ""},
        {"import PACKAGE (DB | --all)   bring a package", {"/p.tgz", "--all"}, ""},
        {"import PACKAGE (DB | --all)   bring a package", {"/p.tgz", "--al"}, "--al"},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words) {
            words += w + " ";
        }
        EXPECT_EQ(vornc::unknownOption(c.usage, c.words), c.unknown) << c.usage << " / " << words;
    }
}
