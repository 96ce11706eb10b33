/*
 * Tests registration against a simulated cluster and a fake server, checking return codes, the
 * stored record and the captured log. The fixture starts the client library and then the plug-in,
 * and takes them down in reverse, so each test begins initialised but unregistered. Log texts are
 * compared literally, so rewording a message in the code under test breaks these tests. A derived
 * fixture changes just the node id to reach the path without heartbeats.
 */
#include "sentinel/mon_cli_vorn_init.h"

#include <gtest/gtest.h>

#include "sentinel/mon_cli_vorn_heartbeat.h"
#include "sentinel/mon_cli_vorn_info.h"
#include "sentinel/sentinel_plugin_test_support.h"

namespace {

using namespace sentinel_test;

// Stands in for the thread creator and reports failure without running anything.
s32 failingThreadCreate(void *(*)(void *), void *, u64 *) { return -1; }

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // node() is called from SetUp and not from a constructor, so the override in a derived
        // fixture takes effect.
        cluster_ = std::make_unique<Cluster>(node());
        FakeServer::instance().reset();
        FakeServer::instance().hbStatus = MON_VORN_STATE_EMPTY;  // no heartbeats needed here
        ASSERT_EQ(initClsMonCli(), 0);
        ASSERT_EQ(initVornMon(), 0);
        // Drops the start-up messages, so a test's checks see what was logged after the set-up.
        LogCapture::instance().clear();
    }
    void TearDown() override
    {
        // The result is ignored because some tests end with no server registered, where this
        // returns -1.
        unregVornMonOperSet();
        EXPECT_EQ(exitVornMon(), 0);
        exitClsMonCli();
        // Puts thread creation back to normal, so a replaced creator cannot leak into the next
        // test.
        setClsMonThreadCreateFunc(nullptr);
        cluster_.reset();
    }
    virtual u16 node() const { return 0; }
    std::unique_ptr<Cluster> cluster_;
};

TEST_F(RegistrationTest, ParametersAreChecked)
{
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    struct Case {
        u16 pid;
        bool nullSet;
        void (*spoil)(MON_VORN_OPER_SET_S &);
        const char *text;
    };
    // The ids 0 and 2048 lie just outside the accepted range 1 to 2047. The other rows use a good
    // id, so the refusal must come from the null set or from the one slot that was emptied.
    const Case cases[] = {
        {0, false, nullptr, "invalid servPid,parmater error."},
        {2048, false, nullptr, "invalid servPid,parmater error."},
        {1073, true, nullptr, "invalid servPid,parmater error."},
        {1073, false, [](MON_VORN_OPER_SET_S &s) { s.informLease = nullptr; }, "null func ptr,parmater error."},
        {1073, false, [](MON_VORN_OPER_SET_S &s) { s.checkServ = nullptr; }, "null func ptr,parmater error."},
        {1073, false, [](MON_VORN_OPER_SET_S &s) { s.heartBeat = nullptr; }, "null func ptr,parmater error."},
    };
    for (const Case &c : cases) {
        LogCapture::instance().clear();
        // A fresh copy for each case; otherwise a slot emptied by one row would stay empty in the
        // next.
        MON_VORN_OPER_SET_S s = set;
        if (c.spoil != nullptr) {
            c.spoil(s);
        }
        EXPECT_EQ(regVornMonOperSet(c.pid, c.nullSet ? nullptr : &s), -1) << c.text;
        EXPECT_TRUE(LogCapture::instance().contains(c.text)) << c.text;
        EXPECT_TRUE(LogCapture::instance().contains("invalid reg parameter"));
        EXPECT_FALSE(getVornInfoIsReged());
    }
    // Optional slots may be missing; pid 2047 is the largest accepted.
    MON_VORN_OPER_SET_S minimal = set;
    minimal.syncServ = nullptr;
    minimal.restartDbInst = nullptr;
    EXPECT_EQ(regVornMonOperSet(2047, &minimal), 0);
    EXPECT_EQ(getVornInfoServPid(), 2047);
    EXPECT_EQ(getVornInfoNid(), 0);
}

