// The client front end over a real transport: admission, the request table,
// the error and OK answers, and the acknowledgement dispatch of the server's
// own sends.
#include "server/core/serv_msg_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <ctime>

#include <unistd.h>

#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_manage_reply.h"
#include "server/core/subsys_test_support.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_msg_test_support.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/proto/client_set_req.h"
#include "server/core/serv_state.h"

using namespace msg_test;

namespace {

class FrontEnd : public ServerClientFixture {
protected:
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        core_test::resetSubsysTables();
        setVornServState(VORN_NORMAL_STATE);
        setVornServRole(VORN_MASTER_ROLE);
        start(handleServRpm);
    }
    void TearDown() override
    {
        ServerClientFixture::TearDown();
        core_test::resetSubsysTables();
    }
};

TEST_F(FrontEnd, UnknownOpcodeOnMasterIsAnsweredWith82)
{
    request(99, nullptr, 0);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.opcode, (u64)VORN_OP_ERROR);
    AckRecord r = readAck(a);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR);
    EXPECT_EQ(r.code, VORN_ERR_UNKNOWN_OPCODE);
}

// Refused at admission. A serving node that is not the master tells a client
// so; a node that is not serving answers nothing, and the client sees its
// time-out.
TEST_F(FrontEnd, RequestsToANodeThatIsNotMasterAreRefusedAndToANodeNotWorkingGetNoAnswer)
{
    struct Row {
        u32 state;
        u32 role;
        u64 opcode;
        bool answered;  // with error 86
    };
    const Row rows[] = {
        {VORN_NORMAL_STATE, VORN_SLAVE_ROLE, 99, true},
        {VORN_NORMAL_STATE, VORN_SLAVE_ROLE, VORN_OP_SCAN, true},
        {VORN_NORMAL_STATE, VORN_STANDBY_ROLE, VORN_OP_QUERY_SCHEMA_VERSION, true},
        {VORN_UPGRADE_STATE, VORN_SLAVE_ROLE, VORN_OP_SESSION_JOIN, true},
        {VORN_READY_STATE, VORN_MASTER_ROLE, 99, false},
        {VORN_CONFIG_STATE, VORN_SLAVE_ROLE, VORN_OP_SCAN, false},
    };
    for (const Row &row : rows) {
        AnswerLog::instance().clear();
        setVornServState(row.state);
        setVornServRole(row.role);
        request(row.opcode, nullptr, 0, kSilenceUnits);
        Answer a = one();
        if (!row.answered) {
            EXPECT_NE(a.result, 0) << row.opcode << " state " << row.state;
            continue;
        }
        ASSERT_EQ(a.result, 0) << row.opcode << " state " << row.state;
        EXPECT_EQ(a.opcode, (u64)VORN_OP_ERROR);
        AckRecord r = readAck(a);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, VORN_ERR_NOT_MASTER) << row.opcode;
    }

    // The same request from another server's module is still dropped.
    AnswerLog::instance().clear();
    setVornServState(VORN_NORMAL_STATE);
    setVornServRole(VORN_SLAVE_ROLE);
    request(VORN_OP_SCAN, nullptr, 0, kSilenceUnits, VORN_SERVER_PID);
    EXPECT_NE(one().result, 0);
}

TEST_F(FrontEnd, StatusIsAnsweredWithTheStateOnMasterAnd4Elsewhere)
{
    request(VORN_OP_QUERY_STATUS, nullptr, 0);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.opcode, (u64)VORN_OP_QUERY_STATUS);
    ARCHIVE_OBJ_S *arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
    ASSERT_NE(arch, nullptr);
    u64 op = 0;
    u16 state = 0;
    ASSERT_EQ(IArchiveStartObjOper(arch, &op), 0);
    EXPECT_EQ(IArchiveVornStatusDes(arch, &state), 0);
    EXPECT_EQ(state, VORN_NORMAL_STATE);
    freeArchiveObj(arch);

    // The status query is admitted on a slave too, and answered 4.
    AnswerLog::instance().clear();
    setVornServRole(VORN_SLAVE_ROLE);
    request(VORN_OP_QUERY_STATUS, nullptr, 0);
    a = one();
    ASSERT_EQ(a.result, 0);
    arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
    ASSERT_NE(arch, nullptr);
    ASSERT_EQ(IArchiveStartObjOper(arch, &op), 0);
    EXPECT_EQ(IArchiveVornStatusDes(arch, &state), 0);
    EXPECT_EQ(state, VORN_ABNORMAL_STATE);
    freeArchiveObj(arch);
}

