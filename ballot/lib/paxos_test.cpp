// The library's exported calls: id and argument gating, the result codes, the
// instance life cycle, reads and the global start and stop.
#include "ballot/paxos.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/net/paxos_msg_adapter.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

int32_t noteResult(int32_t, uint32_t, void *)
{
    return 0;
}

TEST(PaxosApi, InstanceIdsAreGated)
{
    Instance inst(101);
    struct Case {
        int32_t id;
        int32_t expect;
    };
    // 0 is a valid index that is never handed out; 256 and above (or negative)
    // are not ids at all.
    const Case cases[] = {{0, 115}, {255, 115}, {256, 100}, {-1, 100}, {1000, 100}};
    for (const Case &c : cases) {
        version_t v = 0;
        EXPECT_EQ(paxosGetMaxVersion(c.id, &v), c.expect) << c.id;
        EXPECT_EQ(paxosRegisterCb(c.id, callbacks()), c.expect) << c.id;
        EXPECT_EQ(paxosDestroy(c.id), c.expect) << c.id;
        EXPECT_EQ(paxosStop(c.id, noteResult, nullptr), c.expect) << c.id;
        char buf[4];
        void *p = buf;
        EXPECT_EQ(paxosProposeValue(c.id, p, 4, nullptr), c.expect) << c.id;
    }
    EXPECT_EQ(inst.id, 1);
    EXPECT_EQ(paxosStart(inst.id, nullptr, nullptr), 100);
    EXPECT_EQ(paxosCreate(nullptr), 100);
}

TEST(PaxosApi, TheTableHoldsIds1To255AndHandsTheLowestFreeOneOut)
{
    std::vector<int32_t> ids;
    int32_t id = 0;
    while (paxosCreate(&id) == 0) {
        ids.push_back(id);
    }
    EXPECT_EQ(paxosCreate(&id), PAXOS_ERROR_INSTANCE_NUM_REACH_UPLIMIT);
    EXPECT_EQ(id, -1);
    ASSERT_EQ(ids.size(), 255U);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 255);
    ASSERT_EQ(paxosDestroy(17), 0);
    ASSERT_EQ(paxosDestroy(200), 0);
    ASSERT_EQ(paxosCreate(&id), 0);
    EXPECT_EQ(id, 17);
    for (int32_t i : ids) {
        if (i != 200) {
            EXPECT_EQ(paxosDestroy(i), 0);
        }
    }
}

TEST(PaxosApi, ConfChecksTheNodeMap)
{
    int32_t id = 0;
    ASSERT_EQ(paxosCreate(&id), 0);
    std::vector<PAXOS_NODE_INFO_S> nodes(65);
    for (uint32_t i = 0; i < 65; i++) {
        nodes[i] = {{static_cast<uint16_t>(i), 2, 1037}, i + 1};
    }
    PAXOS_INIT_PARAM_S p{5, 64, nodes.data(), &nodes[0], &nodes[0], LEADER};
    EXPECT_EQ(paxosConf(id, p), 0);
    p.totalNodeNum = 65;
    EXPECT_EQ(paxosConf(id, p), PAXOS_ERROR_ARGS_INVALID);
    p.totalNodeNum = 0;
    EXPECT_EQ(paxosConf(id, p), PAXOS_ERROR_ARGS_INVALID);
    p.totalNodeNum = 3;
    p.selfInfo = nullptr;
    EXPECT_EQ(paxosConf(id, p), PAXOS_ERROR_ARGS_INVALID);
    // The library keeps its own copy of the arrays.
    p.selfInfo = &nodes[2];
    ASSERT_EQ(paxosConf(id, p), 0);
    nodes[2].uiNodeId = 999;
    EXPECT_EQ(paxosGetEngineInstance(id)->stNodemapInfo.selfInfo->uiNodeId, 3U);
    EXPECT_EQ(paxosDestroy(id), 0);
}


