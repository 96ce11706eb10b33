/*
 * Drives the agent end to end: a client peer logs in to the console server started by this same
 * process, attaches to the agent, sends command lines and compares the text that comes back before
 * the command-finished message. Handlers run on the agent's command threads inside the test
 * process, so tests steer the blocking ones through atomic flags. The agent and its tables are
 * shared by the whole suite, so tests take out the commands they register; a leftover would change
 * the listings and refuse later registrations. The last test stops the agent and starts it again,
 * which leaves one start for the suite's teardown to undo.
 */
#include "platform/console_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/console_seam.h"
#include "platform/console_test_peer.h"

namespace {

using diagtest::commandLine;
using diagtest::isDone;
using diagtest::message;
using diagtest::Peer;
using diagtest::textOf;
using namespace std::chrono_literals;

// Also written out as 77 in the expected texts and in one attach command, which must change with
// it.
constexpr u32 kAgentId = 77;

DbgCmdRegInfo info(const char *name, void (*fn)(int, char **), void (*help)(const char *, int) = nullptr,
                   const char *description = "a test command")
{
    DbgCmdRegInfo r{};
    // Uses the full size, so a 20-character name would stay unterminated; the description always
    // keeps its final zero.
    strncpy(r.pszCmd, name, sizeof(r.pszCmd));
    strncpy(r.description, description, sizeof(r.description) - 1);
    r.fnCmd = fn;
    r.help = help;
    return r;
}

// Mixes both kinds of output: "|now" must push out the buffered arguments before it, and "later"
// stays buffered until the end of the command sends it.
void echoCmd(int argc, char **argv)
{
    DBG_PrintBuf("argc=%d", argc);
    for (int i = 0; i < argc; ++i) {
        DBG_PrintBuf(" <%s>", argv[i]);
    }
    DBG_Print("|now\n");
    DBG_PrintBuf("later\n");
}

// The printed number tells which path called it: 1 from "help -c", 0 from DBG_ShowUsageAndErrMsg.
void echoHelp(const char *name, int verbose) { DBG_Print("%s usage (verbose %d)\n", name, verbose); }

// Writes single characters, so the buffer fills to its very last place before anything is dropped.
void floodCmd(int, char **)
{
    for (int i = 0; i < 40000; ++i) {
        DBG_PrintBuf("a");
    }
}

void askCmd(int, char **)
{
    char answer[16];
    if (DBG_GetInput("name? ", answer, sizeof(answer)) == 0) {
        DBG_Print("hello %s\n", answer);
    } else {
        DBG_Print("no input\n");
    }
}

void dumpCmd(int argc, char **)
{
    // The values wrap after 255, so bytes 256 to 299 are 0 to 43 again. A length of 20 selects
    // 16-byte lines, 300 selects 32-byte lines.
    u8 bytes[300];
    for (int i = 0; i < 300; ++i) {
        bytes[i] = static_cast<u8>(i);
    }
    DBG_PrintMemContext(bytes, argc > 1 ? 300 : 20);
}

void usageCmd(int, char **) { DBG_ShowUsageAndErrMsg("bad argument %d", 5); }

// The handler sets g_blocked once it is running, and the test sets g_release to let it end.
std::atomic<bool> g_release{false};
std::atomic<bool> g_blocked{false};
void blockCmd(int, char **)
{
    g_blocked = true;
    while (!g_release) {
        std::this_thread::sleep_for(5ms);
    }
    DBG_Print("released\n");
}

// One agent for the whole program, on a server of an ephemeral port, and a client
// peer attached to it.
class ConsoleAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the init, which starts the server. Port 0 lets the system pick a free
        // one, which is read back below.
        diag_setServerPortForTest(0);
        // A path is given so that the listing test can see it reduced to "agenttest".
        ASSERT_EQ(DBG_DiagnoseAgentInit(kAgentId, "/opt/bin/agenttest"), 0);
        ASSERT_NE(diag_getServerPort(), 0);
    }
    static void TearDownTestSuite() { DBG_DiagnoseAgentDestroy(0); }

    void SetUp() override
    {
        // Set again for each test, because the prompt test shortens it and does not put it back.
        diag_setInputWaitMsForTest(10000);
        m_client = std::make_unique<Peer>(diag_getServerPort());
        ASSERT_TRUE(m_client->ok());
        // Sent with client id 0, as none is known yet; the reply carries the id that later
        // messages use, equal to the peer's port.
        ASSERT_TRUE(m_client->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, 0, 0)));
        auto got = m_client->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_CONTROL; });
        ASSERT_FALSE(got.empty());
        m_id = got.back().head.clientid;
        ASSERT_EQ(m_id, m_client->port());
        // Commands reach the agent only once the client is attached. text() also reads the
        // attach's own end message, which would otherwise end the first command's output early.
        ASSERT_EQ(text({"attach", std::to_string(kAgentId)}), "Attach AppId<77> success\n");
    }
    void TearDown() override
    {
        m_client->send(message(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT, m_id, 0));
    }

    // Returns whatever arrived, even on failure. EXPECT is used because gtest's ASSERT macros
    // can't be used in a function that returns a value.
    std::vector<DiagMsg> run(const std::vector<std::string> &args, u8 table = DIAG_CMD_CONSOLE)
    {
        EXPECT_TRUE(m_client->send(message(DIAG_MSG_COMMAND, table, m_id, 0, commandLine(args))));
        auto got = m_client->until(isDone, 10s);
        EXPECT_TRUE(!got.empty() && isDone(got.back())) << "no command-finished message for " << args[0];
        return got;
    }
    std::string text(const std::vector<std::string> &args, u8 table = DIAG_CMD_CONSOLE)
    {
        return textOf(run(args, table));
    }

    std::unique_ptr<Peer> m_client;
    u32 m_id = 0;
};

