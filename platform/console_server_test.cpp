/*
 * Drives a real console server over loopback UDP and checks what its clients and agents receive.
 * The fixture runs the server on a second thread while the test thread plays the peers, so the
 * clock, the stop flag and the watch counters that both threads touch are atomics. The usual path
 * is an agent login, a client login that yields a client id, then command lines sent under that id
 * and read up to the command-finished message. Where a later step depends on an earlier one, the
 * test first waits for the answer, which shows that the server has handled it.
 */
#include "platform/console_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/console_seam.h"
#include "platform/console_server_core.h"
#include "platform/console_test_peer.h"

namespace {

using diagtest::commandLine;
using diagtest::isDone;
using diagtest::message;
using diagtest::Peer;
using diagtest::textOf;
using namespace std::chrono_literals;

// Milliseconds, shared by all the tests and only ever moved forward, so a test may rely on
// differences but not on the value itself. The tests step it by DIAG_PEER_DEAD_MS + 1, that is
// 10001, which is past the limit whether or not the limit itself counts as dead.
std::atomic<u64> g_now{1000000};
u64 fakeClock() { return g_now.load(); }

bool isControl(const DiagMsg &m, u8 option) { return m.head.msgType == DIAG_MSG_CONTROL && m.head.msgOption == option; }

// A server of the test's own on an ephemeral port, with a clock the test moves.
class ConsoleServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the server opens and its thread starts, so that the server does not mix
        // real times with the test's.
        diag_setClockForTest(&fakeClock);
        ASSERT_EQ(m_server.open(0), 0);
        m_port = m_server.port();
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.run(&m_stop); });
    }
    void TearDown() override
    {
        // The order matters: the flag ends run(), the join waits for it, and only then does the
        // clock change back, when no server thread can be reading it. The join also keeps the
        // thread from outliving the fixture members it uses.
        m_stop = true;
        m_thread.join();
        diag_setClockForTest(nullptr);
    }

    // Returned by pointer because a Peer can be neither copied nor moved: it owns its descriptor
    // and closes it when destroyed. The check is an EXPECT since gtest's ASSERT macros only work
    // in functions that return void.
    std::unique_ptr<Peer> peer()
    {
        auto p = std::make_unique<Peer>(m_port);
        EXPECT_TRUE(p->ok());
        return p;
    }

    // Logs a client in; its id is returned (0 when refused).
    u32 login(Peer &client, u32 attachTo = 0)
    {
        // The agent id field of the login carries attachTo; 0 asks for no attachment.
        EXPECT_TRUE(client.send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, 0, attachTo)));
        auto got = client.until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
        EXPECT_FALSE(got.empty());
        // until() also returns when its time is up, so the list may be empty or end in some other
        // message. Both count as a refusal here, as does any control answer but LOGIN_OK.
        if (got.empty() || !isControl(got.back(), DIAG_CTRL_LOGIN_OK)) {
            return 0;
        }
        return got.back().head.clientid;
    }

    // A failed ASSERT leaves only this helper; the calling test goes on and fails at a later step.
    void agentLogin(Peer &agent, u32 agentId, const std::string &name)
    {
        ASSERT_TRUE(agent.send(message(DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGIN, 0, agentId, name)));
        auto got = agent.until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
        ASSERT_FALSE(got.empty());
        ASSERT_TRUE(isControl(got.back(), DIAG_CTRL_LOGIN_OK));
    }

    // Runs a command line and returns everything up to the command-finished message.
    std::vector<DiagMsg> run(Peer &client, u32 clientId, const std::vector<std::string> &args, u32 agentId = 0)
    {
        EXPECT_TRUE(client.send(message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, clientId, agentId, commandLine(args))));
        // The finished message is kept as the last element, so callers can look at text and
        // control messages alike. A command nobody finishes costs the full ten seconds of until()
        // and fails the check below.
        auto got = client.until(isDone);
        EXPECT_TRUE(!got.empty() && isDone(got.back())) << "no command-finished message";
        return got;
    }

    diag::Server m_server;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(ConsoleServer, ClientIdIsTheLoginPortAndAFifthClientIsRefused)
{
    // Holding the peers keeps their sockets open. A closed socket's port could be handed out
    // again, and the ids, being ports, would no longer be distinct.
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(peer());
        EXPECT_EQ(login(*clients.back()), clients.back()->port());
    }
    auto fifth = peer();
    // Sent by hand rather than through login(), which would turn the refusal into a plain 0 and
    // hide the message whose client id is checked below.
    ASSERT_TRUE(fifth->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, 0, 0)));
    auto got = fifth->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(isControl(got.back(), DIAG_CTRL_LOGIN_REFUSED));
    EXPECT_EQ(got.back().head.clientid, 0u);

    // Ten seconds of silence later the old sessions are dead and their slots free.
    g_now += DIAG_PEER_DEAD_MS + 1;
    // The same socket that was refused now gets in, so a refusal leaves nothing behind that blocks
    // a later login.
    EXPECT_EQ(login(*fifth), fifth->port());
}

