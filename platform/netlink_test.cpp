// The file-system event listener over a datagram socket the test writes into.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_seam.h"
#include "platform/netlink.h"
#include "platform/netlink_seam.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::vector<std::string> g_events;
std::vector<std::string> g_lines;
std::vector<std::string> g_commands;
int g_listenSocket = -1;
// Starts at -99 so that a later 0 can only come from a release made inside the callback.
int g_releaseResult = -99;

void onEvent(const void *event)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    // Copies all 56 bytes by explicit length, zeros included, because the listener reuses its
    // buffer for the next message.
    g_events.emplace_back(static_cast<const char *>(event), ZULT_NETLINK_FS_EVENT_SIZE);
}

void releaseFromCallback(const void *)
{
    g_releaseResult = ZULT_Netlink_ext3_release(g_listenSocket);
}

void capture(int priority, const char *line)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_lines.push_back(std::to_string(priority) + ":" + line);
}

// The socket is one end of a socketpair and already connected, so the bind step only has to report
// success.
int bindOk(int, int) { return 0; }
int bindFails(int, int)
{
    errno = EADDRINUSE;
    return -1;
}

// A netlink message: 16-byte header, then the event (kind first, then the device name).
std::string message(u32 kind, const std::string &device)
{
    std::string msg(ZULT_NETLINK_FS_MSG_SIZE, '\0');
    u32 len = ZULT_NETLINK_FS_MSG_SIZE;
    std::memcpy(msg.data(), &len, sizeof(len));
    std::memcpy(msg.data() + ZULT_NETLINK_HDR_SIZE, &kind, sizeof(kind));
    // The name starts at 16 + 4 = 20, leaving 52 bytes; it must be at most 51 long for the zero
    // fill to end it.
    std::memcpy(msg.data() + ZULT_NETLINK_HDR_SIZE + 4, device.data(), device.size());
    return msg;
}

// Feeds the listener through a connected pair: it reads sv_[0] while the test writes sv_[1].
// Datagram sockets keep message boundaries, so one write arrives as one message. The fakes are
// global, hence the reset after each test.
class NetlinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.clear();
        g_lines.clear();
        g_commands.clear();
        vorn::netlinkseam::setBinder(bindOk);
        vorn::logseam::setSink(capture);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv_), 0);
    }
    void TearDown() override
    {
        vorn::netlinkseam::setBinder(nullptr);
        vorn::netlinkseam::setSocketFactory(nullptr);
        vorn::netlinkseam::setExecutor(nullptr);
        vorn::netlinkseam::setLocalSourceFactory(nullptr);
        vorn::logseam::setSink(nullptr);
        // Only the test's end is closed here; release closes sv_[0] in the tests that listen on
        // it, and a second close could hit a reused descriptor.
        if (sv_[1] >= 0) {
            close(sv_[1]);
        }
    }

    void send(const std::string &msg) { ASSERT_EQ(write(sv_[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size())); }

    static size_t eventCount()
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        return g_events.size();
    }

    static bool waitForEvents(size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (eventCount() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return eventCount() >= n;
    }

    int sv_[2] = {-1, -1};
};

TEST_F(NetlinkTest, PassesOnlyFileSystemEventsAndStopsOnRelease)
{
    int sock = sv_[0];
    // No wait for isListening is needed here: the pair exists already and queues what is sent
    // before the listener reads.
    auto listener = std::async(std::launch::async, [sock] { return ZULT_Netlink_ext3_listen(sock, 77, onEvent); });
    send(message(0x12345678, "ignored"));
    send(message(ZULT_NETLINK_FS_EVENT_KIND, "sdb1"));
    send(message(ZULT_NETLINK_FS_EVENT_KIND, "md3"));
    ASSERT_TRUE(waitForEvents(2));
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        ASSERT_EQ(g_events.size(), 2u);
        u32 kind;
        std::memcpy(&kind, g_events[0].data(), 4);
        EXPECT_EQ(kind, ZULT_NETLINK_FS_EVENT_KIND);
        EXPECT_STREQ(g_events[0].data() + 4, "sdb1");
        // The buffer is reused: nothing of the longer first name is left behind.
        EXPECT_STREQ(g_events[1].data() + 4, "md3");
    }
    // Stopping from this thread: the listener returns 0 and the socket is closed after it.
    EXPECT_EQ(ZULT_Netlink_ext3_release(sock), 0);
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0);
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
}

TEST_F(NetlinkTest, ReleaseBeforeAnyTrafficStopsTheListener)
{
    int sock = sv_[0];
    // The promise says only that the thread runs, not that listen is waiting yet; the poll on
    // isListening closes that gap. A release made earlier would find no listener and just close
    // the socket.
    std::promise<void> started;
    auto listener = std::async(std::launch::async, [sock, &started] {
        started.set_value();
        return ZULT_Netlink_ext3_listen(sock, 1, onEvent);
    });
    started.get_future().wait();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!vorn::netlinkseam::isListening(sock) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(vorn::netlinkseam::isListening(sock));
    EXPECT_EQ(ZULT_Netlink_ext3_release(sock), 0);
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0);
    EXPECT_EQ(eventCount(), 0u);
}

