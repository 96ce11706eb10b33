/*
 * Mounts the NVRAM partition through an outside script and empties it when the local copy is not
 * valid. The start step derives the script's mode from a start-work feature bit, mounts, asks
 * whether the copy is valid, clears the directory if it is not, and records the success last. The
 * mount has to come before the clearing, as the entries to remove are those of the mounted
 * partition. Mount and unmount share one command builder and one runner and differ only in the
 * action and the mode.
 */
#include "server/storage/partition/nvram_partition.h"

#include <dirent.h>
#include <errno.h>

#include <string>

#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_flow.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/storage_cmd.h"

namespace {

// Start-work feature bit that forces the repair of the NVRAM copy.
constexpr u64 kForceRepairNvram = 32;
// Configuration detail bit of a mounted NVRAM partition.
constexpr u64 kConfDetailNvram = 2;
constexpr u32 kNvramCmdMaxLen = 127;

VornCmdArgv nvramCmd(const char *action, bool force)
{
    return {storagePath("/ORX/script/vorn_nvram_mount.sh"), VORN_NVRAM_DEVICE, storagePath(VORN_NVRAM_DIR), action,
            force ? "FORCE" : "SAFE"};
}

s32 runNvramCmd(const VornCmdArgv &argv, const char *what)
{
    std::string line = vornJoinArgv(argv);
    // A joined line of 127 characters still runs; one of 128 is refused before the script is
    // started.
    if (line.size() > kNvramCmdMaxLen) {
        VORN_LOG_WARN("VORN_NVRAM: %s nvram failed, cmd(%s) too long.", what, line.c_str());
        return -1;
    }
    s32 status = vornStorageRunArgv(argv);
    if (status != 0) {
        VORN_LOG_WARN("VORN_NVRAM: %s nvram failed, errno(%d).", what, errno);
        VORN_LOG_WARN("VORN_NVRAM: %s nvram failed, ret(%d), cmd(%s).", what, status, line.c_str());
        return -1;
    }
    return 0;
}

// Removes every entry of the partition, keeping the mount point itself.
s32 clearNvramFiles(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        // A directory that does not exist counts as already empty; another open error fails the
        // step.
        return errno == ENOENT ? 0 : -1;
    }
    s32 ret = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // One entry that cannot be removed does not end the loop: the others still go, and the
        // caller still gets -1.
        if (vornRemoveTree((dir + "/" + name).c_str()) != 0) {
            ret = -1;
        }
    }
    closedir(d);
    return ret;
}

}  // namespace

s32 mountVornNvram(bool force) { return runNvramCmd(nvramCmd("MOUNT", force), "mount"); }

s32 unmountVornNvram() { return runNvramCmd(nvramCmd("UNMOUNT", false), "unmount"); }

s32 startVornNvramPartition()
{
    u64 features = 0;
    getServerStartWorkFeature(&features);
    // Only the bit 32 counts: features 33 gives FORCE, features 31 gives SAFE.
    s32 ret = mountVornNvram((features & kForceRepairNvram) != 0);
    if (ret != 0) {
        return ret;
    }
    u8 valid = 0;
    // Without a known validity nothing is deleted. The partition stays mounted on this path, so
    // unmounting it is left to the stop step.
    if (checkVornLocalNvramValid(&valid) != 0) {
        VORN_LOG_WARN("VORN_START_STOP: check nvram valid failed.");
        return -1;
    }
    if (valid == 0) {
        std::string dir = storagePath(VORN_NVRAM_DIR);
        ret = clearNvramFiles(dir);
        if (ret != 0) {
            VORN_LOG_WARN("clear nvram vorn file return fail, ret = %d.", ret);
            return -1;
        }
        VORN_LOG_INFO("clear nvram vorn file(%s) successully.", "/ORX/vorn/nvram/*");
    }
    (void)addConfOperSuccResult(kConfDetailNvram);
    return 0;
}

s32 stopVornNvramPartition() { return unmountVornNvram(); }
