/*
 * Runs the pool and the connection functions against real database files under the fixture's root
 * directory. The fixture prepares an empty pool before each test and destroys it afterwards, so a
 * test that destroys the pool itself must initialise it again. The tests cover the order in which
 * connections come out, the settings of a new file, a failed fill, waiting for a locked file, and
 * telling damaged files from healthy ones.
 */
#include "server/storage/sql/sqlite_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::StorageTest;

class PoolTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        initSqliteConnPoolHead(&pool_);
    }
    void TearDown() override
    {
        // Closes the connections left in the pool before the base fixture tears down.
        destoryConnPool(&pool_);
        StorageTest::TearDown();
    }
    SqliteConnPool pool_;
};

TEST_F(PoolTest, FillsToCapacityAndHandsOutOldestFirst)
{
    std::string file = root() + "/a.db";
    ASSERT_EQ(0, initConnPool(&pool_, 4, file.c_str()));
    EXPECT_EQ(4, pool_.freeCount);
    sqlite3 *taken[4];
    for (auto &t : taken) {
        t = getConnFromPool(&pool_);
        ASSERT_NE(nullptr, t);
    }
    EXPECT_EQ(nullptr, getConnFromPool(&pool_));  // empty: nothing waits
    // Given back in the order 2, 0, 3, 1: they come out in that order.
    for (int i : {2, 0, 3, 1}) {
        ASSERT_EQ(0, addConnToPool(&pool_, taken[i]));
    }
    for (int i : {2, 0, 3, 1}) {
        EXPECT_EQ(taken[i], getConnFromPool(&pool_));
    }
    // Puts all four back so that the pool is full for the next check and TearDown closes them.
    for (auto &t : taken) {
        addConnToPool(&pool_, t);
    }
    // A full pool refuses a fifth and stays as it was.
    sqlite3 *extra = createSqliteConn(file.c_str());
    ASSERT_NE(nullptr, extra);
    EXPECT_EQ(-1, addConnToPool(&pool_, extra));
    EXPECT_EQ(4, pool_.freeCount);
    EXPECT_EQ(-1, addConnToPool(&pool_, nullptr));
    // The refused connection still belongs to the test, so the test closes it.
    destorySqliteConn(extra);
}

TEST_F(PoolTest, NewFileIsGroupReadableOnlyAndInWalMode)
{
    std::string file = root() + "/b.db";
    sqlite3 *conn = createSqliteConn(file.c_str());
    ASSERT_NE(nullptr, conn);
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0660u, st.st_mode & 0777);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, "PRAGMA journal_mode", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_STREQ("wal", reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, "PRAGMA cache_size", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(4000, sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    EXPECT_EQ(0, destorySqliteConn(conn));
    EXPECT_EQ(-1, destorySqliteConn(nullptr));
}

// SQLite creates a missing file but not missing directories, so the very first open fails.
TEST_F(PoolTest, FillFailureInAMissingDirectoryClosesWhatWasOpened)
{
    std::string file = root() + "/no/such/dir/c.db";
    EXPECT_EQ(-1, initConnPool(&pool_, 4, file.c_str()));
    EXPECT_EQ(nullptr, pool_.first);
    initSqliteConnPoolHead(&pool_);  // destroyed by the failure; ready for TearDown
}

// Another connection holds the file's write lock for a moment (as a copy's
// checkpoint of the log does) while a pooled connection begins the exclusive
// transaction of a write: as opened it waits for the lock and writes; told
// not to wait it fails at once.
TEST_F(PoolTest, AWriteWaitsForAFileLockedAMoment)
{
    struct Case {
        bool wait;
        int begin;  // what the writer's BEGIN gives
    };
    // Each case has its own file, w1.db and w0.db, so nothing carries over from the first case to
    // the second.
    for (Case c : {Case{true, SQLITE_OK}, Case{false, SQLITE_BUSY}}) {
        std::string file = root() + "/w" + std::to_string(c.wait) + ".db";
        sqlite3 *writer = createSqliteConn(file.c_str());
        ASSERT_NE(nullptr, writer);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "CREATE TABLE t(a);", nullptr, nullptr, nullptr));
        if (!c.wait) {
            sqliteConnWaitWhenBusy(writer, false);
        }
        sqlite3 *holder = nullptr;
        // Opened directly rather than through createSqliteConn, so it stands for a connection
        // without the pool's settings.
        ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &holder));
        // BEGIN IMMEDIATE takes the write lock at once, so the file is locked before the writer
        // starts.
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1);", nullptr, nullptr,
                                          nullptr));
        std::thread release([holder] {
            // 300 ms is far below the 5000 ms a pooled connection waits, yet long enough for the
            // connection that does not wait to meet the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
        });
        int begin = sqlite3_exec(writer, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, nullptr);
        EXPECT_EQ(c.begin, begin) << "wait " << c.wait;
        if (begin == SQLITE_OK) {
            EXPECT_EQ(SQLITE_OK, sqlite3_exec(writer, "INSERT INTO t VALUES(2); COMMIT;", nullptr, nullptr, nullptr));
        }
        // The thread still uses holder until its COMMIT is done, so it must end before holder is
        // closed.
        release.join();
        sqlite3_close(holder);
        EXPECT_EQ(0, destorySqliteConn(writer));
    }
}

// Damages one page of a table's b-tree in place.
void damagePage(const std::string &file, long page, long pageSize)
{
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string junk(pageSize / 2, '\x5a');
    // Pages count from 1, so page 3 of 4096 bytes starts at 8192 and the write begins at 8208,
    // running for 2048 bytes. The first 16 bytes keep the b-tree page header intact, so the damage
    // lies in the cell pointers and content behind it.
    ASSERT_EQ((ssize_t)junk.size(), pwrite(fd, junk.data(), junk.size(), (page - 1) * pageSize + 16));
    close(fd);
}

TEST_F(PoolTest, IntegrityCheckTellsDamagedFromHealthyFiles)
{
    std::string file = root() + "/d.db";
    sqlite3 *conn = createSqliteConn(file.c_str());
    ASSERT_NE(nullptr, conn);
    // Leaving WAL mode puts the rows into the main file, where the damage is done, instead of a
    // log that could hide it. 2000 rows of 200 digits make about 400000 bytes, so page 3 is sure
    // to exist.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn,
                                      "PRAGMA journal_mode=DELETE;CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) "
                                      "INSERT INTO t SELECT x, printf('%0200d', x) FROM c;",
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(0, sqliteConnMalformedCheck(conn, file.c_str(), 0));
    EXPECT_EQ(0, sqliteConnMalformedCheck(conn, file.c_str(), 1));
    // Closed before the damage, so that the check reads the page from disk through a new
    // connection and not from this one's cache.
    destorySqliteConn(conn);
    damagePage(file, 3, 4096);
    sqlite3 *after = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &after));
    EXPECT_EQ(1, sqliteConnMalformedCheck(after, file.c_str(), 1));
    sqlite3_close(after);
    // Not a database at all.
    std::string junk = root_.write("junk.db", std::string(8192, 'x'));
    // The open succeeds even on junk because SQLite reads the file header only when a statement
    // needs it; the check is the first to notice.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(junk.c_str(), &after));
    EXPECT_EQ(1, sqliteConnMalformedCheck(after, junk.c_str(), 0));
    sqlite3_close(after);
    // Without a connection nothing can be checked, and that is not reported as corruption.
    EXPECT_EQ(0, sqliteConnMalformedCheck(nullptr, "x", 0));
}

}  // namespace
