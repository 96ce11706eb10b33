// File-system event socket. A listener waits on the socket and on an eventfd
// of its own; the release call wakes it through the eventfd, waits until it
// has returned and only then closes the socket, so the descriptor number can
// never be reused under a running listener.
//
// Where the kernel has no file-system event protocol, create hands out the
// local source instead (netlink_local.h) and listen binds it by its path, so
// the caller's listener runs the same code on either.
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_internal.h"
#include "platform/netlink.h"
#include "platform/netlink_local.h"
#include "platform/netlink_seam.h"
#include "platform/shell.h"

using vorn::logsvc::sysLog;

namespace {

int realSocket() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, ZULT_NETLINK_FS_PROTOCOL); }

std::mutex s_dirMutex;
std::string s_localDir = vorn::netlinklocal::kSourceDir;

// Returns a copy, so callers can use the path after the lock is gone while setLocalSourceDir
// changes it.
std::string localDir()
{
    std::lock_guard<std::mutex> hold(s_dirMutex);
    return s_localDir;
}

// Asks the socket itself for its address family, so nothing has to remember which factory made it.
bool isLocalSource(int fd)
{
    int domain = 0;
    socklen_t len = sizeof(domain);
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

int realBind(int fd, int portId)
{
    if (isLocalSource(fd)) {
        return vorn::netlinklocal::bindSource(fd, localDir(), portId);
    }
    struct sockaddr_nl addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<u32>(portId);
    // nl_groups is a bit mask, and binding with it subscribes the socket to the multicast groups
    // it names.
    addr.nl_groups = ZULT_NETLINK_FS_GROUP;
    return ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
}

int realExec(const char *command) { return ZULT_Execute(command); }

// Atomic because the setters below can swap a function while another thread is loading it to make
// a call.
std::atomic<vorn::netlinkseam::SocketFn> s_socket{realSocket};
std::atomic<vorn::netlinkseam::BindFn> s_bind{realBind};
std::atomic<vorn::netlinkseam::ExecFn> s_exec{realExec};
std::atomic<vorn::netlinkseam::SocketFn> s_local{vorn::netlinklocal::openSource};

// Lives on the stack of ZULT_Netlink_ext3_listen and is reached by other threads through
// s_listeners, so it may be used only under s_mutex and while its entry is there.
struct Listener {
    int wakeFd = -1;
    std::thread::id thread;
    bool closeOnExit = false;
};

std::mutex s_mutex;
std::condition_variable s_done;
std::map<int, Listener *> s_listeners;

// Closes the descriptor on each way out of the owning scope. Copying is deleted because two owners
// would close the same number twice.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Registers the listener of a socket for its lifetime.
class Registration {
public:
    Registration(int sock, Listener *l) : sock_(sock)
    {
        std::lock_guard<std::mutex> hold(s_mutex);
        // emplace leaves an existing entry alone, so a second listener on the socket gets ok()
        // false and the first stays registered.
        ok_ = s_listeners.emplace(sock, l).second;
    }
    ~Registration()
    {
        // Without this check a refused listener would erase the entry of the one that owns the
        // socket.
        if (!ok_) {
            return;
        }
        std::lock_guard<std::mutex> hold(s_mutex);
        Listener *l = s_listeners[sock_];
        s_listeners.erase(sock_);
        if (l->closeOnExit) {
            ::close(sock_);
        }
        // Sent after the erase, and waiters test the map again once the lock is free.
        s_done.notify_all();
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    bool ok() const { return ok_; }

private:
    int sock_;
    bool ok_ = false;
};

u32 eventKind(const unsigned char *msg)
{
    u32 kind;
    // memcpy, since the bytes after the header need not be aligned for a u32.
    std::memcpy(&kind, msg + ZULT_NETLINK_HDR_SIZE, sizeof(kind));
    return kind;
}

// One round of waiting: 1 to go on, or the listener's result.
int receiveOnce(int sock, int wakeFd, unsigned char *buf, void (*callback)(const void *), bool *stop)
{
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
        return errno == EINTR ? 1 : -6;
    }
    // Looked at before the data, so a release wins over events still queued. The eventfd is never
    // read, because the loop ends here. POLLNVAL means the socket is not an open descriptor, which
    // also counts as a normal end.
    if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLNVAL) != 0) {
        *stop = true;
        return 0;
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
        return 1;
    }
    // Clearing each time keeps the tail of a longer earlier message from showing behind a shorter
    // one.
    if (memset_s(buf, ZULT_NETLINK_FS_MSG_SIZE, 0, ZULT_NETLINK_FS_MSG_SIZE) != EOK) {
        return -6;
    }
    // MSG_DONTWAIT matters even after poll: if nothing is there after all, a blocking recv would
    // leave the thread deaf to the eventfd.
    ssize_t got = ::recv(sock, buf, ZULT_NETLINK_FS_MSG_SIZE, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return 1;
        }
        return errno == EBADF ? 0 : -6;
    }
    if (got == 0 && (fds[0].revents & POLLHUP) != 0) {
        return -6;  // the source is gone and nothing more will come
    }
    // The length check comes first, so that the kind is not read from bytes that never arrived.
    // Shorter messages and other kinds are skipped and listening goes on.
    if (got >= ZULT_NETLINK_HDR_SIZE + static_cast<ssize_t>(sizeof(u32)) &&
        eventKind(buf) == ZULT_NETLINK_FS_EVENT_KIND) {
        // The callback sees the payload behind the header. The pointer is into the shared buffer
        // and is good only until the callback returns.
        callback(buf + ZULT_NETLINK_HDR_SIZE);
    }
    return 1;
}

}  // namespace

