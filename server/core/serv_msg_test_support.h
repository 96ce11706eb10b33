// Helpers of the front-end, manage and session tests: a server endpoint (node
// 0, sid 2) and a client endpoint (node 1) in one process over a private run
// directory, and a record of the answers the client gets.
#ifndef VORN_SERVER_CORE_SERV_MSG_TEST_SUPPORT_H
#define VORN_SERVER_CORE_SERV_MSG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_seam.h"
#include "server/proto/vorn_msg_code.h"

namespace msg_test {

// Time-outs of the tests, in transport units of 250 ms (the fixture sets the
// unit). A request that must be answered may wait long on a loaded machine;
// one that must get no answer is given a short time-out, as an answer comes
// in milliseconds when there is one. The server's own sends (8 units) wait 2 s.
constexpr u32 kTestUnitMs = 250;
constexpr u32 kAnswerUnits = 40;   // 10 s
constexpr u32 kSilenceUnits = 2;   // 500 ms

struct Answer {
    s32 result = -99;  // 0 answered, non-zero time-out
    u64 opcode = 0;    // message opcode of the answer
    std::vector<u8> payload;
};

class AnswerLog {
public:
    static AnswerLog &instance()
    {
        static AnswerLog log;
        return log;
    }
    static void onAck(s32 result, void *ackMsg, void *)
    {
        Answer a;
        a.result = result;
        RPM_INFO_S info{};
        if (ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0) {
            a.opcode = info.rpmOpCode;
            if (result == 0) {
                auto *p = static_cast<u8 *>(ackMsg);
                a.payload.assign(p, p + info.rpmLen);
            }
        }
        freeRemoteProcessMsg(ackMsg);
        AnswerLog &log = instance();
        std::lock_guard<std::mutex> lock(log.mu_);
        log.answers_.push_back(a);
        log.cv_.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        answers_.clear();
    }
    // The limit is longer than any time-out of a request, so that every
    // request has its answer or its time-out logged when this returns.
    std::vector<Answer> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [&] { return answers_.size() >= n; });
        return answers_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
};

// The first record of an archive answer: its opcode and item 1 (the result).
struct AckRecord {
    bool ok = false;
    u64 opcode = 0;
    s32 code = 0;
};

inline AckRecord readAck(const Answer &a)
{
    AckRecord r;
    ARCHIVE_OBJ_S *arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
    if (arch == nullptr) {
        return r;
    }
    if (IArchiveStartObjOper(arch, &r.opcode) == 0) {
        arch->ops->getInt32(arch, 1, &r.code);
        r.ok = arch->ops->getLastError(arch) == 0;
    }
    freeArchiveObj(arch);
    return r;
}

class ServerClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-msg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fabricSetTimeUnitMs(kTestUnitMs);
        AnswerLog::instance().clear();
    }
    void TearDown() override
    {
        client_.reset();
        server_.reset();
        fabricSetTimeUnitMs(0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NodeConfig config(u16 node)
    {
        NodeConfig c;
        c.nodeId = node;
        for (u16 i = 0; i < 2; ++i) {
            c.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            c.endpoints[i].dir = dir_ + "/n" + std::to_string(i);
        }
        return c;
    }
    // Starts the server endpoint with handler on module 1035, and a client.
    void start(RPM_HANDLE_FUNC handler, u16 clientSid = 150)
    {
        std::string error;
        EndpointOptions s;
        s.config = config(0);
        s.sid = VORN_SERVER_SID;
        server_ = FabricEndpoint::start(s, error);
        ASSERT_NE(server_, nullptr) << error;
        ASSERT_EQ(server_->registerHandler(VORN_SERVER_PID, handler), 0);
        EndpointOptions c;
        c.config = config(1);
        c.sid = clientSid;
        client_ = FabricEndpoint::start(c, error);
        ASSERT_NE(client_, nullptr) << error;
    }
    // Sends a request from the client (or from another sender module); the
    // answer lands in AnswerLog.
    void request(u64 opcode, const void *body, u32 len, u32 timeout = kAnswerUnits, u16 senderPid = VORN_CLIENT_PID)
    {
        void *msg = allocRemoteProcessMsg(len);
        ASSERT_NE(msg, nullptr);
        if (len > 0) {
            memcpy(msg, body, len);
        }
        RPM_HEAD_INFO_S h{};
        h.sPid = senderPid;
        h.dNid = 0;
        h.dSid = VORN_SERVER_SID;
        h.dPid = VORN_SERVER_PID;
        h.opCode = opcode;
        h.msglen = len;
        h.msgTimeOut = timeout;
        h.msgVersion = 1;
        ASYNC_RPM_CONTEXT_S ctx{&AnswerLog::onAck, nullptr};
        ASSERT_EQ(client_->send(nullptr, &h, msg, &ctx), 0);
    }
    // Sends an archive as the request body.
    void requestArchive(u64 opcode, ARCHIVE_OBJ_S *archive, u32 timeout = kAnswerUnits)
    {
        u32 len = 0;
        ASSERT_EQ(getArchiveObjLen(archive, &len), 0);
        std::vector<u8> buf(len);
        ASSERT_EQ(serArchiveObj(archive, buf.data(), len), 0);
        request(opcode, buf.data(), len, timeout);
    }
    Answer one()
    {
        auto all = AnswerLog::instance().waitFor(1);
        return all.empty() ? Answer{} : all.front();
    }
    std::string dir_;
    std::unique_ptr<FabricEndpoint> server_;
    std::unique_ptr<FabricEndpoint> client_;
};

}  // namespace msg_test

#endif
