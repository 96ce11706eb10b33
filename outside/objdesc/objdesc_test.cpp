/*
 * Checks the object description registry through its public functions, using a fixture file for
 * the lookups and small bad files for the refusals. The registry is shared by the whole process,
 * so the fixture class loads the file again before each of its tests. The load test stands outside
 * that class and loads the file itself, because it needs known content that the refused files must
 * not replace.
 */
#include "outside/objdesc/objdesc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include "platform/test_tmpdir.h"

namespace {

class ObjDescTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE)); }
};

TEST_F(ObjDescTest, TypeCapabilitiesComeFromTheFixture)
{
    struct Row {
        const char *type;
        bool rc, wc, ex;
        u8 priority;
    } rows[] = {
        {"vorn_metadata", false, true, false, 0}, {"cfg_database", false, false, true, 2},
        {"rc_database", true, false, true, 2},    {"wc_database", false, true, false, 1},
        {"dd_database", false, false, false, 5},  {"nope", false, false, false, 0xFF},
    };
    // The last row is an unregistered type: its capabilities read as false and its priority as
    // 0xFF.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(r.rc, isDbObjSupportReadCache(r.type));
        EXPECT_EQ(r.wc, isDbObjSupportWriteCache(r.type));
        EXPECT_EQ(r.ex, isDbObjSupportImportExport(r.type));
        EXPECT_EQ(r.priority, getDbObjStartPriority(r.type));
    }
    EXPECT_TRUE(isDBTypeExist("VARAZ"));
    EXPECT_FALSE(isDBTypeExist(nullptr));
}

TEST_F(ObjDescTest, DescriptionHasTheSharedByteLayoutAndAnEndEntry)
{
    PLOV_OBJ_DESC_S *desc = findObjectDescByObjName("cfg_node");
    ASSERT_NE(nullptr, desc);
    // Name, key and count are read at raw offsets, so the test fails if the layout moves even when
    // the struct and its accessors still agree.
    const u8 *bytes = reinterpret_cast<const u8 *>(desc);
    EXPECT_STREQ("cfg_node", reinterpret_cast<const char *>(bytes + 128));
    EXPECT_STREQ("node_name", reinterpret_cast<const char *>(bytes + 528));
    u32 n;
    memcpy(&n, bytes + 656, 4);
    EXPECT_EQ(6u, n);
    EXPECT_EQ(0, bytes[681]);  // keys compare without case
    EXPECT_EQ(5u, getNoStructFieldNum(desc));
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    u32 walked = 0;
    // Starting from the first of six attributes, six steps lead to the seventh entry, which is the
    // zeroed one.
    while (walked < desc->attrNum) {
        attr = getNextAttrDesc(desc, attr);
        ASSERT_NE(nullptr, attr);
        ++walked;
    }
    EXPECT_EQ('\0', attr->attrName[0]);  // the end entry, not NULL
    EXPECT_EQ(8, getObjectKeyTypeOfDesc(desc));
    // The two tables have different key types, 8 (text) and 7, so a constant result could not pass
    // both checks.
    EXPECT_EQ(7, getObjectKeyTypeOfDesc(findObjectDescByObjName("cfg_param")));
    EXPECT_TRUE(isDbObjCaseSensitiveByDesc(findObjectDescByObjName("cfg_param")));
    EXPECT_EQ(PLOV_ATTR_TYPE_NO_COLUMN, findAttrDescByAttrName(desc, "layout")->type);
}

TEST_F(ObjDescTest, IndexListsSplitMultiColumnEntriesFromTheOthers)
{
    PLOV_INDEX_ATTR_S *multi = nullptr, *other = nullptr;
    ASSERT_EQ(0, getIndexAttrByobjName("cfg_node", &multi, &other));
    ASSERT_NE(nullptr, multi);
    EXPECT_STREQ("site", multi->attrName);
    ASSERT_NE(nullptr, multi->next);
    EXPECT_STREQ("weight", multi->next->attrName);
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ("node_id", other->attrName);
    EXPECT_EQ(3u, other->indexKind);
    freeAttrDescList(multi);
    freeAttrDescList(other);
    // Both pointers dangle after the frees above. Reusing them is fine because the call sets them
    // to NULL before it looks up the name.
    EXPECT_EQ(-1, getIndexAttrByobjName("missing", &multi, &other));
}

