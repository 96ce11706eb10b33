// Request processors: the choice of processor, suspend and resume with
// queued work, the disk copy and its failures.
#include "server/storage/exec/req_processor.h"
#include "server/request/req_done.h"

#include <filesystem>

#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

TEST(ReqProcessorId, ResidueClassesAndModes)
{
    struct Case {
        u32 dbId;
        u32 reqType;
        u16 mode;
        u16 expected;
    } cases[] = {
        {0, VORN_REQ_WRITE, 0, 0},  {0, VORN_REQ_READ, 0, 3},   {4, VORN_REQ_WRITE, 1, 7},
        {5, VORN_REQ_READ, 1, 11},  {0, VORN_REQ_WRITE, 2, 12}, {(u32)-1, VORN_REQ_WRITE, 2, 12},  // 2^32-1 mod 3 = 0
        {(u32)-2, VORN_REQ_READ, 2, 17}, {1, VORN_REQ_WRITE, 3, 0xffff},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getReqprocessorId(c.dbId, c.reqType, c.mode), c.expected) << c.dbId << "/" << c.mode;
    }
}

class ReqProcessorTest : public RequestSystem {
protected:
    void queueWrite(s32 dbId, u64 version, const std::string &key, u32 number)
    {
        ARCHIVE_OBJ_S *archive = buildSet(dbId, {RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(1)}});
        u32 len = 0;
        void *msg = makeMsg(archive, number, &len);
        freeArchiveObj(archive);
        PaxosResolution res{1, 1, 1, 1};
        ASSERT_EQ(insertDBReqToQueue(static_cast<u32>(dbId), version, version, deserArchiveObj(msg, len), nullptr, msg,
                                     static_cast<s32>(len), VORN_REQ_WRITE, 3, &res),
                  0);
    }
    // Disk databases with the ids, the processors started and suspended,
    // then versions 1 to versions of each database queued in turn, numbered
    // from 1; the number of writes.
    u32 queueWhileSuspended(const std::vector<s32> &ids, u64 versions)
    {
        for (s32 id : ids) {
            store_->add(id, "d" + std::to_string(id), "disk_database");
        }
        startProcessors();
        EXPECT_EQ(hangAllDbProcessor(), 0);
        u32 n = 0;
        for (u64 v = 1; v <= versions; v++) {
            for (s32 id : ids) {
                queueWrite(id, v, "k" + std::to_string(v), ++n);
            }
        }
        return n;
    }
};

// Work queued while every processor is suspended all runs after resume,
// across databases of every residue class.
TEST_F(ReqProcessorTest, SuspendedProcessorsRunEverythingQueuedAfterResume)
{
    u32 n = queueWhileSuspended({1, 2, 3}, 40);
    EXPECT_EQ(Replies::get().size(), 0u);
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; }));
    for (s32 id = 1; id <= 3; id++) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), 40u);
    }
}

