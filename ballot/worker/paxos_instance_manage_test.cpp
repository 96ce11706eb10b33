// The instance worker: proposal batching at its bounds, and every proposed
// value handed back exactly once whether the instance commits, stops, goes
// down or is parked; start results delivered on every path.
#include "ballot/worker/paxos_instance_manage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step.h"
#include "ballot/store/paxos_db_lock.h"
#include "ballot/worker/paxos_step_driver.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

// A leader's waiting values without a worker, to batch by hand.
struct Queues {
    Queues()
    {
        inst = std::make_unique<PAXOS_ENGINE_INSTANCE_S>();
        inst->ullBatchLastVersion = 41;
    }
    void add(uint32_t size)
    {
        static std::vector<char> bytes(400000, 'v');
        values.push_back(PAXOS_PROPOSAL_S{{size, bytes.data()}, nullptr});
    }
    // Batches until no value waits; the sizes of the batches.
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> sizes;
        version_t next = inst->ullBatchLastVersion + 1;
        std::vector<PAXOS_PROPOSAL_S *> waiting;
        for (PAXOS_PROPOSAL_S &p : values) {
            waiting.push_back(&p);
        }
        while (!waiting.empty()) {
            PAXOS_BATCH_RECORD_S *rec = nullptr;
            uint32_t taken = 0;
            EXPECT_EQ(paxosFormBatch(inst.get(), waiting, &rec, &taken), 0U);
            if (rec == nullptr || taken == 0 || taken != rec->uiBatchNum || taken > waiting.size()) {
                ADD_FAILURE() << "no batch";
                paxosFreeBatchRecordValue(rec);
                break;
            }
            waiting.erase(waiting.begin(), waiting.begin() + taken);
            PAXOS_LIST_ITERATOR_S *it = paxosListIterator(rec->stVersionProposalList);
            while (paxosIteratorHasNext(it)) {
                EXPECT_EQ(static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it))->version, next++);
            }
            EXPECT_NE(rec->stBatchProposal.buffer, nullptr);
            sizes.push_back(rec->uiBatchNum);
            paxosFreeBatchRecordValue(rec);
        }
        return sizes;
    }
    std::unique_ptr<PAXOS_ENGINE_INSTANCE_S> inst;
    std::vector<PAXOS_PROPOSAL_S> values;
};

TEST(PaxosBatching, ValueCountAndByteBounds)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> batches;
    };
    std::vector<uint32_t> small1002(1002, 10);
    std::vector<uint32_t> small1001(1001, 10);
    const Case cases[] = {
        {"1001 small values form one batch, the 1002nd waits", small1002, {1001, 1}},
        {"exactly 1001", small1001, {1001}},
        {"two of 102400 exceed the byte bound with their overhead", {102400, 102400}, {1, 1}},
        {"two adding up to 30 less than 204800 fit", {102385, 102385}, {2}},
        {"one byte more does not", {102385, 102386}, {1, 1}},
        {"a value above the bound forms a batch alone", {300000, 5}, {1, 1}},
        {"a large value after a small one waits", {5, 300000}, {1, 1}},
    };
    for (const Case &c : cases) {
        Queues q;
        for (uint32_t s : c.sizes) {
            q.add(s);
        }
        EXPECT_EQ(q.drain(), c.batches) << c.name;
    }
}

// Hands back exactly once, per context.
void expectEachOnce(Results &r, uintptr_t first, uintptr_t last)
{
    std::lock_guard<std::mutex> g(r.lock);
    for (uintptr_t c = first; c <= last; c++) {
        ASSERT_EQ(r.perContext[c], 1) << "context " << c;
    }
    ASSERT_EQ(r.perContext.size(), last - first + 1);
}

TEST(PaxosWorker, CommittedValuesGetConsecutiveVersionsInProposalOrder)
{
    Instance inst(201);
    ASSERT_EQ(inst.start(), 0);
    for (uintptr_t c = 1; c <= 2500; c++) {
        ASSERT_EQ(inst.propose(c), 0);
    }
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 2500; }));
    expectEachOnce(inst.results, 1, 2500);
    for (uintptr_t c = 1; c <= 2500; c++) {
        EXPECT_EQ(inst.results.resultOf[c], 0U);
        EXPECT_EQ(inst.results.versionOf[c], c);
    }
}

TEST(PaxosWorker, StopHandsBackEveryValueOnce)
{
    Instance inst(202);
    ASSERT_EQ(inst.start(), 0);
    for (uintptr_t c = 1; c <= 3000; c++) {
        ASSERT_EQ(inst.propose(c), 0);
    }
    inst.stop();
    expectEachOnce(inst.results, 1, 3000);
    version_t next = 1;
    for (uintptr_t c = 1; c <= 3000; c++) {
        uint32_t r = inst.results.resultOf[c];
        ASSERT_TRUE(r == 0 || r == PAXOS_NOT_YET_CONSULT) << r;
        if (r == 0) {
            EXPECT_EQ(inst.results.versionOf[c], next++);
        } else {
            EXPECT_EQ(inst.results.versionOf[c], PAXOS_VERSION_NONE);
        }
    }
}

