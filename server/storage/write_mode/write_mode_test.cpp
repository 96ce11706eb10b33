// The write-mode switch on real SQLite files: the store copies brought up to
// date, the undo of a change that fails at any row, the monitor's operations
// and the reason bits, and the steps' pieces (NVRAM pools, consensus-log
// moves, dirty flags).
#include "server/storage/write_mode/write_mode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "server/core/request_ops.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/sql/sqlite_cli_test_support.h"
#include "server/storage/storage_test_support.h"
#include "server/storage/copies/write_cache.h"
#include "server/storage/write_mode/write_mode_env.h"
#include "server/storage/write_mode/write_mode_steps.h"

namespace {

using storage_test::FakeEnv;

// What the switch changes outside the registry: processors, dirty flags.
struct Outside {
    static inline std::mutex lock;
    static inline bool allHung = false;
    static inline std::set<s32> dbHung;
    static inline std::vector<std::tuple<u8, u8, u8>> dirty;

    static void reset()
    {
        allHung = false;
        dbHung.clear();
        dirty.clear();
    }
    static VornWriteModeEnv env()
    {
        // Starts from the defaults and replaces each slot. Both run-mode slots write the same fake
        // value, so a test cannot tell the start flow from a direct change by the mode alone.
        VornWriteModeEnv e = defaultWriteModeEnv();
        e.setStartFlowRunMode = [](u32 mode) { FakeEnv::runMode = mode; };
        e.setRunMode = [](u32 mode) { FakeEnv::runMode = mode; };
        e.setClsWriteMode = [](u16 mode) { FakeEnv::writeMode = mode; };
        // The lambdas capture nothing, as the slots are plain function pointers; what they record
        // therefore lives in static members.
        e.hangDbProcessor = [](s32 dbId) {
            dbHung.insert(dbId);
            return 0;
        };
        e.wakeupDbProcessor = [](s32 dbId) {
            dbHung.erase(dbId);
            return 0;
        };
        e.setLocalDirtyFlag = [](u8 a, u8 b, u8 c) {
            dirty.emplace_back(a, b, c);
            return 0;
        };
        return e;
    }
    // Every processor, through the core's request table.
    static VornRequestOps requestOps()
    {
        VornRequestOps ops;
        // Replaces the server-wide pair only; the processors of single databases are followed in
        // dbHung.
        ops.hangAllDbProcessor = [] {
            allHung = true;
            return 0;
        };
        ops.wakeupAllDbProcessor = [] {
            allHung = false;
            return 0;
        };
        return ops;
    }
};

// Consensus instances whose logs lie in NVRAM ('n') or on disk ('d'); a move
// is refused unless the instance is hung, and every answer comes from a
// thread of its own.
struct LogPlaces {
    // Guards the maps and the thread list while operations and joins run.
    static inline std::mutex lock;
    static inline std::map<s32, char> place;
    static inline std::set<s32> hung;
    static inline std::set<s32> refuse;     // instances whose operations are refused
    static inline std::set<s32> failAnswer;  // instances answering a failure
    static inline std::vector<std::thread> answers;
    static inline std::vector<std::string> events;

