/*
 * Wraps descriptor-based file calls for C callers and turns their outcomes into 0, -1, a count or
 * null. ZULT_open works in two steps: the path is first resolved to an absolute one, whose last
 * part may be missing, and then handed to the system. The two lock calls share one argument check
 * and one conversion into the system's lock record. No state is kept between calls; descriptors
 * from ZULT_open belong to the caller, while ZULT_copy closes its own.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "platform/syslog_line.h"

using zult::sysLogLine;

namespace {

// Splits a path the way dirname()/basename() do, without modifying it:
// trailing slashes are ignored, the directory of a bare name is ".".
void splitPath(const std::string &path, std::string &dir, std::string &base)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = p;
        return;
    }
    base = p.substr(slash + 1);
    if (base.empty()) { // the root itself
        base = "/";
        dir = "/";
        return;
    }
    // For "/a//b" the last slash is at 3, giving "/a/", which the loop trims to "/a"; for "/b" the
    // cut is empty and stands for the root.
    dir = p.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    if (dir.empty()) {
        dir = "/";
    }
}

// Resolves a path for ZULT_open. When only the last component is missing (a file
// about to be created) the result is its resolved directory plus that name.
bool resolveForOpen(const char *path, std::string &resolved)
{
    char buf[PATH_MAX + 1];
    if (realpath(path, buf) != nullptr) {
        resolved = buf;
        return true;
    }
    // Only a missing path goes on; an empty one also yields ENOENT and is stopped here, which
    // keeps path[len - 1] below in bounds.
    if (errno != ENOENT || path[0] == '\0') {
        return false;
    }
    size_t len = strlen(path);
    if (path[len - 1] == '/') {
        errno = ENOENT; // a directory that does not exist cannot be opened
        return false;
    }
    std::string dir;
    std::string base;
    splitPath(path, dir, base);
    // These name directories, not a file to be created, so they are never appended to a resolved
    // directory.
    if (base == "." || base == "..") {
        errno = ENOENT;
        return false;
    }
    if (realpath(dir.c_str(), buf) == nullptr) {
        errno = ENOENT; // a directory on the way is missing: never create elsewhere
        return false;
    }
    resolved = buf;
    if (resolved.back() != '/') {
        resolved += '/';
    }
    resolved += base;
    // Links may have made the directory longer than what was passed in, so the limit ZULT_open
    // tested on the input is tested again on the result.
    if (resolved.size() > ZULT_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Writes all of data, retrying after partial writes and interruptions.
bool writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Closes its descriptor on leaving the scope, so each return of ZULT_copy releases what it had
// opened. Not copyable, since two owners would close the same number twice.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool lockArgsOk(int fd, const ZultFileLock *lock)
{
    if (fd == -1 || lock == nullptr) {
        sysLogLine(LOG_INFO, "Input param error, vfd = (%d), vlock= (%p).\n", fd, static_cast<const void *>(lock));
        return false;
    }
    return true;
}

bool fillFlock(const ZultFileLock *lock, short lockType, struct flock &fl)
{
    // Offsets in the lock record are signed. A len of 2^64 - 1 would turn into -1, which fcntl
    // reads as the byte before start, so such values are refused with EINVAL.
    if (lock->start > static_cast<u64>(LLONG_MAX) || lock->len > static_cast<u64>(LLONG_MAX)) {
        errno = EINVAL;
        return false;
    }
    memset(&fl, 0, sizeof(fl));
    fl.l_type = lockType;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lock->start);
    fl.l_len = static_cast<off_t>(lock->len);
    return true;
}

} // namespace

extern "C" {

s32 ZULT_open(const char *path, s32 flags, u32 mode)
{
    if (path == nullptr || strnlen(path, ZULT_PATH_MAX + 1) > ZULT_PATH_MAX) {
        sysLogLine(LOG_INFO, "Invalid path for open.\n");
        return -1;
    }
    std::string resolved;
    if (!resolveForOpen(path, resolved)) {
        // Saved because the logging call may change errno, and the caller tells a missing file by
        // it.
        int err = errno;
        if (err != ENOENT) { // a missing file is an everyday answer, not a fault
            sysLogLine(LOG_INFO, "Resolve path (%s) failed, errno %d.\n", path, err);
        }
        errno = err;
        return -1;
    }
    return open(resolved.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

s32 ZULT_close(s32 fd)
{
    return close(fd);
}

s32 ZULT_sync(s32 fd)
{
    return fsync(fd);
}

s64 ZULT_lseek(s32 fd, u64 offset, s32 whence)
{
    // The cast lets a caller seek backwards: an offset of 2^64 - 16 with SEEK_CUR becomes -16.
    return lseek(fd, static_cast<off_t>(offset), whence);
}

s32 ZULT_read(s32 fd, void *buffer, u32 size)
{
    // The kernel moves at most 0x7ffff000 bytes per call, so the count fits s32.
    return static_cast<s32>(read(fd, buffer, size));
}

s32 ZULT_write(s32 fd, const void *data, u32 length)
{
    return static_cast<s32>(write(fd, data, length));
}

s32 ZULT_access(const char *path, s32 mode)
{
    if (path == nullptr) {
        return -1;
    }
    return access(path, mode) == 0 ? 0 : -1;
}

char *ZULT_readline(s32 fd, char *buffer, s32 length)
{
    // A one-byte buffer could never hold a byte of the line, and a caller
    // reading until null would loop for ever.
    if (buffer == nullptr || length < 2) {
        return nullptr;
    }
    s32 used = 0;
    // One slot stays free for the terminator. With length 4, "abcdef" and a newline come back as
    // "abc", "def" and the newline alone. Reading byte by byte leaves the file position just
    // behind the line, where the next call continues.
    while (used < length - 1) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // end of file, or an error ends the line
        }
        if (c == '\r') {
            continue;
        }
        buffer[used++] = c;
        if (c == '\n') {
            break;
        }
    }
    buffer[used] = '\0';
    buffer[length - 1] = '\0';
    return used == 0 ? nullptr : buffer;
}

s32 ZULT_copy(const char *source, const char *dest)
{
    if (source == nullptr || dest == nullptr) {
        sysLogLine(LOG_INFO, "Input para null.\n");
        return -1;
    }
    FdOwner in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        sysLogLine(LOG_INFO, "Open source file (%s) error,return.\n", source);
        return -1;
    }
    // Opened after the source, so a missing source leaves an existing destination untouched; a
    // failure later on leaves it partly written.
    FdOwner out(open(dest, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        sysLogLine(LOG_INFO, "Open dest file (%s) error,return.\n", dest);
        return -1;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            sysLogLine(LOG_INFO, "Copy read data from file (%s) to (%s) Fail, (%d).\n", source, dest, errno);
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        if (!writeAll(out.get(), buf, static_cast<size_t>(n))) {
            sysLogLine(LOG_INFO, "Copy write data from file (%s) to (%s) Fail, (%d).\n", source, dest, errno);
            return -1;
        }
    }
}

s32 ZULT_name_lenth_check(const char *path)
{
    if (path == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    std::string dir;
    std::string base;
    splitPath(path, dir, base);
    // Measured on the split parts, so "/a/b/" counts 1 for the name and 2 for the directory; the
    // path need not exist.
    if (base.size() > ZULT_NAME_MAX || dir.size() > ZULT_PATH_MAX) {
        sysLogLine(LOG_INFO, "The length of file is too long. len_basename=%d, len_dirname=%d.\n",
                   static_cast<int>(base.size()), static_cast<int>(dir.size()));
        return -1;
    }
    return 0;
}

// These locks belong to the process, not the descriptor: closing any descriptor of the file drops
// them, and they do not exclude threads of the same process.
s32 ZULT_LockFile(s32 fd, const ZultFileLock *lock)
{
    if (!lockArgsOk(fd, lock)) {
        return -1;
    }
    struct LockKind {
        short lockType;
        bool wait;
    };
    static const LockKind kinds[] = {
        {F_RDLCK, true},  // 0 shared, waiting
        {F_WRLCK, true},  // 1 exclusive, waiting
        {F_RDLCK, false}, // 2 shared, trying once
        {F_WRLCK, false}, // 3 exclusive, trying once
    };
    if (lock->type >= sizeof(kinds) / sizeof(kinds[0])) {
        sysLogLine(LOG_INFO, "Input param error, vfd = (%d), vlock= (%p).\n", fd, static_cast<const void *>(lock));
        return -1;
    }
    const LockKind &kind = kinds[lock->type];
    struct flock fl;
    if (!fillFlock(lock, kind.lockType, fl)) {
        return -1;
    }
    // A waiting request is reissued when a signal interrupts it. One that tries once returns -1
    // straight away, with errno telling a held lock from other failures.
    for (;;) {
        if (fcntl(fd, kind.wait ? F_SETLKW : F_SETLK, &fl) == 0) {
            return 0;
        }
        if (!(kind.wait && errno == EINTR)) {
            return -1;
        }
    }
}

s32 ZULT_UnLockFile(s32 fd, const ZultFileLock *lock)
{
    if (!lockArgsOk(fd, lock)) {
        return -1;
    }
    struct flock fl;
    if (!fillFlock(lock, F_UNLCK, fl)) {
        return -1;
    }
    return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : -1;
}

} // extern "C"
