/*
 * Compares computed paths with literal ones for combinations of media type, run mode, name and
 * import sequence. The fixture removes the test root so that the strings show the real roots,
 * which means its tests must not reach code that creates or deletes anything. The two tests that
 * do touch the disk use the base fixture and its scratch root instead. Between rows the fake
 * environment is changed in place, as the paths are computed anew on each call.
 */
#include "server/storage/copies/db_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/db_name_test_cases.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

class DbPathTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        setStoragePathRoot(nullptr);  // golden paths: the real roots, nothing written
    }
};

TEST_F(DbPathTest, RootsByMediaTypeAndRunMode)
{
    // Mode 7 and media 3 lie one past the table, so the loops also cover the cases that must clear
    // the buffer.
    for (u32 mode = 0; mode <= 7; ++mode) {
        FakeEnv::runMode = mode;
        for (u32 media = 0; media <= 3; ++media) {
            SCOPED_TRACE(testing::Message() << "media " << media << " mode " << mode);
            // The initial text makes clearing visible: a call that wrote nothing would leave
            // "junk" and fail the comparison.
            char out[VORN_PATH_LEN] = "junk";
            getDbRunPath(static_cast<DbMediaType>(media), "db1", out, sizeof(out));
            // NVRAM media falls back to the store root in run mode 0 and uses the NVRAM root in
            // modes 1 to 6.
            const char *want = media == 3 || mode == 7 ? ""
                               : media == 1            ? VORN_CACHE_ROOT
                               : media == 2 && mode != 0 ? VORN_NVRAM_ROOT
                                                         : VORN_STORE_ROOT;
            EXPECT_STREQ(want, out);
            // The in-memory name prefix always takes the cache root.
            getDbRunPath(static_cast<DbMediaType>(media), "dd_database1", out, sizeof(out));
            EXPECT_STREQ(media == 3 || mode == 7 ? "" : VORN_CACHE_ROOT, out);
        }
    }
}

