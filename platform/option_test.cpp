/*
 * Runs the parser at both levels against tables of argument words. runRecord loops over DBG_GetOpt
 * and runLong over _getopt_internal; each collects what every call returned, up to and including
 * the final -1, and the tests compare the whole list. Args supplies the writable argument vector.
 * The remaining tests call the parser step by step to check the stop after an error, bad indexes,
 * message length, resuming and the independence of two parses.
 */
#include "platform/option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Mutable argument vector built from literals.
class Args {
public:
    // Not explicit, so that a table row can give its words as a plain braced list.
    Args(std::initializer_list<const char *> list)
    {
        for (const char *s : list) {
            store_.emplace_back(s);
        }
        // Pointers are taken only after every string is stored: growing the vector may move the
        // strings, and a short string keeps its text inside the object itself.
        for (auto &s : store_) {
            ptrs_.push_back(s.data());
        }
        // Ends the vector with a null as main's argv does; argc() doesn't count it.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> store_;
    // These point into store_, so a copy of an Args would still refer to the original's strings.
    // The tests build the objects in place and pass them by reference.
    std::vector<char *> ptrs_;
};

// One returned step: the code, its optarg (or "<null>") and, for errors, optopt
// and the message.
struct Step {
    int code;
    std::string optarg;
    int optopt;
    std::string message;
    bool operator==(const Step &o) const
    {
        return code == o.code && optarg == o.optarg && optopt == o.optopt && message == o.message;
    }
};

// Lets a failed comparison print its steps readably. Codes up to 31 appear as '#', so the
// non-option code 1 puts no control character into the output.
std::ostream &operator<<(std::ostream &os, const Step &s)
{
    return os << "{" << s.code << " '" << (s.code > 31 ? static_cast<char>(s.code) : '#') << "', " << s.optarg
              << ", " << s.optopt << ", \"" << s.message << "\"}";
}

std::vector<Step> runRecord(Args &args, const char *optstring, u32 *endIndex = nullptr)
{
    DbgOptState rec = {};
    std::vector<Step> steps;
    // The cap ends the loop if the parser fails to reach -1; the surplus steps then make the
    // comparison fail.
    for (int i = 0; i < 20; ++i) {
        int rc = DBG_GetOpt(args.argc(), args.argv(), optstring, &rec);
        // Copied into strings at once, because the next call overwrites the record's message.
        steps.push_back({rc, rec.optarg != nullptr ? rec.optarg : "<null>", rec.optopt, rec.message});
        if (rc == -1) {
            break;
        }
    }
    if (endIndex != nullptr) {
        *endIndex = rec.optind;
    }
    return steps;
}

const std::string kNull = "<null>";

} // namespace

