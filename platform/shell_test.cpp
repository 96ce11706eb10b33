/*
 * Tests the command runner, the text checks and the device call through their public functions.
 * The command tests start real shells and judge them by marker files or by the raw wait status.
 * The device tests swap in a recording object through setDeviceForTest, except for one that uses
 * the real path and is skipped where that exists.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/device_seam.h"
#include "platform/syslog_line.h"
#include "platform/test_tmpdir.h"

using zult_test::TempDir;

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

// Each command would touch a marker file if a child ran it, so a refused command
// is proven to have started no child.
TEST(ZultSystem, RefusalTable)
{
    struct Case {
        const char *name;
        std::string (*command)(const std::string &marker);
        // For commands that run, the test also expects the marker file to exist afterwards.
        bool runs; // false: refused before any child starts
    };
    const Case cases[] = {
        {"semicolon mid-line", [](const std::string &m) { return "touch " + m + "; true"; }, false},
        {"semicolon right before the last character", [](const std::string &m) { return "touch " + m + ";:"; }, false},
        {"trailing semicolon", [](const std::string &m) { return "touch " + m + ";"; }, true},
        {"double bar", [](const std::string &m) { return "false || touch " + m; }, false},
        {"double bar at the end", [](const std::string &m) { return "touch " + m + " ||"; }, false},
        {"single bar", [](const std::string &m) { return "echo x | touch " + m; }, true},
        {"bar in a quoted word", [](const std::string &m) { return "echo 'a|b' | touch " + m; }, true},
        {"plain", [](const std::string &m) { return "touch " + m; }, true},
        {"double ampersand is not refused", [](const std::string &m) { return "true && touch " + m; }, true},
    };
    TempDir dir;
    int i = 0;
    for (const auto &c : cases) {
        // Each case has its own marker, so a file left by an earlier case cannot make a later one
        // pass.
        std::string marker = dir.file("m" + std::to_string(i++));
        std::string command = c.command(marker);
        s32 status = ZULT_system(command.c_str());
        if (c.runs) {
            // Only -1 is ruled out, as the exit status itself does not matter here.
            EXPECT_NE(status, -1) << c.name;
            EXPECT_TRUE(exists(marker)) << c.name;
        } else {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_FALSE(exists(marker)) << c.name;
        }
    }
}

// The refusal loop leaves out the last character, so for a text of length 1 it examines nothing.
TEST(ZultSystem, SingleCharacterNeverRefused)
{
    // The lone character reaches the shell, which rejects it as a syntax error.
    s32 status = ZULT_system(";");
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

TEST(ZultExecute, ReturnsRawWaitStatus)
{
    // The exit code sits in the second byte of a wait status: 1 << 8 is 256. Death by a signal is
    // encoded differently and is read with the W macros.
    EXPECT_EQ(ZULT_Execute("exit 1"), 256);
    EXPECT_EQ(ZULT_Execute("exit 0"), 0);
    EXPECT_EQ(ZULT_Execute("exit 3"), 3 << 8);
    s32 status = ZULT_Execute("kill -9 $$");
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), 9);
    EXPECT_EQ(ZULT_Execute(nullptr), -1);
    EXPECT_EQ(ZULT_system(nullptr), -1);
}

TEST(ZultExecute, ChildInheritsNoDescriptorOfOurs)
{
    // A close-on-exec pipe end must not be open in the shell.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(p[1]);
    // The test command exits non-zero if the descriptor's entry is absent from the child's /proc
    // directory.
    EXPECT_NE(ZULT_Execute(cmd.c_str()), 0);
    close(p[0]);
    close(p[1]);
}

TEST(ZultExecute, ChildStartsWithNoSignalBlocked)
{
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked signal stays blocked across fork and exec, so the runner has to clear the mask for
    // the child. If it did not, the shell would survive the kill and exit with 3.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    // The shell kills itself with SIGTERM: it dies only if the signal is not blocked.
    s32 status = ZULT_Execute("kill -TERM $$ && exit 3");
    // Restored before the assertion, because a failing ASSERT leaves the function at once and the
    // mask would stay changed for later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ZulusrHasIllegalArgs, Table)
{
    const std::string bad = "!\"$&'()*;<>?[\\]`{|}~\n";
    for (char c : bad) {
        // The character is put in the middle of a word, so the check has to search beyond the
        // first position.
        std::string text = std::string("Europe/Ber") + c + "lin";
        EXPECT_EQ(__zulusr_has_illegal_args(text.c_str()), 1) << static_cast<int>(c);
    }
    // These hold punctuation that is allowed, including space, plus, minus, hash and at sign; the
    // empty string passes too.
    const char *good[] = {"Europe/Berlin", "America/Port-au-Prince", "Etc/GMT+5", "UTC", "a b,c.d:e%f^g=h#@", ""};
    for (const char *g : good) {
        EXPECT_EQ(__zulusr_has_illegal_args(g), 0) << g;
    }
    EXPECT_EQ(__zulusr_has_illegal_args(nullptr), 0);
}

TEST(ZulusrHasIllegalIps, Table)
{
    struct Case {
        const char *text;
        s32 result;
    };
    // The rejected texts include near misses such as a trailing space, a hyphen and an underscore.
    const Case cases[] = {
        {"192.168.0.1", 0}, {"fe80::1", 0}, {"10.0.0.0/8", 0}, {"host.Example", 0}, {"", 0},
        {"1.2.3.4;", 1},    {"1.2.3.4 ", 1}, {"a-b", 1},        {"$(x)", 1},        {"1_2", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(__zulusr_has_illegal_ips("ignored", c.text), c.result) << c.text;
    }
    EXPECT_EQ(__zulusr_has_illegal_ips(nullptr, nullptr), 0);
}

namespace {

// Stands in for the kernel device and notes what it was given. Either call can be made to fail
// with errno set, as a real one would.
class RecordingDevice : public zult::Device {
public:
    int open(const char *path) override
    {
        openedPath = path;
        if (failOpen) {
            errno = ENOENT;
            return -1;
        }
        // An arbitrary handle that differs from the -1 defaults, so the test can tell that this
        // very value reached ioctl and close.
        return 7;
    }
    int ioctl(int handle, unsigned long request, void *argument) override
    {
        seenHandle = handle;
        seenRequest = request;
        seenArgument = argument;
        if (failIoctl) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    void close(int handle) override { closedHandle = handle; }

    bool failOpen = false;
    bool failIoctl = false;
    std::string openedPath;
    int seenHandle = -1;
    unsigned long seenRequest = 0;
    void *seenArgument = nullptr;
    int closedHandle = -1;
};

// Installs the device for one scope and resets it to null even when an ASSERT ends the test early.
// Declared after the device, it is destroyed first, so the installed pointer does not outlive its
// object.
class DeviceGuard {
public:
    explicit DeviceGuard(zult::Device *d) { zult::setDeviceForTest(d); }
    ~DeviceGuard() { zult::setDeviceForTest(nullptr); }
};

} // namespace

TEST(ZultSysCall, PassesRequestAndArgumentUnchanged)
{
    RecordingDevice dev;
    DeviceGuard guard(&dev);
    int payload = 5;
    EXPECT_EQ(ZULT_SysCall(1234, &payload), 0);
    EXPECT_EQ(dev.openedPath, "/proc/zul/syscall");
    EXPECT_EQ(dev.seenHandle, 7);
    EXPECT_EQ(dev.seenRequest, 1234u);
    EXPECT_EQ(dev.seenArgument, &payload);
    EXPECT_EQ(dev.closedHandle, 7);

    dev.failIoctl = true;
    // Reset so that the 7 seen below proves the handle was closed after the failed ioctl too.
    dev.closedHandle = -1;
    EXPECT_EQ(ZULT_SysCall(1, nullptr), -1);
    EXPECT_EQ(dev.closedHandle, 7);

    // Open fails first now, so the ioctl failure still set above plays no part.
    dev.failOpen = true;
    EXPECT_EQ(ZULT_SysCall(1, nullptr), -1);
}

TEST(ZultSysCall, MissingRealDeviceFails)
{
    // Skipping keeps the test from issuing a request to a real device.
    if (access("/proc/zul/syscall", F_OK) == 0) {
        GTEST_SKIP() << "the real device exists on this machine";
    }
    EXPECT_EQ(ZULT_SysCall(1, nullptr), -1);
}
