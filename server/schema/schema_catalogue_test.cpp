/*
 * Tests the catalogue in memory, with tables built by makeTable and no database file. They cover
 * the refusal of duplicate entries, adoption and merging, dropping, deep copies and name matching.
 * The catalogue is global, so the fixture empties it around each test. Finders and list changes
 * that take no lock are called here under an explicit one, which is released before any call that
 * locks for itself.
 */
#include "server/schema/schema_catalogue.h"

#include <gtest/gtest.h>

#include "server/schema/schema_plov.h"
#include "server/schema/schema_test_support.h"

namespace {

using schema_test::makeTable;

// Entries a test leaves in the list are freed by TearDown; an entry that never joined it is the
// test's own to destroy.
class SchemaCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initVornSchemaManager()); }
    void TearDown() override { (void)finiVornSchemaManager(); }
};

// The refusal goes by dbId alone: the second entry has no tables and is still turned away.
TEST_F(SchemaCatalogueTest, ASecondEntryForOneDatabaseIsRefusedAndTheFirstStays)
{
    SchemaDbInfo *first = generateSchemaDbInfo(4);
    ASSERT_EQ(0, addTableSchemaToDb(first, makeTable("t1", {{"k", 8, 64, 0}})));
    lockWriteDbsSchemaList();
    ASSERT_EQ(0, addDbSchemaToSchemaList(first));
    SchemaDbInfo *second = generateSchemaDbInfo(4);
    EXPECT_EQ(-1, addDbSchemaToSchemaList(second));
    EXPECT_EQ(first, findDbSchemaFromList(4));
    EXPECT_NE(nullptr, findTableSchemaFromDbsList(4, "t1"));
    unlockDbsSchemaList();
    // The refused entry was not taken over, so it is freed here; the first one goes with the
    // catalogue.
    destorySchemaDbInfo(second);
}

TEST_F(SchemaCatalogueTest, AnAdoptedTableStartsAnEntryThenReplacesItsNamesakeMarkedStored)
{
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("t1", {{"k", 8, 64, 0}})));
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("t2", {{"k", 8, 64, 0}})));
    // Names every field the stored t1 has and adds v, so the merge gives k and v, while the entry
    // still counts two tables.
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("t1", {{"k", 8, 64, 0}, {"v", 1, 4, 0}})));
    lockReadDbsSchemaList();
    SchemaDbInfo *db = findDbSchemaFromList(6);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(2u, db->tables.size());
    // The replacement keeps the table's place in the entry.
    EXPECT_STREQ("t1", db->tables[0]->tableName);
    EXPECT_EQ(2u, db->tables[0]->fieldNum);
    EXPECT_EQ(SCHEMA_EXIST_IN_DB, db->tables[0]->existType);
    SchemaFieldInfo *v = findFieldSchemaFromDbsList(6, "t1", "v");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(SCHEMA_EXIST_IN_DB, v->existType);
    // Names match as SQLite's do, whatever their ASCII case.
    EXPECT_EQ(v, findFieldSchemaFromDbsList(6, "T1", "V"));
    // Released before the next adoption, which takes the write lock. db stays valid across it,
    // because adoption swaps a table within the entry and leaves the entry in place.
    unlockDbsSchemaList();
    // A table adopted under another case replaces its namesake.
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("T2", {{"k", 8, 64, 0}, {"w", 1, 4, 0}})));
    lockReadDbsSchemaList();
    ASSERT_EQ(2u, db->tables.size());
    // The new spelling wins, since the adopted table itself takes the slot of t2.
    EXPECT_STREQ("T2", db->tables[1]->tableName);
    EXPECT_EQ(2u, db->tables[1]->fieldNum);
    unlockDbsSchemaList();
    EXPECT_EQ(-1, adoptSchemaTable(6, nullptr));
}

// An upgrade naming some fields changes those and adds the new ones; the
// fields it leaves out stay, as the database's stored rows keep them, in the
// order of those rows (old ones first, new ones after).
TEST_F(SchemaCatalogueTest, AnAdoptedUpgradeKeepsTheFieldsItDoesNotName)
{
    ASSERT_EQ(0, adoptSchemaTable(5, makeTable("wt", {{"nk", 6, 4, 0}, {"nv", 8, 16, 0}, {"nx", 7, 8, 0}})));
    // Names nv with size 32 instead of 16 and adds ny, leaving out nk and nx. The expected list is
    // therefore nk 4, nv 32, nx 8, ny 4.
    ASSERT_EQ(0, adoptSchemaTable(5, makeTable("wt", {{"nv", 8, 32, 0}, {"ny", 8, 4, 0}})));
    lockReadDbsSchemaList();
    SchemaTableInfo *t = findTableSchemaFromDbsList(5, "wt");
    ASSERT_NE(nullptr, t);
    std::vector<std::pair<std::string, u32>> fields;
    u16 counted = 0;
    for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next, counted++) {
        fields.emplace_back(f->name, f->size);
        // Only the first field may lack a predecessor, which shows that the back links were
        // rebuilt along with the forward ones.
        EXPECT_EQ(f->prev == nullptr, f == t->fieldFirst);
    }
    unlockDbsSchemaList();
    EXPECT_EQ((std::vector<std::pair<std::string, u32>>{{"nk", 4}, {"nv", 32}, {"nx", 8}, {"ny", 4}}), fields);
    EXPECT_EQ(counted, t->fieldNum);
}

