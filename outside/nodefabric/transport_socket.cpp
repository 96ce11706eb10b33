/*
 * Opens, claims and connects the stream sockets that carry messages between processes, and moves
 * bytes over them. A sid is owned by listening on its address: a socket file in a directory, or a
 * TCP port counted up from a base. claimEndpointSid() takes a given sid or searches for one
 * through listenOnEndpoint(), and closeEndpointSocket() gives it up again. Descriptors stay in a
 * UniqueFd until success, so failure paths close them. The vector writers share one loop that
 * copes with partial sends.
 */
#include "outside/nodefabric/transport_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

namespace {

// False when the path does not fit with its terminating zero: on Linux sun_path has 108 bytes, so
// 107 characters are the most that pass.
bool unixAddress(const std::string &path, sockaddr_un &addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Resolves host:port for TCP; numeric hosts and names both work.
bool tcpAddress(const std::string &host, u16 port, sockaddr_storage &addr, socklen_t &len)
{
    addrinfo hints{};
    // Either IPv4 or IPv6 may come back, so callers create the socket from addr.ss_family and pass
    // on len. Only the first result is used.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    memcpy(&addr, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// True when something accepts connections on the Unix socket path.
bool unixSocketAlive(const sockaddr_un &addr)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return true;  // cannot tell: assume alive and leave the file alone
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0) {
        return true;
    }
    // A refused connection is the one sign that the listener is gone. Other errors count as alive,
    // so that a doubtful file is not removed.
    return errno != ECONNREFUSED;
}

ListenResult listenUnix(const std::string &dir, u16 sid, UniqueFd &out, std::string &error)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + strerror(errno);
        return ListenResult::FAILED;
    }
    // Must match what nodeEndpointSocketPath() gives, since connecting and closing use that path.
    std::string path = dir + "/sid" + std::to_string(sid) + ".sock";
    sockaddr_un addr;
    if (!unixAddress(path, addr)) {
        error = "socket path too long: " + path;
        return ListenResult::FAILED;
    }
    // Processes that find the same dead socket file take turns: without this,
    // one could remove the file another has just bound, and both would then
    // take the sid, one of them deaf to every answer sent to it. Once bound
    // and listening the owner answers the liveness probe, so the lock is only
    // held up to that point.
    std::string claimPath = dir + "/sid" + std::to_string(sid) + ".claim";
    UniqueFd claim(open(claimPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (claim.get() < 0) {
        error = "cannot open " + claimPath + ": " + strerror(errno);
        return ListenResult::FAILED;
    }
    // Waits for the other claimants; every return closes claim and so frees the lock. The claim
    // file stays in place: if it were removed, two processes could each lock a different file of
    // the same name.
    while (flock(claim.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "cannot lock " + claimPath + ": " + strerror(errno);
            return ListenResult::FAILED;
        }
    }
    // The first round may find a dead socket file and remove it; the second then binds. An address
    // still in use in the second round is reported as IN_USE without another removal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            error = std::string("socket: ") + strerror(errno);
            return ListenResult::FAILED;
        }
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            if (listen(fd.get(), 128) != 0) {
                error = std::string("listen: ") + strerror(errno);
                // bind() has already created the file, so it is removed here rather than left
                // without a listener.
                unlink(path.c_str());
                return ListenResult::FAILED;
            }
            out = std::move(fd);
            return ListenResult::OK;
        }
        if (errno != EADDRINUSE) {
            error = "bind " + path + ": " + strerror(errno);
            return ListenResult::FAILED;
        }
        // Only a socket file whose listener is gone is removed, never another file.
        struct stat st {};
        if (attempt > 0 || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || unixSocketAlive(addr)) {
            return ListenResult::IN_USE;
        }
        unlink(path.c_str());
    }
    return ListenResult::IN_USE;
}

// Needs no claim file, because the kernel lets one listener at a time have the port. IN_USE leaves
// error untouched, as listenUnix() does.
ListenResult listenTcp(const std::string &host, u16 port, UniqueFd &out, std::string &error)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!tcpAddress(host, port, addr, len)) {
        error = "cannot resolve " + host;
        return ListenResult::FAILED;
    }
    UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = std::string("socket: ") + strerror(errno);
        return ListenResult::FAILED;
    }
    int one = 1;
    // Lets a restarted process bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        if (errno == EADDRINUSE) {
            return ListenResult::IN_USE;
        }
        error = "bind " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        return ListenResult::FAILED;
    }
    if (listen(fd.get(), 128) != 0) {
        error = std::string("listen: ") + strerror(errno);
        return ListenResult::FAILED;
    }
    out = std::move(fd);
    return ListenResult::OK;
}

}  // namespace

ListenResult listenOnEndpoint(const NodeEndpoint &endpoint, u16 sid, UniqueFd &out, std::string &error)
{
    switch (endpoint.kind) {
        case NodeEndpointKind::UNIX_DIR:
            return listenUnix(endpoint.dir, sid, out, error);
        case NodeEndpointKind::TCP:
            // Each sid has its own port: with basePort 7000, sid 3 listens on 7003.
            // connectToEndpoint() does the same sum.
            return listenTcp(endpoint.host, static_cast<u16>(endpoint.basePort + sid), out, error);
        default:
            error = "no endpoint";
            return ListenResult::FAILED;
    }
}

