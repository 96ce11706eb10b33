/*
 * Turns datagrams sent to a Unix socket into lines of a log file. After open, the owner waits on
 * the descriptor and calls drain, which passes each datagram through syslogLine and appends the
 * result. The members are set only once open has fully succeeded, so a failed open leaves the sink
 * closed.
 */
#include "tools/vorn_cluster/syslog_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorncluster {

std::string syslogLine(std::string_view d)
{
    // Only one to three digits count as a priority, so '>' must sit at index 2 to 4: "<191>" is
    // cut, while "<>" and "<12345>" stay in the text.
    if (!d.empty() && d.front() == '<') {
        size_t close = d.find('>');
        bool digits = close != std::string_view::npos && close > 1 && close <= 4;
        for (size_t i = 1; digits && i < close; ++i) {
            digits = d[i] >= '0' && d[i] <= '9';
        }
        if (digits) {
            d.remove_prefix(close + 1);
        }
    }
    // Trimming comes before the replacement below; otherwise "x\n" would end in a stray space.
    while (!d.empty() && (d.back() == '\n' || d.back() == '\0' || d.back() == '\r')) {
        d.remove_suffix(1);
    }
    std::string line(d);
    // One datagram is one line, whatever it holds.
    for (char &c : line) {
        if (c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    line.push_back('\n');
    return line;
}

SyslogSink::~SyslogSink() { close(); }

int SyslogSink::open(const std::string &socketPath, const std::string &logPath, std::string *err)
{
    close();
    sockaddr_un addr{};
    // The >= keeps room for the terminating NUL that the memcpy below copies too.
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        *err = "socket path too long: " + socketPath;
        return -1;
    }
    struct stat st {};
    // lstat does not follow links, so a symlink here is refused even if it leads to a socket.
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *err = socketPath + " exists and is not a socket";
            return -1;
        }
        // bind fails on an existing path, even when no process holds that socket any more.
        unlink(socketPath.c_str());
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        *err = "bind " + socketPath + ": " + strerror(errno);
        ::close(s);
        return -1;
    }
    // Any process of the node, privileged or not, may log.
    chmod(socketPath.c_str(), 0666);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot open " + logPath + ": " + strerror(errno);
        ::close(s);
        // The sink's own close() would not remove this file, since sock_ is still -1.
        unlink(socketPath.c_str());
        return -1;
    }
    sock_ = s;
    log_ = fd;
    socketPath_ = socketPath;
    return 0;
}

void SyslogSink::drain()
{
    if (sock_ < 0) {
        return;
    }
    std::vector<char> buf(65536);
    for (;;) {
        // An empty datagram gives 0, not end of input, and is logged as an empty line.
        ssize_t n = recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // EAGAIN: nothing more waiting
        }
        std::string line = syslogLine(std::string_view(buf.data(), static_cast<size_t>(n)));
        ssize_t w = write(log_, line.data(), line.size());
        (void)w; // a full disk loses log lines, never the node
    }
}

void SyslogSink::close()
{
    if (sock_ >= 0) {
        ::close(sock_);
        sock_ = -1;
        unlink(socketPath_.c_str());
    }
    if (log_ >= 0) {
        ::close(log_);
        log_ = -1;
    }
}

} // namespace vorncluster