TEST_F(ObjDescTest, TypesAndDescriptionsAreListed)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    ASSERT_EQ(0, findObjectDescsByDbType("vp_database", &descs, &count));
    ASSERT_EQ(2u, count);
    // Descriptions come in file order, which makes the second entry predictable.
    EXPECT_STREQ("vp_other", descs[1]->objName);
    freeObjectDescList(descs);
    char(*types)[PLOV_DB_TYPE_LEN] = nullptr;
    ASSERT_EQ(0, findAllRegistedDbTypeByPriority(1, &types, &count));
    EXPECT_EQ(3u, count);  // wc_database, VARAZ, ha_service_db
    freeRegistedDbTypeList(types);
}

// A table or attribute named in another ASCII case is the registered one,
// as SQLite takes it; what is found carries the registered spelling.
TEST_F(ObjDescTest, NamesInAnotherCaseFindTheRegisteredSpelling)
{
    struct Row {
        const char *table;
        const char *attr;
        const char *storedAttr;
    } rows[] = {{"CFG_PARAM", "VALUE", "value"}, {"Cfg_Node", "Node_Name", "node_name"}, {"vp_ITEM", "VP_count", "vp_count"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.table);
        PLOV_OBJ_DESC_S *desc = findObjectDescByObjName(r.table);
        ASSERT_NE(nullptr, desc);
        // Both spellings must lead to the same record, not to an equal copy.
        EXPECT_EQ(desc, findObjectDescByObjName(desc->objName));
        EXPECT_EQ(0, strcasecmp(r.table, desc->objName));
        // Together with the check above, this shows that the record has its own spelling: the
        // names match without case but differ byte for byte.
        EXPECT_NE(0, strcmp(r.table, desc->objName));
        PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(desc, r.attr);
        ASSERT_NE(nullptr, attr);
        EXPECT_STREQ(r.storedAttr, attr->attrName);
        PLOV_OBJ_DESC_S **descs = nullptr;
        u32 count = 0;
        // The first letter picks the type that owns the table, since this search covers only one
        // type.
        ASSERT_EQ(0, findObjectDescsByDbTypeAndTableName(r.table[0] == 'v' ? "vp_database" : "cfg_database", r.table,
                                                         &descs, &count));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(desc, count == 1 ? descs[0] : nullptr);
        freeObjectDescList(descs);
    }
    // Both names lack only the last letter of a registered one, so a prefix must not count as a
    // match.
    EXPECT_EQ(nullptr, findObjectDescByObjName("cfg_para"));
    EXPECT_EQ(nullptr, findAttrDescByAttrName(findObjectDescByObjName("cfg_param"), "valu"));
}

TEST(ObjDescLoad, MalformedFilesAreRefusedAndKeepTheRegistry)
{
    ASSERT_EQ(0, initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE));
    zult_test::TempDir dir;
    // Each text breaks one rule. In the second, the missing key attribute shows only at the end of
    // the file, when the last table is closed; in the third, 12 lies between the cell types 0 to
    // 10 and the special type 14.
    const char *bad[] = {
        "table t key k\n",                              // table before any type
        "type a\ntable t key k\nattr x 8 4\n",          // key attribute missing
        "type a\ntable t key k\nattr k 12 4\n",         // attribute type out of range
        "type a priority 300\n",                        // priority beyond a byte
        "type a frobnicate 1\n",                        // unknown flag
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(-1, initPLOVManagerFromFile(dir.write("bad.conf", text).c_str()));
    }
    // A type from the fixture must still be found after all the refusals, which shows that no
    // failed load replaced the registry.
    EXPECT_TRUE(isDBTypeExist("cfg_database"));
    EXPECT_EQ(-1, initPLOVManagerFromFile(dir.file("missing").c_str()));
}

}  // namespace
