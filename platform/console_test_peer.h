// A console peer for tests: a loopback UDP socket that sends messages to a server
// and collects what comes back.
#ifndef VORN_PLATFORM_CONSOLE_TEST_PEER_H
#define VORN_PLATFORM_CONSOLE_TEST_PEER_H

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/console_msg.h"

namespace diagtest {

inline DiagMsg message(u8 type, u8 option, u32 clientId, u32 agentId, const std::string &data = "")
{
    DiagMsg msg{};
    diag_initMsgHead(&msg.head);
    msg.head.msgType = type;
    msg.head.msgOption = option;
    msg.head.clientid = clientId;
    msg.head.agentid = agentId;
    msg.head.dataLen = static_cast<u16>(data.size());
    memcpy(msg.data, data.data(), data.size());
    return msg;
}

// "a b c" as the NUL-separated arguments of a command.
inline std::string commandLine(const std::vector<std::string> &args)
{
    std::string data;
    for (const std::string &a : args) {
        data += a;
        data.push_back('\0');
    }
    return data;
}

class Peer {
public:
    explicit Peer(int serverPort)
    {
        if (diag_initSocket(&m_fd, 0) == 0) {
            diag_initSocketAddr(&m_server, serverPort);
        }
    }
    ~Peer()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ok() const { return m_fd >= 0; }
    u32 port() const { return static_cast<u32>(diag_getLocalPort(m_fd)); }

    bool send(DiagMsg msg) { return diag_sendSocket(m_fd, &m_server, &msg) == 0; }

    // Bytes sent as they are, without sealing.
    bool sendRaw(const u8 *wire, size_t length)
    {
        return sendto(m_fd, wire, length, 0, reinterpret_cast<const sockaddr *>(&m_server), sizeof(m_server)) ==
               static_cast<ssize_t>(length);
    }

    // Messages from the server until one satisfies last (included) or the time is up.
    std::vector<DiagMsg> until(const std::function<bool(const DiagMsg &)> &last,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        std::vector<DiagMsg> got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            DiagMsg msg;
            sockaddr_in from{};
            if (diag_recvSocket(m_fd, &from, &msg, 0) != 0 || diag_isSocketAddrEqual(&from, &m_server) != 0) {
                continue;
            }
            got.push_back(msg);
            if (last(msg)) {
                break;
            }
        }
        return got;
    }

    // Everything that arrives within the given time.
    std::vector<DiagMsg> drain(std::chrono::milliseconds limit)
    {
        return until([](const DiagMsg &) { return false; }, limit);
    }

private:
    int m_fd = -1;
    sockaddr_in m_server{};
};

inline bool isDone(const DiagMsg &m) { return m.head.msgType == DIAG_MSG_COMMAND && m.head.msgOption == DIAG_CMD_DONE; }

// The text of all data messages, in order.
inline std::string textOf(const std::vector<DiagMsg> &msgs)
{
    std::string text;
    for (const DiagMsg &m : msgs) {
        if (m.head.msgType == DIAG_MSG_DATA) {
            text.append(m.data, m.head.dataLen);
        }
    }
    return text;
}

}  // namespace diagtest

#endif
