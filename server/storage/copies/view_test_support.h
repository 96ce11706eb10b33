// The fixture of the view tests: the repository's stand-in scripts in a
// private node root, and a listed disk parent (id 1, "parent") with a view
// (id 2, "view") whose parent file holds a few tables.
#ifndef VORN_SERVER_STORAGE_VIEW_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_VIEW_TEST_SUPPORT_H

#include <filesystem>
#include <string>

#include "server/storage/copies/db_path.h"
#include "server/storage/sql/sqlite_cli_test_support.h"
#include "server/storage/storage_test_support.h"

namespace storage_test {

class ViewFixture : public StorageTest {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        StorageTest::SetUp();
        fs::create_directories(root() + "/ORX/script");
        fs::create_directories(root() + "/tmp");
        // Four parent_path calls climb from this header to copies, storage, server and the
        // repository root, where scripts/orx lies. This needs __FILE__ to be a path that still
        // resolves when the test runs.
        std::string scripts = (fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "scripts" / "orx").string();
        for (const auto &entry : fs::directory_iterator(scripts)) {
            // Copied for each test, so a test can add fail.conf beside the scripts without
            // touching the repository.
            fs::copy(entry.path(), root() + "/ORX/script/" + entry.path().filename().string());
        }
        parent_ = add(1, DB_STORE_DISK, "parent");
        view_ = add(2, DB_STORE_VIEW, "view");
        char path[VORN_PATH_LEN];
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_STORE, &parent_->info, path));
        parentFile_ = path;
        // Only the path is noted here; the view's file and directory do not exist until
        // prepareViewFileOfInst builds them.
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_CACHE, &view_->info, path));
        viewFile_ = path;
        // SQLite creates a missing database file but not a missing directory.
        fs::create_directories(fs::path(parentFile_).parent_path());
        sql(parentFile_, "CREATE TABLE a(k TEXT PRIMARY KEY, v INT); CREATE TABLE b(x INT); CREATE TABLE c(y INT);"
                         "INSERT INTO a VALUES('k1',1); INSERT INTO b VALUES(7); INSERT INTO c VALUES(9);");
    }
    // The list holds the element itself, so the returned pointer shows later changes to the live
    // record.
    DbInstElement *add(s32 id, DbStoreType store, const char *name)
    {
        DbInstElement *e = createDbInst(id, store, "disk_database", name, 0);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(0, addInstToDbList(e));
        return e;
    }
    std::string sql(const std::string &file, const std::string &statement) { return sqlite_cli::sql(file, statement); }

    DbInstElement *parent_ = nullptr;
    DbInstElement *view_ = nullptr;
    std::string parentFile_;
    std::string viewFile_;
};

}  // namespace storage_test

#endif
