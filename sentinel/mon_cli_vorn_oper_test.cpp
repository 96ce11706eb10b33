/*
 * Drives the database-server plug-in from both ends. A request sent through the fake cluster, or
 * an operation queued in the server's name, runs on the library's worker threads, which call the
 * fake server's slots, and the stubbed monitor collects what comes back. Because the work happens
 * on other threads, a test first waits for a slot call, a result message, a log line or a
 * callback, and only then checks contents. The recorders and the lock answer are shared by the
 * whole process, so they are cleared before each fixture test, while the library is started once
 * for the suite.
 */
#include "sentinel/mon_cli_vorn_oper.h"

#include <gtest/gtest.h>

#include "sentinel/mon_cli_vorn_heartbeat.h"
#include "sentinel/mon_cli_vorn_heartbeat_ack.h"
#include "sentinel/sentinel_plugin_test_support.h"

namespace {

using namespace sentinel_test;

// Answers a server's import lock or unlock: what the callback was given.
struct LockAnswer {
    // Raised last by the callback, so a test that sees the new count also sees the result, opcode
    // and message stored before it.
    std::atomic<int> calls{0};
    // The tests expect 0 or -1, so -99 shows that no answer has been stored yet.
    std::atomic<s32> result{-99};
    std::atomic<u64> opcode{0};
    std::atomic<void *> message{nullptr};
};
LockAnswer g_lock;

// Runs when the library answers a lock or unlock. The opcode is the one given to
// createClsAsynContext (93 or 94 here), not the queued operation's 42 or 43.
void onLockAnswer(s32 result, void *context, u64 opcode)
{
    g_lock.result = result;
    g_lock.opcode = opcode;
    g_lock.message = context;
    // After this the stored message pointer may only be compared, never dereferenced.
    freeRemoteProcessMsg(context);  // the server answers its client and lets go
    g_lock.calls.fetch_add(1);
}

class OperTest : public ::testing::Test {
protected:
    // Follows the library's required start-up order: operation handling, plug-in, operation set,
    // then the detail function. The cluster exists before any of them.
    static void SetUpTestSuite()
    {
        s_cluster = new Cluster(0);
        ASSERT_EQ(initClsMonCli(), 0);
        ASSERT_EQ(initVornMon(), 0);
        FakeServer::instance().reset();
        FakeServer::instance().hbStatus = MON_VORN_STATE_EMPTY;  // keep the monitor's log to results
        MON_VORN_OPER_SET_S set = FakeServer::operSet();
        ASSERT_EQ(regVornMonOperSet(CLS_MON_CLIENT_PID, &set), 0);
        ASSERT_EQ(regGetVornOperDetailFunc(fakeDetail), 0);
    }
    // Undoes the set-up in reverse, so the cluster outlives the library that exchanges messages
    // over it.
    static void TearDownTestSuite()
    {
        unregVornMonOperSet();
        exitVornMon();
        exitClsMonCli();
        delete s_cluster;
    }
    void SetUp() override
    {
        FakeServer::instance().reset();
        FakeServer::instance().hbStatus = MON_VORN_STATE_EMPTY;
        MonitorStub::instance().clear();
        MonitorStub::instance().dropLocks = false;
        MonitorStub::instance().lockAnswer = 0;
        AckBox::instance().clear();
        LogCapture::instance().clear();
        // Tests wait for absolute counts (1, then 2), so the count must start from zero in each of
        // them.
        g_lock.calls = 0;
        g_lock.result = -99;
        // The unknown-master test leaves an invalid node id behind; this makes node 0 the master
        // again for whichever test runs next.
        setClsMonCliMaster(0);
    }
    // Sends a monitor request carrying cluster information and waits for the
    // frame's acknowledgement.
    static void request(u64 opcode, const MON_VORN_CLS_INFO_S &info = sampleClsInfo())
    {
        ARCHIVE_OBJ_S *a = createClsMonServInfoArch(&info, CLS_MON_DIRTY_FLAG_LEN);
        // Its address is the key by which the acknowledgement is found. It is the same on every
        // call, so the box is cleared before sending; otherwise an earlier request's
        // acknowledgement could be taken for this one's.
        static int ctx;
        AckBox::instance().clear();
        ASSERT_EQ(s_cluster->sendRequest(a, opcode, &ctx), 0);
        // Zero means the operation was accepted and queued, not that it has run. Callers still
        // have to wait for the slot or the result.
        EXPECT_EQ(AckBox::instance().waitForContext(&ctx).item3, 0);
        // The sender keeps the archive here, unlike with addClsMonOpToQueue, where a successfully
        // queued operation owns it.
        freeArchiveObj(a);
    }
    // Slots are looked up by opcode. The number is the total of recorded calls, so waiting for a
    // second call takes 2, not 1.
    static bool waitSlot(u32 slot, size_t n = 1)
    {
        return waitUntil([&] { return FakeServer::instance().callsOf(slot).size() >= n; });
    }
    static Cluster *s_cluster;
};
Cluster *OperTest::s_cluster = nullptr;

// One row: the monitor's opcode, what the server slot answers, and the result
// message the monitor must get (0: none).
struct ResultCase {
    u32 opcode;
    s32 servResult;
    u64 retOpcode;
    CLS_MON_OP_RESULT_E result;
};

TEST_F(OperTest, ResultsReachTheMonitorWithTheMappedOpcodeAndValue)
{
    // The same server result maps differently by operation: 605 becomes RECONF_FAILED for expand
    // but plain FAILED for shrink, and 6 becomes BUTT for configure and sync. A check answering 1
    // means WAIT, not failure. Configure has no success row because that case sends no message
    // from here.
    const ResultCase cases[] = {
        {CLS_MON_OPER_EXPAND_SERVER, 605, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_RECONF_FAILED},
        {CLS_MON_OPER_EXPAND_SERVER, 604, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_FAILED},
        {CLS_MON_OPER_EXPAND_SERVER, 0, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_CONF_SERVER, 6, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_BUTT},
        {CLS_MON_OPER_CONF_SERVER, -1, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_FAILED},
        {CLS_MON_OPER_SYNC, 6, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_BUTT},
        {CLS_MON_OPER_SYNC, 0, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_SHRINK_SERVER, 605, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_FAILED},
        {CLS_MON_OPER_UPDATE_RAID, 0, CLS_MON_OPER_RET_UPDAET_RAID, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_START_SEPARATION, 1, CLS_MON_OPER_RET_START_SEPARATION, MON_VORN_OP_RESULT_FAILED},
        {CLS_MON_OPER_BACKUP_DB, 0, CLS_MON_OPER_RET_BACKUP_DB, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_SET_SEPARATION, 0, CLS_MON_OPER_RET_SET_SEPARATION, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_WRITE_BACK, 3, CLS_MON_OPER_RET_WRITE_BACK, MON_VORN_OP_RESULT_FAILED},
        {CLS_MON_OPER_WRITE_THROUGH, 0, CLS_MON_OPER_RET_WRITE_THROUGH, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_CHECK_SERVER, 1, CLS_MON_OPER_RET_CHECK_SERVER, MON_VORN_OP_RESULT_WAIT},
        {CLS_MON_OPER_CHECK_SERVER, 0, CLS_MON_OPER_RET_CHECK_SERVER, MON_VORN_OP_RESULT_SUCCESS},
        {CLS_MON_OPER_CHECK_DISK_ACTIVE, 1, CLS_MON_OPER_RET_CHECK_DISK_ACTIVE,
         MON_VORN_OP_RESULT_CHECK_DISK_ACTIVE_FAILED},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " server result " << c.servResult);
        // Several rows share a result opcode, so an older message would satisfy the wait and be
        // read as this row's.
        MonitorStub::instance().clear();
        // The answer and detail must be in place before the request goes out, since a worker may
        // call the slot at once.
        FakeServer::instance().result[c.opcode] = c.servResult;
        FakeServer::instance().detail = c.servResult != 0 ? 0x6 : 0;
        request(c.opcode);
        ASSERT_TRUE(MonitorStub::instance().waitForOpcode(c.retOpcode, 1));
        Received r = MonitorStub::instance().withOpcode(c.retOpcode)[0];
        EXPECT_EQ(r.info.dPid, CLS_MON_SERVER_PID);
        EXPECT_EQ(r.info.dSid, SPACE_ID_KERNEL);
        EXPECT_EQ(r.info.dNid, 0);
        MON_VORN_OP_RESULT_S res{};
        ASSERT_TRUE(decodeResult(r, &res));
        EXPECT_EQ(res.nid, 0);
        EXPECT_EQ(res.opResult, c.result);
        // The server check and the disk check report a detail map of 0 even when the slot fails
        // and the fake offers 0x6; the other operations pass 0x6 on.
        bool commonPath = c.opcode != CLS_MON_OPER_CHECK_SERVER && c.opcode != CLS_MON_OPER_CHECK_DISK_ACTIVE;
        EXPECT_EQ(res.opResultDetailMap, commonPath && c.servResult != 0 ? 0x6u : 0u);
        FakeServer::instance().result[c.opcode] = 0;
    }
}

