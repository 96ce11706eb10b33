// Client sessions over a real transport: join, keep-alive, repeated and
// restarted joins, epoch renewal, time-outs and the subscriptions dropped with
// a session.
#include "server/core/serv_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/core_seam.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_msg_test_support.h"
#include "server/core/serv_state.h"
#include "server/proto/clock_test_support.h"

using namespace msg_test;

namespace {

std::atomic<u64> s_nowNs{5000000000000ULL};
u64 testClock() { return s_nowNs.load(); }
void advanceMs(u64 ms) { s_nowNs += ms * 1000000ULL; }

std::mutex s_dropLock;
std::vector<std::string> s_dropped;
s32 recordDrop(const char *site, u16 nodeId, u16 sid)
{
    std::lock_guard<std::mutex> guard(s_dropLock);
    s_dropped.push_back(std::string(site) + ":" + std::to_string(nodeId) + "-" + std::to_string(sid));
    return 0;
}

// The session worker's processing, run on the messaging thread for the test.
void sessionHandler(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    (void)vornServerProcSessionMsg(info.rpmOpCode, msg, info.rpmLen);
}

class Sessions : public ServerClientFixture {
protected:
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        useTestClock(testClock, nullptr);
        core_test::resetSubsysTables();
        core_test::replication().vornSyncProcessDelSubInfo = recordDrop;
        {
            std::lock_guard<std::mutex> guard(s_dropLock);
            s_dropped.clear();
        }
        setVornServState(VORN_NORMAL_STATE);
        setVornServRole(VORN_MASTER_ROLE);
        start(sessionHandler);
    }
    void TearDown() override
    {
        ServerClientFixture::TearDown();
        vornServerSessionDestroy();
        useRealClock();
        core_test::resetSubsysTables();
    }
    // Sends a session message and gives the answer (status 0 when none).
    VornSessionAck send(u32 type, u16 cliEpoch, u16 epochFlag, u64 epoch, u32 timeout = kAnswerUnits)
    {
        AnswerLog::instance().clear();
        VornSessionMsg m{cliEpoch, epochFlag, type, epoch};
        u8 body[VORN_SESSION_MSG_LEN];
        encodeVornSessionMsg(&m, body);
        request(VORN_OP_SESSION_JOIN, body, sizeof(body), timeout);
        Answer a = one();
        VornSessionAck ack{};
        if (a.result == 0 && a.payload.size() == VORN_SESSION_MSG_LEN) {
            decodeVornSessionAck(a.payload.data(), &ack);
        }
        return ack;
    }
    size_t dropped()
    {
        std::lock_guard<std::mutex> guard(s_dropLock);
        return s_dropped.size();
    }
};

TEST(SessionWire, MessagesAreLittleEndianFieldByField)
{
    VornSessionMsg m{0x0102, 1, VORN_SESSION_KEEP, 0x1122334455667788ULL};
    u8 b[VORN_SESSION_MSG_LEN];
    encodeVornSessionMsg(&m, b);
    const u8 expect[] = {0x02, 0x01, 1, 0, 3, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(b, expect, sizeof(expect)), 0);
    VornSessionMsg back{};
    decodeVornSessionMsg(b, &back);
    EXPECT_EQ(back.cliEpoch, 0x0102);
    EXPECT_EQ(back.sessionEpoch, 0x1122334455667788ULL);
}

TEST(SessionWire, AnswersAreLittleEndianFieldByField)
{
    VornSessionAck a{0, 1, VORN_SESSION_RESET, 0x0A0B0C0D0E0F1011ULL};
    u8 b[VORN_SESSION_MSG_LEN];
    encodeVornSessionAck(&a, b);
    const u8 expect[] = {0, 0, 1, 0, 2, 0, 0, 0, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(memcmp(b, expect, sizeof(expect)), 0);
    VornSessionAck back{};
    decodeVornSessionAck(b, &back);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.status, (u32)VORN_SESSION_RESET);
    EXPECT_EQ(back.sessionEpoch, 0x0A0B0C0D0E0F1011ULL);
}

