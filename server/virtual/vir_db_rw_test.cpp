// Reads, writes and subscriptions of a virtual database through the
// interception, the state machine and this node's server as a fake that
// decodes what it is sent and answers as the test says.
#include "server/virtual/vir_db_rw.h"

#include <gtest/gtest.h>

#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_scan_req.h"
#include "server/virtual/vir_check.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_fake_server.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_test_requests.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

// The virtual database lives on the real one with id 3. Its own id is negative, which is how the
// tests tell the two kinds of id apart in what is sent and answered.
constexpr s32 kRealId = 3;
constexpr s32 kVirId = -100;

// Builds a request of one object, opened with the same opcode as the request itself and holding a
// single subscription record. The table is the client's name for it, vir_item, so a test can see
// whether the conversion changed it.
Request subReq(u64 opcode, s32 dbId, const char *pubName = VORN_DB_DEFAULT_NAME)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    SubInfo info {};
    info.dbId = dbId;
    info.tableName = const_cast<char *>("vir_item");
    info.pubName = pubName;
    OArchiveStartObjOper(a, opcode);
    OArchiveSubinfo(a, &info);
    return make(a, opcode);
}

// Runs the whole path on the test's own thread. The modules get their queues only, so nothing
// moves until a test drains them, and each step can be looked at before the next one. A typical
// round is submit(), then answerWith() or FakeServer::answer(), then last().
class VirDbRwTest : public ::testing::Test {
protected:
    // The real instance comes first, then a loaded record of a created database that points to it,
    // then the fake server and the queues. The status turns to normal last, when all that a
    // request needs is in place.
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        addInstance(kRealId, kType, "realdb_vir_real_database_0", 2);
        resetRegistry();
        ASSERT_EQ(0, addLoadedVirDbInfo(kVirId, "vd1", VORN_VIR_DB_STATUS_CREATED, kRealId,
                                        "realdb_vir_real_database_0", kType, 0));
        FakeServer::install();
        ASSERT_EQ(0, initVirDbOperQueuesOnly());
        ASSERT_EQ(0, initVirDbCheckQueuesOnly());
        setVirManagerStatusNormal();
    }
    void TearDown() override
    {
        // A request that a test left unanswered still holds its operation context as the private
        // pointer, and no callback will run for it any more. The contexts are released here,
        // before the modules go down and the real seam returns.
        FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
        exitVirDbCheckModule();
        exitVirDbOperHandleModule();
        FakeServer::uninstall();
        setVirManagerStatusInit();
        resetRegistry();
        freeDbInstance();
    }
    // Filters, checks and runs the request's events: whether it was taken.
    static bool submit(Request r)
    {
        // The filter decides who owns the message. When it is not taken it still belongs to this
        // helper, which frees it; once taken it is left to the virtual database layer and must not
        // be touched here.
        bool taken = false;
        EXPECT_EQ(0, checkMsgOperateVirDb(r.msg, r.len, (u32)r.opcode, &taken));
        if (!taken) {
            freeRemoteProcessMsg(r.msg);
            return false;
        }
        // The checks are drained to the end first and the state machine's events are run after
        // them, so that events raised by a check are run in the same call.
        while (startCheckOpsFromVirDbCheckQueue()) {
        }
        runQueuedVirDbEvents();
        return true;
    }
    // Answers the oldest request passed on with the archive (or with no
    // answer in time) and runs the events it raised.
    static void answerWith(ARCHIVE_OBJ_S *a, s32 messaging = 0)
    {
        ASSERT_FALSE(FakeServer::pending.empty());
        SentRequest r = FakeServer::pending.front();
        // Removed before the callback runs, so a request sent from within it is queued as a new
        // one and the front is not taken twice.
        FakeServer::pending.pop_front();
        ARCHIVE_OBJ_S *copy = a != nullptr ? FakeServer::reread(a) : nullptr;
        freeArchiveObj(a);
        r.callback(messaging, copy, r.priv);
        runQueuedVirDbEvents();
    }
    // With nothing recorded the kind is "none", so a missing answer shows up as a failed
    // comparison and not as a read from an empty list.
    static ClientAnswer last()
    {
        return FakeServer::answers.empty() ? ClientAnswer {"none", 0, 0, 0} : FakeServer::answers.back();
    }
};

