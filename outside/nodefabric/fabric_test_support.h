// Helpers of the messaging tests: a private run directory, endpoints standing
// for processes on several nodes, and a record of acknowledgements.
#ifndef VORN_OUTSIDE_NODEFABRIC_FABRIC_TEST_SUPPORT_H
#define VORN_OUTSIDE_NODEFABRIC_FABRIC_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_seam.h"
#include "outside/nodefabric/transport_socket.h"

namespace fabric_test {

constexpr u16 kServerPid = 1035;

struct AckRecord {
    s32 result = -99;
    RPM_INFO_S info{};
    std::vector<u8> payload;
    std::thread::id thread;
    void *context = nullptr;
};

// Collects acknowledgements; the callback frees every message it gets.
class AckLog {
public:
    static AckLog &instance()
    {
        static AckLog log;
        return log;
    }
    static void onAck(s32 result, void *ackMsg, void *context)
    {
        AckRecord r;
        r.result = result;
        r.context = context;
        r.thread = std::this_thread::get_id();
        if (ackMsg != nullptr && getRpmInfo(ackMsg, &r.info) == 0 && result == 0) {
            auto *p = static_cast<u8 *>(ackMsg);
            r.payload.assign(p, p + r.info.rpmLen);
        }
        freeRemoteProcessMsg(ackMsg);
        AckLog &log = instance();
        std::lock_guard<std::mutex> lock(log.mu_);
        log.acks_.push_back(std::move(r));
        log.cv_.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        acks_.clear();
    }
    // Waits until at least n acknowledgements arrived (or the wait ends).
    std::vector<AckRecord> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [&] { return acks_.size() >= n; });
        return acks_;
    }
    std::vector<AckRecord> snapshot()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return acks_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<AckRecord> acks_;
};

// A free TCP port from the kernel, so tests never depend on a fixed one.
inline u16 freePort()
{
    return pickFreeTcpPort();
}

inline ASYNC_RPM_CONTEXT_S ackContext(void *context)
{
    ASYNC_RPM_CONTEXT_S c;
    c.handleMsgAckFunc = &AckLog::onAck;
    c.pAsynContext = context;
    return c;
}

inline RPM_HEAD_INFO_S headTo(u16 nid, u16 sid, u16 pid, u64 opcode, u32 len, u32 timeout)
{
    RPM_HEAD_INFO_S h{};
    h.sPid = 1036;
    h.dNid = nid;
    h.dSid = sid;
    h.dPid = pid;
    h.opCode = opcode;
    h.msglen = len;
    h.msgTimeOut = timeout;
    h.msgVersion = 1;
    return h;
}

// Polls cond until it holds or the limit passes; the limit only bounds a
// failing run, so it is generous for a loaded machine.
template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A message with len bytes of a pattern derived from seed.
inline void *patternMsg(u32 len, u32 seed)
{
    auto *p = static_cast<u8 *>(allocRemoteProcessMsg(len));
    for (u32 i = 0; i < len; ++i) {
        p[i] = static_cast<u8>((i * 131u + seed * 7u) >> 3);
    }
    return p;
}

inline bool hasPattern(const std::vector<u8> &data, u32 len, u32 seed)
{
    if (data.size() != len) {
        return false;
    }
    for (u32 i = 0; i < len; ++i) {
        if (data[i] != static_cast<u8>((i * 131u + seed * 7u) >> 3)) {
            return false;
        }
    }
    return true;
}

// Echo handler: answers every request with a copy of its payload; one-way
// messages are counted and freed. Opcode 99 is dropped without an answer.
struct EchoStats {
    std::mutex mu;
    std::vector<u64> opcodes;  // in arrival order
    std::map<u16, size_t> perNode;
};

inline EchoStats &echoStats()
{
    static EchoStats s;
    return s;
}

inline void echoHandler(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        freeRemoteProcessMsg(msg);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(echoStats().mu);
        echoStats().opcodes.push_back(info.rpmOpCode);
        echoStats().perNode[info.sNid]++;
    }
    if (info.rpmOpCode == 99) {
        freeRemoteProcessMsg(msg);
        return;
    }
    if (info.rpmOpCode == 47000) {
        setRpmOpcode(msg, 47);
    }
    void *reply = allocRemoteProcessMsg(info.rpmLen);
    memcpy(reply, msg, info.rpmLen);
    replyAsycRpmACK(msg, reply, info.rpmLen);  // one-way messages: refused, both freed
}

class FabricFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fabrictestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fabricSetTimeUnitMs(5);
        AckLog::instance().clear();
        std::lock_guard<std::mutex> lock(echoStats().mu);
        echoStats().opcodes.clear();
        echoStats().perNode.clear();
    }
    void TearDown() override
    {
        endpoints_.clear();
        fabricSetTimeUnitMs(0);
        std::filesystem::remove_all(dir_);
    }
    // Configuration of node `node` in a cluster of `nodes` Unix-socket nodes.
    NodeConfig config(u16 node, u16 nodes = 3)
    {
        NodeConfig c;
        c.nodeId = node;
        for (u16 i = 0; i < nodes; ++i) {
            c.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            c.endpoints[i].dir = dir_ + "/n" + std::to_string(i);
        }
        return c;
    }
    std::string configText(u16 node, u16 nodes, const std::string &extra = "")
    {
        std::string t = "node_id=" + std::to_string(node) + "\n";
        for (u16 i = 0; i < nodes; ++i) {
            t += "node." + std::to_string(i) + "=unix:" + dir_ + "/n" + std::to_string(i) + "\n";
        }
        return t + extra;
    }
    FabricEndpoint *start(u16 node, int sid, const std::string &configPath = "")
    {
        EndpointOptions o;
        o.config = config(node);
        o.sid = sid;
        o.configPath = configPath;
        if (!configPath.empty()) {
            std::string err;
            EXPECT_EQ(readNodeConfigFile(configPath, o.config, err), 0) << err;
        }
        return start(o);
    }
    // An endpoint with the echo handler, kept until the end of the test.
    FabricEndpoint *start(const EndpointOptions &o)
    {
        std::string error;
        auto ep = FabricEndpoint::start(o, error);
        EXPECT_NE(ep, nullptr) << error;
        if (!ep) {
            return nullptr;
        }
        ep->registerHandler(kServerPid, &echoHandler);
        endpoints_.push_back(std::move(ep));
        return endpoints_.back().get();
    }
    std::string dir_;
    std::vector<std::unique_ptr<FabricEndpoint>> endpoints_;
};

}  // namespace fabric_test

#endif