namespace vorn::netlinkseam {

// In this setter and the three after it, null puts the built-in function back.
void setSocketFactory(SocketFn fn) { s_socket = fn != nullptr ? fn : realSocket; }
void setBinder(BindFn fn) { s_bind = fn != nullptr ? fn : realBind; }
void setExecutor(ExecFn fn) { s_exec = fn != nullptr ? fn : realExec; }
void setLocalSourceFactory(SocketFn fn) { s_local = fn != nullptr ? fn : vorn::netlinklocal::openSource; }

void setLocalSourceDir(const char *dir)
{
    std::lock_guard<std::mutex> hold(s_dirMutex);
    s_localDir = dir != nullptr && dir[0] != '\0' ? dir : vorn::netlinklocal::kSourceDir;
}

// Once this is true, a release from another thread wakes the listener and waits for it instead of
// closing at once.
bool isListening(int fd)
{
    std::lock_guard<std::mutex> hold(s_mutex);
    return s_listeners.count(fd) != 0;
}

}  // namespace vorn::netlinkseam

extern "C" {

// Tries the kernel socket, loads the two modules and tries again, then falls back to the local
// source. A failed modprobe is merely logged; the second socket call decides.
int ZULT_Netlink_ext3_create(void)
{
    int fd = s_socket.load()();
    if (fd >= 0) {
        return fd;
    }
    int status = s_exec.load()("modprobe ext3");
    if (status != 0) {
        sysLog(LOG_ERR, "[ZULT_Netlink_ext3_create]Modprobe ext3.ko failed: %d.\n", status);
    }
    status = s_exec.load()("modprobe ext4");
    if (status != 0) {
        sysLog(LOG_ERR, "[ZULT_Netlink_ext3_create]Modprobe ext4.ko failed: %d.\n", status);
    }
    fd = s_socket.load()();
    if (fd >= 0) {
        return fd;
    }
    sysLog(LOG_INFO, "[ZULT_Netlink_ext3_create]Create socket failed: %d, errno: %d.\n", fd, errno);
    fd = s_local.load()();
    if (fd < 0) {
        sysLog(LOG_ERR, "[ZULT_Netlink_ext3_create]Create local event source failed, errno: %d.\n", errno);
        return -1;
    }
    sysLog(LOG_INFO, "[ZULT_Netlink_ext3_create]File-system events come from the local source in %s.\n",
           localDir().c_str());
    return fd;
}

// Blocks until released or failed. It returns 0 after a release, or a negative code for the step
// that failed: -2, -7 and -3 for the arguments, -4 for the bind, -5 for memory. The socket stays
// open on these errors, so the caller still has to release it.
int ZULT_Netlink_ext3_listen(int socket, int portId, void (*callback)(const void *event))
{
    if (socket < 0) {
        return -2;
    }
    if (portId < 1) {
        return -7;
    }
    if (callback == nullptr) {
        return -3;
    }
    if (s_bind.load()(socket, portId) != 0) {
        sysLog(LOG_ERR, "[ZULT_Netlink_ext3_listen]Bind socket failed, errno: %d.\n", errno);
        return -4;
    }
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[ZULT_NETLINK_FS_MSG_SIZE]);
    if (buf == nullptr) {
        return -5;
    }
    errno_t rc = memset_s(buf.get(), ZULT_NETLINK_FS_MSG_SIZE, 0, ZULT_NETLINK_FS_MSG_SIZE);
    if (rc != EOK) {
        return -rc;
    }
    // Non-blocking, so the write in the release call cannot stall while it holds s_mutex.
    FdOwner wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return -6;
    }
    Listener self;
    self.wakeFd = wake.get();
    self.thread = std::this_thread::get_id();
    // Declared after wake and self so that it is destroyed before them. The entry is thus gone,
    // under s_mutex, before the eventfd closes and self dies, and a release cannot write to a dead
    // listener.
    Registration reg(socket, &self);
    if (!reg.ok()) {
        return -6;  // another listener already owns this socket
    }
    bool stop = false;
    int result = 1;
    while (result == 1 && !stop) {
        result = receiveOnce(socket, self.wakeFd, buf.get(), callback, &stop);
    }
    return stop ? 0 : result;
}

int ZULT_Netlink_ext3_release(int socket)
{
    if (socket < 0) {
        return socket;
    }
    std::unique_lock<std::mutex> lock(s_mutex);
    auto it = s_listeners.find(socket);
    // No listener is registered, so nobody has to be woken and the socket is closed directly.
    if (it == s_listeners.end()) {
        lock.unlock();
        return ::close(socket);
    }
    Listener *l = it->second;
    // An eventfd takes an 8-byte number; adding 1 makes it readable and ends the poll.
    u64 one = 1;
    (void)!::write(l->wakeFd, &one, sizeof(one));
    // Waiting here would never finish, because the entry is removed only after this callback has
    // returned.
    if (l->thread == std::this_thread::get_id()) {
        // Called from the listener's own callback: it closes the socket as it returns.
        l->closeOnExit = true;
        return 0;
    }
    // The wait gives up s_mutex, which the listener needs to remove its entry. s_done serves every
    // socket: if 7 and 9 are being released and 7 finishes first, the waiter for 9 finds its entry
    // still there and sleeps on. The test uses the number and not l, which may be gone by then.
    s_done.wait(lock, [socket] { return s_listeners.count(socket) == 0; });
    lock.unlock();
    return ::close(socket);
}

}  // extern "C"
