/*
 * Tests the heartbeat thread and the lease in a small cluster with a fake server and a stub
 * monitor that records what it receives. Sleep, clock and master lookup are replaced through
 * hooks, so a test can speed the thread up, hold it inside its sleep or move time by a chosen
 * step. The hooks and the tests talk through atomics, because they run on different threads. A
 * test that needs the fast or gated timing installs its hooks before it registers the server, so
 * that the first pass already uses them.
 */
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
std::atomic<bool> g_stalled{false};
// The heartbeat thread waits in its sleep while the lease counter is at or
// above the gate, so a test can look at the counter where it wants to.
constexpr u32 kOpenGate = 0xFFFFFFFFu;
std::atomic<u32> g_gate{kOpenGate};
std::atomic<bool> g_gated{false};

// Holds the heartbeat thread in its sleep while a test needs it quiet.
void stallingSleep(u32)
{
    // g_stalled tells the test that the thread has arrived here and will send nothing until
    // g_stall drops. Setting g_stall alone would not do, as a pass could still be under way.
    g_stalled = g_stall.load();
    while (g_stall.load()) {
        std::this_thread::sleep_for(1ms);
    }
    g_stalled = false;
}

// A pass costs next to nothing but moves the clock on by its 20 ms.
void fastSleep(u32 ticks)
{
    // A tick is 10 ms, so the two ticks of a pass make 20 ms. The short real sleep lets the other
    // threads run.
    g_fakeMs.fetch_add(static_cast<u64>(ticks) * 10u);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void gatedSleep(u32 ticks)
{
    fastSleep(ticks);
    // The thread is let go either by raising the gate or by clearing the lease counter; both are
    // read again every millisecond.
    while (getLeaseIllegalCnt() >= g_gate.load()) {
        g_gated = true;
        std::this_thread::sleep_for(1ms);
    }
    g_gated = false;
}

// True once the heartbeat thread waits at the gate with the counter at `count`.
bool waitAtGate(u32 count)
{
    g_gate = count;
    // g_gated alone is not enough. Just after the gate moves from 499 to 540 it can still be true
    // from the old gate, and only the counter shows that the thread has not got there yet. A
    // counter already past the wanted value never matches unless it is cleared.
    return waitUntil([count] { return g_gated.load() && getLeaseIllegalCnt() == count; }, 60s);
}

// The fake clock at each heartbeat the server was asked for.
std::mutex g_stampMu;
std::vector<u64> g_stamps;
s32 stampingHeartbeat(MON_VORN_HEARTBEAT_S *hb)
{
    {
        std::lock_guard<std::mutex> lock(g_stampMu);
        g_stamps.push_back(g_fakeMs.load());
    }
    return fakeHeartbeat(hb);
}
size_t stampCount()
{
    std::lock_guard<std::mutex> lock(g_stampMu);
    return g_stamps.size();
}

// The server's answer to a lost lease: it queues a stop of its own.
s32 stoppingInformLease(bool legal)
{
    (void)fakeInformLease(legal);
    if (!legal) {
        // This is called on the heartbeat thread, from notifyIllegalState, so the stop is put in
        // the queue instead of being carried out here.
        return addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_STOP_SERVER, nullptr, 0);
    }
    return 0;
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
        // The hooks, the cached master and the lease counter live as long as the process, so
        // whatever an earlier test left in them is replaced before the modules start.
        setClsMonMasterQueryFunc(countingMasterQuery);
        setClsMonCliMaster(CLS_MON_INVALID_NID);
        clearLeaseIllegalCnt();
        ASSERT_EQ(initClsMonCli(), 0);
        ASSERT_EQ(initVornMon(), 0);
    }
    void TearDown() override
    {
        // The thread must be let out of its sleep before anything else. While held there it cannot
        // notice that the server has been unregistered, and it would not end.
        g_stall = false;
        g_gate = kOpenGate;
        unregVornMonOperSet();
        exitVornMon();
        exitClsMonCli();
        setClsMonSleepFunc(nullptr);
        setClsMonClockFunc(nullptr);
        setClsMonMasterQueryFunc(nullptr);
        cluster_.reset();
    }
    void registerServer(MON_VORN_OPER_SET_S set = FakeServer::operSet())
    {
        ASSERT_EQ(regVornMonOperSet(CLS_MON_CLIENT_PID, &set), 0);
    }
    std::unique_ptr<Cluster> cluster_;
};