TEST_F(RegistrationTest, SecondRegistrationIsRefusedAndTheFirstStays)
{
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    ASSERT_EQ(regVornMonOperSet(1073, &set), 0);
    MON_VORN_OPER_SET_S other = set;
    // A different function from the one in set, so the check of the slot below would notice if the
    // refused call had overwritten it.
    other.confServ = fakeSlot<CLS_MON_OPER_BACKUP_DB>;
    EXPECT_EQ(regVornMonOperSet(1074, &other), -1);
    EXPECT_TRUE(LogCapture::instance().contains("vorn server has registered oper set to vorn monitor before."));
    EXPECT_EQ(getVornInfoServPid(), 1073);
    EXPECT_EQ(getMonCliOpFunc(CLS_MON_OPER_CONF_SERVER), set.confServ);
    // The library keeps its own copy of the slots.
    set.confServ = nullptr;
    EXPECT_NE(getMonCliOpFunc(CLS_MON_OPER_CONF_SERVER), nullptr);
    // Single-node switches share the slots of the cluster-wide ones.
    EXPECT_EQ(getMonCliOpFunc(CLS_MON_OPER_SINGLE_WRITE_BACK), set.writeBack);
    EXPECT_EQ(getMonCliOpFunc(CLS_MON_OPER_SINGLE_WRITE_THROUGH), set.writeThrough);
    // Heartbeat acknowledgements have a handler in g_monCliOps but no server slot, so the lookup
    // ends at its error message.
    EXPECT_EQ(getMonCliOpFunc(CLS_MON_OPER_HEART_BEAT_ACK), nullptr);
    EXPECT_TRUE(LogCapture::instance().contains("opcode (14) is not exist."));
}

TEST_F(RegistrationTest, HeartbeatThreadFollowsRegistration)
{
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    ASSERT_EQ(regVornMonOperSet(1073, &set), 0);
    EXPECT_TRUE(isClsMonHeartbeatThreadRunning());
    ASSERT_EQ(unregVornMonOperSet(), 0);
    // Unregistering does not wait for the thread, so the test has to poll for its end.
    EXPECT_TRUE(waitUntil([] { return !isClsMonHeartbeatThreadRunning(); })) << "ends at its next pass";
    EXPECT_EQ(getMonCliOpFunc(CLS_MON_OPER_CONF_SERVER), nullptr);
    // The record is already empty, so a second unregistration is refused.
    EXPECT_EQ(unregVornMonOperSet(), -1);
    // Registered again: a new heartbeat thread.
    ASSERT_EQ(regVornMonOperSet(1073, &set), 0);
    EXPECT_TRUE(isClsMonHeartbeatThreadRunning());
}

TEST_F(RegistrationTest, RegistrationFailsWhenTheHeartbeatThreadCannotStart)
{
    setClsMonThreadCreateFunc(failingThreadCreate);
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    EXPECT_EQ(regVornMonOperSet(1073, &set), -1);
    // The flag had been raised before the thread was tried, so this shows that the registration
    // was rolled back.
    EXPECT_FALSE(getVornInfoIsReged()) << "no registration without heartbeats";
    EXPECT_TRUE(LogCapture::instance().contains("fail to create heartbeat thread!"));
    setClsMonThreadCreateFunc(nullptr);
    EXPECT_EQ(regVornMonOperSet(1073, &set), 0) << "a later attempt may succeed";
}

TEST_F(RegistrationTest, InitialisationOnlyOnce)
{
    // SetUp has initialised once already. The refused call must leave that state intact, as
    // TearDown still expects exitVornMon to succeed.
    EXPECT_EQ(initVornMon(), -1);
    EXPECT_TRUE(LogCapture::instance().contains("initialized before,can not initialize again"));
}

class HighNodeRegistrationTest : public RegistrationTest {
protected:
    // Any id from MON_VORN_HB_NODE_LIMIT, which is 8, upwards would do.
    u16 node() const override { return 9; }
};

TEST_F(HighNodeRegistrationTest, NodesFromEightOnSendNoHeartbeats)
{
    MON_VORN_OPER_SET_S set = FakeServer::operSet();
    ASSERT_EQ(regVornMonOperSet(1073, &set), 0);
    EXPECT_EQ(getVornInfoNid(), 9);
    // Registration succeeded, yet no thread was started.
    EXPECT_FALSE(isClsMonHeartbeatThreadRunning());
    EXPECT_TRUE(LogCapture::instance().contains("local nid = 9 ,no need to report hearbeat"));
}

}  // namespace
