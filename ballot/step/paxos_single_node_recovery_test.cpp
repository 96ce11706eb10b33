// A one-member leader's start: epochs, the log aligned with the server's
// snapshot, and versions continuing after the log's last.
#include <filesystem>

#include <gtest/gtest.h>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/logfile/paxos_io_fault.h"
#include "ballot/store/paxos_db_record.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_leader_consult.h"

using namespace engine_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

struct Restartable {
    explicit Restartable(uint32_t cluster, bool sqlite = false, uint32_t splitNum = 0)
        : inst(cluster, LEADER, 1, sqlite, false, splitNum)
    {
    }
    int restart()
    {
        inst.stop();
        {
            std::lock_guard<std::mutex> g(inst.results.lock);
            inst.results.starts = 0;
            inst.results.stops = 0;
            inst.results.perContext.clear();
        }
        return inst.start();
    }
    void commit(uintptr_t from, uintptr_t to)
    {
        int before = inst.results.proposedBack();
        for (uintptr_t c = from; c <= to; c++) {
            ASSERT_EQ(inst.propose(c), 0);
        }
        ASSERT_TRUE(waitFor([&] { return inst.results.proposedBack() == before + static_cast<int>(to - from + 1); }));
    }
    Instance inst;
};

TEST(SingleNodeRecovery, EmptyStoreTakesEpoch101AndStartsAtVersion1)
{
    g_snapshot = 0;
    Restartable r(501);
    ASSERT_EQ(r.inst.start(), 0);
    EXPECT_EQ(r.inst.engine()->uiAcceptedEpoch, 101U);  // node id 1
    EXPECT_EQ(r.inst.engine()->uiLastEpoch, 0U);
    r.commit(1, 1);
    EXPECT_EQ(r.inst.results.versionOf[1], 1U);
    // The epoch was stored: the next start builds on it.
    ASSERT_EQ(r.restart(), 0);
    EXPECT_EQ(r.inst.engine()->uiAcceptedEpoch, 201U);
    EXPECT_EQ(r.inst.engine()->uiLastEpoch, 101U);
}

TEST(SingleNodeRecovery, VersionsContinueAfterTheLogsLast)
{
    g_snapshot = 0;
    Restartable r(502);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    g_snapshot = 10;
    ASSERT_EQ(r.restart(), 0);
    r.commit(11, 12);
    EXPECT_EQ(r.inst.results.versionOf[11], 11U);
    EXPECT_EQ(r.inst.results.versionOf[12], 12U);
    EXPECT_TRUE(r.inst.results.learned.empty());
}

TEST(SingleNodeRecovery, ASnapshotBehindTheLogGetsTheMissingValuesInOrder)
{
    g_snapshot = 0;
    Restartable r(503);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    g_snapshot = 4;
    ASSERT_EQ(r.restart(), 0);
    ASSERT_EQ(r.inst.results.learned.size(), 6U);
    version_t expect = 5;
    for (auto &kv : r.inst.results.learned) {
        EXPECT_EQ(kv.first, expect);
        EXPECT_EQ(kv.second, std::string(16, static_cast<char>('a' + expect % 26)));
        expect++;
    }
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 11U);
}

TEST(SingleNodeRecovery, ASnapshotAheadOfTheLogMovesTheVersionsOn)
{
    g_snapshot = 0;
    Restartable r(504);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 5);
    g_snapshot = 12;
    ASSERT_EQ(r.restart(), 0);
    r.commit(6, 6);
    EXPECT_EQ(r.inst.results.versionOf[6], 13U);
    version_t maxV = 0;
    ASSERT_EQ(paxosGetMaxVersion(r.inst.id, &maxV), 0);
    EXPECT_EQ(maxV, 13U);
    g_snapshot = 0;
}

size_t logFileCount(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        n += name.size() > 10 && name.compare(name.size() - 10, 10, "-magic.log") == 0;
    }
    return n;
}

