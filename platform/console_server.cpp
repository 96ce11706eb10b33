/*
 * Relays debug console traffic between clients, who type commands, and agents, who carry them out,
 * over one datagram socket. run receives each message into m_msg and m_from, and handleCurrent
 * picks a handler by type; the handlers work on those shared members, so messages must be handled
 * one at a time. Login or keep-alive fills a slot in the client or agent table, logout or silence
 * marks it dead. A known command is answered here; others go to the attached agent, whose output
 * returns through relayToClient.
 */
#include "platform/console_server.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/console_log.h"
#include "platform/console_seam.h"
#include "platform/console_server_core.h"
#include "platform/thread.h"

namespace diag {

namespace {

constexpr u32 kFlowTimeout = 30;  // the hang watch's time-out of one message

// Installed by the program, read by the server thread once per message.
std::mutex s_flowWatchMutex;
// Both functions may be null, in which case handleCurrent runs the message unwatched.
DiagFlowWatch s_flowWatch{nullptr, nullptr};

// Returns a copy, so the lock is free while a message is handled and start and end come from the
// same installation.
DiagFlowWatch flowWatch()
{
    std::lock_guard<std::mutex> lock(s_flowWatchMutex);
    return s_flowWatch;
}

// diag_isSocketAddrEqual returns 0 for equal addresses; this turns it into a plain yes or no.
bool sameAddr(const sockaddr_in &a, const sockaddr_in &b) { return diag_isSocketAddrEqual(&a, &b) == 0; }

// The port in host byte order, which also serves as the client's id.
u32 portOf(const sockaddr_in &a) { return ntohs(a.sin_port); }

// Decimal digits only; the empty text counts as 0. False when not a u32.
bool parseAppId(const char *text, u32 *value)
{
    u64 v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<u64>(*p - '0');
        // Tested after each digit, so v stays far below the u64 limit however long the text is.
        // "4294967296" fails at its last digit, where v becomes 0xFFFFFFFF + 1. The caller's value
        // is written only on success.
        if (v > 0xFFFFFFFFull) {
            return false;
        }
    }
    *value = static_cast<u32>(v);
    return true;
}

}  // namespace

Server::~Server()
{
    if (m_socket >= 0) {
        close(m_socket);
    }
}

// Starts over with empty tables, so sessions do not outlive a reopen. The old socket is closed
// first, which frees its port for binding again. Returns 0 on success.
int Server::open(int port)
{
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
    m_clients = {};
    m_agents = {};
    m_msg = DiagMsg{};
    m_args = DiagArgs{};
    return diag_initSocket(&m_socket, port);
}

// Read back from the socket, so after open(0) it gives the port the system chose; -1 when no
// socket is open.
int Server::port() const { return m_socket < 0 ? -1 : diag_getLocalPort(m_socket); }

// A null stop means run for ever. The flag is looked at only between receives, so stopping takes
// effect once the current receive returns; a failed or empty receive simply starts the next round.
void Server::run(const std::atomic<bool> *stop)
{
    while (stop == nullptr || !stop->load()) {
        if (diag_recvSocket(m_socket, &m_from, &m_msg, 0) == 0) {
            handleCurrent();
        }
    }
}

void Server::handleCurrent()
{
    // The row with type 0 ends the table. A message of a type not listed is dropped, because the
    // result of the dispatch is not used.
    static const DiagMsgHandlerRow table[] = {
        {DIAG_MSG_CONTROL, &Server::onControl}, {DIAG_MSG_COMMAND, &Server::onCommand},
        {DIAG_MSG_DATA, &Server::onData},       {DIAG_MSG_ALIVE, &Server::onAlive},
        {DIAG_MSG_PROMPT, &Server::onPrompt},   {0, nullptr},
    };
    // Taken once per message, so a watch installed while the handler runs cannot receive a handle
    // that another watch's start returned.
    DiagFlowWatch watch = flowWatch();
    void *handle = watch.start != nullptr ? watch.start(DIAG_MODULE_ID, kFlowTimeout) : nullptr;
    diag_handleSocketMsg(this, table, &m_msg, &m_from);
    if (handle != nullptr && watch.end != nullptr) {
        watch.end(handle);
    }
}