// The storage settings as the store receives them: the two counts kept within
// their ranges (defaults by the caller's NVRAM flag), and without an NVRAM
// path the store is told the log stays on disk.
TEST(PaxosApi, InitSettingsReachTheStoreWithinTheirRanges)
{
    struct Case {
        const char *name;
        uint32_t region;
        uint32_t split;
        bool nvramInst;
        bool nvramPath;
        uint32_t expectRegion;
        uint32_t expectSplit;
    };
    const Case cases[] = {
        {"below both ranges, disk", 99, 199, false, true, 2000, 3000},
        {"below both ranges, nvram", 99, 199, true, true, 500, 510},
        {"lowest accepted", 100, 200, false, true, 100, 200},
        {"highest accepted", 10000, 10000, true, true, 10000, 10000},
        {"above both ranges, disk", 10001, 10001, false, true, 2000, 3000},
        {"nvram without a path keeps the nvram defaults", 0, 0, true, false, 500, 510},
    };
    for (const Case &c : cases) {
        zult_test::TempDir dir;
        int32_t id = 0;
        ASSERT_EQ(paxosCreate(&id), 0);
        PAXOS_NODE_INFO_S n{{0, 2, 1037}, 1};
        ASSERT_EQ(paxosConf(id, {120, 1, &n, &n, &n, LEADER}), 0);
        std::string path = dir.path() + "/paxos_db";
        ASSERT_EQ(mkdir((dir.path() + "/nvram").c_str(), 0700), 0);
        std::string nvram = dir.path() + "/nvram/paxos_db";
        PAXOS_INIT_SET_PARAM_S set{};
        set.logPath = path.data();
        set.nvramLogPath = c.nvramPath ? nvram.data() : nullptr;
        set.bIsNvramInst = c.nvramInst;
        set.fileBufSize = 1 << 16;
        set.fileFillupSize = 1 << 17;
        set.setSafeLogRegionSize = c.region;
        set.setFileSplitNum = c.split;
        set.setFileSplitSize = 7777;
        set.setFileNotCopySize = 8888;
        ASSERT_EQ(paxosInit(id, set), 0) << c.name;
        PAXOS_ENGINE_INSTANCE_S *inst = paxosGetEngineInstance(id);
        PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
        ASSERT_NE(db, nullptr) << c.name;
        EXPECT_EQ(inst->setSafeLogRegionSize, c.expectRegion) << c.name;
        EXPECT_EQ(inst->bIsNvramMode, c.nvramInst) << c.name;
        EXPECT_EQ(db->setSafeLogRegionSize, c.expectRegion) << c.name;
        EXPECT_EQ(db->setFileSplitNum, c.expectSplit) << c.name;
        EXPECT_EQ(db->placement == &paxosDbNvramPlacement(), c.nvramInst && c.nvramPath) << c.name;
        EXPECT_EQ(db->setFileSplitSize, c.nvramPath ? 7777U : (1U << 17)) << c.name;
        EXPECT_EQ(db->setFileNotCopySize, c.nvramPath ? 8888U : (1U << 17)) << c.name;
        EXPECT_EQ(paxosDestroy(id), 0);
    }
}

// Start-up lines are printed after an instance has proposed since its last
// configuration, and not for a configuration in between.
TEST(PaxosApi, StartPrintPermissionFollowsConfigurationsAndProposals)
{
    // The record belongs to the id, which earlier tests of this program used:
    // whatever the constructor's configuration decided, a second one right
    // after it without a proposal in between prints nothing.
    Instance inst(121);
    PAXOS_INIT_PARAM_S map{121, 1, inst.nodes, inst.nodes, inst.nodes, LEADER};
    ASSERT_EQ(paxosConf(inst.id, map), 0);
    EXPECT_FALSE(isPaxosStartWorkCanPrint(inst.id));
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    inst.stop();
    ASSERT_EQ(paxosConf(inst.id, map), 0);
    EXPECT_TRUE(isPaxosStartWorkCanPrint(inst.id));
    EXPECT_FALSE(isPaxosStartWorkCanPrint(256));
}

TEST(PaxosApi, StartedInstanceRefusesConfDestroyAndSecondStop)
{
    Instance inst(103);
    ASSERT_EQ(inst.start(), 0);
    PAXOS_INIT_PARAM_S p{103, 1, inst.nodes, inst.nodes, inst.nodes, LEADER};
    EXPECT_EQ(paxosConf(inst.id, p), PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED);
    EXPECT_EQ(paxosDestroy(inst.id), PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED);
    EXPECT_EQ(paxosStart(inst.id, cbStart, nullptr), PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED);
    EXPECT_EQ(paxosProposeValue(inst.id, inst.nodes, 0, nullptr), PAXOS_ERROR_ARGS_INVALID);
    ASSERT_EQ(paxosStop(inst.id, cbStop, nullptr), 0);
    EXPECT_EQ(paxosStop(inst.id, cbStop, nullptr), PAXOS_ERROR_INSTANCE_STOPPING_OR_STOPPED);
    ASSERT_TRUE(waitFor([&] { std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.stops == 1; }));
    char b[4];
    EXPECT_EQ(paxosProposeValue(inst.id, b, 4, nullptr), PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN);
    version_t v = 0;
    EXPECT_EQ(paxosGetMaxVersion(inst.id, &v), PAXOS_ERROR);
}

