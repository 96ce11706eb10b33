// Helpers of the library's tests: captured log text, a private cluster
// directory with this process's messaging endpoint (node 0 unless asked
// otherwise, sid 2), and a monitor endpoint (node 0, sid 1, module 1072) that
// records what it receives and answers as a test tells it.
#ifndef VORN_SENTINEL_SENTINEL_TEST_SUPPORT_H
#define VORN_SENTINEL_SENTINEL_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_seam.h"
#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/cls_mon_serialize.h"
#include "sentinel/sentinel.h"
#include "sentinel/sentinel_seam.h"

namespace sentinel_test {

using namespace std::chrono_literals;

// ---- log text -------------------------------------------------------------------

class LogCapture {
public:
    static LogCapture &instance()
    {
        static LogCapture c;
        return c;
    }
    // The library takes a plain function pointer, so the hook has to be static and finds its store
    // through instance(). The text is copied into a string, so the caller's buffer need not
    // outlive the call.
    static void hook(u32 level, const char *text)
    {
        (void)level;
        LogCapture &c = instance();
        std::lock_guard<std::mutex> lock(c.mu_);
        c.lines_.emplace_back(text);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    // Counts matching lines, not matches: a line that holds the text twice adds 1. An empty text
    // matches every line.
    size_t count(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &l : lines_) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string &text) { return count(text) != 0; }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Polls a condition until it holds or the limit passes.
inline bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps the limit unaffected by changes of the system time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. With a limit of zero this is the check that decides.
    return cond();
}

// ---- the monitor endpoint ----------------------------------------------------------

struct Received {
    // A message as the monitor saw it. The payload is a copy, because the handler gives up the
    // message before a test looks at the record.
    RPM_INFO_S info{};
    std::vector<u8> payload;
    std::chrono::steady_clock::time_point when;
};

// A decoded copy of a received archive (NULL when undecodable); the caller frees it.
inline ARCHIVE_OBJ_S *decode(const Received &r)
{
    return deserArchiveObj(r.payload.data(), static_cast<u32>(r.payload.size()));
}

// Plays the monitor's side of the protocol: handler() runs for each message to the monitor
// endpoint, records it, then acknowledges it or drops it. Tests set the answers beforehand and
// read the records afterwards. There is one instance for the process, since the handler is
// registered as a plain function, so records and answers carry over from one test to the next
// unless they are cleared.
class MonitorStub {
public:
    static MonitorStub &instance()
    {
        static MonitorStub m;
        return m;
    }
    // Answer given to lock (44) and unlock (46) requests; dropLocks leaves
    // them unanswered so the sender sees a time-out.
    std::atomic<s32> lockAnswer{0};
    std::atomic<bool> dropLocks{false};