    static void reset()
    {
        // Threads still answering must end before the records are cleared for the next test.
        join();
        place.clear();
        hung.clear();
        refuse.clear();
        failAnswer.clear();
        events.clear();
    }
    static void join()
    {
        std::vector<std::thread> mine;
        {
            std::lock_guard<std::mutex> g(lock);
            // The threads are taken out under the lock but joined outside it, so a join does not
            // block an operation that needs the lock.
            mine.swap(answers);
        }
        for (auto &t : mine) {
            t.join();
        }
    }
    static s32 op(s32 id, WaitContext *c, char to)
    {
        std::lock_guard<std::mutex> g(lock);
        // A refusal returns an error and starts no answer thread, so the caller has to count the
        // answer itself. A move ('d' or 'n') is also refused when the instance was not hung first.
        if (refuse.count(id) != 0 || (to != 'h' && hung.count(id) == 0)) {
            return 408;
        }
        // A failing instance accepts the operation, keeps its state and answers -1, which is a
        // different path from a refusal.
        s32 result = failAnswer.count(id) != 0 ? -1 : 0;
        if (result == 0) {
            if (to == 'h') {
                hung.insert(id);
            } else {
                place[id] = to;
                // A finished move ends the hang, so each further move needs a new one.
                hung.erase(id);
            }
        }
        // The answer may arrive before this call returns, which tests that the pending count was
        // set beforehand.
        answers.emplace_back([c, result] { ntfWaitContextRet(c, result); });
        return 0;
    }
    static VornPaxosBinding binding()
    {
        VornPaxosBinding b = absentPaxosBinding();
        // The database id is ignored; places are kept by consensus instance id.
        b.movePaxosInstLog = [](PaxosLogMove move, s32, s32 id, WaitContext *c) {
            return op(id, c, move == PaxosLogMove::hang ? 'h' : move == PaxosLogMove::toDisk ? 'd' : 'n');
        };
        b.paxosProcClusterEvent = [](s32 id, PAXOS_NODE_INFO_S *node, u32 event, PaxosInformCb cb, void *context) {
            std::lock_guard<std::mutex> g(lock);
            if (refuse.count(id) != 0) {
                return 111;
            }
            const auto *raw = reinterpret_cast<const u16 *>(node);
            events.push_back(std::to_string(id) + " event " + std::to_string(event) + " node " +
                             std::to_string(raw[0]) + "/" + std::to_string(raw[1]) + "/" + std::to_string(raw[2]));
            answers.emplace_back([cb, id, context] { cb(id, 0, context); });
            return 0;
        };
        return b;
    }
};

// Everything a change must give back when it is undone.
struct SwitchState {
    u32 runMode;
    u16 writeMode;
    bool allHung;
    std::set<s32> dbHung;
    u8 cfgRunStatus;
    std::map<s32, std::tuple<u8, u8, u8>> perDb;  // run status, disk pool, NVRAM pool
    std::map<s32, char> logs;
    // Only the number of writes is kept: a failed change must not have written any dirty flags.
    size_t dirtyWrites;

    // The defaulted comparison covers every field, so a field added later is checked by the undo
    // tests as well.
    bool operator==(const SwitchState &) const = default;
};

class WriteModeTest : public storage_test::StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        // Each test begins as a write-back node with NVRAM: run mode 2 and cluster write mode 1.
        FakeEnv::nvram = true;
        FakeEnv::runMode = 2;
        FakeEnv::writeMode = 1;
        Outside::reset();
        LogPlaces::reset();
        // Installed after the base class has set up, so that these fakes are the ones in force.
        VornWriteModeEnv env = Outside::env();
        setWriteModeEnv(&env);
        (void)registerVornRequestOps(Outside::requestOps());
        VornPaxosBinding b = LogPlaces::binding();
        setPaxosBinding(&b);
        // Reason bits outlive a test, so they are cleared both before and after it.
        clearCVornWriteThroughInfo();
    }
    void TearDown() override
    {
        // Answer threads must finish before the environment they run in is taken down.
        LogPlaces::join();
        setWriteModeEnv(nullptr);
        (void)registerVornRequestOps(VornRequestOps {});
        clearCVornWriteThroughInfo();
        StorageTest::TearDown();
    }

    // A write-cache database of priority 1 with its NVRAM copy open, a row
    // in it, a stale store copy and its consensus log in NVRAM.
    DbInstElement *writeCacheDb(s32 dbId, const char *name, const std::string &row)
    {
        DbInstElement *e = listDb(dbId, "wc_database", name);
        EXPECT_EQ(1, e->info.isSupportWriteCache);
        // Database 1 gets instance 11, snapshot 41 and real cache version 31. The values differ,
        // so a mix-up of versions or ids would show.
        e->info.paxosInstId = 10 + dbId;
        e->info.snapshotVersion = 40 + dbId;
        e->info.realCacheVersion = 30 + dbId;
        LogPlaces::place[e->info.paxosInstId] = 'n';
        // The NVRAM pool has to be open before the row is written, as opening it prepares the
        // database file.
        EXPECT_EQ(0, initConnWriteCacheOfInst(&e->info, 4));
        sqlite_cli::sql(nvramFile(name), "CREATE TABLE IF NOT EXISTS note(v TEXT); INSERT INTO note VALUES('" + row +
                                             "');");
        std::filesystem::create_directories(storeDir(name));
        // The store copy holds a different table, so an equal dump later proves that the file was
        // replaced.
        sqlite_cli::sql(storeFile(name), "CREATE TABLE stale(v TEXT); INSERT INTO stale VALUES('old');");
        return e;
    }
    std::string nvramFile(const std::string &name) { return root() + "/ORX/vorn/nvram/" + name + "_0/" + name; }
    std::string storeDir(const std::string &name) { return root() + "/ORX/vorn/store/" + name + "_0"; }
    std::string storeFile(const std::string &name) { return storeDir(name) + "/" + name; }

    // Puts the node into write-through as a finished switch leaves it.
    void enterWriteThrough()
    {
        // Code 22 is the cluster's write-through, so that reason bit is set as well.
        u64 code = 22;
        ASSERT_EQ(0, chgServToWriteThrough(&code, sizeof(code)));
        ASSERT_EQ(1u, FakeEnv::runMode.load());
    }

    SwitchState state()
    {
        // Waits for the answer threads, so that nothing is still running when the state is read.
        LogPlaces::join();
        // The per-database map starts empty and is filled by the registry walk below.
        SwitchState s{FakeEnv::runMode, FakeEnv::writeMode, Outside::allHung, Outside::dbHung,
                      getCfgDbRunStatus(), {}, LogPlaces::place, Outside::dirty.size()};
        forEachDbInstRead([&s](const DbInstInfo &i) {
            s.perDb[i.dbId] = {i.runStatus, i.poolReady[PROC_MODE_DISK], i.poolReady[PROC_MODE_CACHE]};
            return 0;
        });
        return s;
    }
};

