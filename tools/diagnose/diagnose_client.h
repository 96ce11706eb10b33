// A session of the console command-line client with the console server: log in,
// keep the session alive, run command lines and print what comes back, answer
// the prompts of a command, log out.
#ifndef VORN_TOOLS_DIAGNOSE_DIAGNOSE_CLIENT_H
#define VORN_TOOLS_DIAGNOSE_DIAGNOSE_CLIENT_H

#include <netinet/in.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_msg.h"

namespace diagnose {

// Reads the next line of the operator (without its line end); false at the end.
using LineSource = std::function<bool(std::string *line)>;

// Splits a command line at blanks and tabs.
std::vector<std::string> splitLine(const std::string &line);

class Client {
public:
    enum Result {
        OK = 0,
        NO_SERVER = -1,    // no valid answer from the server
        REFUSED = 5,       // the server has no free client slot
        NO_ANSWER = -2,    // a command got no answer in time
        TOO_LONG = -3,     // a command line longer than one message
    };

    Client(int serverPort, u32 keepAliveMs, u32 answerWaitMs);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Logs in, attached at once to agentId when it is not 0, and starts the
    // keep-alive messages.
    int login(u32 agentId);
    // Runs one command and writes its output to out until the command ends;
    // prompts are answered with lines from input.
    int run(const std::vector<std::string> &args, const LineSource &input, FILE *out);
    void logout();

    u32 clientId() const { return m_clientId; }
    u32 attached() const { return m_attached.load(); }

private:
    void keepAlive();
    void stopKeepAlive();
    bool fromServer(const sockaddr_in &from) const;
    DiagMsg message(u8 type, u8 option) const;

    int m_socket = -1;
    sockaddr_in m_server{};
    u32 m_keepAliveMs;
    u32 m_answerWaitMs;
    u32 m_clientId = 0;
    std::atomic<u32> m_attached{0};
    std::mutex m_stopLock;
    std::condition_variable m_stopSignal;
    bool m_stop = false;
    std::thread m_keepAlive;
};

}  // namespace diagnose

#endif