    // Owns msg from entry: each path either frees it or passes it to replyAsycRpmACK.
    static void handler(void *msg)
    {
        MonitorStub &m = instance();
        Received r;
        // Taken first, so that the time is that of arrival and leaves out the copying and the wait
        // for the lock.
        r.when = std::chrono::steady_clock::now();
        // Without the header neither the length nor the opcode is known, so the message can be
        // neither recorded nor answered.
        if (getRpmInfo(msg, &r.info) != 0) {
            freeRemoteProcessMsg(msg);
            return;
        }
        auto *p = static_cast<u8 *>(msg);
        r.payload.assign(p, p + r.info.rpmLen);
        {
            // Recording comes before the drop check, so a test can still find requests that were
            // left unanswered. The lock ends with this block and is not held while the reply is
            // built and sent.
            std::lock_guard<std::mutex> lock(m.mu_);
            m.received_.push_back(r);
        }
        u64 op = r.info.rpmOpCode;
        if ((op == CLS_MON_OPER_LOCK_PROCESS || op == CLS_MON_OPER_UNLOCK_PROCESS) && m.dropLocks.load()) {
            freeRemoteProcessMsg(msg);
            return;
        }
        // Lock and unlock requests have acknowledgement opcodes of their own; everything else gets
        // the general one.
        u64 replyOp = op == CLS_MON_OPER_LOCK_PROCESS     ? CLS_MON_OPER_LOCK_PROCESS_ACK
                      : op == CLS_MON_OPER_UNLOCK_PROCESS ? CLS_MON_OPER_UNLOCK_PROCESS_ACK
                                                          : CLS_MON_RET_ACK;
        // lockAnswer affects lock and unlock only. Other requests are acknowledged with 0 even
        // while it is set to an error.
        s32 answer = (op == CLS_MON_OPER_LOCK_PROCESS || op == CLS_MON_OPER_UNLOCK_PROCESS) ? m.lockAnswer.load() : 0;
        ARCHIVE_OBJ_S *a = newClsMonArchive();
        OArchiveStartObjOper(a, replyOp);
        OArchiveMonAck(a, answer);
        // The length is asked for only after the last item has been written, because the reply
        // buffer is allocated to exactly that size.
        u32 len = 0;
        getArchiveObjLen(a, &len);
        void *reply = allocRemoteProcessMsg(len);
        serArchiveObj(a, reply, len);
        freeArchiveObj(a);
        // The same opcode goes on the message and into the archive's record, so a receiver can
        // check one against the other.
        setRpmOpcode(msg, replyOp);
        replyAsycRpmACK(msg, reply, len);
    }
    // Drops the records only; lockAnswer and dropLocks keep their values.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        received_.clear();
    }
    std::vector<Received> withOpcode(u64 opcode)
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Received> out;
        for (const auto &r : received_) {
            if (r.info.rpmOpCode == opcode) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<Received> all()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    // Waits for at least n messages counted since the last clear(), so ones that arrived before
    // this call count too. With n = 2 and one already recorded, a single further message is
    // enough.
    bool waitForOpcode(u64 opcode, size_t n, std::chrono::milliseconds limit = 10s)
    {
        return waitUntil([&] { return withOpcode(opcode).size() >= n; }, limit);
    }

private:
    std::mutex mu_;
    std::vector<Received> received_;
};

// Acknowledgements of the requests a test sends to the library.
class AckBox {
public:
    static AckBox &instance()
    {
        static AckBox b;
        return b;
    }
    // The value -99 marks a result that was never filled in, so it can be told from a real answer
    // of 0.
    struct Ack {
        s32 result = -99;
        u64 opcode = 0;
        s32 item3 = -99;
        u64 recordOpcode = 0;
        void *context = nullptr;
    };
    // Completion callback of sendRequest(). The context identifies the request, and the archive is
    // decoded only when the transport reports success. A failed request therefore still leaves an
    // entry, with its error in result and item3 at -99.
    static void onAck(s32 result, void *ackMsg, void *context)
    {
        Ack a;
        a.result = result;
        a.context = context;
        RPM_INFO_S info{};
        if (getRpmInfo(ackMsg, &info) == 0) {
            a.opcode = info.rpmOpCode;
            if (result == 0) {
                ARCHIVE_OBJ_S *arch = deserArchiveObj(ackMsg, info.rpmLen);
                if (arch != nullptr) {
                    // The read position has to be at the first record before that record is opened
                    // and its result item is read.
                    mvArchiveObjFristOperPos(arch);
                    IArchiveStartObjOper(arch, &a.recordOpcode);
                    arch->ops->getInt32(arch, CLS_MON_RESULT_ITEM, &a.item3);
                    freeArchiveObj(arch);
                }
            }
        }
        // The acknowledgement belongs to this callback and is freed whether or not it could be
        // decoded; the entry holds only copied values.
        freeRemoteProcessMsg(ackMsg);
        AckBox &b = instance();
        std::lock_guard<std::mutex> lock(b.mu_);
        b.acks_.push_back(a);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        acks_.clear();
    }
    std::vector<Ack> all()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return acks_;
    }
    // Returns the first acknowledgement with this context, so concurrent requests need distinct
    // contexts, and a reused one needs a clear() first. On a time-out the default Ack comes back,
    // with result -99 and a null context.
    Ack waitForContext(void *context, std::chrono::milliseconds limit = 10s)
    {
        Ack found;
        waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mu_);
                for (const auto &a : acks_) {
                    if (a.context == context) {
                        found = a;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

private:
    std::mutex mu_;
    std::vector<Ack> acks_;
};

// ---- the private cluster --------------------------------------------------------------

class Cluster {
public:
    // Node `localNode` is this process (sid 2); the monitor is node 0, sid 1.
    explicit Cluster(u16 localNode = 0, u16 nodes = 3)
    {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/sentineltestXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = tmpl;
        // Every node of the test, this one included, listens in the private directory.
        nodes_ = nodes > localNode ? nodes : static_cast<u16>(localNode + 1);
        std::string path = dir_ + "/node.conf";
        {
            // The block closes the stream, which flushes the file before reloadNodeConfig() reads
            // it.
            std::ofstream f(path);
            f << configText(localNode);
        }
        // Sets the mode explicitly, so it does not depend on the umask of the test run.
        chmod(path.c_str(), 0644);
        setNodeConfigPath(path);
        reloadNodeConfig();
        // Installed before the endpoint starts, so log lines from the start-up are captured as
        // well.
        setClsMonLogHook(&LogCapture::hook);
        requestProcessSid(SPACE_ID_VORN_SERV);
        if (startProcessFabric(20480) != 0) {
            ADD_FAILURE() << "process endpoint";
        }
        // The monitor is on node 0 whatever localNode is, in line with monitor_node=0 in the
        // configuration.
        monitor_ = startEndpoint(0, SPACE_ID_KERNEL);
        if (monitor_ != nullptr) {
            monitor_->registerHandler(CLS_MON_SERVER_PID, &MonitorStub::handler);
        }
    }
    // The endpoints go first and the directory last, because their sockets live in it.
    ~Cluster()
    {
        extra_.clear();
        monitor_.reset();
        stopProcessFabric();
        std::filesystem::remove_all(dir_);
    }
    // Only node_id differs between nodes; the address list is the same for all. With two nodes,
    // node 1 gets node_id=1 followed by node.0 at n0 and node.1 at n1 in the private directory.
    std::string configText(u16 node) const
    {
        std::string t = "node_id=" + std::to_string(node) + "\nmaster=0\nmonitor_node=0\n";
        for (u16 i = 0; i < nodes_; ++i) {
            t += "node." + std::to_string(i) + "=unix:" + dir_ + "/n" + std::to_string(i) + "\n";
        }
        return t;
    }
    // A failed start is recorded as a test failure but does not end the test; the caller gets null
    // and has to allow for it.
    std::unique_ptr<FabricEndpoint> startEndpoint(u16 node, int sid)
    {
        EndpointOptions o;
        std::string err;
        parseNodeConfig(configText(node), o.config, err);
        o.sid = sid;
        std::string error;
        auto ep = FabricEndpoint::start(o, error);
        EXPECT_NE(ep, nullptr) << error;
        return ep;
    }
    // A further endpoint (another process of the test) kept until the end.
    FabricEndpoint *extraEndpoint(u16 node, int sid)
    {
        // The vector owns the endpoint. The returned pointer stays valid when the vector grows,
        // since only the owning pointers move.
        extra_.push_back(startEndpoint(node, sid));
        return extra_.back().get();
    }
    FabricEndpoint *monitor() { return monitor_.get(); }

    // Sends archive from `from` (default: the monitor) to the library of node
    // `node` as a request of `opcode`; the acknowledgement lands in AckBox
    // with `context`.
    s32 sendRequest(ARCHIVE_OBJ_S *archive, u64 opcode, void *context, FabricEndpoint *from = nullptr,
                    u16 node = 0, u16 sPid = CLS_MON_SERVER_PID)
    {
        // Selects the sending endpoint for the rest of this function, so it has to come before the
        // message is allocated and sent.
        ScopedFabric use(from != nullptr ? from : monitor_.get());
        u32 len = 0;
        getArchiveObjLen(archive, &len);
        void *msg = allocRemoteProcessMsg(len);
        serArchiveObj(archive, msg, len);
        RPM_HEAD_INFO_S h{};
        h.sPid = sPid;
        h.dNid = node;
        h.dSid = SPACE_ID_VORN_SERV;
        h.dPid = CLS_MON_CLIENT_PID;
        h.opCode = opcode;
        h.msglen = len;
        h.msgTimeOut = 5;
        ASYNC_RPM_CONTEXT_S ctx{&AckBox::onAck, context};
        return sendRemoteProcessMsg(&h, msg, &ctx);
    }

private:
    std::string dir_;
    u16 nodes_ = 3;
    std::unique_ptr<FabricEndpoint> monitor_;
    std::vector<std::unique_ptr<FabricEndpoint>> extra_;
};

// A test suite that runs the monitor client over a private cluster (this
// process is node 0) with the operation set `Set` registered for the suite.
template <const CLS_MON_CLI_OPER_SET_S &Set>
class ClientSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The cluster comes first because the client needs a running messaging endpoint; the
        // operation set is registered once the client is initialised. TearDownTestSuite() undoes
        // these steps in reverse order.
        s_cluster = new Cluster(0);
        ASSERT_EQ(initClsMonCli(), 0);
        ASSERT_EQ(regClsMonCliOperSet(CLS_MON_CLIENT_PID, &Set), 0);
    }
    static void TearDownTestSuite()
    {
        unregClsMonCliOperSet(CLS_MON_CLIENT_PID);
        exitClsMonCli();
        delete s_cluster;
        s_cluster = nullptr;
    }
    // Static because the suite hooks run without a test object. Each Set gives a class of its own
    // and so a separate pointer.
    static inline Cluster *s_cluster = nullptr;
};

// Cluster information of a test.
inline MON_VORN_CLS_INFO_S sampleClsInfo(u16 master = 0, u16 slave = 1, u32 nodeMap = 0x3, u32 epoch = 7)
{
    MON_VORN_CLS_INFO_S info{};
    info.masterNid = master;
    info.slaveNid = slave;
    info.nodeMap = nodeMap;
    info.epoch = epoch;
    info.schema = 20170937;
    info.writeMode = 1;
    info.initFlag = 0;
    for (int r = 0; r < 3; ++r) {
        for (int n = 0; n < 8; ++n) {
            // Each byte gets a different non-zero value from 1 to 24, for example 11 for r = 1, n
            // = 2, so a swapped row or a byte that was not copied shows up in a comparison.
            info.vornDirtyFalg.flagBitMap[r][n] = static_cast<u8>(r * 8 + n + 1);
        }
    }
    info.startWorkFeature = VORN_FEATURE_NVRAM_MODE;
    info.raidFlag = 3;
    info.upgradeStatus = 2;
    return info;
}

}  // namespace sentinel_test

#endif
