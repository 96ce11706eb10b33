#include "server/storage/copies/db_file_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "outside/sysfacts/sysfacts.h"
#include "platform/file_cmd.h"
#include "server/core/serv_facts.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

// Closes a handle even when its open failed.
struct ConnOwner {
    sqlite3 *conn = nullptr;
    ~ConnOwner() { sqlite3_close(conn); }
};

// An exported copy is a new file that nobody reads before the export ends:
// it is written without a rollback journal and without a sync per
// transaction (a failed export is never used, whatever it left), and made
// durable once at the end. With SQLite's defaults the copy and the drop of
// the id table each journal and sync the file, which made an export ten
// times slower than copying the file.
void writeCopyUnjournaled(sqlite3 *conn)
{
    (void)sqlite3_exec(conn, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
}

// The descriptor of the connection's own handle of the file at path, or -1.
// SQLite's unix file systems keep it in the fourth field of their file
// record (methods, file system, inode record, descriptor); the record is
// read so only when the connection's file system, asked through SQLite's
// public call, is one of them (a layer of another shape, such as a test's,
// is never read as one), and the descriptor is used only when it is that
// very file (same device and inode), and only read at given offsets, which
// leaves its position and its locks as they are.
int ownDescriptor(sqlite3 *conn, sqlite3_file *file, const char *path)
{
    sqlite3_vfs *fs = nullptr;
    if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_VFS_POINTER, &fs) != SQLITE_OK || fs == nullptr ||
        fs->zName == nullptr || strncmp(fs->zName, "unix", 4) != 0) {
        return -1;
    }
    struct UnixFileHead {
        const sqlite3_io_methods *methods;
        sqlite3_vfs *vfs;
        void *inode;
        int fd;
    };
    const auto *head = reinterpret_cast<const UnixFileHead *>(file);
    struct stat byPath {}, byFd {};
    if (head->vfs != fs || head->fd < 0 || stat(path, &byPath) != 0 || fstat(head->fd, &byFd) != 0 || byPath.st_dev != byFd.st_dev ||
        byPath.st_ino != byFd.st_ino) {
        return -1;
    }
    return head->fd;
}

// Copies size bytes of in into out inside the kernel, page cache to page
// cache, as a file copy does; false when the kernel cannot (the caller then
// copies through SQLite's reads).
bool copyInKernel(int in, int out, sqlite3_int64 size)
{
    loff_t from = 0, to = 0;
    while (from < size) {
        ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(size - from), 0);
        if (n <= 0) {
            return false;
        }
    }
    return true;
}

// Copies the database file through the connection's own handle of it. A
// descriptor of the live file opened and closed here would drop every lock
// this process holds on it (a close releases all of a process's record locks
// on the file), and another process could then fold and delete the
// write-ahead log this server is still writing into: its later commits
// would be lost with the unlinked log. The handle's descriptor is copied
// from in the kernel where it can be (half the work of reading into this
// process and writing out again), else the handle is read piece by piece.
bool copyThroughOwnHandle(sqlite3 *conn, const char *path, int out)
{
    sqlite3_file *file = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
        return false;
    }
    int in = ownDescriptor(conn, file, path);
    if (in >= 0 && copyInKernel(in, out, size)) {
        return true;
    }
    constexpr sqlite3_int64 kChunk = 1 << 20;
    std::string buf(static_cast<size_t>(std::min(size, kChunk)), '\0');
    for (sqlite3_int64 at = 0; at < size;) {
        int amt = static_cast<int>(std::min(size - at, kChunk));
        if (file->pMethods->xRead(file, buf.data(), amt, at) != SQLITE_OK) {
            return false;
        }
        for (int done = 0; done < amt;) {
            ssize_t n = pwrite(out, buf.data() + done, static_cast<size_t>(amt - done), at + done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<int>(n);
        }
        at += amt;
    }
    return true;
}

// Folds the write-ahead log into the file and empties it, or false at once
// when the file is busy. The checkpoint holds the file's write lock while it
// runs; waiting there for a writer, or for readers still on the log, would
// keep the database's own writer waiting behind the copy. So it never waits:
// a busy database is copied page by page instead.
bool truncateLogWithoutWaiting(sqlite3 *conn)
{
    sqliteConnWaitWhenBusy(conn, false);
    bool done = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    sqliteConnWaitWhenBusy(conn, true);
    return done;
}