TEST_F(ConsoleAgent, AgentIsListedUnderTheBaseOfItsName)
{
    EXPECT_NE(text({"ls"}).find(" 77               1                agenttest\n"), std::string::npos);
}

TEST_F(ConsoleAgent, RegistrationChecksNamesAndUniqueness)
{
    struct Case {
        DbgCmdRegInfo record;
        const char *what;
    };
    DbgCmdRegInfo twenty = info("abcdefghij", echoCmd);
    // Cut to 19 characters this name would be valid, so the case shows that the caller's record is
    // judged.
    memset(twenty.pszCmd, 'a', sizeof(twenty.pszCmd));  // no room for a terminator
    const Case refused[] = {
        {info("Help", echoCmd), "reserved after lower-casing"},
        {info("attach", echoCmd), "reserved"},
        {info("x", echoCmd), "too short"},
        {twenty, "20 characters"},
        {info("bad-name", echoCmd), "minus sign"},
        {info("nofunction", nullptr), "no handler"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(DBG_RegCmd(&c.record), -1) << c.what;
    }
    EXPECT_EQ(DBG_RegCmd(nullptr), -1);

    DbgCmdRegInfo echo = info("Echo_1", echoCmd);
    ASSERT_EQ(DBG_RegCmd(&echo), 0);
    // A different handler on purpose: the echo output below shows that the refused call did not
    // replace the first one.
    DbgCmdRegInfo again = info("ECHO_1", floodCmd);
    EXPECT_EQ(DBG_RegCmd(&again), -1);
    EXPECT_EQ(DBG_RegCmdToCLI(&again), 0);  // the other table is separate
    EXPECT_EQ(text({"echo_1"}), "argc=1 <echo_1>|now\nlater\n");
    DBG_UnRegCmd("ECHO_1");
    // Succeeds only if the unregister call, given the name in capitals, really freed it.
    EXPECT_EQ(DBG_RegCmd(&again), 0);
    DBG_UnRegCmd("echo_1");
    DBG_UnRegCmdToCLI("echo_1");
    EXPECT_EQ(text({"echo_1"}), "Error: command `echo_1` not found.\n");
}

TEST_F(ConsoleAgent, RunsACommandWithItsArgumentsInOrder)
{
    DbgCmdRegInfo echo = info("echo", echoCmd);
    ASSERT_EQ(DBG_RegCmd(&echo), 0);
    // The first argument arrives lower-cased; the others as typed, empty ones kept.
    EXPECT_EQ(text({"ECHO", "One", "", "two words"}), "argc=4 <echo> <One> <> <two words>|now\nlater\n");
    EXPECT_EQ(text({"nope"}), "Error: command `nope` not found.\n");
    // The command is in the console table only, so the same name sent to the CLI table is unknown.
    EXPECT_EQ(text({"echo"}, DIAG_CMD_CLI), "Error: command `echo` not found.\n");
    DBG_UnRegCmd("echo");
}

TEST_F(ConsoleAgent, HelpListsAndDescribesCommands)
{
    DbgCmdRegInfo echo = info("echo", echoCmd, echoHelp, "prints its arguments");
    DbgCmdRegInfo flood = info("flood", floodCmd, nullptr, "fills the buffer");
    ASSERT_EQ(DBG_RegCmd(&echo), 0);
    ASSERT_EQ(DBG_RegCmd(&flood), 0);
    // Commands are listed in slot order, and slots are filled from the front, so echo comes before
    // flood.
    EXPECT_EQ(text({"help"}), "<command>        <description>\n"
                              " echo             prints its arguments\n"
                              " flood            fills the buffer\n");
    EXPECT_EQ(text({"help", "-c", "ECHO"}), "NAME\n        echo - prints its arguments\n\n"
                                            "echo usage (verbose 1)\n");
    EXPECT_EQ(text({"help", "-c", "nope"}), "Error help: command `nope` not found\n");
    // A bare word without -c gets the usage line.
    EXPECT_EQ(text({"help", "echo"}), "Error help:\nUsage: help [-c command[*]]\n");
    EXPECT_EQ(text({"help"}, DIAG_CMD_CLI), "<command>        <description>\n");
    DBG_UnRegCmd("echo");
    DBG_UnRegCmd("flood");
}

TEST_F(ConsoleAgent, OutputBufferKeepsWhatFitsAndSendsIt)
{
    DbgCmdRegInfo flood = info("flood", floodCmd);
    ASSERT_EQ(DBG_RegCmd(&flood), 0);
    std::string out = text({"flood"});
    // 32768 bytes less the terminator; the other 7233 of the 40000 characters are dropped.
    EXPECT_EQ(out, std::string(32767, 'a'));
    DBG_UnRegCmd("flood");
}

TEST_F(ConsoleAgent, PromptsTheOperatorAndTakesTheAnswer)
{
    DbgCmdRegInfo ask = info("ask", askCmd);
    ASSERT_EQ(DBG_RegCmd(&ask), 0);
    // Sent by hand, because run() would wait for an end that can't come before the answer.
    ASSERT_TRUE(m_client->send(message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, m_id, 0, commandLine({"ask"}))));
    auto asked = m_client->until([](const DiagMsg &m) { return m.head.msgType == DIAG_MSG_PROMPT; });
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().head.msgOption, DIAG_PROMPT_ASK);
    EXPECT_EQ(std::string(asked.back().data), "name? ");
    // The answer is cut to the handler's 16-byte buffer.
    ASSERT_TRUE(m_client->send(message(DIAG_MSG_PROMPT, DIAG_PROMPT_ANSWER, m_id, 0, "kim the operator on duty")));
    auto got = m_client->until(isDone);
    EXPECT_EQ(textOf(got), "hello kim the operato\n");

    // The unanswered prompt must time out well within the 10 seconds run() waits; the value from
    // SetUp would equal that limit.
    diag_setInputWaitMsForTest(200);
    std::vector<DiagMsg> unanswered = run({"ask"});
    EXPECT_EQ(textOf(unanswered), "no input\n");
    DBG_UnRegCmd("ask");
}

