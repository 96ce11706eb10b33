// Console sessions through the diagnose program: this test process runs the
// console server and an agent with commands; diagnose runs as a child on the
// server's ephemeral port, its input a script and its output checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/console_agent.h"
#include "platform/console_msg.h"
#include "platform/console_seam.h"
#include "tools/diagnose/diagnose_client.h"

// posix_spawn takes the environment as an argument; the child gets the one of this process.
extern char **environ;

namespace {

constexpr u32 kAgentId = 91;

struct ChildResult {
    // It also stays -1 when the pipes or the child could not be created.
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs diagnose with the arguments, feeding input; kills it after the limit.
ChildResult runDiagnose(const std::vector<std::string> &args, const std::string &input,
                        std::chrono::seconds limit = std::chrono::seconds(30))
{
    ChildResult result;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. With its own copy of
    // the write end of in, it would never see the end of its input. The duplicates made below on
    // 0, 1 and 2 do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {DIAGNOSE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        // The pointers refer to the strings in all, which must not change until the child is
        // spawned.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, DIAGNOSE_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends; while it held the write ends of out and
    // err, reading them would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The whole script is written before any output is read, which relies on it fitting into the
    // pipe's buffer; the longest one here is a little over 1100 bytes.
    if (spawned == 0) {
        (void)!write(in[1], input.data(), input.size());
    }
    // This is the end of input for the child, and it ends a session whose script has no exit line.
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    // Counts the output pipes not yet at their end; it starts at 0 after a failed spawn, so the
    // loop is skipped.
    int open = spawned == 0 ? 2 : 0;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The short timeout lets the loop check the deadline even when the child prints nothing.
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up must lead to a read as well, since that read returns the remaining bytes
            // or the 0 that marks the end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                // poll ignores negative descriptors. The real one is still in out[0] or err[0] and
                // is closed after the loop.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (spawned == 0) {
        // Pipes still open here mean that the deadline passed. A killed child did not exit
        // normally, so its status becomes -1.
        if (open > 0) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// The brackets make the word boundaries visible, the command name included: "echo a b" prints
// [echo][a][b].
void echoCmd(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        DBG_PrintBuf("[%s]", argv[i]);
    }
    DBG_PrintBuf("\n");
}

void askCmd(int, char **)
{
    char answer[64];
    if (DBG_GetInput("your name? ", answer, sizeof(answer)) == 0) {
        DBG_Print("hello <%s>\n", answer);
    } else {
        DBG_Print("no answer\n");
    }
}

DbgCmdRegInfo info(const char *name, void (*fn)(int, char **), const char *description)
{
    DbgCmdRegInfo r{};
    // The record starts zeroed and the last byte is never written, so a name that is too long is
    // cut but still terminated.
    strncpy(r.pszCmd, name, sizeof(r.pszCmd) - 1);
    strncpy(r.description, description, sizeof(r.description) - 1);
    r.fnCmd = fn;
    return r;
}

class DiagnoseSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the agent is started; the tests then ask for the actual port with
        // diag_getServerPort().
        diag_setServerPortForTest(0);
        ASSERT_EQ(DBG_DiagnoseAgentInit(kAgentId, "sessiontest"), 0);
        DbgCmdRegInfo echo = info("echo", echoCmd, "prints its arguments");
        DbgCmdRegInfo ask = info("ask", askCmd, "asks a question");
        ASSERT_EQ(DBG_RegCmd(&echo), 0);
        ASSERT_EQ(DBG_RegCmd(&ask), 0);
    }
    static void TearDownTestSuite() { DBG_DiagnoseAgentDestroy(0); }

    // Reads the port at the time of the call, so it is only of use once the suite is set up.
    static std::vector<std::string> autoArgs(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--auto", "--port", std::to_string(diag_getServerPort())};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(DiagnoseSession, ListAttachRunAndAnswerAPrompt)
{
    // "Jo Operator" is taken as the answer to ask, not as a command. The empty line prints
    // nothing, ECHO finds the command registered as echo, and the line after exit is not run.
    // Since input is not echoed, the greeting follows the prompt on the same line.
    ChildResult r = runDiagnose(autoArgs(), "ls\n"
                                            "echo too early\n"
                                            "attach 91\n"
                                            "\n"
                                            "ECHO  one\ttwo\n"
                                            "ask\n"
                                            "Jo Operator\n"
                                            "help\n"
                                            "exit\n"
                                            "echo after exit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<AppId>        <State>            <AppName>\n"
                     " 91               1                sessiontest\n"
                     "Please exec `attach <AppId>` first.\n"
                     "Attach AppId<91> success\n"
                     "[echo][one][two]\n"
                     "your name? hello <Jo Operator>\n"
                     "<command>        <description>\n"
                     " echo             prints its arguments\n"
                     " ask              asks a question\n");
}

TEST_F(DiagnoseSession, AttachedFromTheStartAndEndOfInputEndsTheSession)
{
    // Attaching by option prints no success line, unlike the attach command.
    ChildResult r = runDiagnose(autoArgs({"--attach", "91"}), "echo a b\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[echo][a][b]\n");
}

TEST_F(DiagnoseSession, CommandLineLongerThanOneMessageIsRefused)
{
    // With terminators the words take 5 + 1101 = 1106 bytes, more than one message holds. The
    // refusal does not end the session, so the short command still runs, but the exit status
    // becomes 1.
    std::string longLine = "echo " + std::string(1100, 'x') + "\necho short\n";
    ChildResult r = runDiagnose(autoArgs({"--attach", "91"}), longLine);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("command line too long"), std::string::npos);
    EXPECT_EQ(r.out, "[echo][short]\n");
}

TEST_F(DiagnoseSession, NoServerMeansAnErrorExit)
{
    // A bound socket that never answers stands for a server that is not there.
    int silent = -1;
    ASSERT_EQ(diag_initSocket(&silent, 0), 0);
    // The silent socket stays open until the child has ended, so its port cannot pass to another
    // program meanwhile.
    ChildResult r = runDiagnose({"--auto", "--port", std::to_string(diag_getLocalPort(silent))}, "ls\nexit\n");
    close(silent);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no answer from the console server"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST_F(DiagnoseSession, BadOptionsAreRefused)
{
    // The cases are a missing value, a port above 65535, an agent id that is not a number and an
    // unknown option. Usage errors exit with 2, failed sessions with 1.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--port"}, {"--port", "70000"}, {"--attach", "x1"}, {"--verbose"}}) {
        ChildResult r = runDiagnose(args, "");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: diagnose"), std::string::npos);
    }
}

TEST(DiagnoseLine, SplitsAtBlanksAndTabs)
{
    // Leading, doubled and trailing separators yield no empty words, and the carriage return of a
    // CRLF line end counts as a separator.
    EXPECT_EQ(diagnose::splitLine("  a\tbb  c \r"), (std::vector<std::string>{"a", "bb", "c"}));
    EXPECT_TRUE(diagnose::splitLine(" \t ").empty());
}

}  // namespace
