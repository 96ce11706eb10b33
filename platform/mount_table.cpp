/*
 * Looks up where a device is mounted by reading a mount table into source and target pairs and
 * scanning them for the device's name or its resolved path. Each lookup goes through loadEntries,
 * which keeps tables on the proc file system open and parsed, and polls the kept descriptor to
 * learn whether they must be read again. Other files are opened, parsed and closed on each call.
 * The kept tables are shared by the process and guarded by one mutex.
 */
#include "platform/mount_table.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace zult {

namespace {

using MountEntries = std::vector<std::pair<std::string, std::string>>;  // source, target

// A kernel mount table held open: the kernel marks the descriptor (POLLPRI)
// when the mounts change after it was last read.
struct WatchedTable {
    int fd = -1;
    MountEntries entries;
};

std::mutex s_tablesLock;
std::map<std::string, WatchedTable> s_tables;

bool readAll(int fd, std::string *text)
{
    text->clear();
    // A kept descriptor stands at the end after its last reading; without the rewind the next one
    // would return nothing.
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

MountEntries parse(const std::string &text)
{
    MountEntries entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        // Lines with fewer than two fields are dropped. Unescaping has to follow the split, since
        // a decoded space would cut a path in two.
        if (fields >> source >> target) {
            entries.emplace_back(unescapeMountField(source), unescapeMountField(target));
        }
    }
    return entries;
}

bool isKernelTable(int fd)
{
    struct statfs st {};
    return fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

bool changedSinceRead(int fd)
{
    // A timeout of 0 makes this a query that does not wait.
    struct pollfd p = {fd, POLLPRI, 0};
    int n = 0;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;  // a change, or an error: read again either way
}

// The entries of the table at path: from memory while the kernel reports no
// change of its table, else read now.
bool loadEntries(const std::string &path, MountEntries *out)
{
    // Held through poll, read and parse, because threads asking for the same path share one
    // descriptor and its offset.
    std::lock_guard<std::mutex> guard(s_tablesLock);
    auto kept = s_tables.find(path);
    if (kept != s_tables.end()) {
        WatchedTable &table = kept->second;
        std::string text;
        if (changedSinceRead(table.fd)) {
            if (!readAll(table.fd, &text)) {
                close(table.fd);
                // Dropping the entry along with its descriptor makes the next call open the table
                // afresh.
                s_tables.erase(kept);
                return false;
            }
            table.entries = parse(text);
        }
        *out = table.entries;
        return true;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    bool read = readAll(fd, &text);
    if (read && isKernelTable(fd)) {
        WatchedTable &table = s_tables[path];
        // The descriptor now belongs to s_tables and stays open, so this path must not close it.
        table.fd = fd;
        table.entries = parse(text);
        *out = table.entries;
        return true;
    }
    close(fd);
    if (read) {
        *out = parse(text);
    }
    return read;
}

}  // namespace

std::string unescapeMountField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // Needs three digits after the backslash; anything shorter is copied as it stands. In
        // "a\040b" the digits 040 read as octal give 32, a space, and the result is "a b".
        if (field[i] == '\\' && i + 3 < field.size() && isdigit(static_cast<unsigned char>(field[i + 1])) &&
            isdigit(static_cast<unsigned char>(field[i + 2])) && isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(static_cast<char>(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            // Skips the digits; the loop's own step then passes the last of them.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool findMountPoint(const std::string &tablePath, const char *device, std::string *mountPoint)
{
    if (device == nullptr || mountPoint == nullptr) {
        return false;
    }
    MountEntries entries;
    if (!loadEntries(tablePath, &entries)) {
        return false;
    }
    char resolved[PATH_MAX];
    // A source that is no path, such as the name given to a tmpfs, makes realpath fail and is
    // compared by name alone.
    std::string real = realpath(device, resolved) != nullptr ? std::string(resolved) : std::string(device);
    bool found = false;
    for (const auto &entry : entries) {
        if (entry.first == device || entry.first == real) {
            *mountPoint = entry.second;
            // No break here: a later line overwrites an earlier one, so the last mount wins.
            // Without a match mountPoint stays untouched.
            found = true;
        }
    }
    return found;
}

}  // namespace zult