TEST(PaxosWorker, ParkedWorkerQueuesProposalsAndAStopHandsThemBack)
{
    Instance inst(203);
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
    // A second park while parked answers 0 and makes no second callback.
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    for (uintptr_t c = 1; c <= 500; c++) {
        ASSERT_EQ(inst.propose(c), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inst.results.proposedBack(), 0);
    EXPECT_EQ(paxosDiskToNvram(202, cbHung, nullptr), PAXOS_ERROR_INSTANCE_NOT_EXIST);
    inst.stop();
    expectEachOnce(inst.results, 1, 500);
    for (uintptr_t c = 1; c <= 500; c++) {
        EXPECT_EQ(inst.results.resultOf[c], PAXOS_NOT_YET_CONSULT);
        EXPECT_EQ(inst.results.versionOf[c], PAXOS_VERSION_NONE);
    }
    std::lock_guard<std::mutex> g(inst.results.lock);
    EXPECT_EQ(inst.results.hungs, 1);
    EXPECT_EQ(inst.results.stops, 1);
}

TEST(PaxosWorker, DownHandsBackEveryValueOnceAndReportsTheFailureOnce)
{
    Instance inst(204);
    ASSERT_EQ(inst.start(), 0);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    int32_t id = inst.id;
    // On the worker, inside the first value's callback: wait while the test
    // queues more, then take the log store away so the next commit fails.
    inst.results.onCommit = [&](uintptr_t ctx) {
        if (ctx != 1) {
            return;
        }
        std::unique_lock<std::mutex> l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        paxosDBDestroy(id);
    };
    ASSERT_EQ(inst.propose(1), 0);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
    }
    for (uintptr_t c = 2; c <= 2500; c++) {
        ASSERT_EQ(inst.propose(c), 0);
    }
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 2500; }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.failures == 1;
    }));
    expectEachOnce(inst.results, 1, 2500);
    EXPECT_EQ(inst.results.resultOf[1], 0U);
    for (uintptr_t c = 2; c <= 2500; c++) {
        EXPECT_EQ(inst.results.resultOf[c], PAXOS_NOT_YET_CONSULT) << c;
    }
    EXPECT_EQ(inst.results.failureCode, PAXOS_NOT_YET_CONSULT);
    char b[4];
    EXPECT_EQ(paxosProposeValue(inst.id, b, 4, nullptr), PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN);
    inst.stop();
    std::lock_guard<std::mutex> g(inst.results.lock);
    EXPECT_EQ(inst.results.failures, 1);
    EXPECT_EQ(inst.results.stops, 1);
}

// A start always ends in exactly one start result, even when the worker is
// stopped or parked before its role initialisation.
TEST(PaxosWorker, StartResultArrivesOnceWhenStoppedOrParkedWhileStarting)
{
    for (PAXOS_NODE_ROLE_S role : {ACCEPTOR, LEADER}) {
        for (int round = 0; round < 20; round++) {
            Instance inst(210 + round, role);
            ASSERT_EQ(paxosStart(inst.id, cbStart, nullptr), 0);
            if (round % 2 == 1) {
                ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
            }
            // The start result comes before the stop's own callback.
            static int s_startsAtStop;
            s_startsAtStop = -1;
            auto stopped = [](int32_t id, uint32_t r, void *ctx) -> int32_t {
                {
                    std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
                    s_startsAtStop = g_resultsById[id]->starts;
                }
                return cbStop(id, r, ctx);
            };
            ASSERT_EQ(paxosStop(inst.id, stopped, nullptr), 0);
            ASSERT_TRUE(waitFor([&] {
                std::lock_guard<std::mutex> g(inst.results.lock);
                return inst.results.stops == 1;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> g(inst.results.lock);
            ASSERT_EQ(inst.results.starts, 1) << "role " << role << " round " << round;
            ASSERT_EQ(s_startsAtStop, 1) << "role " << role << " round " << round;
            // Stopped before its start finished, a start reports 503.
            ASSERT_TRUE(inst.results.startResult == 0 ||
                        inst.results.startResult == PAXOS_ERROR_RECOVERY_ABORTED_BY_STOP)
                << inst.results.startResult;
        }
    }
}

TEST(PaxosWorker, WorkerParkedWhileStartingStartsAfterTheMove)
{
    Instance inst(240);
    ASSERT_EQ(paxosStart(inst.id, cbStart, nullptr), 0);
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1 || inst.results.starts == 1;
    }));
    EXPECT_EQ(paxosNvramToDisk(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.starts == 1;
    }));
    EXPECT_EQ(inst.results.startResult, 0);
    ASSERT_EQ(inst.propose(7), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    EXPECT_EQ(inst.results.resultOf[7], 0U);
}

