/*
 * Runs the monitor's request handler against a real MonitorCore, with requests sent over unix
 * sockets by other endpoints in the same process. Each test builds an archive, passes it to
 * send(), which picks or starts the sending endpoint, and checks the answer that onAnswer
 * collected. Effects on the core are read back through its node records. ScopedFabric selects
 * which endpoint a call acts for, so registering, sending and stopping are each done under one.
 */
#include "tools/vorn_monitor/monitor_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "outside/nodefabric/transport_endpoint.h"

namespace vornmonitor {
namespace {

using namespace std::chrono_literals;

// Swallows what the core sends, so the tests see only the handler's direct answers; sendOperation
// returns 0, which tells the core that the send was accepted.
class QuietLink : public MonitorLink {
public:
    s32 sendOperation(u16, u64, const MON_VORN_CLS_INFO_S &) override { return 0; }
    void sendHeartbeatAck(u16, u16, u16) override {}
    void sendClusterChange(u16, u32, u16) override {}
    VORN_DIRTY_FLAG_VALID_S dirtyFlags() override { return {}; }
    void log(const std::string &) override {}
};

// The -99 defaults differ from the handler's 0 and -1, so a request that got no answer, or an
// answer that could not be read, fails the expectations instead of passing as a refusal.
struct Answer {
    s32 result = -99;
    u64 opcode = 0;
    s32 item3 = -99;
};
// Guards g_answers, which the acknowledgement callback fills while send() polls it.
std::mutex g_mu;
std::vector<Answer> g_answers;

void onAnswer(s32 result, void *ackMsg, void *)
{
    Answer a;
    a.result = result;
    RPM_INFO_S info{};
    if (getRpmInfo(ackMsg, &info) == 0) {
        a.opcode = info.rpmOpCode;
        // A transport failure leaves item3 at -99, because only a successful send is taken to have
        // an archive to read.
        if (result == 0) {
            ARCHIVE_OBJ_S *arch = deserArchiveObj(ackMsg, info.rpmLen);
            (void)getClsMonAckArch(arch, &a.item3);
            freeArchiveObj(arch);
        }
    }
    freeRemoteProcessMsg(ackMsg);
    std::lock_guard<std::mutex> lock(g_mu);
    g_answers.push_back(a);
}

// Time stands still at 5000, so the lock taken with a timeout of 100000 cannot expire during a
// test.
u64 testClock() { return 5000; }

class MonitorLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vmonlinkXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        MonitorOptions opt;
        // Bits 0 and 1: nodes 0 and 1 are the servers, matching the two nodes that start()
        // configures.
        opt.serverNodes = 0x3;
        core_ = std::make_unique<MonitorCore>(opt, &link_);
        monitor_ = start(0, SPACE_ID_KERNEL);
        ASSERT_NE(monitor_, nullptr);
        // The handler is registered while monitor_ is the current endpoint; TearDown selects the
        // same one to remove it.
        ScopedFabric use(monitor_.get());
        ASSERT_EQ(startMonitorHandler(core_.get(), SPACE_ID_VORN_SERV, testClock), 0);
        // g_answers is global, so answers from an earlier test are dropped here.
        std::lock_guard<std::mutex> lock(g_mu);
        g_answers.clear();
    }
    void TearDown() override
    {
        {
            // The handler goes first, while its endpoint still exists; then the endpoints, and
            // last the directory that holds their sockets.
            ScopedFabric use(monitor_.get());
            stopMonitorHandler();
        }
        senders_.clear();
        monitor_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Each endpoint gets the same two-node table and differs only in node_id and sid; node 1, for
    // example, is reached at dir_ + "/n1". The result is null if the endpoint does not start.
    std::unique_ptr<FabricEndpoint> start(u16 node, int sid)
    {
        EndpointOptions o;
        std::string text = "node_id=" + std::to_string(node) + "\n";
        for (int i = 0; i < 2; ++i) {
            text += "node." + std::to_string(i) + "=unix:" + dir_ + "/n" + std::to_string(i) + "\n";
        }
        std::string err;
        parseNodeConfig(text, o.config, err);
        o.sid = sid;
        return FabricEndpoint::start(o, err);
    }
    // Sends archive to the monitor from (node, sid) and waits for the answer.
    Answer send(u16 node, int sid, ARCHIVE_OBJ_S *archive, u64 opcode)
    {
        // Endpoints are started on first use and kept until TearDown, so later sends from the same
        // node and sid reuse them.
        auto &sender = senders_[{node, sid}];
        if (!sender) {
            sender = start(node, sid);
        }
        EXPECT_NE(sender, nullptr);
        ScopedFabric use(sender.get());
        CLS_MON_MSG_INFO_S to = {node, static_cast<u16>(sid), CLS_MON_CLIENT_PID, 0, SPACE_ID_KERNEL,
                                 CLS_MON_SERVER_PID};
        ASYNC_RPM_CONTEXT_S ctx = {onAnswer, nullptr};
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // Counted before sending, so an answer that arrives at once is still seen as new. One
            // request is outstanding at a time, which makes the last entry the right one.
            before = g_answers.size();
        }
        EXPECT_EQ(sendClsMonArchToNode(to, archive, static_cast<u32>(opcode), &ctx), 0);
        // Polls for about 5 s (500 times 10 ms), then gives up with the default Answer.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(g_mu);
                if (g_answers.size() > before) {
                    return g_answers.back();
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return Answer{};
    }
    // The handler answers a heartbeat or a result before it hands it to the
    // core, so the answer may reach the sender first: waits (up to 10 s)
    // until the core's record of node satisfies done.
    NodeRecord waitRecord(u16 node, const std::function<bool(const NodeRecord &)> &done)
    {
        // On time-out the last record read is returned, so the caller's own expectation reports
        // the failure.
        NodeRecord r = core_->node(node);
        for (int i = 0; i < 1000 && !done(r); ++i) {
            std::this_thread::sleep_for(10ms);
            r = core_->node(node);
        }
        return r;
    }
    // The caller frees the archive; send() leaves it intact, so one archive can be sent
    // repeatedly.
    static ARCHIVE_OBJ_S *heartbeat(u16 nid)
    {
        MON_VORN_HEARTBEAT_S hb{};
        hb.nid = nid;
        hb.status = MON_VORN_STATE_READY;
        hb.startTime = 42;
        return createClsMonHbInfoArch(&hb);
    }

    std::string dir_;
    QuietLink link_;
    // Holds a pointer to link_, and is declared after it so that it is destroyed first.
    std::unique_ptr<MonitorCore> core_;
    std::unique_ptr<FabricEndpoint> monitor_;
    std::map<std::pair<u16, int>, std::unique_ptr<FabricEndpoint>> senders_;
};

TEST_F(MonitorLinkTest, OnlyServersAreHeardAndOnlyForTheirOwnNode)
{
    ARCHIVE_OBJ_S *hb1 = heartbeat(1);
    Answer a = send(1, 150, hb1, CLS_MON_OPER_HEART_BEAT);
    EXPECT_EQ(a.item3, -1) << "a process that is not the node's server";
    EXPECT_FALSE(core_->node(1).seen);

    ARCHIVE_OBJ_S *hb0 = heartbeat(0);
    a = send(1, SPACE_ID_VORN_SERV, hb0, CLS_MON_OPER_HEART_BEAT);
    EXPECT_EQ(a.item3, -1) << "node 1 speaking for node 0";
    EXPECT_FALSE(core_->node(0).seen);

    // The very archive refused above from sid 150 is now accepted: only the sender has changed.
    a = send(1, SPACE_ID_VORN_SERV, hb1, CLS_MON_OPER_HEART_BEAT);
    EXPECT_EQ(a.opcode, static_cast<u64>(CLS_MON_RET_ACK));
    EXPECT_EQ(a.item3, 0);
    NodeRecord r = waitRecord(1, [](const NodeRecord &n) { return n.seen; });
    EXPECT_TRUE(r.seen);
    EXPECT_EQ(r.status, static_cast<u32>(MON_VORN_STATE_READY));
    EXPECT_EQ(r.startTime, 42u);
    freeArchiveObj(hb0);
    freeArchiveObj(hb1);
}

TEST_F(MonitorLinkTest, ImportLockIsAnsweredUnderItsOwnOpcode)
{
    // The archive names no node, so both nodes can send the same one; the handler takes the holder
    // from the sender's node number.
    ARCHIVE_OBJ_S *lock = createLockProcessArch(VORN_IMPORT_PROCESS_ID, 100000);
    Answer a = send(1, SPACE_ID_VORN_SERV, lock, CLS_MON_OPER_LOCK_PROCESS);
    EXPECT_EQ(a.opcode, static_cast<u64>(CLS_MON_OPER_LOCK_PROCESS_ACK));
    EXPECT_EQ(a.item3, 0);
    a = send(0, SPACE_ID_VORN_SERV, lock, CLS_MON_OPER_LOCK_PROCESS);
    EXPECT_EQ(a.item3, -1) << "held by node 1";
    ARCHIVE_OBJ_S *unlock = createUnlockProcessArch(VORN_IMPORT_PROCESS_ID);
    // Only after node 1 unlocks does node 0's repeated request succeed. No waitRecord is needed,
    // since a lock answer is sent after the core has decided.
    a = send(1, SPACE_ID_VORN_SERV, unlock, CLS_MON_OPER_UNLOCK_PROCESS);
    EXPECT_EQ(a.opcode, static_cast<u64>(CLS_MON_OPER_UNLOCK_PROCESS_ACK));
    EXPECT_EQ(a.item3, 0);
    a = send(0, SPACE_ID_VORN_SERV, lock, CLS_MON_OPER_LOCK_PROCESS);
    EXPECT_EQ(a.item3, 0);
    freeArchiveObj(lock);
    freeArchiveObj(unlock);
}

TEST_F(MonitorLinkTest, ResultsReachTheCoreAndUnknownOpcodesAreRefused)
{
    MON_VORN_OP_RESULT_S res{};
    res.nid = 1;
    res.opResult = MON_VORN_OP_RESULT_WAIT;
    ARCHIVE_OBJ_S *arch = createClsMonCliResultInfoArch(&res);
    Answer a = send(1, SPACE_ID_VORN_SERV, arch, CLS_MON_OPER_RET_CHECK_SERVER);
    EXPECT_EQ(a.item3, 0);
    EXPECT_EQ(waitRecord(1, [](const NodeRecord &n) { return n.lastResult == MON_VORN_OP_RESULT_WAIT; }).lastResult,
              MON_VORN_OP_RESULT_WAIT);
    // The same archive was accepted a moment ago under a result opcode, so the opcode alone causes
    // this refusal.
    a = send(1, SPACE_ID_VORN_SERV, arch, CLS_MON_OPER_CONF_SERVER);
    EXPECT_EQ(a.item3, -1) << "a server does not send operations to the monitor";
    freeArchiveObj(arch);
}

}  // namespace
}  // namespace vornmonitor
