#include "server/schema/import_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/core/serv_state.h"
#include "server/core/virtual_ops.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/import_test_support.h"

namespace {

// The steps of a task as the servers see them: each send is recorded and
// answered by the test.
class ImportTaskTest : public ::testing::Test {
protected:
    struct Sent {
        u16 node;
        u64 opcode;
        u32 timeout;
        u32 option = 0;  // of a fetch: the package's kind, or the removal of its copies
    };
    // The records' write that takes back the import's (no opcode of its own).
    static constexpr u64 kUndo = ~0ULL;
    void SetUp() override
    {
        import_test::TaskFakes env;
        env.workNodes = [this](std::vector<u16> *n) {
            *n = members_;
            return 0;
        };
        env.localNode = [] { return static_cast<u16>(0); };
        env.send = [this](u16 node, ARCHIVE_OBJ_S *archive, u64 opcode, u32 timeout, ImportTask *task) {
            Sent s {node, opcode, timeout};
            if (opcode == VORN_OP_FETCH_IMPORT_PKG) {
                char *path = nullptr, *name = nullptr;
                u16 from = 0;
                EXPECT_EQ(getDBInfoFromArch(archive, &path, &name, &s.option, &from), 0);
            }
            sent_.push_back(s);
            task_ = task;
            if (refuseSendTo_ == node) {
                return -1;
            }
            tickets_.push_back(newImportAckTicket(task, node));
            return 0;
        };
        env.writeLog = [this](ImportTask *task) {
            sent_.push_back({0, VORN_OP_SET, 0});
            task_ = task;
            tickets_.push_back(newImportAckTicket(task, 0));
            return 0;
        };
        env.stagedDbs = [](std::vector<std::string> *names) {
            *names = {"a", "b"};
            return 0;
        };
        env.undoLog = [this](ImportTask *task) {
            sent_.push_back({0, kUndo, 0});
            task_ = task;
            tickets_.push_back(newImportAckTicket(task, 0));
            return 0;
        };
        env.answerClient = [this](void *, s32 result, const char *busyDb) {
            answers_.push_back(result);
            busyDbs_.push_back(busyDb);
        };
        env.removeStage = [] {};
        import_test::installTaskFakes(&env);
        import_test::FileFakes files;
        files.existing = [this](const char *name, u64 *seq, std::string *type) {
            *seq = 0;
            *type = "disk_database";
            return std::find(existing_.begin(), existing_.end(), name) != existing_.end();
        };
        import_test::installFileFakes(&files);
    }
    void TearDown() override
    {
        clearRun();
        import_test::installFileFakes(nullptr);
        import_test::installTaskFakes(nullptr);
        releaseImportSlot();
    }
    ImportTask *start(u32 option)
    {
        EXPECT_TRUE(tryTakeImportSlot());
        ImportTask *t = initImportTask(&msg_, createDbInfoArch("/tmp/p.tgz", option == 0 ? "a" : "VORN_DB_DEFAULT_NAME",
                                                                 option, VORN_OP_IMPORT),
                                       option == 0 ? "a" : "VORN_DB_DEFAULT_NAME", option);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(beginImportAction(t), 0);
        return t;
    }
    // Answers the sends of the running step with the result (node by node).
    void answerAll(s32 result)
    {
        const size_t end = sent_.size();
        while (answered_ < end) {
            const Sent s = sent_[answered_++];
            importActionAck(task_, 0, static_cast<s16>(s.node), result);
            if (!answers_.empty()) {
                return;
            }
        }
    }
    // Forgets what an earlier case sent and answered, its unanswered
    // tickets with it; the working servers are 0 and 1 again.
    void clearRun()
    {
        for (ImportAckTicket *t : tickets_) {
            delete t;
        }
        tickets_.clear();
        sent_.clear();
        answered_ = 0;
        answers_.clear();
        busyDbs_.clear();
        members_ = {0, 1};
    }
    // Answers the next send the way the server's messaging does, through its
    // ticket (the i-th send that was not refused).
    void answerByTicket(size_t i, s32 msgResult, s32 result)
    {
        ASSERT_LT(i, tickets_.size());
        ASSERT_NE(tickets_[i], nullptr) << "each ticket is answered once";
        importTicketAck(tickets_[i], msgResult, result);
        tickets_[i] = nullptr;
    }
    std::vector<u64> opcodes() const
    {
        std::vector<u64> out;
        for (const Sent &s : sent_) {
            out.push_back(s.opcode);
        }
        return out;
    }