TEST(DbgGetOpt, Table)
{
    struct Case {
        const char *name;
        Args args;
        const char *optstring;
        std::vector<Step> steps;
        u32 endIndex;
    };
    // After an error the second step is -1 with optopt kept and the message empty, since
    // DBG_GetOpt refuses to go on. endIndex tells what was consumed: with "+c:" it stays 1, on the
    // non-option, while after "--" it is 3, on the word behind it.
    Case cases[] = {
        {"option with argument", {"help", "-c", "ls"}, "c:", {{'c', "ls", 0, ""}, {-1, kNull, 0, ""}}, 3},
        {"argument in the same word", {"help", "-cls"}, "c:", {{'c', "ls", 0, ""}, {-1, kNull, 0, ""}}, 2},
        {"non-option in place", {"help", "ls"}, "c:", {{1, "ls", 0, ""}, {-1, kNull, 0, ""}}, 2},
        {"missing argument",
         {"help", "-c"},
         "c:",
         {{'?', kNull, 'c', "Error help: option requires an argument -- c"}, {-1, kNull, 'c', ""}},
         2},
        {"missing argument, silent colon mode", {"help", "-c"}, ":c:", {{':', kNull, 'c', ""}, {-1, kNull, 'c', ""}}, 2},
        {"options must stand alone", {"prog", "-ab"}, "ab", {{'?', kNull, 'a', ""}, {-1, kNull, 'a', ""}}, 2},
        {"invalid option",
         {"prog", "-x"},
         "ab",
         {{'?', kNull, 'x', "Error prog: invalid option -- x"}, {-1, kNull, 'x', ""}},
         2},
        {"colon is never an option",
         {"prog", "-:"},
         "a:",
         {{'?', kNull, ':', "Error prog: invalid option -- :"}, {-1, kNull, ':', ""}},
         2},
        {"plus stops at first non-option", {"prog", "x", "-c", "y"}, "+c:", {{-1, kNull, 0, ""}}, 1},
        {"minus returns non-options in place",
         {"prog", "x", "-c", "y", "z"},
         "-c:",
         {{1, "x", 0, ""}, {'c', "y", 0, ""}, {1, "z", 0, ""}, {-1, kNull, 0, ""}},
         5},
        {"double dash ends options",
         {"prog", "-a", "--", "-b"},
         "ab",
         {{'a', kNull, 0, ""}, {-1, kNull, 0, ""}},
         3},
        {"lone dash is a non-option", {"prog", "-"}, "a", {{1, "-", 0, ""}, {-1, kNull, 0, ""}}, 2},
        {"optional argument only in the same word",
         {"prog", "-o", "val", "-oval"},
         "o::",
         {{'o', kNull, 0, ""}, {1, "val", 0, ""}, {'o', "val", 0, ""}, {-1, kNull, 0, ""}},
         4},
        {"argument that looks like an option", {"prog", "-c", "-a"}, "ac:", {{'c', "-a", 0, ""}, {-1, kNull, 0, ""}}, 3},
        {"no arguments at all", {"prog"}, "a", {{-1, kNull, 0, ""}}, 1},
    };
    for (auto &c : cases) {
        u32 endIndex = 0;
        EXPECT_EQ(runRecord(c.args, c.optstring, &endIndex), c.steps) << c.name;
        EXPECT_EQ(endIndex, c.endIndex) << c.name;
    }
}

TEST(DbgGetOpt, RecordWithErrorReturnsAtOnceUntilCleared)
{
    Args args({"help", "-c", "ls"});
    DbgOptState rec = {};
    // Any non-zero value stands for an earlier error; this letter isn't even in the option string.
    rec.optopt = 'z';
    strcpy(rec.message, "old");
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", &rec), -1);
    EXPECT_EQ(rec.optind, 0u); // nothing parsed
    EXPECT_STREQ(rec.message, "");
    // Clearing optopt is enough to resume. optind is still 0, so parsing begins at the first word
    // after the program name.
    rec.optopt = 0;
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", &rec), 'c');
    EXPECT_STREQ(rec.optarg, "ls");
}

TEST(DbgGetOpt, NullArgumentsAndBadIndex)
{
    Args args({"help", "-c", "ls"});
    DbgOptState rec = {};
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), nullptr, &rec), -1);
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", nullptr), -1);
    rec.optind = 99; // past the end: nothing is read out of bounds
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", &rec), -1);
    // Becomes negative when converted to int, so it is caught by the lower bound, where 99 was
    // caught by the upper one. optopt is still 0 from the call before, so the index check is
    // reached.
    rec.optind = 0x80000000u;
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", &rec), -1);
}

TEST(DbgGetOpt, MessageCutTo79Characters)
{
    std::string longName(200, 'p');
    // A long program name is enough to overrun the message, as each error text begins with "Error
    // " and that name.
    Args args({longName.c_str(), "-c"});
    DbgOptState rec = {};
    EXPECT_EQ(DBG_GetOpt(args.argc(), args.argv(), "c:", &rec), '?');
    EXPECT_EQ(strlen(rec.message), 79u);
    EXPECT_EQ(std::string(rec.message).substr(0, 10), "Error pppp");
}

