// Test seams of the file-system event socket: the kernel's netlink protocol
// exists only on the array, so tests feed a datagram socket of their own or
// place the local source (netlink_local.h) in a directory of their own.
#ifndef VORN_PLATFORM_NETLINK_SEAM_H
#define VORN_PLATFORM_NETLINK_SEAM_H

namespace vorn::netlinkseam {

// Makes the socket; -1 with errno on failure. Null restores the netlink socket.
using SocketFn = int (*)();
void setSocketFactory(SocketFn fn);

// Binds fd as port portId of the event group; 0 or -1 with errno. Null restores
// the netlink bind.
using BindFn = int (*)(int fd, int portId);
void setBinder(BindFn fn);

// Runs a fixed command line (the module loads); its wait status. Null restores
// the platform's command runner.
using ExecFn = int (*)(const char *command);
void setExecutor(ExecFn fn);

// Makes the local source used when the kernel socket cannot be made; -1 with
// errno on failure. Null restores the Unix datagram socket.
void setLocalSourceFactory(SocketFn fn);

// Directory of the local sources' socket files. Null or empty restores
// /etc/zul/netlink.
void setLocalSourceDir(const char *dir);

// True while a listener waits on fd, so a test can release it only once it
// listens instead of guessing with a sleep.
bool isListening(int fd);

}  // namespace vorn::netlinkseam

#endif