    int msg_ = 0;
    std::vector<Sent> sent_;
    size_t answered_ = 0;
    ImportTask *task_ = nullptr;
    std::vector<s32> answers_;
    std::vector<std::string> busyDbs_;  // with each answer, the database named busy
    int refuseSendTo_ = -1;
    std::vector<u16> members_ = {0, 1};  // the working servers
    std::vector<ImportAckTicket *> tickets_;  // one per send, in order
    std::vector<std::string> existing_ = {"a", "b"};  // the databases running before the import
};

// Lock, fetch on every server, the metadata write, every server stops the
// database before any restarts it, unlock; one answer at the end.
TEST_F(ImportTaskTest, ASingleDatabaseImportRunsItsStepsInOrder)
{
    start(0);
    for (int step = 0; step < 8 && answers_.empty(); step++) {
        answerAll(0);
    }
    EXPECT_EQ(opcodes(), (std::vector<u64> {VORN_OP_LOCK_IMPORT, VORN_OP_FETCH_IMPORT_PKG, VORN_OP_FETCH_IMPORT_PKG,
                                             VORN_OP_SET, VORN_OP_STOP_INSTANCE, VORN_OP_STOP_INSTANCE,
                                             VORN_OP_RESTART_INSTANCE, VORN_OP_RESTART_INSTANCE,
                                             VORN_OP_UNLOCK_IMPORT}));
    EXPECT_EQ(answers_, (std::vector<s32> {0}));
    EXPECT_TRUE(tryTakeImportSlot()) << "the slot is free again";
}

TEST_F(ImportTaskTest, AnAllDatabasesImportRestartsEveryImportedDatabase)
{
    start(1);
    for (int step = 0; step < 8 && answers_.empty(); step++) {
        answerAll(0);
    }
    std::vector<u64> ops = opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), VORN_OP_STOP_INSTANCE), 4);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), VORN_OP_RESTART_INSTANCE), 4);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), VORN_OP_WRITE_DIRTY_FLAG), 2);
    EXPECT_EQ(ops.back(), static_cast<u64>(VORN_OP_UNLOCK_IMPORT));
    EXPECT_EQ(answers_, (std::vector<s32> {0}));
}

// The virtual layer reads its registry again once every server restarted
// the imported databases, before the client's answer: the imported virtual
// databases are served at once. A failed restart asks nothing of it.
TEST_F(ImportTaskTest, TheVirtualDatabasesAreReadAgainOnceTheImportedDatabasesRestarted)
{
    static int s_reloads = 0;
    VornVirtualOps ops;
    ops.reloadAfterImport = [] {
        ++s_reloads;
        return 0;
    };
    (void)registerVornVirtualOps(ops);
    for (s32 restartResult : {0, -1}) {
        sent_.clear();
        answered_ = 0;
        answers_.clear();
        s_reloads = 0;
        start(1);
        for (int step = 0; step < 8 && answers_.empty(); step++) {
            const bool restart = !sent_.empty() && sent_.back().opcode == VORN_OP_RESTART_INSTANCE;
            if (restart) {
                EXPECT_EQ(s_reloads, 0) << "read again only once every server restarted";
            }
            answerAll(restart ? restartResult : 0);
        }
        EXPECT_EQ(s_reloads, restartResult == 0 ? 1 : 0) << restartResult;
        EXPECT_EQ(answers_.size(), 1u);
    }
    (void)registerVornVirtualOps(VornVirtualOps {});
}

