/*
 * Drives the creation, deletion, recovery, open and close of virtual databases step by step
 * against a fake server. A test puts a record in the registry and posts an event; the write its
 * action sends waits in FakeServer::pending until answer() gives it a result code and runs the
 * events that result queued, which sends the next write. FakeServer::sent keeps the history of
 * writes and FakeServer::answers what the client was told. The registry, the instance table and
 * the fake are shared global state, so the fixture builds them before a test and clears them after
 * it.
 */
#include "server/virtual/vir_db_oper.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/clock.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_fake_server.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_state_machine.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

// Row writes go to the first id and table writes to the second, so a request's dbId tells which
// kind of step sent it.
constexpr s32 kMetaId = 1;
constexpr s32 kRealId = 3;

// The helpers are static because they work on the global registry and fake, not on members of the
// fixture.
class VirDbOperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the instances must be known before a real database can be assigned by
        // type, and the fake must be in place before an event can send anything.
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        addInstance(kMetaId, VORN_VIR_METADB_TYPE, VORN_VIR_METADB_NAME, 0);
        addInstance(kRealId, kType, "realdb_vir_real_database_0", 2);
        resetRegistry();
        FakeServer::install();
        // The tests run the queued events themselves, through post() and answer(), so the state
        // between two steps can be checked without a race.
        ASSERT_EQ(0, initVirDbOperQueuesOnly());
    }
    void TearDown() override
    {
        // Requests still waiting hold a context each; these are freed first, while the module and
        // the fake are still there.
        dropPending();
        exitVirDbOperHandleModule();
        FakeServer::uninstall();
        resetRegistry();
        freeDbInstance();
    }
    // The record a create check makes, and its first event.
    static s32 startCreate(const char *name)
    {
        // Zeroed on creation, so the copies below, one byte short of each buffer, leave the
        // strings terminated.
        auto *rec = new VirDbInfo {};
        // On an empty registry this gives -100, and a second record gets -101: ids go down from
        // the lowest one known.
        assignVirDbIdByType(&rec->virDbId);
        strncpy(rec->virDbName, name, sizeof(rec->virDbName) - 1);
        strncpy(rec->dbType, kType, sizeof(rec->dbType) - 1);
        // Fills both the id and the name of the real database; with one instance of kType set up,
        // that is kRealId.
        EXPECT_EQ(0, assignRealDbInfoByType(kType, &rec->realDbId, rec->realDbName));
        writeLockVirDbInfoList();
        addVirDbInfoToList(rec);
        unLockVirDbInfoList();
        s32 id = rec->virDbId;
        // On return the row's insert is waiting in the fake and the state is still INIT; nothing
        // moves until the test answers it.
        post(id, VIR_EVT_INSERT_META, FakeServer::clientMsg());
        return id;
    }
    static void dropPending()
    {
        // An unanswered request never reaches its acknowledgement handler, which would have taken
        // the context over, so the context is freed here.
        FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
    }
    static void post(s32 id, u16 event, void *msg)
    {
        // The context takes the message with it. A null message stands for an event no client
        // asked for, as in recovery.
        VirDbOperContext *ctx = createVirDbOperContext(msg, 8, id, event);
        ASSERT_EQ(0, addVirDbOperEvent(id, event, ctx));
        runQueuedVirDbEvents();
    }
    static void answer(s32 code, bool noAnswer = false)
    {
        // With noAnswer the reply is lost and the code does not count. Otherwise the
        // acknowledgement handler only queues an event, so the queue has to be run before the next
        // write shows up in pending.
        FakeServer::answer(code, noAnswer);
        runQueuedVirDbEvents();
    }
    static s32 state(s32 id)
    {
        // The result is -1 once the record is gone from the registry, which is how the tests see a
        // removal; 99 is only a filler that a successful lookup overwrites.
        u32 s = 99;
        return getStatObjState(id, &s) == 0 ? (s32)s : -1;
    }
    // The rows of the metadata database (key and status), as every copy
    // applied the writes sent so far.
    static std::map<std::string, s64> metaRows()
    {
        std::map<std::string, s64> rows;
        // Replays the requests in the order sent, whatever their answers were, so the result holds
        // only in tests that let the writes succeed.
        for (const SentRequest &r : FakeServer::sent) {
            for (const SentOp &op : r.ops) {
                // Table creations and drops go to the real database and do not touch the rows.
                if (r.dbId != kMetaId) {
                    continue;
                }
                // One request can update one row and delete another, so the operations are applied
                // one by one. Of an insert's six columns only the status matters here.
                if (op.opcode == VORN_OP_DELETE) {
                    rows.erase(op.key);
                } else if (op.column == "status") {
                    rows[op.key] = op.number;
                }
            }
        }
        return rows;
    }
    static void created(s32 id)
    {
        // Jumps straight to CREATED without the three writes. The insert sent by startCreate()
        // stays in pending unless the test drops it.
        writeLockVirDbInfoList();
        updateVirDbStatus(id, VORN_VIR_DB_STATUS_CREATED);
        unLockVirDbInfoList();
    }
};