// Once the log has rotated past two files the oldest versions are gone; a
// snapshot older than what is left is brought up from the log's first kept
// version instead of failing on a version no file holds.
TEST(SingleNodeRecovery, ASnapshotOlderThanTheKeptLogIsReplayedFromItsFirstVersion)
{
    g_snapshot = 0;
    Restartable r(505, false, 200);  // a new log file every 200 versions
    PAXOS_CALLBACK_S cb = callbacks();
    cb.getRealSnapshotVersion = cbSnapshot;  // lets the log drop its oldest file
    ASSERT_EQ(paxosRegisterCb(r.inst.id, cb), 0);
    ASSERT_EQ(r.inst.start(), 0);
    uintptr_t next = 1;
    while (logFileCount(r.inst.dir.path()) < 3) {
        ASSERT_LT(next, 2000U) << "the log never rotated";
        int before = r.inst.results.proposedBack();
        for (int i = 0; i < 8; i++, next++) {
            ASSERT_EQ(r.inst.propose(next), 0);
        }
        ASSERT_TRUE(waitFor([&] { return r.inst.results.proposedBack() == before + 8; }));
        g_snapshot = r.inst.engine()->ullLastCommitted;  // the server has applied them
    }
    // The server's database is then lost and starts again from nothing.
    g_snapshot = 0;
    version_t last = r.inst.engine()->ullLastCommitted;
    ASSERT_EQ(r.restart(), 0);
    version_t first = r.inst.engine()->ullFirstCommitted;
    EXPECT_GT(first, 1U);
    std::vector<version_t> learned;
    {
        std::lock_guard<std::mutex> g(r.inst.results.lock);
        for (auto &kv : r.inst.results.learned) {
            learned.push_back(kv.first);
        }
    }
    ASSERT_EQ(learned.size(), last - first + 1);
    for (size_t i = 0; i < learned.size(); i++) {
        EXPECT_EQ(learned[i], first + i);
    }
    // New proposals continue after the log's last version.
    r.commit(next, next);
    EXPECT_EQ(r.inst.results.versionOf[next], last + 1);
}

// Leaves an accepted, never committed batch for versions from..from+n-1 in
// the stopped instance's log, as a time with several members would have. A
// batch that does not follow the log's last version stands for one accepted
// after a snapshot the log never saw.
void leaveAcceptedBatch(Restartable &r, version_t from, uint32_t n)
{
    std::vector<std::string> values;
    std::vector<VERSION_PROPOSAL_S> items;
    for (uint32_t i = 0; i < n; i++) {
        values.push_back("accepted-" + std::to_string(from + i));
    }
    PAXOS_LIST_S *list = paxosListCreate();
    for (uint32_t i = 0; i < n; i++) {
        items.push_back(VERSION_PROPOSAL_S{from + i, {static_cast<uint32_t>(values[i].size()), values[i].data()}});
    }
    for (VERSION_PROPOSAL_S &vp : items) {
        paxosListAppend(list, &vp);
    }
    PAXOS_MSG_OP_BEGIN_S begin{};
    ASSERT_EQ(paxosEncodeCodecProposals(list, &begin.tlvBatchBody, &begin.tlvBatchLen), 0);
    paxosListDestroy(list, nullptr);
    begin.uiBatchNum = n;
    ASSERT_GE(from, r.inst.engine()->ullLastCommitted + 1);
    ASSERT_EQ(paxosDBStart(r.inst.id), 0);
    // Written as the acceptor it then was, right after version from - 1.
    uint32_t role = r.inst.engine()->stNodemap.role;
    version_t last = r.inst.engine()->ullLastCommitted;
    r.inst.engine()->stNodemap.role = PAXOS_ROLE_ACCEPTOR;
    r.inst.engine()->ullLastCommitted = from - 1;
    EXPECT_TRUE(paxosAcceptorWriteAcceptLog(r.inst.engine(), &begin));
    r.inst.engine()->ullLastCommitted = last;
    r.inst.engine()->stNodemap.role = role;
    paxosDBClose(r.inst.id);
    paxosFree(begin.tlvBatchBody);
}

// The stored batch as the next start would find it, read with the instance
// stopped; has is false when there is none.
struct StoredBatch {
    bool has = false;
    version_t pending = 0;
};