// A database the package brings new runs on no server yet: it is not stopped
// (a server would refuse to stop what it does not have), only started.
TEST_F(ImportTaskTest, ADatabaseNewToTheClusterIsOnlyStarted)
{
    struct Case {
        u32 option;
        std::vector<std::string> existing;
        long stops, restarts;
    } cases[] = {
        {0, {}, 0, 2},
        {1, {"a"}, 2, 4},
        {1, {}, 0, 4},
    };
    for (const Case &c : cases) {
        sent_.clear();
        answered_ = 0;
        answers_.clear();
        existing_ = c.existing;
        start(c.option);
        for (int step = 0; step < 8 && answers_.empty(); step++) {
            answerAll(0);
        }
        std::vector<u64> ops = opcodes();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), VORN_OP_STOP_INSTANCE), c.stops) << c.option;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), VORN_OP_RESTART_INSTANCE), c.restarts) << c.option;
        EXPECT_EQ(answers_, (std::vector<s32> {0})) << c.option;
    }
}

// A server's failed fetch ends the task with its result, but the monitor's
// import lock is released first; nothing is written.
TEST_F(ImportTaskTest, AFailureReleasesTheImportLockBeforeTheAnswer)
{
    start(0);
    answerAll(0);  // the lock
    ASSERT_EQ(sent_.size(), 3u);
    answered_ = 3;
    importActionAck(task_, 0, 0, 0);
    importActionAck(task_, 0, 1, -1);
    answerAll(0);  // the copies of the server whose fetch went well are removed
    EXPECT_EQ(opcodes().back(), static_cast<u64>(VORN_OP_UNLOCK_IMPORT));
    EXPECT_TRUE(answers_.empty()) << "answered only once the lock is released";
    answerAll(0);
    EXPECT_EQ(answers_, (std::vector<s32> {-1}));
    std::vector<u64> ops = opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<u64>(VORN_OP_SET)), 0);
}

