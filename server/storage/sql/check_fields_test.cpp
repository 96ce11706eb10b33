// The rules admission and execution share, as tables of inputs: names that
// once stopped the cluster when they reached execution, keys that an integer
// column would have turned into 0, and values that do not fit their columns.
#include "server/storage/sql/check_fields.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/db_name.h"
#include "platform/db_name_test_cases.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst.h"

namespace {

// The code for a field that breaks a rule; the tables name another code, such as
// VORN_ERR_DB_EXIST, only where a well-formed request fails for a different reason.
constexpr s32 kRefused = VORN_ERR_REQ_REFUSED;

// A database name may start with a digit and hold dots, dashes and underscores inside, but not
// start with a dot or a dash. The two long rows pin the length limit: 31 characters pass and 32 do
// not.
TEST(CheckFieldsTest, NewDatabaseNames)
{
    struct Row {
        const char *name;
        bool ok;
    };
    const Row rows[] = {
        {"cfg1", true},
        {"a.b-c_9", true},
        {"0db", true},
        {"abcdefghijabcdefghijabcdefghij1", true},  // 31 characters
        {"abcdefghijabcdefghijabcdefghij12", false},  // 32
        {"a b", false},
        {"x'", false},
        {"a\"b", false},
        {"\xff\xfe", false},
        {"caf\xc3\xa9", false},
        {"../../x", false},
        {"a/b", false},
        {"", false},
        {".", false},
        {"..", false},
        {"-a", false},
        {".a", false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.ok, vornIsDbName(r.name)) << r.name;
    }
    // A null name must give false without being read as text.
    EXPECT_FALSE(vornIsDbName(nullptr));
}

// This rule differs from the one for database names: "0db" may name a database, but "1t" is no
// identifier, while a leading underscore is accepted.
TEST(CheckFieldsTest, SqlIdentifiers)
{
    struct Row {
        const char *name;
        bool ok;
    };
    const Row rows[] = {
        {"cfg_param", true}, {"_t1", true},  {"x'", false},   {"a\"b", false}, {"1t", false},
        {"a b", false},      {"", false},    {"t\xff", false}, {"a;b", false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.ok, isSqlIdentifier(r.name)) << r.name;
    }
    // These two lines pin the length limit, 127 characters in and 128 out. Each temporary string
    // lives until its full expression ends, so the pointer from c_str() stays valid during the
    // call.
    EXPECT_TRUE(isSqlIdentifier(std::string(127, 'a').c_str()));
    EXPECT_FALSE(isSqlIdentifier(std::string(128, 'a').c_str()));
}

// A small registry of the shapes the rules tell apart.
class CheckRowFieldsTest : public ::testing::Test {
protected:
    // Loads the descriptions below into the process-wide registry that findObjectDescByObjName
    // reads in runRow. This runs before each test of the fixture, so no test depends on what
    // another one loaded.
    void SetUp() override
    {
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal; afterwards it holds the real path.
        char path[] = "/tmp/check_fields_objects.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The last number of an attr line is the size that the value tests lean on: name ends in
        // 16, so a text of 16 characters passes and one of 17 is refused. Changing a size here
        // moves the boundaries expected in the tables below.
        const std::string text = "type t_database priority 2\n"
                                 "table t_item key item_id case 1\n"
                                 "attr item_id 7 8\n"
                                 "attr name 8 16\n"
                                 "attr amount 2 4\n"
                                 "attr flags 4 1\n"
                                 "attr small 0 1\n"
                                 "attr payload 9 8\n"
                                 "attr layout 14 0\n"
                                 "table t_text key item_key\n"
                                 "attr item_key 8 12\n"
                                 "attr value 8 256\n"
                                 "table t_signed key sid\n"
                                 "attr sid 3 8\n";
        // A short write would load a registry cut off midway, and later rows would then fail for
        // the wrong reason. A failed ASSERT in SetUp makes gtest skip the test body.
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        ASSERT_EQ(initPLOVManagerFromFile(path), 0);
        unlink(path);
    }
    // Empties the registry again, so that the next SetUp loads into a clean one.
    void TearDown() override { finiPLOVManager(); }
};

// The input value of a row. It owns its bytes, because runRow only points the operation at them:
// text serves strings and blobs, s serves both integer kinds.
struct Cell {
    u32 type;
    s64 s;
    std::string text;
};

Cell num(s64 v) { return Cell{VORN_CELL_S64, v, ""}; }
// The cast keeps the 64 bits as they are, and only the type tells the check to read them as
// unsigned.
Cell unum(u64 v) { return Cell{VORN_CELL_U64, static_cast<s64>(v), ""}; }
Cell str(std::string t) { return Cell{VORN_CELL_STRING, 0, std::move(t)}; }
// Only the length matters to the tests, so the content is a run of one letter.
Cell blob(size_t n) { return Cell{VORN_CELL_BLOB, 0, std::string(n, 'b')}; }

// One operation and its expected answer. The object picks the description while table is the name
// carried by the operation, so a row can pair a good description with a bad table name, as t_item
// with "x'".
struct OpRow {
    const char *object;
    u64 opCode;
    std::string table;
    std::string key;
    std::string column;
    Cell value;
    s32 want;
    // Compared only by the key test, and there only where want is 0.
    const char *stored;  // the key as claimed, when accepted
};

// Builds the operation from a row, runs the check and returns its code, leaving the claimed key in
// *stored. It does not look at want or stored of the row; comparing is left to the caller.
s32 runRow(const OpRow &r, std::string *stored)
{
    // The row is const and the operation takes writable pointers, so it gets copies. They must
    // outlive the check, since op only borrows their buffers.
    std::string table = r.table, key = r.key, column = r.column;
    RowOperation op{};
    op.tableName = table.data();
    op.key = key.data();
    op.columnName = column.data();
    op.value.type = r.value.type;
    // Strings and blobs need an explicit length. For integers it stays 0 from the initialisation
    // of op.
    if (r.value.type == VORN_CELL_STRING) {
        op.value.value.str = r.value.text.c_str();
        op.value.length = static_cast<u32>(r.value.text.size());
    } else if (r.value.type == VORN_CELL_BLOB) {
        op.value.value.blob = reinterpret_cast<const u8 *>(r.value.text.data());
        op.value.length = static_cast<u32>(r.value.text.size());
    } else {
        op.value.value.s = r.value.s;
    }
    // Zeroed, so a refusal that writes nothing reads back as an empty string. The longest key in
    // the tables has 200 characters and fits here, so its refusal comes from the column's size and
    // not from this buffer.
    char out[352] = {};
    s32 ret = checkRowOpFields(findObjectDescByObjName(r.object), op, r.opCode, out, sizeof(out));
    *stored = out;
    return ret;
}

// Two spellings of one integer must claim one key, or they would pass for different rows: "05"
// gives "5", "007" gives "7" and "-0" gives "0".
TEST_F(CheckRowFieldsTest, KeysAreClaimedInTheirStoredForm)
{
    // The integer bounds are -2^63 and 2^63-1, each tried at the edge. 2^64-1 is refused although
    // it fits an unsigned 64-bit integer, and 2^64 fits neither. Updates and deletes are held to
    // the same key rule as inserts.
    const std::vector<OpRow> rows = {
        {"t_item", VORN_OP_INSERT, "t_item", "5", "name", str("v5"), 0, "5"},
        {"t_item", VORN_OP_INSERT, "t_item", "05", "name", str("v5"), 0, "5"},
        {"t_item", VORN_OP_INSERT, "t_item", "0", "name", str("v0"), 0, "0"},
        // Each of these became 0 in the integer key column and overwrote row 0.
        {"t_item", VORN_OP_INSERT, "t_item", "abc", "name", str("vabc"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "xyz", "name", str("vxyz"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "5a", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", " 5", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "+5", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "-1", "name", str("v"), kRefused, ""},
        // An unsigned key is stored as SQLite's signed integer: past its
        // largest it would come back negative, and a scan would miss it.
        {"t_item", VORN_OP_INSERT, "t_item", "9223372036854775807", "name", str("v"), 0, "9223372036854775807"},
        {"t_item", VORN_OP_INSERT, "t_item", "9223372036854775808", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_DELETE, "t_item", "9223372036854775808", "", num(0), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "18446744073709551615", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "18446744073709551616", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "abc", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_DELETE, "t_item", "abc", "", num(0), kRefused, ""},
        {"t_item", VORN_OP_DELETE, "t_item", "007", "", num(0), 0, "7"},
        {"t_signed", VORN_OP_INSERT, "t_signed", "-9223372036854775808", "", num(0), 0, "-9223372036854775808"},
        {"t_signed", VORN_OP_INSERT, "t_signed", "-0", "", num(0), 0, "0"},
        {"t_signed", VORN_OP_INSERT, "t_signed", "9223372036854775808", "", num(0), kRefused, ""},
        // A text key keeps its text, within the key column's size.
        {"t_text", VORN_OP_INSERT, "t_text", "abc", "value", str("v"), 0, "abc"},
        {"t_text", VORN_OP_INSERT, "t_text", std::string(12, 'k'), "value", str("v"), 0, "kkkkkkkkkkkk"},
        {"t_text", VORN_OP_INSERT, "t_text", std::string(13, 'k'), "value", str("v"), kRefused, ""},
        {"t_text", VORN_OP_INSERT, "t_text", std::string(200, 'k'), "value", str("v"), kRefused, ""},
    };
    for (const OpRow &r : rows) {
        std::string stored;
        EXPECT_EQ(r.want, runRow(r, &stored)) << r.table << " key " << r.key;
        // A refused key has no stored form to compare.
        if (r.want == 0) {
            EXPECT_EQ(r.stored, stored) << r.key;
        }
    }
}

// Each integer column is tried on both sides of its range: amount takes -2147483648 to 2147483647,
// flags stops at 255 and refuses -1, small starts at -128 and refuses 128.
TEST_F(CheckRowFieldsTest, ValuesFitTheirDescribedColumns)
{
    // Text and numbers may cross over when the value fits: "12" is accepted for the integer amount
    // but "abc" is not, and 12345 is accepted for the text column name. A blob is refused for
    // amount at any rate with 4 bytes, the column's own size.
    const std::vector<OpRow> rows = {
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", num(2147483647), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", num(-2147483648LL), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", num(99999999999LL), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", num(-2147483649LL), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", str("abc"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", str("12"), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "amount", blob(4), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "flags", num(300), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "flags", num(255), 0, "1"},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "flags", num(-1), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "flags", unum(256), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "small", num(-128), 0, "1"},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "small", num(128), kRefused, ""},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "item_id", num(999999999999LL), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "name", str(std::string(16, 'n')), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "name", str(std::string(17, 'n')), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "name", num(12345), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "payload", blob(8), 0, "1"},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "payload", blob(9), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "layout", num(1), kRefused, ""},
        {"t_text", VORN_OP_INSERT, "t_text", "k", "value", str(std::string(100 * 1024, 'v')), kRefused, ""},
        // The record version is the server's column, checked elsewhere; a
        // column the description lacks is the schema check's to refuse.
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "vorn_resverved_version", num(2), 0, "1"},
        {"t_item", VORN_OP_UPDATE, "t_item", "1", "unknown_col", str("x"), 0, "1"},
    };
    for (const OpRow &r : rows) {
        std::string stored;
        EXPECT_EQ(r.want, runRow(r, &stored)) << r.column << " of " << r.table;
    }
}

