// The fabric_echo program as the launcher's tests use it: one serving node,
// one sending node, answers and time-outs read from its output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string run(const std::string &cmd, int &status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(EchoProgram, ServesAnswersAndTimesOut)
{
    char tmpl[] = "/tmp/echoprogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (int n = 0; n < 2; ++n) {
        std::ofstream(dir + "/c" + std::to_string(n)) << "node_id=" << n << "\nnode.0=unix:" << dir
                                                      << "/n0\nnode.1=unix:" << dir << "/n1\n";
    }
    std::string bin = FABRIC_ECHO_BIN;
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        std::string conf = dir + "/c0";
        // Its output tells when it serves: "ready" follows the registration of
        // its modules, while its socket exists a moment before that.
        std::string outPath = dir + "/server.out";
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        execl(bin.c_str(), bin.c_str(), "--config", conf.c_str(), "--server", "--drop-opcode", "99",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    auto serverOut = [&] {
        std::ifstream in(dir + "/server.out");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (int i = 0; i < 1000 && serverOut().find("ready node 0 sid 2") == std::string::npos; ++i) {
        usleep(10000);
    }
    if (serverOut().find("ready node 0 sid 2") == std::string::npos) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        FAIL() << "the server never got ready: " << serverOut();
    }
    int status = 0;
    // The time-out is long enough for an answer on a loaded machine; the
    // dropped opcode waits it out.
    std::string out = run(bin + " --config " + dir + "/c1 --send 0:2:1035:5:100 --send 0:2:1035:99 --count 2" +
                              " --timeout 5",
                          status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(count(out, "ack result 0 opcode 5 from 0:2 len 100"), 2u) << out;
    EXPECT_EQ(count(out, "ack result 1 opcode 99 to 0:2"), 2u) << out;
    EXPECT_EQ(count(out, "ready node 1 sid 100"), 1u) << out;

    out = run(bin + " --config " + dir + "/c1 --send 0:2:1035:900 --text 1:100:1035:8:3 --timeout 5", status);
    // The forward names sid 100 of node 1, which this very sender holds while it runs.
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count(out, "text result 0 len 3"), 1u) << out;

    out = run(bin + " --config " + dir + "/c1 --send 1:2:1035:5 --timeout 1", status);
    EXPECT_EQ(status, 1) << "node 1 has no server sid 2 running: " << out;

    out = run(bin + " --sid 300", status);
    EXPECT_EQ(status, 2);
    kill(server, SIGTERM);
    int ws = 0;
    waitpid(server, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws)) << "ends cleanly on SIGTERM";
    std::filesystem::remove_all(dir);
}

}  // namespace
