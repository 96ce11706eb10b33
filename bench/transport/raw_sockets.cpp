/*
 * Connects two sockets inside one process, gives end b to a helper thread and keeps end a in the
 * calling thread, then times ping-pongs or a one-way stream. Streams keep no message borders, so
 * both measurements move their bytes through loops that finish only at the full length. Both
 * threads work from the same size and count, and the helper is joined before the descriptors are
 * closed.
 */
#include "bench/transport/raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool readFull(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        // Zero means the peer closed its end; that fails the read even if part of the message has
        // arrived.
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const void *buf, size_t len)
{
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and could end the
        // process; with it the call just fails.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool tcpPair(int &a, int &b)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is left at 0, so the kernel picks a free one, and getsockname writes it back into
    // addr for the connect below.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(l);
        return false;
    }
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect before accepting, because the kernel completes the connection in the
    // listen queue.
    if (a < 0 || connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(l);
        return false;
    }
    b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back small writes and distort the times.
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return b >= 0;
}

}  // namespace

bool rawPair(RawKind kind, int &a, int &b)
{
    if (kind == RawKind::TCP) {
        return tcpPair(a, b);
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    a = fds[0];
    b = fds[1];
    return true;
}

std::vector<double> rawRoundTrips(RawKind kind, size_t size, int count)
{
    std::vector<double> out;
    int a = -1, b = -1;
    if (!rawPair(kind, a, b)) {
        return out;
    }
    std::thread echo([b, size, count] {
        std::vector<char> buf(size);
        for (int i = 0; i < count; ++i) {
            if (!readFull(b, buf.data(), size) || !writeFull(b, buf.data(), size)) {
                return;
            }
        }
    });
    std::vector<char> buf(size, 'x');
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Clock::time_point t0 = Clock::now();
        if (!writeFull(a, buf.data(), size) || !readFull(a, buf.data(), size)) {
            break;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    echo.join();
    close(a);
    close(b);
    return out;
}

double rawOneWayRate(RawKind kind, size_t size, int count)
{
    int a = -1, b = -1;
    if (!rawPair(kind, a, b)) {
        return 0;
    }
    Clock::time_point t0 = Clock::now();
    std::thread reader([b, size, count] {
        std::vector<char> buf(size);
        for (int i = 0; i < count; ++i) {
            uint32_t len = 0;
            if (!readFull(b, &len, sizeof(len)) || len != size || !readFull(b, buf.data(), len)) {
                return;
            }
        }
    });
    // Length and body share one buffer and go out together: 1024 bytes of body make a 1028-byte
    // write.
    std::vector<char> msg(sizeof(uint32_t) + size, 'y');
    uint32_t len = static_cast<uint32_t>(size);
    memcpy(msg.data(), &len, sizeof(len));
    for (int i = 0; i < count; ++i) {
        if (!writeFull(a, msg.data(), msg.size())) {
            break;
        }
    }
    // Joining before the clock is read makes the time cover the last message's arrival, not just
    // its sending.
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(a);
    close(b);
    return count / seconds;
}
