/*
 * Exercises the registry of database records through its public calls: names, creation from a
 * type, ids, copies, request queues, connection pools and consensus ids. Most tests list records
 * with listDb, act on them by name or id and compare the answers; the last two run threads against
 * the list and a pool. Tests that touch a pool's fields directly take the registry's write lock,
 * as the server's code does.
 */
#include "server/storage/instance/db_inst.h"

#include <climits>
#include <thread>
#include <vector>

#include "platform/db_name.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

// A new name has to fit in VORN_DB_NAME_LEN with its terminator, so 31 characters pass and 32
// fail. The rule for stored names is looser: it accepts a leading dash or dot, a space and 32
// characters, but still refuses whatever could leave the directory.
TEST(DbNameRules, NewNamesFollowTheNameRuleAndStoredNamesOnlyStayInTheirDirectory)
{
    struct Row {
        const char *name;
        bool newOk, storedOk;
    } rows[] = {
        {"db1", true, true},
        {"a.b-c_d", true, true},
        {"_x", true, true},
        {"..", false, false},
        {".", false, false},
        {"../etc", false, false},
        {"a/b", false, false},
        {"", false, false},
        {"-lead", false, true},
        {".hidden", false, true},
        {"has space", false, true},
        {"abcdefghijklmnopqrstuvwxyz01234", true, true},    // 31 characters
        {"abcdefghijklmnopqrstuvwxyz012345", false, true},  // 32 characters
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.newOk, vornIsDbName(r.name));
        EXPECT_EQ(r.storedOk, isSafeStoredDbName(r.name));
    }
    EXPECT_FALSE(vornIsDbName(nullptr));
}

// Names must match in full: "db1" is a prefix of "db10", and "db" is a prefix of both yet finds
// nothing.
TEST_F(StorageTest, NamesDifferingInLengthAreDifferentDatabases)
{
    listDb(1, "cfg_database", "db1");
    listDb(2, "cfg_database", "db10");
    EXPECT_EQ(1, getDbInstByDbName("db1"));
    EXPECT_EQ(2, getDbInstByDbName("db10"));
    EXPECT_EQ(-1, getDbInstByDbName("db"));
    // The metadata database exists without having been listed by this test.
    EXPECT_EQ(1, isDbInstExistByName(VORN_CFG_DB_NAME));
    EXPECT_EQ(0, isDbInstExistByName("db2"));
}

// Creation itself refuses such names, so no element is made that would have to be freed.
TEST_F(StorageTest, UnsafeNamesNeverBecomeRecords)
{
    EXPECT_EQ(nullptr, createDbInst(5, DB_STORE_DISK, "cfg_database", "..", 0));
    EXPECT_EQ(nullptr, createDbInst(5, DB_STORE_DISK, "cfg_database", "x/../../y", 0));
    EXPECT_EQ(nullptr, createDbInst(5, DB_STORE_DISK, "cfg_database", nullptr, 0));
}