TEST_F(OperTest, SuccessfulConfigureIsLeftToTheServerToReport)
{
    MON_VORN_CLS_INFO_S info = sampleClsInfo(1, 2, 0x7, 19);
    // Two raises make the count non-zero, so that reading 0 after the configure proves something.
    increaseLeaseIllegalCnt();
    increaseLeaseIllegalCnt();
    request(CLS_MON_OPER_CONF_SERVER, info);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(getLeaseIllegalCnt(), 0u) << "a configure renews the lease";
    SlotCall call = FakeServer::instance().callsOf(CLS_MON_OPER_CONF_SERVER)[0];
    // The length is asserted before the copy, which would otherwise read past a shorter record.
    ASSERT_EQ(call.len, sizeof(MON_VORN_CLS_INFO_S));
    MON_VORN_CLS_INFO_S got;
    memcpy(&got, call.data.data(), sizeof(got));
    EXPECT_EQ(got.masterNid, 1);
    EXPECT_EQ(got.slaveNid, 2);
    EXPECT_EQ(got.nodeMap, 0x7u);
    EXPECT_EQ(got.epoch, 19u);
    EXPECT_EQ(memcmp(&got.vornDirtyFalg, &info.vornDirtyFalg, sizeof(info.vornDirtyFalg)), 0);
    // The absence of a message cannot be waited for, so the worker gets 60 ms in which a wrong one
    // could still arrive.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_CONF_SERVER).empty());
    // The server's own report once its start of work is done.
    ASSERT_EQ(sendVornOperResultToVorn(MON_VORN_OP_RESULT_SUCCESS, CLS_MON_OPER_RET_CONF_SERVER), 0);
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_RET_CONF_SERVER, 1));
    MON_VORN_OP_RESULT_S res{};
    ASSERT_TRUE(decodeResult(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_CONF_SERVER)[0], &res));
    EXPECT_EQ(res.opResult, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_EQ(res.opResultDetailMap, 0u);
}

