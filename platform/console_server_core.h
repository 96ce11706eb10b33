// The console server's record and message handling, apart from its thread, so
// that tests can run a server of their own on an ephemeral port.
#ifndef VORN_PLATFORM_CONSOLE_SERVER_CORE_H
#define VORN_PLATFORM_CONSOLE_SERVER_CORE_H

#include <netinet/in.h>

#include <array>
#include <atomic>

#include "platform/console_msg.h"
#include "platform/console_server.h"

namespace diag {

enum SlotState : u32 {
    SLOT_UNUSED = 0,
    SLOT_LIVE = 1,
    SLOT_DEAD = 2,
};

struct ClientSlot {
    sockaddr_in addr;
    u64 lastAlive;
    u32 state;
    u32 clientId;
    u32 agentId;  // attached agent, 0: none
};

struct AgentSlot {
    sockaddr_in addr;
    u64 lastAlive;
    u32 state;
    u32 agentId;
    char name[DIAG_AGENT_NAME_LEN];
};

class Server {
public:
    Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server();

    // Clears the record and binds 127.0.0.1:port (0: ephemeral). 0 or -1.
    int open(int port);
    int port() const;
    // Receives and handles messages until *stop is set (null: for ever).
    void run(const std::atomic<bool> *stop);
    // Handles the message in the record's buffer, bracketed by the hang watch.
    void handleCurrent();
    void print(const char *format, ...) __attribute__((format(printf, 2, 3)));

    const ClientSlot *findClientForTest(u32 clientId) const;

private:
    static int onControl(void *self, DiagMsg *msg, const sockaddr_in *from);
    static int onCommand(void *self, DiagMsg *msg, const sockaddr_in *from);
    static int onData(void *self, DiagMsg *msg, const sockaddr_in *from);
    static int onAlive(void *self, DiagMsg *msg, const sockaddr_in *from);
    static int onPrompt(void *self, DiagMsg *msg, const sockaddr_in *from);
    static int cmdLs(void *self, int argc, char **argv);
    static int cmdAttach(void *self, int argc, char **argv);
    static int cmdHelp(void *self, int argc, char **argv);

    void clientLogin();
    void agentLogin();
    void clientLogout();
    void agentLogout();
    void clientCommand();
    int relayToAgent();
    void relayToClient();
    void sendDone();
    int answer(u8 type, u8 option);

    ClientSlot *sessionOf(u32 clientId);
    AgentSlot *liveAgent(u32 agentId);
    AgentSlot *agentById(u32 agentId);
    void expireClients(u64 now);
    void expireAgents(u64 now);

    int m_socket = -1;
    std::array<ClientSlot, DIAG_SERVER_MAX_CLIENTS> m_clients{};
    std::array<AgentSlot, DIAG_SERVER_MAX_AGENTS> m_agents{};
    sockaddr_in m_from{};
    DiagMsg m_msg{};
    DiagMsg m_reply{};
    DiagArgs m_args{};
};

}  // namespace diag

#endif
