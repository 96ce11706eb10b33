// The rule every reader of a table's layout follows: the schema catalogue's
// description first (built for the holder and freed with it), the registry's
// second.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "server/storage/sql/table_desc.h"

namespace {

int g_built = 0;
int g_freed = 0;

// A catalogue that knows "disk_item" of database 5 only (widened there).
PLOV_OBJ_DESC_S *buildFromCatalogue(s32 dbId, const char *name)
{
    if (dbId != 5 || std::string(name) != "disk_item") {
        return nullptr;
    }
    g_built++;
    return static_cast<PLOV_OBJ_DESC_S *>(calloc(1, sizeof(PLOV_OBJ_DESC_S)));
}

void freeBuilt(PLOV_OBJ_DESC_S *desc)
{
    g_freed++;
    free(desc);
}

TEST(TableDesc, TheCatalogueWinsOverTheRegistryAndItsDescriptionIsFreed)
{
    ASSERT_EQ(initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE), 0);
    PLOV_OBJ_DESC_S *registered = findObjectDescByObjName("disk_item");
    ASSERT_NE(nullptr, registered);
    {
        VornTableDesc widened(5, "disk_item", buildFromCatalogue, freeBuilt);
        EXPECT_NE(nullptr, widened.get());
        EXPECT_NE(registered, widened.get());
        EXPECT_EQ(1, g_built);
        EXPECT_EQ(0, g_freed);
    }
    EXPECT_EQ(1, g_freed);
    {
        VornTableDesc other(6, "disk_item", buildFromCatalogue, freeBuilt);
        EXPECT_EQ(registered, other.get());
        VornTableDesc unknown(5, "no_such_table", buildFromCatalogue, freeBuilt);
        EXPECT_EQ(nullptr, unknown.get());
        VornTableDesc none(5, nullptr, buildFromCatalogue, freeBuilt);
        EXPECT_EQ(nullptr, none.get());
    }
    // A registered description is never freed by its reader.
    EXPECT_EQ(1, g_freed);
    EXPECT_EQ(registered, findObjectDescByObjName("disk_item"));
}

// Holders that keep a description beyond one scope take it by the same
// rule, told whether it is theirs to release.
TEST(TableDesc, FindFollowsTheSameRuleAndSaysWhoReleases)
{
    ASSERT_EQ(initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE), 0);
    PLOV_OBJ_DESC_S *registered = findObjectDescByObjName("disk_item");
    struct Case {
        s32 dbId;
        const char *name;
        bool found;
        bool built;
    };
    const Case cases[] = {
        {5, "disk_item", true, true}, {6, "disk_item", true, false}, {5, "no_such_table", false, false},
        {5, nullptr, false, false},
    };
    for (const Case &c : cases) {
        bool built = !c.built;
        PLOV_OBJ_DESC_S *desc = VornTableDesc::find(c.dbId, c.name, buildFromCatalogue, &built);
        EXPECT_EQ(c.found, desc != nullptr) << c.dbId;
        EXPECT_EQ(c.built, built) << c.dbId;
        if (c.found) {
            EXPECT_EQ(c.built, desc != registered) << c.dbId;
        }
        if (built) {
            freeBuilt(desc);
        }
    }
}

}  // namespace
