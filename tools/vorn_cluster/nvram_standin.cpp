#include "tools/vorn_cluster/nvram_standin.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/vorn_cluster/cluster_layout.h"

namespace vorncluster {
namespace fs = std::filesystem;

namespace {

// A directory on another device than its parent is a mount point.
bool isMountPoint(const std::string &path)
{
    struct stat self {}, parent {};
    // A path that cannot be examined counts as not mounted.
    return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

int copyTree(const std::string &from, const std::string &to, std::string *err)
{
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                           fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *err = "cannot copy the NVRAM content from " + from + " to " + to + ": " + ec.message();
        return -1;
    }
    return 0;
}

} // namespace

int mountNvramStandIn(const std::string &dir, u32 node, std::string *err)
{
    const std::string target = nvramDir(dir, node);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        *err = "cannot create " + target + ": " + ec.message();
        return -1;
    }
    if (isMountPoint(target)) {
        return 0; // left by a cluster that ended without "down": keep its content
    }
    std::string options = std::string("size=") + kNvramSize + ",mode=0755";
    if (mount(kNvramDevice, target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *err = "cannot mount the NVRAM stand-in at " + target + ": " + strerror(errno);
        return -1;
    }
    const std::string saved = nvramSavedDir(dir, node);
    // No saved directory means there is nothing to put back, as on a first start. Once the content
    // is in the mount again the saved tree would go stale, so it is removed.
    if (fs::is_directory(saved, ec)) {
        if (copyTree(saved, target, err) != 0) {
            return -1;
        }
        fs::remove_all(saved, ec);
    }
    return 0;
}

int unmountNvramStandIn(const std::string &dir, u32 node, bool save, std::string *err)
{
    const std::string target = nvramDir(dir, node);
    if (!isMountPoint(target)) {
        return 0;
    }
    int rc = 0;
    if (save) {
        const std::string saved = nvramSavedDir(dir, node);
        std::error_code ec;
        // copyTree merges into what is there, so without this files deleted since the last save
        // would come back.
        fs::remove_all(saved, ec);
        fs::create_directories(saved, ec);
        rc = copyTree(target, saved, err);
    }
    // MNT_DETACH works even while files are open. After a failed copy the mount goes too, but *err
    // keeps the copy's message.
    if (umount2(target.c_str(), MNT_DETACH) != 0 && rc == 0) {
        *err = "cannot unmount the NVRAM stand-in at " + target + ": " + strerror(errno);
        rc = -1;
    }
    return rc;
}

namespace {

// A mountinfo field with its octal escapes (\040 for a blank) undone.
std::string unescape(const std::string &field)
{
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        // For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank; i then skips the three digits. A
        // backslash without three octal digits after it is kept.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

} // namespace

std::vector<std::string> nvramStandInMounts(const std::string &mountinfo)
{
    std::vector<std::string> out;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        std::string f;
        while (in >> f) {
            fields.push_back(f);
        }
        // id parent dev root mountpoint options [optional...] - type source super
        auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields varies, so type and source are found from the lone dash.
        // The distance to the end counts the dash itself: 3 means dash, type and source are there.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) {
            continue;
        }
        if (*(dash + 1) == "tmpfs" && unescape(*(dash + 2)) == kNvramDevice) {
            out.push_back(unescape(fields[4]));
        }
    }
    return out;
}

} // namespace vorncluster
