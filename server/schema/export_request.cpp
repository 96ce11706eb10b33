/*
 * Answers a client's export request by gathering database copies in a working directory, packing
 * them and delivering the package to the client's node. procVornExportReq reads the request,
 * checks target, kind and state, then runs exportVornFile on one base directory and, if that
 * fails, on a second one. exportVornFile keeps a fixed order: clear leftovers, copy the metadata
 * database and the chosen databases, add the serial number, pack, transfer, clean up. The working
 * directories have fixed names under the base, so the steps count on one export at a time per
 * base.
 */
#include "server/schema/export_request.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "outside/nodefabric/archive.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/core/serv_reply.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/manage_target.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/instance/db_inst_record.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"

namespace {

constexpr u32 VORN_SN_LEN = 64;

std::string contentDir(const char *base) { return std::string(base) + "/" + VORN_EXPORT_CONTENT_DIR; }
std::string tarDir(const char *base) { return std::string(base) + "/" + VORN_EXPORT_TAR_DIR; }

// The request as the client's archive gives it.
struct ExportReq {
    char *dir = nullptr;
    char *name = nullptr;
    u32 option = 0;
    u16 node = 0;
};

s32 answer(void *msg, s32 code) { return code == 0 ? servReplyOkMsg(msg) : servReplyErrorMsg(msg, code); }

// Admission of the named database: 0 when it (or, for the all-databases
// names, every database) can be written now.
s32 checkExportable(const char *name)
{
    // The two failures get different codes: a failed lookup means the database does not exist,
    // while a found one that cannot be written now is busy and may be asked for again.
    u8 canWrite = 0;
    if (checkDbInstCanWriteByName(name, &canWrite) != 0) {
        VORN_LOG_ERR("db inst[%s] not exist.", name);
        return VORN_ERR_DB_NOT_EXIST;
    }
    if (canWrite == 0) {
        VORN_LOG_ERR("db inst[%s] state not ready.", name);
        return VORN_ERR_DB_BUSY;
    }
    return 0;
}

}  // namespace

s32 exportKindCheck(u32 storeType)
{
    return storeType == DB_STORE_VIEW || storeType == DB_STORE_MEMORY ? VORN_ERR_NOT_DISK_DB : 0;
}

// Indexed directly by the request's option, so a row's position must equal its option value, and
// exportVornFile's bound of 2 must grow together with the table.
const ExportRow exportTable[2] = {{0, exportSingleDb}, {1, exportALLDB}};

s32 cleanExportTmpFile(const char *base)
{
    // Both trees are removed before either result is judged, so a failure on the first does not
    // leave the second behind.
    s32 a = vornRemoveTree(contentDir(base).c_str());
    s32 b = vornRemoveTree(tarDir(base).c_str());
    return a == 0 && b == 0 ? 0 : -1;
}

// Makes no check of whether the database supports export. It serves the metadata database and the
// names getAllExportDBName lists; a name chosen by the client comes through exportSingleDb, which
// checks first.
s32 exportSingleDB(const char *dbName, const char *base)
{
    std::string dir = contentDir(base);
    if (exportSqliteFile(dbName, dir.c_str()) != 0) {
        VORN_LOG_ERR("VORN server export data file.path:%s", dir.c_str());
        return -1;
    }
    return 0;
}

s32 exportSingleDb(const char *dbName, const char *base)
{
    if (checkDbSupportExport(dbName) != 1) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: db(%s) is not support export.", dbName);
        return -1;
    }
    return exportSingleDB(dbName, base);
}

s32 exportALLDB(const char *, const char *base)
{
    // The names come as one block of slots, each VORN_DB_NAME_LEN wide, so name i starts at i
    // times that width. The block is freed here, also when a copy fails and ends the loop early.
    char *names = nullptr;
    u32 count = 0;
    if (getAllExportDBName(&names, &count) != 0) {
        return -1;
    }
    s32 ret = 0;
    for (u32 i = 0; i < count && ret == 0; i++) {
        ret = exportSingleDB(names + static_cast<size_t>(i) * VORN_DB_NAME_LEN, base);
    }
    free(names);
    return ret;
}

// Writes "SN=" and the number without a line end, so SN1 becomes "SN=SN1". Failures after the open
// remove the file, so no partial one remains to be packed.
s32 saveCurProductSN(const char *productSN, const char *base)
{
    std::string path = contentDir(base) + "/" + VORN_EXPORT_SN_FILE;
    // A new file of its own: never through a link left in the directory.
    s32 fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        VORN_LOG_ERR("Open file (%s) failed.", path.c_str());
        return -1;
    }
    std::string text = std::string("SN=") + productSN;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closed whether or not the write succeeded, so the descriptor is not leaked, and checked
    // because a write error may be reported only at close.
    bool closed = close(fd) == 0;
    if (!written || !closed) {
        VORN_LOG_ERR("Write file failed, SN:%s.", productSN);
        (void)unlink(path.c_str());
        return -1;
    }
    // The mode given to open counts only when the file is created; a file that was already there
    // and got truncated would keep its old mode.
    if (chmod(path.c_str(), 0600) != 0) {
        VORN_LOG_ERR("chmod file(%s) fail.", path.c_str());
        (void)unlink(path.c_str());
        return -1;
    }
    VORN_LOG_INFO("Save Product SN succ, %s.", productSN);
    return 0;
}

