/*
 * Stands in for the kernel's event socket with a Unix datagram socket bound at a file path, and
 * builds and sends messages in the kernel's layout. The listening side opens a socket and then
 * binds it, which checks the address, makes the directory and clears a dead socket file before the
 * real bind. The sending side fills a 72-byte message and sends it to the same path through a
 * short-lived socket of its own. Nothing is held between calls, and socket failures are reported
 * through errno.
 */
#include "platform/netlink_local.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/netlink.h"

namespace vorn::netlinklocal {

namespace {

// 16 header bytes plus the 4-byte kind put the name at byte 20 of the message.
constexpr size_t kDeviceOffset = ZULT_NETLINK_HDR_SIZE + sizeof(u32);
// 56 - 4 - 1 = 51: the last byte of the event stays zero to end the name.
constexpr size_t kMaxDeviceLen = ZULT_NETLINK_FS_EVENT_SIZE - sizeof(u32) - 1;

bool makeAddress(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, so that a zero byte is left to end the
    // string.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// mkdir -p with mode 0700 for the parts it makes.
int makeDirs(const std::string &dir)
{
    // Starts at 1 so that a leading slash yields no empty part: /a/b makes /a, then /a/b.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') {
            continue;
        }
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    // EEXIST above also covers a plain file of that name, so the type is checked here.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

bool boundAt(int fd, const std::string &path)
{
    sockaddr_un addr {};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) {
        return false;
    }
    // An unbound socket has no path bytes, so n is 0 and the empty name matches no real path.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(addr.sun_path, strnlen(addr.sun_path, n)) == path;
}

// Clears the way for a bind at path: a socket file whose listener is gone is
// removed; a live one or any other file stays and refuses.
int clearStale(const std::string &path, const sockaddr_un &addr)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return -1;
    }
    // Connecting a datagram socket sends nothing; it succeeds only when a socket is still bound
    // behind the file.
    int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    ::close(probe);
    if (rc == 0) {
        errno = EADDRINUSE;
        return -1;
    }
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

std::string sourcePath(const std::string &dir, int portId)
{
    return dir + "/fs_event_" + std::to_string(portId) + ".sock";
}

int openSource() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int bindSource(int fd, const std::string &dir, int portId)
{
    std::string path = sourcePath(dir, portId);
    sockaddr_un addr {};
    if (!makeAddress(path, &addr)) {
        return -1;
    }
    if (boundAt(fd, path)) {
        return 0;
    }
    if (makeDirs(dir) != 0 || clearStale(path, addr) != 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    return ::chmod(path.c_str(), 0600);
}

std::string faultMessage(std::string_view device)
{
    if (device.empty() || device.size() > kMaxDeviceLen) {
        return "";
    }
    std::string msg(ZULT_NETLINK_FS_MSG_SIZE, '\0');
    const u32 len = ZULT_NETLINK_FS_MSG_SIZE;
    const u32 kind = ZULT_NETLINK_FS_EVENT_KIND;
    std::memcpy(msg.data(), &len, sizeof(len));
    std::memcpy(msg.data() + ZULT_NETLINK_HDR_SIZE, &kind, sizeof(kind));
    std::memcpy(msg.data() + kDeviceOffset, device.data(), device.size());
    return msg;
}

int sendToSource(const std::string &path, std::string_view message)
{
    sockaddr_un addr {};
    if (!makeAddress(path, &addr)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    // close may change errno, so the send's own error is kept first.
    int saved = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(message.size())) {
        errno = sent < 0 ? saved : EMSGSIZE;
        return -1;
    }
    return 0;
}

}  // namespace vorn::netlinklocal