// A negative sid asks for a search from firstFree upwards. If firstFree is 2 and sid 2 is in use,
// sid 3 is tried next and, when free, claimed becomes 3 with its listener in out.
bool claimEndpointSid(const NodeEndpoint &endpoint, int sid, u16 firstFree, UniqueFd &out, u16 &claimed,
                      std::string &error)
{
    if (sid >= static_cast<int>(NODE_CONFIG_MAX_SID)) {
        error = "sid out of range";
        return false;
    }
    if (sid >= 0) {
        if (listenOnEndpoint(endpoint, static_cast<u16>(sid), out, error) != ListenResult::OK) {
            // IN_USE brings no text of its own, so it is added here; the caller passes error in
            // empty.
            if (error.empty()) error = "sid " + std::to_string(sid) + " is in use";
            return false;
        }
        claimed = static_cast<u16>(sid);
        return true;
    }
    for (u16 s = firstFree; s < NODE_CONFIG_MAX_SID; ++s) {
        ListenResult r = listenOnEndpoint(endpoint, s, out, error);
        // Only IN_USE moves the search on; a failure such as an unusable directory ends it with
        // its own error text.
        if (r == ListenResult::FAILED) {
            return false;
        }
        if (r == ListenResult::OK) {
            claimed = s;
            return true;
        }
    }
    // startProcessFabric() compares the error with this exact text, so nothing may be added to it.
    error = kNoFreeSid;
    return false;
}

void closeEndpointSocket(const NodeEndpoint &endpoint, u16 sid, UniqueFd &listener)
{
    if (listener.get() < 0) {
        return;
    }
    // The file goes while the listener is still open. Closed first, the sid would look dead, a
    // successor could bind a new file there, and this unlink would remove the successor's.
    if (endpoint.kind == NodeEndpointKind::UNIX_DIR) {
        unlink(nodeEndpointSocketPath(endpoint, sid).c_str());
    }
    listener.reset();
}

// Returns a blocking descriptor that the caller must close, or -1.
int connectToEndpoint(const NodeEndpoint &endpoint, u16 sid)
{
    if (endpoint.kind == NodeEndpointKind::UNIX_DIR) {
        sockaddr_un addr;
        if (!unixAddress(nodeEndpointSocketPath(endpoint, sid), addr)) {
            return -1;
        }
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            return -1;
        }
        return fd.release();
    }
    if (endpoint.kind == NodeEndpointKind::TCP) {
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (!tcpAddress(endpoint.host, static_cast<u16>(endpoint.basePort + sid), addr, len)) {
            return -1;
        }
        UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
            return -1;
        }
        int one = 1;
        // Sends small messages at once instead of holding them back to be merged with later ones.
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd.release();
    }
    return -1;
}

// For Unix sockets only; a TCP endpoint gives -1. A full listen queue also gives -1 instead of
// waiting, and the returned descriptor stays non-blocking.
int connectToUnixEndpointNoWait(const NodeEndpoint &endpoint, u16 sid)
{
    sockaddr_un addr;
    if (endpoint.kind != NodeEndpointKind::UNIX_DIR || !unixAddress(nodeEndpointSocketPath(endpoint, sid), addr)) {
        return -1;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    return fd.release();
}

namespace {

// Sends the vectors with the flags until all went out or the socket refuses;
// true when all went out. written counts the bytes that did.
bool sendVec(int fd, struct iovec *iov, int count, int flags, size_t &written)
{
    written = 0;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(n);
        written += left;
        // Steps over what went out. With vectors of 16 and 100 bytes and 50 sent, the first is
        // passed, 34 remain, and the second is cut to its last 66 bytes. The >= also passes empty
        // vectors.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

// Changes the caller's vectors as it goes. written is set on failure too, so the caller can tell
// whether part of the data left.
bool writeAllVec(int fd, struct iovec *iov, int count, size_t *written)
{
    size_t n = 0;
    bool ok = sendVec(fd, iov, count, 0, n);
    if (written != nullptr) {
        *written = n;
    }
    return ok;
}

// A short count means the socket was full or failed; the two are not told apart. The vector cut in
// the middle has been trimmed, so the original lengths are no longer all there.
size_t writeVecNoWait(int fd, struct iovec *iov, int count)
{
    size_t n = 0;
    sendVec(fd, iov, count, MSG_DONTWAIT, n);
    return n;
}

// Binding to port 0 lets the kernel choose. The socket closes on return, so the port is not
// reserved; 0 means failure.
u16 pickFreeTcpPort()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

bool peerHasClosed(int fd)
{
    // A zero time-out makes this a check without waiting. Unread data raises POLLIN as well and
    // counts as closed, so it suits connections on which the peer sends nothing.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && p.revents != 0;
}

bool readAll(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before len bytes came; buf may then be partly filled.
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