TEST_F(FrontEnd, PingAndSchemaVersionAreAnsweredWithoutADatabaseManager)
{
    request(VORN_OP_ACTIVE_PING, nullptr, 0);
    request(VORN_OP_QUERY_SCHEMA_VERSION, nullptr, 0);
    auto answers = AnswerLog::instance().waitFor(2);
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer &a : answers) {
        ASSERT_EQ(a.result, 0);
        ARCHIVE_OBJ_S *arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
        ASSERT_NE(arch, nullptr);
        u64 op = 0;
        ASSERT_EQ(IArchiveStartObjOper(arch, &op), 0);
        EXPECT_EQ(op, a.opcode);
        if (a.opcode == VORN_OP_ACTIVE_PING) {
            s32 s = -1;
            EXPECT_EQ(IArchiveVornActivePingState(arch, &s), 0);
            EXPECT_EQ(s, 0);
        } else {
            ASSERT_EQ(a.opcode, (u64)VORN_OP_QUERY_SCHEMA_VERSION);
            u32 v = 0;
            u64 t = 0;
            EXPECT_EQ(IArchiveVornSchemaVersionDes(arch, &v, &t), 0);
            EXPECT_EQ(v, 20170937u);
            EXPECT_LE((u64)llabs((long long)t - (long long)time(nullptr)), 5u);
        }
        freeArchiveObj(arch);
    }
}

std::atomic<int> s_dbManagerCalls{0};
s32 takingDbManager(u64 opcode, void *msg, u32)
{
    s_dbManagerCalls++;
    if (opcode == VORN_OP_EXPORT) {
        return -1;  // refused: the front end answers
    }
    return servReplyOkMsg(msg);  // "queued" and answered by the manager
}

TEST_F(FrontEnd, DatabaseManagerRowsGoToItsQueueOrAreRefused)
{
    request(VORN_OP_EXPORT, nullptr, 0);
    Answer a = one();
    ASSERT_EQ(a.result, 0);
    AckRecord r = readAck(a);
    EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR);
    EXPECT_EQ(r.code, -1);  // no database manager: refused, never a silent success

    AnswerLog::instance().clear();
    core_test::upgrade().addDbManageReqToQueue = takingDbManager;
    request(VORN_OP_EXPORT, nullptr, 0);
    request(VORN_OP_ACTIVE_PING, nullptr, 0);
    auto answers = AnswerLog::instance().waitFor(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(s_dbManagerCalls.load(), 2);
    for (const Answer &x : answers) {
        AckRecord ack = readAck(x);
        if (x.opcode == VORN_OP_ERROR) {
            EXPECT_EQ(ack.code, -1);
        } else {
            EXPECT_EQ(x.opcode, (u64)VORN_OP_ACTIVE_PING);
            EXPECT_EQ(ack.code, 0);  // the manager's OK answer
        }
    }
}

// Every check-queue row refuses with -1 while admission is absent.
TEST_F(FrontEnd, CheckQueueRowsAreRefusedWithoutAdmission)
{
    const u64 rows[] = {VORN_OP_CREATE_DB, VORN_OP_DELETE_DB, VORN_OP_SET, VORN_OP_FLUSH_VIEW_DB, VORN_OP_UPGRADE_TABLE};
    for (u64 op : rows) {
        AnswerLog::instance().clear();
        request(op, nullptr, 0);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << op;
        AckRecord r = readAck(a);
        EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR);
        EXPECT_EQ(r.code, -1) << op;
    }
}