// Reads the file as it is when the connection's write-ahead log is empty:
// a checkpoint folds the log into the file and truncates it, and the read
// transaction held over the copy keeps every later checkpoint from writing
// into the file until it ends (a reader of an emptied log reads the file
// alone). A busy checkpoint, or a log written again before the transaction
// began, means the file alone is not the database: false, nothing copied,
// and the page-by-page backup runs instead. Copying the file reads it once,
// in large pieces, where the backup reads and writes every page through both
// connections' caches, two to ten times slower. A part written before a
// failure stays for the caller to remove.
bool copyFileOfQuietDb(sqlite3 *conn, const std::string &des)
{
    const char *src = sqlite3_db_filename(conn, "main");
    if (src == nullptr || *src == '\0' || !truncateLogWithoutWaiting(conn) ||
        sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        (void)sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    struct stat log {};
    bool copied = false;
    if (stat((std::string(src) + "-wal").c_str(), &log) == 0 ? log.st_size == 0 : errno == ENOENT) {
        int out = open(des.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            copied = copyThroughOwnHandle(conn, src, out);
            close(out);
        }
    }
    (void)sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
    return copied;
}

// A whole-file copy of a database in write-ahead-log mode carries that mode
// in header bytes 18 and 19 (2 and 2), and opening it so would make a log
// beside it, which a transfer of the file leaves behind. The copy was taken
// with the log empty, so it is whole in its one file: setting both bytes to
// 1 (rollback journal) is all that leaving the mode would write, without
// opening the copy in that mode first (a log, its index and a checkpoint
// made and removed again, half an export's time). False when the header
// cannot be read or written.
bool leaveLogModeInHeader(const std::string &file)
{
    constexpr off_t kWriteVersionAt = 18;
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char versions[2] = {0, 0};
    bool ok = pread(fd, versions, sizeof(versions), kWriteVersionAt) == static_cast<ssize_t>(sizeof(versions));
    if (ok && (versions[0] != 1 || versions[1] != 1)) {
        const unsigned char rollback[2] = {1, 1};
        ok = pwrite(fd, rollback, sizeof(rollback), kWriteVersionAt) == static_cast<ssize_t>(sizeof(rollback));
    }
    close(fd);
    return ok;
}

s32 syncFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    s32 ret = fdatasync(fd) == 0 ? 0 : -1;
    close(fd);
    return ret;
}

// Runs one of the transfer scripts with its four arguments, no shell.
s32 runTransferScript(const char *script, const char *verb, u16 nodeId, const char *srcPath, const char *desDir,
                      u32 number)
{
    char first[CLUSTER_NODE_IP_LEN] = {0}, second[CLUSTER_NODE_IP_LEN] = {0};
    if (getClusterNodeIpInfoByNid(nodeId, first, second) != 0) {
        VORN_LOG_WARN("VORN server get ip addr failed,nid=%u.", nodeId);
        return -1;
    }
    std::string path = storagePath(script);
    std::string numberText = std::to_string(number);
    for (char *ip : {first, second}) {
        // Every transfer to a peer names its address: a fact for a reader
        // tracing transfers, not an error.
        VORN_LOG_DBG("get node(%u) ip is (%s).", nodeId, ip);
        std::string cmd = path + " " + ip + " " + srcPath + " " + desDir + " " + numberText;
        char *argv[] = {path.data(), ip, const_cast<char *>(srcPath), const_cast<char *>(desDir), numberText.data(),
                        nullptr};
        s32 status = __zul_execv(argv, nullptr, -1);
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            VORN_LOG_INFO("VORN server %s file cmd(%s) success.", verb, cmd.c_str());
            return 0;
        }
        VORN_LOG_WARN("VORN server %s file failed, errno(%d).", verb, errno);
        VORN_LOG_WARN("VORN server %s file failed, ret(%d), cmd(%s).", verb, status, cmd.c_str());
    }
    return -1;
}

}  // namespace