TEST(PaxosApi, ProposalsAreGatedByRoleAndCallbacks)
{
    Instance acceptor(104, ACCEPTOR);
    ASSERT_EQ(acceptor.start(), 0);
    EXPECT_EQ(acceptor.propose(1), PAXOS_ERROR_NOT_LEADER);
    PAXOS_CALLBACK_S cb = callbacks();
    cb.isNeedStopRetry = [](int32_t) { return true; };
    cb.handleLogFileException = [](int32_t) {};
    ASSERT_EQ(paxosRegisterCb(acceptor.id, cb), 0);
    ASSERT_EQ(paxosUnregisterCb(acceptor.id), 0);
    EXPECT_EQ(acceptor.propose(1), PAXOS_ERROR_CONSULT_CALLBACK_NOT_REGISTERD);
    // Slots 1 to 5 go; the stop-retry test and the damaged-log report stay.
    const PAXOS_CALLBACK_S &left = acceptor.engine()->stServerCallback;
    EXPECT_EQ(left.proposeCallbackNoNeedFree, nullptr);
    EXPECT_EQ(left.proposeCallbackNeedFree, nullptr);
    EXPECT_EQ(left.getSnapshotVersion, nullptr);
    EXPECT_EQ(left.paxosConsultFailure, nullptr);
    EXPECT_EQ(left.isNeedStopRetry, cb.isNeedStopRetry);
    EXPECT_EQ(left.handleLogFileException, cb.handleLogFileException);
    EXPECT_EQ(acceptor.engine()->stCallback.handleLogFileException, cb.handleLogFileException);
}

TEST(PaxosApi, SnapshotFailureDestroysTheInstance)
{
    int32_t id = 0;
    ASSERT_EQ(paxosCreate(&id), 0);
    PAXOS_CALLBACK_S cb = callbacks();
    cb.getSnapshotVersion = [](int32_t, version_t *) -> int32_t { return -1; };
    ASSERT_EQ(paxosRegisterCb(id, cb), 0);
    PAXOS_NODE_INFO_S n{{0, 2, 1037}, 1};
    ASSERT_EQ(paxosConf(id, {105, 1, &n, &n, &n, LEADER}), 0);
    zult_test::TempDir dir;
    std::string path = dir.path() + "/paxos_db";
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = path.data();
    set.save2Disk = true;
    set.fileBufSize = set.fileFillupSize = 1 << 16;
    ASSERT_EQ(paxosInit(id, set), 0);
    EXPECT_EQ(paxosStart(id, noteResult, nullptr), PAXOS_ERROR_GET_SNAPSHOTVERSION_FAILED);
    EXPECT_EQ(paxosDestroy(id), PAXOS_ERROR_INSTANCE_NOT_EXIST);
}

// A second instance of clusterId, configured and initialised with its log
// beside next's: what its init gives.
int32_t initAnother(Instance &next, uint32_t clusterId, int32_t *id)
{
    EXPECT_EQ(paxosCreate(id), 0);
    PAXOS_NODE_INFO_S n{{0, 2, 1037}, 1};
    EXPECT_EQ(paxosConf(*id, {clusterId, 1, &n, &n, &n, LEADER}), 0);
    PAXOS_INIT_SET_PARAM_S set{};
    std::string path = next.dir.path() + "/other";
    set.logPath = path.data();
    return paxosInit(*id, set);
}

TEST(PaxosApi, SecondInitWithAMappedClusterIdGives600)
{
    Instance a(106);
    int32_t id = 0;
    EXPECT_EQ(initAnother(a, 106, &id), PAXOS_ERROR_MSG_CLUSTER_ID_EXIST);
    EXPECT_EQ(paxosDestroy(id), PAXOS_ERROR_INSTANCE_NOT_EXIST);
}

