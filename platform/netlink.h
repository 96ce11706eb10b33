// The netlink socket on which the kernel reports file-system faults.
#ifndef VORN_PLATFORM_NETLINK_H
#define VORN_PLATFORM_NETLINK_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZULT_NETLINK_FS_PROTOCOL 28
#define ZULT_NETLINK_FS_GROUP 1
#define ZULT_NETLINK_FS_EVENT_KIND 0x0ae32014U
#define ZULT_NETLINK_HDR_SIZE 16
#define ZULT_NETLINK_FS_EVENT_SIZE 56
#define ZULT_NETLINK_FS_MSG_SIZE (ZULT_NETLINK_HDR_SIZE + ZULT_NETLINK_FS_EVENT_SIZE)

// A raw netlink socket of the file-system event protocol, or -1. When the
// first attempt fails the ext3 and ext4 modules are loaded and it tries once more;
// when that fails too, the local source of netlink_local.h stands in for it.
int ZULT_Netlink_ext3_create(void);

// Binds the socket as port portId in group 1 and calls callback with the
// 56-byte event of every message of kind 0x0ae32014, on this thread, until
// ZULT_Netlink_ext3_release stops it (result 0). Other results: -2 negative
// socket, -7 port below 1, -3 null callback, -4 bind failed, -5 no buffer,
// -6 receive failed.
int ZULT_Netlink_ext3_listen(int socket, int portId, void (*callback)(const void *event));

// Stops a listener on the socket (waiting until it has returned) and closes
// the socket; the result of the close. A negative socket is returned as it is.
int ZULT_Netlink_ext3_release(int socket);

#ifdef __cplusplus
}
#endif

#endif