// Put in place of a row's own function, these make the table fail at exactly that row.
s32 failingServStep() { return -1; }
s32 failingDbStep(s32) { return -1; }

TEST_F(WriteModeTest, WriteBackToWriteThroughCopiesEveryWriteCacheFileAndAlignsVersions)
{
    writeCacheDb(1, "wc_a", "alpha");
    writeCacheDb(2, "wc_b", "beta");
    // A plain disk database is added to show that the change leaves it alone.
    listDb(3, "disk_database", "plain");
    u64 code = 22;
    ASSERT_EQ(0, chgServToWriteThrough(&code, sizeof(code)));

    for (const char *name : {"wc_a", "wc_b"}) {
        std::string nvram = sqlite_cli::dump(nvramFile(name));
        EXPECT_NE(std::string::npos, nvram.find("INSERT INTO note")) << name;
        // Equal dumps show both that the new row arrived and that the stale table is gone.
        EXPECT_EQ(nvram, sqlite_cli::dump(storeFile(name))) << name;
        EXPECT_FALSE(std::filesystem::exists(storeDir(name) + "/backup_" + name)) << name;
    }
    SwitchState s = state();
    EXPECT_EQ(1u, s.runMode);
    EXPECT_EQ(2, s.writeMode);
    EXPECT_FALSE(s.allHung);
    EXPECT_EQ(0, s.cfgRunStatus);
    // Running, with both pools open: write-through keeps the NVRAM copy in use next to the store
    // copy.
    EXPECT_EQ(std::make_tuple(u8{0}, u8{1}, u8{1}), s.perDb[1]);
    EXPECT_EQ(std::make_tuple(u8{0}, u8{1}, u8{1}), s.perDb[2]);
    // The plain database gets no pool from the switch.
    EXPECT_EQ(std::make_tuple(u8{0}, u8{0}, u8{0}), s.perDb[3]);
    EXPECT_EQ((std::map<s32, char>{{11, 'd'}, {12, 'd'}}), s.logs);
    // Exactly one write of the flags, made by the last row.
    EXPECT_EQ((std::vector<std::tuple<u8, u8, u8>>{{1, 2, 0}}), Outside::dirty);
    EXPECT_EQ(1, isExistWriteThrough(VORN_WT_REASON_CLUSTER));
    forEachDbInstRead([](const DbInstInfo &i) {
        if (i.isSupportWriteCache == 1) {
            // For database 1 this means 41 in both snapshot fields and 31 in both real versions.
            EXPECT_EQ(i.snapshotVersion, i.diskQueueVersion);
            EXPECT_EQ(i.realCacheVersion, i.realDiskVersion);
        }
        return 0;
    });
}

