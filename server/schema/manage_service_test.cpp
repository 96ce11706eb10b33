// The database-management service over a real transport: requests run one
// after another on its worker, a full queue refuses, a stray opcode is left
// unanswered, the import and backup rows refuse until their handlers are
// installed, and the coordination reply carries this node and the result.
#include "server/schema/manage_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "server/core/serv_msg_test_support.h"
#include "server/schema/manage_test_support.h"
#include "server/core/serv_state.h"
#include "server/core/subsys_test_support.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"

using namespace msg_test;
using manage_test::ImportAck;
using manage_test::readImportAck;

namespace {

// Every request the server endpoint receives goes to the management queue;
// a refused one is answered with an error, as the front end does.
void toManager(void *msg)
{
    RPM_INFO_S info {};
    ASSERT_EQ(getRpmInfo(msg, &info), 0);
    if (addDbManageReqToQueue(info.rpmOpCode, msg, info.rpmLen) != 0) {
        (void)replyImportRetToMaster(-7, msg, info.rpmOpCode);
    }
}

// The trace of the test handlers: which ran, in which order, and whether
// one ran while another was running.
std::mutex s_lock;
std::vector<std::string> s_trace;
std::atomic<int> s_running {0};
std::atomic<bool> s_overlap {false};
std::atomic<bool> s_hold {false};

s32 traced(const char *name, void *msg, u64 opcode, int sleepMs)
{
    if (s_running.fetch_add(1) != 0) {
        s_overlap = true;
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_trace.push_back(std::string(name) + "+");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    while (s_hold.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_trace.push_back(std::string(name) + "-");
    }
    s_running.fetch_sub(1);
    return replyImportRetToMaster(0, msg, opcode);
}

s32 slowImport(void *msg, u32) { return traced("import", msg, VORN_OP_IMPORT, 150); }
s32 quickFetch(void *msg, u32) { return traced("fetch", msg, VORN_OP_FETCH_IMPORT_PKG, 0); }
s32 quickImport(void *msg, u32) { return traced("import", msg, VORN_OP_IMPORT, 0); }


class ManageService : public ServerClientFixture {
protected:
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        core_test::resetSubsysTables();
        // Error answers go out only while the server serves.
        setVornServState(VORN_NORMAL_STATE);
        (void)VornManageImportTable::install(VornManageImportOps {});
        s_trace.clear();
        s_overlap = false;
        s_hold = false;
        ASSERT_EQ(initVornServDBManager(), 0);
        start(toManager);
    }
    void TearDown() override
    {
        s_hold = false;
        EXPECT_EQ(finiVornServDbManager(), 0);
        (void)VornManageImportTable::install(VornManageImportOps {});
        ServerClientFixture::TearDown();
        core_test::resetSubsysTables();
    }
    void requestRecord(u64 opcode, u32 timeout = kAnswerUnits)
    {
        ARCHIVE_OBJ_S *a = createArchiveObj();
        ASSERT_EQ(OArchiveStartObjOper(a, opcode), 0);
        requestArchive(opcode, a, timeout);
        freeArchiveObj(a);
    }
};

TEST_F(ManageService, TwoRequestsRunStrictlyOneAfterTheOther)
{
    VornManageImportOps ops;
    ops.procVornImportReq = slowImport;
    ops.procVornFetchImportReq = quickFetch;
    (void)VornManageImportTable::install(ops);
    requestRecord(VORN_OP_IMPORT);
    requestRecord(VORN_OP_FETCH_IMPORT_PKG);
    auto answers = AnswerLog::instance().waitFor(2);
    ASSERT_EQ(answers.size(), 2u);
    std::lock_guard<std::mutex> g(s_lock);
    EXPECT_EQ(s_trace, (std::vector<std::string> {"import+", "import-", "fetch+", "fetch-"}));
    EXPECT_FALSE(s_overlap.load());
}

TEST_F(ManageService, TheRequestPastTheQueuesCapacityIsRefused)
{
    VornManageImportOps ops;
    ops.procVornImportReq = quickImport;
    (void)VornManageImportTable::install(ops);
    s_hold = true;  // the worker stays in the first request
    requestRecord(VORN_OP_IMPORT);
    while (s_running.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (u32 i = 0; i < VORN_DB_MANAGE_QUEUE_LEN + 1; i++) {
        requestRecord(VORN_OP_IMPORT);
    }
    // The one past the capacity is refused at once by the queue.
    auto refused = AnswerLog::instance().waitFor(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(readImportAck(refused[0]).result, -7);
    s_hold = false;
    auto all = AnswerLog::instance().waitFor(VORN_DB_MANAGE_QUEUE_LEN + 2, std::chrono::seconds(60));
    ASSERT_EQ(all.size(), VORN_DB_MANAGE_QUEUE_LEN + 2);
    u32 done = 0;
    for (const Answer &a : all) {
        done += readImportAck(a).result == 0 ? 1 : 0;
    }
    EXPECT_EQ(done, VORN_DB_MANAGE_QUEUE_LEN + 1);
}

TEST_F(ManageService, ImportAndRestoreStepsRefuseUntilTheirHandlersAreInstalled)
{
    // A server's step is answered to the master as failed, with this node.
    for (u64 opcode : {VORN_OP_FETCH_IMPORT_PKG, VORN_OP_SERVER_FETCH_CFGDB, VORN_OP_SERVER_RESTORE_CFGDB}) {
        AnswerLog::instance().clear();
        requestRecord(opcode);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << opcode;
        ImportAck ack = readImportAck(a);
        EXPECT_EQ(ack.opcode, opcode);
        EXPECT_EQ(ack.node, 0);
        EXPECT_EQ(ack.result, VORN_ERR);
    }
    // A client's request is answered with an error.
    for (u64 opcode : {VORN_OP_IMPORT, VORN_OP_RESTORE_CFGDB_BACKUP}) {
        AnswerLog::instance().clear();
        requestRecord(opcode);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << opcode;
        EXPECT_EQ(a.opcode, VORN_OP_ERROR) << opcode;
    }
}

TEST_F(ManageService, ARequestWithoutARowIsLeftUnanswered)
{
    requestRecord(VORN_OP_SCAN, kSilenceUnits);
    Answer a = one();
    EXPECT_NE(a.result, 0);  // the sender's time-out, no answer
    EXPECT_EQ(dispatchDbManageReq(VORN_OP_SCAN, nullptr, 0), -1);
}

TEST_F(ManageService, AnExportForAnotherNodeOrIntoTheStoreIsRefusedAtAdmission)
{
    // The client of the fixture is node 1.
    // A path that is not plain the request's decoder already refuses (-1).
    struct Case {
        const char *dir;
        u16 node;
        s32 code;
    };
    const Case cases[] = {{"/tmp/out", 0, VORN_ERR_REQ_REFUSED},
                          {"/tmp/out", 5, VORN_ERR_REQ_REFUSED},
                          {"relative", 1, VORN_ERR},
                          {"/tmp/../ORX/vorn/store", 1, VORN_ERR},
                          {"/ORX/vorn/store", 1, VORN_ERR_REQ_REFUSED},
                          {"/ORX/zozove_data/vorn_export", 1, VORN_ERR_REQ_REFUSED}};
    for (const Case &c : cases) {
        AnswerLog::instance().clear();
        ARCHIVE_OBJ_S *a = createArchiveObj();
        ASSERT_EQ(OArchiveStartObjOper(a, VORN_OP_EXPORT), 0);
        ASSERT_EQ(OArchiveDBInfo(a, c.dir, "db1", 0, c.node), 0);
        requestArchive(VORN_OP_EXPORT, a);
        freeArchiveObj(a);
        Answer ans = one();
        ASSERT_EQ(ans.result, 0) << c.dir;
        EXPECT_EQ(ans.opcode, VORN_OP_ERROR) << c.dir << " " << c.node;
        EXPECT_EQ(readAck(ans).code, c.code) << c.dir << " " << c.node;
    }
}

TEST(ManageServiceRows, EveryQueuedOpcodeHasOneRow)
{
    // The opcodes the front end hands to this queue, and the restart a
    // monitor operation may queue here.
    const u64 queued[] = {VORN_OP_EXPORT, VORN_OP_IMPORT, VORN_OP_FETCH_IMPORT_PKG, VORN_OP_STOP_INSTANCE,
                          VORN_OP_START_INSTANCE, VORN_OP_RESTART_INSTANCE, VORN_OP_ACTIVE_PING,
                          VORN_OP_QUERY_LOG_STATUS, VORN_OP_BACKUP_CFGDB, VORN_OP_RESTORE_CFGDB_BACKUP,
                          VORN_OP_QUERY_CFGDB_BACKUP, VORN_OP_QUERY_SCHEMA_VERSION, VORN_OP_SERVER_FETCH_CFGDB,
                          VORN_OP_SERVER_RESTORE_CFGDB, VORN_OP_WRITE_DIRTY_FLAG};
    for (u64 opcode : queued) {
        int rows = 0;
        for (const DbManageReqDispatch &row : dbManageReqDispatchFunc()) {
            rows += row.opcode == opcode && row.handler != nullptr ? 1 : 0;
        }
        EXPECT_EQ(rows, 1) << opcode;
    }
}

TEST(ManageServiceLife, NothingIsQueuedBeforeTheServiceStartsOrAfterItStops)
{
    int msg = 0;
    EXPECT_EQ(addDbManageReqToQueue(VORN_OP_EXPORT, &msg, 4), -1);
    EXPECT_EQ(addViewDbManageReqToQueue(VORN_OP_FLUSH_VIEW_DB, 1, &msg, 4), -1);
    ASSERT_EQ(initVornServDBManager(), 0);
    ASSERT_EQ(finiVornServDbManager(), 0);
    EXPECT_EQ(addDbManageReqToQueue(VORN_OP_EXPORT, &msg, 4), -1);
}

}  // namespace
