// A fetched copy lands only when complete, and never beside the old
// write-ahead log of the copy it replaces.
#include "server/replication/snapshot_fetch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "server/replication/repl_env.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

struct Dirs {
    fs::path root;
    bool transferFails = false;
    bool partial = false;
    // When set, the main file's transfer waits (a bounded time) for the
    // log's to have started, and fails without it.
    bool mainWaitsForLog = false;
    std::mutex lock;
    std::condition_variable logStarted;
    bool logAsked = false;

    static Dirs *&current()
    {
        static Dirs *s = nullptr;
        return s;
    }

    Dirs()
    {
        char tmpl[] = "/tmp/repl_fetch_XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "local");
        fs::create_directories(root / "source");
        current() = this;
        VornReplEnv env;
        env.getDbFilePath = [](u32, const char *name, char *path, u32 size) {
            snprintf(path, size, "%s/local/%s", current()->root.c_str(), name);
            return 0;
        };
        // The source's file at the same path on its own root.
        env.getFileFromNode = [](u16, const char *srcPath, const char *desDir) {
            Dirs *d = current();
            fs::path name = fs::path(srcPath).filename();
            bool isLog = name.string().ends_with("-wal");
            if (isLog) {
                std::lock_guard<std::mutex> guard(d->lock);
                d->logAsked = true;
                d->logStarted.notify_all();
            } else if (d->mainWaitsForLog) {
                std::unique_lock<std::mutex> guard(d->lock);
                if (!d->logStarted.wait_for(guard, std::chrono::seconds(5), [d] { return d->logAsked; })) {
                    return -1;
                }
            }
            if (d->transferFails) {
                if (d->partial) {
                    spit(fs::path(desDir) / name, "half");
                }
                return -1;
            }
            std::error_code ec;
            fs::copy_file(d->root / "source" / name, fs::path(desDir) / name, ec);
            return ec ? -1 : 0;
        };
        installVornReplEnv(env);
    }
    ~Dirs()
    {
        installVornReplEnv(VornReplEnv {});
        fs::remove_all(root);
        current() = nullptr;
    }
};

// A WAL database with its last rows still in its log (the connection that
// wrote them stays open, so nothing is checkpointed).
struct WalDb {
    sqlite3 *db = nullptr;
    explicit WalDb(const fs::path &file)
    {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                          "CREATE TABLE t(v); INSERT INTO t VALUES('new');",
                                          nullptr, nullptr, nullptr));
    }
    ~WalDb() { sqlite3_close(db); }
};

std::string valueIn(const fs::path &file)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    std::string v;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        v = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return v;
}

// The source's rows still in its write-ahead log arrive too, folded into
// the one file that is installed.
TEST(SnapshotFetch, NewCopyReplacesTheOldAndItsLogs)
{
    Dirs d;
    spit(d.root / "local" / "cfg.db", "old");
    spit(d.root / "local" / "cfg.db-wal", "old log");
    spit(d.root / "local" / "cfg.db-shm", "old shm");
    WalDb source(d.root / "source" / "cfg.db");
    ASSERT_TRUE(fs::exists(d.root / "source" / "cfg.db-wal"));
    ASSERT_EQ(0, syncSnapshotFromOtherNode(0, "cfg.db", 1));
    EXPECT_FALSE(fs::exists(d.root / "local" / "cfg.db-wal"));
    EXPECT_FALSE(fs::exists(d.root / "local" / "cfg.db-shm"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(d.root / "local"), fs::directory_iterator()));
    EXPECT_EQ("new", valueIn(d.root / "local" / "cfg.db"));
}

// The main file's and the log's transfers run at the same time: a main
// transfer that only ends once the log's has begun still lands the copy.
TEST(SnapshotFetch, FileAndLogAreFetchedAtOnce)
{
    Dirs d;
    d.mainWaitsForLog = true;
    WalDb source(d.root / "source" / "cfg.db");
    ASSERT_EQ(0, syncSnapshotFromOtherNode(0, "cfg.db", 1));
    EXPECT_EQ("new", valueIn(d.root / "local" / "cfg.db"));
}

// A source without a log: the failed transfer of the log is no failure.
TEST(SnapshotFetch, MissingLogIsNoFailure)
{
    Dirs d;
    {
        WalDb source(d.root / "source" / "cfg.db");
    }
    ASSERT_FALSE(fs::exists(d.root / "source" / "cfg.db-wal"));
    ASSERT_EQ(0, syncSnapshotFromOtherNode(0, "cfg.db", 1));
    EXPECT_EQ("new", valueIn(d.root / "local" / "cfg.db"));
}

TEST(SnapshotFetch, FailedTransferLeavesTheLocalCopyAlone)
{
    Dirs d;
    d.transferFails = true;
    d.partial = true;
    spit(d.root / "local" / "cfg.db", "old");
    spit(d.root / "local" / "cfg.db-wal", "old log");
    EXPECT_EQ(-1, syncSnapshotFromOtherNode(0, "cfg.db", 1));
    EXPECT_EQ("old", slurp(d.root / "local" / "cfg.db"));
    EXPECT_EQ("old log", slurp(d.root / "local" / "cfg.db-wal"));
    EXPECT_EQ(2, std::distance(fs::directory_iterator(d.root / "local"), fs::directory_iterator()));
}

}  // namespace