// A started instance is never freed under its worker: a second init is
// refused and the instance keeps working.
TEST(PaxosApi, SecondInitOfAStartedInstanceIsRefusedAndLeavesItWorking)
{
    Instance inst(123);
    ASSERT_EQ(inst.start(), 0);
    PAXOS_INIT_SET_PARAM_S set{};
    std::string path = inst.dir.path() + "/again";
    set.logPath = path.data();
    EXPECT_EQ(paxosInit(inst.id, set), PAXOS_ERROR_MSG_CLUSTER_ID_EXIST);
    ASSERT_NE(paxosGetEngineInstance(inst.id), nullptr);
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    EXPECT_EQ(inst.results.resultOf[1], 0U);
}

// A registration of a cluster id left behind by an instance that does not
// stand by it (a start lost half-way, an id handed out again) gives way: the
// next start of that cluster id registers and runs.
TEST(PaxosApi, InitDropsAStaleRegistrationOfItsClusterId)
{
    const uint32_t cid = 131;
    struct Case {
        const char *name;
        // Leaves the stale registration; what it returns is kept until the end.
        std::function<std::shared_ptr<void>()> leave;
    };
    const Case cases[] = {
        {"its instance is gone",
         [&] {
             EXPECT_EQ(paxosGetEngineInstance(250), nullptr);
             EXPECT_EQ(paxosMsgInit(250, cid), 0);
             return std::shared_ptr<void>();
         }},
        {"its id is handed out again",
         [&] {
             int32_t id = 0;
             EXPECT_EQ(paxosCreate(&id), 0);
             EXPECT_EQ(paxosDestroy(id), 0);
             EXPECT_EQ(paxosMsgInit(id, cid), 0);
             return std::shared_ptr<void>();
         }},
        {"its instance never registered",
         [&] {
             int32_t id = 0;
             EXPECT_EQ(paxosCreate(&id), 0);
             PAXOS_NODE_INFO_S n{{0, 2, 1037}, 1};
             EXPECT_EQ(paxosConf(id, {cid, 1, &n, &n, &n, LEADER}), 0);
             EXPECT_EQ(paxosMsgInit(id, cid), 0);
             return std::shared_ptr<void>(nullptr, [id](void *) { paxosDestroy(id); });
         }},
        {"its instance registered another cluster id",
         [&] {
             auto other = std::make_shared<Instance>(cid + 1);
             EXPECT_EQ(paxosMsgInit(other->id, cid), 0);
             return std::shared_ptr<void>(other);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<void> keep = c.leave();
        ASSERT_NE(paxosMsgHolderOf(cid), 0);
        {
            Instance inst(cid);
            ASSERT_NE(paxosGetEngineInstance(inst.id), nullptr);
            EXPECT_EQ(paxosMsgHolderOf(cid), inst.id);
            ASSERT_EQ(inst.start(), 0);
            ASSERT_EQ(inst.propose(1), 0);
            EXPECT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
        }
        // Freed, the instance takes its registration with it.
        EXPECT_EQ(paxosMsgHolderOf(cid), 0);
    }
    // The instance of the other cluster id took its own registration with it.
    EXPECT_EQ(paxosMsgHolderOf(cid + 1), 0);
}

// A registration of an instance that stands by it is never taken, running or
// stopped: the second instance of its cluster id is refused.
TEST(PaxosApi, InitLeavesAStandingRegistrationOfItsClusterId)
{
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        Instance holder(132);
        if (running) {
            ASSERT_EQ(holder.start(), 0);
        }
        int32_t id = 0;
        EXPECT_EQ(initAnother(holder, 132, &id), PAXOS_ERROR_MSG_CLUSTER_ID_EXIST);
        EXPECT_EQ(paxosMsgHolderOf(132), holder.id);
        if (running) {
            ASSERT_EQ(holder.propose(1), 0);
            EXPECT_TRUE(waitFor([&] { return holder.results.proposedBack() == 1; }));
        }
    }
}

TEST(PaxosApi, ReadLogReturnsCommittedValuesAnd119ForOthers)
{
    Instance inst(107);
    ASSERT_EQ(inst.start(), 0);
    for (uintptr_t c = 1; c <= 3; c++) {
        ASSERT_EQ(inst.propose(c, 5), 0);
    }
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 3; }));
    version_t v2 = inst.results.versionOf[2];
    void *log = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosReadLog(inst.id, v2, &log, &len), 0);
    EXPECT_EQ(std::string(static_cast<char *>(log), len), std::string(5, 'c'));
    paxosFreeLogUsedMemory(log);
    void *untouched = &len;
    log = untouched;
    EXPECT_EQ(paxosReadLog(inst.id, 999, &log, &len), PAXOS_ERROR_READ_DB_NOT_EXIST);
    EXPECT_EQ(log, untouched);
    version_t maxV = 0;
    version_t minV = 0;
    ASSERT_EQ(paxosGetMaxVersion(inst.id, &maxV), 0);
    ASSERT_EQ(paxosGetMinVersion(inst.id, &minV), 0);
    EXPECT_EQ(maxV, 3U);
    EXPECT_EQ(minV, 1U);
}