// Sends formatted text to the sender of the current message, taking address and client id from
// m_from and m_msg, so it makes sense only while a message is being handled. Longer text is cut
// off.
void Server::print(const char *format, ...)
{
    DiagMsg out{};
    diag_initMsgHead(&out.head);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out.data, DIAG_MSG_MAX_DATA_LEN, format, ap);  // at most 1023 characters
    va_end(ap);
    if (n < 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose vsnprintf_s fail ret(%d)", n);
        return;
    }
    out.head.msgType = DIAG_MSG_DATA;
    out.head.msgOption = DIAG_DATA_SERVER;
    out.head.clientid = m_msg.head.clientid;
    out.head.agentid = 0;
    // The length is measured instead of taken from n, which counts the uncut text: for 1500
    // formatted characters n is 1500, but only 1023 are in the buffer.
    out.head.dataLen = static_cast<u16>(strlen(out.data));
    if (diag_sendSocket(m_socket, &m_from, &out) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail");
    }
}

// Finds live sessions only. The pointer leads into m_clients, where a later login can refill the
// slot.
const ClientSlot *Server::findClientForTest(u32 clientId) const
{
    for (const ClientSlot &c : m_clients) {
        if (c.state == SLOT_LIVE && c.clientId == clientId) {
            return &c;
        }
    }
    return nullptr;
}

// The live session of a client id, only when the message comes from the address
// that logged in with it: a client id named from anywhere else is refused.
ClientSlot *Server::sessionOf(u32 clientId)
{
    for (ClientSlot &c : m_clients) {
        if (c.state != SLOT_LIVE || c.clientId != clientId) {
            continue;
        }
        if (!sameAddr(c.addr, m_from)) {
            DIAG_LOG(DBG_LOG_WARNING, "client Id: %u refused from port %u", clientId, portOf(m_from));
            return nullptr;
        }
        return &c;
    }
    return nullptr;
}

// Dead slots count too, so an agent that comes back gets its old slot again instead of leaving two
// slots with one id.
AgentSlot *Server::agentById(u32 agentId)
{
    for (AgentSlot &a : m_agents) {
        if (a.state != SLOT_UNUSED && a.agentId == agentId) {
            return &a;
        }
    }
    return nullptr;
}

// For attaching and relaying, where a slot that is merely remembered must not be used.
AgentSlot *Server::liveAgent(u32 agentId)
{
    AgentSlot *a = agentById(agentId);
    return a != nullptr && a->state == SLOT_LIVE ? a : nullptr;
}

// A peer silent for exactly DIAG_PEER_DEAD_MS is still live; one millisecond more and it is dead.
// The difference is unsigned, so now must not lie before lastAlive. The slot keeps its id, address
// and attachment, so a later keep-alive can revive the session as it was.
void Server::expireClients(u64 now)
{
    for (ClientSlot &c : m_clients) {
        if (c.state == SLOT_LIVE && now - c.lastAlive > DIAG_PEER_DEAD_MS) {
            c.state = SLOT_DEAD;
        }
    }
}

// Clients attached to an expired agent keep its id; relayToAgent tells them when they next send
// something.
void Server::expireAgents(u64 now)
{
    for (AgentSlot &a : m_agents) {
        if (a.state == SLOT_LIVE && now - a.lastAlive > DIAG_PEER_DEAD_MS) {
            a.state = SLOT_DEAD;
        }
    }
}

// Replies to the sender with a head copied from m_msg, so a caller that wants other ids in the
// reply sets them in m_msg first. dataLen 0 means that whatever m_reply.data holds is not sent.
int Server::answer(u8 type, u8 option)
{
    m_reply.head = m_msg.head;
    m_reply.head.msgType = type;
    m_reply.head.msgOption = option;
    m_reply.head.dataLen = 0;
    return diag_sendSocket(m_socket, &m_from, &m_reply);
}