// Both kinds of write-back share one slot and are told apart only by the 8-byte opcode passed as
// data: 20 from the monitor, 28 from the server itself.
TEST_F(OperTest, WriteModeSwitchesGiveTheServerTheOpcode)
{
    request(CLS_MON_OPER_WRITE_BACK);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_WRITE_BACK));
    // Single-node switch queued by the server: same slot, value 28, no result.
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_SINGLE_WRITE_BACK, nullptr, 0), 0);
    // The first call was awaited before the second operation was queued, so calls[0] is surely the
    // monitor's and calls[1] the server's own.
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_WRITE_BACK, 2));
    std::vector<SlotCall> calls = FakeServer::instance().callsOf(CLS_MON_OPER_WRITE_BACK);
    u64 first = 0;
    u64 second = 0;
    ASSERT_EQ(calls[0].len, 8u);
    ASSERT_EQ(calls[1].len, 8u);
    memcpy(&first, calls[0].data.data(), 8);
    memcpy(&second, calls[1].data.data(), 8);
    EXPECT_EQ(first, 20u);
    EXPECT_EQ(second, 28u);
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_RET_WRITE_BACK, 1));
    std::this_thread::sleep_for(50ms);
    // Two slot calls but one result: the single-node switch has no result opcode.
    EXPECT_EQ(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_WRITE_BACK).size(), 1u);
}

TEST_F(OperTest, StopAndServerOperationsSendNoResult)
{
    // The slot fails on purpose: even a failed stop must not produce a result.
    FakeServer::instance().result[CLS_MON_OPER_STOP_SERVER] = -1;
    request(CLS_MON_OPER_STOP_SERVER);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_STOP_SERVER));
    SlotCall stop = FakeServer::instance().callsOf(CLS_MON_OPER_STOP_SERVER)[0];
    ASSERT_EQ(stop.len, sizeof(MON_VORN_CLS_INFO_S));
    MON_VORN_CLS_INFO_S zero{};
    // Stop is run without decoding the cluster information that the request carried, so the slot
    // sees zeros rather than the sample values.
    EXPECT_EQ(memcmp(stop.data.data(), &zero, sizeof(zero)), 0) << "all-zero cluster information";
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_START_FEATURE, nullptr, 0), 0);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_START_FEATURE));
    std::this_thread::sleep_for(60ms);
    // getMonCliRetOpcode does map stop to 7, yet nothing may be sent under that opcode.
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_STOP_SERVER).empty());
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_CONF_SERVER).empty());
}

