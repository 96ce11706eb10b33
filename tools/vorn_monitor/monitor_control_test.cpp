/*
 * Exercises the command socket end to end, with a real server thread and client calls in one
 * process. Each test gets its own temporary directory, and a recording handler shows which lines
 * reached the server. The tests cover the replies and return codes, the socket file's permissions
 * and removal, and what start() does when the path is already taken.
 */
#include "tools/vorn_monitor/monitor_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace vornmonitor {
namespace {

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vmonctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/monitor.sock";
    }
    void TearDown() override
    {
        // Joins the server thread while mu_ and lines_, which the handler uses, still exist: they
        // are declared after server_ and so are destroyed before it.
        server_.stop();
        std::filesystem::remove_all(dir_);
    }
    // The handler records each line and answers as the monitor core does.
    ControlServer::Handler recorder()
    {
        return [this](const std::string &line) {
            // The handler runs on the server's thread while lines() is called from the test's.
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
            return line == "status" ? std::string("ok\ncluster epoch=1\n") : std::string("error: unknown command\n");
        };
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

    std::string dir_;
    std::string path_;
    ControlServer server_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(ControlTest, OneCommandLineInTheWholeReplyOut)
{
    std::string err;
    ASSERT_EQ(server_.start(path_, recorder(), &err), 0) << err;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 077 picks out the group and other bits.
    EXPECT_EQ(st.st_mode & 077, 0u) << "only its owner may command the monitor";

    std::string reply;
    EXPECT_EQ(sendMonitorCommand(path_, "status", &reply), 0);
    EXPECT_EQ(reply, "ok\ncluster epoch=1\n");
    EXPECT_EQ(sendMonitorCommand(path_, "reboot now", &reply), 1) << "an error answer";
    EXPECT_EQ(reply, "error: unknown command\n");
    // The handler records a line before its reply is sent, so both are in the list once the calls
    // have returned.
    EXPECT_EQ(lines(), (std::vector<std::string>{"status", "reboot now"}));

    // A line break would smuggle a second command into the one line.
    EXPECT_EQ(sendMonitorCommand(path_, "status\nstop all", &reply), -1);
    // 5000 characters exceed the 4096 limit, so the client refuses without connecting.
    EXPECT_EQ(sendMonitorCommand(path_, std::string(5000, 'x'), &reply), -1);
    EXPECT_EQ(lines().size(), 2u) << "refused before the monitor is asked";

    server_.stop();
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket file goes with the server";
    EXPECT_EQ(sendMonitorCommand(path_, "status", &reply), -1);
    EXPECT_EQ(reply.rfind("error: no monitor on", 0), 0u) << reply;
}

TEST_F(ControlTest, AFileThatIsNoSocketIsNeverReplaced)
{
    {
        std::ofstream f(path_);
        f << "keep me\n";
    }
    std::string err;
    // The refusal comes before any socket or thread is made, so stop() in TearDown has nothing to
    // undo.
    EXPECT_EQ(server_.start(path_, recorder(), &err), -1);
    EXPECT_NE(err.find("is not a socket"), std::string::npos) << err;
    std::ifstream f(path_);
    std::string content;
    std::getline(f, content);
    EXPECT_EQ(content, "keep me");

    // A socket left behind by an earlier monitor is replaced.
    std::filesystem::remove(path_);
    ControlServer earlier;
    ASSERT_EQ(earlier.start(path_, recorder(), &err), 0) << err;
    // The earlier server is still running when its socket file is replaced; new connections to the
    // path reach the next one.
    ControlServer next;
    EXPECT_EQ(next.start(path_, recorder(), &err), 0) << err;
    std::string reply;
    EXPECT_EQ(sendMonitorCommand(path_, "status", &reply), 0) << reply;
    next.stop();
    earlier.stop();
}

}  // namespace
}  // namespace vornmonitor