TEST_F(Sessions, JoinThenKeepAlive)
{
    VornSessionAck j = send(VORN_SESSION_JOIN, 7, 0, 0);
    EXPECT_EQ(j.status, (u32)VORN_SESSION_JOINED);
    EXPECT_EQ(j.version, 1);
    ASSERT_NE(j.sessionEpoch, 0u);
    VornSessionAck k = send(VORN_SESSION_KEEP, 7, 1, j.sessionEpoch);
    EXPECT_EQ(k.status, (u32)VORN_SESSION_KEPT);
    EXPECT_EQ(k.sessionEpoch, j.sessionEpoch);
    // Without the epoch flag the epoch is not compared.
    k = send(VORN_SESSION_KEEP, 7, 0, 12345);
    EXPECT_EQ(k.status, (u32)VORN_SESSION_KEPT);
    // A wrong epoch ends the session.
    k = send(VORN_SESSION_KEEP, 7, 1, j.sessionEpoch + 1);
    EXPECT_EQ(k.status, (u32)VORN_SESSION_RESET);
    EXPECT_EQ(k.sessionEpoch, 0u);
    EXPECT_EQ(dropped(), 1u);
    EXPECT_EQ(s_dropped[0], "site0:1-150");
}

TEST_F(Sessions, RepeatedJoinIsIgnoredAndARestartedClientIsReset)
{
    VornSessionAck first = send(VORN_SESSION_JOIN, 7, 0, 0);
    ASSERT_EQ(first.status, (u32)VORN_SESSION_JOINED);
    VornSessionAck again = send(VORN_SESSION_JOIN, 7, 0, 0, kSilenceUnits);
    EXPECT_EQ(again.status, 0u);  // no answer
    VornSessionAck restarted = send(VORN_SESSION_JOIN, 8, 0, 0);
    EXPECT_EQ(restarted.status, (u32)VORN_SESSION_RESET);
    EXPECT_EQ(dropped(), 1u);
    advanceMs(1);
    VornSessionAck rejoin = send(VORN_SESSION_JOIN, 8, 0, 0);
    EXPECT_EQ(rejoin.status, (u32)VORN_SESSION_JOINED);
    EXPECT_NE(rejoin.sessionEpoch, first.sessionEpoch);
}

TEST_F(Sessions, RenewedEpochResetsTheNextCheckedKeepAlive)
{
    VornSessionAck j = send(VORN_SESSION_JOIN, 3, 0, 0);
    ASSERT_EQ(j.status, (u32)VORN_SESSION_JOINED);
    advanceMs(5);
    renewVornServAllSessionEpoch();
    u64 now = 0;
    ASSERT_EQ(getVornServSessionEpoch("site0", 1, 150, &now), 0);
    EXPECT_NE(now, j.sessionEpoch);
    EXPECT_EQ(checkSessionEpoch("site0", 1, 150, j.sessionEpoch), -1);
    EXPECT_EQ(checkSessionEpoch("site0", 1, 150, now), 0);
    EXPECT_EQ(checkSessionEpoch("site0", 1, 150, 0), 0);
    VornSessionAck k = send(VORN_SESSION_KEEP, 3, 1, j.sessionEpoch);
    EXPECT_EQ(k.status, (u32)VORN_SESSION_RESET);
    EXPECT_EQ(checkSessionEpoch("site0", 1, 150, now), -1);  // session gone
}

TEST_F(Sessions, RenewalOnANodeThatIsNotMasterClearsEpochs)
{
    ASSERT_EQ(send(VORN_SESSION_JOIN, 3, 0, 0).status, (u32)VORN_SESSION_JOINED);
    setVornServRole(VORN_SLAVE_ROLE);
    renewVornServAllSessionEpoch();
    u64 epoch = 1;
    ASSERT_EQ(getVornServSessionEpoch("site0", 1, 150, &epoch), 0);
    EXPECT_EQ(epoch, 0u);
    // A join on a node that is not master is answered reset.
    EXPECT_EQ(send(VORN_SESSION_JOIN, 4, 0, 0).status, (u32)VORN_SESSION_RESET);
}

TEST_F(Sessions, SilenceOf6SecondsEndsTheSession)
{
    VornSessionAck j = send(VORN_SESSION_JOIN, 5, 0, 0);
    ASSERT_EQ(j.status, (u32)VORN_SESSION_JOINED);
    advanceMs(5999);
    vornServerSessionTimeoutCheck();
    EXPECT_EQ(dropped(), 0u);
    EXPECT_EQ(send(VORN_SESSION_KEEP, 5, 1, j.sessionEpoch).status, (u32)VORN_SESSION_KEPT);
    advanceMs(5999);
    vornServerSessionTimeoutCheck();
    EXPECT_EQ(dropped(), 0u);
    advanceMs(1);
    vornServerSessionTimeoutCheck();
    EXPECT_EQ(dropped(), 1u);
    EXPECT_EQ(send(VORN_SESSION_KEEP, 5, 0, 0).status, (u32)VORN_SESSION_RESET);
}

