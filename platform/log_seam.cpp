// Seams of the logging service and the process-wide settings behind them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_internal.h"
#include "platform/log_seam.h"

namespace vorn::logsvc {
namespace {

// Puts the output, the clock, the level device and the group id behind pointers that can be
// swapped, with the real system calls as their initial values. The service goes through small
// wrappers that load the pointer on each call, so a replacement takes effect at once, and a setter
// given null brings the real one back. sysLog formats its text and hands it to sinkLine, the same
// exit that finished lines use. The path prefix is a plain string and not atomic, so set it while
// no other thread builds a path.
void syslogSink(int priority, const char *line) { syslog(priority, "%s", line); }

int realOpen(const char *path) { return ::open(path, O_RDWR | O_CLOEXEC); }
int realRequest(int fd, unsigned long request, DbgLevelIoctl *arg) { return ::ioctl(fd, request, arg); }
int realClose(int fd) { return ::close(fd); }
// The monotonic clock does not jump when the wall clock is set, so the limiter's time differences
// stay meaningful.
int realClock(struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
gid_t realGetGid() { return getgid(); }

const logseam::LevelDevice kRealDevice = {realOpen, realRequest, realClose};

std::atomic<logseam::SinkFn> s_sink{syslogSink};
std::atomic<logseam::ClockFn> s_clock{realClock};
// Holds the address and not a copy, so a table given to setLevelDevice must outlive its use.
std::atomic<const logseam::LevelDevice *> s_device{&kRealDevice};
std::atomic<logseam::GidFn> s_gid{realGetGid};
std::string s_root;

}  // namespace

void sinkLine(int priority, const char *line) { s_sink.load()(priority, line); }

void sysLog(int priority, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(text, sizeof(text), sizeof(text) - 1, format, ap);
    va_end(ap);
    // A line that cannot be formatted is dropped whole, without a report.
    if (n < 0) {
        return;
    }
    sinkLine(priority, text);
}

int readClock(struct timespec *ts) { return s_clock.load()(ts); }
std::string fixedPath(const char *path) { return s_root + path; }
gid_t realGid() { return s_gid.load()(); }
// Open, request and close each load the table anew. Change the device only while none is open, or
// the descriptor would go to the wrong close.
int deviceOpen(const char *path) { return s_device.load()->open(path); }
int deviceRequest(int fd, unsigned long request, DbgLevelIoctl *arg)
{
    return s_device.load()->request(fd, request, arg);
}
int deviceClose(int fd) { return s_device.load()->close(fd); }

}  // namespace vorn::logsvc

namespace vorn::logseam {

void setSink(SinkFn fn) { logsvc::s_sink = fn != nullptr ? fn : logsvc::syslogSink; }
void setClock(ClockFn fn) { logsvc::s_clock = fn != nullptr ? fn : logsvc::realClock; }
void setLevelDevice(const LevelDevice *device)
{
    logsvc::s_device = device != nullptr ? device : &logsvc::kRealDevice;
}
// Null must be turned into an empty string, because a std::string cannot be assigned from a null
// pointer.
void setRoot(const char *dir) { logsvc::s_root = dir != nullptr ? dir : ""; }
void setRealGid(GidFn fn) { logsvc::s_gid = fn != nullptr ? fn : logsvc::realGetGid; }

}  // namespace vorn::logseam
