/*
 * Checks the chained key table and the key builders without any database behind them. The table
 * tests fix the bucket choice, the shadowing of duplicate keys, state changes and the rule that a
 * merge keeps live entries. The builder tests fix the exact text of the keys, which names ignore
 * case, how separators are escaped and where the length limit lies.
 */
#include "server/request/check_hash.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

// Pairs init and destroy, so nodes a test leaves behind are freed even when an ASSERT ends it
// early. The tests create it with make_unique because 5000 bucket pointers would be a large stack
// object.
struct Table {
    Table() { initDBHashTable(&t); }
    ~Table() { destoryDBHashTable(&t); }
    DBHashTable t;
};

// The empty string is a legal key: its hash is the start value 5381, and 5381 % 5000 puts it in
// bucket 381.
TEST(CheckHash, Djb2AndEmptyKeyBucket)
{
    EXPECT_EQ(hastHashTableStr(""), 5381u);
    EXPECT_EQ(hastHashTableStr("") % VORN_HASH_BUCKET_NUM, 381u);
    EXPECT_EQ(hastHashTableStr("a"), 5381u * 33 + 'a');
    auto t = std::make_unique<Table>();
    CheckHashNode v{0, 7, 1};
    ASSERT_EQ(insertDBHashTable(&t->t, "", &v), 0);
    ASSERT_NE(lookupHashTable(&t->t, ""), nullptr);
    EXPECT_EQ(lookupHashTable(&t->t, "")->version, 7u);
}

// Insert accepts a key twice. The newer node is found first, and removing it brings the older one
// back.
TEST(CheckHash, DuplicateKeysShadowAndReappear)
{
    auto t = std::make_unique<Table>();
    CheckHashNode first{1, 1, 1}, second{2, 2, 0};
    ASSERT_EQ(insertDBHashTable(&t->t, "k", &first), 0);
    ASSERT_EQ(insertDBHashTable(&t->t, "k", &second), 0);
    EXPECT_EQ(t->t.nodeNum, 2u);
    EXPECT_EQ(lookupHashTable(&t->t, "k")->serialNum, 2u);
    removeDBHashTable(&t->t, "k");
    EXPECT_EQ(lookupHashTable(&t->t, "k")->serialNum, 1u);
    removeDBHashTable(&t->t, "k");
    EXPECT_EQ(lookupHashTable(&t->t, "k"), nullptr);
    EXPECT_EQ(t->t.nodeNum, 0u);
    removeDBHashTable(&t->t, "k");  // absent: nothing changes
    EXPECT_EQ(t->t.nodeNum, 0u);
    EXPECT_EQ(isElementExist(&t->t, "k"), 0);
}

// The table compares keys byte by byte; ignoring case is the work of the key builders, not of the
// lookup.
TEST(CheckHash, CaseMattersAndStateChanges)
{
    auto t = std::make_unique<Table>();
    CheckHashNode v{0, 0, 1};
    ASSERT_EQ(insertDBHashTable(&t->t, "Key", &v), 0);
    EXPECT_EQ(isElementExist(&t->t, "key"), 0);
    setHashNodeProcState(&t->t, "Key", 0);
    EXPECT_EQ(lookupHashTable(&t->t, "Key")->procState, 0u);
    setHashNodeProcState(&t->t, "missing", 0);  // ignored
}

// Key "x" is in both tables and "y" only in the private one. After the merge the live "x" still
// has serial number 9, and the source is empty.
TEST(CheckHash, MergePublishesOnlyMissingKeys)
{
    auto live = std::make_unique<Table>();
    auto priv = std::make_unique<Table>();
    CheckHashNode claimed{9, 1, 0}, loaded{0, 0, 1};
    ASSERT_EQ(insertDBHashTable(&live->t, "x", &claimed), 0);
    ASSERT_EQ(insertDBHashTable(&priv->t, "x", &loaded), 0);
    ASSERT_EQ(insertDBHashTable(&priv->t, "y", &loaded), 0);
    mergeDBHashTable(&live->t, &priv->t);
    EXPECT_EQ(live->t.nodeNum, 2u);
    EXPECT_EQ(priv->t.nodeNum, 0u);
    EXPECT_EQ(lookupHashTable(&live->t, "x")->serialNum, 9u);  // a live claim is never overwritten
    ASSERT_NE(lookupHashTable(&live->t, "y"), nullptr);
    EXPECT_EQ(lookupHashTable(&priv->t, "y"), nullptr);
}

