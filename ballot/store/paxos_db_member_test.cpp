#include "ballot/store/paxos_db_member.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ballot/store/paxos_store_fixture.h"

// The cluster's upgrade state as this program reports it to the store.
namespace {
bool g_upgrading = false;
}

extern "C" bool isVornServOnUpgrade(void)
{
    return g_upgrading;
}

namespace {

using store_test::dirEntries;
using store_test::Store;
using store_test::valueFor;

// What the set holds before the test writes.
enum class Start {
    SqliteAlone,          // the older SQLite log, versions 1..5
    FileAlone,            // one log file, versions 1..5
    SqliteAndNewerFile,   // the SQLite log 1..5 and a log file 6..8
};

// A store in private directories that splits its files every 3 versions.
struct Set {
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{7, disk.path(), nvram.path()};

    explicit Set(Start start, uint32_t acceptedEpoch = 0, uint32_t lastEpoch = 0)
    {
        store.param().setFileSplitNum = 3;
        if (start == Start::FileAlone) {
            store_test::writeLogFile(store, 1, 5);
        } else {
            store_test::writeSqliteLog(store, 1, 5, acceptedEpoch, lastEpoch);
        }
        if (start == Start::SqliteAndNewerFile) {
            store_test::writeLogFile(store, 6, 8);
        }
    }

    bool has(const std::string &name) { return access(disk.file(name).c_str(), F_OK) == 0; }

