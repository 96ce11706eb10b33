/*
 * Exercises view databases end to end: a view file is built from chosen tables of a parent
 * database, flushed to pick up the parent's changes, and released again. The fixture puts copies
 * of the scripts and a real parent file under the test's private root, and the tests then compare
 * file contents, instance state and the parent's reference count. Both records must be listed
 * before any view information is saved.
 */
#include "server/storage/view_db.h"

#include <filesystem>
#include <fstream>

#include "server/storage/db_path.h"
#include "server/storage/sqlite_cli_test_support.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;
namespace fs = std::filesystem;

// Climbs from this source file through server/storage and server to the top of the tree, so it
// depends on where the file lies.
std::string scriptSourceDir()
{
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "orx").string();
}

class ViewDb : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        fs::create_directories(root() + "/ORX/script");
        fs::create_directories(root() + "/tmp");
        for (const auto &entry : fs::directory_iterator(scriptSourceDir())) {
            // Copies keep each test's fail.conf out of the source scripts.
            fs::copy(entry.path(), root() + "/ORX/script/" + entry.path().filename().string());
        }
        parent_ = add(1, DB_STORE_DISK, "parent");
        view_ = add(2, DB_STORE_VIEW, "view");
        char path[VORN_PATH_LEN];
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_STORE, &parent_->info, path));
        parentFile_ = path;
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_CACHE, &view_->info, path));
        viewFile_ = path;
        fs::create_directories(fs::path(parentFile_).parent_path());
        // The parent file must hold its tables before a view is prepared from it; c exists to show
        // that an unlisted table stays out.
        sql(parentFile_, "CREATE TABLE a(k TEXT PRIMARY KEY, v INT); CREATE TABLE b(x INT); CREATE TABLE c(y INT);"
                         "INSERT INTO a VALUES('k1',1); INSERT INTO b VALUES(7); INSERT INTO c VALUES(9);");
    }
    DbInstElement *add(s32 id, DbStoreType store, const char *name)
    {
        DbInstElement *e = createDbInst(id, store, "disk_database", name, 0);
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(0, addInstToDbList(e));
        return e;
    }
    std::string sql(const std::string &file, const std::string &statement) { return sqlite_cli::sql(file, statement); }
    bool tmpEmpty() { return fs::is_empty(root() + "/tmp"); }

    DbInstElement *parent_ = nullptr;
    DbInstElement *view_ = nullptr;
    std::string parentFile_;
    std::string viewFile_;
};

TEST_F(ViewDb, ViewIsBuiltFlushedAndReloadedByTheScripts)
{
    ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a,b"));
    EXPECT_EQ(1, parent_->info.refCount);
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    EXPECT_EQ(sql(viewFile_, "SELECT k, v FROM a; SELECT x FROM b; SELECT count(*) FROM sqlite_master WHERE name='c';"),
              "k1|1\n7\n0\n");
    EXPECT_TRUE(tmpEmpty());
    // The parent gains a row in a and loses the one in b, so the flush must carry over deletions
    // as well as insertions.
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
    // A repeated release still succeeds and leaves the count at 0 instead of taking it below.
    ASSERT_EQ(0, delParentDbInstdbRefCount("view"));
    EXPECT_EQ(0, parent_->info.refCount);
}

TEST_F(ViewDb, FailedFlushLeavesTheViewReloading)
{
    ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
    ASSERT_EQ(0, prepareViewFileOfInst(view_));
    // With this script named in fail.conf the flush returns -1 and the instance stays in the
    // reloading state, not ready.
    std::ofstream(root() + "/ORX/script/fail.conf") << "vorn_clean_view_file.sh\n";
    EXPECT_EQ(-1, flushDbInst(2));
    EXPECT_EQ(DB_INST_VIEW_RELOADING, view_->info.instState);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_EQ(-1, flushDbInst(99));
    FakeEnv::role = 2;
    // The failure entry is still in place, yet under role 2 the flush returns 0.
    EXPECT_EQ(0, flushDbInst(2));
}

TEST_F(ViewDb, ViewInformationNeedsItsParentAndIsKeptOnlyByMasterAndSlave)
{
    // An unknown parent must leave the view's record untouched, and an unknown view must not raise
    // the parent's count.
    EXPECT_EQ(-1, saveViewInfoToDbList("view", "nope", 1, "a"));
    EXPECT_STREQ(view_->info.parentDbName, "");
    EXPECT_EQ(-1, saveViewInfoToDbList("ghost", "parent", 1, "a"));
    EXPECT_EQ(0, parent_->info.refCount);
    FakeEnv::role = 3;
    // Role 3 gets success although nothing is stored, so a result of 0 alone does not prove the
    // view was recorded.
    EXPECT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
    EXPECT_STREQ(view_->info.parentDbName, "");
    char *tables = nullptr;
    EXPECT_EQ(-1, getViewTablesByDbId(77, &tables));
}

}  // namespace
