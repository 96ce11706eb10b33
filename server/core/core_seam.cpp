/*
 * Prefixes fixed paths with a root kept under a mutex and sends statvfs through an atomically
 * swapped pointer.
 */
#include "server/core/core_seam.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<VornStatvfsFn> s_statvfs{nullptr};
std::mutex s_rootLock;
std::string s_pathRoot;
}  // namespace

std::string vornSeamPath(const char *fixedPath)
{
    // The root is joined under the lock because a setter may replace the string from another
    // thread.
    std::lock_guard<std::mutex> guard(s_rootLock);
    return s_pathRoot + (fixedPath == nullptr ? "" : fixedPath);
}

int vornSeamStatvfs(const char *path, struct statvfs *out)
{
    VornStatvfsFn fn = s_statvfs.load();
    if (fn != nullptr) {
        return fn(path, out);
    }
    return statvfs(path, out);
}

void setVornSeamPathRoot(const char *root)
{
    std::lock_guard<std::mutex> guard(s_rootLock);
    s_pathRoot = root == nullptr ? "" : root;
}

void setVornSeamStatvfs(VornStatvfsFn fn) { s_statvfs.store(fn); }
