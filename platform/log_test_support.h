// Test fixture of the logging service: private root directory, captured lines,
// a fake clock and a fake level device.
#ifndef VORN_PLATFORM_LOG_TEST_SUPPORT_H
#define VORN_PLATFORM_LOG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/log_seam.h"

namespace logtest {

// Lets tests run the logging service against a private directory, a clock they set by hand and a
// level device kept in a map. SetUp resets the shared variables, installs the fakes and makes the
// service forget its initialisation; the service then sends finished lines to capture, and tests
// read them back through lines and linesWith. Captured lines are guarded by a mutex. The other
// variables are plain, so change them between calls into the service and not while another thread
// is logging.
struct Captured {
    int priority;
    std::string line;
};

inline std::mutex g_capMutex;
inline std::vector<Captured> g_captured;
inline long g_sec = 0;
inline long g_nsec = 0;
inline bool g_clockFails = false;
inline bool g_deviceOpens = false;
inline bool g_deviceFails = false;
// A module that is absent here reads as level 0, the same as one without a level.
inline std::map<u32, u8> g_deviceLevels;
// Requests are recorded before the failure check, so failed ones are listed as well.
inline std::vector<unsigned long> g_requests;
inline gid_t g_gid = 0;

inline void capture(int priority, const char *line)
{
    std::lock_guard<std::mutex> hold(g_capMutex);
    g_captured.push_back({priority, line});
}

inline int fakeClock(struct timespec *ts)
{
    if (g_clockFails) {
        // The limiter prints errno, so it is set as the real call would set it; tests expect the
        // 22.
        errno = EINVAL;
        return -1;
    }
    ts->tv_sec = g_sec;
    ts->tv_nsec = g_nsec;
    return 0;
}

// The 1000 merely stands for a successful open; it is no real descriptor and must reach only the
// fake calls.
inline int fakeOpen(const char *) { return g_deviceOpens ? 1000 : -1; }
inline int fakeRequest(int, unsigned long request, DbgLevelIoctl *arg)
{
    g_requests.push_back(request);
    if (g_deviceFails) {
        return -1;
    }
    switch (request) {
    case DBG_IOCTL_GET_LEVEL:
        // Looks before reading, because operator[] would insert the missing module and raise the
        // number that DBG_IOCTL_GET_PID_NUM reports.
        arg->level = g_deviceLevels.count(arg->pid) != 0 ? g_deviceLevels[arg->pid] : 0;
        return 0;
    case DBG_IOCTL_SET_LEVEL:
        g_deviceLevels[arg->pid] = arg->level;
        return 0;
    case DBG_IOCTL_GET_PID_NUM:
        arg->count = static_cast<u32>(g_deviceLevels.size());
        return 0;
    default:
        return 0;
    }
}
inline int fakeClose(int) { return 0; }
inline const vorn::logseam::LevelDevice kFakeDevice = {fakeOpen, fakeRequest, fakeClose};
inline gid_t fakeGid() { return g_gid; }

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, as mkdtemp fills in the name in place.
        char tmpl[] = "/tmp/logtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *d : {"/dev/shm", "/ORX/conf", "/etc/zul/pid", "/startup_disk/conf/conf_local"}) {
            std::filesystem::create_directories(root_ + d);
        }
        g_captured.clear();
        // Not zero, because the limiter takes a window start of zero to mean that no window is
        // open.
        g_sec = 1000;
        g_nsec = 0;
        g_clockFails = false;
        g_deviceOpens = false;
        g_deviceFails = false;
        g_deviceLevels.clear();
        g_requests.clear();
        g_gid = 0;
        vorn::logseam::setRoot(root_.c_str());
        vorn::logseam::setSink(capture);
        vorn::logseam::setClock(fakeClock);
        vorn::logseam::setLevelDevice(&kFakeDevice);
        vorn::logseam::setRealGid(fakeGid);
        vorn::logseam::resetForTest();
    }

    void TearDown() override
    {
        // Comes first, while the fake device is still installed, so that an open descriptor of
        // 1000 goes to fakeClose and not to the real close.
        vorn::logseam::resetForTest();
        vorn::logseam::setRoot(nullptr);
        vorn::logseam::setSink(nullptr);
        vorn::logseam::setClock(nullptr);
        vorn::logseam::setLevelDevice(nullptr);
        vorn::logseam::setRealGid(nullptr);
        std::error_code ec;
        // The error_code form does not throw on a file system error, so a failed clean-up does not
        // fail the test.
        std::filesystem::remove_all(root_, ec);
    }

    std::string path(const std::string &fixed) const { return root_ + fixed; }

    void writeFile(const std::string &fixed, const std::string &text) const
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the service reads it. Existing content is replaced.
        std::ofstream(path(fixed)) << text;
    }

    static std::string readFile(const std::string &p)
    {
        // A missing file gives an empty string, so check the size before indexing.
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::vector<Captured> lines()
    {
        std::lock_guard<std::mutex> hold(g_capMutex);
        // Returns a copy made under the lock, so the caller can go through it while further lines
        // arrive.
        return g_captured;
    }

    static void clearLines()
    {
        std::lock_guard<std::mutex> hold(g_capMutex);
        g_captured.clear();
    }

    // Captured lines that contain piece.
    static std::vector<std::string> linesWith(const std::string &piece)
    {
        std::vector<std::string> out;
        for (const Captured &c : lines()) {
            if (c.line.find(piece) != std::string::npos) {
                out.push_back(c.line);
            }
        }
        return out;
    }

    std::string root_;
};

}  // namespace logtest

#endif
