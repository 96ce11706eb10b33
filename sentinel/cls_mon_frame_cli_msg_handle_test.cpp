/*
 * Drives the request path end to end over a test cluster: requests go to a registered client, and
 * the tests look at the acknowledgement that comes back and at the callbacks that ran. The
 * callbacks note opcode, data, length and thread in one shared recorder, which SetUp empties
 * together with the caught acknowledgements and log lines. Queued operations run on library
 * threads, so a test waits until the expected call has been recorded before it checks the details.
 * The last two tests use the registration table and the dispatcher directly, without a message.
 */
#include "sentinel/cls_mon_frame_cli_msg_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/sentinel_test_support.h"

namespace {

using namespace sentinel_test;

// What the registered test set was called with.
struct Call {
    u32 opcode;
    void *data;
    u32 len;
    std::thread::id thread;
};

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    bool holdConf = false;  // confServ waits until released
    // Read by onHbAck without taking mu, so it has to be atomic.
    std::atomic<s32> hbAckResult{0};

    void add(u32 opcode, void *data, u32 len)
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back({opcode, data, len, std::this_thread::get_id()});
        cv.notify_all();
    }
    // Returns a copy, so a test can read the calls without the lock while workers go on adding.
    std::vector<Call> of(u32 opcode)
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Call> out;
        for (const auto &c : calls) {
            if (c.opcode == opcode) {
                out.push_back(c);
            }
        }
        return out;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu);
        holdConf = false;
        cv.notify_all();
    }
};

Recorder g_rec;

s32 onConf(void *d, u32 l)
{
    // Recorded before the wait below, so a test can see that the configure has started while it is
    // still held. add has released mu again by the time it is locked here.
    g_rec.add(CLS_MON_OPER_CONF_SERVER, d, l);
    std::unique_lock<std::mutex> lock(g_rec.mu);
    // Waiting gives up mu, which lets the other worker record its call while the configure is
    // held. The limit of 20 seconds keeps a failed test from hanging the worker for good.
    g_rec.cv.wait_for(lock, 20s, [] { return !g_rec.holdConf; });
    return 0;
}
s32 onStop(void *d, u32 l)
{
    g_rec.add(CLS_MON_OPER_STOP_SERVER, d, l);
    return 0;
}
s32 onSync(void *d, u32 l)
{
    g_rec.add(CLS_MON_OPER_SYNC, d, l);
    return 0;
}
s32 onCheck(void *d, u32 l)
{
    g_rec.add(CLS_MON_OPER_CHECK_SERVER, d, l);
    return 0;
}
s32 onHbAck(void *d, u32 l)
{
    g_rec.add(CLS_MON_OPER_HEART_BEAT_ACK, d, l);
    return g_rec.hbAckResult.load();
}

// The braces zero the set, so the slots that are not assigned here stay null.
CLS_MON_CLI_OPER_SET_S makeSet()
{
    CLS_MON_CLI_OPER_SET_S set{};
    set.confServ = onConf;
    set.stopServ = onStop;
    set.syncServ = onSync;
    set.checkServ = onCheck;
    set.heartBeatAck = onHbAck;
    return set;
}

const CLS_MON_CLI_OPER_SET_S g_set = makeSet();

class FrameTest : public ClientSuite<g_set> {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_rec.mu);
            g_rec.calls.clear();
            g_rec.holdConf = false;
        }
        AckBox::instance().clear();
        LogCapture::instance().clear();
    }
    // The caller frees the archive. Sending does not use it up, so one archive can serve several
    // requests.
    static ARCHIVE_OBJ_S *infoArchive()
    {
        MON_VORN_CLS_INFO_S info = sampleClsInfo();
        return createClsMonServInfoArch(&info, CLS_MON_DIRTY_FLAG_LEN);
    }
};

