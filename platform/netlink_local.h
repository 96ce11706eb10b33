// The local source of file-system events. Where the kernel offers no netlink
// protocol for them (a development machine, a node of a local cluster), the
// event socket is a Unix datagram socket bound at a path of the node's own
// platform directory instead; whoever may write there (the cluster launcher, a
// test) sends it the same 72-byte messages the kernel would, so the listener
// and everything behind it run unchanged.
#ifndef VORN_PLATFORM_NETLINK_LOCAL_H
#define VORN_PLATFORM_NETLINK_LOCAL_H

#include <string>
#include <string_view>

#include "platform/types.h"

namespace vorn::netlinklocal {

// Directory of the local sources inside a node.
inline constexpr char kSourceDir[] = "/etc/zul/netlink";

// The socket path of the listener on portId in dir.
std::string sourcePath(const std::string &dir, int portId);

// An unbound Unix datagram socket (close-on-exec), or -1 with errno.
int openSource();

// Binds fd at sourcePath(dir, portId): makes the directory (0700), replaces a
// socket file nobody listens on, refuses one somebody does (EADDRINUSE) and
// anything that is not a socket (EEXIST); the socket file is left 0600. A
// socket already bound there is accepted as it is, so a listener can listen
// again on its socket. 0, or -1 with errno.
int bindSource(int fd, const std::string &dir, int portId);

// A file-system fault message for device (at most 51 bytes, the event keeps
// a terminating zero): netlink header, then the event of kind
// ZULT_NETLINK_FS_EVENT_KIND with the device name after it. Empty when the
// name does not fit or is empty.
std::string faultMessage(std::string_view device);

// Sends one message to the source at path. 0, or -1 with errno.
int sendToSource(const std::string &path, std::string_view message);

}  // namespace vorn::netlinklocal

#endif
