#include "server/replication/snapshot_fetch.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {
constexpr u32 VORN_PATH_MAX = 256;
constexpr const char *VORN_FETCH_TMP_DIR = ".vorn_fetch";
}  // namespace

s32 installReceivedDbFile(const char *tmpPath, const char *finalPath)
{
    for (const char *suffix : {"-wal", "-shm"}) {
        std::string side = std::string(finalPath) + suffix;
        if (unlink(side.c_str()) != 0 && errno != ENOENT) {
            VORN_LOG_ERR("remove %s failed(%d).", side.c_str(), errno);
            return -1;
        }
    }
    if (rename(tmpPath, finalPath) != 0) {
        VORN_LOG_ERR("rename %s to %s failed(%d).", tmpPath, finalPath, errno);
        return -1;
    }
    return 0;
}

s32 syncSnapshotFromOtherNode(u32 media, const char *name, u16 source)
{
    const VornReplEnv &env = vornReplEnv();
    char path[VORN_PATH_MAX] = {0};
    if (name == nullptr || env.getDbFilePath(media, name, path, sizeof(path)) != 0) {
        return -1;
    }
    std::filesystem::path finalPath(path);
    std::filesystem::path tmpDir = finalPath.parent_path() / VORN_FETCH_TMP_DIR;
    std::error_code ec;
    std::filesystem::remove_all(tmpDir, ec);
    std::filesystem::create_directories(tmpDir, ec);
    s32 ret = -1;
    if (ec) {
        VORN_LOG_ERR("make dir %s failed.", tmpDir.c_str());
    } else if (env.getFileFromNode(source, path, tmpDir.c_str()) == 0) {
        std::filesystem::path received = tmpDir / finalPath.filename();
        ret = std::filesystem::is_regular_file(received, ec) ? installReceivedDbFile(received.c_str(), path) : -1;
    }
    std::filesystem::remove_all(tmpDir, ec);
    VORN_LOG_WARN(ret == 0 ? "VORN_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) success."
                           : "VORN_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) failed.",
                  name, path, source, finalPath.parent_path().c_str());
    return ret;
}