// A cache-mode write is answered at once and copied to disk by a mode 0
// processor; three failed disk copies in a row take the server to 2, 2,
// then 4 for a while, and queued work resumes when it leaves 4.
TEST_F(ReqProcessorTest, DiskCopyFailuresAndTheAbnormalPeriod)
{
    FakeDb *db = store_->add(1, "c1", "disk_database");
    db->supportCache = true;
    db->needDisk = true;
    setVornAbnormalWaitMs(300);
    startProcessors();
    queueWrite(1, 1, "a", 1);
    ASSERT_TRUE(waitUntil([&] { return db->realDisk.load() == 1 && db->realCache.load() == 1; }));
    s32 code = -9;
    ASSERT_TRUE(Replies::get().has(1, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(db->diskQueue.load(), 1u);
    // The disk copy of write 2 fails; the disk then lags behind the cache,
    // so the copies of writes 3 and 4 fail too (their versions do not follow
    // the disk's). The first two failures make the server ready (2), the
    // third abnormal (4). State 4 lasts only the abnormal wait, which a
    // loaded machine may let pass unseen, so the third is seen by the count
    // of abnormal periods.
    auto seen = [&] {
        return "count " + std::to_string(getVornDiskWriteFailCount()) + " state " +
               std::to_string(getVornServState()) + " periods " + std::to_string(getVornAbnormalEntryCount()) +
               " disk " + std::to_string(db->realDisk.load()) + " cache " + std::to_string(db->realCache.load()) +
               " q " + std::to_string(db->diskQueue.load());
    };
    u32 entries = getVornAbnormalEntryCount();
    store_->failNextDiskCommit = 1;
    for (u64 v = 2; v <= 4; v++) {
        setVornServState(3);
        queueWrite(1, v, "k" + std::to_string(v), (u32)v);
        ASSERT_TRUE(waitUntil([&] { return getVornDiskWriteFailCount() == v - 1; })) << v << ": " << seen();
        if (v < 4) {
            EXPECT_TRUE(waitUntil([&] { return getVornServState() == 2; })) << v << ": " << seen();
            EXPECT_EQ(getVornAbnormalEntryCount(), entries) << v << ": " << seen();
        } else {
            EXPECT_TRUE(waitUntil([&] { return getVornAbnormalEntryCount() == entries + 1; })) << seen();
        }
    }
    EXPECT_EQ(store_->failNextDiskCommit.load(), 0u) << "the injected failure was not the one met";
    // Work queued while abnormal waits, then runs when the state leaves 4.
    // Its disk copy fails as well, as the processors are woken at the end of
    // the period: that failure starts a period of its own, which ends too.
    queueWrite(1, 5, "k5", 5);
    ASSERT_TRUE(waitUntil([&] { return db->realCache.load() == 5; })) << seen();
    ASSERT_TRUE(waitUntil([&] { return getVornAbnormalEntryCount() == entries + 2; })) << seen();
    EXPECT_TRUE(waitUntil([] { return getVornServState() == 2; })) << seen();
    EXPECT_EQ(db->realDisk.load(), 1u) << seen();
}

// Two databases served by the same write processor (ids 3 and 6): while the
// commit of one is held, the other's write is still applied and answered.
std::atomic<bool> s_holdCommit{false};
std::atomic<bool> s_commitHeld{false};

void holdWhileAsked()
{
    for (int i = 0; i < 30000 && s_holdCommit; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

s32 commitHeldForDb3(ARCHIVE_OBJ_S *archive, DbProcReqContext *c)
{
    if (c->dbId == 3) {
        s_commitHeld = true;
        holdWhileAsked();
    }
    return opCommit(archive, c);
}

TEST_F(ReqProcessorTest, ADatabaseCommitDoesNotWaitForAnothersOnTheSameProcessor)
{
    store_->add(3, "d3", "disk_database");
    store_->add(6, "d6", "disk_database");
    ASSERT_EQ(getReqprocessorId(3, VORN_REQ_WRITE, 0), getReqprocessorId(6, VORN_REQ_WRITE, 0));
    std::vector<DbDiskOp> rows(std::begin(kOpRows), std::end(kOpRows));
    for (DbDiskOp &row : rows) {
        if (row.opCode == VORN_OP_TRANS_COMMIT) {
            row.exec = commitHeldForDb3;
        }
    }
    ASSERT_EQ(regDbDiskOps(rows.data(), static_cast<u32>(rows.size())), 0);
    s_holdCommit = true;
    s_commitHeld = false;
    startProcessors();
    queueWrite(3, 1, "a", 1);
    ASSERT_TRUE(waitUntil([] { return s_commitHeld.load(); }));
    queueWrite(6, 1, "b", 2);
    queueWrite(6, 2, "c", 3);
    bool otherDone = waitUntil([] { return Replies::get().size() == 2; }, 10);
    s32 code = -9;
    bool firstAnsweredWhileHeld = Replies::get().has(1, &code);
    s_holdCommit = false;
    EXPECT_TRUE(otherDone) << "database 6 waited for database 3's commit";
    EXPECT_FALSE(firstAnsweredWhileHeld);
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 3; }));
    for (u32 n = 1; n <= 3; n++) {
        ASSERT_TRUE(Replies::get().has(n, &code));
        EXPECT_EQ(code, 0) << n;
    }
    EXPECT_EQ(store_->db(3)->realDisk.load(), 1u);
    EXPECT_EQ(store_->db(6)->realDisk.load(), 2u);
    ASSERT_EQ(regDbDiskOps(kOpRows, sizeof(kOpRows) / sizeof(kOpRows[0])), 0);
}

// Every database's commit is held while s_holdCommit is set; the commits
// being held are counted.
std::atomic<u32> s_heldCommits{0};

s32 commitHeldForEveryDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *c)
{
    s_heldCommits++;
    holdWhileAsked();
    s_heldCommits--;
    return opCommit(archive, c);
}

