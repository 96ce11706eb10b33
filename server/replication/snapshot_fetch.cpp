#include "server/replication/snapshot_fetch.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"
#include "server/storage/side_by_side.h"
#include "server/storage/copies/db_path.h"

namespace {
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

s32 checkpointReceivedDbFile(const char *file)
{
    sqlite3 *db = nullptr;
    s32 ret = -1;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr) == SQLITE_OK) {
        ret = 0;
    } else {
        VORN_LOG_ERR("checkpoint of received db %s failed(%s).", file, db != nullptr ? sqlite3_errmsg(db) : "");
    }
    sqlite3_close(db);
    // The log was folded in by the checkpoint and the close; what is left of
    // it beside the file must not follow it into place.
    for (const char *suffix : {"-wal", "-shm"}) {
        (void)unlink((std::string(file) + suffix).c_str());
    }
    return ret;
}

s32 syncSnapshotFromOtherNode(u32 media, const char *name, u16 source)
{
    const VornReplEnv &env = vornReplEnv();
    char path[VORN_PATH_LEN] = {0};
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
    } else {
        // The source's write-ahead log holds committed pages its main file may
        // not have yet; brought along (there may be none), it is folded in
        // here, so what is installed is one whole, checkpointed file. The two
        // transfers are programs of their own: they run side by side, and a
        // missing log costs no more than the main file's transfer.
        std::string wal = std::string(path) + "-wal";
        s32 fetched = -1;
        (void)runSideBySide({[&] { return fetched = env.getFileFromNode(source, path, tmpDir.c_str()); },
                             [&] { return env.getFileFromNode(source, wal.c_str(), tmpDir.c_str()); }},
                            2);
        std::filesystem::path received = tmpDir / finalPath.filename();
        ret = fetched == 0 && std::filesystem::is_regular_file(received, ec) &&
                      checkpointReceivedDbFile(received.c_str()) == 0
                  ? installReceivedDbFile(received.c_str(), path)
                  : -1;
    }
    std::filesystem::remove_all(tmpDir, ec);
    VORN_LOG_WARN(ret == 0 ? "VORN_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) success."
                           : "VORN_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) failed.",
                  name, path, source, finalPath.parent_path().c_str());
    return ret;
}