std::atomic<int> s_readQueued{0};
std::atomic<int> s_checkQueued{0};
s32 knownDb(s32 dbId, u8 *canRead)
{
    if (dbId == 3) {
        *canRead = 1;
        return 0;
    }
    if (dbId == 4) {
        *canRead = 0;
        return 0;
    }
    return -1;
}
s32 readQueue(s32, u64, u64, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *, void *msg, u32, u32 reqType, u32, void *)
{
    s_readQueued++;
    EXPECT_EQ(reqType, 1u);
    freeArchiveObj(archive);
    return servReplyOkMsg(msg);
}
s32 checkQueue(void *msg, u32, ServTransType type)
{
    s_checkQueued++;
    EXPECT_EQ(type, SERV_TRANS_SCAN);
    return servReplyOkMsg(msg);
}

TEST_F(FrontEnd, ScanGoesToTheReadQueueOrTheCheckQueueOrIsAnswered3)
{
    core_test::storage().checkDbInstCanReadById = knownDb;
    core_test::request().insertDBReqToQueue = readQueue;
    core_test::request().addRequestIntoCheckQueue = checkQueue;
    for (s32 dbId : {3, 4, 77}) {
        ARCHIVE_OBJ_S *scan = createArchiveObj();
        ASSERT_EQ(addScanDbIdToArchive(scan, dbId), 0);
        AnswerLog::instance().clear();
        requestArchive(VORN_OP_SCAN, scan);
        freeArchiveObj(scan);
        Answer a = one();
        ASSERT_EQ(a.result, 0);
        AckRecord r = readAck(a);
        if (dbId == 77) {
            EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR);
            EXPECT_EQ(r.code, VORN_ERR_DB_NOT_EXIST);
        } else {
            EXPECT_EQ(r.code, 0);
        }
    }
    EXPECT_EQ(s_readQueued.load(), 1);
    EXPECT_EQ(s_checkQueued.load(), 1);

    // A body that is no archive is answered -1.
    AnswerLog::instance().clear();
    const u8 junk[] = {1, 2, 3, 4};
    request(VORN_OP_SCAN, junk, sizeof(junk));
    AckRecord r = readAck(one());
    EXPECT_EQ(r.code, -1);
}