// The operation rows with a commit of the test's own, for the test's length.
class CommitRows {
public:
    explicit CommitRows(s32 (*commit)(ARCHIVE_OBJ_S *, DbProcReqContext *))
        : rows_(std::begin(kOpRows), std::end(kOpRows))
    {
        for (DbDiskOp &row : rows_) {
            if (row.opCode == VORN_OP_TRANS_COMMIT) {
                row.exec = commit;
            }
        }
        EXPECT_EQ(regDbDiskOps(rows_.data(), static_cast<u32>(rows_.size())), 0);
    }
    ~CommitRows()
    {
        s_holdCommit = false;
        EXPECT_EQ(regDbDiskOps(kOpRows, sizeof(kOpRows) / sizeof(kOpRows[0])), 0);
    }

private:
    std::vector<DbDiskOp> rows_;
};

// Suspends database 3's processors while hold is set: whether the suspend
// returned within 100 ms; then clears hold and waits for the suspend.
bool suspendReturnedWhileHeld(std::atomic<bool> &hold)
{
    std::atomic<bool> suspended{false};
    std::thread hang([&] {
        EXPECT_EQ(hangDbProcessor(3), 0);
        suspended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool whileHeld = suspended.load();
    hold = false;
    hang.join();
    return whileHeld;
}

// A suspend returns only once the write being committed is done and
// answered, and no write of the processor starts until the resume; then
// what was queued meanwhile is written, in order.
TEST_F(ReqProcessorTest, ASuspendWaitsForTheWriteInProgressAndNoneStartsUntilResume)
{
    store_->add(3, "d3", "disk_database");
    CommitRows rows(commitHeldForDb3);
    s_holdCommit = true;
    s_commitHeld = false;
    startProcessors();
    queueWrite(3, 1, "a", 1);
    ASSERT_TRUE(waitUntil([] { return s_commitHeld.load(); }));
    queueWrite(3, 2, "b", 2);
    bool suspendedWhileHeld = suspendReturnedWhileHeld(s_holdCommit);
    EXPECT_FALSE(suspendedWhileHeld) << "the suspend did not wait for the write being committed";
    s32 code = -9;
    EXPECT_TRUE(Replies::get().has(1, &code));
    u64 applied = store_->db(3)->realDisk.load();
    queueWrite(3, 3, "c", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(store_->db(3)->realDisk.load(), applied) << "written while suspended";
    ASSERT_EQ(wakeupDbProcessor(3), 0);
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 3; }));
    EXPECT_EQ(store_->db(3)->realDisk.load(), 3u);
    EXPECT_EQ(store_->storedVersion(3), 3);
}

// Writes still queued when the processors stop (here they were suspended)
// are written after the next start, with nothing new arriving.
TEST_F(ReqProcessorTest, WritesLeftQueuedAtAStopAreWrittenAfterTheNextStart)
{
    u32 n = queueWhileSuspended({1, 2, 3}, 3);
    exitDBProcessorManager();
    EXPECT_EQ(Replies::get().size(), 0u);
    startProcessors();
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; }, 10)) << Replies::get().size();
    for (s32 id = 1; id <= 3; id++) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), 3u) << id;
    }
}

u32 threadsOfProcess()
{
    u32 n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        n++;
    }
    return n;
}

