#include "tools/vorn_monitor/monitor_core.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vornmonitor {
namespace {

struct Sent {
    u16 node;
    u64 opcode;
    MON_VORN_CLS_INFO_S info;
};

struct Event {
    u16 node;
    u32 onlineMap;
    u16 clusterMaster;
};

// Records what the core sends instead of sending it.
class FakeLink : public MonitorLink {
public:
    s32 sendOperation(u16 node, u64 opcode, const MON_VORN_CLS_INFO_S &info) override
    {
        sent.push_back({node, opcode, info});
        return 0;
    }
    void sendHeartbeatAck(u16 node, u16, u16) override { ++hbAcks[node]; }
    void sendClusterChange(u16 node, u32 onlineMap, u16 clusterMaster) override
    {
        events.push_back({node, onlineMap, clusterMaster});
    }
    VORN_DIRTY_FLAG_VALID_S dirtyFlags() override { return dirty; }
    void log(const std::string &line) override { lines.push_back(line); }
    void keepState(const KeptState &state) override { kept.push_back(state); }

    std::vector<Sent> sent;
    std::vector<Event> events;
    std::map<u16, int> hbAcks;
    std::vector<std::string> lines;
    std::vector<KeptState> kept;
    VORN_DIRTY_FLAG_VALID_S dirty{};
};

class MonitorCoreTest : public ::testing::Test {
protected:
    MonitorCoreTest()
    {
        opt_.monitorNode = 0;
        opt_.serverNodes = 0x7;
        opt_.lossMs = 300;
        opt_.retryMs = 100;
        opt_.settleMs = 500;
        opt_.leaseMs = 200;
        opt_.leaseMarginMs = 100;
        core_ = std::make_unique<MonitorCore>(opt_, &link_);
        link_.dirty.flagBitMap[0][1] = 1;
        startTime_ = {100, 200, 300};
    }
    // A joined node reports the cluster's epoch, as a server that has taken
    // its configure does, unless the test has made its start fail.
    void heartbeat(u16 node, u32 status, u32 role = 0)
    {
        MON_VORN_HEARTBEAT_S hb{};
        hb.nid = node;
        hb.status = status;
        hb.role = role;
        hb.epoch = core_->node(node).joined && (startFailed_ & (1u << node)) == 0 ? core_->clusterInfo().epoch : 0;
        hb.schemaVersion = 20170937;
        hb.startTime = startTime_[node];
        setHbStartEndedEpoch(&hb, endedEpoch_[node]);
        core_->onHeartbeat(node, hb, now_);
    }
    // Time passes in steps of 50 ms; the given nodes keep heartbeating.
    void advance(u64 ms, u32 beating, u32 status = MON_VORN_STATE_NORMAL)
    {
        for (u64 t = 0; t < ms; t += 50) {
            now_ += 50;
            for (u16 n = 0; n < 3; ++n) {
                if ((beating & (1u << n)) != 0) {
                    heartbeat(n, status);
                }
            }
            core_->tick(now_);
        }
    }
    std::vector<Sent> take()
    {
        std::vector<Sent> out = link_.sent;
        link_.sent.clear();
        return out;
    }
    void answer(const std::vector<Sent> &sent, u64 resultOpcode, CLS_MON_OP_RESULT_E result, u32 nodes = 0xFF)
    {
        for (const Sent &s : sent) {
            if ((nodes & (1u << s.node)) != 0) {
                MON_VORN_OP_RESULT_S r{};
                r.nid = s.node;
                r.opResult = result;
                core_->onResult(s.node, resultOpcode, r, now_);
            }
        }
        core_->tick(now_);
    }
    static u32 mapOf(const std::vector<Sent> &sent)
    {
        u32 m = 0;
        for (const Sent &s : sent) {
            m |= 1u << s.node;
        }
        return m;
    }
    // Forms the three-node cluster: master 0, slave 1.
    void formCluster()
    {
        for (u16 n = 0; n < 3; ++n) {
            heartbeat(n, MON_VORN_STATE_READY);
        }
        core_->tick(now_);
        std::vector<Sent> sync = take();
        ASSERT_EQ(sync.size(), 3u);
        answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
        std::vector<Sent> conf = take();
        ASSERT_EQ(conf.size(), 3u);
        answer(conf, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
        ASSERT_FALSE(core_->busy());
    }
    // Forms the cluster, loses slave 1 and answers the shrink and the
    // standby's configure: the orders of the expand that takes node 2 in.
    std::vector<Sent> slaveLostUntilExpand()
    {
        formCluster();
        advance(400, 0x5);
        answer(take(), CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
        answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
        return take();
    }

    MonitorOptions opt_;
    FakeLink link_;
    std::unique_ptr<MonitorCore> core_;
    u64 now_ = 10000;
    std::array<u64, 3> startTime_{};
    u32 startFailed_ = 0;  // nodes whose heartbeats report epoch 0
    std::array<u32, 3> endedEpoch_{};  // the epoch whose start each reports ended
};

TEST_F(MonitorCoreTest, ElectsThenSynchronisesThenConfiguresEveryNode)
{
    heartbeat(0, MON_VORN_STATE_READY);
    core_->tick(now_);
    EXPECT_TRUE(take().empty()) << "waits for the other servers to be heard";
    heartbeat(1, MON_VORN_STATE_READY);
    heartbeat(2, MON_VORN_STATE_READY);
    core_->tick(now_);
    std::vector<Sent> sync = take();
    ASSERT_EQ(sync.size(), 3u);
    for (const Sent &s : sync) {
        EXPECT_EQ(s.opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
        EXPECT_EQ(s.info.masterNid, 0);
        EXPECT_EQ(s.info.slaveNid, 1);
        EXPECT_EQ(s.info.nodeMap, 0x7u);
        EXPECT_NE(s.info.epoch, 0u);
        EXPECT_EQ(s.info.writeMode, 1);
        EXPECT_EQ(s.info.initFlag, 1);
        EXPECT_EQ(s.info.vornDirtyFalg.flagBitMap[0][1], 1) << "the store's dirty flags travel along";
    }
    EXPECT_EQ(mapOf(sync), 0x7u);
    // Nothing more until every node has answered the synchronise.
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS, 0x3);
    EXPECT_TRUE(take().empty());
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS, 0x4);
    std::vector<Sent> conf = take();
    ASSERT_EQ(conf.size(), 3u);
    for (const Sent &s : conf) {
        EXPECT_EQ(s.opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
        EXPECT_EQ(s.info.epoch, sync[0].info.epoch);
    }
    answer(conf, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    MON_VORN_CLS_INFO_S info = core_->clusterInfo();
    EXPECT_EQ(info.masterNid, 0);
    EXPECT_EQ(info.slaveNid, 1);
    EXPECT_EQ(info.nodeMap, 0x7u);
    for (u16 n = 0; n < 3; ++n) {
        EXPECT_TRUE(core_->node(n).joined) << n;
        EXPECT_GT(link_.hbAcks[n], 0) << "every heartbeat is acknowledged";
    }
}

// The monitor's own node, the cluster's configured master, leads the first
// election when it can (the lowest node only when it cannot); the slave is
// then the lowest of the others.
TEST_F(MonitorCoreTest, TheMonitorsNodeLeadsTheFirstElection)
{
    struct Case {
        u16 monitorNode;
        u32 ready;  // the nodes heard ready
        u16 master;
        u16 slave;
    };
    const Case cases[] = {{2, 0x7, 2, 0}, {1, 0x7, 1, 0}, {0, 0x7, 0, 1}, {2, 0x3, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.monitorNode) + " ready 0x" + std::to_string(c.ready));
        MonitorOptions opt = opt_;
        opt.monitorNode = c.monitorNode;
        FakeLink link;
        MonitorCore core(opt, &link);
        for (u16 n = 0; n < 3; ++n) {
            MON_VORN_HEARTBEAT_S hb{};
            hb.nid = n;
            hb.status = (c.ready & (1u << n)) != 0 ? MON_VORN_STATE_READY : MON_VORN_STATE_ABNORMAL;
            hb.startTime = startTime_[n];
            core.onHeartbeat(n, hb, now_);
        }
        core.tick(now_);
        ASSERT_FALSE(link.sent.empty());
        EXPECT_EQ(link.sent[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
        EXPECT_EQ(link.sent[0].info.masterNid, c.master);
        EXPECT_EQ(link.sent[0].info.slaveNid, c.slave);
    }
}

// The loop's pause ends when something its next step acts on came in: a
// node heard first or as a new process, an awaited result. A steady
// heartbeat and a result no step awaits leave the pause to run out.
TEST_F(MonitorCoreTest, ANodeBackOrAnAwaitedResultEndsThePause)
{
    EXPECT_FALSE(core_->waitForNews(0));
    heartbeat(0, MON_VORN_STATE_READY);
    EXPECT_TRUE(core_->waitForNews(0)) << "node 0 heard first";
    EXPECT_FALSE(core_->waitForNews(0)) << "the news was taken";
    heartbeat(0, MON_VORN_STATE_READY);
    EXPECT_FALSE(core_->waitForNews(0)) << "a steady heartbeat";
    startTime_[0] += 1;
    heartbeat(0, MON_VORN_STATE_READY);
    EXPECT_TRUE(core_->waitForNews(0)) << "a new process of node 0";
    heartbeat(1, MON_VORN_STATE_READY);
    heartbeat(2, MON_VORN_STATE_READY);
    core_->tick(now_);
    (void)core_->waitForNews(0);
    std::vector<Sent> sync = take();
    ASSERT_EQ(sync.size(), 3u);
    MON_VORN_OP_RESULT_S r{};
    r.opResult = MON_VORN_OP_RESULT_SUCCESS;
    core_->onResult(1, CLS_MON_OPER_RET_CONF_SERVER, r, now_);
    EXPECT_FALSE(core_->waitForNews(0)) << "a result no step awaits";
    core_->onResult(1, CLS_MON_OPER_RET_SYNC, r, now_);
    EXPECT_TRUE(core_->waitForNews(0)) << "an awaited result";
}

TEST_F(MonitorCoreTest, FailedSynchroniseIsRetriedWithoutTheFailingNode)
{
    for (u16 n = 0; n < 3; ++n) {
        heartbeat(n, MON_VORN_STATE_READY);
    }
    core_->tick(now_);
    std::vector<Sent> sync = take();
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS, 0x3);
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_FAILED, 0x4);
    EXPECT_TRUE(take().empty()) << "no configure after a failed synchronise";
    advance(150, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> again = take();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    EXPECT_EQ(mapOf(again), 0x3u);
    EXPECT_NE(again[0].info.epoch, sync[0].info.epoch) << "a new election, a new epoch";
}

TEST_F(MonitorCoreTest, SlaveLossShrinksAndItsReturnExpands)
{
    formCluster();
    u32 epoch = core_->clusterInfo().epoch;
    link_.events.clear();
    advance(400, 0x5);
    std::vector<Sent> shrink = take();
    ASSERT_EQ(shrink.size(), 2u);
    EXPECT_EQ(mapOf(shrink), 0x5u);
    for (const Sent &s : shrink) {
        EXPECT_EQ(s.opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
        EXPECT_EQ(s.info.nodeMap, 0x5u);
        EXPECT_EQ(s.info.masterNid, 0);
        // A standby ignores a shrink, and the master's groups only lose
        // members in one: no new slave is named here.
        EXPECT_EQ(s.info.slaveNid, kNoNode);
        EXPECT_EQ(s.info.epoch, epoch);
    }
    // Event 22 to every server still heard, naming the cluster master.
    ASSERT_EQ(link_.events.size(), 2u);
    for (const Event &e : link_.events) {
        EXPECT_EQ(e.onlineMap, 0x5u);
        EXPECT_EQ(e.clusterMaster, 0);
    }
    answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_FALSE(core_->node(1).joined);

    // The standby becomes the slave: configured in the same epoch, then the
    // master takes it into its groups by an expand.
    std::vector<Sent> promote = take();
    ASSERT_EQ(promote.size(), 1u);
    EXPECT_EQ(promote[0].node, 2);
    EXPECT_EQ(promote[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(promote[0].info.slaveNid, 2);
    EXPECT_EQ(promote[0].info.masterNid, 0);
    EXPECT_EQ(promote[0].info.nodeMap, 0x5u);
    EXPECT_EQ(promote[0].info.epoch, epoch);
    answer(promote, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> taken = take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(mapOf(taken), 0x5u);
    for (const Sent &s : taken) {
        EXPECT_EQ(s.opcode, static_cast<u64>(CLS_MON_OPER_EXPAND_SERVER));
        EXPECT_EQ(s.info.nodeMap, 0x5u);
        EXPECT_EQ(s.info.slaveNid, 2);
        EXPECT_EQ(s.info.epoch, epoch);
    }
    answer(taken, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_FALSE(core_->busy());
    EXPECT_EQ(core_->clusterInfo().slaveNid, 2);
    advance(50, 0x5);
    EXPECT_TRUE(take().empty()) << "nothing more while node 1 is away";

    // Node 1 restarts: a new start time, ready again.
    startTime_[1] = 999;
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> back = take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].node, 1);
    EXPECT_EQ(back[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(back[0].info.epoch, epoch) << "brought to the same epoch";
    EXPECT_EQ(back[0].info.masterNid, 0) << "and master";
    EXPECT_EQ(back[0].info.nodeMap, 0x7u);
    EXPECT_EQ(back[0].info.slaveNid, 2) << "it returns as a standby";
    answer(back, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> expand = take();
    ASSERT_EQ(expand.size(), 3u);
    for (const Sent &s : expand) {
        EXPECT_EQ(s.opcode, static_cast<u64>(CLS_MON_OPER_EXPAND_SERVER));
        EXPECT_EQ(s.info.nodeMap, 0x7u);
        EXPECT_EQ(s.info.epoch, epoch);
    }
    answer(expand, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_TRUE(core_->node(1).joined);
    EXPECT_EQ(core_->clusterInfo().nodeMap, 0x7u);
    EXPECT_EQ(core_->clusterInfo().slaveNid, 2);
}

TEST_F(MonitorCoreTest, AStandbyThatFailsItsPromotionIsConfiguredAgain)
{
    formCluster();
    advance(400, 0x5);
    std::vector<Sent> shrink = take();
    ASSERT_EQ(mapOf(shrink), 0x5u);
    answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> promote = take();
    ASSERT_EQ(promote.size(), 1u);
    answer(promote, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_FAILED);
    EXPECT_TRUE(take().empty()) << "no expand for a node that did not start";
    EXPECT_EQ(core_->clusterInfo().slaveNid, kNoNode);
    // After its retry pauses the node is configured as slave again.
    advance(600, 0x5);
    std::vector<Sent> again = take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].node, 2);
    EXPECT_EQ(again[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(again[0].info.slaveNid, 2);
    answer(again, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> expand = take();
    ASSERT_EQ(expand.size(), 2u);
    EXPECT_EQ(expand[0].opcode, static_cast<u64>(CLS_MON_OPER_EXPAND_SERVER));
}

// A standby promoted while many databases are served answers its configure
// only after its start of work, here 45 s later. Meanwhile the old slave
// is back: it gets no configure naming it slave in the same epoch, and the
// standby is not configured a second time; once the standby answers, the
// expand takes it in and the old slave returns as a standby.
TEST_F(MonitorCoreTest, ASlowPromotionIsAwaitedAndNoOtherSlaveIsNamed)
{
    formCluster();
    advance(400, 0x5);
    answer(take(), CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> promote = take();
    ASSERT_EQ(promote.size(), 1u);
    ASSERT_EQ(promote[0].info.slaveNid, 2);
    startTime_[1] = 999;
    advance(45000, 0x7, MON_VORN_STATE_READY);
    for (const Sent &s : take()) {
        ADD_FAILURE() << "operation " << s.opcode << " to node " << s.node << " naming slave " << s.info.slaveNid
                      << " while the promotion of node 2 runs";
    }
    answer(promote, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> expand = take();
    ASSERT_EQ(mapOf(expand), 0x5u);
    EXPECT_EQ(expand[0].opcode, static_cast<u64>(CLS_MON_OPER_EXPAND_SERVER));
    answer(expand, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_EQ(core_->clusterInfo().slaveNid, 2);
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> back = take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].node, 1);
    EXPECT_EQ(back[0].info.slaveNid, 2) << "the old slave returns as a standby";
}

// The standby being taken in as slave is killed while the master is still
// at the expand (its groups wait for the lost member). The expand ends as
// soon as the node is lost, without the master's answer, and the shrink
// follows.
TEST_F(MonitorCoreTest, AnExpandWhoseJoiningNodeIsLostEndsAtOnce)
{
    std::vector<Sent> expand = slaveLostUntilExpand();
    ASSERT_EQ(mapOf(expand), 0x5u);
    u64 killedAt = now_;
    u64 shrunkAt = 0;
    while (shrunkAt == 0 && now_ < killedAt + 5000) {
        advance(50, 0x1);
        for (const Sent &s : take()) {
            if (s.opcode == CLS_MON_OPER_SHRINK_SERVER) {
                EXPECT_EQ(s.info.nodeMap, 0x1u);
                shrunkAt = now_;
            }
        }
    }
    ASSERT_NE(shrunkAt, 0u) << core_->command("status", now_);
    EXPECT_LE(shrunkAt, killedAt + opt_.lossMs + 200) << "the expand waited for the master's answer";
    EXPECT_EQ(core_->clusterInfo().slaveNid, kNoNode);
}

// The joining node killed during that expand starts again soon after: its
// new process is configured and taken in at once, as any returning node,
// not held back as if it had failed the expand.
TEST_F(MonitorCoreTest, ANodeKilledDuringItsExpandRejoinsAtOnceWhenItIsBack)
{
    std::vector<Sent> expand = slaveLostUntilExpand();
    ASSERT_EQ(mapOf(expand), 0x5u);
    advance(opt_.lossMs + 100, 0x1);
    std::vector<Sent> shrink = take();
    ASSERT_FALSE(shrink.empty());
    ASSERT_EQ(shrink.back().opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    (void)take();
    startTime_[2] = 301;
    u64 backAt = now_;
    u64 conf = 0;
    while (conf == 0 && now_ < backAt + 20 * opt_.retryMs) {
        now_ += 50;
        heartbeat(0, MON_VORN_STATE_NORMAL);
        heartbeat(2, MON_VORN_STATE_READY);
        core_->tick(now_);
        for (const Sent &s : take()) {
            if (s.node == 2 && s.opcode == CLS_MON_OPER_CONF_SERVER) {
                conf = now_;
            }
        }
    }
    ASSERT_NE(conf, 0u) << core_->command("status", now_);
    EXPECT_LE(conf, backAt + opt_.retryMs) << "the new process waited as if it had failed the expand";
}

TEST_F(MonitorCoreTest, AMasterThatRefusesTheNewSlaveIsAskedAgain)
{
    std::vector<Sent> expand = slaveLostUntilExpand();
    ASSERT_EQ(mapOf(expand), 0x5u);
    // The master could not reconfigure its groups (it rolled back to no slave).
    answer(expand, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_RECONF_FAILED, 0x1);
    answer(expand, CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS, 0x4);
    EXPECT_EQ(core_->clusterInfo().slaveNid, kNoNode);
    advance(600, 0x5);
    std::vector<Sent> again = take();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].node, 2);
    EXPECT_EQ(again[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(again[0].info.slaveNid, 2);
}

TEST_F(MonitorCoreTest, LossOfTheStandbyAwaitingPromotionLeavesTheMasterAlone)
{
    formCluster();
    advance(400, 0x5);
    std::vector<Sent> shrink = take();
    ASSERT_EQ(mapOf(shrink), 0x5u);
    // The promotion is in flight when the standby goes too.
    answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> promote = take();
    ASSERT_EQ(promote.size(), 1u);
    advance(400, 0x1);
    std::vector<Sent> second = take();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    EXPECT_EQ(second[0].info.nodeMap, 0x1u);
    EXPECT_EQ(second[0].info.slaveNid, kNoNode);
    answer(second, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    advance(200, 0x1);
    EXPECT_TRUE(take().empty()) << "no one left to promote";
}

TEST_F(MonitorCoreTest, MasterLossElectsTheSlaveWithANewEpoch)
{
    formCluster();
    u32 epoch = core_->clusterInfo().epoch;
    advance(400, 0x6);
    std::vector<Sent> sync = take();
    ASSERT_FALSE(sync.empty());
    EXPECT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    EXPECT_EQ(mapOf(sync), 0x6u);
    EXPECT_EQ(sync[0].info.masterNid, 1) << "the old slave leads";
    EXPECT_EQ(sync[0].info.slaveNid, 2);
    EXPECT_NE(sync[0].info.epoch, epoch);
}

// Whom the monitor may elect when the master is lost after the slave was: a
// node joining as slave (a standby promoted in a three-node cluster, the old
// slave returning in a two-node one) holds the writes decided meanwhile only
// once the master has answered the expand that takes it in. Until then no
// live node is known to hold them all, and the monitor waits for the old
// master instead of electing a node without them.
enum class Reply { NONE, SUCCESS, FAILED };

struct JoinCase {
    const char *name;
    u32 servers;        // 0x7: node 2 is promoted; 0x3: node 1 returns
    Reply conf;         // the joining node's answer to its configure
    Reply masterExpand; // the master's answer to the expand
    bool joinerLeads;   // elected at once; otherwise the old master, once back
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class MonitorJoinTest : public MonitorCoreTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(MonitorJoinTest, OnlyANodeHoldingEveryDecidedWriteIsElected)
{
    const JoinCase &c = GetParam();
    opt_.serverNodes = c.servers;
    opt_.opTimeoutMs = opt_.confTimeoutMs = opt_.expandTimeoutMs = opt_.syncTimeoutMs = 1000;
    core_ = std::make_unique<MonitorCore>(opt_, &link_);
    const u16 joiner = c.servers == 0x7 ? 2 : 1;
    auto reply = [&](const std::vector<Sent> &sent, u64 resultOpcode, Reply r, u32 nodes) {
        if (r != Reply::NONE) {
            answer(sent, resultOpcode, r == Reply::SUCCESS ? MON_VORN_OP_RESULT_SUCCESS : MON_VORN_OP_RESULT_FAILED,
                   nodes);
        }
    };
    // Master 0, slave 1.
    advance(50, c.servers, MON_VORN_STATE_READY);
    std::vector<Sent> sync = take();
    ASSERT_EQ(mapOf(sync), c.servers);
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    ASSERT_EQ(core_->clusterInfo().slaveNid, 1);

    // The slave is lost and shrunk out; the master goes on alone.
    advance(400, c.servers & ~0x2u);
    std::vector<Sent> shrink = take();
    ASSERT_FALSE(shrink.empty());
    EXPECT_EQ(shrink[0].opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    if (joiner == 1) {
        startTime_[1] = 999;  // it restarts
        advance(50, c.servers, MON_VORN_STATE_READY);
    }
    std::vector<Sent> conf = take();
    ASSERT_EQ(conf.size(), 1u);
    EXPECT_EQ(conf[0].node, joiner);
    EXPECT_EQ(conf[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    EXPECT_EQ(conf[0].info.slaveNid, joiner);
    reply(conf, CLS_MON_OPER_RET_CONF_SERVER, c.conf, 0xFF);
    EXPECT_EQ(core_->clusterInfo().slaveNid, kNoNode) << "not the slave before the master has taken it in";
    if (c.conf == Reply::SUCCESS) {
        std::vector<Sent> expand = take();
        ASSERT_EQ(mapOf(expand), 0x1u | (1u << joiner));
        EXPECT_EQ(expand[0].opcode, static_cast<u64>(CLS_MON_OPER_EXPAND_SERVER));
        reply(expand, CLS_MON_OPER_RET_EXPAND_SERVER, Reply::SUCCESS, 1u << joiner);
        EXPECT_EQ(core_->clusterInfo().slaveNid, kNoNode) << "the master has not answered yet";
        reply(expand, CLS_MON_OPER_RET_EXPAND_SERVER, c.masterExpand, 0x1);
    }
    EXPECT_EQ(core_->clusterInfo().slaveNid, c.joinerLeads ? joiner : kNoNode);

    // The master is lost; every other node is alive and ready.
    startTime_[1] = 999;
    std::vector<Sent> elected;
    for (int i = 0; i < 80 && elected.empty(); ++i) {
        advance(50, c.servers & ~0x1u, MON_VORN_STATE_READY);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                elected.push_back(sent);
            }
        }
    }
    std::string status = core_->command("status", now_);
    if (c.joinerLeads) {
        ASSERT_FALSE(elected.empty()) << status;
        EXPECT_EQ(elected[0].info.masterNid, joiner);
        return;
    }
    EXPECT_TRUE(elected.empty()) << "node " << elected[0].info.masterNid << " elected without every decided write";
    EXPECT_NE(status.find(" current=0x1"), std::string::npos) << status;

    // The old master comes back: it holds every decided write and leads again.
    startTime_[0] = 555;
    for (int i = 0; i < 40 && elected.empty(); ++i) {
        advance(50, c.servers, MON_VORN_STATE_READY);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                elected.push_back(sent);
            }
        }
    }
    ASSERT_FALSE(elected.empty()) << core_->command("status", now_);
    EXPECT_EQ(elected[0].info.masterNid, 0);
    EXPECT_EQ(mapOf(elected), c.servers) << "the others are synchronised from it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorJoinTest,
    ::testing::Values(JoinCase{"PromotedStandbyTakenIn", 0x7, Reply::SUCCESS, Reply::SUCCESS, true},
                      JoinCase{"PromotedStandbyExpandRefused", 0x7, Reply::SUCCESS, Reply::FAILED, false},
                      JoinCase{"PromotedStandbyExpandUnanswered", 0x7, Reply::SUCCESS, Reply::NONE, false},
                      JoinCase{"PromotedStandbyConfigureFailed", 0x7, Reply::FAILED, Reply::NONE, false},
                      JoinCase{"PromotedStandbyConfigureUnanswered", 0x7, Reply::NONE, Reply::NONE, false},
                      JoinCase{"ReturningSlaveTakenIn", 0x3, Reply::SUCCESS, Reply::SUCCESS, true},
                      JoinCase{"ReturningSlaveExpandRefused", 0x3, Reply::SUCCESS, Reply::FAILED, false},
                      JoinCase{"ReturningSlaveExpandUnanswered", 0x3, Reply::SUCCESS, Reply::NONE, false},
                      JoinCase{"ReturningSlaveConfigureFailed", 0x3, Reply::FAILED, Reply::NONE, false}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// A master cut off from the monitor keeps its lease until leaseMs after it
// was last acknowledged; no other node is named master before that and the
// margin have passed, and its own heartbeats, once it is deposed, renew
// nothing.
TEST_F(MonitorCoreTest, NoNewMasterBeforeTheLostMastersLeaseHasLapsed)
{
    opt_.leaseMs = 2000;
    opt_.leaseMarginMs = 500;
    core_ = std::make_unique<MonitorCore>(opt_, &link_);
    formCluster();
    for (int i = 0; i < 4; ++i) {
        now_ += 50;
        heartbeat(0, MON_VORN_STATE_NORMAL, 1);
        heartbeat(1, MON_VORN_STATE_NORMAL, 2);
        heartbeat(2, MON_VORN_STATE_NORMAL, 3);
        core_->tick(now_);
    }
    u64 lastAck = now_;
    (void)take();
    // Partition: node 0 is heard no more.
    u64 firstSync = 0;
    while (firstSync == 0 && now_ < lastAck + 10000) {
        now_ += 50;
        heartbeat(1, MON_VORN_STATE_NORMAL, 2);
        heartbeat(2, MON_VORN_STATE_NORMAL, 3);
        core_->tick(now_);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                firstSync = now_;
                EXPECT_EQ(sent.info.masterNid, 1);
            }
        }
    }
    ASSERT_NE(firstSync, 0u) << "a new master is named once the lease has lapsed";
    EXPECT_GE(firstSync, lastAck + opt_.leaseMs + opt_.leaseMarginMs);
    EXPECT_LE(firstSync, lastAck + opt_.leaseMs + opt_.leaseMarginMs + 100);
    // The partition heals: the old master still says it is master and is not
    // acknowledged, while the other nodes are.
    int acks0 = link_.hbAcks[0];
    int acks1 = link_.hbAcks[1];
    heartbeat(0, MON_VORN_STATE_NORMAL, 1);
    heartbeat(1, MON_VORN_STATE_NORMAL, 1);
    EXPECT_EQ(link_.hbAcks[0], acks0);
    EXPECT_EQ(link_.hbAcks[1], acks1 + 1) << "the node the monitor names master is renewed";
    heartbeat(0, MON_VORN_STATE_READY, 3);
    EXPECT_EQ(link_.hbAcks[0], acks0 + 1) << "once it has stepped down it is heard again";
}

// A master that restarted (killed, or every node restarted at once) shows a
// new start time: the process that held the lease is gone, so the next
// master is named without waiting for that lease, while a master merely
// unheard still waits for it.
TEST_F(MonitorCoreTest, RestartedMasterLeavesNoLeaseToWaitFor)
{
    enum Case { RESTARTS, UNHEARD, UNHEARD_THEN_RESTARTS };
    for (Case c : {RESTARTS, UNHEARD, UNHEARD_THEN_RESTARTS}) {
        bool restarts = c == RESTARTS;
        SCOPED_TRACE(c == RESTARTS ? "master restarted" : c == UNHEARD ? "master unheard" : "unheard, then restarted");
        opt_.leaseMs = 2000;
        opt_.leaseMarginMs = 500;
        core_ = std::make_unique<MonitorCore>(opt_, &link_);
        startTime_ = {100, 200, 300};
        formCluster();
        advance(200, 0x7);
        (void)take();
        u64 lost = now_;
        if (restarts) {
            startTime_[0] = 555;
        }
        if (c == UNHEARD_THEN_RESTARTS) {
            // Lost for its silence first; its new process shows up later.
            advance(opt_.lossMs + 100, 0x6u, MON_VORN_STATE_READY);
            startTime_[0] = 555;
            restarts = true;
        }
        u64 firstSync = 0;
        while (firstSync == 0 && now_ < lost + 10000) {
            advance(50, restarts ? 0x7u : 0x6u, MON_VORN_STATE_READY);
            for (const Sent &sent : take()) {
                if (sent.opcode == CLS_MON_OPER_SYNC) {
                    firstSync = now_;
                }
            }
        }
        ASSERT_NE(firstSync, 0u) << core_->command("status", now_);
        if (restarts) {
            EXPECT_LT(firstSync, lost + opt_.leaseMs) << "waited for the lease of a process that is gone";
        } else {
            EXPECT_GE(firstSync, lost + opt_.leaseMs + opt_.leaseMarginMs - 50);
        }
    }
}

// Every node started again at once: the first election may name a node
// whose old process is not yet known to be gone, and its configure fails.
// The failures came from processes that are gone, so the new ones are asked
// again after the usual retry pause, not held back as failed nodes.
TEST_F(MonitorCoreTest, NodesRestartedDuringAConfigureAreNotHeldBack)
{
    formCluster();
    advance(200, 0x7);
    (void)take();
    startTime_ = {101, 201, 301};
    std::vector<Sent> sync;
    for (int i = 0; i < 20 && sync.empty(); ++i) {
        heartbeat(0, MON_VORN_STATE_READY);
        core_->tick(now_);
        sync = take();
        now_ += 50;
    }
    ASSERT_FALSE(sync.empty());
    ASSERT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    std::vector<Sent> conf = take();
    ASSERT_FALSE(conf.empty());
    ASSERT_EQ(conf[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    heartbeat(1, MON_VORN_STATE_READY);
    heartbeat(2, MON_VORN_STATE_READY);
    answer(conf, CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_FAILED);
    u64 failedAt = now_;
    u64 again = 0;
    while (again == 0 && now_ < failedAt + 5000) {
        advance(50, 0x7, MON_VORN_STATE_READY);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                again = now_;
            }
        }
    }
    ASSERT_NE(again, 0u) << core_->command("status", now_);
    EXPECT_LE(again, failedAt + 2 * opt_.retryMs) << "the restarted nodes were held back";
}

// Every node killed and started again, one after another: the loss of the
// first (not the master) sends a shrink to the others, whose processes are
// then replaced too. The new processes never answer it; the shrink ends as soon as each
// is seen restarted, not after the operation's time-out, and the next
// election follows.
TEST_F(MonitorCoreTest, AnOperationToNodesThatRestartedEndsAtOnce)
{
    formCluster();
    advance(200, 0x7);
    (void)take();
    startTime_[2] = 301;
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> shrink = take();
    ASSERT_FALSE(shrink.empty());
    ASSERT_EQ(shrink[0].opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    startTime_ = {101, 201, 301};
    u64 restartedAt = now_;
    u64 sync = 0;
    while (sync == 0 && now_ < restartedAt + opt_.opTimeoutMs) {
        advance(50, 0x7, MON_VORN_STATE_READY);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                sync = now_;
            }
        }
    }
    ASSERT_NE(sync, 0u) << core_->command("status", now_);
    EXPECT_LE(sync, restartedAt + 2 * opt_.retryMs) << "the shrink waited for processes that are gone";
}

// Every node killed at once and started again, one after another: a killed
// process counts as alive until its loss time, so an election right after
// the first node is back would name gone processes (and elect again once
// their new processes show up), and one among the nodes heard lately would
// take the first back alone. The monitor elects once, with every node back
// within the settle time; a node back later joins that cluster by a
// configure, without another election.
struct RestartAllCase {
    const char *name;
    std::array<u64, 3> backAfterMs;  // when each node's new process is first heard
    u32 elected;                     // the nodes of the one election
};

void PrintTo(const RestartAllCase &c, std::ostream *os) { *os << c.name; }

class MonitorRestartAllTest : public MonitorCoreTest, public ::testing::WithParamInterface<RestartAllCase> {};

TEST_P(MonitorRestartAllTest, EveryNodeRestartedIsElectedOnce)
{
    const RestartAllCase &c = GetParam();
    formCluster();
    advance(200, 0x7);
    (void)take();
    u64 killedAt = now_;
    startTime_ = {101, 201, 301};
    std::vector<Sent> syncs;
    u32 conf = 0;
    while (now_ < killedAt + 4000) {
        now_ += 50;
        u32 up = 0;
        for (u16 n = 0; n < 3; ++n) {
            if (now_ >= killedAt + c.backAfterMs[n]) {
                up |= 1u << n;
                heartbeat(n, core_->node(n).joined ? MON_VORN_STATE_NORMAL : MON_VORN_STATE_READY);
            }
        }
        core_->tick(now_);
        // Only the new processes answer; what went to a gone one stays unanswered.
        for (const Sent &sent : take()) {
            syncs.insert(syncs.end(), sent.opcode == CLS_MON_OPER_SYNC ? 1 : 0, sent);
            conf |= sent.opcode == CLS_MON_OPER_CONF_SERVER ? 1u << sent.node : 0;
            if ((up & (1u << sent.node)) != 0 && resultOpcodeOf(sent.opcode) != 0) {
                answer({sent}, resultOpcodeOf(sent.opcode), MON_VORN_OP_RESULT_SUCCESS);
            }
        }
    }
    std::string status = core_->command("status", now_);
    ASSERT_FALSE(syncs.empty()) << status;
    EXPECT_EQ(mapOf(syncs), c.elected) << "one election, with every node back within the settle time";
    EXPECT_EQ(syncs[0].info.masterNid, 0) << "the master before the restart leads again";
    EXPECT_EQ(syncs.size(), static_cast<size_t>(__builtin_popcount(c.elected))) << "elected again: " << status;
    EXPECT_EQ(core_->clusterInfo().nodeMap, 0x7u) << status;
    EXPECT_EQ(conf, 0x7u) << "a node back late is configured into the cluster";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorRestartAllTest,
    ::testing::Values(RestartAllCase{"MasterBackFirst", {100, 250, 400}, 0x7},
                      RestartAllCase{"MasterBackLast", {400, 100, 250}, 0x7},
                      RestartAllCase{"OneBackAfterTheSettleTime", {100, 200, 1500}, 0x3}),
    [](const ::testing::TestParamInfo<RestartAllCase> &info) { return std::string(info.param.name); });

TEST_F(MonitorCoreTest, HeartbeatNewerThanTheTickClockIsNoLoss)
{
    formCluster();
    // A heartbeat handled between the tick's clock reading and its lock.
    now_ += 10;
    for (u16 n = 0; n < 3; ++n) {
        heartbeat(n, MON_VORN_STATE_NORMAL);
    }
    core_->tick(now_ - 10);
    EXPECT_TRUE(take().empty()) << "no election, shrink or expand";
    for (u16 n = 0; n < 3; ++n) {
        EXPECT_TRUE(core_->node(n).alive) << n;
    }
    EXPECT_EQ(core_->clusterInfo().masterNid, 0);
}

TEST_F(MonitorCoreTest, FirstHeartbeatNewerThanTheTickClockStillWaitsForTheOthers)
{
    // The first heartbeat is handled between the tick's clock reading and its lock.
    now_ += 10;
    heartbeat(0, MON_VORN_STATE_READY);
    core_->tick(now_ - 10);
    EXPECT_TRUE(take().empty()) << "the settle wait is not skipped";
    // Nodes 1 and 2 stay silent: once the wait is over node 0 is elected alone.
    advance(400, 0x1, MON_VORN_STATE_READY);
    EXPECT_TRUE(take().empty());
    advance(200, 0x1, MON_VORN_STATE_READY);
    std::vector<Sent> sync = take();
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    EXPECT_EQ(sync[0].info.nodeMap, 0x1u);
}

TEST_F(MonitorCoreTest, StatusAgeOfAHeartbeatNewerThanTheCommandClockIsZero)
{
    formCluster();
    now_ += 10;
    heartbeat(1, MON_VORN_STATE_NORMAL);
    std::string status = core_->command("status", now_ - 10);
    std::string line = "node 1 alive=1 joined=1 held=0 status=2 role=0 epoch=" +
                       std::to_string(core_->clusterInfo().epoch) + " heartbeats=";
    EXPECT_NE(status.find(line), std::string::npos) << status;
    EXPECT_EQ(status.find("age_ms=-"), std::string::npos) << status;
    std::string line1 = status.substr(status.find("node 1 "));
    line1 = line1.substr(0, line1.find('\n'));
    EXPECT_NE(line1.find(" age_ms=0 "), std::string::npos) << line1;
}

TEST_F(MonitorCoreTest, RestartOfAJoinedNodeCountsAsItsLoss)
{
    formCluster();
    startTime_[2] = 777;
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> shrink = take();
    ASSERT_EQ(shrink.size(), 2u);
    EXPECT_EQ(shrink[0].opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    EXPECT_EQ(mapOf(shrink), 0x3u);
}

// A joined node whose start fails after it reported its configure done
// resets its epoch to 0 and stays alive. The monitor must count it lost
// once that lasts (a master is elected again under the usual rule; the
// failed master itself when no other node holds every decided write).
struct FailedStartCase {
    const char *name;
    u32 servers;
    u16 failing;
    u64 firstOp;     // what the monitor sends first once it counts the node lost
    u32 opNodes;     // to whom
    u16 master;      // the master it names
};

void PrintTo(const FailedStartCase &c, std::ostream *os) { *os << c.name; }

// A formed cluster that serves, and what the monitor then sends and logs.
class MonitorServingTest : public MonitorCoreTest {
protected:
    void formOf(u32 servers)
    {
        opt_.serverNodes = servers;
        core_ = std::make_unique<MonitorCore>(opt_, &link_);
        advance(50, servers, MON_VORN_STATE_READY);
        std::vector<Sent> sync = take();
        ASSERT_EQ(mapOf(sync), servers);
        answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
        answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
        ASSERT_EQ(core_->clusterInfo().nodeMap, servers);
        advance(100, servers);
        ASSERT_TRUE(take().empty());
    }
    // Time passes until the monitor sends something; that batch.
    std::vector<Sent> untilSent(u32 beating, u64 limitMs)
    {
        for (u64 t = 0; t < limitMs; t += 50) {
            advance(50, beating, MON_VORN_STATE_READY);
            std::vector<Sent> sent = take();
            if (!sent.empty()) {
                return sent;
            }
        }
        return {};
    }
    // The synchronise orders (an election) sent within limitMs while only
    // the nodes of `beating` send heartbeats.
    std::vector<Sent> syncsWithin(u32 beating, u64 limitMs)
    {
        std::vector<Sent> syncs;
        for (u64 t = 0; t < limitMs && syncs.empty(); t += 50) {
            advance(50, beating);
            for (const Sent &sent : take()) {
                if (sent.opcode == CLS_MON_OPER_SYNC) {
                    syncs.push_back(sent);
                }
            }
        }
        return syncs;
    }
    // Nodes lost one after another: each map in turn beats on, past the loss
    // time of the others, and the monitor shrinks the cluster to it.
    void shrinkTo(const std::vector<u32> &maps)
    {
        for (u32 map : maps) {
            advance(400, map);
            std::vector<Sent> shrink = take();
            ASSERT_EQ(mapOf(shrink), map);
            answer(shrink, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
            advance(200, map);
            ASSERT_TRUE(take().empty());
        }
    }
    size_t logged(const std::string &fragment) const
    {
        size_t n = 0;
        for (const std::string &l : link_.lines) {
            n += l.find(fragment) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

class MonitorFailedStartTest : public MonitorServingTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(MonitorFailedStartTest, ANodeWhoseEpochFallsToZeroIsLost)
{
    const FailedStartCase &c = GetParam();
    formOf(c.servers);
    u64 fellAt = now_;
    startFailed_ = 1u << c.failing;
    std::vector<Sent> sent = untilSent(c.servers, 5000);
    ASSERT_FALSE(sent.empty()) << "node " << c.failing << " stays in the cluster: " << core_->command("status", now_);
    EXPECT_GE(now_, fellAt + opt_.lossMs) << "a lasting epoch 0, not one heartbeat";
    EXPECT_EQ(sent[0].opcode, c.firstOp);
    EXPECT_EQ(mapOf(sent), c.opNodes);
    EXPECT_EQ(sent[0].info.masterNid, c.master);
    std::string why = "node " + std::to_string(c.failing) + " left the cluster: its heartbeats report epoch 0";
    EXPECT_EQ(logged(why), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorFailedStartTest,
    ::testing::Values(
        FailedStartCase{"MasterFailsTheSlaveLeads", 0x7, 0, CLS_MON_OPER_SYNC, 0x6, 1},
        FailedStartCase{"LoneMasterIsAskedToStartAgain", 0x1, 0, CLS_MON_OPER_SYNC, 0x1, 0},
        FailedStartCase{"SlaveFailsAndIsShrunkOut", 0x7, 1, CLS_MON_OPER_SHRINK_SERVER, 0x5, 0},
        FailedStartCase{"StandbyFailsAndIsShrunkOut", 0x7, 2, CLS_MON_OPER_SHRINK_SERVER, 0x3, 0}),
    [](const ::testing::TestParamInfo<FailedStartCase> &info) { return std::string(info.param.name); });

// After a failover the standby configured as slave beside the new master
// holds none of the writes it missed until that master's start brings it up.
// When that start fails, the slave must not lead: its old copy would become
// the cluster's. The failed master, which alone holds them, is asked again.
TEST_F(MonitorFailedStartTest, ASlaveConfiguredWithAFailingMasterIsNotElected)
{
    formOf(0x7);
    std::vector<Sent> sync = untilSent(0x6, 5000);
    ASSERT_FALSE(sync.empty());
    ASSERT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    ASSERT_EQ(sync[0].info.masterNid, 1);
    ASSERT_EQ(sync[0].info.slaveNid, 2);
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    ASSERT_EQ(core_->clusterInfo().masterNid, 1);

    startFailed_ = 0x2;
    std::vector<Sent> again;
    for (int i = 0; i < 10 && again.empty(); ++i) {
        for (const Sent &sent : untilSent(0x6, 5000)) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                again.push_back(sent);
            }
        }
    }
    ASSERT_FALSE(again.empty()) << core_->command("status", now_);
    EXPECT_EQ(again[0].info.masterNid, 1) << "the slave that missed writes was elected";
}

// The slave configured beside the new master counts as holding every decided
// write once the master and the slave both report that their start of work
// in this epoch has ended, however soon; never on a report of another epoch,
// nor for having served long without one. Lost before then, the master is
// waited for; lost after, the slave leads.
struct StartEndCase {
    const char *name;
    bool masterReports;
    bool slaveReports;
    bool earlierEpoch;  // the reports name the epoch before the failover
    u64 servedMs;       // how long they serve together before the master is lost
    bool slaveLeads;
};

void PrintTo(const StartEndCase &c, std::ostream *os) { *os << c.name; }

class MonitorStartEndCases : public MonitorServingTest, public ::testing::WithParamInterface<StartEndCase> {};

TEST_P(MonitorStartEndCases, ASlaveLeadsOnlyOnceTheStartThatBroughtItUpHasEnded)
{
    const StartEndCase &c = GetParam();
    opt_.startSpanMs = 3000;
    formOf(0x7);
    u32 firstEpoch = core_->clusterInfo().epoch;
    std::vector<Sent> sync = untilSent(0x6, 5000);
    ASSERT_FALSE(sync.empty());
    ASSERT_EQ(sync[0].info.masterNid, 1);
    ASSERT_EQ(sync[0].info.slaveNid, 2);
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    u32 reported = c.earlierEpoch ? firstEpoch : core_->clusterInfo().epoch;
    endedEpoch_[1] = c.masterReports ? reported : 0;
    endedEpoch_[2] = c.slaveReports ? reported : 0;
    advance(c.servedMs, 0x6);
    (void)take();
    EXPECT_EQ(logged("node 2 holds every decided write"), c.slaveLeads ? 1u : 0u);

    // Master 1 is lost; only node 2 is alive.
    std::vector<Sent> elected = syncsWithin(0x4, 4000);
    if (c.slaveLeads) {
        ASSERT_FALSE(elected.empty()) << core_->command("status", now_);
        EXPECT_EQ(elected[0].info.masterNid, 2);
    } else {
        EXPECT_TRUE(elected.empty()) << "node 2 elected before its master's start was known to have ended";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorStartEndCases,
    ::testing::Values(StartEndCase{"BothReportedSoon", true, true, false, 200, true},
                      StartEndCase{"BothReportedLate", true, true, false, 3500, true},
                      StartEndCase{"OnlyTheMasterReported", true, false, false, 3500, false},
                      StartEndCase{"OnlyTheSlaveReported", false, true, false, 3500, false},
                      StartEndCase{"ReportsOfTheEarlierEpoch", true, true, true, 3500, false},
                      StartEndCase{"NoReportAfterLongService", false, false, false, 3500, false}),
    [](const ::testing::TestParamInfo<StartEndCase> &info) { return std::string(info.param.name); });

// The master's report is heard just before it is lost: it still counts, the
// slave leads at the next election.
TEST_F(MonitorServingTest, AReportOfTheStartsEndHeardJustBeforeTheMastersLossCounts)
{
    formOf(0x7);
    std::vector<Sent> sync = untilSent(0x6, 5000);
    ASSERT_FALSE(sync.empty());
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    u32 epoch = core_->clusterInfo().epoch;
    endedEpoch_[2] = epoch;
    advance(100, 0x6);
    endedEpoch_[1] = epoch;
    heartbeat(1, MON_VORN_STATE_NORMAL);  // its last heartbeat
    std::vector<Sent> elected = syncsWithin(0x4, 4000);
    ASSERT_FALSE(elected.empty()) << core_->command("status", now_);
    EXPECT_EQ(elected[0].info.masterNid, 2);
}

// The master paused past its loss time while another node is down comes back
// as the one node that returns while the slave still beats: the election
// waits for its lease, not for the whole cluster to come back.
TEST_F(MonitorServingTest, AMasterBackWhileAnotherNodeIsDownLeadsWithoutTheSettleWait)
{
    opt_.settleMs = 5000;
    opt_.leaseMs = 1000;
    formOf(0x7);
    shrinkTo({0x3});
    // Master 0 paused past its loss time, while slave 1 beats on; it is
    // back before its lease has lapsed.
    const u64 lastContact = now_;
    advance(500, 0x2);
    ASSERT_TRUE(take().empty()) << "nobody leads while the lost master's lease may run";
    ASSERT_EQ(core_->clusterInfo().masterNid, kNoNode);
    std::vector<Sent> sync = syncsWithin(0x3, opt_.settleMs + 1000);
    ASSERT_FALSE(sync.empty()) << core_->command("status", now_);
    EXPECT_LE(now_, lastContact + opt_.leaseMs + opt_.leaseMarginMs + 100)
        << "the election waited past the lease for node 2, which is down";
    EXPECT_EQ(sync[0].info.masterNid, 0) << "the master back in time leads again";
    EXPECT_EQ(mapOf(sync), 0x3u);
}

// The master lost after every other node left (the slave killed, the
// standby cut from the monitor) is the one node known to hold every decided
// write: nobody else can lead, so its return waits for its lease only, not
// the settle time for nodes that are gone; back paused (the same process) or
// restarted (a new one, which holds no lease).
class MonitorLoneMasterTest : public MonitorServingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MonitorLoneMasterTest, ALoneMasterBackLeadsWithoutTheSettleWait)
{
    const bool restarted = GetParam();
    opt_.settleMs = 5000;
    opt_.leaseMs = 1000;
    formOf(0x7);
    shrinkTo({0x3, 0x1});
    ASSERT_EQ(core_->keptState().current, 0x1u);
    ASSERT_EQ(core_->clusterInfo().slaveNid, kNoNode);
    // Master 0 silent past its loss time, then back before its lease lapsed.
    const u64 lastContact = now_;
    advance(500, 0x0);
    startTime_[0] = restarted ? 101 : startTime_[0];
    ASSERT_TRUE(take().empty());
    ASSERT_EQ(core_->clusterInfo().masterNid, kNoNode);
    std::vector<Sent> sync = syncsWithin(0x1, opt_.settleMs + 1000);
    ASSERT_FALSE(sync.empty()) << core_->command("status", now_);
    EXPECT_LE(now_, lastContact + opt_.leaseMs + opt_.leaseMarginMs + 100)
        << "the election waited past the lease for nodes that cannot lead";
    EXPECT_EQ(sync[0].info.masterNid, 0);
    EXPECT_EQ(mapOf(sync), 0x1u);
}

INSTANTIATE_TEST_SUITE_P(Returns, MonitorLoneMasterTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Restarted" : "Paused");
                         });

// What a monitor started again (the cluster taken down and brought up) takes
// up from the state its predecessor kept. The predecessor saw master 0 lost,
// elected node 1 with slave 2, and took node 0 back as a standby: node 0 lacks
// writes decided without it, so it must not lead however low its id.
struct KeptCase {
    const char *name;
    bool predecessors;  // the state the predecessor kept, else `state`
    KeptState state;
    bool taken;      // restore accepts it
    u16 master;      // the next election's master and slave
    u16 slave;
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.name; }

class MonitorKeptStateTest : public MonitorServingTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(MonitorKeptStateTest, AMonitorStartedAgainElectsOnlyNodesKnownCurrent)
{
    const KeptCase &c = GetParam();
    formOf(0x7);
    std::vector<Sent> sync = syncsWithin(0x6, 4000);
    ASSERT_FALSE(sync.empty());
    ASSERT_EQ(sync[0].info.masterNid, 1);
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    const u32 epoch = core_->clusterInfo().epoch;
    endedEpoch_ = {0, epoch, epoch};
    advance(200, 0x6);
    // Node 0 back as a new process: configured and expanded in as a standby.
    startTime_[0] = 101;
    advance(50, 0x7);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_EXPAND_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    advance(100, 0x7);
    ASSERT_EQ(core_->clusterInfo().nodeMap, 0x7u) << core_->command("status", now_);
    ASSERT_FALSE(link_.kept.empty());
    const KeptState last = link_.kept.back();
    EXPECT_EQ(last, core_->keptState()) << "every change was handed on";
    EXPECT_EQ(last.epoch, epoch);
    EXPECT_EQ(last.master, 1);
    EXPECT_EQ(last.slave, 2);
    EXPECT_EQ(last.current, 0x6u) << "node 0 came back as a standby: it missed writes";

    // Every node stopped, then a new monitor and new processes of every node.
    link_.sent.clear();
    link_.kept.clear();
    core_ = std::make_unique<MonitorCore>(opt_, &link_);
    EXPECT_EQ(core_->restore(c.predecessors ? last : c.state), c.taken);
    startTime_ = {102, 202, 302};
    endedEpoch_ = {};
    std::vector<Sent> next = untilSent(0x7, 2000);
    ASSERT_FALSE(next.empty()) << core_->command("status", now_);
    EXPECT_EQ(next[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    EXPECT_EQ(mapOf(next), 0x7u);
    EXPECT_EQ(next[0].info.masterNid, c.master);
    EXPECT_EQ(next[0].info.slaveNid, c.slave);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorKeptStateTest,
    ::testing::Values(KeptCase{"ThePredecessorsMasterLeadsAgain", true, {}, true, 1, 2},
                      // Its master is no longer current: its current slave leads.
                      KeptCase{"ACurrentSlaveLeadsForAMasterThatIsNot", false, {9, 0, 2, 0x6}, true, 2, 1},
                      // A state of other servers: a first election, as with none.
                      KeptCase{"AStateNamingNoServerIsIgnored", false, {9, 6, 7, 0xC0}, false, 0, 1}),
    [](const ::testing::TestParamInfo<KeptCase> &info) { return std::string(info.param.name); });

// One heartbeat of epoch 0 collected before the configure it crossed is no
// failed start.
TEST_F(MonitorFailedStartTest, OneHeartbeatOfEpochZeroAfterTheConfigureIsNoLoss)
{
    formOf(0x7);
    startFailed_ = 0x1;
    heartbeat(0, MON_VORN_STATE_NORMAL);
    startFailed_ = 0;
    advance(1000, 0x7);
    EXPECT_TRUE(take().empty()) << core_->command("status", now_);
    EXPECT_EQ(core_->clusterInfo().masterNid, 0);
}

// A master that fails every start is asked again a bounded number of times,
// then held with a log line that says so, until a start command.
TEST_F(MonitorFailedStartTest, RepeatedStartFailuresAreBoundedThenHeld)
{
    formOf(0x1);
    startFailed_ = 0x1;
    u32 elections = 0;
    for (;;) {
        std::vector<Sent> sync = untilSent(0x1, 5000);
        if (sync.empty()) {
            break;
        }
        ASSERT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
        ++elections;
        ASSERT_LE(elections, kMaxStartFailures) << "elected again and again";
        answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
        answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    }
    EXPECT_EQ(elections, kMaxStartFailures - 1) << "the first configure and its retries";
    EXPECT_EQ(logged("node 0 failed its start 3 times in a row: held"), 1u);
    EXPECT_TRUE(core_->node(0).held);

    // The operator lets it try again; this time its start succeeds.
    startFailed_ = 0;
    EXPECT_EQ(core_->command("start 0", now_), "ok\n");
    std::vector<Sent> sync = untilSent(0x1, 5000);
    ASSERT_FALSE(sync.empty());
    EXPECT_EQ(sync[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
    answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    advance(2000, 0x1);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(core_->node(0).joined);
    EXPECT_EQ(core_->clusterInfo().masterNid, 0);
}

// A node that served for longer than a start can take before it left begins
// its count again: failures spread over its life never hold it.
TEST_F(MonitorFailedStartTest, FailuresAfterServingDoNotAddUp)
{
    opt_.startSpanMs = 1000;
    formOf(0x1);
    for (u32 round = 0; round < kMaxStartFailures + 1; ++round) {
        advance(1500, 0x1);  // it serves
        startFailed_ = 0x1;
        std::vector<Sent> sync = untilSent(0x1, 5000);
        ASSERT_FALSE(sync.empty()) << "round " << round << ": " << core_->command("status", now_);
        startFailed_ = 0;
        answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
        answer(take(), CLS_MON_OPER_RET_CONF_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    }
    EXPECT_FALSE(core_->node(0).held);
    EXPECT_EQ(logged("held"), 0u);
}

// Orders that must reach a serving node are refused while none would: no
// node has joined, or the node named has not.
TEST_F(MonitorCoreTest, OrdersForServingNodesAreRefusedWhileNoneServes)
{
    const char *orders[] = {"writemode through", "writemode back", "backup", "op 24", "op 24 all", "stop", "stop all"};
    for (const char *order : orders) {
        EXPECT_EQ(core_->command(order, now_), "error: no node serves: none has joined the cluster\n") << order;
    }
    EXPECT_EQ(core_->command("op 24 1", now_), "error: no node serves: none has joined the cluster\n");
    formCluster();
    core_->tick(now_);
    for (const Sent &s : take()) {
        ADD_FAILURE() << "a refused order was sent: operation " << s.opcode << " to node " << s.node;
    }
    EXPECT_EQ(core_->clusterInfo().writeMode, 1) << "a refused write-mode order changed nothing";
    EXPECT_EQ(core_->command("backup", now_), "ok\n");

    // Node 2 is lost and shrunk out: an order aimed at it alone is refused.
    core_->tick(now_);
    answer(take(), CLS_MON_OPER_RET_BACKUP_DB, MON_VORN_OP_RESULT_SUCCESS);
    advance(400, 0x3);
    answer(take(), CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    ASSERT_FALSE(core_->node(2).joined);
    EXPECT_EQ(core_->command("op 24 2", now_), "error: node 2 does not serve: it has not joined the cluster\n");
    EXPECT_EQ(core_->command("op 24 1", now_), "ok\n");
}

TEST_F(MonitorCoreTest, ImportLockIsExclusiveUntilUnlockOrTimeOut)
{
    EXPECT_EQ(core_->onLock(1, VORN_IMPORT_PROCESS_ID, 1000, now_), 0);
    EXPECT_EQ(core_->onLock(2, VORN_IMPORT_PROCESS_ID, 1000, now_ + 10), -1);
    EXPECT_EQ(core_->onLock(1, VORN_IMPORT_PROCESS_ID, 1000, now_ + 20), 0) << "the holder may renew";
    EXPECT_EQ(core_->onUnlock(2, VORN_IMPORT_PROCESS_ID, now_ + 30), -1);
    EXPECT_EQ(core_->onUnlock(1, VORN_IMPORT_PROCESS_ID, now_ + 40), 0);
    EXPECT_EQ(core_->onLock(2, VORN_IMPORT_PROCESS_ID, 1000, now_ + 50), 0);
    EXPECT_EQ(core_->onLock(1, VORN_IMPORT_PROCESS_ID, 1000, now_ + 1051), 0) << "an expired lock is free";
    EXPECT_EQ(core_->onLock(1, VORN_PROCESS_BUTT, 1000, now_), -1);
}

TEST_F(MonitorCoreTest, CommandsDriveOperations)
{
    formCluster();
    EXPECT_EQ(core_->command("writemode through", now_), "ok\n");
    core_->tick(now_);
    std::vector<Sent> wt = take();
    ASSERT_EQ(wt.size(), 3u);
    EXPECT_EQ(wt[0].opcode, static_cast<u64>(CLS_MON_OPER_WRITE_THROUGH));
    EXPECT_EQ(wt[0].info.writeMode, 2);
    answer(wt, CLS_MON_OPER_RET_WRITE_THROUGH, MON_VORN_OP_RESULT_SUCCESS);
    EXPECT_EQ(core_->node(2).lastResult, MON_VORN_OP_RESULT_SUCCESS);

    EXPECT_EQ(core_->command("op 24 2", now_), "ok\n");
    core_->tick(now_);
    std::vector<Sent> check = take();
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].node, 2);
    EXPECT_EQ(check[0].opcode, static_cast<u64>(CLS_MON_OPER_CHECK_SERVER));
    answer(check, CLS_MON_OPER_RET_CHECK_SERVER, MON_VORN_OP_RESULT_WAIT);

    EXPECT_EQ(core_->command("op 6", now_).rfind("error:", 0), 0u) << "a result opcode is not an operation";
    EXPECT_EQ(core_->command("op 24 9", now_).rfind("error:", 0), 0u);
    EXPECT_EQ(core_->command("reboot", now_).rfind("error:", 0), 0u);

    // Stopping a node holds it out and shrinks the others.
    EXPECT_EQ(core_->command("stop 2", now_), "ok\n");
    core_->tick(now_);
    std::vector<Sent> stop = take();
    ASSERT_EQ(stop.size(), 3u);
    EXPECT_EQ(stop[0].node, 2);
    EXPECT_EQ(stop[0].opcode, static_cast<u64>(CLS_MON_OPER_STOP_SERVER));
    EXPECT_EQ(stop[1].opcode, static_cast<u64>(CLS_MON_OPER_SHRINK_SERVER));
    answer({stop[1], stop[2]}, CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    advance(200, 0x7, MON_VORN_STATE_READY);
    EXPECT_TRUE(take().empty()) << "a held node is not brought back";
    EXPECT_EQ(core_->command("start 2", now_), "ok\n");
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> back = take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));

    std::string status = core_->command("status", now_);
    EXPECT_EQ(status.rfind("ok\n", 0), 0u);
    EXPECT_NE(status.find("node 2 alive=1"), std::string::npos) << status;
}

// A partition that heals may drop a configure's answer while its target
// goes on heartbeating: the monitor must not sit out the configure's long
// time-out while the cluster has lost its master.
TEST_F(MonitorCoreTest, MasterLossIsActedOnWhileAConfigureAwaitsALostAnswer)
{
    formCluster();
    advance(400, 0x3);
    answer(take(), CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
    // Node 2 comes back as a new process; its configure is never answered.
    startTime_[2] = 999;
    advance(50, 0x7, MON_VORN_STATE_READY);
    std::vector<Sent> back = take();
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].opcode, static_cast<u64>(CLS_MON_OPER_CONF_SERVER));
    ASSERT_TRUE(core_->busy());
    // The master goes silent while nodes 1 and 2 keep heartbeating.
    u64 silentSince = now_;
    u64 firstSync = 0;
    while (firstSync == 0 && now_ < silentSince + 5000) {
        advance(50, 0x6);
        for (const Sent &sent : take()) {
            if (sent.opcode == CLS_MON_OPER_SYNC) {
                firstSync = now_;
                EXPECT_EQ(sent.info.masterNid, 1) << "the slave leads";
            }
        }
    }
    EXPECT_NE(firstSync, 0u) << "a new master within seconds, not after the configure's time-out";
}

// An operation the transport could not deliver (no acknowledgement in time)
// goes again to its node alone, a few times, then the step gives it up at
// once instead of awaiting its answer for minutes. Word of another epoch's
// operation changes nothing.
TEST_F(MonitorCoreTest, AnOperationThatNeverArrivedIsSentAgainThenGivenUp)
{
    for (u16 n = 0; n < 3; ++n) {
        heartbeat(n, MON_VORN_STATE_READY);
    }
    core_->tick(now_);
    std::vector<Sent> sync = take();
    ASSERT_EQ(sync.size(), 3u);
    const u32 epoch = sync[0].info.epoch;
    answer(sync, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS, 0x5);
    for (u32 i = 0; i < kMaxResends; ++i) {
        core_->onSendLost(1, CLS_MON_OPER_SYNC, epoch, now_);
        core_->onSendLost(1, CLS_MON_OPER_SYNC, epoch + 1, now_);
        advance(150, 0x7, MON_VORN_STATE_READY);
        std::vector<Sent> again = take();
        ASSERT_EQ(again.size(), 1u) << i;
        EXPECT_EQ(again[0].node, 1);
        EXPECT_EQ(again[0].opcode, static_cast<u64>(CLS_MON_OPER_SYNC));
        EXPECT_EQ(again[0].info.epoch, epoch);
    }
    ASSERT_TRUE(core_->busy());
    core_->onSendLost(1, CLS_MON_OPER_SYNC, epoch, now_);
    core_->tick(now_);
    EXPECT_FALSE(core_->busy()) << "the synchronise failed at once";
    EXPECT_TRUE(take().empty());
}

// What a target's heartbeats show of an operation whose answer was lost
// ends the step as the answer would have.
struct LostAnswerCase {
    const char *name;
    u64 lostOpcode;     // the operation whose answer is lost
    bool returning;     // the configure of node 2 coming back, not of an election
    bool startFails;    // the configure's start of work fails (epoch back to 0)
    u64 nextOpcode;     // what the monitor sends next (0: nothing, the cluster formed)
};

void PrintTo(const LostAnswerCase &c, std::ostream *os) { *os << c.name; }

class MonitorLostAnswerTest : public MonitorCoreTest, public ::testing::WithParamInterface<LostAnswerCase> {
protected:
    void report(u16 node, u32 status, u32 epoch, u32 ended, const MON_VORN_CLS_INFO_S &info)
    {
        MON_VORN_HEARTBEAT_S hb{};
        hb.nid = node;
        hb.status = status;
        hb.role = node == info.masterNid ? 1 : node == info.slaveNid ? 2 : 3;
        hb.epoch = epoch;
        hb.schemaVersion = 20170937;
        hb.startTime = startTime_[node];
        setHbStartEndedEpoch(&hb, ended);
        core_->onHeartbeat(node, hb, now_);
    }
};

TEST_P(MonitorLostAnswerTest, HeartbeatsEndAStepWhoseAnswerWasLost)
{
    const LostAnswerCase &c = GetParam();
    std::vector<Sent> lost;
    if (c.returning) {
        formCluster();
        advance(400, 0x3);
        answer(take(), CLS_MON_OPER_RET_SHRINK_SERVER, MON_VORN_OP_RESULT_SUCCESS);
        startTime_[2] = 999;
        advance(50, 0x7, MON_VORN_STATE_READY);
        lost = take();
    } else {
        for (u16 n = 0; n < 3; ++n) {
            heartbeat(n, MON_VORN_STATE_READY);
        }
        core_->tick(now_);
        lost = take();
        if (c.lostOpcode == CLS_MON_OPER_CONF_SERVER) {
            answer(lost, CLS_MON_OPER_RET_SYNC, MON_VORN_OP_RESULT_SUCCESS);
            lost = take();
        }
    }
    ASSERT_FALSE(lost.empty());
    ASSERT_EQ(lost[0].opcode, c.lostOpcode);
    const MON_VORN_CLS_INFO_S info = lost[0].info;
    u32 targets = mapOf(lost);
    u32 beating = c.returning ? 0x3u : 0u;  // the serving nodes beat as before
    // The operation runs in each target: it takes the epoch; a configure
    // then starts its work, which ends or fails.
    std::vector<std::pair<u32, u32>> shown = {{info.epoch, 0}};
    if (c.lostOpcode == CLS_MON_OPER_CONF_SERVER) {
        shown.push_back(c.startFails ? std::make_pair(0u, 0u) : std::make_pair(info.epoch, info.epoch));
    }
    // Time passes; the targets go on reporting what they show last.
    auto step = [&](u32 epoch, u32 ended) {
        advance(50, beating);
        for (u16 n = 0; n < 3; ++n) {
            if ((targets & (1u << n)) != 0) {
                report(n, epoch != 0 ? MON_VORN_STATE_NORMAL : MON_VORN_STATE_READY, epoch, ended, info);
            }
        }
        core_->tick(now_);
    };
    for (const auto &[epoch, ended] : shown) {
        step(epoch, ended);
        step(epoch, ended);
    }
    u64 next = 0;
    for (u64 waited = 0; waited < 2000 && next == 0; waited += 50) {
        std::vector<Sent> sent = take();
        next = sent.empty() ? 0 : sent[0].opcode;
        step(shown.back().first, shown.back().second);
    }
    EXPECT_EQ(next, c.nextOpcode);
    if (c.nextOpcode == 0) {
        EXPECT_FALSE(core_->busy());
        EXPECT_EQ(core_->clusterInfo().nodeMap, 0x7u);
        EXPECT_EQ(core_->clusterInfo().masterNid, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorLostAnswerTest,
    ::testing::Values(
        LostAnswerCase{"SynchroniseTakenThenConfigure", CLS_MON_OPER_SYNC, false, false, CLS_MON_OPER_CONF_SERVER},
        LostAnswerCase{"ConfigureEndedFormsTheCluster", CLS_MON_OPER_CONF_SERVER, false, false, 0},
        LostAnswerCase{"ConfigureFailedElectsAgain", CLS_MON_OPER_CONF_SERVER, false, true, CLS_MON_OPER_SYNC},
        LostAnswerCase{"ReturningNodeConfiguredThenExpand", CLS_MON_OPER_CONF_SERVER, true, false,
                       CLS_MON_OPER_EXPAND_SERVER}),
    [](const ::testing::TestParamInfo<LostAnswerCase> &info) { return std::string(info.param.name); });

TEST(MonitorEpoch, NeverZero)
{
    EXPECT_EQ(electionEpoch(0), 1u);
    EXPECT_EQ(electionEpoch(4294967279ull), 4294967280u);
    EXPECT_EQ(electionEpoch(4294967280ull), 1u);
    EXPECT_EQ(resultOpcodeOf(CLS_MON_OPER_STOP_SERVER), 0u);
    EXPECT_EQ(resultOpcodeOf(CLS_MON_OPER_EXPAND_SERVER), static_cast<u64>(CLS_MON_OPER_RET_EXPAND_SERVER));
}

}  // namespace
}  // namespace vornmonitor