// A task that fails once servers copied the package takes back what its
// steps did, as long as no server may serve the copies: the records are
// written back, the databases stopped start again from their own files, and
// every server removes its copies; then the lock is released and the client
// told the first failure, a server that did not answer in time as busy.
// Once the restart was sent, or when the records may name the copies,
// nothing is taken back, and the client is told that the import is left
// for the cluster to settle rather than a code of its own failure.
TEST_F(ImportTaskTest, AFailedImportTakesBackItsRecordsAndCopiesBeforeAnyServerServesThem)
{
    constexpr u64 F = VORN_OP_FETCH_IMPORT_PKG, S = VORN_OP_SET, STOP = VORN_OP_STOP_INSTANCE,
                  START = VORN_OP_START_INSTANCE, RE = VORN_OP_RESTART_INSTANCE, LOCK = VORN_OP_LOCK_IMPORT,
                  UNLOCK = VORN_OP_UNLOCK_IMPORT, DIRTY = VORN_OP_WRITE_DIRTY_FLAG;
    struct Failure {
        u64 opcode;
        u16 node;
        s32 result;  // the server's answer, or with unanswered the messaging result
        bool unanswered = false;
    };
    struct Case {
        const char *what;
        u32 option;
        std::vector<Failure> failures;
        std::vector<u64> sent;
        s32 answer;
        int clean;  // removal requests among the fetches
    } cases[] = {
        {"nothing fails", 0, {}, {LOCK, F, F, S, STOP, STOP, RE, RE, UNLOCK}, 0, 0},
        {"a fetch fails", 0, {{F, 1, -1}}, {LOCK, F, F, F, F, UNLOCK}, -1, 2},
        {"the records' write is refused", 0, {{S, 0, 20}}, {LOCK, F, F, S, F, F, UNLOCK}, 20, 2},
        {"the records' write is not answered: they may name the copies", 0, {{S, 0, 1}}, {LOCK, F, F, S, UNLOCK},
         VORN_ERR_IN_PROCESS, 0},
        {"a fetch is not answered in time (its node restarts)", 0, {{F, 1, 1, true}},
         {LOCK, F, F, F, F, UNLOCK}, VORN_ERR_DB_BUSY, 2},
        {"a stop is not answered in time", 0, {{STOP, 1, 1, true}},
         {LOCK, F, F, S, STOP, STOP, kUndo, START, START, F, F, UNLOCK}, VORN_ERR_DB_BUSY, 2},
        {"a stop fails", 0, {{STOP, 1, -1}}, {LOCK, F, F, S, STOP, STOP, kUndo, START, START, F, F, UNLOCK}, -1, 2},
        {"a stop fails and the records cannot be written back", 0, {{STOP, 1, -1}, {kUndo, 0, -1}},
         {LOCK, F, F, S, STOP, STOP, kUndo, UNLOCK}, VORN_ERR_IN_PROCESS, 0},
        {"a restart fails", 0, {{RE, 1, -1}}, {LOCK, F, F, S, STOP, STOP, RE, RE, UNLOCK}, VORN_ERR_IN_PROCESS, 0},
        {"a restart is not answered in time", 0, {{RE, 1, 1, true}}, {LOCK, F, F, S, STOP, STOP, RE, RE, UNLOCK},
         VORN_ERR_IN_PROCESS, 0},
        {"all databases: the master's stop fails, no other copy is stopped", 1, {{STOP, 0, -1}},
         {LOCK, F, F, S, STOP, kUndo, START, START, F, F, UNLOCK}, -1, 2},
        {"all databases: the dirty flag fails", 1, {{DIRTY, 1, -1}},
         {LOCK, F, F, S, STOP, STOP, RE, RE, RE, RE, DIRTY, DIRTY, UNLOCK}, VORN_ERR_IN_PROCESS, 0},
    };
    for (const Case &c : cases) {
        sent_.clear();
        answered_ = 0;
        answers_.clear();
        existing_ = {"a"};
        start(c.option);
        std::vector<Failure> failures = c.failures;
        while (answers_.empty() && answered_ < sent_.size()) {
            const Sent s = sent_[answered_++];
            s32 result = 0;
            bool unanswered = false;
            for (auto f = failures.begin(); f != failures.end(); ++f) {
                if (f->opcode == s.opcode && (f->node == s.node || s.opcode == S || s.opcode == kUndo)) {
                    result = f->result;
                    unanswered = f->unanswered;
                    failures.erase(f);
                    break;
                }
            }
            bool self = s.opcode == S || s.opcode == kUndo;
            unanswered = unanswered || (self && result == 1);
            importActionAck(task_, unanswered ? result : 0, self || unanswered ? -1 : static_cast<s16>(s.node),
                            unanswered ? 0 : result);
        }
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        EXPECT_EQ(answers_, (std::vector<s32> {c.answer})) << c.what;
        int clean = 0;
        for (const Sent &s : sent_) {
            clean += s.opcode == F && s.option == VORN_IMPORT_CLEAN;
        }
        EXPECT_EQ(clean, c.clean) << c.what;
        EXPECT_TRUE(tryTakeImportSlot()) << c.what;
        releaseImportSlot();
    }
}

// The records' write not answered in time (the metadata database's
// consensus held up) fails the import only: the master serves on, the copies
// the records may name are kept and the client is told so (87).
TEST_F(ImportTaskTest, AWriteTimeOutFailsTheImportAndTheMasterServesOn)
{
    const u16 stateBefore = getVornServState();
    setVornServState(VORN_NORMAL_STATE);
    start(0);
    answerAll(0);
    answerAll(0);
    ASSERT_EQ(opcodes().back(), static_cast<u64>(VORN_OP_SET));
    answered_ = sent_.size();
    importActionAck(task_, 1, -1, 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE) << "the server keeps its state";
    EXPECT_EQ(opcodes().back(), static_cast<u64>(VORN_OP_UNLOCK_IMPORT));
    answerAll(0);
    EXPECT_EQ(answers_, (std::vector<s32> {VORN_ERR_IN_PROCESS}));
    setVornServState(stateBefore);
}