TEST_F(ConsoleServer, LsListsLiveAgentsAndForgetsSilentOnes)
{
    auto a = peer();
    auto b = peer();
    auto client = peer();
    agentLogin(*a, 18, "vorn");
    agentLogin(*b, 42, "monitor");
    u32 id = login(*client);
    ASSERT_NE(id, 0u);

    std::string text = textOf(run(*client, id, {"ls"}));
    EXPECT_EQ(text, "<AppId>        <State>            <AppName>\n"
                    " 18               1                vorn\n"
                    " 42               1                monitor\n");

    // Agent 42 goes quiet; 18 and the client keep sending signs of life.
    g_now += DIAG_PEER_DEAD_MS + 1;
    // After the step every peer has been silent for 10001 ms, so both signs of life have to be
    // sent ahead of the ls that is to find agent 18 and the client alive.
    ASSERT_TRUE(a->send(message(DIAG_MSG_ALIVE, DIAG_ALIVE_AGENT, 0, 18, "vorn")));
    ASSERT_TRUE(client->send(message(DIAG_MSG_ALIVE, DIAG_ALIVE_CLIENT, id, 0)));
    // Upper case on purpose: the server matches its command names without regard to case.
    text = textOf(run(*client, id, {"LS"}));
    EXPECT_EQ(text, "<AppId>        <State>            <AppName>\n"
                    " 18               1                vorn\n");
}

TEST_F(ConsoleServer, AttachChecksItsArgumentAndTheAgent)
{
    auto agent = peer();
    auto client = peer();
    agentLogin(*agent, 7, "seven");
    u32 id = login(*client);
    ASSERT_NE(id, 0u);

    struct Case {
        std::vector<std::string> args;
        std::string text;
        int control;  // control sub-code expected before the end, -1: none
        u32 agentId;
    };
    // The cases share one session and run in this order, so "0" has the attachment to 7 to undo.
    // Malformed arguments yield text alone, whereas a well-formed id that no live agent holds,
    // such as 9, also yields ATTACH_FAIL. A detach is reported as ATTACH_DONE with agent id 0.
    const Case cases[] = {
        {{"attach"}, "Invalid Arg number,you can only input two args.\n", -1, 0},
        {{"attach", "7", "8"}, "Invalid Arg number,you can only input two args.\n", -1, 0},
        {{"attach", "7x"}, "Invalid AppId.\n", -1, 0},
        {{"attach", "9"},
         "Error attach: beyond domanial argument.\nUsage: attach AppId.\nTry `ls` to find available AppId.\n",
         DIAG_CTRL_ATTACH_FAIL, 0},
        {{"attach", "7"}, "Attach AppId<7> success\n", DIAG_CTRL_ATTACH_DONE, 7},
        {{"attach", "0"}, "Detach success\n", DIAG_CTRL_ATTACH_DONE, 0},
        {{"attach", ""}, "Detach success\n", DIAG_CTRL_ATTACH_DONE, 0},
    };
    for (const Case &c : cases) {
        auto got = run(*client, id, c.args);
        EXPECT_EQ(textOf(got), c.text) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        // Stays -1 when no control message comes, which is what the malformed cases expect. With
        // several, the last one would count.
        int control = -1;
        u32 agentId = 0;
        for (const DiagMsg &m : got) {
            if (m.head.msgType == DIAG_MSG_CONTROL) {
                control = m.head.msgOption;
                agentId = m.head.agentid;
            }
        }
        EXPECT_EQ(control, c.control) << c.text;
        EXPECT_EQ(agentId, c.agentId) << c.text;
    }
}

