/*
 * Appends one text line per frame to a file that open() can switch or close while other threads
 * call line(), since both hold the same mutex.
 */
#include "outside/nodefabric/fault_trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>

FaultTrace::~FaultTrace()
{
    if (file_ != nullptr) {
        fclose(file_);
    }
}

int FaultTrace::open(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (path == path_ && (file_ != nullptr || path.empty())) {
        return 0;
    }
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    path_ = path;
    if (path.empty()) {
        return 0;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // The former trace is already closed, so a failure leaves tracing off, and path_ stays
        // empty whenever file_ is null.
        path_.clear();
        return -1;
    }
    file_ = fdopen(fd, "a");
    if (file_ == nullptr) {
        ::close(fd);
        path_.clear();
        return -1;
    }
    // Line buffering hands each record over at its newline, so a crash loses no finished line.
    setvbuf(file_, nullptr, _IOLBF, 0);
    return 0;
}

void FaultTrace::line(u16 from, u16 to, u16 module, u64 opcode, u32 length, const char *action)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ == nullptr) {
        return;
    }
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    fprintf(file_, "%lld.%06ld %u %u %u %" PRIu64 " %u %s\n", static_cast<long long>(tv.tv_sec),
            static_cast<long>(tv.tv_usec), from, to, module, opcode, length, action);
}