TEST_F(VirDbOperTest, ACreateSendsTheRowTheTablesAndTheStatusThenAnswersOk)
{
    s32 id = startCreate("v1");
    EXPECT_EQ(-100, id);
    ASSERT_EQ(1u, FakeServer::pending.size());
    // A copy, not a reference: answer() takes the request off the queue and the next step's
    // request takes its place.
    const SentRequest insert = FakeServer::pending.front();
    EXPECT_EQ(VORN_OP_SET, insert.opcode);
    EXPECT_EQ(kMetaId, insert.dbId);
    // One operation per column, all under the id as key, so the row is written by a single
    // request.
    ASSERT_EQ(6u, insert.ops.size());
    const char *columns[] = {"dbName", "status", "realDbId", "realDbName", "dbType", "sn"};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(VORN_OP_INSERT, insert.ops[i].opcode);
        EXPECT_EQ("vir_db_record", insert.ops[i].table);
        EXPECT_EQ("-100", insert.ops[i].key);
        EXPECT_EQ(columns[i], insert.ops[i].column);
    }
    answer(VORN_OK);
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATING, state(id));
    ASSERT_EQ(1u, FakeServer::pending.size());
    const SentRequest tables = FakeServer::pending.front();
    EXPECT_EQ(kRealId, tables.dbId);
    ASSERT_EQ(1u, tables.ops.size());
    EXPECT_EQ(VORN_OP_CREATE_TABLE, tables.ops[0].opcode);
    // The table name is built from the schema name and the id without its sign: -100 gives
    // vir_item_100_0.
    EXPECT_EQ("vir_item_100_0", tables.ops[0].table);
    EXPECT_EQ("vir_item", tables.ops[0].schema);
    // Tables already there (a crash between creation and status) count.
    answer(VORN_ERR_KEY_EXIST);
    ASSERT_EQ(1u, FakeServer::pending.size());
    const SentRequest status = FakeServer::pending.front();
    EXPECT_EQ(kMetaId, status.dbId);
    ASSERT_EQ(1u, status.ops.size());
    EXPECT_EQ(VORN_OP_UPDATE, status.ops[0].opcode);
    EXPECT_EQ("status", status.ops[0].column);
    // The client must not hear of success while the row still says CREATING, since a restart at
    // that point would find a database not yet finished.
    EXPECT_TRUE(FakeServer::answers.empty()) << "answered before the status was written";
    answer(VORN_OK);
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATED, state(id));
    ASSERT_EQ(1u, FakeServer::answers.size());
    EXPECT_EQ("ok", FakeServer::answers[0].kind);
    // One write each for row, tables and status, so no step was sent twice.
    EXPECT_EQ(3u, FakeServer::sent.size());
    // Each step goes under its own serial id.
    EXPECT_NE(FakeServer::sent[0].seriId, FakeServer::sent[1].seriId);
    EXPECT_NE(FakeServer::sent[1].seriId, FakeServer::sent[2].seriId);
}