// Reads run beside the worker's commits (and its rotation of log files); each
// read sees the committed value or nothing, never a torn one.
TEST(PaxosApi, ReadsDuringCommitsSeeCommittedValues)
{
    Instance inst(111);
    ASSERT_EQ(inst.start(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> readsOk{0};
    std::thread reader([&] {
        version_t v = 1;
        while (!done) {
            void *log = nullptr;
            uint32_t len = 0;
            int r = paxosReadLog(inst.id, v, &log, &len);
            if (r == 0) {
                // Value v is the (v)th proposal: 16 bytes of its letter.
                EXPECT_EQ(std::string(static_cast<char *>(log), len), std::string(16, static_cast<char>('a' + v % 26)));
                paxosFreeLogUsedMemory(log);
                readsOk++;
                v = v % 4000 + 1;
            } else {
                EXPECT_EQ(r, PAXOS_ERROR_READ_DB_NOT_EXIST);
            }
        }
    });
    for (uintptr_t c = 1; c <= 4000; c++) {
        ASSERT_EQ(inst.propose(c), 0);
    }
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 4000; }));
    done = true;
    reader.join();
    EXPECT_GT(readsOk, 0);
}

// A read waiting on its instance's store holds no library mutex: calls on
// other instances go on meanwhile.
TEST(PaxosApi, ASlowReadDoesNotHoldTheLibraryMutex)
{
    Instance slow(112);
    Instance other(113);
    ASSERT_EQ(slow.start(), 0);
    ASSERT_EQ(other.start(), 0);
    ASSERT_EQ(slow.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return slow.results.proposedBack() == 1; }));
    // Stands for the worker in the middle of a long store operation.
    pthread_rwlock_wrlock(&slow.engine()->stStoreLock);
    std::atomic<bool> readDone{false};
    std::thread reader([&] {
        void *log = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(paxosReadLog(slow.id, 1, &log, &len), 0);
        paxosFreeLogUsedMemory(log);
        readDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readDone);
    version_t v = 0;
    EXPECT_EQ(paxosGetMaxVersion(other.id, &v), 0);
    EXPECT_EQ(other.propose(5), 0);
    EXPECT_TRUE(waitFor([&] { return other.results.proposedBack() == 1; }));
    EXPECT_FALSE(readDone);
    pthread_rwlock_unlock(&slow.engine()->stStoreLock);
    reader.join();
    EXPECT_TRUE(readDone);
}

TEST(PaxosApi, RemoveLogsReportsAnUnknownInstance)
{
    EXPECT_EQ(paxosRemoveLogs(250), PAXOS_ERROR_INSTANCE_NOT_EXIST);
    EXPECT_EQ(paxosRemoveLogs(300), PAXOS_ERROR_ARGS_INVALID);
    Instance inst(108);
    ASSERT_EQ(inst.start(), 0);
    // A fresh log has no file old enough to go: the caller is told so.
    EXPECT_EQ(paxosRemoveLogs(inst.id), PAXOS_ERROR_NO_LOG_REMOVED);
}

