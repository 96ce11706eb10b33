// A fetched copy lands only when complete, and never beside the old
// write-ahead log of the copy it replaces.
#include "server/replication/snapshot_fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
            if (d->transferFails) {
                if (d->partial) {
                    spit(fs::path(desDir) / name, "half");
                }
                return -1;
            }
            fs::copy_file(d->root / "source" / name, fs::path(desDir) / name);
            return 0;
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

TEST(SnapshotFetch, NewCopyReplacesTheOldAndItsLogs)
{
    Dirs d;
    spit(d.root / "local" / "cfg.db", "old");
    spit(d.root / "local" / "cfg.db-wal", "old log");
    spit(d.root / "local" / "cfg.db-shm", "old shm");
    spit(d.root / "source" / "cfg.db", "new");
    ASSERT_EQ(0, syncSnapshotFromOtherNode(0, "cfg.db", 1));
    EXPECT_EQ("new", slurp(d.root / "local" / "cfg.db"));
    EXPECT_FALSE(fs::exists(d.root / "local" / "cfg.db-wal"));
    EXPECT_FALSE(fs::exists(d.root / "local" / "cfg.db-shm"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(d.root / "local"), fs::directory_iterator()));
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