TEST_F(ConsoleServer, RelaysCommandsOutputAndPromptsBetweenClientAndAgent)
{
    auto agent = peer();
    auto client = peer();
    agentLogin(*agent, 7, "seven");
    u32 id = login(*client);
    ASSERT_NE(id, 0u);

    // With no agent attached the server answers an unknown command itself and also finishes it, or
    // run() would time out.
    EXPECT_EQ(textOf(run(*client, id, {"dump", "x"})), "Please exec `attach <AppId>` first.\n");
    // The result is not checked, but waiting for it ensures the attachment stands before the next
    // command is sent.
    run(*client, id, {"attach", "7"});

    // The head names agent 0; the server fills in the attached agent, so the copy that arrives
    // carries 7.
    ASSERT_TRUE(client->send(message(DIAG_MSG_COMMAND, DIAG_CMD_CLI, id, 0, commandLine({"DUMP", "Arg"}))));
    auto atAgent = agent->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_COMMAND; });
    ASSERT_FALSE(atAgent.empty());
    DiagMsg cmd = atAgent.back();
    EXPECT_EQ(cmd.head.msgOption, DIAG_CMD_CLI);
    EXPECT_EQ(cmd.head.clientid, id);
    EXPECT_EQ(cmd.head.agentid, 7u);
    // Only the command name is lower-cased, the argument keeps its case. Building the string with
    // dataLen compares all 9 bytes, "dump" and "Arg" each with its NUL, where a plain C string
    // would stop after "dump".
    EXPECT_EQ(std::string(cmd.data, cmd.head.dataLen), commandLine({"dump", "Arg"}));

    // The agent asks, the client answers, the agent prints and ends.
    ASSERT_TRUE(agent->send(message(DIAG_MSG_PROMPT, DIAG_PROMPT_ASK, id, 7, "sure? ")));
    auto asked = client->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_PROMPT; });
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(std::string(asked.back().data), "sure? ");
    ASSERT_TRUE(client->send(message(DIAG_MSG_PROMPT, DIAG_PROMPT_ANSWER, id, 7, "yes")));
    auto answered = agent->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_PROMPT; });
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(std::string(answered.back().data), "yes");

    ASSERT_TRUE(agent->send(message(DIAG_MSG_DATA, DIAG_DATA_AGENT, id, 7, "output\n")));
    // The server does not finish a relayed command; the client's wait ends only because the
    // agent's own finished message is passed on.
    ASSERT_TRUE(agent->send(message(DIAG_MSG_COMMAND, DIAG_CMD_DONE, id, 7)));
    auto got = client->until(isDone);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(isDone(got.back()));
    EXPECT_EQ(textOf(got), "output\n");
}

TEST_F(ConsoleServer, HelpIsTheServersUntilAttachedThenTheAgents)
{
    auto agent = peer();
    auto client = peer();
    agentLogin(*agent, 7, "seven");
    u32 id = login(*client);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(textOf(run(*client, id, {"HELP"})), "<command>        <description>\n"
                                                 " ls               list Id of registed App\n"
                                                 " attach           attach to a running AppId\n"
                                                 " help             show help information\n");
    run(*client, id, {"attach", "7"});
    // Not sent through run(): the agent here is a bare peer that never finishes the command, so
    // run() would wait in vain.
    ASSERT_TRUE(client->send(message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, id, 0, commandLine({"Help"}))));
    auto atAgent = agent->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_COMMAND; });
    ASSERT_FALSE(atAgent.empty());
    EXPECT_EQ(std::string(atAgent.back().data), "help");
}

TEST_F(ConsoleServer, AClientIdIsHonouredOnlyFromTheAddressThatLoggedIn)
{
    auto agent = peer();
    auto owner = peer();
    auto intruder = peer();
    agentLogin(*agent, 7, "seven");
    u32 id = login(*owner);
    ASSERT_NE(id, 0u);

    // The intruder names the owner's client id: every request is refused.
    auto got = run(*intruder, id, {"attach", "7"});
    EXPECT_EQ(textOf(got), "Invalid client Id<" + std::to_string(id) + ">, please login again.\n");
    ASSERT_TRUE(intruder->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT, id, 0)));
    ASSERT_TRUE(intruder->send(message(DIAG_MSG_ALIVE, DIAG_ALIVE_CLIENT, id, 7)));
    // Unlike the command, a logout or sign of life under a foreign id gets no answer at all.
    EXPECT_TRUE(intruder->drain(300ms).empty());

    // The owner's session is untouched: still logged in, still not attached.
    EXPECT_EQ(textOf(run(*owner, id, {"dump"})), "Please exec `attach <AppId>` first.\n");
    EXPECT_EQ(textOf(run(*owner, id, {"attach", "7"})), "Attach AppId<7> success\n");

    // Once attached, a command sent under the owner's id from elsewhere is not relayed.
    run(*intruder, id, {"dump"});
    // Nor is an agent's message that comes from an address other than the agent's.
    ASSERT_TRUE(intruder->send(message(DIAG_MSG_DATA, DIAG_DATA_AGENT, id, 7, "forged\n")));
    // Earlier waits have already taken the answers to the logins and commands, so anything found
    // now would be the intruder's dump at the agent or its forged text at the owner.
    EXPECT_TRUE(agent->drain(300ms).empty());
    EXPECT_TRUE(owner->drain(300ms).empty());
}