// The acknowledgement is given before the archive is decoded, so the monitor sees 0 although the
// operation then fails on the worker, with neither a slot call nor a result.
TEST_F(OperTest, UndecodableClusterInformationFailsWithoutResult)
{
    ARCHIVE_OBJ_S *a = newClsMonArchive();
    OArchiveStartObjOper(a, CLS_MON_SERV_INFO);
    a->ops->setUint16(a, CLS_MON_MASTER_ID_ITEM, 0);  // the rest is missing
    int ctx = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_EXPAND_SERVER, &ctx), 0);
    EXPECT_EQ(AckBox::instance().waitForContext(&ctx).item3, 0) << "queued";
    freeArchiveObj(a);
    // This log line marks the point where the worker has given up; checking for an empty slot
    // earlier would prove nothing.
    ASSERT_TRUE(waitUntil([] {
        return LogCapture::instance().contains("VORN monitor client handle failed, fail to data from tlv");
    }));
    EXPECT_TRUE(FakeServer::instance().callsOf(CLS_MON_OPER_EXPAND_SERVER).empty());
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_EXPAND_SERVER).empty());
}

// The server's operation 42 travels to the monitor as 44, and the monitor's answer comes back
// through the callback in the context. Once queued, the context is no longer touched by the test.
TEST_F(OperTest, ImportLockIsAnsweredByTheMonitor)
{
    MonitorStub::instance().lockAnswer = 0;
    void *clientMsg = allocRemoteProcessMsg(8);
    CLS_ASYNC_CONTEXT_S *ctx = createClsAsynContext(93, onLockAnswer, clientMsg);
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_LOCK_IMPORT_PROCESS, ctx, 0), 0);
    ASSERT_TRUE(waitUntil([] { return g_lock.calls.load() == 1; }));
    EXPECT_EQ(g_lock.result.load(), 0);
    EXPECT_EQ(g_lock.opcode.load(), 93u);
    EXPECT_EQ(g_lock.message.load(), clientMsg);
    std::vector<Received> locks = MonitorStub::instance().withOpcode(CLS_MON_OPER_LOCK_PROCESS);
    ASSERT_EQ(locks.size(), 1u);
    ARCHIVE_OBJ_S *a = decode(locks[0]);
    u64 op = 0;
    u32 proc = 0;
    u32 timeout = 0;
    ASSERT_EQ(getClsMonProcMutexArch(a, &op, &proc, &timeout), 0);
    freeArchiveObj(a);
    EXPECT_EQ(proc, static_cast<u32>(VORN_IMPORT_PROCESS_ID));
    // The time-out the library itself puts into the request; the server does not supply one.
    EXPECT_EQ(timeout, 100000u);

    // The monitor refuses (lock held elsewhere): the answer reaches the server.
    MonitorStub::instance().lockAnswer = -1;
    ctx = createClsAsynContext(94, onLockAnswer, allocRemoteProcessMsg(8));
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_UNLOCK_IMPORT_PROCESS, ctx, 0), 0);
    ASSERT_TRUE(waitUntil([] { return g_lock.calls.load() == 2; }));
    EXPECT_EQ(g_lock.result.load(), -1);
    EXPECT_EQ(g_lock.opcode.load(), 94u);
}

// The server holds a client message until the callback runs, so the callback must come with -1
// even when the monitor never answers or no master is known.
TEST_F(OperTest, ImportLockTimeOutOrUnknownMasterStillAnswersTheServer)
{
    MonitorStub::instance().dropLocks = true;
    fabricSetTimeUnitMs(20);
    CLS_ASYNC_CONTEXT_S *ctx = createClsAsynContext(93, onLockAnswer, allocRemoteProcessMsg(8));
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_LOCK_IMPORT_PROCESS, ctx, 0), 0);
    // EXPECT rather than ASSERT, so that a failed wait still reaches the line that restores the
    // time unit for later tests.
    EXPECT_TRUE(waitUntil([] { return g_lock.calls.load() == 1; }));
    EXPECT_EQ(g_lock.result.load(), -1);
    fabricSetTimeUnitMs(0);

    setClsMonCliMaster(CLS_MON_INVALID_NID);
    ctx = createClsAsynContext(94, onLockAnswer, allocRemoteProcessMsg(8));
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_UNLOCK_IMPORT_PROCESS, ctx, 0), 0);
    EXPECT_TRUE(waitUntil([] { return g_lock.calls.load() == 2; }));
    EXPECT_EQ(g_lock.result.load(), -1);
}