// The type string decides the capabilities, together with the NVRAM switch. wc_database appears
// twice: without NVRAM it falls back to plain store media with no cache, with NVRAM it gets both
// caches.
TEST_F(StorageTest, RecordTakesCapabilitiesFromItsType)
{
    struct Row {
        const char *type;
        bool nvram;
        u8 cache, writeCache;
        DbMediaType media;
        u8 exportable, priority;
    } rows[] = {
        {"cfg_database", false, 0, 0, DB_MEDIA_STORE, 1, 2},
        {"rc_database", false, 1, 0, DB_MEDIA_CACHE, 1, 2},
        {"wc_database", false, 0, 0, DB_MEDIA_STORE, 0, 1},
        {"wc_database", true, 1, 1, DB_MEDIA_NVRAM, 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        // Set before the record is created, because that is when the capabilities are fixed.
        FakeEnv::nvram = r.nvram;
        DbInstElement *e = createDbInst(7, DB_STORE_DISK, r.type, "x", 3);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(r.cache, e->info.isSupportCache);
        EXPECT_EQ(r.writeCache, e->info.isSupportWriteCache);
        EXPECT_EQ(r.media, e->info.mediaType);
        EXPECT_EQ(r.exportable, e->info.isSupportExport);
        EXPECT_EQ(r.priority, e->info.startPriority);
        EXPECT_EQ(-1, e->info.paxosInstId);
        EXPECT_EQ(1u, e->info.viewMode);
        EXPECT_EQ(3u, e->info.importSeq);
        // Each of the three modes has its own write queue and read queue from creation on.
        for (u32 m = 0; m < VORN_PROC_MODE_NUM; ++m) {
            EXPECT_NE(nullptr, e->info.writeQueue[m]);
            EXPECT_NE(nullptr, e->info.readQueue[m]);
        }
        // The element was never listed, so the test still owns it and frees it directly.
        freeDbInstElement(e);
    }
}

// In-memory databases are created with id 0 and get their real id when listed. The count starts at
// -2, as -1 is the answer for a name that is not found.
TEST_F(StorageTest, InMemoryDatabasesCountDownFromMinusTwoUntilTheRangeEnds)
{
    DbInstElement *a = listDb(0, "dd_database", "dd_database1", DB_STORE_MEMORY);
    DbInstElement *b = listDb(0, "dd_database", "dd_database2", DB_STORE_MEMORY);
    EXPECT_EQ(-2, a->info.dbId);
    EXPECT_EQ(-3, b->info.dbId);
    g_businessInstList.nextMemDbId = INT_MIN;
    DbInstElement *c = createDbInst(0, DB_STORE_MEMORY, "dd_database", "dd_database3", 0);
    // At INT_MIN there is no lower id left, so the record is refused and the count stays at 2. The
    // refused element still belongs to the caller, which frees it.
    EXPECT_EQ(-1, addInstToDbList(c));
    EXPECT_EQ(2u, g_businessInstList.list.count);
    freeDbInstElement(c);
}

TEST_F(StorageTest, CopiesAreWholeRecordsAndSkipStartingOnes)
{
    listDb(1, "cfg_database", "a");
    listDb(2, "cfg_database", "b")->info.isStarting = 1;
    listDb(3, "cfg_database", "v", DB_STORE_VIEW);
    listDb(4, "disk_database", "d");
    DbInstList list;
    ASSERT_EQ(0, getAllDBInsts(&list));
    // The copy of the whole list includes the starting record b; the lookups by type below leave
    // it out, so only a remains of the two disk databases of that type.
    EXPECT_EQ(4u, list.count);
    freeInstElementList(&list);
    ASSERT_EQ(0, getDiskDbInstByDbType("cfg_database", &list));
    ASSERT_EQ(1u, list.count);
    EXPECT_STREQ("a", list.first->info.dbName);
    freeInstElementList(&list);
    // Freeing resets the list, so the same variable can be filled again.
    EXPECT_EQ(nullptr, list.first);
    ASSERT_EQ(0, getViewDbInstByDbType("cfg_database", &list));
    EXPECT_EQ(1u, list.count);
    freeInstElementList(&list);
    DbInstInfo one{};
    EXPECT_EQ(0, dumpVornInstByDbName("d", &one));
    EXPECT_EQ(4, one.dbId);
    EXPECT_EQ(-1, dumpVornInstByDbName("zz", &one));
}

TEST_F(StorageTest, RequestQueueFullIsReportedAndTheProcessLives)
{
    listDb(9, "cfg_database", "q");
    // Only the token's address is queued; it is static so that the address outlives the test's own
    // frame.
    static int token;
    u32 accepted = 0;
    s32 ret = 0;
    while ((ret = addDbReqToInstanceQueue(9, &token, VORN_REQ_TYPE_READ, PROC_MODE_DISK)) == 0) {
        ++accepted;
    }
    // The read queue takes 2048 requests and the next one is turned away with the full code,
    // leaving the request with the caller.
    EXPECT_EQ(VORN_READ_QUEUE_CAPACITY, accepted);
    EXPECT_EQ(VORN_DB_REQ_QUEUE_FULL, ret);
    // An unknown database gives the no-queue code, while mode 3, one past the last mode, is a
    // plain -1.
    EXPECT_EQ(VORN_DB_REQ_NO_QUEUE, addDbReqToInstanceQueue(77, &token, VORN_REQ_TYPE_READ, PROC_MODE_DISK));
    EXPECT_EQ(-1, addDbReqToInstanceQueue(9, &token, VORN_REQ_TYPE_READ, 3));
}

// The two thresholds lie apart so that the state does not flip back and forth. 77 % is tried after
// 80 % and must still be busy, because only 75 % or less brings the state back to normal.
TEST_F(StorageTest, QueueStateRisesAtEightyAndFallsAtSeventyFive)
{
    DbInstElement *e = listDb(9, "cfg_database", "q");
    CLUSTER_QUEUE_S *q = e->info.writeQueue[PROC_MODE_DISK];
    static int token;
    auto fillTo = [&](u32 percent) {
        u32 n = 0;
        CLUSTER_QUEUE_GET_NUM(q, &n);
        // Rounds up, so the queue holds at least the percentage asked for: 80 % of 8192 is 6553.6
        // and gives 6554 entries, 75 % gives exactly 6144.
        u32 want = (VORN_WRITE_QUEUE_CAPACITY * percent + 99) / 100;
        for (; n < want; ++n) {
            CLUSTER_QUEUE_Add(q, &token);
        }
        for (; n > want; --n) {
            CLUSTER_QUEUE_FetchNoWait(q);
        }
        updateDbQueueState(9, PROC_MODE_DISK, q);
        // 9 is neither state, so a getter that wrote nothing would show up in the comparison.
        u8 state = 9;
        getDbQueueState(9, &state);
        return state;
    };
    EXPECT_EQ(0, fillTo(79));
    EXPECT_EQ(1, fillTo(80));
    EXPECT_EQ(1, fillTo(77));
    EXPECT_EQ(0, fillTo(75));
    // Only the disk mode's queues count.
    setDbQueueState(9, 0);
    updateDbQueueState(9, PROC_MODE_CACHE, q);
    u8 state = 9;
    getDbQueueState(9, &state);
    EXPECT_EQ(0, state);
}

// Database 0 has two records, g_cfgDbInst and a list element, each with queues of its own.
// Requests must land in the first: the token comes out of the metadata queue and the element's
// queue stays empty.
TEST_F(StorageTest, MetadataDatabaseUsesItsOwnQueuesNotItsListElement)
{
    g_cfgDbInst.dbId = 0;
    ASSERT_EQ(0, createReqQueueOfInst(&g_cfgDbInst));
    DbInstElement *element = listDb(0, VORN_CFG_DB_TYPE, VORN_CFG_DB_NAME);
    static int token;
    ASSERT_EQ(0, addDbReqToInstanceQueue(0, &token, VORN_REQ_TYPE_WRITE, PROC_MODE_DISK));
    EXPECT_EQ(&token, CLUSTER_QUEUE_FetchNoWait(getCfgWriteQueue(PROC_MODE_DISK)));
    EXPECT_EQ(nullptr, CLUSTER_QUEUE_FetchNoWait(element->info.writeQueue[PROC_MODE_DISK]));
}

// Follows one pool through its life: not ready, ready with a connection lent and returned, then
// destroyed while a connection is still out.
TEST_F(StorageTest, ConnectionsComeFromReadyPoolsOnlyAndGoBackOrAreClosed)
{
    DbInstElement *e = listDb(3, "cfg_database", "p");
    EXPECT_EQ(nullptr, getDbConnOfDbInstance(3, PROC_MODE_DISK));  // pool not ready
    EXPECT_EQ(nullptr, getDbConnOfDbInstance(3, 3));
    std::string file = root() + "/p.db";
    {
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        initSqliteConnPoolHead(&e->info.connPool[PROC_MODE_DISK]);
        ASSERT_EQ(0, initConnPool(&e->info.connPool[PROC_MODE_DISK], 2, file.c_str()));
        // The pool lends nothing until this flag is set, so it is set last and under the write
        // lock.
        e->info.poolReady[PROC_MODE_DISK] = 1;
    }
    sqlite3 *a = getDbConnOfDbInstance(3, PROC_MODE_DISK);
    ASSERT_NE(nullptr, a);
    // One connection is out, which makes the database busy until it is given back.
    EXPECT_EQ(1, checkDbIsBusyById(3));
    addDbConnToDbInst(3, a, PROC_MODE_DISK);
    EXPECT_EQ(0, checkDbIsBusyById(3));
    // A connection taken before its pool was destroyed is closed when given
    // back; the destroyed pool is left alone.
    sqlite3 *b = getDbConnOfDbInstance(3, PROC_MODE_DISK);
    {
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        finiConnOfInst(&e->info, PROC_MODE_DISK);
    }
    addDbConnToDbInst(3, b, PROC_MODE_DISK);
    EXPECT_EQ(0, e->info.poolReady[PROC_MODE_DISK]);
    // An empty free list shows that the late connection was not put back into the destroyed pool.
    EXPECT_EQ(nullptr, e->info.connPool[PROC_MODE_DISK].first);
}

// Looks ids up in both directions. The metadata database is listed here as well, with the same
// consensus id as its own record, and must be answered as database 0.
TEST_F(StorageTest, ConsensusIdsAreFoundThroughTheMetadataRecordFirst)
{
    g_cfgDbInst.dbId = 0;
    setCfgDbPaxosId(4);
    listDb(0, VORN_CFG_DB_TYPE, VORN_CFG_DB_NAME)->info.paxosInstId = 4;
    listDb(6, "cfg_database", "x")->info.paxosInstId = 8;
    EXPECT_EQ(0, getDbIdOfPaxosInst(4));
    EXPECT_EQ(6, getDbIdOfPaxosInst(8));
    EXPECT_EQ(-1, getDbIdOfPaxosInst(9));
    // A record without a consensus instance holds -1, so -1 must not work as a search key.
    EXPECT_EQ(-1, getDbIdOfPaxosInst(-1));
    EXPECT_EQ(8, getPaxosIdOfDbInst(6));
    EXPECT_EQ(4, getPaxosIdOfDbInst(0));
    EXPECT_EQ(-1, getPaxosIdOfDbInst(7));
}

// Opening by name depends on the state: a fresh record is refused with -1, and one that is
// recovering gives 1.
TEST_F(StorageTest, StatesOpenAndExportNames)
{
    listDb(1, "cfg_database", "a");
    listDb(2, "disk_database", "b");
    listDb(3, "dd_database", "dd_database_x", DB_STORE_MEMORY);
    EXPECT_EQ(-1, openDbInst("a"));
    EXPECT_EQ(0, setDbInstState(1, DB_INST_RECOVERING));
    EXPECT_EQ(1, openDbInst("a"));
    EXPECT_EQ(-1, setDbInstState(42, DB_INST_READY));
    char *names = nullptr;
    u32 count = 0;
    ASSERT_EQ(0, getAllExportDBName(&names, &count));
    // The in-memory database is left out of the export list, so two of the three names remain.
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("a", names);
    // The names lie in one block at a fixed step of 32 bytes, and the caller frees the block.
    EXPECT_STREQ("b", names + VORN_DB_NAME_LEN);
    free(names);
}

// Borrowers take and give back connections while the pool is destroyed and
// opened again: a borrower never takes from a pool being destroyed.
TEST_F(StorageTest, PoolsAreNeverTakenFromWhileBeingDestroyed)
{
    DbInstElement *e = listDb(3, "cfg_database", "race");
    std::string file = root() + "/race.db";
    // One write lock spans closing and opening, so no borrower sees the pool half built. The first
    // call closes a pool that was never opened, which must do no harm.
    auto reopen = [&] {
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        finiConnOfInst(&e->info, PROC_MODE_DISK);
        initSqliteConnPoolHead(&e->info.connPool[PROC_MODE_DISK]);
        ASSERT_EQ(0, initConnPool(&e->info.connPool[PROC_MODE_DISK], 2, file.c_str()));
        e->info.poolReady[PROC_MODE_DISK] = 1;
    };
    reopen();
    std::atomic<bool> stop{false};
    std::vector<std::thread> borrowers;
    for (int t = 0; t < 4; ++t) {
        borrowers.emplace_back([&] {
            while (!stop) {
                sqlite3 *c = getDbConnOfDbInstance(3, PROC_MODE_DISK);
                // A null connection is allowed while the pool is exhausted or not ready; the
                // borrower just tries again.
                if (c != nullptr) {
                    sqlite3_exec(c, "SELECT 1", nullptr, nullptr, nullptr);
                    addDbConnToDbInst(3, c, PROC_MODE_DISK);
                }
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        reopen();
    }
    stop = true;
    for (auto &b : borrowers) {
        b.join();
    }
    SqliteConnPool &pool = e->info.connPool[PROC_MODE_DISK];
    // Connections lent before a reopening come back to a pool that did not lend them. The free
    // count must still stay within the capacity of 2. The threads are joined, so the pool is read
    // without a lock.
    EXPECT_LE(pool.freeCount, pool.capacity);
}

// Lookups, copies, version raises, inserts and removals from 8 threads.
TEST_F(StorageTest, RegistryHoldsUnderConcurrentUse)
{
    for (int i = 1; i <= 16; ++i) {
        listDb(i, "cfg_database", ("base" + std::to_string(i)).c_str());
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failed] {
            for (int round = 0; round < 200; ++round) {
                // Each thread uses four names of its own. In thread 0, t0_0 is added in round 0,
                // removed in round 16 and added again in round 20, so an insert never meets its
                // own name and a refusal is a real failure.
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(round % 4);
                switch ((t + round) % 5) {
                case 0: {
                    DbInstElement *e = createDbInst(1000 + t * 10 + round % 4, DB_STORE_DISK, "cfg_database",
                                                    name.c_str(), 0);
                    if (e == nullptr || addInstToDbList(e) != 0) {
                        failed = true;
                    }
                    break;
                }
                case 1:
                    removeInstByDbName(name.c_str());
                    break;
                case 2: {
                    DbInstList list;
                    // The 16 base records are never removed, so each copy must hold at least that
                    // many, whatever the other threads add or remove.
                    if (getAllDBInsts(&list) != 0 || list.count < 16) {
                        failed = true;
                    }
                    freeInstElementList(&list);
                    break;
                }
                case 3:
                    if (getDbInstByDbName(("base" + std::to_string(round % 16 + 1)).c_str()) != round % 16 + 1) {
                        failed = true;
                    }
                    break;
                default:
                    forEachDbInstWrite([](DbInstInfo &info) {
                        info.realDiskVersion++;
                        return 0;
                    });
                    break;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed);
    DbInstInfo base{};
    ASSERT_EQ(0, dumpVornInstByDbName("base1", &base));
    // Each thread takes the default branch in one round out of five, 40 times in 200 rounds. With
    // 8 threads that makes 320 raises of base1, and a lower number would mean a lost update.
    EXPECT_EQ(8u * 40u, base.realDiskVersion);
}

}  // namespace
