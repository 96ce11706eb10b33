// Checkpoints beside the writer: a writer's commit past the checkpoint size
// leaves the log unfolded and the checkpoint thread folds it; any other
// commit, or a writer's when the thread is not running, folds it itself.
#include "server/storage/sql/wal_checkpointer.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::StorageTest;

class WalCheckpointTest : public StorageTest {
protected:
    // A disk database with its pool; its file is the one looked at.
    void addDb(s32 dbId, const char *name)
    {
        DbInstElement *e = listDb(dbId, "disk_database", name);
        ASSERT_NE(nullptr, e);
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        ASSERT_EQ(0, initConnOfInst(&e->info, 4, PROC_MODE_DISK));
        char path[VORN_PATH_LEN] = {0};
        ASSERT_EQ(0, getDbFilePathOfInst(DB_MEDIA_STORE, &e->info, path));
        file_ = path;
    }
    void TearDown() override
    {
        stopWalCheckpointer();
        deferWalCheckpoints(false);
        StorageTest::TearDown();
    }
    // One transaction of 150 pages of rows (past the checkpoint size) on a
    // pooled connection, which it gives back.
    sqlite3 *commitPages(sqlite3 *conn)
    {
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(conn,
                                          "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB);"
                                          "BEGIN;"
                                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
                                          " INSERT INTO t(v) SELECT zeroblob(4000) FROM n;"
                                          "COMMIT;",
                                          nullptr, nullptr, nullptr));
        return conn;
    }
    off_t fileSize() const
    {
        struct stat st {};
        return stat(file_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    bool waitFolded() const
    {
        for (int i = 0; i < 500; i++) {
            if (fileSize() >= 150 * 4000) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string file_;
};

TEST_F(WalCheckpointTest, AWritersCommitLeavesTheFoldToTheCheckpointThread)
{
    addDb(9, "w");
    ASSERT_EQ(0, startWalCheckpointer());
    deferWalCheckpoints(true);
    sqlite3 *conn = commitPages(getDbConnOfDbInstance(9, PROC_MODE_DISK));
    // The commit itself wrote the log only: the file holds none of the rows.
    EXPECT_LT(fileSize(), 150 * 4000);
    checkpointAfterWrite(conn, 9, PROC_MODE_DISK);
    addDbConnToDbInst(9, conn, PROC_MODE_DISK);
    EXPECT_TRUE(waitFolded()) << fileSize();
}

TEST_F(WalCheckpointTest, WithoutTheThreadTheCommitFoldsTheLogItself)
{
    struct Case {
        bool defer;
        bool threadRunning;
    } cases[] = {{false, true}, {false, false}, {true, false}};
    s32 dbId = 10;
    for (const Case &c : cases) {
        addDb(dbId, ("w" + std::to_string(dbId)).c_str());
        if (c.threadRunning) {
            ASSERT_EQ(0, startWalCheckpointer());
        }
        deferWalCheckpoints(c.defer);
        sqlite3 *conn = commitPages(getDbConnOfDbInstance(dbId, PROC_MODE_DISK));
        checkpointAfterWrite(conn, dbId, PROC_MODE_DISK);
        // Folded before the write is over: no thread is waited for.
        EXPECT_GE(fileSize(), 150 * 4000) << c.defer << c.threadRunning;
        addDbConnToDbInst(dbId, conn, PROC_MODE_DISK);
        stopWalCheckpointer();
        dbId++;
    }
}

}  // namespace