// Tells the client that its command is over when the server, not an agent, ends it. The agent id
// is cleared in m_msg because answer copies the head from there.
void Server::sendDone()
{
    m_msg.head.agentid = 0;
    if (answer(DIAG_MSG_COMMAND, DIAG_CMD_DONE) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail");
    }
}

// The client's id is its source port, so the same client logging in again gets its old slot back.
// Otherwise the table is searched from the end for a slot that is not live; with none free, or the
// id held by another address, the login is refused.
void Server::clientLogin()
{
    u64 now = diag_nowMs();
    // Done before the search, so that slots of clients gone silent can be given out to this one.
    expireClients(now);
    u32 port = portOf(m_from);
    ClientSlot *slot = nullptr;
    bool taken = false;
    for (ClientSlot &c : m_clients) {
        // Dead slots match as well, and those may be taken over from a different address.
        if (c.state != SLOT_UNUSED && c.clientId == port) {
            // A live session of this id from another address stays its owner's.
            taken = c.state == SLOT_LIVE && !sameAddr(c.addr, m_from);
            slot = taken ? nullptr : &c;
            break;
        }
    }
    // i counts from size() down to 1 and i - 1 is the index, because an unsigned index could not
    // drop below 0 to end the loop.
    for (size_t i = m_clients.size(); slot == nullptr && !taken && i > 0; --i) {
        if (m_clients[i - 1].state != SLOT_LIVE) {
            slot = &m_clients[i - 1];
        }
    }
    bool ok = false;
    if (slot != nullptr) {
        *slot = ClientSlot{m_from, now, SLOT_LIVE, port, m_msg.head.agentid};
        // The reply copies its head from m_msg, so this is how the client learns its id; a refusal
        // carries 0 instead.
        m_msg.head.clientid = port;
        ok = answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGIN_OK) == 0;
        // The reply could not be sent, so the client does not know it is logged in: the slot is
        // given up at once instead of staying live until it expires.
        if (!ok) {
            slot->state = SLOT_DEAD;
            slot->agentId = 0;
        }
    } else {
        m_msg.head.clientid = 0;
        answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGIN_REFUSED);
    }
    DIAG_LOG(DBG_LOG_INFO, "client login %s, clientId: %d", ok ? "success" : "fail", static_cast<int>(port));
}

// Unlike clients, agents bring their own id in the head. The slot already holding that id is
// preferred, live or dead, then the first one that is not live.
void Server::agentLogin()
{
    u64 now = diag_nowMs();
    expireAgents(now);
    u32 agentId = m_msg.head.agentid;
    AgentSlot *slot = agentById(agentId);
    // A live agent's id stays with the address that logged in with it, as its
    // keep-alive does: another sender cannot take the id over.
    bool taken = slot != nullptr && slot->state == SLOT_LIVE && !sameAddr(slot->addr, m_from);
    if (taken) {
        // Clearing slot leads to the refusal below, while taken keeps the search from handing out
        // a second slot for the same id.
        slot = nullptr;
    }
    for (size_t i = 0; slot == nullptr && !taken && i < m_agents.size(); ++i) {
        if (m_agents[i].state != SLOT_LIVE) {
            slot = &m_agents[i];
        }
    }
    bool ok = false;
    if (slot != nullptr) {
        *slot = AgentSlot{m_from, now, SLOT_LIVE, agentId, {}};
        // strncpy adds no terminator when it stops at the limit. The slot was zeroed just above
        // and one byte is held back, so the name still ends in a NUL.
        strncpy(slot->name, m_msg.data, std::min<size_t>(m_msg.head.dataLen, DIAG_AGENT_NAME_LEN - 1));
        ok = answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGIN_OK) == 0;
        if (!ok) {
            slot->state = SLOT_DEAD;
        }
    } else {
        answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGIN_REFUSED);
    }
    DIAG_LOG(DBG_LOG_INFO, "agent login %s, AppId: %d, name: %s", ok ? "success" : "fail",
             static_cast<int>(agentId), slot != nullptr ? slot->name : "NULL");
}