StoredBatch storedBatch(Restartable &r, version_t snapshot)
{
    StoredBatch b;
    EXPECT_EQ(paxosDBStart(r.inst.id), 0);
    PAXOS_UNCOMMITTED_VALUE u{};
    EXPECT_EQ(paxosReadUncommittedValue(r.inst.id, &u, snapshot), 0U);
    b.has = u.bHasUncommittedValue;
    b.pending = u.ullPendingVersion;
    paxosDBFreeLog(u.tlvBatchBody);
    paxosDBClose(r.inst.id);
    return b;
}

// Sets the stopped instance's stored last committed version.
void setStoredLast(Restartable &r, version_t last)
{
    ASSERT_EQ(paxosDBStart(r.inst.id), 0);
    EXPECT_EQ(paxosDBSetKey(r.inst.id, "paxos", "_last_committed", &last, sizeof(last)), 0);
    paxosDBClose(r.inst.id);
}

void clearLearned(Restartable &r)
{
    std::lock_guard<std::mutex> g(r.inst.results.lock);
    r.inst.results.learned.clear();
}

TEST(SingleNodeRecovery, AnAcceptedBatchTheSnapshotHoldsIsDropped)
{
    g_snapshot = 0;
    Restartable r(505);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    g_snapshot = 12;
    ASSERT_EQ(r.restart(), 0);
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 13U);
    g_snapshot = 0;
}

// One stored batch met at a one-member start: the log's last version L, the
// server's snapshot S and the batch P..P+B-1.
struct BatchCase {
    const char *name;
    uint32_t cluster;
    version_t L;
    version_t S;
    version_t P;
    uint32_t B;
    int startResult;
    version_t lastAfter;          // L once started
    version_t firstLearnedBatch;  // the batch's versions the server receives, 0 for none
};

const BatchCase kBatchCases[] = {
    {"FollowsTheLog", 510, 10, 10, 11, 2, 0, 12, 11},
    {"GapAfterTheLog", 511, 10, 10, 13, 2, 500, 0, 0},
    {"SnapshotInsideTheBatch", 512, 5, 10, 9, 4, 0, 12, 9},
    {"SnapshotHoldsTheBatch", 513, 5, 12, 9, 4, 0, 12, 0},
    {"GapAfterTheSnapshot", 514, 5, 10, 12, 2, 500, 0, 0},
};

void PrintTo(const BatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class StoredBatchAtStart : public ::testing::TestWithParam<BatchCase> {};

TEST_P(StoredBatchAtStart, IsCommittedDroppedOrRefused)
{
    const BatchCase &c = GetParam();
    g_snapshot = 0;
    // The log files keep their versions contiguous, so a stored last version
    // behind the batch is set up in the database form.
    bool behind = c.L + 1 < c.P;
    Restartable r(c.cluster, behind);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, c.P - 1);
    r.inst.stop();
    leaveAcceptedBatch(r, c.P, c.B);
    if (behind) {
        setStoredLast(r, c.L);
    }
    clearLearned(r);
    g_snapshot = c.S;
    int started = r.restart();
    g_snapshot = 0;
    ASSERT_EQ(started, c.startResult);
    if (c.startResult != 0) {
        // Refused: the batch is kept for whoever can settle it.
        r.inst.stop();
        StoredBatch b = storedBatch(r, c.S);
        EXPECT_TRUE(b.has);
        EXPECT_EQ(b.pending, c.P);
        return;
    }
    EXPECT_EQ(r.inst.engine()->ullLastCommitted, c.lastAfter);
    {
        std::lock_guard<std::mutex> g(r.inst.results.lock);
        std::map<version_t, std::string> expect;
        for (version_t v = c.firstLearnedBatch; c.firstLearnedBatch != 0 && v < c.P + c.B; v++) {
            expect[v] = "accepted-" + std::to_string(v);
        }
        EXPECT_EQ(r.inst.results.learned, expect);
    }
    if (c.firstLearnedBatch != 0 && behind) {
        // The batch does not follow the stored log: it starts a new one.
        EXPECT_EQ(r.inst.engine()->ullFirstCommitted, c.P);
    }
    // New proposals continue after the batch.
    r.commit(1000, 1000);
    EXPECT_EQ(r.inst.results.versionOf[1000], c.lastAfter + 1);
    // Settled: the next start finds no batch.
    r.inst.stop();
    EXPECT_FALSE(storedBatch(r, c.lastAfter + 1).has);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredBatchAtStart, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase> &i) { return std::string(i.param.name); });