TEST_F(HeartbeatTest, HeartbeatEveryThirdPassOfTwentyMilliseconds)
{
    setClsMonSleepFunc(fastSleep);
    setClsMonClockFunc(fakeNow);
    {
        std::lock_guard<std::mutex> lock(g_stampMu);
        g_stamps.clear();
    }
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    set.heartBeat = stampingHeartbeat;
    registerServer(set);
    ASSERT_TRUE(waitUntil([] { return stampCount() >= 20; }));
    // The thread is ended before the stamps are compared, so none are added while the loop below
    // reads them.
    unregVornMonOperSet();
    waitClsMonHeartbeatThreadExit();
    std::lock_guard<std::mutex> lock(g_stampMu);
    for (size_t i = 1; i < g_stamps.size(); ++i) {
        // The clock moves only in the sleep hook, and three sleeps of 20 ms lie between two
        // sending passes. Stamps therefore run like 1000000, 1000060, 1000120.
        EXPECT_EQ(g_stamps[i] - g_stamps[i - 1], 60u) << "heartbeat " << i;
    }
}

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
    // Twelve heartbeats give eleven gaps, and the median is the sixth in order, so a few delayed
    // heartbeats do not spoil the result.
    double median = gaps[gaps.size() / 2];
    // Never faster than three 20 ms sleeps; the exact cadence is checked by
    // the clock seam above, so a loaded machine only needs a wide upper bound.
    EXPECT_GE(median, 40.0);
    EXPECT_LE(median, 400.0);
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
    // Long enough for about four turns to report. Each finds the empty state and returns 1, which
    // neither sends nor counts towards the lease.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT).empty());
    EXPECT_EQ(getLeaseIllegalCnt(), 0u);
    // The running thread asks for the state anew at each turn, so heartbeats begin without a
    // second registration.
    FakeServer::instance().hbStatus = MON_VORN_STATE_READY;
    EXPECT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, 1));
}

TEST_F(HeartbeatTest, NothingIsSentWithoutAMaster)
{
    // With no master cached and a lookup that fails, the attempt ends before the server is asked
    // for its state. That also returns 1, so the lease counter stays at 0.
    setClsMonMasterQueryFunc([](u16 *) -> s32 { return -1; });
    registerServer();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT).empty());
    EXPECT_EQ(getLeaseIllegalCnt(), 0u);
}

TEST_F(HeartbeatTest, LostLeaseTellsTheServerOnceAndAsksForTheMasterAgain)
{
    setClsMonSleepFunc(gatedSleep);
    setClsMonClockFunc(fakeNow);
    g_gate = 499;
    registerServer();
    ASSERT_TRUE(waitAtGate(499));
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 0) << "lease still legal";
    EXPECT_FALSE(LogCapture::instance().contains("VORN_STATE_LEASE"));
    u32 queriesBefore = g_masterQueries.load();
    EXPECT_LE(queriesBefore, 1u) << "the master stays cached while the lease is legal";
    // Going from 499 to 540 takes 41 attempts. The first still sees a count of 499 and uses the
    // cached master; the other 40 see 500 to 539, drop it and query again, which gives the 40
    // extra lookups expected below.
    ASSERT_TRUE(waitAtGate(540));
    // Only the attempt that sees exactly 500 calls informLease; those that see 501 to 539 do not.
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 1);
    EXPECT_EQ(FakeServer::instance().leaseLegalArg.load(), 0);
    EXPECT_EQ(LogCapture::instance().count("VORN_STATE_LEASE:monitor notify VORN serv lease illegal msg."), 1u);
    EXPECT_EQ(g_masterQueries.load(), queriesBefore + 40) << "each heartbeat from the 500th on looks the master up";

    // The monitor's heartbeat acknowledgement restores the lease.
    g_gate = 50;  // the thread stops again once 50 more heartbeats go unanswered
    // The counter stands at 540, above the new gate of 50, so the thread stays held while the
    // request is prepared. The acknowledgement sets the counter to 0 and so releases it. Had the
    // gate been lowered afterwards, the thread could have run past 50 already.
    ARCHIVE_OBJ_S *ack = newClsMonArchive();
    HEART_BEAT_ACK_S hbAck{0, 1};
    addClsMonHbAckToArch(ack, &hbAck);
    int ctx = 0;
    AckBox::instance().clear();
    u32 queriesAtAck = g_masterQueries.load();
    ASSERT_EQ(cluster_->sendRequest(ack, CLS_MON_OPER_HEART_BEAT_ACK, &ctx), 0);
    EXPECT_EQ(AckBox::instance().waitForContext(&ctx).item3, 0);
    freeArchiveObj(ack);
    ASSERT_TRUE(waitAtGate(50)) << "counting starts again from 0";
    // While the counter climbs from 0 to 50 it is below the limit, so no attempt drops the cached
    // master.
    EXPECT_LE(g_masterQueries.load(), queriesAtAck + 1) << "the master is cached again";
    EXPECT_EQ(FakeServer::instance().leaseCalls.load(), 1);
    EXPECT_EQ(LogCapture::instance().count("VORN_STATE_LEASE:monitor notify VORN serv lease illegal msg."), 1u);
}