// Nine databases of one write processor, more than it has writers, every
// commit held: the stop waits for the writes being committed and for any
// package already taken out of a queue, and leaves no thread behind; what
// stayed queued is written after the next start. Every write is answered
// exactly once and each database is applied in its version order.
TEST_F(ReqProcessorTest, AStopWritesWhatWasTakenAndTheRestWaitsForTheNextStart)
{
    std::vector<s32> ids;
    for (s32 id = 3; id <= 27; id += 3) {
        ids.push_back(id);
        store_->add(id, "d" + std::to_string(id), "disk_database");
    }
    CommitRows rows(commitHeldForEveryDb);
    s_holdCommit = true;
    u32 threadsBefore = threadsOfProcess();
    startProcessors();
    u32 n = 0;
    for (s32 id : ids) {
        queueWrite(id, 1, "a", ++n);
    }
    ASSERT_TRUE(waitUntil([] { return s_heldCommits.load() >= 8; })) << s_heldCommits.load();
    for (s32 id : ids) {
        queueWrite(id, 2, "b", ++n);
    }
    // Time for the processor to take the next packages of databases that
    // wait for a writer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        exitDBProcessorManager();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool stoppedWhileHeld = stopped.load();
    s_holdCommit = false;
    stop.join();
    EXPECT_FALSE(stoppedWhileHeld) << "the stop did not wait for the writes being committed";
    EXPECT_TRUE(waitUntil([&] { return threadsOfProcess() == threadsBefore; }, 10))
        << threadsOfProcess() << " threads, " << threadsBefore << " before the start";
    startProcessors();
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; })) << Replies::get().size();
    EXPECT_EQ(Replies::get().answered.load(), n);
    s32 code = -9;
    for (u32 i = 1; i <= n; i++) {
        ASSERT_TRUE(Replies::get().has(i, &code));
        EXPECT_EQ(code, 0) << i;
    }
    for (s32 id : ids) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), 2u) << id;
        EXPECT_EQ(store_->storedVersion(id), 2) << id;
    }
}

// Many databases of one write processor, their writes queued while it is
// suspended: each is applied whole and in its version order.
TEST_F(ReqProcessorTest, ManyDatabasesOfOneProcessorEachApplyInVersionOrder)
{
    std::vector<s32> ids;
    for (s32 id = 3; id <= 36; id += 3) {
        ids.push_back(id);
    }
    u32 n = queueWhileSuspended(ids, 70);
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; }));
    s32 code = -9;
    for (u32 i = 1; i <= n; i++) {
        ASSERT_TRUE(Replies::get().has(i, &code));
        ASSERT_EQ(code, 0) << i;
    }
    for (s32 id : ids) {
        EXPECT_EQ(store_->db(id)->realDisk.load(), 70u) << id;
        EXPECT_EQ(store_->storedVersion(id), 70) << id;
    }
}

// More writes of one database than a writer runs before it ends: the rest
// are written too, with nothing new arriving to wake the processor.
TEST_F(ReqProcessorTest, WritesBeyondOneWritersBurstAreAllApplied)
{
    store_->add(1, "d1", "disk_database");
    startProcessors();
    ASSERT_EQ(hangAllDbProcessor(), 0);
    const u32 n = VORN_PACKAGE_MAX * 40 + 1;
    for (u32 v = 1; v <= n; v++) {
        queueWrite(1, v, "k" + std::to_string(v), v);
    }
    ASSERT_EQ(wakeupAllDbProcessor(), 0);
    ASSERT_TRUE(waitUntil([&] { return Replies::get().size() == n; }, 30)) << Replies::get().size();
    EXPECT_EQ(store_->db(1)->realDisk.load(), n);
}

// The answer of request 1 is held while s_holdAnswer is set.
std::atomic<bool> s_holdAnswer{false};
std::atomic<bool> s_answerHeld{false};

