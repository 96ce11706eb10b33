#include "server/schema/schema_catalogue.h"

#include <gtest/gtest.h>

#include "server/schema/schema_plov.h"
#include "server/schema/schema_test_support.h"

namespace {

using schema_test::makeTable;

class SchemaCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initVornSchemaManager()); }
    void TearDown() override { (void)finiVornSchemaManager(); }
};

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
    destorySchemaDbInfo(second);
}

TEST_F(SchemaCatalogueTest, AnAdoptedTableStartsAnEntryThenReplacesItsNamesakeMarkedStored)
{
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("t1", {{"k", 8, 64, 0}})));
    ASSERT_EQ(0, adoptSchemaTable(6, makeTable("t2", {{"k", 8, 64, 0}})));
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
    EXPECT_EQ(nullptr, findFieldSchemaFromDbsList(6, "T1", "v"));  // names are case-sensitive
    unlockDbsSchemaList();
    EXPECT_EQ(-1, adoptSchemaTable(6, nullptr));
}

TEST_F(SchemaCatalogueTest, ADeletedDatabaseLosesItsEntryAndADumpIsADeepCopy)
{
    ASSERT_EQ(0, adoptSchemaTable(7, makeTable("t1", {{"k", 8, 64, 0}, {"v", 2, 8, 5}})));
    SchemaTableInfo copy {};
    ASSERT_EQ(0, dumpTableSchemaFromDbsList(7, "t1", &copy));
    SchemaFieldInfo field {};
    ASSERT_EQ(0, dumpFieldSchemaFromDbsList(7, "t1", "v", &field));
    EXPECT_EQ(8u, field.size);
    EXPECT_EQ(5u, field.extendAttr);
    lockWriteDbsSchemaList();
    EXPECT_EQ(0, delSchemaDbFromList(7));
    EXPECT_EQ(-1, delSchemaDbFromList(7));
    unlockDbsSchemaList();
    // The copy outlives the entry it came from.
    ASSERT_EQ(2u, copy.fieldNum);
    EXPECT_STREQ("v", copy.fieldLast->name);
    EXPECT_EQ(-1, dumpTableSchemaFromDbsList(7, "t1", &copy));
    for (SchemaFieldInfo *f = copy.fieldFirst; f != nullptr;) {
        SchemaFieldInfo *next = f->next;
        free(f);
        f = next;
    }
    EXPECT_EQ(nullptr, schemaPlovObj(7, "t1"));
}

TEST_F(SchemaCatalogueTest, TablesOfAnEntryAreFoundAndRemovedByExactName)
{
    SchemaDbInfo *db = generateSchemaDbInfo(3);
    ASSERT_EQ(0, addTableSchemaToDb(db, makeTable("ab", {{"k", 8, 64, 0}})));
    ASSERT_EQ(0, addTableSchemaToDb(db, makeTable("abc", {{"k", 8, 64, 0}})));
    EXPECT_EQ(nullptr, findTableSchemaFromDb(db, "a"));
    EXPECT_EQ(0, delTableSchemaOfDb(db, "ab"));
    EXPECT_EQ(0, delTableSchemaOfDb(db, "ab"));  // absent is no error
    EXPECT_EQ(nullptr, findTableSchemaFromDb(db, "ab"));
    EXPECT_NE(nullptr, findTableSchemaFromDb(db, "abc"));
    EXPECT_EQ(-1, delTableSchemaOfDb(db, nullptr));
    destorySchemaDbInfo(db);
}

}  // namespace
