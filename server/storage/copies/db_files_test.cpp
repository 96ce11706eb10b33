/*
 * Builds small files under the scratch root and checks which entry names each matcher accepts and
 * each removal deletes. The matchers are called directly on bare names. For the removals, the
 * fixture creates the files, the function under test runs, and the names that remain are compared
 * as a set, so a file wrongly kept fails a test just as one wrongly taken does. The record passed
 * in supplies the name, import sequence and write-cache flag, while the fake environment supplies
 * the NVRAM feature and write mode.
 */
#include "server/storage/copies/db_files.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;
namespace fs = std::filesystem;

class DbFiles : public StorageTest {
protected:
    // The parent directories come first because an ofstream does not create them; it would only
    // set its fail state and leave no file.
    void make(const std::string &path)
    {
        fs::create_directories(fs::path(root() + path).parent_path());
        std::ofstream(root() + path) << "x";
    }
    // Lists one level only. The iterator throws when the directory is missing, so expecting an
    // empty set also requires that the removal left the directory itself in place.
    std::set<std::string> entries(const std::string &dir)
    {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(root() + dir)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }
    static DbInstInfo record(const char *name, u8 writeCache = 0)
    {
        DbInstInfo info {};
        snprintf(info.dbName, sizeof(info.dbName), "%s", name);
        info.isSupportWriteCache = writeCache;
        // Sequence 0 ties the record to the "<name>_0" directories that the tests create.
        info.importSeq = 0;
        return info;
    }
};

struct MatchCase {
    const char *entry;
    bool dir, file, log;
};

TEST_F(DbFiles, EachKindOfFileHasItsExactPattern)
{
    // The near misses matter most: "a_b_0" belongs to a database "a_b", "a_" has no digits, "a_1x"
    // has a character after them, and "paxos_a" lacks the log suffix.
    const MatchCase cases[] = {
        {"a_0", true, false, false},          {"a_12", true, false, false},
        {"a_b_0", false, false, false},       {"a_", false, false, false},
        {"a_1x", false, false, false},        {"ab_0", false, false, false},
        {"a", false, true, false},            {"a-wal", false, true, false},
        {"a-shm", false, true, false},        {"a-journal", false, true, false},
        {"ab", false, false, false},          {"a.bak", false, false, false},
        {"paxos_a_1-magic.log", false, false, true},
        {"paxos_a_17-history.log", false, false, true},
        {"paxos_a-epoch.log", false, false, true},
        {"paxos_ab_1-magic.log", false, false, false},
        {"paxos_a_b_1-magic.log", false, false, false},
        {"paxos_a", false, false, false},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(isDbDirEntryOf("a", c.entry), c.dir);
        EXPECT_EQ(isDbFileEntryOf("a", c.entry), c.file);
        EXPECT_EQ(isPaxosLogEntryOf("a", c.entry), c.log);
    }
}

TEST_F(DbFiles, CleaningANameLeavesOtherDatabasesAlone)
{
    for (const char *root : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
        for (const char *dir : {"a_0", "a_3", "a_b_0", "ab_0", "a_x"}) {
            // The file inside makes each directory non-empty, so the removal has to be recursive
            // to pass.
            make(std::string(root) + "/" + dir + "/f");
        }
    }
    cleanDbFile("a");
    for (const char *root : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
        EXPECT_EQ(entries(root), (std::set<std::string>{"a_b_0", "ab_0", "a_x"})) << root;
    }
    // The name ".." must match nothing, so the three directories that survived the first call are
    // still there.
    cleanDbFile("..");
    EXPECT_EQ(entries("/ORX/vorn/store").size(), 3u);
}

TEST_F(DbFiles, MalformedCopyAndLogRemovalsDoNotTakeEachOther)
{
    // A database whose name begins with "paxos_": its file looks like a log
    // name to a prefix match, and its logs begin with its name.
    const char *name = "paxos_db";
    for (const char *root : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
        for (const char *f : {"paxos_db", "paxos_db-wal", "paxos_db-shm", "paxos_paxos_db_1-magic.log",
                              "paxos_paxos_db_5-history.log", "paxos_paxos_db-epoch.log", "backup_paxos_db"}) {
            make(std::string(root) + "/paxos_db_0/" + f);
        }
    }
    DbInstInfo info = record(name);
    removeMalformedDbFile(&info);
    EXPECT_EQ(entries("/ORX/vorn/store/paxos_db_0"),
              (std::set<std::string>{"paxos_paxos_db_1-magic.log", "paxos_paxos_db_5-history.log",
                                     "paxos_paxos_db-epoch.log", "backup_paxos_db"}));
    // Not a write-cache database: its NVRAM directory is not touched.
    EXPECT_EQ(entries("/ORX/vorn/nvram/paxos_db_0").size(), 7u);
    removeMalformedPaxosLogFile(&info);
    EXPECT_EQ(entries("/ORX/vorn/store/paxos_db_0"), (std::set<std::string>{"backup_paxos_db"}));
    // The log removal works in both roots whatever the write-cache flag: NVRAM goes from seven
    // files to four, losing only its three logs.
    EXPECT_EQ(entries("/ORX/vorn/nvram/paxos_db_0"),
              (std::set<std::string>{"paxos_db", "paxos_db-wal", "paxos_db-shm", "backup_paxos_db"}));
}

TEST_F(DbFiles, WriteCacheCopiesFollowTheFeatureAndTheWriteMode)
{
    auto fill = [this] {
        for (const char *root : {"/ORX/vorn/store", "/ORX/vorn/nvram"}) {
            make(std::string(root) + "/w_0/w");
        }
    };
    DbInstInfo info = record("w", 1);
    fill();
    // Before the NVRAM feature is switched on, even a write-cache record loses neither copy.
    removeMalformedDbFile(&info);
    EXPECT_EQ(entries("/ORX/vorn/nvram/w_0").size(), 1u);
    EXPECT_EQ(entries("/ORX/vorn/store/w_0").size(), 1u);
    FakeEnv::nvram = true;
    FakeEnv::writeMode = 1;
    removeMalformedDbFile(&info);
    EXPECT_TRUE(entries("/ORX/vorn/nvram/w_0").empty());
    EXPECT_EQ(entries("/ORX/vorn/store/w_0").size(), 1u);
    // The previous call emptied the NVRAM directory, so both files are written again; write mode 2
    // must then remove the two copies, where mode 1 took only the NVRAM one.
    fill();
    FakeEnv::writeMode = 2;
    removeMalformedDbFile(&info);
    EXPECT_TRUE(entries("/ORX/vorn/nvram/w_0").empty());
    EXPECT_TRUE(entries("/ORX/vorn/store/w_0").empty());
}

}  // namespace