// Names are checked before they can become part of a statement, for tables and columns alike,
// including quotes and bytes that are not ASCII.
TEST_F(CheckRowFieldsTest, TableAndColumnNames)
{
    // t_copy has no description of its own and still passes, because the description comes from
    // t_item and the table name only has to be well formed. Creating or deleting a table needs no
    // key or column.
    const std::vector<OpRow> rows = {
        {"t_item", VORN_OP_CREATE_TABLE, "t_copy", "", "", num(0), 0, ""},
        {"t_item", VORN_OP_CREATE_TABLE, "x'", "", "", num(0), kRefused, ""},
        {"t_item", VORN_OP_CREATE_TABLE, "a\"b", "", "", num(0), kRefused, ""},
        {"t_item", VORN_OP_DELETE_TABLE, "t\xff", "", "", num(0), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "x'", "1", "name", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "na'me", str("v"), kRefused, ""},
        {"t_item", VORN_OP_INSERT, "t_item", "1", "name\xff", str("v"), kRefused, ""},
    };
    for (const OpRow &r : rows) {
        std::string stored;
        EXPECT_EQ(r.want, runRow(r, &stored)) << r.table << "." << r.column;
    }
    // A row operation without a description is refused, not guessed at.
    std::string stored;
    // The 0 in this row is not an expectation: runRow ignores it, and the line itself asks for the
    // refusal.
    EXPECT_EQ(kRefused, runRow({"no_such", VORN_OP_INSERT, "t_item", "1", "name", str("v"), 0, ""}, &stored));
}

