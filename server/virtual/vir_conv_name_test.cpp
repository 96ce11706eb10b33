/*
 * Checks how table names and free-text conditions are rewritten between a virtual database and its
 * real one. A name goes out with an id and a serial number and must come back as the same table
 * and id. Names of another shape, results that are too long and conditions that name other tables
 * must be refused. Each test starts by loading the object descriptions from the fixture, so that
 * the tables of the type are known.
 */
#include "server/virtual/vir_conv_name.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

class VirConvNameTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str())); }
};

TEST_F(VirConvNameTest, AMappedNameCarriesTheIdAndSerialNumberAndComesBack)
{
    char out[VORN_VIR_CONV_NAME_LEN] = {};
    ASSERT_EQ(0, tableConversion("vir_item", out, -123, 4));
    EXPECT_STREQ("vir_item_123_4", out);
    char back[VORN_VIR_CONV_NAME_LEN] = {};
    ASSERT_EQ(0, tableReversion(back, out));
    EXPECT_STREQ("vir_item", back);
    s32 id = 0;
    ASSERT_EQ(0, getVirDbIdFromTableName(out, &id));
    EXPECT_EQ(-123, id);
}

TEST_F(VirConvNameTest, NamesNotOfTheMappedFormAreNotCutBack)
{
    // The two functions share the refusal, so a name passes when either one turns it down: t_1 has
    // no second-to-last '_' to cut at, while t_x_0 has both underscores but no number where the id
    // belongs.
    const char *names[] = {"t", "t_1", "a_b_c", "t_x_0", "t_100_", "_100_0", "t_99_0"};
    for (const char *n : names) {
        char back[VORN_VIR_CONV_NAME_LEN] = {};
        s32 id = 0;
        bool cut = tableReversion(back, n) == 0;
        bool idRead = getVirDbIdFromTableName(n, &id) == 0;
        EXPECT_FALSE(cut && idRead) << n << " read as table " << back << " of " << id;
    }
    char back[VORN_VIR_CONV_NAME_LEN] = {};
    EXPECT_EQ(-1, tableReversion(back, nullptr));
}

TEST_F(VirConvNameTest, AMappedNamePastSixtyThreeCharactersIsRefusedNotCut)
{
    std::string longName(57, 'x');
    char out[VORN_VIR_CONV_NAME_LEN] = "untouched";
    EXPECT_EQ(0, tableConversion(longName.c_str(), out, -100, 0)) << "57 + \"_100_0\" is 63";
    EXPECT_EQ(63u, std::string(out).size());
    // One character more makes the mapped name 64 long, which leaves no byte of the 64-byte buffer
    // for the terminator.
    std::string tooLong(58, 'x');
    char kept[VORN_VIR_CONV_NAME_LEN] = "untouched";
    EXPECT_EQ(-1, tableConversion(tooLong.c_str(), kept, -100, 0));
    EXPECT_STREQ("untouched", kept);
}

struct ExprCase {
    const char *in;
    const char *out;  // nullptr: refused
};

// The table of vir_real_database is vir_item; vorn_vir_metadata's is
// vir_db_record, a table of another type.
TEST_F(VirConvNameTest, AConditionMapsItsOwnTablesAndIsRefusedWhenItCouldReachPastThem)
{
    const ExprCase cases[] = {
        {"vir_item.vir_key = 5", "vir_item_100_0.vir_key = 5"},
        {"vir_item.vir_key=5 AND vir_item.vir_value='a.b'", "vir_item_100_0.vir_key=5 AND vir_item_100_0.vir_value='a.b'"},
        {"(vir_item.vir_key = 1)", "(vir_item_100_0.vir_key = 1)"},
        {"vir_key = 'vir_item.x'", "vir_key = 'vir_item.x'"},
        {"\"vir_item\".vir_key = 2", "\"vir_item_100_0\".vir_key = 2"},
        {"vir_value IN ('a', 'b') AND vir_key > 1.5", "vir_value IN ('a', 'b') AND vir_key > 1.5"},
        {"vir_key = 'it''s'", "vir_key = 'it''s'"},
        // A subquery in any form, or another table, is refused.
        {"vir_key IN (SELECT dbid FROM vir_db_record)", nullptr},
        {"vir_key IN (select dbid from x)", nullptr},
        {"vir_key = (WITH c AS (VALUES(1)) SELECT * FROM c)", nullptr},
        {"vir_key IN vir_item_101_0", nullptr},
        {"vir_item_101_0.vir_key = 1", nullptr},
        {"vir_db_record.dbid = 1", nullptr},
        {"main.vir_item.vir_key = 1", nullptr},
        {"[vir_item].vir_key = 1", nullptr},
        {"vir_key = 'open", nullptr},
    };
    for (const ExprCase &c : cases) {
        char out[VORN_VIR_EXPR_LEN] = "untouched";
        s32 ret = expressionConversion(out, c.in, -100, 0, kType);
        if (c.out == nullptr) {
            EXPECT_NE(0, ret) << c.in << " became " << out;
        } else {
            EXPECT_EQ(0, ret) << c.in;
            EXPECT_STREQ(c.out, out) << c.in;
        }
    }
}

TEST_F(VirConvNameTest, AConditionThatDoesNotFitOnceConvertedIsRefused)
{
    std::string in;
    // Each round adds 22 characters and the loop ends at 93 rounds, 2046 characters; the tail
    // makes 2049. Mapping adds the 6 characters of "_100_0" to each of the 93 names, so the result
    // would need 2607 characters and a terminator in a buffer of 2048.
    while (in.size() < VORN_VIR_EXPR_LEN - 20) {
        in += "vir_item.vir_key=1 OR ";
    }
    in += "1=1";
    char out[VORN_VIR_EXPR_LEN] = {};
    EXPECT_NE(0, expressionConversion(out, in.c_str(), -100, 0, kType));
}

}  // namespace