namespace {

// Target of the "set" row, which stores 7 here and makes the parser return 0.
int g_flag = 0;

// The names overlap on purpose: "val" stands after "value", so an exact match has to win over an
// earlier prefix; "va" fits two rows that differ; "col" fits two that act alike. The expected
// longindex values count these rows, so inserting one above others shifts them.
const GetoptLongOption kLong[] = {
    {"verbose", GETOPT_NO_ARGUMENT, nullptr, 'v'},
    {"value", GETOPT_REQUIRED_ARGUMENT, nullptr, 'V'},
    {"color", GETOPT_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"colour", GETOPT_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"set", GETOPT_NO_ARGUMENT, &g_flag, 7},
    {"val", GETOPT_NO_ARGUMENT, nullptr, 'X'},
    {nullptr, 0, nullptr, 0},
};

// Holds longindex in place of optopt, to show which table row was matched.
struct LongStep {
    int code;
    std::string optarg;
    int longindex;
    std::string message;
    bool operator==(const LongStep &o) const
    {
        return code == o.code && optarg == o.optarg && longindex == o.longindex && message == o.message;
    }
};

std::ostream &operator<<(std::ostream &os, const LongStep &s)
{
    return os << "{" << s.code << ", " << s.optarg << ", " << s.longindex << ", \"" << s.message << "\"}";
}

std::vector<LongStep> runLong(Args &args, const char *optstring, int longOnly)
{
    // One full state serves all the steps, so unlike in runRecord an error doesn't stop the parse;
    // the -1 after it comes from running out of words.
    GetoptState st = {};
    std::vector<LongStep> steps;
    for (int i = 0; i < 20; ++i) {
        // Set afresh for each call, so -1 in a step means that the parser wrote no index, as for
        // errors, short options and non-options.
        int index = -1;
        int rc = _getopt_internal(&st, args.argc(), args.argv(), optstring, kLong, &index, longOnly);
        steps.push_back({rc, st.optarg != nullptr ? st.optarg : kNull, index, st.message});
        if (rc == -1) {
            break;
        }
    }
    return steps;
}

} // namespace

TEST(GetoptInternal, LongOptionsTable)
{
    struct Case {
        const char *name;
        Args args;
        const char *optstring;
        int longOnly;
        std::vector<LongStep> steps;
    };
    // Failures under "W;" show the word in optarg, because it is stored there before the name is
    // looked up; failures of "--" options show null. In long-only mode "-verbose" reports row 0
    // but "-v" reports -1, having been read as a short option.
    Case cases[] = {
        {"exact and abbreviated",
         {"p", "--verbose", "--verb", "--value=3", "--value", "4"},
         "",
         0,
         {{'v', kNull, 0, ""}, {'v', kNull, 0, ""}, {'V', "3", 1, ""}, {'V', "4", 1, ""}, {-1, kNull, -1, ""}}},
        {"exact match wins over a longer name", {"p", "--val"}, "", 0, {{'X', kNull, 5, ""}, {-1, kNull, -1, ""}}},
        {"abbreviation of names that act alike is not ambiguous",
         {"p", "--col=red"},
         "",
         0,
         {{'C', "red", 2, ""}, {-1, kNull, -1, ""}}},
        {"ambiguous abbreviation",
         {"p", "--va"},
         "",
         0,
         {{'?', kNull, -1, "Error p: option `--va' is ambiguous"}, {-1, kNull, -1, ""}}},
        {"unrecognized",
         {"p", "--nope"},
         "",
         0,
         {{'?', kNull, -1, "Error p: unrecognized option `--nope'"}, {-1, kNull, -1, ""}}},
        {"no argument allowed",
         {"p", "--verbose=1"},
         "",
         0,
         {{'?', kNull, -1, "Error p: option `--verbose' doesn't allow an argument"}, {-1, kNull, -1, ""}}},
        {"required argument missing",
         {"p", "--value"},
         "",
         0,
         {{'?', kNull, -1, "Error p: option `--value' requires an argument"}, {-1, kNull, -1, ""}}},
        {"required argument missing, colon mode", {"p", "--value"}, ":", 0, {{':', kNull, -1, ""}, {-1, kNull, -1, ""}}},
        {"optional argument absent", {"p", "--color", "x"}, "", 0,
         {{'C', kNull, 2, ""}, {1, "x", -1, ""}, {-1, kNull, -1, ""}}},
        {"flag stored", {"p", "--set"}, "", 0, {{0, kNull, 4, ""}, {-1, kNull, -1, ""}}},
        {"long only with one dash", {"p", "-verbose", "-v"}, "v", 1,
         {{'v', kNull, 0, ""}, {'v', kNull, -1, ""}, {-1, kNull, -1, ""}}},
        {"long only: any second match is ambiguous",
         {"p", "-col"},
         "",
         1,
         {{'?', kNull, -1, "Error p: option `-col' is ambiguous"}, {-1, kNull, -1, ""}}},
        {"long only unrecognized with one dash",
         {"p", "-zz"},
         "",
         1,
         {{'?', kNull, -1, "Error p: unrecognized option `-zz'"}, {-1, kNull, -1, ""}}},
        {"long only falls back to short options", {"p", "-ab"}, "a:", 1, {{'a', "b", -1, ""}, {-1, kNull, -1, ""}}},
        {"W; reads the next word as a long option", {"p", "-W", "verbose", "-Wvalue=9"}, "W;", 0,
         {{'v', kNull, 0, ""}, {'V', "9", 1, ""}, {-1, kNull, -1, ""}}},
        {"W; with an unknown word is left to the caller", {"p", "-W", "other"}, "W;", 0,
         {{'W', "other", -1, ""}, {-1, kNull, -1, ""}}},
        {"W; ambiguous",
         {"p", "-W", "va"},
         "W;",
         0,
         {{'?', "va", -1, "Error p: option `-W va' is ambiguous"}, {-1, kNull, -1, ""}}},
        {"W; no argument allowed",
         {"p", "-W", "verbose=1"},
         "W;",
         0,
         {{'?', "verbose=1", -1, "Error p: option `-W verbose' doesn't allow an argument"}, {-1, kNull, -1, ""}}},
    };
    for (auto &c : cases) {
        // Keeps a value stored by one row from carrying over to the next.
        g_flag = 0;
        EXPECT_EQ(runLong(c.args, c.optstring, c.longOnly), c.steps) << c.name;
    }
    // The steps show only the code 0, so the stored value is checked in a run of its own. The loop
    // cleared the flag before its last row, which doesn't use "--set", so the 7 can come only from
    // here.
    Args args({"p", "--set"});
    runLong(args, "", 0);
    EXPECT_EQ(g_flag, 7);
}