TEST_F(ConsoleAgent, HexDumpLines)
{
    DbgCmdRegInfo dump = info("dump", dumpCmd);
    ASSERT_EQ(DBG_RegCmd(&dump), 0);
    // The second line holds 4 bytes, so 12 places of 3 blanks stand before its semicolon.
    EXPECT_EQ(text({"dump"}),
              "0000h: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ; ................\n"
              "0010h: 10 11 12 13                                     ; ....\n");
    std::string big = text({"dump", "300"});
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = big.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(big.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 10u);
    // Second line of the 300-byte dump: offset 32, bytes 0x20 to 0x3f.
    std::string line1 = "0020h: ";
    for (int i = 32; i < 64; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02x ", i);
        line1 += hex;
        if (i - 32 == 16) {
            line1 += " ";
        }
    }
    // The leading dot stands for 0x20, the space.
    line1 += "; .!\"#$%&'()*+,-./0123456789:;<=>?";
    EXPECT_EQ(lines[1], line1);
    // 300 = 9 * 32 + 12: the last line has 12 bytes and 20 blank places.
    EXPECT_EQ(lines[9].substr(0, 7), "0120h: ");
    // Offset 7, hex places 96, gap 1, separator 2 and text 12 make 118 characters.
    EXPECT_EQ(lines[9].size(), 7u + 32 * 3 + 1 + 2 + 12);
    DBG_UnRegCmd("dump");
}

