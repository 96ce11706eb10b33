#include "sentinel/mon_cli_vorn_heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sentinel/mon_cli_vorn_heartbeat_ack.h"
#include "sentinel/sentinel_plugin_test_support.h"

namespace {

using namespace sentinel_test;

std::atomic<u64> g_fakeMs{1000000};
std::atomic<u32> g_masterQueries{0};
std::atomic<bool> g_stall{false};

// Holds the heartbeat thread in its sleep while a test needs it quiet.
void stallingSleep(u32)
{
    while (g_stall.load()) {
        std::this_thread::sleep_for(1ms);
    }
}

// A pass costs next to nothing but moves the clock on by its 20 ms.
void fastSleep(u32 ticks)
{
    g_fakeMs.fetch_add(static_cast<u64>(ticks) * 10u);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}
u64 fakeNow() { return g_fakeMs.load(); }
s32 countingMasterQuery(u16 *master)
{
    g_masterQueries.fetch_add(1);
    *master = 0;
    return 0;
}

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<Cluster>(0);
        FakeServer::instance().reset();
        MonitorStub::instance().clear();
        LogCapture::instance().clear();
        g_masterQueries = 0;
        setClsMonMasterQueryFunc(countingMasterQuery);
        setClsMonCliMaster(CLS_MON_INVALID_NID);
        clearLeaseIllegalCnt();
        ASSERT_EQ(initClsMonCli(), 0);
        ASSERT_EQ(initVornMon(), 0);
    }
    void TearDown() override
    {
        g_stall = false;
        unregVornMonOperSet();
        exitVornMon();
        exitClsMonCli();
        setClsMonSleepFunc(nullptr);
        setClsMonClockFunc(nullptr);
        setClsMonMasterQueryFunc(nullptr);
        cluster_.reset();
    }
    void registerServer()
    {
        MON_VORN_OPER_SET_S set = FakeServer::operSet();
        ASSERT_EQ(regVornMonOperSet(CLS_MON_CLIENT_PID, &set), 0);
    }
    std::unique_ptr<Cluster> cluster_;
};

TEST_F(HeartbeatTest, HeartbeatsAboutEverySixtyMilliseconds)
{
    registerServer();
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, 12));
    std::vector<Received> hbs = MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT);
    std::vector<double> gaps;
    for (size_t i = 1; i < hbs.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(hbs[i].when - hbs[i - 1].when).count());
    }
    std::sort(gaps.begin(), gaps.end());
    double median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 40.0);
    EXPECT_LE(median, 150.0);
    // Addressed to the monitor (node 0, space 1, module 1072) from this library.
    const RPM_INFO_S &info = hbs[0].info;
    EXPECT_EQ(info.dSid, SPACE_ID_KERNEL);
    EXPECT_EQ(info.dPid, CLS_MON_SERVER_PID);
    EXPECT_EQ(info.sPid, CLS_MON_CLIENT_PID);
    EXPECT_EQ(info.sSid, SPACE_ID_VORN_SERV);
    ARCHIVE_OBJ_S *a = decode(hbs[0]);
    MON_VORN_HEARTBEAT_S hb{};
    ASSERT_EQ(getClsMonHbInfoArch(a, &hb), 0);
    freeArchiveObj(a);
    EXPECT_EQ(hb.status, static_cast<u32>(MON_VORN_STATE_NORMAL));
    EXPECT_EQ(hb.startTime, 1000u);
}

TEST_F(HeartbeatTest, NothingIsSentWhileTheServerInitialises)
{
    FakeServer::instance().hbStatus = MON_VORN_STATE_EMPTY;
    registerServer();
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT).empty());
    EXPECT_EQ(getLeaseIllegalCnt(), 0u);
    FakeServer::instance().hbStatus = MON_VORN_STATE_READY;
    EXPECT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, 1));
}

TEST_F(HeartbeatTest, NothingIsSentWithoutAMaster)
{
    setClsMonMasterQueryFunc([](u16 *) -> s32 { return -1; });
    registerServer();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT).empty());
    EXPECT_EQ(getLeaseIllegalCnt(), 0u);
}