// The master's copies stop first and the other servers' only once it has
// answered: a member's copy stopped beside the master's writes in flight
// would leave them undecided. A master that cannot stop a database (its
// writes in flight not answered in time: busy) fails the import before any
// other copy stopped, what stopped starts again, and the client is told
// which database was busy; a stop that was not answered names none.
TEST_F(ImportTaskTest, TheMastersCopiesStopBeforeAnyOtherServers)
{
    constexpr u64 STOP = VORN_OP_STOP_INSTANCE, START = VORN_OP_START_INSTANCE;
    struct Case {
        const char *what;
        s32 msgResult, result;              // the master's answer for database b
        std::vector<u16> stoppedElsewhere;  // after the master's answers
        u64 next;                           // what follows the other servers' stops
        s32 answer;
        std::string busyDb;
    } cases[] = {
        {"the master stops both", 0, 0, {1, 2, 1, 2}, VORN_OP_RESTART_INSTANCE, 0, ""},
        {"b is busy on the master", 0, VORN_ERR_DB_BUSY, {}, START, VORN_ERR_DB_BUSY, "b"},
        {"the master's stop of b is not answered", RPM_ACK_TIMEOUT, 0, {}, START, VORN_ERR_DB_BUSY, ""},
    };
    for (const Case &c : cases) {
        clearRun();
        members_ = {0, 1, 2};
        existing_ = {"a", "b"};
        start(1);
        while (answers_.empty() && (sent_.empty() || sent_.back().opcode != STOP)) {
            answerAll(0);
        }
        std::vector<u16> stopped;
        for (const Sent &sent : sent_) {
            if (sent.opcode == STOP) {
                stopped.push_back(sent.node);
            }
        }
        EXPECT_EQ(stopped, (std::vector<u16> {0, 0})) << c.what << ": only the master's copies stop first";
        // The master answers through the tickets of its sends, a then b.
        const size_t first = sent_.size() - 2;
        answered_ = sent_.size();
        answerByTicket(first, 0, 0);
        answerByTicket(first + 1, c.msgResult, c.result);
        std::vector<u16> elsewhere;
        for (size_t i = answered_; i < sent_.size() && sent_[i].opcode == STOP; i++) {
            elsewhere.push_back(sent_[i].node);
        }
        EXPECT_EQ(elsewhere, c.stoppedElsewhere) << c.what;
        answerAll(0);
        ASSERT_FALSE(sent_.empty());
        EXPECT_EQ(sent_.back().opcode, c.next) << c.what;
        for (int step = 0; step < 8 && answers_.empty(); step++) {
            answerAll(0);
        }
        EXPECT_EQ(answers_, (std::vector<s32> {c.answer})) << c.what;
        EXPECT_EQ(busyDbs_, (std::vector<std::string> {c.busyDb})) << c.what;
    }
}

// A server that cannot be sent a step (its node gone) fails the import as
// one that did not answer: everything is taken back and the client is told
// to try again later, not that a database file reported an error.
TEST_F(ImportTaskTest, AServerThatCannotBeReachedIsAnsweredAsBusyOnceTakenBack)
{
    refuseSendTo_ = 1;
    start(0);
    // Every step sent is answered ok; a send to node 1 was refused and
    // counted at once, so it is not answered.
    while (answers_.empty() && answered_ < sent_.size()) {
        const Sent s = sent_[answered_++];
        if (s.node != 1) {
            importActionAck(task_, 0, static_cast<s16>(s.node), 0);
        }
    }
    EXPECT_EQ(opcodes(), (std::vector<u64> {VORN_OP_LOCK_IMPORT, VORN_OP_FETCH_IMPORT_PKG, VORN_OP_FETCH_IMPORT_PKG,
                                            VORN_OP_FETCH_IMPORT_PKG, VORN_OP_FETCH_IMPORT_PKG,
                                            VORN_OP_UNLOCK_IMPORT}));
    EXPECT_EQ(answers_, (std::vector<s32> {VORN_ERR_DB_BUSY}));
    std::vector<u64> ops = opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<u64>(VORN_OP_SET)), 0);
}