TEST_F(ConsoleServer, ALiveAgentIdCannotBeTakenOverFromAnotherAddress)
{
    auto agent = peer();
    auto impostor = peer();
    auto client = peer();
    agentLogin(*agent, 7, "seven");
    u32 id = login(*client);
    ASSERT_NE(id, 0u);
    run(*client, id, {"attach", "7"});

    ASSERT_TRUE(impostor->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGIN, 0, 7, "fake")));
    auto got = impostor->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(isControl(got.back(), DIAG_CTRL_LOGIN_REFUSED));
    // A logout is tried as well, since freeing the id would be another way to take it over. The
    // drain below finds neither an acknowledgement nor a relayed command.
    ASSERT_TRUE(impostor->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGOUT, 0, 7)));

    // Commands still go to the agent that logged in, listed under its own name.
    ASSERT_TRUE(client->send(message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, id, 0, commandLine({"dump"}))));
    auto atAgent = agent->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_COMMAND; });
    ASSERT_FALSE(atAgent.empty());
    EXPECT_EQ(std::string(atAgent.back().data), "dump");
    EXPECT_TRUE(impostor->drain(300ms).empty());
    ASSERT_TRUE(agent->send(message(DIAG_MSG_COMMAND, DIAG_CMD_DONE, id, 7)));
    // This takes the finished message of dump off the client's socket. Left there, it would end
    // the next run() too early, before that command's own answer.
    ASSERT_FALSE(client->until(isDone).empty());
    run(*client, id, {"attach", "0"});
    EXPECT_EQ(textOf(run(*client, id, {"ls"})), "<AppId>        <State>            <AppName>\n"
                                               " 7                1                seven\n");

    // Once the agent has been silent for ten seconds its id is free again.
    g_now += DIAG_PEER_DEAD_MS + 1;
    agentLogin(*impostor, 7, "fake");
}

TEST_F(ConsoleServer, LogoutEndsTheSession)
{
    auto client = peer();
    u32 id = login(*client);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT, id, 0)));
    auto got = client->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(isControl(got.back(), DIAG_CTRL_LOGOUT_ACK));
    // The request comes from the right address, so it is the ended session that makes the id
    // invalid. Even a detach needs a session.
    EXPECT_EQ(textOf(run(*client, id, {"attach", "0"})),
              "Invalid client Id<" + std::to_string(id) + ">, please login again.\n");
}

TEST_F(ConsoleServer, BrokenDatagramsAreDroppedAndServiceGoesOn)
{
    auto client = peer();
    DiagMsg request = message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, 0, 0);
    u8 wire[DIAG_MSG_MAX_LEN];
    // Sealed and encoded first, so that the datagram is valid but for the byte flipped next.
    ASSERT_EQ(diag_sealMsg(&request), 0);
    u32 n = diag_encodeMsg(&request, wire);
    wire[12] ^= 0xFF;  // the checksum no longer matches
    ASSERT_TRUE(client->sendRaw(wire, n));
    ASSERT_TRUE(client->sendRaw(wire, 10));  // shorter than a head
    EXPECT_TRUE(client->drain(300ms).empty());
    // Silence alone could also mean that the server had stopped; a login from the same socket
    // proves it still serves.
    EXPECT_EQ(login(*client), client->port());
}

// A watch that counts the units it opened and closed, per module.
std::atomic<u32> s_watchStarts{0};
std::atomic<u32> s_watchEnds{0};
std::atomic<u32> s_watchModule{0};
std::atomic<u32> s_watchTimeout{0};
// Only its address is used, as a non-null handle that countEnd can recognise.
int s_watchHandle;
void *countStart(u32 moduleId, u32 timeoutSeconds)
{
    // Module and time-out are stored before the count goes up, so a test that sees the new count
    // also sees the values belonging to it.
    s_watchModule = moduleId;
    s_watchTimeout = timeoutSeconds;
    ++s_watchStarts;
    return &s_watchHandle;
}
void countEnd(void *handle)
{
    // Counts only the handle that countStart gave out, so the ends match the starts only if the
    // server passes each handle back unchanged.
    if (handle == &s_watchHandle) {
        ++s_watchEnds;
    }
}

TEST_F(ConsoleServer, EveryMessageIsOneUnitOfTheInstalledWatch)
{
    diag_setServerFlowWatch(DiagFlowWatch{countStart, countEnd});
    auto client = peer();
    u32 id = login(*client);
    ASSERT_NE(id, 0u);
    run(*client, id, {"ls"});
    run(*client, id, {"help"});
    // One unit each for the login, ls and help. A unit opens before its message is handled, so
    // once the answers are in the starts are complete, while the ends may lag.
    EXPECT_EQ(s_watchStarts.load(), 3u);
    EXPECT_EQ(s_watchModule.load(), DIAG_MODULE_ID);
    EXPECT_EQ(s_watchTimeout.load(), 30u);
    // The last unit closes right after its answer went out.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s_watchEnds.load() != s_watchStarts.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(s_watchEnds.load(), 3u);

    // Uninstalled, messages are handled unwatched.
    diag_setServerFlowWatch(DiagFlowWatch{nullptr, nullptr});
    run(*client, id, {"ls"});
    // Still 3 although ls was answered, so the server works without a watch.
    EXPECT_EQ(s_watchStarts.load(), 3u);
}

}  // namespace