TEST_F(WriteModeTest, AFailedCopyLeavesTheOldStoreFileInPlace)
{
    writeCacheDb(1, "wc_a", "alpha");
    std::string before = sqlite_cli::dump(storeFile("wc_a"));
    ASSERT_NE(std::string::npos, before.find("stale"));
    // The NVRAM copy is gone: the online backup fails.
    {
        // Closing the pool changes the registry record, so the write lock is held.
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        finiConnOfInst(findListedDbInstById(1), PROC_MODE_CACHE);
    }
    // The companions are removed too, so that nothing of the NVRAM database is left to copy from.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(nvramFile("wc_a") + suffix);
    }
    EXPECT_EQ(-1, syncDbFileToDiskById(1));
    EXPECT_EQ(before, sqlite_cli::dump(storeFile("wc_a")));
    EXPECT_FALSE(std::filesystem::exists(storeDir("wc_a") + "/backup_wc_a"));
    // The whole change fails at that row and is undone.
    SwitchState start = state();
    // The copy is row 3 of the table, counting from 0, so the hang, the stopped processors and the
    // new run mode have to be taken back.
    EXPECT_EQ(-1, processServWriteThrough());
    EXPECT_EQ(start, state());
    EXPECT_EQ(before, sqlite_cli::dump(storeFile("wc_a")));
}

TEST_F(WriteModeTest, TheCopyKeepsOtherDatabasesFilesAndReplacesAFileStandingForTheDirectory)
{
    writeCacheDb(1, "wc_a", "alpha");
    // The name begins with wc_a but is neither the database file nor a companion, so it must
    // survive, while the stale -wal must go.
    std::ofstream(storeDir("wc_a") + "/wc_a_b") << "other";
    std::ofstream(storeDir("wc_a") + "/wc_a-wal") << "stale wal";
    ASSERT_EQ(0, syncDbFileToDiskById(1));
    EXPECT_TRUE(std::filesystem::exists(storeDir("wc_a") + "/wc_a_b"));
    EXPECT_FALSE(std::filesystem::exists(storeDir("wc_a") + "/wc_a-wal"));
    EXPECT_EQ(sqlite_cli::dump(nvramFile("wc_a")), sqlite_cli::dump(storeFile("wc_a")));

    std::filesystem::remove_all(storeDir("wc_a"));
    // Covers the branch that unlinks a regular file standing where the directory should be.
    std::ofstream(storeDir("wc_a")) << "a file where the directory belongs";
    ASSERT_EQ(0, syncDbFileToDiskById(1));
    EXPECT_EQ(sqlite_cli::dump(nvramFile("wc_a")), sqlite_cli::dump(storeFile("wc_a")));
}

// A failure injected at each row of a server-wide table gives back the state
// before the change: run and write mode, processors, run status, pools, log
// placement, dirty flags.
TEST_F(WriteModeTest, AFailureAtAnyRowOfTheServerTablesRestoresTheStateBefore)
{
    writeCacheDb(1, "wc_a", "alpha");
    writeCacheDb(2, "VARAZ_b", "beta");
    struct Case {
        const char *name;
        const ServFlowStep *table;
        u32 rows;
        bool fromWriteThrough;
    };
    const Case cases[] = {
        {"write-through", s_vornServWriteThrough, 10, false},
        {"write-back", s_vornServWriteBack, 10, true},
    };
    for (const Case &c : cases) {
        // The write-back table has to start from write-through. The failed write-through runs
        // before it have all been undone, so the node is still in write-back here.
        if (c.fromWriteThrough) {
            enterWriteThrough();
        }
        for (u32 row = 0; row < c.rows; ++row) {
            SwitchState before = state();
            // Works on a copy, so the shared table stays intact for the next row.
            std::vector<ServFlowStep> table(c.table, c.table + c.rows);
            // Only the forward function is replaced; the rows before it run for real and have to
            // be undone. In the write-back table this also gives rows 4 and 6, which have no
            // forward function, a way to fail.
            table[row].doFunc = failingServStep;
            // Calls the table runner directly, since runServ accepts only the fixed tables.
            EXPECT_EQ(-1, processVornServWriteCtrl(table.data(), c.rows)) << c.name << " row " << row;
            EXPECT_EQ(before, state()) << c.name << " failing at row " << row << " (" << c.table[row].name << ")";
        }
    }
}