TEST(OpenGetopt, KeepsPositionInsideAnArgument)
{
    // The full state walks grouped options of one argument, unlike DBG_GetOpt.
    Args args({"p", "-a", "-bc", "x"});
    GetoptState st = {};
    EXPECT_EQ(open_getopt(&st, args.argc(), args.argv(), "ab:c"), 'a');
    EXPECT_EQ(open_getopt(&st, args.argc(), args.argv(), "ab:c"), 'b');
    // The "c" is the argument of b, taken from the rest of the word, although c is also an option
    // in this string.
    EXPECT_STREQ(st.optarg, "c");
    EXPECT_EQ(open_getopt(&st, args.argc(), args.argv(), "ab:c"), 1);
    EXPECT_STREQ(st.optarg, "x");
    EXPECT_EQ(open_getopt(&st, args.argc(), args.argv(), "ab:c"), -1);
    // Equal to argc: all four words have been consumed.
    EXPECT_EQ(st.optind, 4);
}

TEST(OpenGetopt, InterleavedParsesKeepTheirOwnOrdering)
{
    // Two parses with different orderings interleaved: neither leaks its
    // ordering into the other (no global state).
    Args a({"p", "x", "-a"});
    Args b({"p", "x", "-a"});
    GetoptState sa = {};
    GetoptState sb = {};
    EXPECT_EQ(open_getopt(&sa, a.argc(), a.argv(), "+a"), -1);
    EXPECT_EQ(open_getopt(&sb, b.argc(), b.argv(), "a"), 1);
    // The "+" parse stopped without consuming "x", so it gives -1 again even though the other
    // parse has moved past its own "x" in between.
    EXPECT_EQ(open_getopt(&sa, a.argc(), a.argv(), "+a"), -1);
    EXPECT_EQ(open_getopt(&sb, b.argc(), b.argv(), "a"), 'a');
}