void Server::clientLogout()
{
    ClientSlot *slot = sessionOf(m_msg.head.clientid);
    if (slot != nullptr) {
        // The dead slot keeps its id and a keep-alive may revive it; with the attachment cleared,
        // the client then comes back detached. A session that merely expired keeps its agent.
        slot->agentId = 0;
        slot->state = SLOT_DEAD;
        // Only a successful logout is answered. A request for an unknown id or from a foreign
        // address leaves just a log line.
        answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGOUT_ACK);
    }
    DIAG_LOG(DBG_LOG_INFO, "client logout %s, clientId: %d", slot != nullptr ? "success" : "fail",
             static_cast<int>(m_msg.head.clientid));
}

void Server::agentLogout()
{
    AgentSlot *slot = liveAgent(m_msg.head.agentid);
    if (slot != nullptr && !sameAddr(slot->addr, m_from)) {
        slot = nullptr;  // only the agent itself may log out
    }
    if (slot != nullptr) {
        slot->state = SLOT_DEAD;
        answer(DIAG_MSG_CONTROL, DIAG_CTRL_LOGOUT_ACK);
    }
    DIAG_LOG(DBG_LOG_INFO, "agent logout %s, AppId: %d, name: %s", slot != nullptr ? "success" : "fail",
             static_cast<int>(m_msg.head.agentid), slot != nullptr ? slot->name : "NULL");
}

// Static, as the dispatch table holds plain function pointers; self carries the server. Unknown
// sub-codes are ignored without an answer.
int Server::onControl(void *self, DiagMsg *msg, const sockaddr_in *)
{
    auto *s = static_cast<Server *>(self);
    switch (msg->head.msgOption) {
        case DIAG_CTRL_CLIENT_LOGIN:
            s->clientLogin();
            break;
        case DIAG_CTRL_AGENT_LOGIN:
            s->agentLogin();
            break;
        case DIAG_CTRL_CLIENT_LOGOUT:
            s->clientLogout();
            break;
        case DIAG_CTRL_AGENT_LOGOUT:
            s->agentLogout();
            break;
        default:
            break;
    }
    return 0;
}

// Sends the current message (a command or a prompt answer) to the agent the
// client is attached to; 0 when it went out.
int Server::relayToAgent()
{
    u32 clientId = m_msg.head.clientid;
    // Each failure from here on is reported to the client as text, and the -1 makes clientCommand
    // close the command.
    ClientSlot *client = sessionOf(clientId);
    if (client == nullptr) {
        print("Invalid client Id<%u>, please login again.\n", clientId);
        return -1;
    }
    // 0 stands for not attached, the state that `attach 0` restores.
    if (client->agentId == 0) {
        print("Please exec `attach <AppId>` first.\n");
        return -1;
    }
    AgentSlot *agent = liveAgent(client->agentId);
    if (agent == nullptr) {
        print("Can't find attached AppId<%d>. make sure the agent is alive, and try again.\n",
              static_cast<int>(client->agentId));
        return -1;
    }
    // Overwrites whatever agent id the client sent, so the message can only name the agent it is
    // attached to. clientid stays as it is and brings the agent's replies back through
    // relayToClient.
    m_msg.head.agentid = agent->agentId;
    if (diag_sendSocket(m_socket, &agent->addr, &m_msg) != 0) {
        print("Socket send failed\n");
        return -1;
    }
    return 0;
}

// Passes an agent's message on to the client attached to that agent; only the
// agent's own address may speak for it.
void Server::relayToClient()
{
    u32 agentId = m_msg.head.agentid;
    AgentSlot *agent = liveAgent(agentId);
    if (agent == nullptr || !sameAddr(agent->addr, m_from)) {
        DIAG_LOG(DBG_LOG_DEBUG, "AppId: %d not live at port %u", static_cast<int>(agentId), portOf(m_from));
        return;
    }
    // Looked up without comparing addresses, since this message comes from the agent and not from
    // the client it names.
    ClientSlot *client = nullptr;
    for (ClientSlot &c : m_clients) {
        if (c.state == SLOT_LIVE && c.clientId == m_msg.head.clientid) {
            client = &c;
        }
    }
    if (client == nullptr) {
        DIAG_LOG(DBG_LOG_DEBUG, "client Id: %d not find", static_cast<int>(m_msg.head.clientid));
        return;
    }
    // Output that arrives after the client has detached or moved to another agent is dropped, so
    // it does not mix with that of the new one. As with the other refusals here, the agent is told
    // nothing.
    if (client->agentId != agentId) {
        DIAG_LOG(DBG_LOG_DEBUG, "Id: %d is not equal to attached AppId: %d", static_cast<int>(agentId),
                 static_cast<int>(client->agentId));
        return;
    }
    if (diag_sendSocket(m_socket, &client->addr, &m_msg) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "agent done cmd send failed");
    }
}

