// Where a device's file system is mounted, from a mount table in the
// /proc/self/mounts format. The kernel's own table is kept in memory and read
// again only when the kernel reports a change of the mounts (a mount or an
// unmount in this process's namespace); any other file (a test's table) is
// read on every call, since nothing reports its changes.
#ifndef VORN_PLATFORM_MOUNT_TABLE_H
#define VORN_PLATFORM_MOUNT_TABLE_H

#include <string>

namespace zult {

// The mount point of device (by its name or by the path its links lead to)
// in the table at tablePath; when mounted more than once, the last mount,
// which hides the others. False when the table cannot be read or does not
// name the device.
bool findMountPoint(const std::string &tablePath, const char *device, std::string *mountPoint);

// One field of a mount table with its octal escapes undone ("\040" for a
// space).
std::string unescapeMountField(const std::string &field);

}  // namespace zult

#endif
