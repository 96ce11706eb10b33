/*
 * Drives the view functions against real SQLite files, with the copied scripts doing the export,
 * clean and import. The tests change the parent's file after a build and then compare the view's
 * rows, the instance state, the parent's count and the temporary directory. The fixture lists both
 * databases but records no view information, so a test must call saveViewInfoToDbList before it
 * builds.
 */
#include "server/storage/copies/view_db.h"

#include <filesystem>
#include <fstream>

#include "server/storage/copies/view_test_support.h"

namespace {

using storage_test::FakeEnv;
namespace fs = std::filesystem;

class ViewDb : public storage_test::ViewFixture {
protected:
    // True when the builds so far have removed their private directories, whether they succeeded
    // or failed.
    bool tmpEmpty() { return fs::is_empty(root() + "/tmp"); }
};

TEST_F(ViewDb, ViewIsBuiltFlushedAndReloadedByTheScripts)
{
    ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a,b"));
    EXPECT_EQ(1, parent_->info.refCount);
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    // Table c is not in the list "a,b", so its count in the view's schema is 0.
    EXPECT_EQ(sql(viewFile_, "SELECT k, v FROM a; SELECT x FROM b; SELECT count(*) FROM sqlite_master WHERE name='c';"),
              "k1|1\n7\n0\n");
    EXPECT_TRUE(tmpEmpty());
    sql(parentFile_, "INSERT INTO a VALUES('k2',2); DELETE FROM b;");
    ASSERT_EQ(0, flushDbInst(2));
    EXPECT_EQ(DB_INST_READY, view_->info.instState);
    EXPECT_EQ(sql(viewFile_, "SELECT k FROM a ORDER BY k; SELECT count(*) FROM b;"), "k1\nk2\n0\n");
    EXPECT_TRUE(tmpEmpty());
    char *tables = nullptr;
    ASSERT_EQ(0, getViewTablesByDbId(2, &tables));
    EXPECT_STREQ(tables, "a,b");
    free(tables);
    ASSERT_EQ(0, delParentDbInstdbRefCount("view"));
    EXPECT_EQ(0, parent_->info.refCount);
    ASSERT_EQ(0, delParentDbInstdbRefCount("view"));
    EXPECT_EQ(0, parent_->info.refCount);
}

// A killed process leaves its view file behind (no pool was closed): the
// next start builds the view from the parent as it is now, not over the
// old file, whose rows would make the import fail and stay in service.
TEST_F(ViewDb, AStartBuildsTheViewAfreshOverAFileLeftByAKilledRun)
{
    ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    sql(parentFile_, "INSERT INTO a VALUES('k2',2);");
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    EXPECT_EQ(sql(viewFile_, "SELECT k FROM a ORDER BY k;"), "k1\nk2\n");
    EXPECT_TRUE(tmpEmpty());
}

TEST_F(ViewDb, FailedFlushLeavesTheViewReloading)
{
    ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    // fail.conf names the script that is to fail. The export has already run by then, so the test
    // also checks that the temporary file goes after a failed clean.
    std::ofstream(root() + "/ORX/script/fail.conf") << "vorn_clean_view_file.sh\n";
    EXPECT_EQ(-1, flushDbInst(2));
    EXPECT_EQ(DB_INST_VIEW_RELOADING, view_->info.instState);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_EQ(-1, flushDbInst(99));
    // fail.conf is still in place, so the 0 shows that the flush returned before running a script.
    FakeEnv::role = 2;
    EXPECT_EQ(0, flushDbInst(2));
}

TEST_F(ViewDb, ViewInformationNeedsItsParentAndIsKeptOnlyByMasterAndSlave)
{
    EXPECT_EQ(-1, saveViewInfoToDbList("view", "nope", 1, "a"));
    EXPECT_STREQ(view_->info.parentDbName, "");
    // The parent's count rises to 1 before the missing view is noticed and must be back at 0
    // afterwards.
    EXPECT_EQ(-1, saveViewInfoToDbList("ghost", "parent", 1, "a"));
    EXPECT_EQ(0, parent_->info.refCount);
    FakeEnv::role = 3;
    EXPECT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
    EXPECT_STREQ(view_->info.parentDbName, "");
    char *tables = nullptr;
    EXPECT_EQ(-1, getViewTablesByDbId(77, &tables));
}

}  // namespace
