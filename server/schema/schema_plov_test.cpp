/*
 * Checks the built descriptions byte by byte and through the registry's accessors, then the lookup
 * by database and table name and the schema comparisons. Tables come from makeTable; a test
 * destroys them itself unless it hands them to the catalogue with adoptSchemaTable. Descriptions
 * are held in a Built, which frees them at the end of the scope.
 */
#include "server/schema/schema_plov.h"

#include <gtest/gtest.h>
#include <string.h>

#include "server/schema/schema_catalogue.h"
#include "server/schema/schema_test_support.h"

namespace {

using schema_test::makeTable;

// Copies the value out instead of casting the pointer, so the offset need not be aligned for T.
template <typename T>
T at(const void *base, size_t offset)
{
    T v;
    memcpy(&v, static_cast<const u8 *>(base) + offset, sizeof(v));
    return v;
}

// Frees the description even when an ASSERT leaves the test early. It must not be copied, as both
// copies would free the same block.
struct Built {
    PLOV_OBJ_DESC_S *desc = nullptr;
    ~Built() { freeSchemaPlovObj(desc); }
};

TEST(SchemaPlov, ADescriptionHasTheSharedByteLayout)
{
    SchemaTableInfo *t = makeTable("tbl", {{"k", 8, 64, 0}, {"n", 1, 4, 9}}, 2, "k");
    Built b;
    ASSERT_EQ(0, generatePlovObjFromSchemaTable(t, &b.desc));
    // The offsets below are literal on purpose: taking them from the struct would let a changed
    // layout pass unnoticed.
    const u8 *d = reinterpret_cast<const u8 *>(b.desc);
    EXPECT_EQ(0, memcmp(d, VORN_PLOV_FROM_SCHEMA_MAGIC, 53));
    EXPECT_EQ(0, d[53]);
    EXPECT_STREQ("tbl", reinterpret_cast<const char *>(d + 128));
    EXPECT_EQ(20140808u, at<u32>(d, 268));
    EXPECT_STREQ("k", reinterpret_cast<const char *>(d + 528));
    EXPECT_EQ(2u, at<u32>(d, 656));
    EXPECT_EQ(1, d[672]);  // bit 1 of the table's attributes
    EXPECT_EQ(1, d[681]);  // bit 0 clear: keys compare with case
    EXPECT_EQ(0, d[682]);
    // Attribute entries start at byte 688 and take 296 bytes each, so the second one, n, starts at
    // 984.
    const u8 *n = d + 688 + 296;
    EXPECT_STREQ("n", reinterpret_cast<const char *>(n));
    EXPECT_STREQ("n", reinterpret_cast<const char *>(n + 128));
    EXPECT_EQ(4u, at<u32>(n, 260));
    EXPECT_EQ(1u, at<u32>(n, 264));
    EXPECT_EQ(1u, at<u16>(n, 268));
    EXPECT_EQ(20140808u, at<u32>(n, 272));
    EXPECT_EQ(9u, at<u64>(n, 288));
    // The registry's accessors work on it, up to the end entry after the last.
    EXPECT_EQ(reinterpret_cast<const PLOV_ATTR_DESC_S *>(n), findAttrDescByAttrName(b.desc, "n"));
    // n is the last attribute, so this step lands on the extra zeroed entry, whose empty name
    // marks the end.
    PLOV_ATTR_DESC_S *end = getNextAttrDesc(b.desc, findAttrDescByAttrName(b.desc, "n"));
    ASSERT_NE(nullptr, end);
    EXPECT_EQ('\0', end->attrName[0]);
    EXPECT_EQ(1, isPlovObjFromSchemaTable(b.desc));
    destorySchemaTableInfo(t);
}

TEST(SchemaPlov, KeyComparisonFollowsBitZero)
{
    struct Row {
        u64 attrs;
        u8 caseSensitive;
        u8 upgradeAccess;
    };
    // Attributes 3 sets both bits, which shows that each flag is taken from its own bit.
    for (const Row &r : {Row {0, 1, 0}, Row {1, 0, 0}, Row {3, 0, 1}}) {
        SchemaTableInfo *t = makeTable("t", {{"k", 8, 64, 0}}, r.attrs);
        Built b;
        ASSERT_EQ(0, generatePlovObjFromSchemaTable(t, &b.desc));
        EXPECT_EQ(r.caseSensitive, b.desc->caseSensitive) << r.attrs;
        EXPECT_EQ(r.upgradeAccess, b.desc->upgradeAccess) << r.attrs;
        EXPECT_EQ(r.caseSensitive == 1, isDbObjCaseSensitiveByDesc(b.desc));
        destorySchemaTableInfo(t);
    }
}

TEST(SchemaPlov, ARegistryDescriptionIsNotTakenForABuiltOne)
{
    // Lives on the stack with a zeroed marker, so an attempt to free it below would be an invalid
    // free.
    PLOV_OBJ_DESC_S registry {};
    snprintf(registry.objName, sizeof(registry.objName), "t");
    EXPECT_EQ(0, isPlovObjFromSchemaTable(&registry));
    EXPECT_EQ(0, isPlovObjFromSchemaTable(nullptr));
    freeSchemaPlovObj(&registry);  // left alone: not ours to free
    PLOV_OBJ_DESC_S *desc = nullptr;
    EXPECT_EQ(-1, generatePlovObjFromSchemaTable(nullptr, &desc));
}

TEST(SchemaPlov, ReadersGetADescriptionOnlyForCatalogueTables)
{
    ASSERT_EQ(0, initVornSchemaManager());
    ASSERT_EQ(0, adoptSchemaTable(9, makeTable("added", {{"k", 8, 64, 0}})));
    Built b;
    b.desc = schemaPlovObj(9, "added");
    ASSERT_NE(nullptr, b.desc);
    EXPECT_STREQ("added", b.desc->objName);
    EXPECT_EQ(nullptr, schemaPlovObj(9, "other"));
    // The same table name under another database id must not match.
    EXPECT_EQ(nullptr, schemaPlovObj(8, "added"));
    (void)finiVornSchemaManager();
    // b.desc is still valid here: it is a copy that does not depend on the catalogue, and Built
    // frees it after the catalogue is gone.
    EXPECT_EQ(nullptr, schemaPlovObj(9, "added"));
}

TEST(SchemaPlov, SubsetAndFieldComparison)
{
    SchemaTableInfo *ab = makeTable("t", {{"a", 8, 64, 0}, {"b", 1, 4, 0}});
    SchemaTableInfo *ab2 = makeTable("t", {{"a", 8, 64, 0}, {"b", 1, 4, 0}});
    SchemaTableInfo *a = makeTable("t", {{"a", 8, 64, 0}});
    SchemaTableInfo *c = makeTable("t", {{"c", 8, 64, 0}});
    // Differs from a in the case of both names; the comparisons below look only at the field's.
    SchemaTableInfo *upper = makeTable("T", {{"A", 8, 64, 0}});
    EXPECT_EQ(0, aTableSchemaIsSubSetOfBTableSchema(ab, ab2));  // equal counts
    EXPECT_EQ(1, aTableSchemaIsSubSetOfBTableSchema(a, ab));
    // One field against two passes the count check, so it is the missing name c that gives 0. The
    // next line fails on the counts alone.
    EXPECT_EQ(0, aTableSchemaIsSubSetOfBTableSchema(c, ab));
    EXPECT_EQ(0, aTableSchemaIsSubSetOfBTableSchema(ab, a));
    ASSERT_EQ(0, markSchemaTableExistType(ab2, SCHEMA_EXIST_IN_DB));
    EXPECT_EQ(SCHEMA_EXIST_IN_DB, ab2->fieldLast->existType);
    EXPECT_EQ(1, compareSchemaField(ab->fieldFirst, ab2->fieldFirst));  // exist types differ only
    // The first field a and the last field b differ in type, size and name.
    EXPECT_EQ(0, compareSchemaField(ab->fieldFirst, ab->fieldLast));
    EXPECT_EQ(0, compareSchemaField(ab->fieldFirst, nullptr));
    // A field named in another ASCII case is the same field.
    EXPECT_EQ(1, aTableSchemaIsSubSetOfBTableSchema(upper, ab));
    EXPECT_EQ(1, compareSchemaField(upper->fieldFirst, ab->fieldFirst));
    for (SchemaTableInfo *t : {ab, ab2, a, c, upper}) {
        destorySchemaTableInfo(t);
    }
}

}  // namespace
