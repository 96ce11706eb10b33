/*
 * Creates, repairs and removes paths, draws random numbers, splits text and appends lines to a
 * small private log. Directory creation walks the path one component at a time and uses the tree
 * removal to clear a regular file standing where a directory belongs. The log formats its line on
 * the stack first and takes the file lock just for the size check and the append, so callers are
 * serialised only around the file itself.
 */
#include "server/core/vorn_file_util.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"

namespace {
std::mutex s_vornInfoLogLock;

constexpr size_t VORN_INFO_MSG_LEN = 160;
constexpr size_t VORN_INFO_LINE_LEN = 320;
constexpr size_t VORN_INFO_FUNC_LEN = 33;

// Opening follows links, so a link to a readable directory counts as one.
bool isDirectory(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        return false;
    }
    closedir(dir);
    return true;
}

// A function name shortened to fit 33 bytes: its first 29 characters, "..",
// and its last character.
void shortenFunctionName(const char *function, char out[VORN_INFO_FUNC_LEN])
{
    size_t len = strlen(function);
    if (len <= VORN_INFO_FUNC_LEN - 1) {
        memcpy(out, function, len + 1);
        return;
    }
    memcpy(out, function, 29);
    out[29] = '.';
    out[30] = '.';
    out[31] = function[len - 1];
    out[32] = '\0';
}
}  // namespace

// lstat looks at the entry itself, so a symbolic link or a directory is left alone and only a
// regular file is removed.
void judgeAndRmFile(const char *path)
{
    struct stat st {};
    if (path == nullptr || lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    VORN_LOG_ERR("VORN: The directory was modified to a file(%s).", path);
    (void)vornRemoveTree(path);
}

s32 vornMkdir(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    size_t len = strlen(path);
    if (len == 0 || len > VORN_MKDIR_PATH_MAX) {
        VORN_LOG_ERR("VORN mkdir path length(%zu) invalid.", len);
        return -1;
    }
    // Room for the path, an added "/" and the terminator.
    char buffer[VORN_MKDIR_PATH_MAX + 2];
    memcpy(buffer, path, len + 1);
    // The closing slash lets the loop treat the last component like the others: "/a/b" becomes
    // "/a/b/", and the loop handles "/a", then "/a/b".
    if (buffer[len - 1] != '/') {
        buffer[len] = '/';
        buffer[len + 1] = '\0';
    }
    // Starts at the second character so that the root slash of an absolute path is not cut to an
    // empty name.
    for (char *p = buffer + 1; *p != '\0'; p++) {
        if (*p != '/') {
            continue;
        }
        *p = '\0';
        if (!isDirectory(buffer)) {
            judgeAndRmFile(buffer);
            // A failed mkdir is still accepted if the directory exists by now, as when another
            // thread or process created it after the first check.
            if (mkdir(buffer, 0770) != 0 && !isDirectory(buffer)) {
                *p = '/';
                return -1;
            }
        }
        *p = '/';
    }
    // The umask can strip bits from mkdir's mode, so the final directory is set to 0770
    // explicitly, even if it already existed. Existing parents keep their modes.
    return chmod(path, 0770) == 0 ? 0 : -1;
}

s32 vornChmod(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    return chmod(path, 0600) == 0 ? 0 : -1;
}

namespace {
// remove handles both files and empty directories; a non-zero return stops the walk at the first
// failure.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 ? 0 : -1;
}
}  // namespace

s32 vornRemoveTree(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    struct stat st {};
    // A path that is already gone counts as removed.
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following links.
    return nftw(path, removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

s32 generateRandomNum(u32 *out)
{
    if (out == nullptr) {
        return -1;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd <= 0) {
        if (fd == 0) {
            close(fd);
        }
        return -1;
    }
    u32 value = 0;
    ssize_t n = read(fd, &value, sizeof(value));
    close(fd);
    // A short read fails and leaves *out untouched.
    if (n != (ssize_t)sizeof(value)) {
        return -1;
    }
    *out = value;
    return 0;
}

// The stored tokens point into text, so it must outlive them. Runs of delimiters give no empty
// tokens: "a,b;;c,d" cut at ",;" holds four.
s32 split(char **slots, u32 slotNum, char *text, const char *delimiters)
{
    if (slots == nullptr || text == nullptr || delimiters == nullptr) {
        return -1;
    }
    char *save = nullptr;
    u32 count = 0;
    for (char *token = strtok_r(text, delimiters, &save); token != nullptr;
         token = strtok_r(nullptr, delimiters, &save)) {
        // Tested before storing, so a surplus token never writes past the last slot.
        if (count == slotNum) {
            return -1;
        }
        slots[count++] = token;
    }
    return (s32)count;
}

s32 initVornLog() { return 0; }
s32 finiVornLog() { return 0; }

void vornLogInfo(const char *function, s32 line, const char *format, ...)
{
    if (function == nullptr || format == nullptr) {
        return;
    }
    char shortName[VORN_INFO_FUNC_LEN];
    shortenFunctionName(function, shortName);

    char message[VORN_INFO_MSG_LEN];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    // A message too long for the buffer is cut and still logged; only a formatting error drops it.
    if (n < 0) {
        return;
    }

    ZultCalendarTime utc {};
    ZULT_GmTime(nullptr, &utc);
    char when[64];
    snprintf(when, sizeof(when), "%d-%02d-%02d %02d:%02d:%02d", utc.year, utc.month, utc.day, utc.hour, utc.minute,
             utc.second);
    char text[VORN_INFO_LINE_LEN];
    n = snprintf(text, sizeof(text), "[%s]%s[%s][%d]\n", when, message, shortName, line);
    if (n < 0) {
        return;
    }
    // Measured in the buffer because snprintf returns the length it wanted, which can exceed what
    // was stored.
    size_t textLen = strnlen(text, sizeof(text) - 1);

    std::string path = vornSeamPath(VORN_INFO_USER_LOG);
    // Held across the size check, unlink and append, so one thread cannot delete a file another
    // has just started.
    std::lock_guard<std::mutex> guard(s_vornInfoLogLock);
    struct stat st {};
    // The size is checked before appending: a file of exactly 2048 bytes still grows by one line,
    // and one of 2049 is dropped first.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (u64)st.st_size > VORN_INFO_LOG_MAX_SIZE) {
        (void)unlink(path.c_str());
    }
    // O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, text, textLen);
    (void)written;
    close(fd);
}