// Two claims are checked with one held configure: a check overtakes it on the other worker, and a
// synchronise stays behind it on the same one.
TEST_F(FrameTest, ConfigureIsAcknowledgedAtOnceAndRunsOnTheBlockingWorker)
{
    g_rec.holdConf = true;
    ARCHIVE_OBJ_S *a = infoArchive();
    u32 archLen = 0;
    getArchiveObjLen(a, &archLen);
    // The address of ctx, not its value, is what finds the acknowledgement belonging to this
    // request.
    int ctx = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_CONF_SERVER, &ctx), 0);
    // The acknowledgement comes while the configure is still held in the server.
    AckBox::Ack ack = AckBox::instance().waitForContext(&ctx);
    EXPECT_EQ(ack.result, 0);
    EXPECT_EQ(ack.opcode, static_cast<u64>(CLS_MON_RET_ACK));
    EXPECT_EQ(ack.recordOpcode, static_cast<u64>(CLS_MON_RET_ACK));
    // item3 carries the handler's own return value, while result tells whether the acknowledgement
    // arrived; here 0 means the configure was queued, not that it has finished.
    EXPECT_EQ(ack.item3, 0);
    ASSERT_TRUE(waitUntil([] { return g_rec.of(CLS_MON_OPER_CONF_SERVER).size() == 1; }));
    Call conf = g_rec.of(CLS_MON_OPER_CONF_SERVER)[0];
    EXPECT_NE(conf.data, nullptr) << "the request's archive";
    EXPECT_EQ(conf.len, archLen) << "its serialised length";
    EXPECT_NE(conf.thread, std::this_thread::get_id());

    // The check runs on the other worker, while the configure still waits.
    int ctx2 = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_CHECK_SERVER, &ctx2), 0);
    ASSERT_TRUE(waitUntil([] { return g_rec.of(CLS_MON_OPER_CHECK_SERVER).size() == 1; }));
    EXPECT_TRUE(g_rec.of(CLS_MON_OPER_SYNC).empty());
    Call check = g_rec.of(CLS_MON_OPER_CHECK_SERVER)[0];
    EXPECT_NE(check.thread, conf.thread);

    // A synchronise queued behind the configure waits for it, on the same worker.
    int ctx3 = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_SYNC, &ctx3), 0);
    EXPECT_EQ(AckBox::instance().waitForContext(&ctx3).item3, 0);
    // That something does not happen can only be seen by giving it time: a synchronise on a free
    // worker would have been recorded within this pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(g_rec.of(CLS_MON_OPER_SYNC).empty()) << "sync overtook the configure";
    g_rec.release();
    ASSERT_TRUE(waitUntil([] { return g_rec.of(CLS_MON_OPER_SYNC).size() == 1; }));
    EXPECT_EQ(g_rec.of(CLS_MON_OPER_SYNC)[0].thread, conf.thread);
    freeArchiveObj(a);
}

// The request does carry an archive, but a stop is among the opcodes for which the blocking worker
// passes null and length 0.
TEST_F(FrameTest, StopReachesTheCallbackWithoutData)
{
    ARCHIVE_OBJ_S *a = infoArchive();
    int ctx = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_STOP_SERVER, &ctx), 0);
    ASSERT_TRUE(waitUntil([] { return g_rec.of(CLS_MON_OPER_STOP_SERVER).size() == 1; }));
    Call stop = g_rec.of(CLS_MON_OPER_STOP_SERVER)[0];
    EXPECT_EQ(stop.data, nullptr);
    EXPECT_EQ(stop.len, 0u);
    freeArchiveObj(a);
}

TEST_F(FrameTest, UnknownOpcodeIsRefusedWithMinusOne)
{
    ARCHIVE_OBJ_S *a = infoArchive();
    int ctx = 0;
    ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_SERV_INFO, &ctx), 0);
    AckBox::Ack ack = AckBox::instance().waitForContext(&ctx);
    // The message itself was delivered and answered, so result is 0; the refusal shows in item3.
    EXPECT_EQ(ack.result, 0);
    EXPECT_EQ(ack.item3, -1);
    EXPECT_TRUE(LogCapture::instance().contains("Can not handle msg because unknown commond (12)."));
    EXPECT_TRUE(LogCapture::instance().contains("Excute command (12) failed."));
    freeArchiveObj(a);
}

TEST_F(FrameTest, HeartbeatAcknowledgementRunsAtOnceAndAnswersItsResult)
{
    ARCHIVE_OBJ_S *a = newClsMonArchive();
    HEART_BEAT_ACK_S hb{0, 1};
    addClsMonHbAckToArch(a, &hb);
    // The 7 shows that a callback's error reaches the sender unchanged and is not turned into -1.
    const s32 results[] = {0, 7};
    for (s32 r : results) {
        g_rec.hbAckResult = r;
        // ctx may get the same address in each round, so an acknowledgement left from the round
        // before could be taken for the new one.
        AckBox::instance().clear();
        int ctx = 0;
        size_t before = g_rec.of(CLS_MON_OPER_HEART_BEAT_ACK).size();
        ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_HEART_BEAT_ACK, &ctx), 0);
        AckBox::Ack ack = AckBox::instance().waitForContext(&ctx);
        EXPECT_EQ(ack.item3, r);
        // Already run when the acknowledgement left.
        EXPECT_EQ(g_rec.of(CLS_MON_OPER_HEART_BEAT_ACK).size(), before + 1);
    }
    freeArchiveObj(a);
}