// A lost reply does not tell whether the write was applied. The step is therefore repeated whole,
// with its six operations, and the state waits for a real answer.
TEST_F(VirDbOperTest, ALostAnswerSendsTheSameStepAgainUnderTheSameSerialId)
{
    s32 id = startCreate("v1");
    answer(0, true);
    ASSERT_EQ(2u, FakeServer::sent.size());
    EXPECT_EQ(FakeServer::sent[0].seriId, FakeServer::sent[1].seriId);
    EXPECT_EQ(6u, FakeServer::sent[1].ops.size());
    EXPECT_EQ(VORN_VIR_DB_STATUS_INIT, state(id));
    // For a repeated insert, a key that exists means the row is there, so it counts as success and
    // the state moves from INIT to CREATING.
    answer(VORN_ERR_KEY_EXIST);  // the first copy had been applied
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATING, state(id));
}

// The client gets -1 and not the server's own code. As no row was written, the record leaves the
// registry and no further step is sent.
TEST_F(VirDbOperTest, ARefusedInsertAnswersMinusOneAndTheRecordGoes)
{
    s32 id = startCreate("v1");
    answer(VORN_ERR_REQ_REFUSED);
    ASSERT_EQ(1u, FakeServer::answers.size());
    EXPECT_EQ("error", FakeServer::answers[0].kind);
    EXPECT_EQ(-1, FakeServer::answers[0].code);
    EXPECT_EQ(-1, state(id)) << "the record was not removed";
    EXPECT_TRUE(FakeServer::pending.empty());
}

TEST_F(VirDbOperTest, AFailedStatusWriteAnswersMinusOneAndLeavesItCreatingUntilRecovery)
{
    s32 id = startCreate("v1");
    answer(VORN_OK);
    answer(VORN_OK);
    // The third answer is that of the status write. Row and tables exist by now, so the record is
    // kept for recovery and not removed.
    answer(VORN_ERR_DB_BUSY);
    ASSERT_EQ(1u, FakeServer::answers.size());
    EXPECT_EQ(-1, FakeServer::answers[0].code);
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATING, state(id));
    // Recovery creates the tables again and writes the status, answering
    // no one.
    post(id, VIR_EVT_RECOVER, nullptr);
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(VORN_OP_CREATE_TABLE, FakeServer::pending.front().ops[0].opcode);
    answer(VORN_ERR_KEY_EXIST);
    answer(VORN_OK);
    EXPECT_EQ(VORN_VIR_DB_STATUS_CREATED, state(id));
    // Still the one answer from the failed attempt: recovery has no client message to reply to.
    EXPECT_EQ(1u, FakeServer::answers.size());
}

TEST_F(VirDbOperTest, ADeleteWritesTheStatusDropsTheTablesAndTheRowThenForgetsIt)
{
    // Three answers finish a creation: row, tables, status.
    s32 id = startCreate("v1");
    answer(VORN_OK);
    answer(VORN_OK);
    answer(VORN_OK);
    // A database of a lower id keeps that id from being given again.
    startCreate("v2");
    answer(VORN_OK);
    answer(VORN_OK);
    answer(VORN_OK);
    // Forgets the two creations, so the counts below cover the deletion alone.
    FakeServer::sent.clear();
    FakeServer::answers.clear();
    // Stands in for the delete check, which marks the record DELETING before the first event of
    // the deletion is posted.
    updateVirDbStateObjStatus(id, VORN_VIR_DB_STATUS_DELETING);
    post(id, VIR_EVT_SET_META_STATUS, FakeServer::clientMsg(VORN_OP_DELETE_DB));
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(VORN_OP_UPDATE, FakeServer::pending.front().ops[0].opcode);
    answer(VORN_OK);
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(VORN_OP_DELETE_TABLE, FakeServer::pending.front().ops[0].opcode);
    EXPECT_EQ("vir_item_100_0", FakeServer::pending.front().ops[0].table);
    answer(VORN_OK);
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(VORN_OP_DELETE, FakeServer::pending.front().ops[0].opcode);
    // The row itself is deleted because -101 is still there as the lowest id; compare the next
    // test, where the lowest one goes.
    EXPECT_EQ("-100", FakeServer::pending.front().ops[0].key);
    answer(VORN_ERR_KEY_NOT_EXIST);  // the row already gone counts
    ASSERT_EQ(1u, FakeServer::answers.size());
    EXPECT_EQ("ok", FakeServer::answers[0].kind);
    EXPECT_EQ(-1, state(id));
    EXPECT_EQ(3u, FakeServer::sent.size());
}