// A table deleted from its database leaves the catalogue, named in any case;
// the other tables and databases stay, and the table can be adopted again.
TEST_F(SchemaCatalogueTest, ADroppedTableLeavesItsEntryAndComesBackWhenAddedAgain)
{
    ASSERT_EQ(0, adoptSchemaTable(8, makeTable("ut", {{"nk", 6, 4, 0}, {"nv", 8, 32, 0}})));
    ASSERT_EQ(0, adoptSchemaTable(8, makeTable("other", {{"k", 8, 64, 0}})));
    // The same table name under another database, to show that a drop stays within its own entry.
    ASSERT_EQ(0, adoptSchemaTable(9, makeTable("ut", {{"nk", 6, 4, 0}})));
    EXPECT_EQ(0, dropSchemaTable(8, "UT"));
    lockReadDbsSchemaList();
    EXPECT_EQ(nullptr, findTableSchemaFromDbsList(8, "ut"));
    EXPECT_NE(nullptr, findTableSchemaFromDbsList(8, "other"));
    EXPECT_NE(nullptr, findTableSchemaFromDbsList(9, "ut"));
    unlockDbsSchemaList();
    EXPECT_EQ(nullptr, schemaPlovObj(8, "ut"));
    EXPECT_EQ(0, dropSchemaTable(8, "ut"));   // already gone
    EXPECT_EQ(0, dropSchemaTable(42, "ut"));  // a database without an entry
    EXPECT_EQ(-1, dropSchemaTable(8, nullptr));
    // The entry for 8 still exists with its other table, so this adoption appends to it and has no
    // old fields to merge.
    ASSERT_EQ(0, adoptSchemaTable(8, makeTable("ut", {{"nk", 6, 4, 0}, {"nv", 8, 32, 0}, {"nw", 8, 8, 0}})));
    lockReadDbsSchemaList();
    SchemaTableInfo *back = findTableSchemaFromDbsList(8, "ut");
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(3u, back->fieldNum);
    unlockDbsSchemaList();
}

// Takes both kinds of dump first, then deletes the entry and checks that the copies still hold
// their values.
TEST_F(SchemaCatalogueTest, ADeletedDatabaseLosesItsEntryAndADumpIsADeepCopy)
{
    ASSERT_EQ(0, adoptSchemaTable(7, makeTable("t1", {{"k", 8, 64, 0}, {"v", 2, 8, 5}})));
    SchemaTableInfo copy {};
    ASSERT_EQ(0, dumpTableSchemaFromDbsList(7, "t1", &copy));
    SchemaFieldInfo field {};
    ASSERT_EQ(0, dumpFieldSchemaFromDbsList(7, "t1", "v", &field));
    EXPECT_EQ(8u, field.size);
    EXPECT_EQ(5u, field.extendAttr);
    // delSchemaDbFromList takes no lock of its own, so the test holds the write lock for it.
    lockWriteDbsSchemaList();
    EXPECT_EQ(0, delSchemaDbFromList(7));
    EXPECT_EQ(-1, delSchemaDbFromList(7));
    unlockDbsSchemaList();
    // The copy outlives the entry it came from.
    ASSERT_EQ(2u, copy.fieldNum);
    EXPECT_STREQ("v", copy.fieldLast->name);
    // The lookup fails before out is written, so copy keeps its two fields for the loop below to
    // free.
    EXPECT_EQ(-1, dumpTableSchemaFromDbsList(7, "t1", &copy));
    for (SchemaFieldInfo *f = copy.fieldFirst; f != nullptr;) {
        // Read before the free, as the link lies inside the freed field.
        SchemaFieldInfo *next = f->next;
        free(f);
        f = next;
    }
    EXPECT_EQ(nullptr, schemaPlovObj(7, "t1"));
}

// One name is a prefix of the other, so a comparison that stopped at the shorter name would
// confuse them. The entry never joins the list, hence no locking.
TEST_F(SchemaCatalogueTest, TablesOfAnEntryAreFoundAndRemovedByWholeNameInAnyCase)
{
    SchemaDbInfo *db = generateSchemaDbInfo(3);
    ASSERT_EQ(0, addTableSchemaToDb(db, makeTable("ab", {{"k", 8, 64, 0}})));
    ASSERT_EQ(0, addTableSchemaToDb(db, makeTable("abc", {{"k", 8, 64, 0}})));
    EXPECT_EQ(nullptr, findTableSchemaFromDb(db, "a"));
    EXPECT_EQ(db->tables[0], findTableSchemaFromDb(db, "AB"));
    EXPECT_EQ(db->tables[1], findTableSchemaFromDb(db, "aBc"));
    EXPECT_EQ(0, delTableSchemaOfDb(db, "Ab"));
    EXPECT_EQ(0, delTableSchemaOfDb(db, "ab"));  // absent is no error
    EXPECT_EQ(nullptr, findTableSchemaFromDb(db, "ab"));
    EXPECT_NE(nullptr, findTableSchemaFromDb(db, "abc"));
    EXPECT_EQ(-1, delTableSchemaOfDb(db, nullptr));
    // TearDown clears only listed entries, so this one is destroyed by hand.
    destorySchemaDbInfo(db);
}

}  // namespace