ARCHIVE_OBJ_S *scanResult()
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    OArchiveStartObjOper(a, VORN_OP_RESULT_SUMMARY);
    return a;
}

TEST_F(VirDbRwTest, AScanGoesToTheRealDatabaseAndItsAnswerOrItsCodeReachesTheClient)
{
    ASSERT_TRUE(submit(scanReq(kVirId)));
    ASSERT_EQ(1u, FakeServer::sent.size());
    EXPECT_EQ((u64)VORN_OP_SCAN, FakeServer::sent[0].opcode);
    answerWith(scanResult());
    EXPECT_EQ("ack", last().kind);
    EXPECT_EQ((u64)VORN_OP_RESULT_SUMMARY, last().opcode) << "the real answer, unchanged";

    ASSERT_TRUE(submit(scanReq(kVirId)));
    // The code 22 sits in an error object, and the client must get that same number and not one
    // chosen by the virtual layer.
    answerWith(createAckArchive(22, VORN_OP_ERROR));
    EXPECT_EQ("error", last().kind);
    EXPECT_EQ(22, last().code);

    // No answer in time: the client is not answered; its own time-out ends it.
    size_t answers = FakeServer::answers.size();
    ASSERT_TRUE(submit(scanReq(kVirId)));
    answerWith(nullptr, 1);
    EXPECT_EQ(answers, FakeServer::answers.size());
}

TEST_F(VirDbRwTest, AWriteIsAnsweredOkOrWithTheRealRequestsCode)
{
    struct Case {
        s32 code;
        const char *kind;
    } cases[] = {{0, "ok"}, {5, "error"}, {20, "error"}};
    // Each case is a full round. The real request goes to database 3 with table vir_item_100_0 for
    // virtual id -100, while the schema name stays vir_item. Code 0 then becomes a plain ok, and 5
    // or 20 reaches the client as an error with the same number.
    for (const Case &c : cases) {
        ASSERT_TRUE(submit(setReq(kVirId, "vir_item", "k1", "vir_value", VORN_OP_INSERT)));
        SentRequest sent = FakeServer::pending.front();
        EXPECT_EQ(kRealId, sent.dbId);
        ASSERT_EQ(1u, sent.ops.size());
        EXPECT_EQ("vir_item_100_0", sent.ops[0].table);
        EXPECT_EQ("vir_item", sent.ops[0].schema);
        FakeServer::answer(c.code);
        runQueuedVirDbEvents();
        EXPECT_EQ(c.kind, last().kind) << c.code;
        EXPECT_EQ(c.code, last().code);
    }
}

TEST_F(VirDbRwTest, ARegistrationIsAnsweredInTheVirtualDatabasesNames)
{
    // The id 888888 belongs to no database set up here; the name vd1 is what leads to it, as the
    // -100 in the answer shows.
    ASSERT_TRUE(submit(subReq(VORN_OP_REG_SUB, 888888, "vd1")));
    ARCHIVE_OBJ_S *real = createArchiveObj();
    OArchiveStartObjOper(real, VORN_OP_REG_SUB);
    // The real answer names database 3 and table vir_item_100_0. The client must see neither: they
    // are turned back to -100 and vir_item.
    OArchivePubInfo(real, kRealId, "realdb_vir_real_database_0", "vir_item_100_0", 17, 0);
    answerWith(real);
    ASSERT_EQ("ack", last().kind);
    EXPECT_EQ((u64)VORN_OP_REG_SUB, last().opcode);
    // The answer as the client reads it: its own database and table.
    EXPECT_EQ(kVirId, last().dbId);
    EXPECT_EQ("vir_item", last().table);
    EXPECT_EQ(VORN_DB_DEFAULT_NAME, last().pubName);

    // A refusal comes back as ack object 10 with the real code.
    ASSERT_TRUE(submit(subReq(VORN_OP_REG_SUB, kVirId)));
    answerWith(createAckArchive(12, VORN_OP_REG_SUB_FAIL));
    EXPECT_EQ("result", last().kind);
    EXPECT_EQ((u64)VORN_OP_REG_SUB_FAIL, last().opcode);
    EXPECT_EQ(12, last().code);
}

