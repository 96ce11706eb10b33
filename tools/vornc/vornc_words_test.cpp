// What vornc says: result codes and states in words, blobs shortened, the
// words of a write, the node configuration it chooses, and the reasons it
// finds in the object descriptions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_host.h"
#include "tools/vornc/vornc_objects.h"
#include "tools/vornc/vornc_result.h"
#include "tools/vornc/vornc_set_input.h"

namespace vornc {
namespace {

namespace fs = std::filesystem;

// Two kinds of check: a few codes are compared with their full sentence, the rest only have to
// have a name and a meaning of their own. A code left out of both lists is not covered, so a new
// one belongs in one of them.
TEST(VorncWords, EveryResultCodeHasANameAndWords)
{
    struct Row {
        s32 code;
        const char *text;
    };
    // The sentence is built as name, number in brackets, then meaning. The row for 12345 fixes
    // what a code without an entry yields: the name unknown, with the number still printed so that
    // it can be looked up.
    const Row rows[] = {
        {VORN_ERR, "error VORN_ERR (-1): refused without a more precise reason"},
        {VORN_ERR_KEY_EXIST, "error VORN_ERR_KEY_EXIST (5): the key (or table) already exists"},
        {14, "error VORN_ERR_NOT_VIEW_DB (14): the database is not a view database"},
        {VORN_ERR_NOT_MASTER, "error VORN_ERR_NOT_MASTER (86): this node is not the master; only the master serves "
                              "requests"},
        {12345, "error unknown (12345): no meaning is known for this code"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(describeResultCode(r.code), r.text);
    }
    // The two texts compared against below are the fallbacks that the 12345 row expects. If the
    // fallback wording changes, change it here too, or these checks would pass even for a code
    // without an entry.
    for (s32 code : {VORN_OK, VORN_ERR_DB_WRITE, VORN_ERR_DB_EXIST, VORN_ERR_DB_NOT_EXIST, VORN_ERR_DB_BUSY,
                     VORN_ERR_KEY_NOT_EXIST, VORN_ERR_DB_CLOSE, VORN_ERR_VERSION_MISMATCH, VORN_ERR_NOT_DISK_DB,
                     VORN_ERR_NOT_WORKING, VORN_ERR_UNKNOWN_OPCODE, VORN_ERR_IN_PROCESS, VORN_ERR_ON_UPGRADE,
                     VORN_ERR_SUB_LAG, VORN_ERR_ALREADY_DONE, VORN_ERR_SESSION_EPOCH, VORN_ERR_EXPORT_TRANSFER}) {
        EXPECT_STRNE(resultCodeName(code), "unknown") << code;
        EXPECT_STRNE(resultCodeWords(code), "no meaning is known for this code") << code;
    }
}

TEST(VorncWords, StatusAnswersInWords)
{
    EXPECT_EQ(describeStatusAnswer(3), "state 3 normal (serving master)");
    EXPECT_EQ(describeStatusAnswer(5), "state 5 configuring (master, not serving yet)");
    // rfind with position 0 can match only at the start, so this is a prefix test: the words after
    // it may change freely.
    EXPECT_EQ(describeStatusAnswer(4).rfind("state 4 not serving as master", 0), 0u);
    EXPECT_EQ(describeStatusAnswer(9), "state 9 unknown");
}

// Covers both sides of the limit. The expected text shows 16 bytes, 00 to 0f: a blob of exactly
// kBlobBytesShown bytes is printed whole, a longer one is cut there and followed by dots and its
// full length.
TEST(VorncWords, ALongBlobIsShortenedWithItsLength)
{
    std::vector<u8> bytes(300);
    for (size_t i = 0; i < bytes.size(); i++) {
        // The cast wraps at 256, so byte 256 is 00 again; only the first 16 bytes reach the
        // expected text.
        bytes[i] = static_cast<u8>(i);
    }
    VornValue v{};
    v.type = 9;
    // The value only points into bytes, so the vector must stay alive and keep its size until the
    // last cellText call.
    v.value.blob = bytes.data();
    v.length = kBlobBytesShown;
    EXPECT_EQ(cellText(v), "0x000102030405060708090a0b0c0d0e0f");
    v.length = 300;
    EXPECT_EQ(cellText(v), "0x000102030405060708090a0b0c0d0e0f... (300 bytes)");
}

TEST(VorncWords, TheWordsOfAWrite)
{
    std::vector<std::string> words;
    std::string why;
    // The double space before col and the space at the end must produce no empty words, while
    // spaces inside quotes stay and a backslash keeps a quote as part of the word.
    ASSERT_TRUE(splitWords(R"(insert t "a \"b\" c"  col "x y" )", &words, &why));
    EXPECT_EQ(words, (std::vector<std::string>{"insert", "t", "a \"b\" c", "col", "x y"}));
    EXPECT_FALSE(splitWords("insert t \"open", &words, &why));

    // mkstemp writes the chosen name over the X characters, so this must be a writable array; the
    // rows below then use it as the path after the @ sign.
    char tmpl[] = "/tmp/vornc_value.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string big(1 << 20, 'v');
    ASSERT_EQ(write(fd, big.data(), big.size()), (ssize_t)big.size());
    close(fd);
    struct Row {
        std::vector<std::string> words;
        bool ok;
        size_t ops;
        const char *why;
    };
    // An insert or update gives one operation per COLUMN VALUE pair, so a 1 b two makes 2, while a
    // delete makes one without naming a column. A refused write leaves the list empty and gives
    // its exact reason.
    const Row rows[] = {
        {{"insert", "t", "k", "a", "1", "b", "two"}, true, 2, ""},
        {{"update", "t", "k", "a", "@@x"}, true, 1, ""},
        {{"delete", "t", "k"}, true, 1, ""},
        {{"insert", "t", "k", "a", std::string("@") + tmpl}, true, 1, ""},
        {{"insert", "t", "k"}, false, 0, "insert takes a table, a key and COLUMN VALUE pairs"},
        {{"insert", "t", "k", "a"}, false, 0, "insert takes a table, a key and COLUMN VALUE pairs"},
        {{"insert", "t", "k", "a", "1", "a", "2"}, false, 0, "column a is named twice"},
        {{"delete", "t", "k", "a"}, false, 0, "delete takes a table and a key"},
        {{"upsert", "t", "k"}, false, 0, "a write starts with insert, update or delete"},
        {{"insert", "t", "k", "a", "@/nonexistent/v"}, false, 0, "cannot read the value file /nonexistent/v"},
        {{"insert", "t", "k", "a", "@-"}, false, 0, "@- cannot be used while the writes come from standard input"},
    };
    for (const Row &r : rows) {
        std::vector<SetOperation> ops;
        // The text left by the unclosed quote above, or by an earlier row, must go first, since
        // accepted rows expect an empty reason.
        why.clear();
        EXPECT_EQ(parseWrite(r.words, "obj", false, &ops, &why), r.ok) << r.words[0] << " " << why;
        EXPECT_EQ(ops.size(), r.ops) << why;
        EXPECT_EQ(why, r.why);
    }
    std::vector<SetOperation> ops;
    ASSERT_TRUE(parseWrite({"insert", "t", "k", "a", "1", "b", "@@x"}, "obj", false, &ops, &why));
    EXPECT_EQ(ops[0].column, "a");
    // A doubled @ stands for a literal one: @@x is stored as @x and no file is read.
    EXPECT_EQ(ops[1].value, "@x");
    EXPECT_EQ(ops[1].object, "obj");
    ASSERT_TRUE(parseWrite({"update", "t", "k", "a", std::string("@") + tmpl}, "", false, &ops, &why));
    // The list still held the two operations of the previous call, so finding the file's content
    // at position 0 shows that parseWrite starts it afresh. Comparing all 1048576 bytes shows that
    // a large value is not cut.
    EXPECT_EQ(ops[0].value, big);
    unlink(tmpl);
}

TEST(VorncWords, TheNodeConfigurationChosen)
{
    char tmpl[] = "/tmp/vornc_host.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fs::create_directories(dir + "/unix/node0");
    fs::create_directories(dir + "/tcp/node0");
    // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before chooseNodeConfig reads it.
    std::ofstream(dir + "/unix/node0/vorn-node.conf") << "node_id=0\nnode.0=unix:/x/run/node0\n";
    std::ofstream(dir + "/tcp/node0/vorn-node.conf") << "node_id=0\nnode.0=tcp:10.91.0.1:6100\n";
    std::ofstream(dir + "/own.conf") << "node_id=1\n";
    std::ofstream(dir + "/empty.conf");
    // Inside a node, or with VORN_NODE_CONF, nothing changes.
    ConfigChoice c = chooseNodeConfig("", dir + "/own.conf", nullptr);
    EXPECT_TRUE(c.nodeConf.empty() && c.error.empty());
    // The same directory and empty file lead to a chosen cluster further down, so the third
    // argument alone holds the choice back here.
    c = chooseNodeConfig(dir + "/unix", dir + "/empty.conf", "/some/file");
    EXPECT_TRUE(c.nodeConf.empty() && c.error.empty());
    // On the host: a cluster over Unix sockets is reached.
    c = chooseNodeConfig(dir + "/unix", dir + "/empty.conf", nullptr);
    EXPECT_EQ(c.nodeConf, dir + "/unix/node0/vorn-node.conf");
    // The test never creates this file: the path is derived from the chosen node's directory and
    // returned without requiring that it exists.
    EXPECT_EQ(c.objects, dir + "/unix/node0/vorn-objects.conf");
    EXPECT_TRUE(c.error.empty());
    // One over TCP, or none, is said at once.
    c = chooseNodeConfig(dir + "/tcp", dir + "/empty.conf", nullptr);
    EXPECT_NE(c.error.find("speaks TCP"), std::string::npos) << c.error;
    c = chooseNodeConfig(dir + "/none", dir + "/empty.conf", nullptr);
    EXPECT_NE(c.error.find("no local cluster in " + dir + "/none"), std::string::npos) << c.error;
    fs::remove_all(dir);
}

TEST(VorncWords, ReasonsFromTheObjectDescriptions)
{
    std::vector<ObjectType> types;
    ASSERT_EQ(loadObjectTypes(VORN_OBJDESC_FIXTURE, &types), 0);
    EXPECT_NE(describeObjectTypes(types).find(
                  "type cfg_database\n  table cfg_node key node_name columns node_name, node_id, site, weight, payload\n"),
              std::string::npos);
    // An empty string means that nothing is wrong with the table or the columns asked for.
    EXPECT_EQ(explainTable(types, "disk_item", {"amount", "flags"}), "");
    EXPECT_EQ(explainTable(types, "disk_item", {"amount", "nope"}),
              "table disk_item (type disk_database) has no column nope; its columns: item_key, amount, flags");
    EXPECT_NE(explainTable(types, "cfg_node", {"layout"}).find("has no column layout"), std::string::npos)
        << "an attribute without a column is no column";
    EXPECT_EQ(explainTable(types, "nosuch", {}).rfind("no database type has a table nosuch", 0), 0u);
    // The way out it names is written as every command's usage writes it.
    EXPECT_NE(explainTable(types, "nosuch", {}).find("needs --object OBJECT,"), std::string::npos)
        << explainTable(types, "nosuch", {});
    EXPECT_EQ(loadObjectTypes("/nonexistent/objects.conf", &types), -1);
}

// Hints that name what the refused request got wrong: a table the database
// does not hold (and the type it belongs to), a delete of a table not laid
// out as the object named, a view's parent, a virtual database's table names.
TEST(VorncWords, HintsNameWhatTheRequestGotWrong)
{
    std::vector<ObjectType> types;
    ASSERT_EQ(loadObjectTypes(VORN_OBJDESC_FIXTURE, &types), 0);
    // Each hint must contain every listed fragment, so the wording between the fragments may
    // change without breaking a case.
    struct Case {
        std::string hint;
        std::vector<std::string> says;
    } cases[] = {
        {explainAbsentTable(types, "vp_item", true),
         {"this database holds no table vp_item", "vp_item is a table of type vp_database", "a view, which is read-only"}},
        {explainAbsentTable(types, "vp_other", false), {"holds no table vp_other", "(--tables)", "type vp_database"}},
        {explainDeleteTable("ex2", "cfg_node"), {"no table ex2 laid out as cfg_node", "created from another object"}},
        {explainDeleteTable("neverexisted", ""), {"no table neverexisted laid out as neverexisted"}},
        {explainViewParent("p1", "vp_database"), {"p1 must be a disk database of type vp_database"}},
    };
    for (const Case &c : cases) {
        for (const std::string &text : c.says) {
            EXPECT_NE(c.hint.find(text), std::string::npos) << c.hint << "\n lacks: " << text;
        }
    }
    // A described table of another database's type names no type it lacks.
    EXPECT_EQ(explainAbsentTable(types, "nosuch", true).find("of type"), std::string::npos);
    // Without a place to ask, a table no type describes is no served one.
    std::vector<std::string> columns{"x"};
    // The vector starts with one entry to show that a failed lookup empties it instead of leaving
    // old columns behind.
    EXPECT_FALSE(servedColumns("wt", &columns));
    EXPECT_TRUE(columns.empty());
    EXPECT_EQ(explainServedTooLong("wt", "k", {{"nv", "abc"}}), "");
    // A table command's refusal is a virtual database's only for its ids.
    EXPECT_EQ(explainVirtualTableCommand(-5), "");
    EXPECT_EQ(explainVirtualTableCommand(7), "");
    EXPECT_NE(explainVirtualTableCommand(-100).find("holds the tables of its type"), std::string::npos);
}

TEST(VorncWords, AVirtualTypeWhoseTableNamesLeaveNoRoomIsNamed)
{
    std::vector<ObjectType> types(1);
    types[0].name = "vlong";
    types[0].tables.push_back(ObjectTable{std::string(30, 's'), "k", {"k"}});
    EXPECT_EQ(explainVirtualNames(types, "vlong"), "");
    // The lengths add up to 63: a name of 50 leaves 13, which is too little, while the 30 of the
    // first table leaves 33 and brought no hint. The hint must name the long table although it
    // comes second.
    types[0].tables.push_back(ObjectTable{std::string(50, 'l'), "k", {"k"}});
    std::string hint = explainVirtualNames(types, "vlong");
    EXPECT_NE(hint.find("table " + std::string(50, 'l') + " of type vlong has 50, leaving 13"), std::string::npos)
        << hint;
    // A type that is not in the list gives no hint rather than an error.
    EXPECT_EQ(explainVirtualNames(types, "other"), "");
}

}  // namespace
}  // namespace vornc
