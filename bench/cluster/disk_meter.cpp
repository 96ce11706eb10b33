#include "bench/cluster/disk_meter.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace clusterbench {

namespace {

struct Watched {
    bool known = false;
    u32 major = 0;
    u32 minor = 0;
};

Watched g_watched;

// One line of /proc/diskstats, when it is device major:minor's.
bool parseDiskstatsLine(const std::string &line, u32 major, u32 minor, DiskMark *mark)
{
    // major minor name, then reads (4 fields), writes: completed, merged,
    // sectors, ms; in flight; ms busy.
    std::istringstream in(line);
    u64 f[12];
    std::string name;
    if (!(in >> f[0] >> f[1] >> name)) {
        return false;
    }
    if (f[0] != major || f[1] != minor) {
        return false;
    }
    for (int i = 2; i < 12; i++) {
        if (!(in >> f[i])) {
            return false;
        }
    }
    mark->known = true;
    mark->sectorsWritten = f[8];
    mark->busyMs = f[11];
    return true;
}

}  // namespace

void watchDiskOf(const std::string &dir)
{
    struct stat st {};
    g_watched = Watched{};
    if (stat(dir.c_str(), &st) != 0 || major(st.st_dev) == 0) {
        return;
    }
    g_watched = Watched{true, major(st.st_dev), minor(st.st_dev)};
}

DiskMark markDisk()
{
    DiskMark mark;
    if (!g_watched.known) {
        return mark;
    }
    std::ifstream stats("/proc/diskstats");
    std::string line;
    while (std::getline(stats, line)) {
        if (parseDiskstatsLine(line, g_watched.major, g_watched.minor, &mark)) {
            break;
        }
    }
    return mark;
}

DiskUse diskUseSince(const DiskMark &mark, double seconds)
{
    DiskUse use;
    DiskMark now = markDisk();
    if (!mark.known || !now.known || seconds <= 0) {
        return use;
    }
    use.known = true;
    // The kernel counts sectors of 512 bytes whatever the device's own size.
    use.bytesWritten = (double)(now.sectorsWritten - mark.sectorsWritten) * 512;
    use.busyShare = (double)(now.busyMs - mark.busyMs) / (seconds * 1000);
    return use;
}

}  // namespace clusterbench