TEST(SingleNodeRecovery, ADirectlyCommittedBatchIsInTheLogOnceAfterARestart)
{
    g_snapshot = 0;
    Restartable r(520);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    g_snapshot = 10;
    ASSERT_EQ(r.restart(), 0);
    EXPECT_EQ(r.inst.engine()->ullLastCommitted, 12U);
    r.inst.stop();
    EXPECT_FALSE(storedBatch(r, 10).has);
    // A server that lost what it was handed gets the batch back from the log,
    // each value once, and nothing is committed a second time.
    clearLearned(r);
    g_snapshot = 10;
    ASSERT_EQ(r.restart(), 0);
    g_snapshot = 0;
    {
        std::lock_guard<std::mutex> g(r.inst.results.lock);
        std::map<version_t, std::string> expect{{11, "accepted-11"}, {12, "accepted-12"}};
        EXPECT_EQ(r.inst.results.learned, expect);
    }
    EXPECT_EQ(r.inst.engine()->ullLastCommitted, 12U);
    version_t maxV = 0;
    ASSERT_EQ(paxosGetMaxVersion(r.inst.id, &maxV), 0);
    EXPECT_EQ(maxV, 12U);
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 13U);
}

// The stored batch's commit is a write the start waits for: when the disk
// fails it, the start fails with the write's code, nothing of the batch is
// handed to the server, and the batch stays for the next start.
TEST(SingleNodeRecovery, AStoredBatchWhoseCommitFailsEndsTheStartAndIsKept)
{
    g_snapshot = 0;
    Restartable r(522);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    clearLearned(r);
    g_snapshot = 10;
    paxosIoFaultArm(r.inst.id, PaxosIoFault::EIO_WRITE, 0);
    int started = r.restart();
    paxosIoFaultClear();
    EXPECT_EQ(started, PAXOS_ERROR_WRITE_DB_FAILED);
    {
        std::lock_guard<std::mutex> g(r.inst.results.lock);
        EXPECT_TRUE(r.inst.results.learned.empty());
    }
    r.inst.stop();
    StoredBatch b = storedBatch(r, 10);
    EXPECT_TRUE(b.has);
    EXPECT_EQ(b.pending, 11U);
    // With the disk back, the next start commits it.
    ASSERT_EQ(r.restart(), 0);
    g_snapshot = 0;
    EXPECT_EQ(r.inst.engine()->ullLastCommitted, 12U);
    r.commit(11, 11);
    EXPECT_EQ(r.inst.results.versionOf[11], 13U);
}

TEST(SingleNodeRecovery, ABatchThatDoesNotMatchItsCountIsNotCommitted)
{
    g_snapshot = 0;
    Restartable r(521, true);
    ASSERT_EQ(r.inst.start(), 0);
    r.commit(1, 10);
    r.inst.stop();
    leaveAcceptedBatch(r, 11, 2);
    // The stored count claims a third value the body does not hold.
    ASSERT_EQ(paxosDBStart(r.inst.id), 0);
    uint32_t three = 3;
    ASSERT_EQ(paxosDBSetKey(r.inst.id, "paxos", "_batch_num", &three, sizeof(three)), 0);
    paxosDBClose(r.inst.id);
    g_snapshot = 10;
    EXPECT_EQ(r.restart(), 1);
    g_snapshot = 0;
    r.inst.stop();
    StoredBatch b = storedBatch(r, 10);
    EXPECT_TRUE(b.has);
    EXPECT_EQ(b.pending, 11U);
}

TEST(SingleNodeRecovery, NewEpochNamesItsNode)
{
    PAXOS_ENGINE_INSTANCE_S inst{};
    PAXOS_NODE_INFO_S self{{3, 2, 1037}, 3};
    inst.stNodemapInfo.selfInfo = &self;
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 205, 205), 303U);
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 0, 0), 103U);
    EXPECT_EQ(paxosGenerateNewEpoch(&inst, 199, 1001), 1103U);
}

}  // namespace