// Runs a command here if its name is in the table, otherwise through the attached agent. In each
// outcome somebody must close the command: the agent if the relay worked, sendDone if not.
void Server::clientCommand()
{
    static const DiagInnerCmd commands[] = {
        {"ls", "list Id of registed App", &Server::cmdLs},
        {"attach", "attach to a running AppId", &Server::cmdAttach},
        {"help", "show help information", &Server::cmdHelp},
        {nullptr, nullptr, nullptr},
    };
    int result = -1;
    if (diag_getArgs(&m_msg, &m_args, DIAG_MAX_ARGS) == 0) {
        if (m_args.argc > 0) {
            // Only the name is lowered, so "ATTACH 7" works while the arguments reach an agent as
            // typed.
            diag_strToLower(m_args.argv[0]);
        }
        result = diag_executeAsInnerCmd(this, commands, m_args.argc, m_args.argv);
    }
    // 1 comes from a name that is not in the table, or from cmdHelp when an agent should answer.
    // With 0 or -1 the command was settled here and relayToAgent is not called.
    if (result == 1 && relayToAgent() == 0) {
        return;  // the agent ends the command
    }
    sendDone();
}

int Server::onCommand(void *self, DiagMsg *msg, const sockaddr_in *)
{
    auto *s = static_cast<Server *>(self);
    switch (msg->head.msgOption) {
        case DIAG_CMD_CONSOLE:
        case DIAG_CMD_CLI:
            s->clientCommand();
            break;
        // This one travels the other way: an agent reports that it has finished, and its client
        // gets the message.
        case DIAG_CMD_DONE:
            s->relayToClient();
            break;
        default:
            DIAG_LOG(DBG_LOG_ERROR, "msgOption(%u) is wrong.", msg->head.msgOption);
            break;
    }
    return 0;
}

int Server::onData(void *self, DiagMsg *msg, const sockaddr_in *)
{
    auto *s = static_cast<Server *>(self);
    if (msg->head.msgOption == DIAG_DATA_AGENT) {
        s->relayToClient();
    } else if (msg->head.msgOption != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "msgOption(%u) is wrong.", msg->head.msgOption);
    }
    return 0;
}

int Server::onPrompt(void *self, DiagMsg *msg, const sockaddr_in *)
{
    auto *s = static_cast<Server *>(self);
    if (msg->head.msgOption == DIAG_PROMPT_ANSWER) {
        // The result is not needed: on failure relayToAgent has already told the client why.
        s->relayToAgent();
    } else if (msg->head.msgOption == DIAG_PROMPT_ASK) {
        s->relayToClient();
    } else {
        DIAG_LOG(DBG_LOG_ERROR, "msgOption(%u) is wrong.", msg->head.msgOption);
    }
    return 0;
}