// Fixes the literal form of each key, prefix first and parts joined by "|".
TEST(CheckKey, FormsOfTheFourKeys)
{
    char buf[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateTableStr(buf, "t1"), 0);
    EXPECT_STREQ(buf, "VORN_TABLE|t1");
    ASSERT_EQ(generateColumnStr(buf, "t1", "c"), 0);
    EXPECT_STREQ(buf, "VORN_COLUMN|t1|c");
    ASSERT_EQ(generateKeyStr(buf, "t1", "k"), 0);
    EXPECT_STREQ(buf, "VORN_KEY|t1|k");
    ASSERT_EQ(generateDbNameKeyStr(buf, "db1"), 0);
    EXPECT_STREQ(buf, "VORN_KEY|db_instance_record|db1");
}

// SQLite names one table (or column) by names that differ only in ASCII
// case: they get one key. Key values keep their case; database names too.
TEST(CheckKey, TableAndColumnNamesIgnoreCaseKeyValuesDoNot)
{
    struct Row {
        s32 (*build)(char *, const char *, const char *);
        const char *a1, *b1, *a2, *b2;
        bool same;
    };
    // The two lambdas give the one-name builders the three-argument signature of the table rows
    // and ignore the last name.
    auto table = [](char *buf, const char *t, const char *) { return generateTableStr(buf, t); };
    auto db = [](char *buf, const char *d, const char *) { return generateDbNameKeyStr(buf, d); };
    const Row rows[] = {
        {table, "CFG_PARAM", "", "cfg_param", "", true},
        {table, "Cfg_Node", "", "cfg_node", "", true},
        {table, "cfg_param", "", "cfg_paras", "", false},
        {generateColumnStr, "UT", "NV", "ut", "nv", true},
        {generateColumnStr, "ut", "nv", "ut", "nw", false},
        {generateKeyStr, "CFG_PARAM", "7", "cfg_param", "7", true},
        {generateKeyStr, "t", "Key", "t", "key", false},
        {db, "DB1", "", "db1", "", false},
    };
    for (const Row &r : rows) {
        char one[VORN_CHECK_KEY_LEN] = {}, two[VORN_CHECK_KEY_LEN] = {};
        ASSERT_EQ(r.build(one, r.a1, r.b1), 0);
        ASSERT_EQ(r.build(two, r.a2, r.b2), 0);
        EXPECT_EQ(strcmp(one, two) == 0, r.same) << one << " / " << two;
    }
    // Bytes outside ASCII letters stay as they are.
    char buf[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(generateTableStr(buf, "T_\xc3\x89-9"), 0);
    EXPECT_STREQ(buf, "VORN_TABLE|t_\xc3\x89-9");
}

// Without escaping, table "a|b" with key "c" and table "a" with key "b|c"
// named one record; they must not.
TEST(CheckKey, SeparatorsInsidePartsStayUnambiguous)
{
    char one[VORN_CHECK_KEY_LEN] = {}, two[VORN_CHECK_KEY_LEN] = {};
    // The keys become VORN_KEY|a\|b|c and VORN_KEY|a|b\|c, so the unescaped bar shows where the
    // table name ends.
    ASSERT_EQ(generateKeyStr(one, "a|b", "c"), 0);
    ASSERT_EQ(generateKeyStr(two, "a", "b|c"), 0);
    EXPECT_STRNE(one, two);
    // Escaping the bar alone would not be enough: a name ending in a backslash could then pass for
    // an escape. With both escaped the keys are VORN_KEY|a\\|\|c and VORN_KEY|a\\\||c.
    ASSERT_EQ(generateKeyStr(one, "a\\", "|c"), 0);
    ASSERT_EQ(generateKeyStr(two, "a\\|", "c"), 0);
    EXPECT_STRNE(one, two);
}

TEST(CheckKey, OverflowFailsInsteadOfTruncating)
{
    char buf[VORN_CHECK_KEY_LEN] = {};
    // The fixed text takes 11 characters, which leaves 352 - 1 - 11 = 340 for the value. The key
    // is then 351 characters long plus its terminator.
    std::string fits(VORN_CHECK_KEY_LEN - 1 - strlen("VORN_KEY|t|"), 'x');
    ASSERT_EQ(generateKeyStr(buf, "t", fits.c_str()), 0);
    EXPECT_EQ(strlen(buf), VORN_CHECK_KEY_LEN - 1);
    std::string longer = fits + "x";
    EXPECT_EQ(generateKeyStr(buf, "t", longer.c_str()), -1);
    EXPECT_STREQ(buf, "");
    // An escape that would cross the end counts too.
    std::string edge = fits.substr(1) + "|";
    // This value also has 340 characters, but its final bar needs two bytes. With 350 bytes used
    // the pair does not fit, so the build fails and no lone backslash is left at the end.
    EXPECT_EQ(generateKeyStr(buf, "t", edge.c_str()), -1);
}

}  // namespace