// An open of a name no database may have is refused by the rule a create
// applies; any other name is looked up (here none exists).
TEST_F(FrontEnd, AnOpenOfANameNoDatabaseMayHaveIsRefused)
{
    struct Case {
        std::string name;
        s32 code;
    } cases[] = {{std::string(32, 'l'), VORN_ERR_REQ_REFUSED}, {"..", VORN_ERR_REQ_REFUSED},
                 {std::string(31, 'l'), VORN_ERR_DB_NOT_EXIST}};
    for (const Case &c : cases) {
        ARCHIVE_OBJ_S *open = openDbDesArch(c.name.c_str());
        AnswerLog::instance().clear();
        requestArchive(VORN_OP_OPEN_DB, open);
        freeArchiveObj(open);
        AckRecord r = readAck(one());
        EXPECT_EQ(r.opcode, (u64)VORN_OP_ERROR) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

s32 takeVirtual(void *msg, u32, u32 opcode, bool *taken)
{
    if (opcode == VORN_OP_CREATE_DB) {
        *taken = true;
        freeRemoteProcessMsg(msg);
        return 0;
    }
    return opcode == VORN_OP_DELETE_DB ? VORN_ERR_VIR_DB_MAX : 0;
}

TEST_F(FrontEnd, VirtualDatabaseLayerTakesOrRefusesFirst)
{
    core_test::virtualDb().checkMsgOperateVirDb = takeVirtual;
    request(VORN_OP_DELETE_DB, nullptr, 0);
    AckRecord r = readAck(one());
    EXPECT_EQ(r.code, VORN_ERR_VIR_DB_MAX);
    AnswerLog::instance().clear();
    request(VORN_OP_CREATE_DB, nullptr, 0, kSilenceUnits);
    EXPECT_NE(one().result, 0);  // taken over: no answer from the front end
}

// With no later subsystem linked in and no worker started, every row of the
// request table still answers a request (never a silent success, never
// silence), whatever its body.
TEST_F(FrontEnd, EveryRowAnswersWhenItsSubsystemIsMissing)
{
    const u8 junk[] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
    for (const ServRpmReqEntry &row : g_serverRpmReqTable) {
        AnswerLog::instance().clear();
        request(row.opcode, junk, sizeof(junk));
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.name;
        if (a.opcode == VORN_OP_ERROR) {
            AckRecord r = readAck(a);
            ASSERT_TRUE(r.ok) << row.name;
            EXPECT_NE(r.code, 0) << row.name;
        } else {
            // Only the queries this core answers itself succeed.
            EXPECT_TRUE(row.opcode == VORN_OP_QUERY_STATUS || row.opcode == VORN_OP_ACTIVE_PING ||
                        row.opcode == VORN_OP_QUERY_LOG_STATUS || row.opcode == VORN_OP_QUERY_SCHEMA_VERSION)
                << row.name;
        }
    }
}

TEST(FrontEndTables, EveryRowIsDistinctAndNamed)
{
    for (u32 i = 0; i < VORN_RPM_REQ_TABLE_ROWS; i++) {
        EXPECT_NE(g_serverRpmReqTable[i].handler, nullptr);
        EXPECT_GT(strlen(g_serverRpmReqTable[i].name), 0u);
        for (u32 j = i + 1; j < VORN_RPM_REQ_TABLE_ROWS; j++) {
            EXPECT_NE(g_serverRpmReqTable[i].opcode, g_serverRpmReqTable[j].opcode);
        }
    }
    EXPECT_STREQ(g_serverRpmReqAckTable[3].name, "VORN notify set  ack");
}

// Acknowledgements of the server's own sends.
std::atomic<int> s_cbCalls{0};
std::atomic<s32> s_cbResult{-99};
std::atomic<bool> s_cbHadArchive{false};
std::atomic<s32> s_cbCode{-99};
s32 recordCallback(s32 result, void *archive, void *priv)
{
    s_cbResult = result;
    s_cbHadArchive = archive != nullptr;
    EXPECT_EQ(priv, (void *)&s_cbCalls);
    if (archive != nullptr) {
        auto *a = (ARCHIVE_OBJ_S *)archive;
        u64 op = 0;
        s32 code = -99;
        IArchiveStartObjOper(a, &op);
        a->ops->getInt32(a, 1, &code);
        s_cbCode = code;
        freeArchiveObj(a);
    }
    s_cbCalls++;
    return 0;
}

void clientAnswers(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    if (info.rpmOpCode == VORN_OP_SYNC_DB_VERSION) {
        freeRemoteProcessMsg(msg);  // never answered: the sender times out
        return;
    }
    ARCHIVE_OBJ_S *ack = createArchiveObj();
    OArchiveStartObjOper(ack, info.rpmOpCode);
    ack->ops->setInt32(ack, 1, 55);
    postAckToSrcNode(msg, ack);
    freeArchiveObj(ack);
}

// The server's sends time out after 2 s; a loaded machine gets 15 s.
bool waitCalls(int n)
{
    for (int i = 0; i < 1500 && s_cbCalls.load() < n; i++) {
        usleep(10000);
    }
    return s_cbCalls.load() >= n;
}

TEST_F(FrontEnd, AcknowledgementsReachTheSendersCallback)
{
    ASSERT_EQ(client_->registerHandler(VORN_CLIENT_PID, clientAnswers), 0);
    ScopedFabric scope(server_.get());
    ARCHIVE_OBJ_S *arch = createAckArchive(0, VORN_OP_NOTICE_UPDATE);
    ASSERT_EQ(sendServArchiveObjToNode("site0", 1, 150, arch, VORN_OP_NOTICE_UPDATE, recordCallback, &s_cbCalls), 0);
    ASSERT_TRUE(waitCalls(1));
    EXPECT_EQ(s_cbResult.load(), 0);
    EXPECT_TRUE(s_cbHadArchive.load());
    EXPECT_EQ(s_cbCode.load(), 55);

    // No answer: the callback gets the failure and no archive.
    ASSERT_EQ(sendServArchiveObjToNode("site0", 1, 150, arch, VORN_OP_SYNC_DB_VERSION, recordCallback, &s_cbCalls),
              0);
    ASSERT_TRUE(waitCalls(2));
    EXPECT_NE(s_cbResult.load(), 0);
    EXPECT_FALSE(s_cbHadArchive.load());

    // A site name longer than its field is refused, not cut.
    std::string longSite(40, 's');
    EXPECT_EQ(sendServArchiveObjToNode(longSite.c_str(), 1, 150, arch, VORN_OP_NOTICE_UPDATE, recordCallback,
                                       &s_cbCalls),
              -1);

    // The publication-invalid notice only releases its answer.
    ASSERT_EQ(sendServArchiveObjToNode("site0", 1, 150, arch, VORN_OP_PUB_INVALID, recordCallback, &s_cbCalls), 0);
    usleep(300000);
    EXPECT_EQ(s_cbCalls.load(), 2);
    freeArchiveObj(arch);
}

// A send the messaging library refuses fails at once, leaves no context
// behind (the leak checker sees one that is) and never calls back.
std::atomic<int> s_refusedCalls{0};
s32 countRefusedCallback(s32, void *archive, void *)
{
    freeArchiveObj((ARCHIVE_OBJ_S *)archive);
    s_refusedCalls++;
    return 0;
}

TEST_F(FrontEnd, ARefusedSendFailsAndNeverCallsBack)
{
    ScopedFabric scope(server_.get());
    ARCHIVE_OBJ_S *arch = createAckArchive(0, VORN_OP_SYNC_SNAPSHOT);
    ASSERT_NE(arch, nullptr);
    // Node 5 is not in the configuration: the library refuses the send.
    EXPECT_EQ(sendServArchiveObjToServer(5, arch, VORN_OP_SYNC_SNAPSHOT, countRefusedCallback, nullptr), -1);
    EXPECT_EQ(sendServArchiveObjToNode("site0", 5, 150, arch, VORN_OP_NOTICE_UPDATE, countRefusedCallback, nullptr),
              -1);
    // The caller keeps its archive in every case.
    u32 records = 0;
    EXPECT_EQ(getArchiveObjOperNum(arch, &records), 0);
    EXPECT_EQ(records, 1u);
    freeArchiveObj(arch);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s_refusedCalls.load(), 0);
}

// The log-status answer compares versions only on a master or a slave; any
// other role answers 1.
std::atomic<bool> s_versionsEqual{true};
bool versionsEqual() { return s_versionsEqual.load(); }

TEST_F(FrontEnd, LogStatusComparesVersionsOnlyOnMasterAndSlave)
{
    core_test::storage().isSnapShotAndPaxosVersionEqual = versionsEqual;
    struct Row {
        u32 role;
        bool equal;
        s32 answer;
    };
    const Row rows[] = {
        {VORN_MASTER_ROLE, true, 1},
        {VORN_MASTER_ROLE, false, 0},
        {VORN_SLAVE_ROLE, false, 0},
        {VORN_STANDBY_ROLE, false, 1},
    };
    for (const Row &row : rows) {
        setVornServRole(row.role);
        s_versionsEqual = row.equal;
        AnswerLog::instance().clear();
        request(VORN_OP_QUERY_LOG_STATUS, nullptr, 0);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.role;
        ASSERT_EQ(a.opcode, (u64)VORN_OP_QUERY_LOG_STATUS);
        ARCHIVE_OBJ_S *arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
        ASSERT_NE(arch, nullptr);
        u64 op = 0;
        s32 flag = -1;
        ASSERT_EQ(IArchiveStartObjOper(arch, &op), 0);
        EXPECT_EQ(IArchiveQueryVersionState(arch, &flag), 0);
        EXPECT_EQ(flag, row.answer) << "role " << row.role << " equal " << row.equal;
        freeArchiveObj(arch);
    }
}

TEST(ServSend, LocalSiteIsExactlyTheLiteral)
{
    EXPECT_TRUE(isVornLocalSite("local stie QX-2"));
    EXPECT_FALSE(isVornLocalSite("local stie QX-2x"));
    EXPECT_FALSE(isVornLocalSite("local site QX-2"));
    EXPECT_FALSE(isVornLocalSite(nullptr));
}

TEST(ServSend, PostAckWithoutArchiveConsumesTheRequestAndFails)
{
    void *req = allocRemoteProcessMsg(4);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(postAckToSrcNode(req, nullptr), -1);
    // A request no endpoint received cannot be answered: the failure is
    // reported, not hidden.
    void *req2 = allocRemoteProcessMsg(4);
    ARCHIVE_OBJ_S *a = createAckArchive(0, 1);
    EXPECT_NE(postAckToSrcNode(req2, a), 0);
    freeArchiveObj(a);
}

TEST(ServSend, UncompressedPayloadIsTheMessageAndDecompressionIsRefused)
{
    void *msg = allocRemoteProcessMsg(8);
    void *payload = nullptr;
    u32 len = 0;
    EXPECT_FALSE(isMsgCompress(msg));
    EXPECT_EQ(parseClientSetReq(msg, 8, &payload, &len), 0);
    EXPECT_EQ(payload, msg);
    EXPECT_EQ(len, 8u);
    payload = nullptr;
    EXPECT_EQ(decompressMsg(msg, 8, &payload, &len), -1);
    EXPECT_EQ(payload, nullptr);
    freeRemoteProcessMsg(msg);
}

// The import lock and unlock travel to the monitor client in a context that
// holds the request. Whether the monitor queue takes the context or refuses
// it, the request is answered once and the context is released once.
std::atomic<int> s_ctxMade{0};
std::atomic<int> s_ctxDestroyed{0};
std::atomic<u32> s_monOperation{0};
struct FakeLockContext {
    u64 opcode;
    void *msg;
};
void *makeLockContext(u64 opcode, VornAsynAnswerFn, void *msg)
{
    s_ctxMade++;
    return new FakeLockContext{opcode, msg};
}
void destroyLockContext(void *context)
{
    s_ctxDestroyed++;
    delete static_cast<FakeLockContext *>(context);
}
s32 refuseMonitorQueue(u16, ARCHIVE_OBJ_S *, u32, void *, u32) { return -1; }
s32 acceptMonitorQueue(u16 moduleId, ARCHIVE_OBJ_S *, u32 operation, void *data, u32 length)
{
    EXPECT_EQ(moduleId, 1073);
    EXPECT_EQ(length, 0u);
    s_monOperation = operation;
    // The monitor client answers the request its context carries.
    auto *context = static_cast<FakeLockContext *>(data);
    (void)servReplyOkMsg(context->msg);
    destroyLockContext(context);
    return 0;
}

TEST_F(FrontEnd, ImportLockIsAnsweredOnceWhetherTheMonitorQueueTakesItOrNot)
{
    core_test::monitorClient().createClsAsynContext = makeLockContext;
    core_test::monitorClient().destroyClsAsynContext = destroyLockContext;
    struct Row {
        u64 opcode;
        u32 operation;
        bool accepted;
    };
    const Row rows[] = {
        {VORN_OP_LOCK_IMPORT, 42, true},
        {VORN_OP_UNLOCK_IMPORT, 43, true},
        {VORN_OP_LOCK_IMPORT, 42, false},
        {VORN_OP_UNLOCK_IMPORT, 43, false},
    };
    for (const Row &row : rows) {
        s_ctxMade = 0;
        s_ctxDestroyed = 0;
        s_monOperation = 0;
        core_test::monitorClient().addClsMonOpToQueue = row.accepted ? acceptMonitorQueue : refuseMonitorQueue;
        AnswerLog::instance().clear();
        request(row.opcode, nullptr, 0);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.opcode;
        AckRecord r = readAck(a);
        ASSERT_TRUE(r.ok) << row.opcode;
        if (row.accepted) {
            EXPECT_EQ(a.opcode, row.opcode);
            EXPECT_EQ(r.code, 0) << row.opcode;
            EXPECT_EQ(s_monOperation.load(), row.operation);
        } else {
            EXPECT_EQ(a.opcode, (u64)VORN_OP_ERROR);
            EXPECT_EQ(r.code, -1) << row.opcode;
        }
        // The handling thread releases the context after the answer leaves.
        for (int i = 0; i < 1000 && s_ctxDestroyed.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(s_ctxMade.load(), 1) << row.opcode;
        EXPECT_EQ(s_ctxDestroyed.load(), 1) << row.opcode;
    }
    core_test::resetSubsysTables();
}

}  // namespace