// Refreshes the sender's slot, or creates one if the table does not know it, so peers can reappear
// without a new login. Nothing is sent back. If no slot is free, the keep-alive has no effect.
int Server::onAlive(void *self, DiagMsg *msg, const sockaddr_in *from)
{
    auto *s = static_cast<Server *>(self);
    u64 now = diag_nowMs();
    if (msg->head.msgOption == DIAG_ALIVE_CLIENT) {
        u32 clientId = msg->head.clientid;
        ClientSlot *slot = nullptr;
        bool refused = false;
        for (ClientSlot &c : s->m_clients) {
            if (c.state != SLOT_UNUSED && c.clientId == clientId) {
                // A client slot answers only to its own address, even when dead; an agent's slot
                // is protected only while it is live.
                refused = !sameAddr(c.addr, *from);
                slot = &c;
                break;
            }
        }
        // A new session by keep-alive only under the sender's own id (its port).
        refused = refused || (slot == nullptr && (clientId == 0 || clientId != portOf(*from)));
        // A sender at port 40001 naming id 40001 gets a new slot, while naming 40002 is refused.
        // Setting slot ends the loop at the first slot, counted from the end, that is not live.
        for (size_t i = s->m_clients.size(); slot == nullptr && !refused && i > 0; --i) {
            if (s->m_clients[i - 1].state != SLOT_LIVE) {
                slot = &s->m_clients[i - 1];
                *slot = ClientSlot{*from, now, SLOT_LIVE, clientId, msg->head.agentid};
            }
        }
        if (refused) {
            DIAG_LOG(DBG_LOG_WARNING, "client Id: %u refused from port %u", clientId, portOf(*from));
        } else if (slot != nullptr) {
            // Only time and state change here, so a revived session keeps the agent it was
            // attached to.
            slot->lastAlive = now;
            slot->state = SLOT_LIVE;
        }
    } else if (msg->head.msgOption == DIAG_ALIVE_AGENT) {
        AgentSlot *slot = s->agentById(msg->head.agentid);
        if (slot != nullptr && slot->state == SLOT_LIVE && !sameAddr(slot->addr, *from)) {
            DIAG_LOG(DBG_LOG_WARNING, "AppId: %u refused from port %u", msg->head.agentid, portOf(*from));
        } else {
            for (size_t i = 0; slot == nullptr && i < s->m_agents.size(); ++i) {
                if (s->m_agents[i].state != SLOT_LIVE) {
                    slot = &s->m_agents[i];
                }
            }
            // The whole slot is written anew, known or not, so the name and address of the latest
            // keep-alive replace the old ones.
            if (slot != nullptr) {
                *slot = AgentSlot{*from, now, SLOT_LIVE, msg->head.agentid, {}};
                strncpy(slot->name, msg->data, std::min<size_t>(msg->head.dataLen, DIAG_AGENT_NAME_LEN - 1));
            }
        }
    } else {
        DIAG_LOG(DBG_LOG_ERROR, "msgOption(%u) is wrong.", msg->head.msgOption);
    }
    // Comes after the update, so the sender's fresh time already counts. A slot that dies here can
    // be used from the next message on, not by this one.
    s->expireClients(now);
    s->expireAgents(now);
    return 0;
}

// Works without a login. Each row is a message of its own, and the state is printed as a number.
// Silent agents are not expired first, so one may be listed until the next agent login or
// keep-alive sweeps the table.
int Server::cmdLs(void *self, int, char **)
{
    auto *s = static_cast<Server *>(self);
    s->print("<AppId>        <State>            <AppName>\n");
    for (const AgentSlot &a : s->m_agents) {
        if (a.state == SLOT_LIVE) {
            s->print(" %-16u %-16u %s\n", a.agentId, a.state, a.name);
        }
    }
    return 0;
}

int Server::cmdAttach(void *self, int argc, char **argv)
{
    auto *s = static_cast<Server *>(self);
    // argc includes the command name, so 2 means the name and one id.
    if (argc != 2) {
        s->print("Invalid Arg number,you can only input two args.\n");
        return -1;
    }
    u32 agentId = 0;
    if (!parseAppId(argv[1], &agentId)) {
        s->print("Invalid AppId.\n");
        return -1;
    }
    ClientSlot *client = s->sessionOf(s->m_msg.head.clientid);
    if (client == nullptr) {
        s->print("Invalid client Id<%u>, please login again.\n", s->m_msg.head.clientid);
        return -1;
    }
    // Id 0 skips this test because it means detach. The old attachment is changed only after all
    // checks, so a failed attach leaves the client with its previous agent.
    if (agentId != 0 && s->liveAgent(agentId) == nullptr) {
        s->print("Error attach: beyond domanial argument.\n");
        s->print("Usage: attach AppId.\n");
        s->print("Try `ls` to find available AppId.\n");
        // Sent in addition to the text, so that a program can tell the outcome without reading it;
        // clientCommand still sends the done message afterwards.
        s->answer(DIAG_MSG_CONTROL, DIAG_CTRL_ATTACH_FAIL);
        return -1;
    }
    client->agentId = agentId;
    if (agentId == 0) {
        s->print("Detach success\n");
    } else {
        s->print("Attach AppId<%u> success\n", agentId);
    }
    // answer copies the head of m_msg, so the new id must be in place before the call.
    s->m_msg.head.agentid = agentId;
    s->answer(DIAG_MSG_CONTROL, DIAG_CTRL_ATTACH_DONE);
    return 0;
}