TEST_F(ConsoleAgent, UsageAfterAnErrorMessage)
{
    DbgCmdRegInfo usage = info("usage", usageCmd, echoHelp);
    ASSERT_EQ(DBG_RegCmd(&usage), 0);
    EXPECT_EQ(text({"usage"}),
              "bad argument 5\nUsage: usage usage (verbose 0)\n\nTry `help -c usage` for more information\n");
    DBG_UnRegCmd("usage");
}

TEST_F(ConsoleAgent, UnregisterWaitsForTheRunningCommand)
{
    DbgCmdRegInfo block = info("block", blockCmd);
    ASSERT_EQ(DBG_RegCmd(&block), 0);
    g_release = false;
    g_blocked = false;
    ASSERT_TRUE(m_client->send(message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, m_id, 0, commandLine({"block"}))));
    // A command that never starts then fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!g_blocked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (!g_blocked) {
        // Lets a handler that starts late still finish, so it doesn't hold its command thread
        // forever.
        g_release = true;
        FAIL() << "the command never started";
    }
    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        DBG_UnRegCmd("block");
        unregistered = true;
    });
    // Three polling periods of the unregister call, enough for it to return if it did not wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(unregistered.load());
    DbgCmdRegInfo again = info("block", echoCmd);
    EXPECT_EQ(DBG_RegCmd(&again), -1);  // still there while being taken out
    // Must precede the join: the remover waits for the handler, and the handler for this flag.
    g_release = true;
    remover.join();
    EXPECT_EQ(textOf(m_client->until(isDone)), "released\n");
    EXPECT_EQ(text({"block"}), "Error: command `block` not found.\n");
}

std::atomic<int> g_running{0};
std::atomic<bool> g_open{false};
void gateCmd(int, char **argv)
{
    // Never lowered, so it counts handlers started so far, not those running now.
    ++g_running;
    while (!g_open) {
        std::this_thread::sleep_for(5ms);
    }
    DBG_Print("%s;", argv[1]);
}

TEST_F(ConsoleAgent, AFifthCommandWaitsForAFreeCommandThread)
{
    DbgCmdRegInfo gate = info("gate", gateCmd);
    ASSERT_EQ(DBG_RegCmd(&gate), 0);
    g_running = 0;
    g_open = false;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m_client->send(
            message(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, m_id, 0, commandLine({"gate", std::to_string(i)}))));
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (g_running.load() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Gives a fifth handler time to start, if one could, before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_running.load(), 4);  // four command threads, all busy
    g_open = true;
    std::string out;
    // The handlers finish in no fixed order, so the five outputs are joined and each number is
    // searched for.
    for (int done = 0; done < 5; ++done) {
        out += textOf(m_client->until(isDone));
    }
    EXPECT_EQ(g_running.load(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(out.find(std::to_string(i) + ";"), std::string::npos) << out;
    }
    DBG_UnRegCmd("gate");
}