    void expectReadable(uint64_t from, uint64_t to)
    {
        for (uint64_t v = from; v <= to; v++) {
            int32_t ret = 1;
            EXPECT_EQ(store.read(v, &ret), valueFor(v)) << "version " << v;
            EXPECT_EQ(ret, 0) << "version " << v;
        }
    }
};

const char *const kSqliteLog = "paxos_db";

TEST(MemberOfName, TheNameTellsTheSqliteLogFromTheLogFilesOfItsPlace)
{
    struct Case {
        const char *name;
        PAXOS_DB_TYPE_E place;
        PAXOS_DB_TYPE_E want;
    };
    const Case cases[] = {
        {"paxos_db", PAXOS_DB_TYPE_DISK_FILE, PAXOS_DB_TYPE_DISK_SQLITE},
        {"paxos_db", PAXOS_DB_TYPE_NVRAM_FILE, PAXOS_DB_TYPE_DISK_SQLITE},
        {"paxos_db_12-magic.log", PAXOS_DB_TYPE_DISK_FILE, PAXOS_DB_TYPE_DISK_FILE},
        {"paxos_db_12-magic.log", PAXOS_DB_TYPE_NVRAM_FILE, PAXOS_DB_TYPE_NVRAM_FILE},
        {"paxos_db_12-history.log", PAXOS_DB_TYPE_DISK_FILE, PAXOS_DB_TYPE_DISK_FILE},
        {"paxos_db_12-history.log", PAXOS_DB_TYPE_NVRAM_FILE, PAXOS_DB_TYPE_NVRAM_FILE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(paxosDbMemberOfName(c.name, c.place).type, c.want) << c.name << " in place " << c.place;
    }
}

// A new run (a restart of the engine) whose first write is due in a new file:
// a lone SQLite log still takes that write, and the write after it begins the
// new file; a lone log file begins the new file at once.
TEST(MemberRules, OnlyALoneSqliteLogTakesTheFirstWriteOfARun)
{
    struct Case {
        Start start;
        bool firstWriteStays;
    };
    const Case cases[] = {{Start::SqliteAlone, true}, {Start::FileAlone, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firstWriteStays ? "SQLite log" : "log file");
        Set set(c.start);
        ASSERT_EQ(set.store.open(), 0);
        paxosDBNewRun(set.store.id());
        ASSERT_EQ(set.store.round(1), 0);
        EXPECT_EQ(set.has("paxos_db_6-magic.log"), !c.firstWriteStays);
        EXPECT_EQ(set.store.db()->fileDbFileNum, c.firstWriteStays ? 1 : 2);
        set.expectReadable(1, 6);
        ASSERT_EQ(set.store.round(1), 0);
        EXPECT_EQ(set.has("paxos_db_7-magic.log"), c.firstWriteStays);
        set.expectReadable(7, 7);
    }
}

// While the cluster upgrades, a set that holds the SQLite log (alone or
// behind a newer file) starts no new file; it does once the upgrade is over.
// A set of log files alone is not held back.
TEST(MemberRules, AnUpgradeStartsNoNewFileWhileTheSetHoldsTheSqliteLog)
{
    struct Case {
        Start start;
        const char *next;  // the file the next write is due in
        bool heldBack;
    };
    const Case cases[] = {
        {Start::SqliteAlone, "paxos_db_6-magic.log", true},
        {Start::SqliteAndNewerFile, "paxos_db_9-magic.log", true},
        {Start::FileAlone, "paxos_db_6-magic.log", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        Set set(c.start);
        ASSERT_EQ(set.store.open(), 0);
        uint64_t last = set.store.inst().ullLastCommitted;
        g_upgrading = true;
        int32_t ret = set.store.round(1);
        g_upgrading = false;
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(set.has(c.next), !c.heldBack);
        set.expectReadable(last + 1, last + 1);
        if (c.heldBack) {
            ASSERT_EQ(set.store.round(1), 0);
            std::string after = "paxos_db_" + std::to_string(last + 2) + "-magic.log";
            EXPECT_TRUE(set.has(after)) << after;
        }
    }
}

// The SQLite log keeps the epochs in its own tables. When a log file takes
// over as the newest member, by rotation or by a snapshot file at start, the
// epochs go to the epoch file first, where the set reads them from then on.
// At a start the instance has not read them yet: the log's own are kept.
TEST(MemberRules, TheSqliteLogHandsItsEpochsToTheEpochFileWhenAFileTakesOver)
{
    {
        SCOPED_TRACE("rotation");
        Set set(Start::SqliteAlone, 9, 8);
        ASSERT_EQ(set.store.open(), 0);
        ASSERT_EQ(set.store.inst().uiAcceptedEpoch, 9U);
        ASSERT_EQ(set.store.round(1), 0);
        ASSERT_TRUE(set.has("paxos_db_6-magic.log"));
        ASSERT_EQ(set.store.restart(), 0);
        ASSERT_EQ(set.store.db()->paxosDbFileType[0], PAXOS_DB_TYPE_DISK_FILE);
        EXPECT_EQ(set.store.inst().uiAcceptedEpoch, 9U);
        EXPECT_EQ(set.store.inst().uiLastEpoch, 8U);
    }
    {
        SCOPED_TRACE("snapshot file at start");
        Set set(Start::SqliteAlone, 9, 8);
        set.store.inst().ullLastSnapshotVersion = 200;
        ASSERT_EQ(set.store.open(), 0);
        ASSERT_EQ(set.store.db()->paxosDbFileType[0], PAXOS_DB_TYPE_DISK_FILE);
        EXPECT_EQ(set.store.inst().uiAcceptedEpoch, 9U);
        EXPECT_EQ(set.store.inst().uiLastEpoch, 8U);
    }
}

// A snapshot far beyond the newest member's last version (more than the safe
// region of 100): a log file there is of no more use and goes with its file;
// the SQLite log leaves the set but its file stays.
TEST(MemberRules, ASnapshotFarAheadRemovesALogFileButNotTheSqliteLog)
{
    struct Case {
        Start start;
        const char *file;
        bool kept;
    };
    const Case cases[] = {{Start::SqliteAlone, kSqliteLog, true}, {Start::FileAlone, "paxos_db_1-magic.log", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Set set(c.start);
        set.store.inst().ullLastSnapshotVersion = 200;
        ASSERT_EQ(set.store.open(), 0);
        EXPECT_EQ(std::string(set.store.db()->paxosDbFile[0]), set.disk.file("paxos_db_201-magic.log"));
        EXPECT_EQ(set.store.db()->fileDbFileNum, 1);
        EXPECT_EQ(set.has(c.file), c.kept);
    }
}

// The set's first committed version is kept by the SQLite log while the set
// holds it; a set of log files keeps it in the files and takes the write as done.
TEST(MemberRules, TheFirstCommittedVersionIsWrittenToTheSqliteLogOfTheSet)
{
    struct Case {
        Start start;
        uint64_t readBack;
    };
    const Case cases[] = {{Start::SqliteAndNewerFile, 3}, {Start::FileAlone, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.readBack);
        Set set(c.start);
        ASSERT_EQ(set.store.open(), 0);
        uint64_t first = 3;
        ASSERT_EQ(paxosDBSetKey(set.store.id(), "paxos", "_first_committed", &first, 8), 0);
        uint64_t got = 0;
        ASSERT_TRUE(set.store.readManage("_first_committed", &got, 8));
        EXPECT_EQ(got, c.readBack);
    }
}

// A start in NVRAM merges the NVRAM log files with the disk's members. The
// SQLite log never lies in NVRAM: a file there under its name is no member,
// and in particular no newer copy that would replace the SQLite log on disk.
TEST(MemberRules, AnNvramStartTakesTheSqliteLogFromDiskAndNoSqliteNameFromNvram)
{
    for (bool strayName : {false, true}) {
        SCOPED_TRACE(strayName ? "a log under the SQLite log's name in NVRAM" : "log files only in NVRAM");
        Set set(Start::SqliteAlone);
        store_test::writeLogFile(set.store, 6, 8, 0, true);
        if (strayName) {
            store_test::writeLogFileAt(set.store, set.store.nvramPrefix(), 1, 6);
        }
        set.store.param().bIsNvramInst = true;
        ASSERT_EQ(set.store.open(), 0);
        EXPECT_EQ(set.store.db()->fileDbFileNum, 2);
        EXPECT_EQ(set.store.db()->paxosDbFileType[0], PAXOS_DB_TYPE_NVRAM_FILE);
        EXPECT_EQ(set.store.db()->paxosDbFileType[1], PAXOS_DB_TYPE_DISK_SQLITE);
        EXPECT_TRUE(set.has(kSqliteLog));
        set.expectReadable(1, 8);
    }
}

// At the first start of a store whose SQLite log holds nothing yet and no
// snapshot was taken, the empty log file made after it stays the set's file.
TEST(MemberRules, AnEmptyFileAfterAnEmptySqliteLogStaysWhileNoSnapshotWasTaken)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{7, disk.path(), nvram.path()};
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *sq = paxosSqliteDBInit(store.diskPrefix().c_str(), true, store.id());
    ASSERT_NE(sq, nullptr);
    paxosSqliteDBDestroy(sq);
    std::string path = store.diskPrefix() + "_6-magic.log";
    PXLG_FILE_INSTANCE_INFO_S *f = store_test::openLogFileAt(store, path);
    ASSERT_NE(f, nullptr);
    paxosLogFileDestroy(f);

    ASSERT_EQ(store.open(), 0);
    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    EXPECT_EQ(std::string(store.db()->paxosDbFile[0]), path);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

}  // namespace