int Server::cmdHelp(void *self, int, char **)
{
    // A separate list from the table in clientCommand: a new command has to be added to both, or
    // help will not show it.
    static const struct {
        const char *name;
        const char *description;
    } rows[] = {
        {"ls", "list Id of registed App"},
        {"attach", "attach to a running AppId"},
        {"help", "show help information"},
    };
    auto *s = static_cast<Server *>(self);
    ClientSlot *client = s->sessionOf(s->m_msg.head.clientid);
    if (client == nullptr) {
        s->print("Invalid client Id<%u>, please login again\n", s->m_msg.head.clientid);
        return -1;
    }
    if (client->agentId != 0) {
        // The same value as for an unknown name, so clientCommand relays the request.
        return 1;  // the attached agent answers help
    }
    s->print("<command>        <description>\n");
    for (const auto &row : rows) {
        s->print(" %-16s %s\n", row.name, row.description);
    }
    return 0;
}

}  // namespace diag

namespace {

// Never destroyed: its thread runs until the process ends.
diag::Server &g_sys_server = *new diag::Server;
// Held through the whole start, so two callers at once cannot both open the socket and create a
// thread.
std::mutex s_serverStartLock;
bool s_serverStarted = false;

}  // namespace

extern "C" {

// Takes effect with the next message; one already being handled finishes with the watch it started
// with.
void diag_setServerFlowWatch(DiagFlowWatch watch)
{
    std::lock_guard<std::mutex> lock(diag::s_flowWatchMutex);
    diag::s_flowWatch = watch;
}

// Returns 0 when the server runs, also if it was started before. The socket is opened before the
// thread is created, because the thread begins receiving at once.
int diag_initServerMain(void)
{
    std::lock_guard<std::mutex> lock(s_serverStartLock);
    if (s_serverStarted) {
        return 0;  // one server per process, for the life of the process
    }
    if (g_sys_server.open(diag_getServerPort()) != 0) {
        return -1;
    }
    // With port 0 (tests) the agents must learn the port the server got.
    diag_setServerPortForTest(g_sys_server.port());
    DIAG_LOG(DBG_LOG_INFO, "Diagnose server init sucess.");
    u64 tid = 0;
    if (ZULT_CreateThread(&diag_serverRunning, nullptr, &tid) != 0) {
        return -1;
    }
    // Set only after the thread exists, so after a failure a later call tries again, and open then
    // closes any socket left from the first attempt.
    s_serverStarted = true;
    DIAG_LOG(DBG_LOG_INFO, "Diagnose server thread(%lu).", static_cast<unsigned long>(tid));
    return 0;
}

// Body of the server thread. With a null stop flag run does not return, so the return below only
// satisfies the signature.
void *diag_serverRunning(void *)
{
    g_sys_server.run(nullptr);
    return nullptr;
}

// For command code running on the server thread while a message is handled: the text goes to that
// message's sender, and print reads the shared members without a lock.
void diag_serverPrint(const char *format, ...)
{
    char text[DIAG_MSG_MAX_DATA_LEN];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose vsnprintf_s fail ret(%d)", n);
        return;
    }
    // The finished text is passed as an argument and not as the format, so a percent sign in it,
    // as in "50% done", is not interpreted a second time.
    g_sys_server.print("%s", text);
}

}
