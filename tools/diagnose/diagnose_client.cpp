/*
 * Holds one session with the console server over a single socket. A successful login yields the
 * client id that message() stamps into later headers and starts a thread that sends alive
 * messages. Meanwhile run() sends a command on the caller's thread and handles replies until the
 * server reports it done. Both threads use the socket, the client id and the atomic attached agent
 * id, so login comes before run, and the thread is joined before the logout message goes out or
 * the socket closes.
 */
#include "tools/diagnose/diagnose_client.h"

#include <string.h>
#include <unistd.h>

#include <chrono>

namespace diagnose {

std::vector<std::string> splitLine(const std::string &line)
{
    std::vector<std::string> args;
    std::string current;
    bool inWord = false;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) {
                args.push_back(current);
                current.clear();
                inWord = false;
            }
            continue;
        }
        current.push_back(c);
        inWord = true;
    }
    // The last word has no separator behind it, so the loop leaves it in current.
    if (inWord) {
        args.push_back(current);
    }
    return args;
}

Client::Client(int serverPort, u32 keepAliveMs, u32 answerWaitMs)
    : m_keepAliveMs(keepAliveMs), m_answerWaitMs(answerWaitMs)
{
    if (diag_initSocket(&m_socket, 0) != 0) {
        m_socket = -1;
    }
    diag_initSocketAddr(&m_server, serverPort);
}

Client::~Client()
{
    // The thread sends on m_socket, so it must have ended before the socket is closed.
    stopKeepAlive();
    if (m_socket >= 0) {
        close(m_socket);
    }
}

void Client::stopKeepAlive()
{
    {
        // Setting the flag under the lock keeps the thread from missing the signal between testing
        // m_stop and going to sleep.
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stop = true;
    }
    m_stopSignal.notify_all();
    if (m_keepAlive.joinable()) {
        m_keepAlive.join();
    }
}

DiagMsg Client::message(u8 type, u8 option) const
{
    DiagMsg msg{};
    diag_initMsgHead(&msg.head);
    msg.head.msgType = type;
    msg.head.msgOption = option;
    msg.head.clientid = m_clientId;
    msg.head.agentid = m_attached.load();
    return msg;
}

bool Client::fromServer(const sockaddr_in &from) const { return diag_isSocketAddrEqual(&from, &m_server) == 0; }

int Client::login(u32 agentId)
{
    if (m_socket < 0) {
        return NO_SERVER;
    }
    DiagMsg request = message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN);
    request.head.agentid = agentId;
    DiagMsg reply{};
    int result = diag_login(m_socket, &m_server, &request, &reply);
    if (result != 0) {
        return result == DIAG_CTRL_LOGIN_REFUSED ? REFUSED : NO_SERVER;
    }
    // Stored before the thread starts, because keepAlive() reads the id without a lock.
    m_clientId = reply.head.clientid;
    m_attached = agentId;
    m_keepAlive = std::thread([this] { keepAlive(); });
    return OK;
}

// The server forgets a client that is silent for ten seconds.
void Client::keepAlive()
{
    std::unique_lock<std::mutex> lock(m_stopLock);
    // wait_for returns false when the period runs out, which sends one message, and true once
    // m_stop is set. The first message therefore goes out one period after login.
    while (!m_stopSignal.wait_for(lock, std::chrono::milliseconds(m_keepAliveMs), [this] { return m_stop; })) {
        DiagMsg alive = message(DIAG_MSG_ALIVE, DIAG_ALIVE_CLIENT);
        diag_sendSocket(m_socket, &m_server, &alive);
    }
}

int Client::run(const std::vector<std::string> &args, const LineSource &input, FILE *out)
{
    DiagMsg cmd = message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE);
    std::string data;
    for (const std::string &a : args) {
        // Each word keeps its own terminator, which counts towards the limit: "echo" and "a" make
        // 7 bytes.
        data += a;
        data.push_back('\0');
    }
    if (data.size() > DIAG_MSG_MAX_DATA_LEN) {
        return TOO_LONG;
    }
    memcpy(cmd.data, data.data(), data.size());
    cmd.head.dataLen = static_cast<u16>(data.size());
    if (diag_sendSocket(m_socket, &m_server, &cmd) != 0) {
        return NO_SERVER;
    }
    auto lastHeard = std::chrono::steady_clock::now();
    for (;;) {
        DiagMsg msg;
        sockaddr_in from{};
        // A failed receive and a message from another address are treated alike: neither renews
        // lastHeard, so the wait limits the server's silence, not the command's total run time.
        if (diag_recvSocket(m_socket, &from, &msg, 0) != 0 || !fromServer(from)) {
            if (std::chrono::steady_clock::now() - lastHeard > std::chrono::milliseconds(m_answerWaitMs)) {
                return NO_ANSWER;
            }
            continue;
        }
        lastHeard = std::chrono::steady_clock::now();
        switch (msg.head.msgType) {
            case DIAG_MSG_DATA:
                fwrite(msg.data, 1, msg.head.dataLen, out);
                fflush(out);
                break;
            case DIAG_MSG_PROMPT: {
                if (msg.head.msgOption != DIAG_PROMPT_ASK) {
                    break;
                }
                fwrite(msg.data, 1, msg.head.dataLen, out);
                fflush(out);
                std::string line;
                if (!input(&line)) {
                    break;  // nothing to answer with: the command gives up waiting
                }
                DiagMsg answer = message(DIAG_MSG_PROMPT, DIAG_PROMPT_ANSWER);
                // An overlong answer is cut to fit, whereas an overlong command is refused.
                size_t n = std::min<size_t>(line.size(), DIAG_MSG_MAX_DATA_LEN);
                memcpy(answer.data, line.data(), n);
                answer.head.dataLen = static_cast<u16>(n);
                diag_sendSocket(m_socket, &m_server, &answer);
                break;
            }
            case DIAG_MSG_CONTROL:
                if (msg.head.msgOption == DIAG_CTRL_ATTACH_DONE) {
                    // Later messages, those of the keep-alive thread included, carry the new agent
                    // id.
                    m_attached = msg.head.agentid;
                }
                break;
            case DIAG_MSG_COMMAND:
                if (msg.head.msgOption == DIAG_CMD_DONE) {
                    return OK;
                }
                break;
            default:
                break;
        }
    }
}

void Client::logout()
{
    // No sign of life may follow the logout and bring the session back.
    stopKeepAlive();
    // Id 0 means not logged in, so a second logout sends nothing.
    if (m_clientId == 0) {
        return;
    }
    DiagMsg request = message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT);
    diag_logout(m_socket, &m_server, &request);
    m_clientId = 0;
}

}  // namespace diagnose
