/*
 * Answers questions about this node's NVRAM state and disks. The NVRAM state comes from the node
 * configuration, while disk names and health come from a text table with one disk per line: id,
 * name and an optional health of 0 or 1. Both disk queries go through findDisk, which has
 * loadTable read and check the table anew on each call, so an edited table counts from the next
 * query. Only the table path is shared state, guarded by s_pathLock.
 */
#include "outside/nvram/nvram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "outside/nodefabric/node_config.h"
#include "outside/nvram/nvram_seam.h"
#include "platform/log.h"

#pragma weak DBG_Log

namespace {

constexpr size_t kMaxTableBytes = 64 * 1024;
constexpr u32 kNvramLogPid = 621;

struct DiskFacts {
    std::string name;
    int healthy = -1; // -1: the table does not say
};

std::mutex s_pathLock;
std::string s_tablePath = NVRAM_DEVICE_TABLE_PATH;

void nvramLog(const std::string &text)
{
    if (&DBG_Log != nullptr) {
        DBG_Log(kNvramLogPid, DBG_LOG_WARNING, __func__, __LINE__, 0, "%s", text.c_str());
    } else {
        fprintf(stderr, "nvram: %s\n", text.c_str());
    }
}

// Returns a copy, so the lock is not held while the file is read.
std::string tablePath()
{
    std::lock_guard<std::mutex> lock(s_pathLock);
    return s_tablePath;
}

// Accepts decimal or 0x-prefixed hex: "0x1F" gives 31, while "010" is decimal 10. The whole string
// must be used up, so "12a" fails, as does a value over 32 bits.
bool parseId(const std::string &s, u32 *out)
{
    int base = 10;
    size_t skip = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        skip = 2;
    }
    auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), *out, base);
    return s.size() > skip && ec == std::errc() && end == s.data() + s.size();
}

bool validName(const std::string &s)
{
    // A name of exactly NVRAM_DEVICE_NAME_LEN characters is refused, which leaves room for the
    // terminating zero.
    if (s.empty() || s.size() >= NVRAM_DEVICE_NAME_LEN || s == "." || s == "..") {
        return false;
    }
    for (char c : s) {
        // A slash is not in the set, so a name cannot span directories.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Reads the whole table; a table with any bad line is refused as a whole, so a
// typo never makes a disk look healthy.
bool loadTable(std::map<u32, DiskFacts> *table)
{
    const std::string path = tablePath();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // Checked on the open descriptor, so the facts belong to the very file that is read below. A
    // file that others may write is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0 ||
        static_cast<size_t>(st.st_size) > kMaxTableBytes) {
        close(fd);
        nvramLog(path + " is not a private regular file of acceptable size, refused");
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    if (n != st.st_size) {
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Cuts a comment; without a '#', find gives npos and the whole line is kept.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string id, name, health, extra;
        if (!(fields >> id)) {
            continue;
        }
        // Missing fields stay empty: no name fails validName, no health leaves -1, and a fourth
        // field lands in extra and spoils the line.
        fields >> name >> health >> extra;
        DiskFacts disk;
        u32 logicId = 0;
        // An id listed twice is an error too; neither line wins.
        bool ok = parseId(id, &logicId) && validName(name) && extra.empty() && table->count(logicId) == 0;
        if (ok && !health.empty()) {
            ok = health == "0" || health == "1";
            disk.healthy = health == "1" ? 1 : 0;
        }
        if (!ok) {
            nvramLog(path + " line " + std::to_string(lineNo) + " is malformed, table refused");
            return false;
        }
        disk.name = name;
        (*table)[logicId] = disk;
    }
    return true;
}

bool findDisk(u32 logicId, DiskFacts *out)
{
    std::map<u32, DiskFacts> table;
    if (!loadTable(&table)) {
        return false;
    }
    auto it = table.find(logicId);
    if (it == table.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

} // namespace

void setNvramDeviceTablePathForTest(const std::string &path)
{
    std::lock_guard<std::mutex> lock(s_pathLock);
    // An empty path brings back the default table.
    s_tablePath = path.empty() ? NVRAM_DEVICE_TABLE_PATH : path;
}

extern "C" {

s32 getNvramState(u32 *state)
{
    std::shared_ptr<const NodeConfig> cfg = currentNodeConfig();
    if (state == nullptr || nodeConfigLoadResult() != 0) {
        return -1;
    }
    *state = cfg->nvramState;
    return 0;
}

s32 getBDMDeviceNameByLogicId(u32 logicId, char *name, u32 len)
{
    DiskFacts disk;
    // The name needs room for its terminator: "sda" takes a len of at least 4.
    if (name == nullptr || !findDisk(logicId, &disk) || disk.name.size() >= len) {
        return -1;
    }
    memcpy(name, disk.name.c_str(), disk.name.size() + 1);
    return 0;
}

s32 getLdDeviceHealthyInfo(u32 logicId, u32 *healthy)
{
    DiskFacts disk;
    // An unstated health is an error to the caller, never a guess; -1 must not reach the cast
    // below.
    if (healthy == nullptr || !findDisk(logicId, &disk) || disk.healthy < 0) {
        return -1;
    }
    *healthy = static_cast<u32>(disk.healthy);
    return 0;
}

} // extern "C"