// The type name must be in the registry, which is why this test needs the fixture: t_database is
// loaded there and no_type is not.
TEST_F(CheckRowFieldsTest, CreateDatabaseFields)
{
    struct Row {
        CreateDbFields f;
        s32 want;
    };
    // The view rows carry a parent and a comma-separated table list. One bad entry refuses the
    // whole list even after a good one, and the trailing comma in "t_item," counts as an empty
    // last name.
    const Row rows[] = {
        {{"db1", "t_database", 0, nullptr, nullptr}, 0},
        {{"mem1", "t_database", 2, nullptr, nullptr}, 0},
        {{"v1", "t_database", 1, "db1", "t_item,t_text"}, 0},
        {{"a b", "t_database", 0, nullptr, nullptr}, kRefused},
        {{"x'", "t_database", 0, nullptr, nullptr}, kRefused},
        {{"a\"b", "t_database", 0, nullptr, nullptr}, kRefused},
        {{"\xff\xfe", "t_database", 0, nullptr, nullptr}, kRefused},
        {{"../../x", "t_database", 0, nullptr, nullptr}, kRefused},
        {{"", "t_database", 1, "db1", "t_item"}, kRefused},
        {{"db1", "no_type", 0, nullptr, nullptr}, kRefused},
        {{"db1", "t_database", 4194305, nullptr, nullptr}, kRefused},
        {{"db1", "t_database", -1, nullptr, nullptr}, kRefused},
        {{"v1", "t_database", 1, "db1", ""}, kRefused},
        {{"v1", "t_database", 1, "db1", "t_item,"}, kRefused},
        {{"v1", "t_database", 1, "db1", "t_item,t\xff\xfe"}, kRefused},
        {{"v1", "t_database", 1, "../p", "t_item"}, kRefused},
        {{"v1", "t_database", 1, nullptr, "t_item"}, kRefused},
        // A view's file is copied from the listed tables of its parent's:
        // SQLite's own tables and the server's cannot be, and a view whose
        // file is never built never becomes ready.
        {{"v1", "t_database", 1, "db1", "sqlite_master"}, kRefused},
        {{"v1", "t_database", 1, "db1", "t_item,SQLITE_SCHEMA"}, kRefused},
        {{"v1", "t_database", 1, "db1", "db_snapshot_version_tbl"}, kRefused},
        {{"v1", "t_database", 1, "db1", "t_text,db_instance_record"}, kRefused},
        {{"v1", "t_database", 1, "db1", "t_item,no_such_table"}, kRefused},
        // The metadata database is no row of its own table, yet it exists.
        {{VORN_CFG_DB_NAME, "t_database", 0, nullptr, nullptr}, VORN_ERR_DB_EXIST},
        {{VORN_CFG_DB_NAME, "t_database", 2, nullptr, nullptr}, VORN_ERR_DB_EXIST},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.want, checkCreateDbFields(r.f)) << (r.f.name != nullptr ? r.f.name : "(null)");
    }
}