s32 backupSqliteFile(const char *srcPath, const char *desPath)
{
    // The source is read only and must exist: opening it with create would
    // make an empty database whose copy wipes the destination.
    ConnOwner src;
    if (sqlite3_open_v2(srcPath, &src.conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        VORN_LOG_WARN("VORN server open des db(%s) failed(err:%s).", srcPath,
                      src.conn != nullptr ? sqlite3_errmsg(src.conn) : "");
        return -1;
    }
    addSqlCrcCheck(src.conn, srcPath);
    ConnOwner des;
    if (sqlite3_open(desPath, &des.conn) != SQLITE_OK) {
        VORN_LOG_WARN("VORN server open des db(%s) failed(err:%s).", desPath,
                      des.conn != nullptr ? sqlite3_errmsg(des.conn) : "");
        return -1;
    }
    sqlite3_backup *backup = sqlite3_backup_init(des.conn, "main", src.conn, "main");
    if (backup == nullptr) {
        VORN_LOG_WARN("VORN server backup(%s to %s) failed:%s.", srcPath, desPath, sqlite3_errmsg(des.conn));
        return -1;
    }
    VORN_LOG_INFO("VORN server begin to export(%s to %s).", srcPath, desPath);
    s32 step = sqlite3_backup_step(backup, -1);
    s32 ret = 0;
    if (step != SQLITE_DONE) {
        VORN_LOG_WARN("VORN serv back file failed(ret=%d), srcPath=%s, desPath=%s", step, srcPath, desPath);
        ret = step == SQLITE_NOTADB ? SQLITE_NOTADB : -1;
    }
    sqlite3_backup_finish(backup);
    return ret;
}

namespace {

// The export of a live database into dir/dbName; durable: the copy is made
// durable once at the end, for a copy that stays where it was written.
s32 exportLiveDb(const char *dbName, const char *dir, bool durable)
{
    DbInstInfo info{};
    // The metadata database has its own record outside the registry (id 0).
    bool metadata = dbName != nullptr && strcmp(dbName, VORN_CFG_DB_NAME) == 0;
    if (metadata) {
        info.mediaType = g_cfgDbInst.mediaType;
        info.dbId = 0;
    } else if (dumpVornInstByDbName(dbName, &info) != 0) {
        VORN_LOG_ERR("VORN server get db(%s) inst info failed.", dbName);
        return -1;
    }
    u32 mode = info.mediaType == DB_MEDIA_NVRAM ? PROC_MODE_CACHE : PROC_MODE_DISK;
    char path[VORN_PATH_LEN] = {0};
    getDbFilePath(info.mediaType == DB_MEDIA_NVRAM ? DB_MEDIA_NVRAM : DB_MEDIA_STORE, dbName, path);
    s32 dbId = info.dbId;
    sqlite3 *conn = getDbConnOfDbInstance(dbId, mode);
    if (conn == nullptr) {
        VORN_LOG_INFO("VORN server get src file conn is NULL.");
        return -1;
    }
    std::string des = std::string(dir) + "/" + dbName;
    VORN_LOG_INFO("VORN server export dbName(%s) and dir(%s).", dbName, dir);
    VORN_LOG_INFO("VORN server begin to export dbname(%s:%s to %s).", dbName, path, dir);
    bool fileCopied = copyFileOfQuietDb(conn, des) && leaveLogModeInHeader(des);
    if (!fileCopied) {
        // The backup then writes a database of its own, not into a part.
        (void)unlink(des.c_str());
    }
    ConnOwner out;
    if (sqlite3_open(des.c_str(), &out.conn) != SQLITE_OK) {
        VORN_LOG_WARN("VORN server open des db(%s) failed(err:%s).", des.c_str(),
                      out.conn != nullptr ? sqlite3_errmsg(out.conn) : "");
        addDbConnToDbInst(dbId, conn, mode);
        return -1;
    }
    s32 ret = 0;
    writeCopyUnjournaled(out.conn);
    if (!fileCopied) {
        sqlite3_backup *backup = sqlite3_backup_init(out.conn, "main", conn, "main");
        if (backup == nullptr) {
            VORN_LOG_WARN("VORN server backup(name(%s):%s to %s) failed:%s.", dbName, path, dir,
                          sqlite3_errmsg(out.conn));
            addDbConnToDbInst(dbId, conn, mode);
            return -1;
        }
        s32 step = sqlite3_backup_step(backup, -1);
        if (step != SQLITE_DONE) {
            VORN_LOG_WARN("VORN serv back file failed(%d),dbName=%s, srcPath=%s, desPath=%s", step, dbName, path,
                          des.c_str());
            ret = -1;
        }
        sqlite3_backup_finish(backup);
    }
    // A page-by-page copy of a database in write-ahead-log mode carries that
    // mode in its header too, and the drop below would go to a log file
    // beside it that a transfer of the file leaves behind: the copy is taken
    // out of that mode first, with nothing in its log yet (a whole-file copy
    // left it above). The copy must not carry this node's database id.
    if (ret == 0 && !fileCopied) {
        (void)sqlite3_exec(out.conn, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
        writeCopyUnjournaled(out.conn);
    }
    if (ret == 0) {
        ret = delTaleFormDb(out.conn, "db_info_tbl");
    }
    sqlite3_close(out.conn);
    out.conn = nullptr;
    addDbConnToDbInst(dbId, conn, mode);
    if (ret == 0 && durable && syncFile(des) != 0) {
        VORN_LOG_WARN("VORN serv back file failed(%d),dbName=%s, srcPath=%s, desPath=%s", errno, dbName, path,
                      des.c_str());
        ret = -1;
    }
    return ret;
}

}  // namespace

s32 exportSqliteFile(const char *dbName, const char *dir) { return exportLiveDb(dbName, dir, true); }

s32 exportDbForTransfer(const char *dbName, const char *dir) { return exportLiveDb(dbName, dir, false); }

s32 delTaleFormDb(sqlite3 *conn, const char *tableName)
{
    if (conn == nullptr) {
        VORN_LOG_WARN("SQL connect is null.");
        return -1;
    }
    if (!isSqlIdentifier(tableName)) {
        VORN_LOG_WARN("sqlite prepare sql fail:%s", "table name refused");
        return -1;
    }
    std::string sql = "DROP TABLE " + sqlIdent(tableName) + ";";
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        VORN_LOG_WARN("sqlite prepare sql fail:%s", sqlite3_errmsg(conn));
        return -1;
    }
    s32 step = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) {
        VORN_LOG_WARN("sqlite step sql fail(return code=%d, error msg is:%s).", step, sqlite3_errmsg(conn));
        return -1;
    }
    return 0;
}