// Ids go down from the lowest one loaded. Deleting the database of the
// lowest id keeps its row, marked deleted, so the master of a later start
// (a failover) never gives that id again; a higher id's row goes.
TEST_F(VirDbOperTest, NoMasterGivesTheIdOfADeletedDatabaseAgain)
{
    auto create = [](const char *name) {
        s32 id = startCreate(name);
        answer(VORN_OK);
        answer(VORN_OK);
        answer(VORN_OK);
        return id;
    };
    // The last write of a deletion, answered.
    auto remove = [](s32 id) {
        // Status and tables are answered first; the third write is copied before its answer, since
        // it shows whether the row is dropped or kept.
        updateVirDbStateObjStatus(id, VORN_VIR_DB_STATUS_DELETING);
        post(id, VIR_EVT_SET_META_STATUS, FakeServer::clientMsg(VORN_OP_DELETE_DB));
        answer(VORN_OK);
        answer(VORN_OK);
        EXPECT_EQ(1u, FakeServer::pending.size());
        // An empty operation replaces a missing request, so a broken sequence fails the checks
        // instead of reading the front of an empty queue.
        SentOp last = FakeServer::pending.empty() ? SentOp {} : FakeServer::pending.front().ops.at(0);
        answer(VORN_OK);
        return last;
    };
    s32 first = create("v1");
    s32 second = create("v2");
    ASSERT_LT(second, first);
    // With ids -100 and -101, the first is not the lowest, so its row can go without its id coming
    // back.
    SentOp gone = remove(first);
    EXPECT_EQ(VORN_OP_DELETE, gone.opcode);
    // Now the lowest id goes: its row is updated to the deleted status under its own key, -101,
    // and stays behind as a marker.
    SentOp kept = remove(second);
    EXPECT_EQ(VORN_OP_UPDATE, kept.opcode);
    EXPECT_EQ(std::to_string(second), kept.key);
    // The rows of the metadata database, as every copy applied the writes.
    std::map<std::string, s64> rows = metaRows();
    // Another node becomes master and loads them.
    resetRegistry();
    // Loads what the writes left, here the single row of -101. Loading must accept a deleted row,
    // as it still bounds the next id.
    for (const auto &[key, status] : rows) {
        ASSERT_EQ(0, addLoadedVirDbInfo(std::stoi(key), "v", (u32)status, kRealId, "realdb_vir_real_database_0",
                                        kType, 0));
    }
    readLockVirDbInfoList();
    EXPECT_EQ(0, virDbInfoCount()) << "a deleted database is not served";
    unLockVirDbInfoList();
    s32 next = 0;
    assignVirDbIdByType(&next);
    // Starting below the kept -101 gives a lower id. Without the kept row the count would start
    // over and could hand out -101 again.
    EXPECT_LT(next, second);
}

