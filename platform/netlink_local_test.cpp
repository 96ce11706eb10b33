// The local source of file-system events: where the kernel socket cannot be
// made, create hands out a Unix datagram socket that listen binds by path, and
// messages sent there reach the listener's callback like the kernel's would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_seam.h"
#include "platform/netlink.h"
#include "platform/netlink_local.h"
#include "platform/netlink_seam.h"
#include "platform/test_tmpdir.h"

namespace {

using namespace std::chrono_literals;
using vorn::netlinklocal::bindSource;
using vorn::netlinklocal::faultMessage;
using vorn::netlinklocal::openSource;
using vorn::netlinklocal::sendToSource;
using vorn::netlinklocal::sourcePath;

// onEvent runs on the listener thread while the test thread polls deviceCount, so the vectors are
// appended to under this lock.
std::mutex g_mutex;
std::vector<std::string> g_devices;
std::vector<std::string> g_lines;

void onEvent(const void *event)
{
    u32 kind;
    std::memcpy(&kind, event, sizeof(kind));
    std::lock_guard<std::mutex> hold(g_mutex);
    // Reads up to the first zero byte, which the 51-byte limit on names keeps inside the event.
    g_devices.emplace_back(static_cast<const char *>(event) + sizeof(kind));
    EXPECT_EQ(kind, ZULT_NETLINK_FS_EVENT_KIND);
}

void capture(int priority, const char *line)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_lines.push_back(std::to_string(priority) + ":" + line);
}

int noKernelSocket()
{
    errno = EPROTONOSUPPORT;
    return -1;
}
// 256 is the wait status of a command that exited with code 1, so the module loads count as
// failed.
int noModules(const char *) { return 256; }

size_t deviceCount()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_devices.size();
}

// Polls every 2 ms for up to 20 s. The last call to cond counts a condition that came true during
// the final sleep.
bool waitFor(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

mode_t modeOf(const std::string &path)
{
    struct stat st {};
    // A missing path gives 0, which matches neither 0700 nor 0600, so one comparison checks both
    // existence and mode.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test runs with a kernel socket that cannot be made and module loads that fail, which drives
// create on to the local source inside a temporary directory. TearDown puts the real functions
// back so that no later test inherits the fakes.
class NetlinkLocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty path sourceDir() would point to /etc_zul at the root; the fatal check
        // skips the test body.
        ASSERT_FALSE(dir_.path().empty());
        g_devices.clear();
        g_lines.clear();
        vorn::logseam::setSink(capture);
        vorn::netlinkseam::setSocketFactory(noKernelSocket);
        vorn::netlinkseam::setExecutor(noModules);
        vorn::netlinkseam::setLocalSourceDir(sourceDir().c_str());
    }
    void TearDown() override
    {
        vorn::netlinkseam::setSocketFactory(nullptr);
        vorn::netlinkseam::setExecutor(nullptr);
        vorn::netlinkseam::setLocalSourceDir(nullptr);
        vorn::logseam::setSink(nullptr);
    }
    std::string sourceDir() const { return dir_.path() + "/etc_zul/netlink"; }

    zult_test::TempDir dir_;
};

TEST_F(NetlinkLocalTest, EventsSentToTheLocalSourceReachTheListener)
{
    int sock = ZULT_Netlink_ext3_create();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(g_lines.back(), std::to_string(LOG_INFO) +
                                  ":[ZULT_Netlink_ext3_create]File-system events come from the local source in " +
                                  sourceDir() + ".\n");
    // listen blocks until release, so it needs a thread of its own. Sending must wait for
    // isListening, since the socket file appears only with the bind.
    auto listener = std::async(std::launch::async, [sock] { return ZULT_Netlink_ext3_listen(sock, 603, onEvent); });
    ASSERT_TRUE(waitFor([sock] { return vorn::netlinkseam::isListening(sock); }));
    const std::string path = sourcePath(sourceDir(), 603);
    EXPECT_EQ(modeOf(sourceDir()), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);

    std::string otherKind = faultMessage("sdz");
    otherKind[ZULT_NETLINK_HDR_SIZE] ^= 0x01;
    ASSERT_EQ(sendToSource(path, faultMessage("md200")), 0);
    ASSERT_EQ(sendToSource(path, otherKind), 0);                        // not a file-system event
    ASSERT_EQ(sendToSource(path, std::string(8, '\x14')), 0);          // too short for a kind
    ASSERT_EQ(sendToSource(path, faultMessage(std::string(51, 'n'))), 0);
    ASSERT_EQ(sendToSource(path, faultMessage("nvram_adapter")), 0);
    // Five messages go out and three qualify; the exact comparison below shows that the other two
    // were dropped and that order was kept.
    ASSERT_TRUE(waitFor([] { return deviceCount() >= 3; }));

    EXPECT_EQ(ZULT_Netlink_ext3_release(sock), 0);
    ASSERT_EQ(listener.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0);
    std::lock_guard<std::mutex> hold(g_mutex);
    EXPECT_EQ(g_devices, (std::vector<std::string>{"md200", std::string(51, 'n'), "nvram_adapter"}));
}

