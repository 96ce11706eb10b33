/*
 * Carries text commands over a Unix stream socket, one connection per command. On the server side,
 * start() binds the socket and launches a thread that accepts one client at a time, hands its line
 * to the handler and writes back what the handler returns. The handler therefore runs on that
 * thread, and its calls don't overlap. The client function sends a line, then collects the reply
 * until the server closes the connection.
 */
#include "tools/vorn_monitor/monitor_control.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vornmonitor {

namespace {

// The newline must arrive within the limit: a line of 4095 characters still leaves room to read
// it, while one of 4096 ends the loop first and is refused. sendMonitorCommand applies the same
// bound before it connects.
constexpr size_t kMaxLine = 4096;

bool fillAddress(const std::string &path, sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return; otherwise SIGPIPE could
        // end the process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to the first newline (or the end); false when nothing usable came.
bool readLine(int fd, std::string *line, int timeoutMs)
{
    line->clear();
    char c;
    while (line->size() < kMaxLine) {
        pollfd p = {fd, POLLIN, 0};
        // The timeout covers the wait for each byte, not for the whole line.
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            return n == 0 ? !line->empty() : true;
        }
        line->push_back(c);
    }
    return false;
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

int ControlServer::start(const std::string &path, Handler handler, std::string *err)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        *err = "control socket path too long or empty";
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *err = path + " exists and is not a socket";
            return -1;
        }
        // bind() fails on a path that exists, even when nobody listens there any more.
        unlink(path.c_str());
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // bind() creates the socket file under the umask, so group and others never get access, not
    // even briefly. The umask belongs to the whole process and is put back at once.
    mode_t old = umask(077);
    int rc = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || listen(fd_, 16) != 0) {
        *err = "bind " + path + ": " + strerror(errno);
        close(fd_);
        fd_ = -1;
        return -1;
    }
    path_ = path;
    handler_ = std::move(handler);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return 0;
}

void ControlServer::run()
{
    while (!stop_.load()) {
        pollfd p = {fd_, POLLIN, 0};
        // The short wait lets the loop see stop_ within about 100 ms when no client comes.
        int r = poll(&p, 1, 100);
        if (r <= 0) {
            continue;
        }
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        std::string line;
        if (readLine(c, &line, 2000)) {
            (void)writeAll(c, handler_(line));
        } else {
            (void)writeAll(c, "error: no command\n");
        }
        close(c);
    }
}

void ControlServer::stop()
{
    stop_ = true;
    // The thread uses fd_, so it must have ended before the descriptor is closed.
    if (thread_.joinable()) {
        thread_.join();
    }
    // After a failed start fd_ is -1, so a file that start() refused to replace is not unlinked
    // here. A second stop() does nothing for the same reason.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }
}

int sendMonitorCommand(const std::string &path, const std::string &line, std::string *reply)
{
    reply->clear();
    sockaddr_un addr;
    if (!fillAddress(path, &addr) || line.find('\n') != std::string::npos || line.size() >= kMaxLine) {
        *reply = "error: bad socket path or command\n";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reply = std::string("error: socket: ") + strerror(errno) + "\n";
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        *reply = "error: no monitor on " + path + ": " + strerror(errno) + "\n";
        close(fd);
        return -1;
    }
    if (!writeAll(fd, line + "\n")) {
        close(fd);
        *reply = "error: send failed\n";
        return -1;
    }
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // Each wait for more data gets 5 seconds; on a timeout, whatever has arrived so far is
        // judged below.
        int r = poll(&p, 1, 5000);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Only the prefix counts, so an empty reply gives 1.
    return reply->rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace vornmonitor