TEST_F(NetlinkTest, ReleaseFromTheCallbackStopsAfterItReturns)
{
    g_listenSocket = sv_[0];
    g_releaseResult = -99;
    int sock = sv_[0];
    auto listener =
        std::async(std::launch::async, [sock] { return ZULT_Netlink_ext3_listen(sock, 3, releaseFromCallback); });
    // release normally waits for the listener to return, but here it runs on the listener's own
    // thread, where such a wait would never end. So release has to return to the callback first,
    // and the listener ends afterwards with 0.
    send(message(ZULT_NETLINK_FS_EVENT_KIND, "sdc"));
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get(), 0);
    EXPECT_EQ(g_releaseResult, 0);
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
}

TEST_F(NetlinkTest, ArgumentAndBindErrors)
{
    EXPECT_EQ(ZULT_Netlink_ext3_listen(-1, 5, onEvent), -2);
    EXPECT_EQ(ZULT_Netlink_ext3_listen(sv_[0], 0, onEvent), -7);
    EXPECT_EQ(ZULT_Netlink_ext3_listen(sv_[0], 5, nullptr), -3);
    vorn::netlinkseam::setBinder(bindFails);
    EXPECT_EQ(ZULT_Netlink_ext3_listen(sv_[0], 5, onEvent), -4);
    // One line in all: the three argument errors above log nothing, only the failed bind does.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], std::to_string(LOG_ERR) + ":[ZULT_Netlink_ext3_listen]Bind socket failed, errno: " +
                              std::to_string(EADDRINUSE) + ".\n");
    EXPECT_EQ(ZULT_Netlink_ext3_release(sv_[0]), 0);  // not listening: plain close
    EXPECT_EQ(ZULT_Netlink_ext3_release(-9), -9);
}

TEST_F(NetlinkTest, ReceiveFailureIsReported)
{
    int st[2];
    // A stream pair, because closing its other end gives the reader an end of file, which listen
    // is expected to report as -6.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, st), 0);
    int sock = st[0];
    auto listener = std::async(std::launch::async, [sock] { return ZULT_Netlink_ext3_listen(sock, 5, onEvent); });
    close(st[1]);
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get(), -6);
    // The failed listener left the socket open, so closing it is still the caller's task.
    EXPECT_EQ(ZULT_Netlink_ext3_release(sock), 0);
}

int g_socketCalls = 0;
// Counted from 1: with 2 the first try fails and the retry succeeds, with 3 both tries of one
// create fail.
int g_socketSucceedsOnCall = 0;
int fakeSocket()
{
    ++g_socketCalls;
    if (g_socketCalls == g_socketSucceedsOnCall) {
        // A real descriptor of its own, so release can close it without closing stderr.
        return dup(STDERR_FILENO);
    }
    errno = EPROTONOSUPPORT;
    return -1;
}
int noLocalSource()
{
    // Differs from fakeSocket's EPROTONOSUPPORT, so the log lines show which step each errno came
    // from.
    errno = EMFILE;
    return -1;
}
int fakeExec(const char *command)
{
    g_commands.emplace_back(command);
    // The size already includes this command, so the first one returns 256, exit code 1, and later
    // ones 0. Clearing g_commands makes the next command fail again.
    return g_commands.size() == 1 ? 256 : 0;
}

TEST_F(NetlinkTest, CreateLoadsModulesAndRetriesOnce)
{
    vorn::netlinkseam::setSocketFactory(fakeSocket);
    vorn::netlinkseam::setExecutor(fakeExec);
    g_socketCalls = 0;
    g_socketSucceedsOnCall = 2;
    int fd = ZULT_Netlink_ext3_create();
    EXPECT_GE(fd, 0);
    // ext4 is still loaded after ext3 failed, and only the failure is logged.
    EXPECT_EQ(g_commands, (std::vector<std::string>{"modprobe ext3", "modprobe ext4"}));
    EXPECT_EQ(g_lines, std::vector<std::string>{std::to_string(LOG_ERR) +
                                                ":[ZULT_Netlink_ext3_create]Modprobe ext3.ko failed: 256.\n"});
    EXPECT_EQ(ZULT_Netlink_ext3_release(fd), 0);

    g_commands.clear();
    g_lines.clear();
    g_socketCalls = 0;
    g_socketSucceedsOnCall = 3;  // never within one create
    vorn::netlinkseam::setLocalSourceFactory(noLocalSource);
    EXPECT_EQ(ZULT_Netlink_ext3_create(), -1);
    EXPECT_EQ(g_socketCalls, 2);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_NE(g_lines[1].find("[ZULT_Netlink_ext3_create]Create socket failed: -1, errno: " +
                              std::to_string(EPROTONOSUPPORT) + ".\n"),
              std::string::npos);
    EXPECT_EQ(g_lines[2], std::to_string(LOG_ERR) +
                              ":[ZULT_Netlink_ext3_create]Create local event source failed, errno: " +
                              std::to_string(EMFILE) + ".\n");
}

TEST_F(NetlinkTest, CreateFirstTryNeedsNoModules)
{
    vorn::netlinkseam::setSocketFactory(fakeSocket);
    vorn::netlinkseam::setExecutor(fakeExec);
    g_socketCalls = 0;
    g_socketSucceedsOnCall = 1;
    int fd = ZULT_Netlink_ext3_create();
    EXPECT_GE(fd, 0);
    // The first try succeeded, so no command may have run.
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(ZULT_Netlink_ext3_release(fd), 0);
}

}  // namespace
