// Copies between a database's NVRAM copy and its disk copy, on real SQLite
// files under temporary roots: the newer copy wins, an unreadable copy never
// overwrites or removes a readable one, and the mirrored steps report every
// failed copy.
#include "server/replication/snapshot_copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"

namespace fs = std::filesystem;

namespace {

struct Copies {
    repltest::FactsScope scope;
    fs::path root;
    std::string nvramRoot, diskRoot;
    u8 nvramValid = 1;
    s32 validResult = 0;
    bool dirty = false;
    std::vector<std::pair<std::string, std::string>> logMoves;
    std::vector<std::pair<std::string, u64>> mirrored;

    static Copies *&current()
    {
        static Copies *s = nullptr;
        return s;
    }

    Copies()
    {
        char tmpl[] = "/tmp/repl_copy_XXXXXX";
        root = mkdtemp(tmpl);
        nvramRoot = (root / "nvram").string();
        diskRoot = (root / "store").string();
        current() = this;
        scope.facts.localNvramValid = [](u8 *valid) {
            *valid = current()->nvramValid;
            return current()->validResult;
        };
        scope.facts.localNvramDirtyValid = [] { return current()->dirty; };
        scope.install();
        VornReplEnv env;
        env.listDbsByPrio = [](u8 prio, std::vector<std::pair<std::string, u64>> *dbs) {
            EXPECT_EQ(1, prio);
            *dbs = current()->mirrored;
            return 0;
        };
        installVornReplEnv(env);
        VornPaxosLib lib;
        lib.paxosCpNvramDBToDisk = [](char *from, char *to) {
            current()->logMoves.emplace_back(from, to);
            return (s32)0;
        };
        installVornPaxosLib(lib);
    }
    ~Copies()
    {
        installVornReplEnv(VornReplEnv {});
        installVornPaxosLib(VornPaxosLib {});
        fs::remove_all(root);
        current() = nullptr;
    }
    SnapshotCopyRoots roots() const { return {nvramRoot.c_str(), diskRoot.c_str()}; }
    fs::path dir(const std::string &r, const char *name, u64 seq = 0) const
    {
        return fs::path(r) / (std::string(name) + "_" + std::to_string(seq));
    }
    fs::path nvram(const char *name, u64 seq = 0) const { return dir(nvramRoot, name, seq) / name; }
    fs::path disk(const char *name, u64 seq = 0) const { return dir(diskRoot, name, seq) / name; }
};

// A database file as the server writes it: its snapshot version and its id.
void makeDb(const fs::path &file, u64 version, int dbId)
{
    fs::create_directories(file.parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    std::string sql = "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);"
                      "INSERT INTO db_snapshot_version_tbl VALUES(" +
                      std::to_string(version) +
                      ", 1);"
                      "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
                      "INSERT INTO db_info_tbl VALUES('dbId', '" +
                      std::to_string(dbId) + "');";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

void spit(const fs::path &file, const std::string &text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The version stored in a file, -1 when it holds none.
long long versionOf(const fs::path &file)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    long long v = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT version FROM db_snapshot_version_tbl", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        v = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return v;
}

size_t filesIn(const fs::path &dir)
{
    std::error_code ec;
    return fs::exists(dir, ec) ? std::distance(fs::directory_iterator(dir), fs::directory_iterator()) : 0;
}

// A newer NVRAM copy replaces the disk copy and its stale log files through
// a backup file; the consensus logs follow only when the node's NVRAM flag
// is valid.
TEST(FlushDisk, NewerNvramCopyReplacesTheDiskCopy)
{
    for (bool dirty : {false, true}) {
        Copies c;
        c.dirty = dirty;
        makeDb(c.nvram("a.db", 3), 120, 7);
        makeDb(c.disk("a.db", 3), 100, 7);
        spit(c.disk("a.db", 3).string() + "-wal", "stale log");
        ASSERT_EQ(0, flushDiskDbSnapAt(c.roots(), "a.db", 3));
        EXPECT_FALSE(fs::exists(c.disk("a.db", 3).string() + "-wal"));
        EXPECT_EQ(120, versionOf(c.disk("a.db", 3)));
        EXPECT_FALSE(fs::exists(c.dir(c.diskRoot, "a.db", 3) / "backup_a.db"));
        ASSERT_EQ(dirty ? 1u : 0u, c.logMoves.size());
        if (dirty) {
            EXPECT_EQ((c.dir(c.nvramRoot, "a.db", 3) / "paxos_*.db").string(), c.logMoves[0].first);
            EXPECT_EQ((c.dir(c.diskRoot, "a.db", 3) / "paxos_*.db").string(), c.logMoves[0].second);
        }
    }
}

TEST(FlushDisk, NewerOrEqualDiskCopyStays)
{
    Copies c;
    c.dirty = true;
    makeDb(c.nvram("a.db"), 100, 7);
    makeDb(c.disk("a.db"), 120, 7);
    ASSERT_EQ(0, flushDiskDbSnapAt(c.roots(), "a.db", 0));
    EXPECT_EQ(120, versionOf(c.disk("a.db")));
    EXPECT_TRUE(c.logMoves.empty());
}

// An NVRAM copy that cannot be read counts as version 0: it never replaces
// the disk copy, and is not even created by looking at it.
TEST(FlushDisk, MissingNvramCopyReplacesNothing)
{
    Copies c;
    makeDb(c.disk("a.db"), 5, 7);
    ASSERT_EQ(0, flushDiskDbSnapAt(c.roots(), "a.db", 0));
    EXPECT_EQ(5, versionOf(c.disk("a.db")));
    EXPECT_FALSE(fs::exists(c.nvram("a.db")));
}

struct NvramCase {
    const char *name;
    u8 valid;
    long long nvramVersion;  // -1: no file, -2: a file that is no database
    long long diskVersion;
    int nvramId, diskId;
    long long nvramAfter;  // -1: no database there
    bool diskDirKept;
};

class FlushNvram : public ::testing::TestWithParam<NvramCase> {};

void place(const fs::path &file, long long version, int id)
{
    if (version == -2) {
        spit(file, "not a database");
    } else if (version >= 0) {
        makeDb(file, static_cast<u64>(version), id);
    }
}

TEST_P(FlushNvram, CopiesOrCleansAsTheStateSays)
{
    const NvramCase &k = GetParam();
    Copies c;
    c.nvramValid = k.valid;
    place(c.nvram("a.db"), k.nvramVersion, k.nvramId);
    place(c.disk("a.db"), k.diskVersion, k.diskId);
    ASSERT_EQ(0, flushNvramDbSnapAt(c.roots(), "a.db", 0));
    EXPECT_EQ(k.nvramAfter, versionOf(c.nvram("a.db")));
    EXPECT_EQ(k.diskDirKept, filesIn(c.dir(c.diskRoot, "a.db")) > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushNvram,
    ::testing::Values(
        // NVRAM to renew: the newer disk copy is brought over.
        NvramCase {"renew_copies_newer_disk", 0, 100, 120, 7, 7, 120, true},
        NvramCase {"renew_keeps_newer_nvram", 0, 120, 100, 7, 7, 120, true},
        NvramCase {"renew_fills_missing_nvram", 0, -1, 0, 7, 7, 0, true},
        // Both at 0 and the disk file no database: the disk files go, done.
        NvramCase {"renew_drops_disk_garbage", 0, -1, -2, 7, 7, -1, false},
        // Valid NVRAM: nothing copied; a disk copy of another database goes.
        NvramCase {"valid_other_database_on_disk", 1, 100, 120, 7, 8, 100, false},
        NvramCase {"valid_same_database", 1, 100, 120, 7, 7, 100, true},
        // An NVRAM copy whose id cannot be read proves nothing about the disk
        // copy, which may be the only good one.
        NvramCase {"valid_unreadable_nvram_keeps_disk", 1, -2, 120, 7, 8, -1, true},
        NvramCase {"valid_missing_nvram_keeps_disk", 1, -1, 120, 7, 8, -1, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FlushNvramState, UnknownNvramStateFails)
{
    Copies c;
    c.validResult = -1;
    makeDb(c.disk("a.db"), 120, 7);
    EXPECT_EQ(-1, flushNvramDbSnapAt(c.roots(), "a.db", 0));
    EXPECT_FALSE(fs::exists(c.nvram("a.db")));
}

// The mirrored steps copy every database of priority 1 and report a failed
// copy instead of passing over it; the other databases are still copied.
TEST(MirroredCopies, EveryDatabaseIsCopiedAndAFailureIsReported)
{
    Copies c;
    SnapshotCopyRoots roots = c.roots();
    setVornSnapshotCopyRoots(&roots);
    c.mirrored = {{"a.db", 0}, {"b.db", 2}};
    makeDb(c.nvram("a.db"), 50, 1);
    makeDb(c.nvram("b.db", 2), 60, 2);
    makeDb(c.disk("b.db", 2), 10, 2);
    // a.db's disk directory cannot be made: a file stands in its place.
    spit(c.dir(c.diskRoot, "a.db"), "in the way");
    EXPECT_EQ(-1, loadMirrDbFromNvramToDisk());
    EXPECT_EQ(60, versionOf(c.disk("b.db", 2)));
    // With the obstacle gone the step succeeds.
    fs::remove(c.dir(c.diskRoot, "a.db"));
    EXPECT_EQ(0, loadMirrDbFromNvramToDisk());
    EXPECT_EQ(50, versionOf(c.disk("a.db")));
    setVornSnapshotCopyRoots(nullptr);
}

// The metadata database's steps use its own name and import sequence 0.
TEST(MetadataCopies, BothWaysUseTheMetadataDatabase)
{
    Copies c;
    SnapshotCopyRoots roots = c.roots();
    setVornSnapshotCopyRoots(&roots);
    c.nvramValid = 0;
    makeDb(c.disk("vorn_metadata.db"), 30, 0);
    EXPECT_EQ(0, startVornSyncMetaDbSnap());
    EXPECT_EQ(30, versionOf(c.nvram("vorn_metadata.db")));
    fs::remove(c.nvram("vorn_metadata.db"));
    makeDb(c.nvram("vorn_metadata.db"), 40, 0);
    EXPECT_EQ(0, loadMetaDbFromNvramToDisk());
    EXPECT_EQ(40, versionOf(c.disk("vorn_metadata.db")));
    setVornSnapshotCopyRoots(nullptr);
}

}  // namespace