// A message that is no session message (an unknown type, a body shorter or
// longer than the layout, none at all) is answered with the error, never left
// to the client's time-out.
TEST_F(Sessions, MessagesThatAreNoSessionMessagesAreAnsweredWithTheError)
{
    u8 unknownType[VORN_SESSION_MSG_LEN];
    VornSessionMsg m {1, 0, 9, 0};
    encodeVornSessionMsg(&m, unknownType);
    const u8 longBody[VORN_SESSION_MSG_LEN + 4] = {};
    struct Row {
        const u8 *body;
        u32 length;
    } rows[] = {{unknownType, sizeof(unknownType)}, {longBody, 2}, {longBody, sizeof(longBody)}, {longBody, 0}};
    for (const Row &row : rows) {
        AnswerLog::instance().clear();
        request(VORN_OP_SESSION_JOIN, row.body, row.length);
        Answer a = one();
        ASSERT_EQ(a.result, 0) << row.length;
        EXPECT_EQ(a.opcode, (u64)VORN_OP_ERROR) << row.length;
        EXPECT_EQ(readAck(a).code, VORN_ERR) << row.length;
    }
    // The session table is unchanged: a real join is still a first join.
    EXPECT_EQ(send(VORN_SESSION_JOIN, 1, 0, 0).status, (u32)VORN_SESSION_JOINED);
}

// Node 16 or sid 200 lies outside the table (the transport cannot even carry
// such a sender, so the bounds are checked at the lookups).
TEST_F(Sessions, AddressesOutsideTheTableAreRefused)
{
    ASSERT_EQ(send(VORN_SESSION_JOIN, 1, 0, 0).status, (u32)VORN_SESSION_JOINED);
    u64 epoch = 0;
    EXPECT_EQ(getVornServSessionEpoch("site0", 1, 150, &epoch), 0);
    EXPECT_EQ(getVornServSessionEpoch("site0", 16, 150, &epoch), -1);
    EXPECT_EQ(getVornServSessionEpoch("site0", 1, 200, &epoch), -1);
    EXPECT_EQ(getVornServSessionEpoch(nullptr, 1, 150, &epoch), -1);
    EXPECT_EQ(getVornServSessionEpoch("other", 1, 150, &epoch), -1);
}

void cbA(const char *, const VornSessionKey *, s32) {}

TEST(SessionCallbacks, RegisteredOnceAndUnregistered)
{
    VornServSessionSite site{};
    INIT_LIST_HEAD(&site.callbacks);
    EXPECT_EQ(vornServerSessionStatusRegister(&site, cbA), 0);
    EXPECT_EQ(vornServerSessionStatusRegister(&site, cbA), -1);
    EXPECT_EQ(vornServerSessionStatusUnregister(&site, cbA), 0);
    EXPECT_EQ(vornServerSessionStatusUnregister(&site, cbA), -1);
    EXPECT_TRUE(list_empty(&site.callbacks));
}

TEST(SessionModule, InitStartsAndExitStopsTheWorkers)
{
    ASSERT_EQ(vornServerSessionInit(), 0);
    EXPECT_EQ(addSessionMsgToQueue(VORN_OP_SESSION_CHECK, nullptr, 0), 0);
    EXPECT_EQ(vornServerSessionExit(), 0);
    EXPECT_EQ(addSessionMsgToQueue(VORN_OP_SESSION_CHECK, nullptr, 0), -1);
}

// Joins keep arriving on the messaging thread while the module stops: every
// add either queues before the stop or is refused after it, and never touches
// a queue that is being torn down.
void shortTicks(u32) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

TEST(SessionModule, AddsRacingWithExitAreQueuedOrRefused)
{
    // The session timer ticks in a millisecond, so that each stop is quick.
    useTestClock(nullptr, shortTicks);
    for (int round = 0; round < 30; round++) {
        ASSERT_EQ(vornServerSessionInit(), 0);
        std::atomic<bool> stop{false};
        std::thread adder([&] {
            while (!stop.load()) {
                (void)addSessionMsgToQueue(VORN_OP_SESSION_CHECK, nullptr, 0);
            }
        });
        if (round % 2 == 0) {
            // Half the rounds let the adds fill the queue before the stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(vornServerSessionExit(), 0);
        // Once the exit has returned, nothing is queued any more.
        EXPECT_EQ(addSessionMsgToQueue(VORN_OP_SESSION_CHECK, nullptr, 0), -1);
        stop = true;
        adder.join();
    }
    useRealClock();
}

}  // namespace
