// Checkpoints beside the writer: a writer's commit past the writers' larger
// checkpoint size leaves the log unfolded and the checkpoint thread folds it;
// below that size nothing is folded yet; any other commit past the checkpoint
// size, or a writer's when the thread is not running, folds it itself.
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
    // One transaction of rows of a page each (150: past the checkpoint size,
    // below the writers' one) on a pooled connection, which it gives back.
    sqlite3 *commitPages(sqlite3 *conn, int rows = 150)
    {
        std::string sql = "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB);"
                          "BEGIN;"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows) +
                          ")"
                          " INSERT INTO t(v) SELECT zeroblob(4000) FROM n;"
                          "COMMIT;";
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr));
        return conn;
    }
    off_t fileSize() const
    {
        struct stat st {};
        return stat(file_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    bool waitFolded(int rows = 150) const
    {
        for (int i = 0; i < 500; i++) {
            if (fileSize() >= rows * 4000) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // A database with its pool, written by a writer of the executor while
    // the checkpoint thread runs.
    void startWriter(s32 dbId, const char *name)
    {
        addDb(dbId, name);
        ASSERT_EQ(0, startWalCheckpointer());
        deferWalCheckpoints(true);
    }
    // One write as the executor's writer makes it: rows committed on a pooled
    // connection, then the checkpoint the commit asked for, the connection
    // given back. The file's size after the commit and after the write kept.
    void writerWrites(s32 dbId, int rows)
    {
        sqlite3 *conn = commitPages(getDbConnOfDbInstance(dbId, PROC_MODE_DISK), rows);
        sizeAfterCommit_ = fileSize();
        checkpointAfterWrite(conn, dbId, PROC_MODE_DISK);
        sizeAfterWrite_ = fileSize();
        addDbConnToDbInst(dbId, conn, PROC_MODE_DISK);
    }
    std::string file_;
    off_t sizeAfterCommit_ = -1;
    off_t sizeAfterWrite_ = -1;
};

TEST_F(WalCheckpointTest, AWritersCommitLeavesTheFoldToTheCheckpointThread)
{
    startWriter(9, "w");
    const int rows = VORN_WAL_DEFERRED_CHECKPOINT_PAGES + 50;
    writerWrites(9, rows);
    // The commit itself wrote the log only: the file holds none of the rows.
    EXPECT_LT(sizeAfterCommit_, 150 * 4000);
    EXPECT_TRUE(waitFolded(rows)) << fileSize();
}

TEST_F(WalCheckpointTest, AWritersLogBelowItsLargerSizeIsNotFoldedYet)
{
    startWriter(12, "w12");
    writerWrites(12, 150);
    // The thread's stop runs every checkpoint asked for: none was.
    stopWalCheckpointer();
    EXPECT_LT(fileSize(), 150 * 4000);
    // The next commits take the log past the writers' size: the thread folds
    // all of it.
    ASSERT_EQ(0, startWalCheckpointer());
    writerWrites(12, VORN_WAL_DEFERRED_CHECKPOINT_PAGES);
    EXPECT_TRUE(waitFolded(VORN_WAL_DEFERRED_CHECKPOINT_PAGES + 150)) << fileSize();
}

TEST_F(WalCheckpointTest, AWritersLongLogIsFoldedByTheWriterItself)
{
    startWriter(13, "w13");
    const int rows = VORN_WAL_WRITER_FOLD_PAGES + 50;
    writerWrites(13, rows);
    EXPECT_LT(sizeAfterCommit_, 150 * 4000);
    // Folded before the write is over: the thread is not waited for.
    EXPECT_GE(sizeAfterWrite_, rows * 4000);
}

// A writer asks for the next fold by the frames past the thread's last one,
// not by the log's size: under a steady writer the log is seldom started
// anew, and its size alone stays past the checkpoint size after every commit.
TEST(WalFoldDue, CountsTheFramesPastTheLastFold)
{
    const int size = VORN_WAL_DEFERRED_CHECKPOINT_PAGES;
    struct Case {
        int logFrames, foldedFrames;
        bool due;
    } cases[] = {
        {size - 1, 0, false},         // a new log below the size
        {size, 0, true},              // a new log at the size
        {size + 60, size, false},     // one commit past the last fold
        {2 * size - 1, size, false},  // still short of a size past it
        {2 * size, size, true},       // a size past the last fold
        {150, 2 * size, false},       // started anew after the fold, short
        {size + 5, 2 * size, true},   // started anew and grown to the size
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.due, walFoldDue(c.logFrames, c.foldedFrames)) << c.logFrames << " " << c.foldedFrames;
    }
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