TEST_F(NetlinkLocalTest, SecondListenerOnThePortIsRefusedAndAStaleSocketIsReplaced)
{
    int first = ZULT_Netlink_ext3_create();
    ASSERT_GE(first, 0);
    auto listener = std::async(std::launch::async, [first] { return ZULT_Netlink_ext3_listen(first, 7, onEvent); });
    ASSERT_TRUE(waitFor([first] { return vorn::netlinkseam::isListening(first); }));

    int second = ZULT_Netlink_ext3_create();
    ASSERT_GE(second, 0);
    // clearStale's probe connects to the first listener and gives EADDRINUSE, which listen reports
    // as -4. The refused socket stays open and unbound, so it can try again below.
    EXPECT_EQ(ZULT_Netlink_ext3_listen(second, 7, onEvent), -4);
    EXPECT_EQ(g_lines.back(), std::to_string(LOG_ERR) + ":[ZULT_Netlink_ext3_listen]Bind socket failed, errno: " +
                                  std::to_string(EADDRINUSE) + ".\n");

    // The first listener ends; its socket file stays behind and is taken over.
    EXPECT_EQ(ZULT_Netlink_ext3_release(first), 0);
    ASSERT_EQ(listener.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0);
    // With the first socket closed the probe fails to connect, the leftover file is unlinked and
    // the same path is bound anew.
    auto again = std::async(std::launch::async, [second] { return ZULT_Netlink_ext3_listen(second, 7, onEvent); });
    ASSERT_TRUE(waitFor([second] { return vorn::netlinkseam::isListening(second); }));
    ASSERT_EQ(sendToSource(sourcePath(sourceDir(), 7), faultMessage("md200")), 0);
    EXPECT_TRUE(waitFor([] { return deviceCount() == 1; }));
    EXPECT_EQ(ZULT_Netlink_ext3_release(second), 0);
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(again.get(), 0);
}

TEST_F(NetlinkLocalTest, BindCases)
{
    const std::string dir = sourceDir();
    ASSERT_EQ(::mkdir((dir_.path() + "/etc_zul").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The 120-letter part alone exceeds the 108 bytes of sun_path on Linux, so the length check
    // refuses it before any directory is made.
    std::string longDir = dir_.path() + "/" + std::string(120, 'd');
    dir_.write("etc_zul/netlink/fs_event_9.sock", "not a socket");

    struct Case {
        const char *what;
        std::string dir;
        int port;
        int err;  // 0: the bind succeeds
    } cases[] = {
        {"a regular file at the path", dir, 9, EEXIST},
        {"a path longer than a socket address", longDir, 1, ENAMETOOLONG},
        {"a fresh path", dir, 10, 0},
    };
    for (const Case &c : cases) {
        int fd = openSource();
        ASSERT_GE(fd, 0);
        errno = 0;
        int rc = bindSource(fd, c.dir, c.port);
        EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.what;
        // On success errno is ignored, because a good bind can leave it set by a mkdir that met an
        // existing directory or an lstat that found no file.
        EXPECT_EQ(c.err == 0 ? 0 : errno, c.err) << c.what;
        if (rc == 0) {
            EXPECT_EQ(bindSource(fd, c.dir, c.port), 0) << c.what << ": binding again where it is bound";
            // The socket bound for port 10 does not match the path for port 11, so boundAt lets it
            // through to bind, which refuses a socket that already has a name.
            EXPECT_EQ(bindSource(fd, c.dir, c.port + 1), -1) << c.what << ": moving a bound socket";
        }
        ::close(fd);
    }
}

TEST(NetlinkLocalMessage, LayoutAndLimits)
{
    std::string msg = faultMessage("md200");
    ASSERT_EQ(msg.size(), static_cast<size_t>(ZULT_NETLINK_FS_MSG_SIZE));
    u32 len = 0;
    u32 kind = 0;
    std::memcpy(&len, msg.data(), sizeof(len));
    std::memcpy(&kind, msg.data() + ZULT_NETLINK_HDR_SIZE, sizeof(kind));
    EXPECT_EQ(len, static_cast<u32>(ZULT_NETLINK_FS_MSG_SIZE));
    EXPECT_EQ(kind, ZULT_NETLINK_FS_EVENT_KIND);
    EXPECT_EQ(std::string(msg.data() + ZULT_NETLINK_HDR_SIZE + 4), "md200");
    EXPECT_EQ(msg.back(), '\0');
    // 51 bytes fill 20 to 70 and leave byte 71 as the zero; a 52nd would overwrite it.
    EXPECT_EQ(faultMessage(std::string(51, 'x')).back(), '\0');
    EXPECT_TRUE(faultMessage(std::string(52, 'x')).empty());
    EXPECT_TRUE(faultMessage("").empty());
    // The sender makes no directories, and the errno checked next has survived the close of its
    // socket.
    EXPECT_EQ(sendToSource("/nonexistent-dir/fs_event_1.sock", msg), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