// No record has the id -150. A registration is refused with code 10, while removing a subscription
// counts as done with code 0, since there is nothing left to remove.
TEST_F(VirDbRwTest, SubscriptionsOfAVirtualDatabaseThatDoesNotExistAreAnsweredAtOnce)
{
    struct Case {
        Request req;
        u64 opcode;
        s32 code;
    } cases[] = {
        {subReq(VORN_OP_REG_SUB, -150), VORN_OP_REG_SUB_FAIL, 10},
        {subReq(VORN_OP_DEL_SUB, -150), VORN_OP_DEL_SUB, 0},
    };
    for (Case &c : cases) {
        ASSERT_TRUE(submit(c.req));
        EXPECT_EQ("result", last().kind);
        EXPECT_EQ(c.opcode, last().opcode);
        EXPECT_EQ(c.code, last().code);
    }
    EXPECT_TRUE(FakeServer::sent.empty());
    ASSERT_TRUE(submit(scanReq(-150)));
    EXPECT_EQ("error", last().kind);
    EXPECT_EQ(VORN_ERR_DB_NOT_EXIST, last().code);
}

TEST_F(VirDbRwTest, AReSubscribeWithNothingLeftToSendIsAnsweredDone)
{
    // Its only record names a virtual database deleted since the check: the
    // conversion drops it and nothing is sent.
    Request r = subReq(VORN_OP_SYNC_REG_SUB, -150);
    // The event is queued directly, past the check that submit() would run. The context belongs to
    // the existing -100 while the archive's only record names -150, so the state machine has a
    // database to work on but the conversion ends up with no record.
    VirDbOperContext *ctx = createVirDbOperContext(r.msg, r.len, kVirId, VIR_EVT_SYNC_SUB);
    ASSERT_EQ(0, addVirDbOperEvent(kVirId, VIR_EVT_SYNC_SUB, ctx));
    runQueuedVirDbEvents();
    EXPECT_TRUE(FakeServer::sent.empty());
    EXPECT_EQ("result", last().kind);
    EXPECT_EQ((u64)VORN_OP_SYNC_REG_SUB, last().opcode);
    EXPECT_EQ(0, last().code);
    // One that still names it is passed on.
    ASSERT_TRUE(submit(subReq(VORN_OP_SYNC_REG_SUB, kVirId)));
    ASSERT_EQ(1u, FakeServer::sent.size());
    EXPECT_EQ((u64)VORN_OP_SYNC_REG_SUB, FakeServer::sent[0].opcode);
    FakeServer::answer(0);
    runQueuedVirDbEvents();
    EXPECT_EQ((u64)VORN_OP_SYNC_REG_SUB, last().opcode);
    EXPECT_EQ(0, last().code);
}

TEST_F(VirDbRwTest, AReadOrWriteSentBeforeADeleteIsStillAnsweredWhenItSucceeds)
{
    // Both requests are sent while the database is still created and wait in the fake, oldest
    // first: the scan is answered first and the write second.
    ASSERT_TRUE(submit(scanReq(kVirId)));
    ASSERT_TRUE(submit(setReq(kVirId, "vir_item", "k1", "vir_value", VORN_OP_INSERT)));
    writeLockVirDbInfoList();
    // The status is set by hand under the write lock, so the answers meet a database being deleted
    // without a delete request of its own in the queue.
    updateVirDbStatus(kVirId, VORN_VIR_DB_STATUS_DELETING);
    unLockVirDbInfoList();
    answerWith(scanResult());
    EXPECT_EQ("ack", last().kind);
    FakeServer::answer(0);
    runQueuedVirDbEvents();
    EXPECT_EQ("ok", last().kind);
    // A failure then is dropped without answer.
    writeLockVirDbInfoList();
    // Set back to created so the next write is accepted and sent. It turns to deleting again only
    // after that, before the answer arrives.
    updateVirDbStatus(kVirId, VORN_VIR_DB_STATUS_CREATED);
    unLockVirDbInfoList();
    ASSERT_TRUE(submit(setReq(kVirId, "vir_item", "k1", "vir_value", VORN_OP_INSERT)));
    writeLockVirDbInfoList();
    updateVirDbStatus(kVirId, VORN_VIR_DB_STATUS_DELETING);
    unLockVirDbInfoList();
    // Counted before the failing answer: an unchanged count is the only sign that the failure was
    // dropped, as last() would still show the earlier ok.
    size_t answers = FakeServer::answers.size();
    FakeServer::answer(5);
    runQueuedVirDbEvents();
    EXPECT_EQ(answers, FakeServer::answers.size());
}

}  // namespace
