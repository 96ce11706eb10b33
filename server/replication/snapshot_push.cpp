#include "server/replication/snapshot_push.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"
#include "server/replication/snapshot_fetch.h"
#include "server/storage/copies/db_path.h"

namespace fs = std::filesystem;

namespace {

std::atomic<const char *> s_exportDir {VORN_EXPORT_DIR};
std::atomic<const char *> s_exportFallback {VORN_EXPORT_DIR_FALLBACK};

// Pushes of different databases run side by side, so each exports into a
// directory of its own under the export directory and removes only that one
// (and the export directory once it is empty).
std::string workDirOf(const char *exportDir, const char *name) { return (fs::path(exportDir) / name).string(); }

void removeWorkDir(const char *exportDir, const std::string &work)
{
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove(exportDir, ec);
}

// Exports into the database's work directory under exportDir; a failed
// export leaves no directory behind.
bool exportInto(const char *exportDir, const char *name)
{
    std::string work = workDirOf(exportDir, name);
    std::error_code ec;
    fs::create_directories(work, ec);
    if (!ec && vornReplEnv().exportDbToDir(name, work.c_str()) == 0) {
        return true;
    }
    VORN_LOG_WARN("Export db(%s) for sync snapshot.path:%s fail", name, exportDir);
    removeWorkDir(exportDir, work);
    return false;
}

// Where a pushed copy of the database file dbFile waits on the node.
fs::path pushedFileOf(const char *dbFile)
{
    fs::path file(dbFile);
    return file.parent_path() / (VORN_PUSH_PREFIX + file.filename().string());
}

}  // namespace

void setVornExportDirs(const char *first, const char *fallback)
{
    s_exportDir.store(first != nullptr ? first : VORN_EXPORT_DIR);
    s_exportFallback.store(fallback != nullptr ? fallback : VORN_EXPORT_DIR_FALLBACK);
}

s32 syncSnapshotToOtherNode(u32 media, const char *name, u16 node)
{
    const VornReplEnv &env = vornReplEnv();
    u64 online = 0;
    if (vornServFacts().onlineNodeMap(&online) != 0) {
        VORN_LOG_WARN("get online manager node map failed.");
    } else if (node >= std::numeric_limits<u64>::digits || (online & (1ULL << node)) == 0) {
        VORN_LOG_WARN("NodeId(%u) is not the node of NodeMap(%llu).", node, (unsigned long long)online);
        return -1;
    }
    char path[VORN_PATH_LEN] = {0};
    if (name == nullptr || env.getDbFilePath(media, name, path, sizeof(path)) != 0) {
        return -1;
    }
    const char *exportDir = s_exportDir.load();
    if (!exportInto(exportDir, name)) {
        exportDir = s_exportFallback.load();
        if (!exportInto(exportDir, name)) {
            return -1;
        }
    }
    // The export is named as it waits on the node (a transfer keeps the
    // name) and put into the database's directory there.
    std::string work = workDirOf(exportDir, name);
    fs::path pushed = pushedFileOf(path);
    std::string exported = (fs::path(work) / pushed.filename()).string();
    std::error_code ec;
    fs::rename(fs::path(work) / name, exported, ec);
    s32 ret = ec ? -1 : env.putFileToNode(exported.c_str(), node, pushed.parent_path().c_str());
    VORN_LOG_WARN(ret == 0 ? "Sync db snapshot(%s) with export file(%s) to node(%d) success."
                           : "Sync db snapshot(%s) with export file(%s) to node(%d) failed.",
                  name, exported.c_str(), (int)node);
    removeWorkDir(exportDir, work);
    return ret == 0 ? 0 : -1;
}

s32 installPushedDbFile(u32 media, const char *name)
{
    char path[VORN_PATH_LEN] = {0};
    if (name == nullptr || vornReplEnv().getDbFilePath(media, name, path, sizeof(path)) != 0) {
        return -1;
    }
    fs::path pushed = pushedFileOf(path);
    std::error_code ec;
    if (!fs::is_regular_file(pushed, ec)) {
        // Installed already (a repeated answer), or nothing was sent.
        return 0;
    }
    s32 ret = installReceivedDbFile(pushed.c_str(), path);
    VORN_LOG_WARN(ret == 0 ? "VORN_SNAPSHOT_SYNC:pushed copy of db(%s) is in place(%s)."
                           : "VORN_SNAPSHOT_SYNC:pushed copy of db(%s) could not be put in place(%s).",
                  name, path);
    return ret;
}