// The working servers change while servers fetch: a slave lost is not
// waited for (its step's time-out is an hour for a package the master cannot
// see), and a server taken in holds no copy. Either way the import fails
// before any record names a copy: every server that may hold one removes
// it, the lock goes and the client is told busy with nothing changed. The
// lost server's fetch answer, when it comes after its restart, resumes
// nothing.
TEST_F(ImportTaskTest, AChangeOfWorkingServersDuringTheFetchFailsTheImportAndALateAnswerIsIgnored)
{
    constexpr u64 F = VORN_OP_FETCH_IMPORT_PKG, LOCK = VORN_OP_LOCK_IMPORT, UNLOCK = VORN_OP_UNLOCK_IMPORT;
    struct Case {
        const char *what;
        std::vector<u16> after;  // the working servers once the fetches were sent
        bool masterAnswersFirst;
        std::vector<u64> sent;
    } cases[] = {
        {"the slave is lost after the master fetched", {0}, true, {LOCK, F, F, F, UNLOCK}},
        {"the slave is lost before the master fetched", {0}, false, {LOCK, F, F, F, UNLOCK}},
        {"the slave is lost and a standby taken in", {0, 2}, true, {LOCK, F, F, F, F, UNLOCK}},
        {"a server is taken in beside both", {0, 1, 2}, true, {LOCK, F, F, F, F, F, UNLOCK}},
    };
    for (const Case &c : cases) {
        clearRun();
        start(0);
        answerByTicket(0, 0, 0);  // the lock
        ASSERT_EQ(opcodes(), (std::vector<u64> {LOCK, F, F})) << c.what;
        if (c.masterAnswersFirst) {
            answerByTicket(1, 0, 0);
        }
        members_ = c.after;
        EXPECT_TRUE(checkImportMembers()) << c.what;
        if (!c.masterAnswersFirst) {
            EXPECT_EQ(sent_.size(), 3u) << c.what << ": the master's own fetch is still waited for";
            answerByTicket(1, 0, 0);
        }
        bool slaveKept = std::find(c.after.begin(), c.after.end(), 1) != c.after.end();
        if (slaveKept) {
            EXPECT_EQ(sent_.size(), 3u) << c.what << ": a server still working is waited for";
            answerByTicket(2, 0, 0);
        }
        // Every working server removes what it may hold, then the lock goes.
        for (size_t i = 3; answers_.empty() && i < tickets_.size(); i++) {
            answerByTicket(i, 0, 0);
        }
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        for (size_t i = 3; i + 1 < sent_.size(); i++) {
            EXPECT_EQ(sent_[i].option, VORN_IMPORT_CLEAN) << c.what;
        }
        EXPECT_EQ(answers_, (std::vector<s32> {VORN_ERR_DB_BUSY})) << c.what;
        if (!slaveKept) {
            // The lost slave's fetch answered after its restart: nothing more
            // is sent and nothing answered again.
            answerByTicket(2, 0, 0);
            EXPECT_EQ(opcodes(), c.sent) << c.what;
            EXPECT_EQ(answers_.size(), 1u) << c.what;
        }
        EXPECT_FALSE(checkImportMembers()) << c.what << ": no task runs";
        EXPECT_TRUE(tryTakeImportSlot()) << c.what;
        releaseImportSlot();
    }
}

// An answer of an earlier step of the running task (a server's stop that
// was not waited for) does not count for the step that runs.
TEST_F(ImportTaskTest, AnAnswerOfAnEarlierStepDoesNotCountForTheRunningOne)
{
    start(0);
    answerByTicket(0, 0, 0);  // the lock
    answerByTicket(1, 0, 0);
    members_ = {0};
    EXPECT_TRUE(checkImportMembers());
    ASSERT_EQ(sent_.back().option, VORN_IMPORT_CLEAN) << "the removal of the copies runs";
    const size_t cleanTickets = tickets_.size();
    answerByTicket(2, 0, 0);  // the lost slave's fetch
    EXPECT_EQ(tickets_.size(), cleanTickets) << "the removal still waits for its own answer";
    EXPECT_TRUE(answers_.empty());
    answerByTicket(cleanTickets - 1, 0, 0);
    answerByTicket(tickets_.size() - 1, 0, 0);  // the unlock
    EXPECT_EQ(answers_, (std::vector<s32> {VORN_ERR_DB_BUSY}));
}