// The stop flag is the server's signal that it may destroy the instance; the
// worker must not touch the instance after setting it (the sanitizer build
// catches a late touch of the freed record).
TEST(PaxosWorker, InstanceMayBeDestroyedAsSoonAsItIsStopped)
{
    for (int round = 0; round < 10; round++) {
        Instance inst(250 + round % 5);
        ASSERT_EQ(inst.start(), 0);
        ASSERT_EQ(paxosStop(inst.id, cbStop, nullptr), 0);
        int32_t r;
        while ((r = paxosDestroy(inst.id)) == PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED) {
            std::this_thread::yield();
        }
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> g(inst.results.lock);
            return inst.results.stops == 1;
        }));
    }
}

// What a test sees of the move and stop callbacks, in the order they came.
struct Events {
    std::mutex lock;
    std::vector<std::string> seen;
    uint32_t lastMoveResult = 99;

    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), what));
    }
};

int32_t onMove(int32_t, uint32_t result, void *ctx)
{
    auto *e = static_cast<Events *>(ctx);
    std::lock_guard<std::mutex> g(e->lock);
    e->seen.push_back("move");
    e->lastMoveResult = result;
    return 0;
}

int32_t onParked(int32_t, uint32_t, void *ctx)
{
    auto *e = static_cast<Events *>(ctx);
    std::lock_guard<std::mutex> g(e->lock);
    e->seen.push_back("hung");
    return 0;
}

int32_t onStopped(int32_t, uint32_t, void *ctx)
{
    auto *e = static_cast<Events *>(ctx);
    std::lock_guard<std::mutex> g(e->lock);
    e->seen.push_back("stop");
    return 0;
}

bool nvramMode(Instance &inst)
{
    pthread_mutex_lock(paxosGetGlobalMutex());
    bool on = inst.engine()->bIsNvramMode;
    pthread_mutex_unlock(paxosGetGlobalMutex());
    return on;
}

// Names of the log files in a directory.
std::vector<std::string> logFiles(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) {
            names.push_back(n);
        }
    }
    return names;
}

// Parked, the worker moves its log to NVRAM and back on request, reports each
// move once and works on after it; versions continue across the moves.
TEST(PaxosWorker, ParkedWorkerMovesItsLogAndWorksOn)
{
    Instance inst(260, LEADER, 1, false, true);
    ASSERT_EQ(inst.start(), 0);
    Events ev;
    struct Step {
        int32_t (*request)(int32_t, INFORM_CALLBACK, void *);
        bool nvramAfter;
        uint32_t regionAfter;  // the placement's safe log region, taken from the store
    };
    const Step steps[] = {{paxosDiskToNvram, true, 500}, {paxosNvramToDisk, false, 2000}};
    uintptr_t ctx = 1;
    ASSERT_EQ(inst.propose(ctx), 0);
    for (const Step &step : steps) {
        size_t moves = ev.count("move");
        ASSERT_EQ(paxosThreadHung(inst.id, onParked, &ev), 0);
        ASSERT_TRUE(waitFor([&] { return ev.count("hung") == moves + 1; }));
        ASSERT_EQ(step.request(inst.id, onMove, &ev), 0);
        ASSERT_TRUE(waitFor([&] { return ev.count("move") == moves + 1; }));
        EXPECT_EQ(ev.lastMoveResult, 0U);
        EXPECT_EQ(nvramMode(inst), step.nvramAfter);
        EXPECT_EQ(inst.engine()->setSafeLogRegionSize, step.regionAfter);
        ASSERT_EQ(inst.propose(++ctx), 0);
        ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == static_cast<int>(ctx); }));
        EXPECT_EQ(logFiles(inst.dir.path() + "/nvram").empty(), !step.nvramAfter);
    }
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 3; }));
    for (uintptr_t c = 1; c <= 3; c++) {
        EXPECT_EQ(inst.results.resultOf[c], 0U);
        EXPECT_EQ(inst.results.versionOf[c], c);
        void *log = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(paxosReadLog(inst.id, c, &log, &len), 0) << c;
        EXPECT_EQ(std::string(static_cast<char *>(log), len), std::string(16, static_cast<char>('a' + c % 26)));
        paxosFreeLogUsedMemory(log);
    }
}