TEST_F(HeartbeatTest, LostLeaseTellsTheServerOnceAndAsksForTheMasterAgain)
{
    setClsMonSleepFunc(fastSleep);
    setClsMonClockFunc(fakeNow);
    registerServer();
    ASSERT_TRUE(waitUntil([] { return getLeaseIllegalCnt() >= 480; }, 60s));
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 0) << "lease still legal";
    u32 queriesBefore = g_masterQueries.load();
    EXPECT_LE(queriesBefore, 1u) << "the master stays cached while the lease is legal";
    ASSERT_TRUE(waitUntil([] { return getLeaseIllegalCnt() >= 540; }, 60s));
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 1);
    EXPECT_EQ(FakeServer::instance().leaseLegalArg.load(), 0);
    EXPECT_EQ(LogCapture::instance().count("VORN_STATE_LEASE:monitor notify VORN serv lease illegal msg."), 1u);
    EXPECT_GE(g_masterQueries.load(), queriesBefore + 30) << "each heartbeat looks the master up again";

    // The monitor's heartbeat acknowledgement restores the lease.
    ARCHIVE_OBJ_S *ack = newClsMonArchive();
    HEART_BEAT_ACK_S hbAck{0, 1};
    addClsMonHbAckToArch(ack, &hbAck);
    int ctx = 0;
    AckBox::instance().clear();
    ASSERT_EQ(cluster_->sendRequest(ack, CLS_MON_OPER_HEART_BEAT_ACK, &ctx), 0);
    EXPECT_EQ(AckBox::instance().waitForContext(&ctx).item3, 0);
    freeArchiveObj(ack);
    EXPECT_LT(getLeaseIllegalCnt(), 100u);
    std::this_thread::sleep_for(20ms);
    u32 settled = g_masterQueries.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(g_masterQueries.load(), settled + 1) << "the master is cached again";
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 1);
}

std::atomic<u32> g_passes{0};

// Every pass takes 900 ms by the clock: each one is overdue.
void slowSleep(u32)
{
    g_fakeMs.fetch_add(900);
    g_passes.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

TEST_F(HeartbeatTest, AnOverduePassBringsTheNextHeartbeatForward)
{
    setClsMonClockFunc(fakeNow);
    setClsMonSleepFunc(slowSleep);
    g_passes = 0;
    registerServer();
    ASSERT_TRUE(waitUntil([] { return g_passes.load() >= 60; }));
    unregVornMonOperSet();
    waitClsMonHeartbeatThreadExit();
    u32 passes = g_passes.load();
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, passes - 5));
    size_t beats = MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT).size();
    // Every other pass at least; on time it would be every third.
    EXPECT_GE(beats * 2 + 2, static_cast<size_t>(passes)) << beats << " heartbeats in " << passes << " passes";
    EXPECT_TRUE(LogCapture::instance().contains("send heartbeat sleep too long,cost time:900 ms"));
}

TEST_F(HeartbeatTest, ClusterChangeEventRedirectsHeartbeatsAndSendsOneAtOnce)
{
    auto otherMonitor = cluster_->startEndpoint(1, SPACE_ID_KERNEL);
    ASSERT_NE(otherMonitor, nullptr);
    otherMonitor->registerHandler(CLS_MON_SERVER_PID, &MonitorStub::handler);
    FakeServer::instance().hbStatus = MON_VORN_STATE_EMPTY;  // the thread stays quiet
    setClsMonMasterQueryFunc([](u16 *) -> s32 { return -1; });  // only the event names a master
    registerServer();

    EVENT_CLUSTER_CHANGE_S change{0x3, 1, 0};
    procSysNodeChgEvent(7, &change, sizeof(change));
    procSysNodeChgEvent(EVENT_BROADCAST_CLUSTER_CHANGE, nullptr, 0);
    EXPECT_EQ(getClsMonCliMaster(), CLS_MON_INVALID_NID) << "ignored events change nothing";

    FakeServer::instance().hbStatus = MON_VORN_STATE_READY;
    g_stall = true;
    setClsMonSleepFunc(stallingSleep);  // the thread sends no more
    std::this_thread::sleep_for(100ms);
    MonitorStub::instance().clear();
    procSysNodeChgEvent(EVENT_BROADCAST_CLUSTER_CHANGE, &change, sizeof(change));
    EXPECT_EQ(getClsMonCliMaster(), 1);
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, 1));
    std::this_thread::sleep_for(30ms);
    std::vector<Received> hbs = MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT);
    ASSERT_EQ(hbs.size(), 1u) << "one heartbeat, from the event";
    EXPECT_EQ(hbs[0].info.dNid, 1);
    g_stall = false;
    setClsMonSleepFunc(nullptr);
    unregVornMonOperSet();
    waitClsMonHeartbeatThreadExit();
    setClsMonCliMaster(CLS_MON_INVALID_NID);
}

}  // namespace
