// The memory pools of view databases per start priority and by name: the
// view file built from its parent and opened, closed again with its file;
// the per-priority undo keeps the in-memory databases' pools, the undo of a
// failed step closes them too.
#include "server/storage/copies/db_view_conn.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "server/storage/copies/view_db.h"
#include "server/storage/copies/view_test_support.h"

namespace {

namespace fs = std::filesystem;

class ViewConn : public storage_test::ViewFixture {
protected:
    void SetUp() override
    {
        ViewFixture::SetUp();
        memory_ = add(3, DB_STORE_MEMORY, "memdb");
        char path[VORN_PATH_LEN];
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_CACHE, &memory_->info, path));
        memFile_ = path;
        ASSERT_EQ(0, saveViewInfoToDbList("view", "parent", 1, "a"));
        // The in-memory database's pool is open, as its start leaves it.
        fs::create_directories(fs::path(memFile_).parent_path());
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        ASSERT_EQ(0, initConnMemOfInst(&memory_->info, 4));
    }
    bool memReady(DbInstElement *e)
    {
        std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
        return e->info.poolReady[PROC_MODE_MEMORY] == 1;
    }

    DbInstElement *memory_ = nullptr;
    std::string memFile_;
};

TEST_F(ViewConn, TheStepOfAPriorityOpensItsViewsAndItsUndoKeepsInMemoryDatabases)
{
    u8 priority = view_->info.startPriority;
    DbInstList views {};
    ASSERT_EQ(0, getViewInsts(priority, &views));
    EXPECT_EQ(1u, views.count);
    freeInstElementList(&views);
    ASSERT_EQ(0, getViewInsts(priority + 1, &views));
    EXPECT_EQ(0u, views.count);
    freeInstElementList(&views);

    ASSERT_EQ(0, startDbViewConnect(priority));
    EXPECT_TRUE(memReady(view_));
    EXPECT_EQ(sqlite_cli::sql(viewFile_, "SELECT k FROM a;"), "k1\n");

    ASSERT_EQ(0, stopDbViewConnect());
    EXPECT_FALSE(memReady(view_));
    EXPECT_FALSE(fs::exists(viewFile_));
    EXPECT_TRUE(memReady(memory_));
    EXPECT_TRUE(fs::exists(memFile_));

    // The undo of a failed step discards the in-memory databases too.
    ASSERT_EQ(0, closeDbViewConnect());
    EXPECT_FALSE(memReady(memory_));
    EXPECT_FALSE(fs::exists(memFile_));
}

TEST_F(ViewConn, ByNameOnlyAViewIsOpenedAndItsCloseDiscardsItsFile)
{
    ASSERT_EQ(0, startDbViewConnectByName("view"));
    EXPECT_TRUE(memReady(view_));
    EXPECT_EQ(sqlite_cli::sql(viewFile_, "SELECT k FROM a;"), "k1\n");
    EXPECT_EQ(-1, startDbViewConnectByName("parent"));
    EXPECT_EQ(-1, startDbViewConnectByName("nosuch"));
    EXPECT_FALSE(memReady(parent_));

    ASSERT_EQ(0, stopDbViewConnectByName("view"));
    EXPECT_FALSE(memReady(view_));
    EXPECT_FALSE(fs::exists(viewFile_));
    EXPECT_EQ(-1, stopDbViewConnectByName("nosuch"));
    // A second stop finds the pool closed already.
    EXPECT_EQ(0, stopDbViewConnectByName("view"));
}

}  // namespace