TEST_F(HeartbeatTest, LostLeaseStopsTheServer)
{
    setClsMonSleepFunc(gatedSleep);
    setClsMonClockFunc(fakeNow);
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    set.informLease = stoppingInformLease;
    g_gate = 499;
    registerServer(set);
    ASSERT_TRUE(waitAtGate(499));
    // Gives a stop that was queued too early the time to arrive and be noticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(FakeServer::instance().callsOf(CLS_MON_OPER_STOP_SERVER).empty()) << "still serving";
    // Lets the thread run on to 510. The attempt that sees 500 queues the stop, which is handled
    // apart from the heartbeat and so has to be waited for.
    g_gate = 510;
    ASSERT_TRUE(waitUntil([] { return FakeServer::instance().callsOf(CLS_MON_OPER_STOP_SERVER).size() == 1; }));
    SlotCall stop = FakeServer::instance().callsOf(CLS_MON_OPER_STOP_SERVER)[0];
    ASSERT_EQ(stop.len, sizeof(MON_VORN_CLS_INFO_S));
    MON_VORN_CLS_INFO_S zero{};
    EXPECT_EQ(memcmp(stop.data.data(), &zero, sizeof(zero)), 0) << "a stop carries no cluster information";
    ASSERT_TRUE(waitAtGate(510));
    EXPECT_EQ(FakeServer::instance().callsOf(CLS_MON_OPER_STOP_SERVER).size(), 1u) << "one stop per lost lease";
    // The stop was queued on this side and not requested by the monitor, so no stop result may go
    // out to it.
    EXPECT_TRUE(MonitorStub::instance().withOpcode(CLS_MON_OPER_RET_STOP_SERVER).empty());
}

std::atomic<u32> g_passes{0};

// Every pass takes 900 ms by the clock: each one is overdue.
void slowSleep(u32)
{
    // 900 is above the 799 ms limit, so the overdue branch raises the report flag after the sleep,
    // without waiting for the idle passes to add up.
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
    // The thread has ended, so the number of passes is final, but the last heartbeats may still be
    // on their way. With 60 passes this waits for 55.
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

    // The master id is the second member, so this event names node 1, where the second monitor
    // endpoint listens.
    EVENT_CLUSTER_CHANGE_S change{0x3, 1, 0};
    procSysNodeChgEvent(7, &change, sizeof(change));
    procSysNodeChgEvent(EVENT_BROADCAST_CLUSTER_CHANGE, nullptr, 0);
    EXPECT_EQ(getClsMonCliMaster(), CLS_MON_INVALID_NID) << "ignored events change nothing";

    // Even with the server ready the thread cannot send yet, since no master is cached and the
    // lookup fails. That leaves time to stall it before the real event.
    FakeServer::instance().hbStatus = MON_VORN_STATE_READY;
    g_stall = true;
    setClsMonSleepFunc(stallingSleep);  // the thread sends no more
    ASSERT_TRUE(waitUntil([] { return g_stalled.load(); }));
    // Cleared only once the thread is known to be stalled, so what arrives from here on comes from
    // the event.
    MonitorStub::instance().clear();
    procSysNodeChgEvent(EVENT_BROADCAST_CLUSTER_CHANGE, &change, sizeof(change));
    EXPECT_EQ(getClsMonCliMaster(), 1);
    ASSERT_TRUE(MonitorStub::instance().waitForOpcode(CLS_MON_OPER_HEART_BEAT, 1));
    // A second heartbeat would need a moment to arrive; the pause makes sure it would be counted.
    std::this_thread::sleep_for(30ms);
    std::vector<Received> hbs = MonitorStub::instance().withOpcode(CLS_MON_OPER_HEART_BEAT);
    ASSERT_EQ(hbs.size(), 1u) << "one heartbeat, from the event";
    EXPECT_EQ(hbs[0].info.dNid, 1);
    // The thread must be released before the wait below, which would otherwise never end, because
    // a stalled thread does not get back to its registration check.
    g_stall = false;
    setClsMonSleepFunc(nullptr);
    unregVornMonOperSet();
    waitClsMonHeartbeatThreadExit();
    setClsMonCliMaster(CLS_MON_INVALID_NID);
}

}  // namespace