// Creates and deletes one after the other: every deletion is of the lowest
// id, so its row is kept, and the row kept before goes in the same write.
// One kept row stays, that of the lowest id, and a new master goes below it.
// The end of each deletion succeeds as a step.
TEST_F(VirDbOperTest, ManyCreatesAndDeletesKeepOneRowOnlyAndEndWithoutAFailedStep)
{
    // The rounds use -100 down to -105, since each new id goes below the marker left by the round
    // before.
    for (int i = 0; i < 6; i++) {
        s32 id = startCreate(("v" + std::to_string(i)).c_str());
        answer(VORN_OK);
        answer(VORN_OK);
        answer(VORN_OK);
        updateVirDbStateObjStatus(id, VORN_VIR_DB_STATUS_DELETING);
        post(id, VIR_EVT_SET_META_STATUS, FakeServer::clientMsg(VORN_OP_DELETE_DB));
        answer(VORN_OK);
        answer(VORN_OK);
        answer(VORN_OK);
        EXPECT_EQ(-1, state(id));
    }
    // The end of a deletion: the record goes and the step succeeded.
    ASSERT_EQ(0, addLoadedVirDbInfo(-300, "end", VORN_VIR_DB_STATUS_DELETING, kRealId, "realdb_vir_real_database_0",
                                    kType, 0));
    updateVirDbStateObjStatus(-300, VORN_VIR_DB_STATUS_DELETED);
    // Triggered directly and not through post(), because the return value of the step is what is
    // checked here.
    EXPECT_EQ(0, virDbEventTrigger(-300, VIR_EVT_FINISH, createVirDbOperContext(nullptr, 0, -300, VIR_EVT_FINISH)))
        << "a finished delete reported as failed";
    EXPECT_EQ(-1, state(-300));
    std::map<std::string, s64> rows = metaRows();
    // The last round marks -105 and removes the row of -104 in the same write, so the number of
    // rows does not grow with the number of deletions. Record -300 sent no write and leaves no
    // row.
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("-105", rows.begin()->first);
    EXPECT_EQ((s64)VORN_VIR_DB_STATUS_DELETED, rows.begin()->second);
    resetRegistry();
    ASSERT_EQ(0, addLoadedVirDbInfo(-105, "v", VORN_VIR_DB_STATUS_DELETED, kRealId, "realdb_vir_real_database_0",
                                    kType, 0));
    s32 next = 0;
    assignVirDbIdByType(&next);
    EXPECT_EQ(-106, next);
}

TEST_F(VirDbOperTest, RecoveryResumesCreatingAndDeletingAndIsDroppedElsewhere)
{
    struct Case {
        u32 status;
        u64 sent;  // 0: nothing
    } cases[] = {
        {VORN_VIR_DB_STATUS_CREATING, VORN_OP_CREATE_TABLE},
        {VORN_VIR_DB_STATUS_DELETING, VORN_OP_DELETE_TABLE},
        {VORN_VIR_DB_STATUS_CREATED, 0},
        {VORN_VIR_DB_STATUS_INIT, 0},
    };
    // Lowered before each use, so the cases run on -201 to -204 and do not meet each other's
    // records.
    s32 id = -200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Removes the write the case before left waiting, otherwise the checks on pending would
        // see it.
        dropPending();
        ASSERT_EQ(0, addLoadedVirDbInfo(--id, "r", c.status, kRealId, "realdb_vir_real_database_0", kType, 0));
        post(id, VIR_EVT_RECOVER, nullptr);
        // CREATED has nothing left to do, and for INIT recovery sends nothing either.
        if (c.sent == 0) {
            EXPECT_TRUE(FakeServer::pending.empty());
            continue;
        }
        ASSERT_EQ(1u, FakeServer::pending.size());
        EXPECT_EQ(c.sent, FakeServer::pending.front().ops[0].opcode);
        // The id is negated before it goes into the name, so -201 expects vir_item_201_0.
        EXPECT_EQ("vir_item_" + std::to_string(-id) + "_0", FakeServer::pending.front().ops[0].table);
    }
}