// Each refused row must get -1 and leave the number of recorded synchronise calls unchanged; the
// last row must be queued and run.
TEST_F(FrameTest, RequestsFromUntrustedSendersAreRefused)
{
    ARCHIVE_OBJ_S *a = infoArchive();
    struct Case {
        u16 node;
        int sid;
        u16 pid;
        s32 expect;
        const char *what;
    };
    // The first two rows break one half each of the monitor's rule, the space and then the node.
    // The fourth and fifth differ only in the space, which decides between refusal and acceptance.
    const Case cases[] = {
        {0, 150, CLS_MON_SERVER_PID, -1, "a client process claiming the monitor's module"},
        {2, 1, CLS_MON_SERVER_PID, -1, "a monitor on a node that is not the cluster master"},
        {1, 151, 1036, -1, "another module"},
        {1, 152, CLS_MON_CLIENT_PID, -1, "another process of a cluster node claiming the client's module"},
        {1, SPACE_ID_VORN_SERV, CLS_MON_CLIENT_PID, 0, "the monitor client of a cluster node's server"},
    };
    for (const Case &c : cases) {
        FabricEndpoint *from = s_cluster->extraEndpoint(c.node, c.sid);
        ASSERT_NE(from, nullptr);
        size_t before = g_rec.of(CLS_MON_OPER_SYNC).size();
        AckBox::instance().clear();
        int ctx = 0;
        ASSERT_EQ(s_cluster->sendRequest(a, CLS_MON_OPER_SYNC, &ctx, from, 0, c.pid), 0);
        AckBox::Ack ack = AckBox::instance().waitForContext(&ctx);
        EXPECT_EQ(ack.item3, c.expect) << c.what;
        if (c.expect == 0) {
            EXPECT_TRUE(waitUntil([&] { return g_rec.of(CLS_MON_OPER_SYNC).size() == before + 1; })) << c.what;
        } else {
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(g_rec.of(CLS_MON_OPER_SYNC).size(), before) << c.what;
            EXPECT_TRUE(LogCapture::instance().contains("cluster monitor client refuse msg (5)")) << c.what;
            // Without this, the refusal line of one row would satisfy the log check of the next.
            LogCapture::instance().clear();
        }
    }
    freeArchiveObj(a);
}

// With the fixture's entry, three more registrations fill the table, and the fourth attempt gets
// -1 without disturbing the entries.
TEST_F(FrameTest, RegistrationTableHoldsFourClients)
{
    // One entry is in use by the fixture.
    ASSERT_EQ(regClsMonCliOperSet(1201, &g_set), 0);
    ASSERT_EQ(regClsMonCliOperSet(1202, &g_set), 0);
    ASSERT_EQ(regClsMonCliOperSet(1203, &g_set), 0);
    EXPECT_EQ(regClsMonCliOperSet(1204, &g_set), -1);
    std::vector<u16> pids;
    for (const auto &e : g_clsMonCliOps) {
        EXPECT_TRUE(e.isUsed);
        pids.push_back(e.pid);
    }
    // Entries appear in the order of registration, the fixture's first.
    EXPECT_EQ(pids, (std::vector<u16>{CLS_MON_CLIENT_PID, 1201, 1202, 1203}));
    EXPECT_EQ(unregClsMonCliOperSet(1204), -1);
    // The table is global, so the added entries are taken out again and the fixture's is left.
    // After that, executing for 1201 finds no client and gives -1.
    EXPECT_EQ(unregClsMonCliOperSet(1201), 0);
    EXPECT_EQ(unregClsMonCliOperSet(1202), 0);
    EXPECT_EQ(unregClsMonCliOperSet(1203), 0);
    EXPECT_EQ(execClsMonCliOper(1201, CLS_MON_OPER_STOP_SERVER, nullptr, 0), -1);
}

TEST_F(FrameTest, ExecutionNeedsARowWithASlot)
{
    EXPECT_EQ(execRegisterOpFunc(CLS_MON_OPER_RESTART_DB_INSTANCE, &g_set, nullptr, 0), -1);
    EXPECT_TRUE(LogCapture::instance().contains("exec register func failed,opcode(41) unknown"));
    EXPECT_EQ(execRegisterOpFunc(CLS_MON_OPER_BUTT, &g_set, nullptr, 0), -1);
    // The dispatcher runs the callback in the calling thread, so the call can be counted on the
    // next line without waiting.
    EXPECT_EQ(execRegisterOpFunc(CLS_MON_OPER_STOP_SERVER, &g_set, nullptr, 0), 0);
    EXPECT_EQ(g_rec.of(CLS_MON_OPER_STOP_SERVER).size(), 1u);
}

}  // namespace