s32 cpSqliteFileToLocalDir(const char *srcPath, const char *desPath)
{
    if (ZULT_CmdCp(srcPath, desPath, 0) != 0) {
        VORN_LOG_WARN("VORN server cp file(%s to %s) failed.", srcPath, desPath);
        return -1;
    }
    VORN_LOG_INFO("VORN server cp file(%s to %s) success.", srcPath, desPath);
    return 0;
}

s32 getSqliteFileToRemoteDir(u16 nodeId, const char *srcPath, const char *desDir, u32 number)
{
    return runTransferScript(VORN_GET_FILE_SCRIPT, "get", nodeId, srcPath, desDir, number);
}

s32 putSqliteFileToRemoteDir(const char *srcPath, u16 nodeId, const char *desDir, u32 number)
{
    return runTransferScript(VORN_PUT_FILE_SCRIPT, "put", nodeId, srcPath, desDir, number);
}

s32 getSqliteFileFormDir(u16 nodeId, const char *srcPath, const char *desDir, u32 number)
{
    if (nodeId == vornServFacts().localNodeId()) {
        return cpSqliteFileToLocalDir(srcPath, desDir);
    }
    return getSqliteFileToRemoteDir(nodeId, srcPath, desDir, number);
}

s32 putSqliteFileToDir(const char *srcPath, u16 nodeId, const char *desDir, u32 number)
{
    if (nodeId == vornServFacts().localNodeId()) {
        // A put lands inside the directory, made when missing, as a transfer
        // to another node does; a plain copy would take a missing directory's
        // name for the file.
        if (desDir == nullptr || ZULT_CmdMkdir(desDir) != 0) {
            VORN_LOG_WARN("VORN server make dir(%s) for a put failed.", desDir != nullptr ? desDir : "");
            return -1;
        }
        return cpSqliteFileToLocalDir(srcPath, (std::string(desDir) + "/").c_str());
    }
    return putSqliteFileToRemoteDir(srcPath, nodeId, desDir, number);
}

s32 getDbTypeFromImportMetaDb(const char *metaPath, const char *dbName, char out[32])
{
    ConnOwner meta;
    if (sqlite3_open_v2(metaPath, &meta.conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        VORN_LOG_WARN("VORN server open src db(%s) failed(err:%s).", metaPath,
                      meta.conn != nullptr ? sqlite3_errmsg(meta.conn) : "");
        return -1;
    }
    addSqlCrcCheck(meta.conn, metaPath);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(meta.conn, "SELECT db_type FROM db_instance_record WHERE db_file_name = ?;", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        VORN_LOG_WARN("sqlite prepare sql fail:%s", sqlite3_errmsg(meta.conn));
        return -1;
    }
    sqlite3_bind_text(stmt, 1, dbName, -1, SQLITE_STATIC);
    s32 step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        if (type != nullptr) {
            snprintf(out, 32, "%s", type);
        }
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) {
        VORN_LOG_WARN("sqlite step sql fail(return code=%d, error msg is:%s).", step, sqlite3_errmsg(meta.conn));
        return -1;
    }
    return 0;
}