TEST_F(VirDbOperTest, InvalidEventsAndUnknownDatabasesAreRefusedAndTheirMessagesReleased)
{
    s32 id = startCreate("v1");
    // Both values lie outside the valid events. The context is handed over even when the trigger
    // returns -1, so the test must not free it.
    for (u16 event : {u16(0), u16(35)}) {
        VirDbOperContext *ctx = createVirDbOperContext(FakeServer::clientMsg(), 8, id, event);
        EXPECT_EQ(-1, virDbEventTrigger(id, event, ctx));
    }
    VirDbOperContext *ctx = createVirDbOperContext(FakeServer::clientMsg(), 8, -999, VIR_EVT_OPEN);
    EXPECT_EQ(-1, virDbEventTrigger(-999, VIR_EVT_OPEN, ctx));
    // No rule: dropped without answer, the state kept.
    ctx = createVirDbOperContext(FakeServer::clientMsg(), 8, id, VIR_EVT_OPEN);
    // An event that has no rule in the current state is not an error for the caller: the result is
    // 0, though nothing was done.
    EXPECT_EQ(0, virDbEventTrigger(id, VIR_EVT_OPEN, ctx));
    EXPECT_TRUE(FakeServer::answers.empty());
    EXPECT_EQ(VORN_VIR_DB_STATUS_INIT, state(id));
    // The range includes both ends, 24 and 32; the two checks after these take the neighbours just
    // outside.
    EXPECT_TRUE(isSubOperEvent(24));
    EXPECT_TRUE(isSubOperEvent(32));
    EXPECT_FALSE(isSubOperEvent(23));
    EXPECT_FALSE(isSubOperEvent(33));
}

TEST_F(VirDbOperTest, OpenAnswersTheNegativeIdAndCloseAnswersOk)
{
    s32 id = startCreate("v1");
    created(id);
    // The insert from startCreate() is still waiting; it is dropped so that only the open and the
    // close act on the database.
    dropPending();
    post(id, VIR_EVT_OPEN, FakeServer::clientMsg(VORN_OP_OPEN_DB));
    post(id, VIR_EVT_CLOSE, FakeServer::clientMsg(VORN_OP_CLOSE_DB));
    ASSERT_EQ(2u, FakeServer::answers.size());
    EXPECT_EQ("ack", FakeServer::answers[0].kind);
    EXPECT_EQ(VORN_OP_OPEN_DB, FakeServer::answers[0].opcode);
    // The client is given the virtual id with its sign, not the id of the real database behind it.
    EXPECT_EQ(-100, FakeServer::answers[0].dbId);
    EXPECT_EQ(VORN_OP_CLOSE_DB, FakeServer::answers[1].opcode);
}

// A delete check that writes DELETING while an event of the same database
// runs waits for the event's own write, so DELETING is never overwritten.
TEST_F(VirDbOperTest, ADeletingWrittenDuringAnEventIsNotOverwrittenByItsNextState)
{
    s32 id = startCreate("v1");
    created(id);
    // Static, so that the lambdas below can reach them without capturing anything.
    static std::atomic<bool> deleteDone;
    static std::thread deleter;
    static s32 s_id;
    deleteDone = false;
    s_id = id;
    // Starts from the seam in use and replaces one hook, so the other calls still go to the fake.
    VirSeam seam = virSeam();
    // The open's answer is posted inside its action: the delete check starts
    // there and is given time to finish.
    seam.postAck = [](void *msg, ARCHIVE_OBJ_S *) {
        // Not joined here: the thread waits for the state lock that the running event holds, so a
        // join inside the action would never return.
        deleter = std::thread([] {
            lockVirDbState(s_id);
            updateVirDbStateObjStatus(s_id, VORN_VIR_DB_STATUS_DELETING);
            unlockVirDbState(s_id);
            deleteDone = true;
        });
        ZULT_msleep(100);
        // The hook takes the place of the real post and so has to release the message itself.
        freeRemoteProcessMsg(msg);
        return 0;
    };
    (void)setVirSeam(seam);
    post(id, VIR_EVT_OPEN, FakeServer::clientMsg(VORN_OP_OPEN_DB));
    // Joined only after the event has ended and let go of the lock.
    deleter.join();
    EXPECT_TRUE(deleteDone.load());
    // The event writes its next state first and DELETING follows. Without the lock DELETING would
    // land during the pause and then be replaced by CREATED.
    EXPECT_EQ(VORN_VIR_DB_STATUS_DELETING, state(id));
}

}  // namespace