void holdAnswerOfFirst(u32 n)
{
    if (n != 1) {
        return;
    }
    s_answerHeld = true;
    for (int i = 0; i < 30000 && s_holdAnswer; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class AnswerHeldTest : public ReqProcessorTest {
protected:
    // Database 3, its processors started, and write 1 ("a") committed with
    // its answer held.
    void writeFirstAndHoldItsAnswer()
    {
        store_->add(3, "d3", "disk_database");
        s_holdAnswer = true;
        s_answerHeld = false;
        Replies::get().beforeAnswer = holdAnswerOfFirst;
        startProcessors();
        queueWrite(3, 1, "a", 1);
        ASSERT_TRUE(waitUntil([] { return s_answerHeld.load(); }));
    }
    void TearDown() override
    {
        s_holdAnswer = false;
        ReqProcessorTest::TearDown();
    }
    std::vector<u32> answerOrder()
    {
        std::lock_guard<std::mutex> g(Replies::get().mu);
        return Replies::get().order;
    }
};

// A database's next write is committed while the answers of the last one
// are still being given, and the answers keep the order of the writes.
TEST_F(AnswerHeldTest, TheNextWriteIsCommittedWhileTheLastIsAnswered)
{
    writeFirstAndHoldItsAnswer();
    queueWrite(3, 2, "b", 2);
    bool committed = waitUntil([&] { return store_->db(3)->realDisk.load() == 2; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t answeredWhileHeld = Replies::get().size();
    s_holdAnswer = false;
    EXPECT_TRUE(committed) << "the next write waited for the answers of the last";
    EXPECT_EQ(answeredWhileHeld, 0u) << "a later write was answered before an earlier one";
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 2; }));
    EXPECT_EQ(answerOrder(), (std::vector<u32>{1, 2}));
}

// A write that failed (here alone, on a key written before) is answered by
// its writer after every earlier answer, and the database's next write waits
// until it is answered.
TEST_F(AnswerHeldTest, AFailedWriteIsAnsweredInOrderBeforeTheNextIsWritten)
{
    writeFirstAndHoldItsAnswer();
    queueWrite(3, 2, "a", 2);
    bool committed = waitUntil([&] { return store_->db(3)->realDisk.load() == 2; }, 10);
    queueWrite(3, 3, "c", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    u64 appliedWhileHeld = store_->db(3)->realDisk.load();
    size_t answeredWhileHeld = Replies::get().size();
    s_holdAnswer = false;
    EXPECT_TRUE(committed);
    EXPECT_EQ(appliedWhileHeld, 2u) << "the next write ran before the failure was answered";
    EXPECT_EQ(answeredWhileHeld, 0u) << "a failure was answered before an earlier write";
    ASSERT_TRUE(waitUntil([] { return Replies::get().size() == 3; }));
    EXPECT_EQ(answerOrder(), (std::vector<u32>{1, 2, 3}));
    s32 code = -9;
    ASSERT_TRUE(Replies::get().has(2, &code));
    EXPECT_NE(code, 0);
    ASSERT_TRUE(Replies::get().has(3, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store_->db(3)->realDisk.load(), 3u);
}

// A suspend returns only once what was written is answered.
TEST_F(AnswerHeldTest, ASuspendWaitsForTheAnswersOfWhatWasWritten)
{
    writeFirstAndHoldItsAnswer();
    bool suspendedWhileHeld = suspendReturnedWhileHeld(s_holdAnswer);
    EXPECT_FALSE(suspendedWhileHeld) << "the suspend returned before the answers were given";
    s32 code = -9;
    EXPECT_TRUE(Replies::get().has(1, &code));
    ASSERT_EQ(wakeupDbProcessor(3), 0);
}

// A processor woken at the end of an abnormal period whose disk copy fails
// at once: the failure comes while the ending timer still runs.
std::atomic<bool> s_failOnWake{false};

void failDiskCopy()
{
    DbDiskReq req{};
    req.dbId = 1;
    req.reqType = VORN_REQ_WRITE;
    req.result = SQLITE_IOERR;
    handleDbRequestStep2Done(&req);
}

s32 failDiskCopyOnWake(ThreadProcessor *)
{
    if (s_failOnWake.exchange(false)) {
        failDiskCopy();
    }
    return 0;
}

// The server never stays abnormal with no timer left to end the period: a
// failure met as the processors are woken starts a new period, and the
// server is ready again after it.
TEST_F(ReqProcessorTest, AFailureAsTheAbnormalPeriodEndsStartsAnotherPeriod)
{
    ReqProcessor woken{};
    woken.base.handleData = failDiskCopyOnWake;
    struct Installed {
        explicit Installed(ReqProcessor *p) { g_vornReqProcessor[0] = p; }
        // Every timer has finished waking processors before this one goes.
        ~Installed()
        {
            closeVornAbnormalTimer();
            g_vornReqProcessor[0] = nullptr;
        }
    } installed(&woken);
    openVornAbnormalTimer();
    setVornAbnormalWaitMs(20);
    u32 entries = getVornAbnormalEntryCount();
    failDiskCopy();
    failDiskCopy();
    ASSERT_EQ(getVornServState(), 2);
    s_failOnWake = true;
    failDiskCopy();
    EXPECT_EQ(getVornAbnormalEntryCount(), entries + 1);
    ASSERT_TRUE(waitUntil([&] { return getVornAbnormalEntryCount() == entries + 2; }))
        << "state " << getVornServState();
    EXPECT_TRUE(waitUntil([] { return getVornServState() == 2; })) << "state " << getVornServState();
    EXPECT_EQ(getVornDiskWriteFailCount(), 4);
}

}  // namespace
}  // namespace reqtest
