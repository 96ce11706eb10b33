// A node's mount namespace held while the node is tracked: killing its
// members reaches the node's processes and never a process that entered a
// namespace made after the node ended.
#include "tools/vorn_cluster/node_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vorncluster {
namespace {

// A child in a mount namespace of its own, waiting to be killed; -1 when it
// could not get there.
pid_t startInOwnNamespace()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            _exit(1);
        }
        char c = 'x';
        (void)!write(p[1], &c, 1);
        for (;;) {
            pause();
        }
    }
    close(p[1]);
    char c = 0;
    bool ready = pid > 0 && read(p[0], &c, 1) == 1;
    close(p[0]);
    if (!ready && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The signal that ended pid, once it has ended.
int endingSignal(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
        return -1;
    }
    return WTERMSIG(status);
}

std::string mntName(pid_t pid)
{
    char buf[256];
    std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A node in a namespace of its own, its namespace held.
class HeldNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mount namespaces need root";
        }
        node_ = startInOwnNamespace();
        ASSERT_GT(node_, 0);
        ASSERT_TRUE(ns_.hold(node_));
    }
    // A node a failed test left running goes with it.
    void TearDown() override
    {
        if (node_ > 0) {
            kill(node_, SIGKILL);
            waitpid(node_, nullptr, 0);
        }
    }
    // The signal that ended the node, once it has ended.
    int nodeEnding()
    {
        int sig = endingSignal(node_);
        node_ = -1;
        return sig;
    }

    pid_t node_ = -1;
    NodeNamespace ns_;
};

TEST_F(HeldNode, KillsTheMembersOfTheHeldNamespace)
{
    EXPECT_EQ(ns_.name(), mntName(node_));
    EXPECT_NE(ns_.name(), mntName(getpid()));
    ns_.killMembers();
    EXPECT_EQ(nodeEnding(), SIGKILL);
}

// The kernel hands a freed namespace number to the next namespace made. The
// node's namespace stays held after the node ended, so a process that enters
// a new namespace then bears another name and survives the node's clean-up
// (it ends by the SIGTERM sent after it, not by SIGKILL).
TEST_F(HeldNode, AProcessInANamespaceMadeAfterTheNodeEndedIsSpared)
{
    kill(node_, SIGKILL);
    ASSERT_EQ(nodeEnding(), SIGKILL);

    pid_t other = startInOwnNamespace();
    ASSERT_GT(other, 0);
    EXPECT_NE(mntName(other), ns_.name()) << "the ended node's namespace was not held";
    ns_.killMembers();
    ns_.release();
    kill(other, SIGTERM);
    EXPECT_EQ(endingSignal(other), SIGTERM) << "the clean-up of an ended node killed an unrelated process";
}

TEST(NodeNamespace, HoldsNothingForAProcessThatEnded)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    NodeNamespace ns;
    EXPECT_FALSE(ns.hold(pid));
    EXPECT_FALSE(ns.held());
    ns.killMembers();  // nothing to kill, and no crash
}

} // namespace
} // namespace vorncluster