TEST_F(ConsoleAgent, ApiRefusesOutsideACommand)
{
    char buffer[8];
    // Valid arguments, refused because the test's own thread is not a command thread; the calls
    // below fail earlier, on their arguments.
    EXPECT_EQ(DBG_GetInput("question", buffer, sizeof(buffer)), -1);
    EXPECT_EQ(DBG_GetInput(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(DBG_GetInput("q", buffer, 1), -1);
    EXPECT_EQ(DBG_GetInput(std::string(128, 'q').c_str(), buffer, sizeof(buffer)), -1);
}

TEST_F(ConsoleAgent, ParameterHelpers)
{
    u64 v64 = 0;
    EXPECT_EQ(DBG_GetParamU64("18446744073709551615", &v64), 0);
    EXPECT_EQ(v64, 18446744073709551615ull);
    EXPECT_EQ(DBG_GetParamU64("0x10", &v64), 0);
    EXPECT_EQ(v64, 16u);
    EXPECT_EQ(DBG_GetParamU64("12a", &v64), -1);
    EXPECT_EQ(DBG_GetParamU64(nullptr, &v64), -1);
    u32 v32 = 0;
    EXPECT_EQ(DBG_GetParamU32("0x100000005", &v32), 0);
    EXPECT_EQ(v32, 5u);
    void *p = nullptr;
    EXPECT_EQ(DBG_GetParamPointer("0x1000", &p), 0);
    EXPECT_EQ(p, reinterpret_cast<void *>(0x1000));

    u32 mask = 0;
    DBG_SetOpt(&mask, 'a');
    DBG_SetOpt(&mask, 'z');
    // Outside 'a' to 'z', so it leaves the mask as it is.
    DBG_SetOpt(&mask, 'A');
    EXPECT_EQ(mask, (1u << 0) | (1u << 25));
    EXPECT_NE(DBG_TestOpt(mask, 'z'), 0u);
    EXPECT_EQ(DBG_TestOpt(mask, 'b'), 0u);
    // '{' follows 'z' in ASCII, the first character above the range.
    EXPECT_EQ(DBG_TestOpt(mask, '{'), 0u);
}

TEST_F(ConsoleAgent, StartsAreCountedAndTheAgentCanStartAgain)
{
    // Raises the count to 2; the destroy below brings it back to 1, so the agent keeps running.
    ASSERT_EQ(DBG_DiagnoseAgentInit(kAgentId, "ignored"), 0);  // counted only
    ASSERT_EQ(DBG_DiagnoseAgentDestroy(0), 0);
    DbgCmdRegInfo echo = info("echo", echoCmd);
    ASSERT_EQ(DBG_RegCmd(&echo), 0);  // still running
    EXPECT_EQ(text({"echo"}), "argc=1 <echo>|now\nlater\n");

    ASSERT_EQ(DBG_DiagnoseAgentDestroy(0), 0);  // the last one takes it down
    EXPECT_EQ(DBG_RegCmd(&echo), -1);
    // The server still answers the client after the agent is gone, and no longer lists it.
    EXPECT_EQ(text({"ls"}).find("agenttest"), std::string::npos);

    // The console server of the process serves the next start too.
    ASSERT_EQ(DBG_DiagnoseAgentInit(kAgentId, "agenttest"), 0);
    // The stop ended the earlier attachment, so the client attaches anew.
    ASSERT_EQ(text({"attach", "77"}), "Attach AppId<77> success\n");
    // Accepted as new: the registration made before the stop is gone.
    ASSERT_EQ(DBG_RegCmd(&echo), 0);
    EXPECT_EQ(text({"echo"}), "argc=1 <echo>|now\nlater\n");
    DBG_UnRegCmd("echo");
}

}  // namespace