TEST_F(WriteModeTest, AFailureAtAnyRowOfTheDatabaseWriteThroughRestoresTheStateBefore)
{
    writeCacheDb(1, "wc_a", "alpha");
    for (u32 row = 0; row < 7; ++row) {
        // Taken anew for each row, so every failure is compared with the state just before it.
        SwitchState before = state();
        std::vector<DbWriteCtrlStep> table(s_dbWriteThrough, s_dbWriteThrough + 7);
        table[row].doFunc = failingDbStep;
        EXPECT_EQ(-1, processDbWriteCtrl(table.data(), 7, 1)) << "row " << row;
        EXPECT_EQ(before, state()) << "failing at row " << row << " (" << s_dbWriteThrough[row].name << ")";
    }
    // After seven undone attempts the real table must still succeed, which shows that no attempt
    // left anything behind.
    ASSERT_EQ(0, processDbWriteThrough(1));
    SwitchState after = state();
    EXPECT_EQ('d', after.logs[11]);
    EXPECT_EQ(std::make_tuple(u8{0}, u8{1}, u8{1}), after.perDb[1]);
    // The last row resumes the database and wakes its processors.
    EXPECT_TRUE(after.dbHung.empty());
    EXPECT_EQ(sqlite_cli::dump(nvramFile("wc_a")), sqlite_cli::dump(storeFile("wc_a")));
    // Back to write-back: the log returns to NVRAM and the store pool closes.
    ASSERT_EQ(0, processDbWriteBack(1));
    EXPECT_EQ('n', state().logs[11]);
    // Only the store pool closes; the NVRAM pool stays open throughout.
    EXPECT_EQ(std::make_tuple(u8{0}, u8{0}, u8{1}), state().perDb[1]);
}

TEST_F(WriteModeTest, MonitorOperationsFollowTheRunModeAndTheReasonBits)
{
    writeCacheDb(1, "wc_a", "alpha");
    // 20 and 22 carry the cluster reason; 28 and 29 fall to the NVRAM-full one.
    u64 wb20 = 20, wb28 = 28, wt22 = 22, wt29 = 29;

    // Another reason keeps write-through: only this bit is cleared.
    FakeEnv::runMode = 1;
    // With both bits set, code 20 clears the cluster bit only. The other reason still holds, so no
    // table runs and the state stays equal.
    setVornWriteThroughInfo(VORN_WT_REASON_CLUSTER | VORN_WT_REASON_NVRAM_FULL);
    SwitchState before = state();
    EXPECT_EQ(0, chgServToWriteBack(&wb20, sizeof(wb20)));
    EXPECT_EQ(before, state());
    EXPECT_EQ(VORN_WT_REASON_NVRAM_FULL, getVornWriteThroughInfo());

    // Write-through in run mode 1 or 4 does nothing and still sets its bit.
    for (u32 mode : {1u, 4u}) {
        clearCVornWriteThroughInfo();
        FakeEnv::runMode = mode;
        EXPECT_EQ(0, chgServToWriteThrough(&wt29, sizeof(wt29)));
        EXPECT_EQ(VORN_WT_REASON_NVRAM_FULL, getVornWriteThroughInfo()) << mode;
        EXPECT_EQ(mode, FakeEnv::runMode.load());
    }
    // Run mode 5 refuses both and sets nothing.
    clearCVornWriteThroughInfo();
    // Mode 5 is one past the last row of the action tables.
    FakeEnv::runMode = 5;
    EXPECT_EQ(-1, chgServToWriteThrough(&wt22, sizeof(wt22)));
    EXPECT_EQ(0, getVornWriteThroughInfo());
    EXPECT_EQ(-1, chgServToWriteBack(&wb28, sizeof(wb28)));

    // Write-back in run mode 3 runs only the mirror table.
    FakeEnv::runMode = 3;
    // This bit matches the reason of code 28, so no other reason holds the server in write-through
    // and the mode table is consulted.
    setVornWriteThroughInfo(VORN_WT_REASON_NVRAM_FULL);
    Outside::dirty.clear();
    EXPECT_EQ(0, chgServToWriteBack(&wb28, sizeof(wb28)));
    EXPECT_EQ((std::vector<std::tuple<u8, u8, u8>>{{1, 1, 1}}), Outside::dirty);
    EXPECT_EQ(0, getVornWriteThroughInfo());
    // The mirror table has no row that sets the run mode, so it stays 3.
    EXPECT_EQ(3u, FakeEnv::runMode.load());

    // A failed change leaves its bit as it was.
    FakeEnv::runMode = 2;
    // Refusing instance 11 makes the notify row fail after the run mode has already changed, so
    // the undo must bring back mode 2.
    LogPlaces::refuse.insert(11);
    EXPECT_EQ(-1, chgServToWriteThrough(&wt22, sizeof(wt22)));
    EXPECT_EQ(0, getVornWriteThroughInfo());
    EXPECT_EQ(2u, FakeEnv::runMode.load());
    LogPlaces::refuse.clear();

    // A record too short to hold the operation code is refused.
    u8 shortRecord[4] = {22, 0, 0, 0};
    EXPECT_EQ(-1, chgServToWriteThrough(shortRecord, sizeof(shortRecord)));
    EXPECT_EQ(-1, chgServToWriteBack(nullptr, 0));

    // Write-back from write-through, then the cluster's own write-back.
    enterWriteThrough();
    // From run mode 1 the full write-back table runs: the log returns to NVRAM, both modes change
    // and the reason bit is cleared.
    EXPECT_EQ(0, chgServToWriteBack(&wb20, sizeof(wb20)));
    EXPECT_EQ(2u, FakeEnv::runMode.load());
    EXPECT_EQ(1, FakeEnv::writeMode.load());
    EXPECT_EQ('n', state().logs[11]);
    EXPECT_EQ(0, getVornWriteThroughInfo());
}