// A log that has rotated several times: the old files go and the caller is
// told so; a second removal finds nothing more to remove.
TEST(PaxosApi, RemoveLogsReportsRemovedFiles)
{
    zult_test::TempDir dir;
    int32_t id = 0;
    ASSERT_EQ(paxosCreate(&id), 0);
    Results results;
    g_resultsById[id] = &results;
    // The server's snapshot follows the commits; back to 0 for the next tests.
    struct SnapshotReset {
        ~SnapshotReset() { g_snapshot = 0; }
    } reset;
    PAXOS_CALLBACK_S cb = callbacks();
    cb.getRealSnapshotVersion = cbSnapshot;
    ASSERT_EQ(paxosRegisterCb(id, cb), 0);
    PAXOS_NODE_INFO_S n{{0, 2, 1037}, 1};
    ASSERT_EQ(paxosConf(id, {122, 1, &n, &n, &n, LEADER}), 0);
    std::string path = dir.path() + "/paxos_db";
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = path.data();
    set.save2Disk = true;
    set.fileBufSize = set.fileFillupSize = 1 << 16;
    set.setSafeLogRegionSize = 100;
    set.setFileSplitNum = 200;
    ASSERT_EQ(paxosInit(id, set), 0);
    ASSERT_EQ(paxosStart(id, cbStart, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(results.lock);
        return results.starts == 1;
    }));
    // Waves of proposals, each committed before the next, so the log rotates.
    for (int wave = 0; wave < 12; wave++) {
        for (int i = 0; i < 100; i++) {
            void *v = malloc(32);
            memset(v, 'r', 32);
            ASSERT_EQ(paxosProposeValue(id, v, 32, reinterpret_cast<void *>(uintptr_t(wave * 100 + i + 1))), 0);
        }
        ASSERT_TRUE(waitFor([&] { return results.proposedBack() == (wave + 1) * 100; }));
        g_snapshot = static_cast<version_t>((wave + 1) * 100);
    }
    auto logFiles = [&] {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            std::string name = e.path().filename().string();
            n += name.size() > 10 && name.compare(name.size() - 10, 10, "-magic.log") == 0;
        }
        return n;
    };
    ASSERT_GT(logFiles(), 2);
    EXPECT_EQ(paxosRemoveLogs(id), 0);
    EXPECT_EQ(logFiles(), 2);
    EXPECT_EQ(paxosRemoveLogs(id), PAXOS_ERROR_NO_LOG_REMOVED);
    ASSERT_EQ(paxosStop(id, cbStop, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(results.lock);
        return results.stops == 1;
    }));
    EXPECT_EQ(paxosDestroy(id), 0);
    g_resultsById[id] = nullptr;
}

// NVRAM and disk prefixes in one directory (the setting of an instance
// without NVRAM): the log files stay as they are.
TEST(PaxosApi, MovingNvramLogsIntoTheirOwnDirectoryLosesNothing)
{
    zult_test::TempDir dir;
    dir.write("paxos_db_1-magic.log", "one");
    std::filesystem::create_directory_symlink(dir.path(), dir.path() + "/alias");
    std::string a = dir.path() + "/paxos_db";
    std::string b = dir.path() + "/alias/paxos_db";
    const std::pair<std::string, std::string> cases[] = {{a, a}, {a, b}};
    for (const auto &c : cases) {
        std::string from = c.first;
        std::string to = c.second;
        EXPECT_EQ(paxosCpNvramDBToDisk(from.data(), to.data()), 0) << to;
        std::ifstream in(dir.file("paxos_db_1-magic.log"));
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "one") << to;
    }
}

// The shared mutex, timers and queues stay while any instance exists.
TEST(PaxosApi, GlobalDestroyIsRefusedWhileInstancesExistThenReleasesEverything)
{
    EXPECT_EQ(paxosGlobalInit(), PAXOS_ERROR_GOBAL_HAS_BEEN_INITIALIZED);
    {
        Instance inst(109);
        ASSERT_EQ(inst.start(), 0);
        paxosGlobalDestroy();
        EXPECT_EQ(paxosGlobalInit(), PAXOS_ERROR_GOBAL_HAS_BEEN_INITIALIZED);
        ASSERT_EQ(inst.propose(1), 0);
        ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
        EXPECT_EQ(inst.results.resultOf[1], 0U);
    }
    paxosGlobalDestroy();
    // The dispatch thread releases the resources; then the library starts again.
    ASSERT_TRUE(waitFor([] { return paxosGlobalInit() == 0; }));
    Instance again(110);
    EXPECT_EQ(again.start(), 0);
}

}  // namespace