// A stop that arrives while a requested move is under way stays in force:
// the move is carried out and reported, then the instance stops.
TEST(PaxosWorker, AStopDuringAMoveStopsTheInstanceAfterTheMove)
{
    Instance inst(261, LEADER, 1, false, true);
    ASSERT_EQ(inst.start(), 0);
    Events ev;
    ASSERT_EQ(paxosThreadHung(inst.id, onParked, &ev), 0);
    ASSERT_TRUE(waitFor([&] { return ev.count("hung") == 1; }));
    // The store held elsewhere: the move cannot finish before the stop.
    pthread_rwlock_rdlock(&inst.engine()->stStoreLock);
    ASSERT_EQ(paxosDiskToNvram(inst.id, onMove, &ev), 0);
    ASSERT_EQ(paxosStop(inst.id, onStopped, &ev), 0);
    pthread_rwlock_unlock(&inst.engine()->stStoreLock);
    ASSERT_TRUE(waitFor([&] { return ev.count("stop") == 1; }));
    std::lock_guard<std::mutex> g(ev.lock);
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"hung", "move", "stop"}));
    EXPECT_EQ(ev.lastMoveResult, 0U);
    char b[4];
    EXPECT_EQ(paxosProposeValue(inst.id, b, 4, nullptr), PAXOS_ERROR_INSTANCE_STOPPED_OR_DOWN);
}

TEST(PaxosWorker, MoveRequestsNeedAParkedWorker)
{
    Instance inst(241);
    ASSERT_EQ(inst.start(), 0);
    EXPECT_EQ(paxosDiskToNvram(inst.id, cbHung, nullptr), PAXOS_ERROR_INSTANCE_STATE_NOT_ALLOWED);
    EXPECT_EQ(paxosNvramToDisk(inst.id, nullptr, nullptr), PAXOS_ERROR_ARGS_INVALID);
    EXPECT_EQ(paxosThreadHung(inst.id, nullptr, nullptr), PAXOS_ERROR_ARGS_INVALID);
}

int32_t onSameMap(int32_t, uint32_t, void *)
{
    return 0;
}

// The API reads an instance as the last driven step left it. A step that moves
// the versions on and begins a shrink is not seen while it runs (a reader then
// gets the values from before it), and is seen whole once it has ended.
TEST(PaxosWorker, TheApiReadsWhatTheLastStepLeftNeverAStepHalfDone)
{
    Instance inst(247);
    ASSERT_EQ(inst.start(), 0);
    ASSERT_EQ(inst.propose(1), 0);
    ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == 1; }));
    // Parked, the worker runs no step of its own beside the ones driven here.
    ASSERT_EQ(paxosThreadHung(inst.id, cbHung, nullptr), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(inst.results.lock);
        return inst.results.hungs == 1;
    }));
    version_t maxBefore = 0;
    version_t minBefore = 0;
    ASSERT_EQ(paxosGetMaxVersion(inst.id, &maxBefore), 0);
    ASSERT_EQ(paxosGetMinVersion(inst.id, &minBefore), 0);
    ASSERT_EQ(maxBefore, 1U);
    PAXOS_INIT_PARAM_S same{247, 1, inst.nodes, &inst.nodes[0], &inst.nodes[0], LEADER};
    PAXOS_ENGINE_INSTANCE_S *e = inst.engine();
    const version_t keepLast = e->ullLastCommittedInDB;
    const version_t keepFirst = e->ullFirstCommitted;
    version_t maxDuring = 0;
    version_t minDuring = 0;
    int32_t reconfDuring = -1;
    paxosDriveStep(e, [&](PaxosStep s) {
        s.inst->ullLastCommittedInDB = keepLast + 7;
        s.inst->ullFirstCommitted = keepFirst + 3;
        s.inst->bIsShrinking = true;
        EXPECT_EQ(paxosGetMaxVersion(inst.id, &maxDuring), 0);
        EXPECT_EQ(paxosGetMinVersion(inst.id, &minDuring), 0);
        reconfDuring = paxosReconf(inst.id, same, onSameMap, nullptr);
    });
    EXPECT_EQ(maxDuring, maxBefore);
    EXPECT_EQ(minDuring, minBefore);
    EXPECT_EQ(reconfDuring, 0);  // the same map, and no shrink as far as the last step left it
    version_t maxAfter = 0;
    version_t minAfter = 0;
    EXPECT_EQ(paxosGetMaxVersion(inst.id, &maxAfter), 0);
    EXPECT_EQ(paxosGetMinVersion(inst.id, &minAfter), 0);
    EXPECT_EQ(maxAfter, keepLast + 7);
    EXPECT_EQ(minAfter, keepFirst + 3);
    EXPECT_EQ(paxosReconf(inst.id, same, onSameMap, nullptr), PAXOS_ERROR_RECONF_RECONFIGURING);
    paxosDriveStep(e, [&](PaxosStep s) {
        s.inst->ullLastCommittedInDB = keepLast;
        s.inst->ullFirstCommitted = keepFirst;
        s.inst->bIsShrinking = false;
    });
    EXPECT_EQ(paxosGetMaxVersion(inst.id, &maxAfter), 0);
    EXPECT_EQ(maxAfter, maxBefore);
}

}  // namespace
