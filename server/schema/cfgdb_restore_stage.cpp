#include "server/schema/cfgdb_restore_stage.h"

#include <dirent.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/file_cmd.h"
#include "server/core/cls_info.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_env.h"
#include "server/schema/cfgdb_backup.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_placed.h"
#include "server/schema/manage_service.h"
#include "server/storage/instance/db_inst.h"

namespace {

// The backup's product, version and time from its file name: the last
// component only, since a directory's own "-" or "." would end tokens too.
s32 readBackupName(const char *path, u32 *version)
{
    std::string product;
    u64 time = 0;
    const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
    const char *base = slash != nullptr ? slash + 1 : path;
    if (base == nullptr || getCfgdbBackupInfoFromFilename(base, &product, version, &time) != 0) {
        VORN_LOG_ERR("not cfgdb bakcup file.");
        return -1;
    }
    return 0;
}

const std::string &stageDir() { return vornBackupDirs().cfgdbTarDir; }
const std::string &fetchDir() { return vornBackupDirs().cfgdbTempDir; }

bool isRegularFile(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string realPathOf(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The directory the packed copies land in when the backup is unpacked under
// root: the staging directory's path without its leading "/", as the tar
// tool stored it.
std::string memberDirUnder(const std::string &root)
{
    std::string prefix = stageDir();
    while (!prefix.empty() && prefix.front() == '/') {
        prefix.erase(prefix.begin());
    }
    return root + "/" + prefix;
}

// Moves the unpacked copies into the staging directory: only regular files
// named as a database, in the member directory itself (reached through no
// link), each intact. Anything else the file holds stays behind and is
// removed with the fetch directory.
s32 stageMembers(const std::string &unpacked)
{
    std::string members = memberDirUnder(unpacked);
    std::string root = realPathOf(unpacked);
    if (root.empty() || realPathOf(members) != memberDirUnder(root)) {
        VORN_LOG_ERR("VORN server get db info from archive failed.");
        return -1;
    }
    DIR *dir = opendir(members.c_str());
    if (dir == nullptr) {
        VORN_LOG_ERR("VORN server get db info from archive failed.");
        return -1;
    }
    s32 ret = 0;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string from = members + "/" + name;
        if (!isImportDbName(name.c_str()) || !isRegularFile(from)) {
            VORN_LOG_WARN("cfgdb backup member(%s) is not a database file, skipped.", name.c_str());
            continue;
        }
        if (!isIntactDbMember(from)) {
            VORN_LOG_ERR("cfgdb backup member(%s) is not an intact database.", name.c_str());
            ret = -1;
            break;
        }
        std::string to = stageDir() + "/" + name;
        if (rename(from.c_str(), to.c_str()) != 0) {
            VORN_LOG_ERR("VORN server mv file from %s to %s faild.", from.c_str(), to.c_str());
            ret = -1;
            break;
        }
    }
    closedir(dir);
    return ret;
}

s32 unpackInto(const std::string &packed)
{
    std::string unpacked = fetchDir() + "/unpacked";
    if (vornMkdir(stageDir().c_str()) != 0 || vornMkdir(unpacked.c_str()) != 0) {
        VORN_LOG_ERR("vorn server mkdir %s failed.", stageDir().c_str());
        return -1;
    }
    if (ZULT_CmdTar(packed.c_str(), unpacked.c_str(), 1) != 0 || stageMembers(unpacked) != 0) {
        VORN_LOG_ERR("VORN server get db file from tar failed.");
        return -1;
    }
    return 0;
}

struct CfgdbOfServer {
    std::string name;
    std::string type;
};

s32 cfgdbsOfServer(std::vector<CfgdbOfServer> *out)
{
    std::vector<BackupDbEntry> dbs;
    if (vornBackupEnv().listDiskDbs(&dbs) != 0) {
        VORN_LOG_ERR("get all instance info fail.");
        return -1;
    }
    out->clear();
    for (const BackupDbEntry &db : dbs) {
        if (db.type == VORN_CFGDB_TYPE) {
            out->push_back({db.name, db.type});
        }
    }
    return 0;
}

// The backup's schema version against the running one. An older copy is
// upgraded when its database restarts by name, by its own recorded version
// (the start of a database upgrades any copy older than the service), so
// it is taken here like the others; this says which case it is.
void logBackupVersion(u32 version)
{
    if (version == VORN_SERVICE_SCHEMA_VERSION) {
        VORN_LOG_INFO("Check db schema version is OK, No need to upgrade.");
    } else if (version > VORN_SERVICE_SCHEMA_VERSION) {
        VORN_LOG_INFO("Check db schema version is larger, do rollback now.");
    } else {
        VORN_LOG_INFO("Check db schema version(%u) is smaller, upgraded when its databases restart.", version);
    }
}

// Puts one staged copy into the database's instance directory of the next
// import sequence (and its NVRAM directory when the type keeps a copy
// there); the directories made are added to made.
s32 putInPlace(const CfgdbOfServer &db, std::vector<std::string> *made)
{
    const VornImportEnv &env = vornImportEnv();
    u64 seq = importSeqOf(db.name.c_str());
    std::string from = stageDir() + "/" + db.name;
    std::vector<std::string> medias {vornImportDirs().storeDir};
    if (env.nvramCopy(db.type.c_str())) {
        medias.push_back(vornImportDirs().nvramDir);
    }
    for (size_t i = 0; i < medias.size(); i++) {
        // The next sequence's directory is never a served one: one left by a
        // restore or import that did not finish goes first.
        std::string dir = importInstDir(medias[i], db.name.c_str(), seq);
        (void)vornRemoveTree(dir.c_str());
        if (vornMkdir(dir.c_str()) != 0) {
            VORN_LOG_ERR("mkdir (%s) failed.", dir.c_str());
            return -1;
        }
        made->push_back(dir);
        std::string to = dir + "/" + db.name;
        bool last = i + 1 == medias.size();
        s32 ret = last ? ZULT_CmdMv(from.c_str(), to.c_str(), 0) : ZULT_CmdCp(from.c_str(), to.c_str(), 0);
        if (ret != 0) {
            VORN_LOG_ERR("VORN server mv file from %s to %s faild.", from.c_str(), to.c_str());
            VORN_LOG_ERR("vorn server recover file of %s faild.", db.name.c_str());
            return -1;
        }
        VORN_LOG_INFO("VORN server mv file from %s to %s successufuly.", from.c_str(), to.c_str());
    }
    notePlacedCopy(db.name.c_str(), seq);
    return 0;
}

s32 restoreStaged(const char *path)
{
    u32 version = 0;
    if (readBackupName(path, &version) != 0) {
        return -1;
    }
    std::vector<CfgdbOfServer> dbs;
    if (cfgdbsOfServer(&dbs) != 0) {
        return -1;
    }
    if (vornBackupEnv().state() != VORN_NORMAL_STATE) {
        VORN_LOG_ERR("server state is not normal,restore cfg db forbid.");
        return -1;
    }
    if (dbs.empty()) {
        VORN_LOG_INFO("no cfgdb inst.");
        return VORN_CFGDB_NONE;
    }
    logBackupVersion(version);
    std::vector<std::string> made;
    for (const CfgdbOfServer &db : dbs) {
        if (!isRegularFile(stageDir() + "/" + db.name)) {
            VORN_LOG_INFO("cfgdb(%s) has no copy in the backup, kept as it is.", db.name.c_str());
            continue;
        }
        if (putInPlace(db, &made) != 0) {
            for (const std::string &dir : made) {
                (void)vornRemoveTree(dir.c_str());
            }
            return -1;
        }
    }
    return 0;
}

// The request of the master's server: the backup's path and the master's
// node id; null (logged) when the message cannot be read or another sender
// sent it.
ARCHIVE_OBJ_S *readMasterReq(void *msg, u32 length, char **path, u16 *masterNode)
{
    ARCHIVE_OBJ_S *archive = msg != nullptr ? deserArchiveObj(msg, length) : nullptr;
    u64 record = 0;
    if (archive == nullptr || IArchiveStartObjOper(archive, &record) != 0) {
        VORN_LOG_ERR("deserialize data failed.");
        freeArchiveObj(archive);
        return nullptr;
    }
    if (IArchiveVornCfgdbBackupFilenameDes(archive, path, masterNode) != 0) {
        VORN_LOG_ERR("VORN server get db info from archive failed.");
        freeArchiveObj(archive);
        return nullptr;
    }
    RPM_INFO_S head {};
    u16 master = 0;
    bool fromMaster = getRpmInfo(msg, &head) == 0 && head.sSid == VORN_SERVER_SID && head.sPid == VORN_SERVER_PID &&
                      head.sNid == *masterNode && getVornClsMasterId(&master) == 0 && master == head.sNid;
    if (!fromMaster) {
        VORN_LOG_ERR("cfgdb restore step from node(%u) sid(%u) refused: not the master's server.", (u32)head.sNid,
                     (u32)head.sSid);
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}

}  // namespace

s32 prepareCfgDbBackupFile(const char *path, u16 masterNode)
{
    u32 version = 0;
    if (readBackupName(path, &version) != 0) {
        return -1;
    }
    (void)vornRemoveTree(fetchDir().c_str());
    (void)vornRemoveTree(stageDir().c_str());
    if (vornMkdir(fetchDir().c_str()) != 0) {
        VORN_LOG_ERR("vorn server mkdir %s failed.", fetchDir().c_str());
        return -1;
    }
    s32 ret = 0;
    if (vornImportEnv().fetch(masterNode, path, fetchDir().c_str()) != 0) {
        VORN_LOG_ERR("VORN server get file(%s) from %u failed.", path, (u32)masterNode);
        ret = -1;
    } else {
        const char *slash = strrchr(path, '/');
        ret = unpackInto(fetchDir() + "/" + (slash != nullptr ? slash + 1 : path));
    }
    (void)vornRemoveTree(fetchDir().c_str());
    if (ret != 0) {
        (void)vornRemoveTree(stageDir().c_str());
    }
    return ret;
}

s32 stagedCfgdbNames(std::vector<std::string> *names)
{
    std::vector<CfgdbOfServer> dbs;
    if (names == nullptr || cfgdbsOfServer(&dbs) != 0) {
        return -1;
    }
    names->clear();
    for (const CfgdbOfServer &db : dbs) {
        if (isRegularFile(stageDir() + "/" + db.name)) {
            names->push_back(db.name);
        }
    }
    return 0;
}

s32 vornServerRestoreCfgDb(const char *path)
{
    s32 ret = restoreStaged(path);
    (void)vornRemoveTree(stageDir().c_str());
    (void)vornRemoveTree(fetchDir().c_str());
    return ret;
}

s32 procVornFetchCfgdbServer(void *msg, u32 length)
{
    char *path = nullptr;
    u16 master = 0;
    ARCHIVE_OBJ_S *archive = readMasterReq(msg, length, &path, &master);
    s32 ret = archive != nullptr ? prepareCfgDbBackupFile(path, master) : -1;
    freeArchiveObj(archive);
    return replyImportRetToMaster(ret, msg, VORN_OP_SERVER_FETCH_CFGDB);
}

s32 procVornRestoreCfgdb(void *msg, u32 length)
{
    char *path = nullptr;
    u16 master = 0;
    ARCHIVE_OBJ_S *archive = readMasterReq(msg, length, &path, &master);
    s32 ret = archive != nullptr ? vornServerRestoreCfgDb(path) : -1;
    freeArchiveObj(archive);
    return replyImportRetToMaster(ret, msg, VORN_OP_SERVER_RESTORE_CFGDB);
}
