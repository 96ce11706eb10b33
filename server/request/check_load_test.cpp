// Loading the check index: descriptions into table and column keys, record
// keys lazily from SQLite, and the text helpers of the loader.
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

TEST(CheckLoadText, ConvertKeyValueDoublesQuotesWithinBounds)
{
    char out[512];
    ASSERT_EQ(vornCheckConvertKeyValue("it's", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "it''s");
    EXPECT_EQ(vornCheckConvertKeyValue(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(512, 'a').c_str(), out, sizeof(out)), -1);
    // More than 509 characters written while input remains fails.
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(300, '\'').c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(511, 'a').c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(vornCheckConvertKeyValue(std::string(510, 'a').c_str(), out, sizeof(out)), 0);
}

TEST(CheckLoadText, ViewTableListNames)
{
    struct Case {
        std::string list;
        std::vector<std::string> names;
    } cases[] = {
        {"a,b,", {"a", "b"}},
        {",a", {}},
        {"a," + std::string(100, 'x') + ",c", {"a"}},
        {"one", {"one"}},
    };
    for (const Case &c : cases) {
        u32 pos = 0;
        char name[100];
        std::vector<std::string> got;
        while (getTableName(c.list.c_str(), &pos, name) == 0) {
            got.push_back(name);
        }
        EXPECT_EQ(got, c.names) << c.list;
    }
}

class CheckLoadTest : public RequestSystem {};

TEST_F(CheckLoadTest, DescriptionsGiveTableAndColumnKeysOnce)
{
    store_->add(1, "d1", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);
    DBHashTable *index = getCheckHashTable(1);
    u32 count = index->nodeNum;
    const char *keys[] = {"VORN_TABLE|disk_item", "VORN_COLUMN|disk_item|amount",
                          "VORN_COLUMN|disk_item|vorn_resverved_version"};
    for (const char *k : keys) {
        EXPECT_EQ(isElementExist(index, k), 1) << k;
    }
    ASSERT_EQ(loadDBInfo("disk_database", 1), 0);  // loading again adds nothing
    EXPECT_EQ(index->nodeNum, count);
}

TEST_F(CheckLoadTest, LazyLoadFindsQuotedAndUnsignedKeys)
{
    store_->add(1, "c1", "cfg_database");
    sqlite3 *c = store_->open(store_->db(1));
    ASSERT_EQ(sqlite3_exec(c,
                           "INSERT INTO cfg_node(node_name, vorn_resverved_version) VALUES('o''brien', 7);"
                           "INSERT INTO cfg_param(param_id, vorn_resverved_version) VALUES(-2, 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(c);
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    DBHashTable *index = getCheckHashTable(1);
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_node", "cfg_node", "o'brien"), 0);
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateKeyStr(key, "cfg_node", "o'brien"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 7u);
    // A key SQLite returns as a negative integer is loaded unsigned.
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_param", "cfg_param", "18446744073709551614"), 0);
    ASSERT_EQ(generateKeyStr(key, "cfg_param", "18446744073709551614"), 0);
    ASSERT_NE(lookupHashTable(index, key), nullptr);
    EXPECT_EQ(lookupHashTable(index, key)->version, 3u);
    // A missing record inserts nothing.
    u32 before = index->nodeNum;
    ASSERT_EQ(loadKeyAndVersionInfo(index, 1, "cfg_node", "cfg_node", "nobody"), 0);
    EXPECT_EQ(index->nodeNum, before);
}

// A corrupt file is a failure, never "busy, try again"; busy and locked
// databases are worth a retry.
TEST_F(CheckLoadTest, LoadFailuresMapToRetryOnlyWhenBusy)
{
    store_->add(1, "d1", "disk_database");
    ASSERT_EQ(addDBCheckUnitToList(1), 0);
    DBHashTable *index = getCheckHashTable(1);
    struct Case {
        s32 sqlite;
        s32 expected;
    } cases[] = {{SQLITE_CORRUPT, -1}, {SQLITE_BUSY, 87}, {SQLITE_LOCKED, 87}, {SQLITE_IOERR, -1}};
    for (const Case &c : cases) {
        store_->readRecordVersionFailure = c.sqlite;
        EXPECT_EQ(loadKeyAndVersionInfo(index, 1, "disk_item", "disk_item", "k"), c.expected) << c.sqlite;
    }
    store_->readRecordVersionFailure = 0;
}

}  // namespace
}  // namespace reqtest