TEST_F(OperTest, RestartAndRepairPassTheServersContextThrough)
{
    void *msg = allocRemoteProcessMsg(4);
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_RESTART_DB_INSTANCE, msg, 4), 0);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_RESTART_DB_INSTANCE));
    SlotCall call = FakeServer::instance().callsOf(CLS_MON_OPER_RESTART_DB_INSTANCE)[0];
    // The very pointer must arrive, not a copy, because the slot takes over the message. The fake
    // only records it, so the test frees it in the server's place.
    EXPECT_EQ(call.ptr, msg);
    EXPECT_EQ(call.len, 4u);
    freeRemoteProcessMsg(msg);  // the slot takes the message
    int fsCtx = 0;
    ASSERT_EQ(addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_FS_REPAIR, &fsCtx, 0), 0);
    // The context is a local variable, so the test has to stay here until the slot has been called
    // with its address.
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_FS_REPAIR));
    EXPECT_EQ(FakeServer::instance().callsOf(CLS_MON_OPER_FS_REPAIR)[0].ptr, &fsCtx);
}

TEST_F(OperTest, ClusterInformationForwardedToANodeRunsAsItsOperation)
{
    MON_VORN_CLS_INFO_S info = sampleClsInfo(0, 2, 0x5, 33);
    // Node 0 is the node under test, so the operation comes back to this library and must reach
    // the slot as if the monitor had sent it.
    ASSERT_EQ(sendVornOperToVorn(0, &info, CLS_MON_OPER_SYNC), 0);
    ASSERT_TRUE(waitSlot(CLS_MON_OPER_SYNC));
    SlotCall call = FakeServer::instance().callsOf(CLS_MON_OPER_SYNC)[0];
    ASSERT_EQ(call.len, sizeof(MON_VORN_CLS_INFO_S));
    MON_VORN_CLS_INFO_S got;
    memcpy(&got, call.data.data(), sizeof(got));
    EXPECT_EQ(got.epoch, 33u);
    EXPECT_EQ(got.slaveNid, 2);
    EXPECT_EQ(got.nodeMap, 0x5u);
    EXPECT_EQ(memcmp(&got.vornDirtyFalg, &info.vornDirtyFalg, sizeof(info.vornDirtyFalg)), 0);
}

// Needs no fixture: the maps are called directly, without cluster or workers.
TEST(OperMaps, OpcodeClassesAndResultMaps)
{
    EXPECT_EQ(getMonCliRetOpcode(CLS_MON_OPER_STOP_SERVER), static_cast<u64>(CLS_MON_OPER_RET_STOP_SERVER));
    EXPECT_EQ(getMonCliRetOpcode(CLS_MON_OPER_CHECK_DISK_ACTIVE),
              static_cast<u64>(CLS_MON_OPER_RET_CHECK_DISK_ACTIVE));
    EXPECT_EQ(getMonCliRetOpcode(CLS_MON_OPER_SINGLE_WRITE_BACK), 0u);
    // The counterparts of the table's special cases: 6 is special for configure and sync but not
    // for shrink, and 605 for expand but not for configure.
    EXPECT_EQ(setMonCliHandleOpFaultResult(CLS_MON_OPER_SHRINK_SERVER, 6), MON_VORN_OP_RESULT_FAILED);
    EXPECT_EQ(setMonCliHandleOpFaultResult(CLS_MON_OPER_CONF_SERVER, 605), MON_VORN_OP_RESULT_FAILED);
    // Stop, the two single-node switches and start feature: they neither answer the monitor nor
    // need cluster information decoded.
    for (u64 op : {2u, 28u, 29u, 30u}) {
        EXPECT_TRUE(notNeedRespond(op)) << op;
        EXPECT_FALSE(isNeedGetClsInfo(op)) << op;
    }
    // Despite its name the class also holds the write-back opcodes 20 and 28, the ones whose slot
    // is given the opcode.
    for (u64 op : {20u, 22u, 28u, 29u}) {
        EXPECT_TRUE(isWriteThroughOp(op)) << op;
    }
    EXPECT_FALSE(isWriteThroughOp(CLS_MON_OPER_CONF_SERVER));
}

}  // namespace