// Admission and execution take a new database by the one name rule, for
// the database and for a view's parent alike.
TEST_F(CheckRowFieldsTest, CreateDatabaseNamesFollowTheNameRule)
{
    // The cases come from the table shared with the name rule's own tests. An accepted case must
    // not be VORN_CFG_DB_NAME, which would answer VORN_ERR_DB_EXIST here instead of 0.
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        s32 want = c.ok ? 0 : kRefused;
        EXPECT_EQ(want, checkCreateDbFields({c.name, "t_database", 0, nullptr, nullptr})) << "'" << c.name << "'";
        // Everything but the parent is valid, so the parent's name alone decides. An accepted one
        // gives 0 although no such database was created: the check judges the name, not its
        // existence.
        EXPECT_EQ(want, checkCreateDbFields({"v1", "t_database", 1, c.name, "t_item"})) << "parent '" << c.name << "'";
    }
}

// The argument is the number of disk databases already there, so VORN_DISK_DB_MAX - 1 still leaves
// room for one and VORN_DISK_DB_MAX leaves none.
TEST(CheckFieldsTest, RoomForOneMoreDiskDatabase)
{
    EXPECT_EQ(0, checkDiskDbRoom(0));
    EXPECT_EQ(0, checkDiskDbRoom(VORN_DISK_DB_MAX - 1));
    EXPECT_EQ(VORN_ERR_DB_MAX, checkDiskDbRoom(VORN_DISK_DB_MAX));
    // A count already past the limit must be refused too, so a test for equality would not do.
    EXPECT_EQ(VORN_ERR_DB_MAX, checkDiskDbRoom(VORN_DISK_DB_MAX + 5));
}

}  // namespace