TEST_F(DbPathTest, DirectoriesAndFilesOfDatabases)
{
    // Listed with import sequence 2, which the by-name functions must find; "unlisted" below has
    // no entry and gets _0.
    listDb(1, "cfg_database", "db1", DB_STORE_DISK, 2);
    // The "db1" rows show the three layouts: store paths carry _2, cache paths carry no sequence,
    // and NVRAM media changes root between run modes 0 and 1. The "dd_database1" row takes the
    // cache root but keeps its suffix, because its media type is store.
    struct Row {
        u32 runMode;
        DbMediaType media;
        const char *name, *dir, *file;
    } rows[] = {
        {0, DB_MEDIA_STORE, "db1", "/ORX/vorn/store/db1_2", "/ORX/vorn/store/db1_2/db1"},
        {0, DB_MEDIA_CACHE, "db1", "/ORX/vorn/cache/db1", "/ORX/vorn/cache/db1/db1"},
        {0, DB_MEDIA_NVRAM, "db1", "/ORX/vorn/store/db1_2", "/ORX/vorn/store/db1_2/db1"},
        {1, DB_MEDIA_NVRAM, "db1", "/ORX/vorn/nvram/db1_2", "/ORX/vorn/nvram/db1_2/db1"},
        {0, DB_MEDIA_STORE, "dd_database1", "/ORX/vorn/cache/dd_database1_0", "/ORX/vorn/cache/dd_database1_0/dd_database1"},
        {0, DB_MEDIA_STORE, "unlisted", "/ORX/vorn/store/unlisted_0", "/ORX/vorn/store/unlisted_0/unlisted"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        FakeEnv::runMode = r.runMode;
        char dir[VORN_PATH_LEN], file[VORN_PATH_LEN];
        ASSERT_EQ(0, getDbDirPath(r.media, r.name, dir));
        ASSERT_EQ(0, getDbFilePath(r.media, r.name, file));
        EXPECT_STREQ(r.dir, dir);
        EXPECT_STREQ(r.file, file);
    }
}

TEST_F(DbPathTest, NoRootOrAnUnsafeNameGivesNoPath)
{
    char out[VORN_PATH_LEN];
    FakeEnv::runMode = 7;
    EXPECT_EQ(-1, getDbDirPath(DB_MEDIA_STORE, "db1", out));
    EXPECT_EQ(-1, getDbFilePath(DB_MEDIA_STORE, "db1", out));
    // With a valid run mode again, the refusals that follow come from the media type, the name or
    // the null pointer, not from a missing root.
    FakeEnv::runMode = 0;
    EXPECT_EQ(-1, getDbFilePath(DB_MEDIA_NONE, "db1", out));
    EXPECT_EQ(-1, getDbDirPath(DB_MEDIA_STORE, "..", out));
    // Cache paths have their own format, but the name check applies to them as well.
    EXPECT_EQ(-1, getDbFilePath(DB_MEDIA_CACHE, "a/../../b", out));
    EXPECT_EQ(-1, getDbFilePath(DB_MEDIA_STORE, nullptr, out));
    // The name is valid, so only the run mode can cause the refusal below.
    DbInstInfo rec{};
    snprintf(rec.dbName, sizeof(rec.dbName), "db1");
    char disk[VORN_PATH_LEN];
    FakeEnv::runMode = 7;
    EXPECT_EQ(-1, getPaxosDbFilePath(DB_MEDIA_STORE, &rec, out, disk));
}

TEST_F(DbPathTest, ConsensusLogPaths)
{
    // The feature is on only for "db1", a name that does not keep its log on NVRAM. Turning it on
    // for the VARAZ row would make the call create a directory under the real root.
    struct Row {
        bool nvram;
        u32 runMode;
        DbMediaType media;
        const char *name, *nvramPath, *diskPath;
    } rows[] = {
        {false, 0, DB_MEDIA_STORE, "db1", "/ORX/vorn/store/db1_0/paxos_db1", "/ORX/vorn/store/db1_0/paxos_db1"},
        {false, 0, DB_MEDIA_CACHE, "db1", "/ORX/vorn/store/db1_0/paxos_db1", "/ORX/vorn/store/db1_0/paxos_db1"},
        {true, 1, DB_MEDIA_NVRAM, "db1", "/ORX/vorn/nvram/db1_0/paxos_db1", "/ORX/vorn/store/db1_0/paxos_db1"},
        {false, 0, DB_MEDIA_STORE, "dd_database1", "/ORX/vorn/cache/dd_database1_0/paxos_dd_database1",
         "/ORX/vorn/cache/dd_database1_0/paxos_dd_database1"},
        // With the NVRAM feature off, VARAZ keeps its log under the media's root.
        {false, 1, DB_MEDIA_STORE, "VARAZ1", "/ORX/vorn/store/VARAZ1_0/paxos_VARAZ1",
         "/ORX/vorn/store/VARAZ1_0/paxos_VARAZ1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.nvramPath);
        FakeEnv::nvram = r.nvram;
        FakeEnv::runMode = r.runMode;
        // A zeroed record has import sequence 0, hence the _0 in every expected path.
        DbInstInfo rec{};
        snprintf(rec.dbName, sizeof(rec.dbName), "%s", r.name);
        char nvramPath[VORN_PATH_LEN], diskPath[VORN_PATH_LEN];
        ASSERT_EQ(0, getPaxosDbFilePath(r.media, &rec, nvramPath, diskPath));
        EXPECT_STREQ(r.nvramPath, nvramPath);
        EXPECT_STREQ(r.diskPath, diskPath);
    }
}

// Every name a create is admitted with gets its directory, file and the
// consensus log path the log store takes by the same rule.
TEST_F(DbPathTest, EveryAdmittedNameGetsItsPaths)
{
    // Accepted names must also pass the path builder's own check, so tightening that check alone
    // would make this test fail. Names marked as rejected are skipped.
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        if (!c.ok) {
            continue;
        }
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        DbInstInfo rec{};
        snprintf(rec.dbName, sizeof(rec.dbName), "%s", c.name);
        char dir[VORN_PATH_LEN], file[VORN_PATH_LEN], nvramPath[VORN_PATH_LEN], diskPath[VORN_PATH_LEN];
        ASSERT_EQ(0, getDbDirPath(DB_MEDIA_STORE, c.name, dir));
        ASSERT_EQ(0, getDbFilePath(DB_MEDIA_STORE, c.name, file));
        ASSERT_EQ(0, getPaxosDbFilePath(DB_MEDIA_STORE, &rec, nvramPath, diskPath));
        // None of these names is listed here, so the by-name lookup falls back to 0 and agrees
        // with the zeroed record.
        EXPECT_EQ("/ORX/vorn/store/" + name + "_0", std::string(dir));
        EXPECT_EQ("/ORX/vorn/store/" + name + "_0/" + name, std::string(file));
        EXPECT_EQ("/ORX/vorn/store/" + name + "_0/paxos_" + name, std::string(diskPath));
    }
}

// Uses the base fixture because the call creates a directory, which has to land under the scratch
// root.
TEST_F(StorageTest, NvramLogNamesGetTheirDirectoryMadeUnderTheNvramRoot)
{
    FakeEnv::nvram = true;
    FakeEnv::runMode = 2;
    DbInstInfo rec{};
    snprintf(rec.dbName, sizeof(rec.dbName), "ha_service_db");
    char nvramPath[VORN_PATH_LEN], diskPath[VORN_PATH_LEN];
    // Store media is passed, yet the log goes to NVRAM: with the feature on, the name decides.
    ASSERT_EQ(0, getPaxosDbFilePath(DB_MEDIA_STORE, &rec, nvramPath, diskPath));
    EXPECT_EQ(root() + "/ORX/vorn/nvram/ha_service_db_0/paxos_ha_service_db", nvramPath);
    EXPECT_TRUE(std::filesystem::is_directory(root() + "/ORX/vorn/nvram/ha_service_db_0"));
}

TEST_F(StorageTest, EarlierImportDirectoriesAreRemovedUnderStoreAndNvram)
{
    namespace fs = std::filesystem;
    DbInstElement *e = listDb(1, "cfg_database", "db1", DB_STORE_DISK, 3);
    for (const char *r : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
        for (int i = 0; i <= 3; ++i) {
            fs::create_directories(root() + r + "/db1_" + std::to_string(i));
        }
        // "db10" begins with "db1" but is another database, so its directory must survive.
        fs::create_directories(root() + r + "/db10_0");
    }
    cleanLastImportDbFile(e);
    for (const char *r : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
        // Stops before 3: that is the current import, which is checked separately below and must
        // remain.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(fs::exists(root() + r + "/db1_" + std::to_string(i)));
        }
        EXPECT_TRUE(fs::exists(root() + r + "/db1_3"));
        EXPECT_TRUE(fs::exists(root() + r + "/db10_0"));
    }
    // The metadata database keeps its directories.
    DbInstElement *meta = listDb(0, VORN_CFG_DB_TYPE, VORN_CFG_DB_NAME, DB_STORE_DISK, 1);
    fs::create_directories(root() + "/ORX/vorn/store/vorn_metadata.db_0");
    cleanLastImportDbFile(meta);
    EXPECT_TRUE(fs::exists(root() + "/ORX/vorn/store/vorn_metadata.db_0"));
}

}  // namespace