// The servers change while the records are written and the write goes
// through: the records are written back before the copies they named go,
// and the client is told busy with the database as before. Once the
// restart was sent nothing is taken back and the client is told so.
TEST_F(ImportTaskTest, AChangeOfWorkingServersAfterTheRecordsTakesThemBackUnlessServersMayServeTheCopies)
{
    constexpr u64 F = VORN_OP_FETCH_IMPORT_PKG, S = VORN_OP_SET, STOP = VORN_OP_STOP_INSTANCE,
                  START = VORN_OP_START_INSTANCE, RE = VORN_OP_RESTART_INSTANCE, LOCK = VORN_OP_LOCK_IMPORT,
                  UNLOCK = VORN_OP_UNLOCK_IMPORT;
    struct Case {
        u64 during;
        std::vector<u64> sent;
        s32 answer;
    } cases[] = {
        {S, {LOCK, F, F, S, kUndo, F, F, F, UNLOCK}, VORN_ERR_DB_BUSY},
        {STOP, {LOCK, F, F, S, STOP, kUndo, START, START, START, F, F, F, UNLOCK}, VORN_ERR_DB_BUSY},
        {RE, {LOCK, F, F, S, STOP, STOP, RE, RE, UNLOCK}, VORN_ERR_IN_PROCESS},
    };
    for (const Case &c : cases) {
        clearRun();
        existing_ = {"a"};
        start(0);
        bool changed = false;
        for (size_t i = 0; answers_.empty() && i < tickets_.size(); i++) {
            if (!changed && sent_[i].opcode == c.during) {
                members_ = {0, 1, 2};
                changed = true;
            }
            answerByTicket(i, 0, 0);
        }
        EXPECT_EQ(opcodes(), c.sent) << c.during;
        EXPECT_EQ(answers_, (std::vector<s32> {c.answer})) << c.during;
    }
}

// The import's answer carries the busy database as an item beside its
// result: a reader of the result alone reads it as before, and an answer
// without the item reads as naming none.
TEST(ImportAnswer, TheBusyDatabaseIsAnOptionalItemBesideTheResult)
{
    for (const char *busy : {"cfg7", ""}) {
        ARCHIVE_OBJ_S *out = createAckArchive(VORN_ERR_DB_BUSY, VORN_OP_IMPORT);
        ASSERT_NE(out, nullptr);
        if (busy[0] != '\0') {
            ASSERT_EQ(OArchiveBusyDb(out, busy), 0);
        }
        u32 len = 0;
        ASSERT_EQ(getArchiveObjLen(out, &len), 0);
        std::vector<u8> wire(len);
        ASSERT_EQ(serArchiveObj(out, wire.data(), len), 0);
        freeArchiveObj(out);
        ARCHIVE_OBJ_S *in = deserArchiveObj(wire.data(), len);
        ASSERT_NE(in, nullptr);
        u64 opcode = 0;
        s32 code = 0;
        char *name = nullptr;
        EXPECT_EQ(IArchiveStartObjOper(in, &opcode), 0);
        EXPECT_EQ(IArchiveAck(in, &code), 0);
        EXPECT_EQ(code, VORN_ERR_DB_BUSY);
        EXPECT_EQ(IArchiveBusyDb(in, &name), 0);
        EXPECT_STREQ(name, busy);
        freeArchiveObj(in);
    }
}

TEST_F(ImportTaskTest, OneTaskAtATimeAndTheFetchTimeOutGrowsWithThePackage)
{
    EXPECT_TRUE(tryTakeImportSlot());
    EXPECT_FALSE(tryTakeImportSlot());
    releaseImportSlot();
    EXPECT_EQ(importFetchTimeout(1 << 20), VORN_IMPORT_ACK_TIMEOUT);
    EXPECT_EQ(importFetchTimeout(1ULL << 30), VORN_IMPORT_ACK_TIMEOUT + 128);
    EXPECT_GT(importFetchTimeout(0), importFetchTimeout(1ULL << 30)) << "an unseen package gets the most";
    EXPECT_EQ(initImportTask(nullptr, nullptr, "a", 2), nullptr);
}

}  // namespace