TEST_F(WriteModeTest, AStandbyNodeKeepsItsRunModeOnWriteThroughAndMovesToFourOnWriteBack)
{
    // Role 3 is the standby role.
    FakeEnv::role = 3;
    FakeEnv::runMode = 1;
    EXPECT_EQ(0, setVornServWt());
    EXPECT_EQ(1u, FakeEnv::runMode.load());
    EXPECT_EQ(0, setVornServWb());
    EXPECT_EQ(4u, FakeEnv::runMode.load());
    // The cluster's write mode keeps its value from the set-up, because a standby never sets it.
    EXPECT_EQ(1, FakeEnv::writeMode.load());
}

TEST_F(WriteModeTest, ConsensusStepsWithoutWriteCacheDatabasesAndDirtyStepsWithoutNvram)
{
    listDb(3, "disk_database", "plain")->info.paxosInstId = 13;
    // Instance 13 would refuse, so the results of 0 show that a plain disk database is never
    // asked.
    LogPlaces::refuse.insert(13);
    EXPECT_EQ(0, ntfPaxosToWt());
    EXPECT_EQ(0, ntfPaxosToWb());
    // Without the NVRAM feature both flag steps succeed without writing.
    FakeEnv::nvram = false;
    EXPECT_EQ(0, setLocalWtDirtyFlag());
    EXPECT_EQ(0, setLocalWbDirtyFlag());
    EXPECT_TRUE(Outside::dirty.empty());
}

TEST_F(WriteModeTest, ARefusedOrFailedAnswerFailsTheFanOutAfterEveryAnswerHasCome)
{
    writeCacheDb(1, "wc_a", "alpha");
    writeCacheDb(2, "wc_b", "beta");
    writeCacheDb(4, "wc_d", "delta");
    // The instance of the second database refuses while its neighbours accept.
    LogPlaces::refuse.insert(12);
    EXPECT_EQ(-1, ntfPaxosHangIo());
    LogPlaces::join();
    // Instances 11 and 14 were both hung, so the refusal did not cut the loop short.
    EXPECT_EQ((std::set<s32>{11, 14}), LogPlaces::hung);
    LogPlaces::refuse.clear();
    // Now the operation is accepted and the failure comes with the answer; the result must be the
    // same -1.
    LogPlaces::failAnswer.insert(14);
    EXPECT_EQ(-1, ntfPaxosHangIo());
    LogPlaces::failAnswer.clear();
    EXPECT_EQ(0, ntfPaxosHangIo());
}