s32 transportDbFile(const char *base, const char *dbName, u16 nodeId, const char *clientDir, u32 number)
{
    // The package is built beside the contents directory and not inside it, so the packing script
    // does not meet its own output. For db1 the file is db1.tgz.
    std::string tars = tarDir(base);
    std::string tarFile = tars + "/" + dbName + ".tgz";
    if (vornMkdir(tars.c_str()) != 0) {
        VORN_LOG_ERR("ret:%d,export %s failed.", -1, tarFile.c_str());
        return -1;
    }
    s32 ret = vornStorageRunArgv({storagePath(VORN_COMPRESS_SCRIPT), contentDir(base), tarFile});
    if (ret != 0) {
        VORN_LOG_ERR("transportDbFile failed errno(%d).", errno);
        VORN_LOG_ERR("ret:%d,export %s failed.", ret, tarFile.c_str());
        return -1;
    }
    if (putSqliteFileToDir(tarFile.c_str(), nodeId, clientDir, number) != 0) {
        VORN_LOG_ERR("Transport dir:%s", tars.c_str());
        VORN_LOG_ERR("Transport  file(%s) to client(nid:%u, path:%s) failed.", tarFile.c_str(), (u32)nodeId,
                     clientDir);
        return VORN_ERR_EXPORT_TRANSFER;
    }
    return 0;
}

s32 exportVornFile(u16 nodeId, const char *clientDir, const char *dbName, u32 option, const char *base)
{
    // Tested before anything is removed or made, because the option later indexes exportTable.
    if (option >= 2) {
        VORN_LOG_ERR("export db param option(%u) error.", option);
        return -1;
    }
    (void)cleanExportTmpFile(base);
    // The directory starts empty after the cleanup, since whatever lies in it goes to the packing
    // script, including files of an earlier export.
    std::string content = contentDir(base);
    if (vornMkdir(content.c_str()) != 0) {
        VORN_LOG_ERR("export (%s) failed.path:%s", dbName, base);
        return -1;
    }
    // The metadata database goes into the package for both options; only the second step depends
    // on the option.
    if (exportSingleDB(VORN_CFG_DB_NAME, base) != 0 || exportTable[option].func(dbName, base) != 0) {
        (void)cleanExportTmpFile(base);
        VORN_LOG_ERR("export (%s) failed.path:%s", dbName, base);
        return -1;
    }
    char sn[VORN_SN_LEN] = {};
    // An empty serial number counts as a failure too, as the package must say which system it came
    // from.
    if (getClusterProductSN(sn, sizeof(sn)) != 0 || sn[0] == '\0') {
        // The directories stay for the next export to remove.
        VORN_LOG_ERR("Get sys Product SN failed, productSN[%s].", sn);
        return -1;
    }
    if (saveCurProductSN(sn, base) != 0) {
        return -1;
    }
    // The result is kept across the cleanup, so a transfer failure still reaches the caller under
    // its own code.
    s32 ret = transportDbFile(base, dbName, nodeId, clientDir, VORN_EXPORT_TRANSFER_NUMBER);
    (void)cleanExportTmpFile(base);
    return ret;
}

s32 procVornExportReq(void *msg, u32 length)
{
    if (msg == nullptr) {
        VORN_LOG_ERR("Input para are NULL.");
        return -1;
    }
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, length);
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN server proc export req fail, deserialize data failed.");
        return answer(msg, VORN_ERR);
    }
    ExportReq req;
    if (getDBInfoFromArch(archive, &req.dir, &req.name, &req.option, &req.node) != 0) {
        VORN_LOG_ERR("VORN server get db info from archive failed.");
        freeArchiveObj(archive);
        return answer(msg, VORN_ERR);
    }
    // From here ret carries the first refusal: each later step runs only while it is 0, and the
    // last line answers with whatever it holds.
    s32 ret = checkManageTarget(msg, req.node, req.dir);
    // A view or in-memory database asked by name is no disk database: it is
    // told so before its state is asked, which would only say it cannot be
    // written or leave the copy step to fail without a reason.
    if (ret == 0 && req.option == 0) {
        ret = exportKindCheck(getDbStoreTypeByName(req.name));
        if (ret != 0) {
            VORN_LOG_ERR("VORN_IMPORT_EXPORT: db(%s) is not support export.", req.name);
        }
    }
    if (ret == 0) {
        ret = checkExportable(req.name);
    }
    if (ret == 0) {
        std::string first = storagePath(VORN_EXPORT_BASE_DIR);
        std::string second = storagePath(VORN_EXPORT_BASE_DIR_FALLBACK);
        ret = exportVornFile(req.node, req.dir, req.name, req.option, first.c_str());
        if (ret != 0) {
            // Failures of every kind lead to the second attempt, a failed transfer included. The
            // client is told only the result of that second attempt.
            VORN_LOG_WARN("Export path:%s failed,try path:%s, ret=%d.", first.c_str(), second.c_str(), ret);
            ret = exportVornFile(req.node, req.dir, req.name, req.option, second.c_str());
        }
        if (ret != 0) {
            VORN_LOG_ERR("VORN server export vorn file failed, ret=%d.", ret);
        }
    }
    // Freed only after the last use of the directory and name that were read from it.
    freeArchiveObj(archive);
    return answer(msg, ret);
}
