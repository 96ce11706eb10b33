// Test seams of the server core: besides the log watcher it shares with the
// codecs (proto_seam.h) and the one clock (vorn_clock.h), the root under which the fixed system
// paths are used and the file-system statistics of the housekeeping bands.
// Production code uses the defaults (the real paths, statvfs); unit tests
// replace them to run inside private temporary directories.
#ifndef VORN_SERVER_CORE_CORE_SEAM_H
#define VORN_SERVER_CORE_CORE_SEAM_H

#include <sys/statvfs.h>

#include <string>

#include "platform/types.h"
#include "server/proto/proto_seam.h"

// A fixed absolute path as the server uses it (the root prefix is empty outside
// tests).
std::string vornSeamPath(const char *fixedPath);

// File-system statistics of a mounted directory.
int vornSeamStatvfs(const char *path, struct statvfs *out);

// Test setters (null restores the default).
using VornStatvfsFn = int (*)(const char *path, struct statvfs *out);
void setVornSeamPathRoot(const char *root);
void setVornSeamStatvfs(VornStatvfsFn fn);

#endif