TEST_F(WriteModeTest, NvramPoolsOfWriteCacheDatabasesAndTheMetadataDatabase)
{
    DbInstElement *plain = listDb(3, "disk_database", "plain");
    // Asking for an NVRAM pool on a plain database succeeds but opens nothing and creates no
    // directory.
    EXPECT_EQ(0, initConnWriteCacheOfInst(&plain->info, 4));
    EXPECT_EQ(0, plain->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_FALSE(std::filesystem::exists(root() + "/ORX/vorn/nvram/plain_0"));
    EXPECT_EQ(-1, initConnWriteCacheOfInst(nullptr, 4));

    writeCacheDb(1, "wc_a", "alpha");
    // Opening the pool also creates db_info_tbl, which holds the database's id.
    std::string tables = sqlite_cli::sql(nvramFile("wc_a"), "SELECT name FROM sqlite_master WHERE type='table';");
    EXPECT_NE(std::string::npos, tables.find("db_info_tbl")) << tables;
    EXPECT_NE(std::string::npos, sqlite_cli::sql(nvramFile("wc_a"), "SELECT value FROM db_info_tbl WHERE key='dbId';")
                                     .find("1"));

    // The metadata database: its NVRAM and store pools.
    ASSERT_EQ(0, createCfgDbInst());
    ASSERT_EQ(1, g_cfgDbInst.isSupportWriteCache);
    EXPECT_EQ(0, createWriteCacheCfgDbConn());
    EXPECT_EQ(0, createDiskCfgDbConn());
    EXPECT_EQ(1, g_cfgDbInst.poolReady[PROC_MODE_CACHE]);
    EXPECT_EQ(1, g_cfgDbInst.poolReady[PROC_MODE_DISK]);
    EXPECT_TRUE(std::filesystem::exists(root() + "/ORX/vorn/nvram"));
}

TEST_F(WriteModeTest, ClosingTheDiskCopiesOfAPriorityDropsTheirQueuedWrites)
{
    // Static, so that the captureless lambda can count in it; set back to 0 in case the test runs
    // more than once in one process.
    static std::atomic<int> freed{0};
    freed = 0;
    VornQueuedReqFree release;
    release.freeReq = [](void *req) {
        ++freed;
        free(req);
    };
    (void)setVornQueuedReqFree(release);
    DbInstElement *a = writeCacheDb(1, "wc_a", "alpha");
    DbInstElement *plain = listDb(3, "disk_database", "plain");
    ASSERT_EQ(0, initConnDiskOfInstByDbId(1, 4));
    ASSERT_EQ(0, initConnDiskOfInstByDbId(3, 4));
    for (DbInstElement *e : {a, plain}) {
        // One write is queued for the disk copy of each database, so the count tells whose queue
        // was emptied.
        ASSERT_EQ(0, addDbReqToInstanceQueue(e->info.dbId, malloc(8), VORN_REQ_TYPE_WRITE, PROC_MODE_DISK));
    }
    finiConnDiskOfAllInst(1);
    // Only the priority 1 database was closed, so one request is freed and the plain database's
    // still waits.
    EXPECT_EQ(1, freed.load());
    EXPECT_EQ(0, a->info.poolReady[PROC_MODE_DISK]);
    EXPECT_EQ(1, a->info.poolReady[PROC_MODE_CACHE]);
    EXPECT_EQ(1, plain->info.poolReady[PROC_MODE_DISK]);
    // Starts at 99 so that a call which left it unset could not pass for an empty queue.
    u32 waiting = 99;
    ASSERT_EQ(0, CLUSTER_QUEUE_GET_NUM(a->info.writeQueue[PROC_MODE_DISK], &waiting));
    EXPECT_EQ(0u, waiting);
    clearRegistry();
    // Clearing the registry releases the plain database's request, which brings the count to 2.
    EXPECT_EQ(2, freed.load());
    (void)setVornQueuedReqFree(VornQueuedReqFree {});
}

TEST_F(WriteModeTest, DiskVersionsOfOneDatabaseAndOfTheMetadataDatabase)
{
    DbInstElement *a = writeCacheDb(1, "wc_a", "alpha");
    EXPECT_EQ(0, initDbSnapshotVersionOfDisk(1));
    EXPECT_EQ(a->info.snapshotVersion, a->info.diskQueueVersion);
    EXPECT_EQ(a->info.realCacheVersion, a->info.realDiskVersion);
    // An unknown id fails instead of being passed over.
    EXPECT_EQ(-1, initDbSnapshotVersionOfDisk(77));
    // The lookup takes the metadata record for id 0 only when the record itself has id 0.
    g_cfgDbInst.dbId = 0;
    g_cfgDbInst.snapshotVersion = 9;
    g_cfgDbInst.realCacheVersion = 8;
    EXPECT_EQ(0, initDbSnapshotVersionOfDisk(0));
    // The snapshot 9 goes to the queue version and the real cache version 8 to the real disk
    // version; the different numbers would expose a swap.
    EXPECT_EQ(9u, g_cfgDbInst.diskQueueVersion);
    EXPECT_EQ(8u, g_cfgDbInst.realDiskVersion);
}

}  // namespace
