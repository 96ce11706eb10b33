/*
 * Carries out one server's step of an import: it places the databases of a package as new instance
 * directories, or removes such copies again. procVornFetchImportReq reads the request, lets
 * importStepRefusal judge it and replies to the master. prepareImportDbFile unpacks the package
 * into the stage directory, compares serial numbers, then checks each chosen file and copies it to
 * a directory named by database and sequence. That sequence is one above the served copy's, so
 * placing never touches what is being served. Server lookups go through the VornImportEnv table,
 * and the staged files are those of the package unpacked last.
 */
#include "server/schema/import_fetch.h"
#include "server/schema/import_placed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "outside/objdesc/objdesc.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/db_name.h"
#include "platform/file_cmd.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/virtual_ops.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/schema/backup_env.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/manage_service.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/instance/db_inst.h"

namespace {

constexpr u32 kSnLen = 64;
constexpr u32 kTransferNumber = 60;
constexpr size_t kSnLineLen = 128;

s32 fetchOfServer(u16 node, const char *path, const char *dir)
{
    return getSqliteFileFormDir(node, path, dir, kTransferNumber);
}

// The outputs are set only when the database exists, so a caller must test the result or preset
// them.
bool existingOfServer(const char *name, u64 *seq, std::string *type)
{
    DbInstInfo info {};
    if (dumpVornInstByDbName(name, &info) != 0) {
        return false;
    }
    *seq = info.importSeq;
    *type = info.dbType;
    return true;
}

// A second copy in NVRAM needs both the server's feature and a type that supports the write cache.
bool nvramCopyOfServer(const char *type) { return vornServFacts().featureNvram() && isDbObjSupportWriteCache(type); }

std::mutex s_dirsLock;
VornImportDirs s_dirs;

std::string staged(const char *name) { return vornImportDirs().stageDir + "/" + name; }

// Copies a file's content (never a link) into a new file.
s32 copyContent(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return -1;
    }
    // O_EXCL makes an existing target an error, so a copy never overwrites or follows something
    // already placed there.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (out < 0) {
        close(in);
        return -1;
    }
    // A copy's mode whatever the process's mask, as the store's directories.
    s32 ret = fchmod(out, 0660) == 0 ? 0 : -1;
    char buf[1 << 16];
    while (ret == 0) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        // A short write is treated as a failure and not resumed; the partial target is removed
        // below.
        if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) {
            ret = -1;
            break;
        }
    }
    // The content must reach the disk before success is reported, because the caller then counts
    // the copy as placed.
    if (ret == 0 && fsync(out) != 0) {
        ret = -1;
    }
    close(in);
    close(out);
    // Reached only after this call created the target itself, so a file that existed before is not
    // removed.
    if (ret != 0) {
        (void)remove(to.c_str());
    }
    return ret;
}

// The staged file under a second name, when stage and instance directory
// lie on one file system: this step unpacked it itself, found it a regular
// file, and nothing writes the staged name afterwards, so its content need
// not be written a second time. Only a file of one name is taken, so a
// second copy (NVRAM) or a member linked to another is always a file of its
// own. The copy gets a copy's owner, mode and durability. 0, or -1 when it
// cannot be placed so (the caller copies).
s32 linkContent(const std::string &from, const std::string &to)
{
    // Linking for the store raises the link count from 1 to 2, so a later call for NVRAM stops
    // here and the caller writes a real copy.
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Owner and mode belong to the file and not to one of its names, so the staged name changes
    // with it.
    bool ok = fd >= 0 && fchown(fd, geteuid(), getegid()) == 0 && fchmod(fd, 0660) == 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    // Only the second name is dropped; the staged file remains, and the caller can still copy from
    // it.
    if (!ok) {
        (void)unlink(to.c_str());
        return -1;
    }
    return 0;
}

// The type the staged metadata database gives a database ("" when none).
std::string stagedTypeOf(const char *name)
{
    // Looked up by the name the database has inside the package, which may differ from the name it
    // is imported as.
    std::string meta = staged(VORN_IMPORT_META_NAME);
    struct stat st {};
    if (lstat(meta.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "";
    }
    char type[32] = {};
    if (getDbTypeFromImportMetaDb(meta.c_str(), name, type) != 0) {
        return "";
    }
    return type;
}

// The type the imported copy is served as: the package's, checked against
// the registry and against the type of the database it replaces.
s32 resolveImportType(const char *name, const std::string &member, std::string *type)
{
    const VornImportEnv &env = vornImportEnv();
    std::string stagedType = stagedTypeOf(member.c_str());
    u64 seq = 0;
    std::string current;
    bool exists = env.existing(name, &seq, &current);
    *type = stagedType.empty() && exists ? current : stagedType;
    // The package's type comes first, and the type of the existing database fills in when the
    // package gives none. A database new to this server therefore needs a type from the package,
    // or it is refused here.
    if (type->empty() || !env.typeKnown(type->c_str())) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT:get db (%s) type failed, ret=%d.", name, -1);
        return -1;
    }
    if (!env.typeImportable(type->c_str())) {
        VORN_LOG_ERR("db name(%s) is not support import and export.", name);
        return -1;
    }
    // A type taken over from the existing database passes trivially; this stops a package whose
    // own type differs from that of the database it would replace.
    if (exists && current != *type) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: db(%s) of type %s cannot take a file of type %s.", name, current.c_str(),
                     type->c_str());
        return -1;
    }
    return 0;
}

// The file name of the virtual layer's metadata database in a package.
constexpr const char *kVirMetaDbName = "vorn_vir_metadb";

// Copies one staged database into its instance directory of one media;
// the directory made is added to made.
s32 copyInto(const std::string &media, const char *name, const std::string &member, u64 seq,
             std::vector<std::string> *made)
{
    // With sequence 5, a.db goes to the directory a.db_5 of the media.
    std::string dir = importInstDir(media, name, seq);
    // Left by an import that did not finish: it never holds a served copy,
    // since a served copy's sequence is lower.
    (void)vornRemoveTree(dir.c_str());
    if (vornMkdir(dir.c_str()) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server cp file fail, mkdir (%s) failed.", dir.c_str());
        return -1;
    }
    // Noted before the content is copied, so the caller also removes a directory whose copy failed
    // halfway.
    made->push_back(dir);
    std::string from = staged(member.c_str());
    // The file takes the name it is imported as, while the source keeps its name in the package.
    std::string to = dir + "/" + name;
    // The link spares a second write of the content; when it cannot be made, for instance across
    // file systems, the content is copied.
    if (linkContent(from, to) != 0 && copyContent(from, to) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server cp file from %s to %s  failed.", from.c_str(), to.c_str());
        return -1;
    }
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server cp file from %s to %s  successfully.", from.c_str(), to.c_str());
    // The virtual metadata database names real databases by the exporting
    // cluster's ids: the virtual layer rewrites them to this server's.
    if (strcmp(name, kVirMetaDbName) == 0 && vornVirtual().startCheckVirDbImportUpdate(dir.c_str()) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server update vir metadb %s, %s  failed.", dir.c_str(), name);
        return -1;
    }
    return 0;
}

// Places the database on the store and, where its type calls for it, on NVRAM. A package without a
// fitting member gives VORN_ERR_REQ_REFUSED, which the caller passes on; the other failures give
// -1.
s32 importOneDb(const char *name, std::vector<std::string> *made)
{
    std::string member;
    if (importPkgMemberOf(name, &member) != 0) {
        return VORN_ERR_REQ_REFUSED;
    }
    std::string type;
    if (!isIntactDbMember(staged(member.c_str())) || resolveImportType(name, member, &type) != 0) {
        return -1;
    }
    const VornImportEnv &env = vornImportEnv();
    // Read once and used for both media, so the two directories carry the same sequence.
    u64 seq = importSeqOf(name);
    if (copyInto(vornImportDirs().storeDir, name, member, seq, made) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: export db name(%s) to disk failed %d.", name, -1);
        return -1;
    }
    if (env.nvramCopy(type.c_str()) && copyInto(vornImportDirs().nvramDir, name, member, seq, made) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: db name(%s) to nvram failed %d.", name, -1);
        return -1;
    }
    // Noted only after each needed media holds its copy, so a half-placed import is not
    // registered.
    notePlacedCopy(name, seq);
    return 0;
}

s32 importAllDbs(std::vector<std::string> *made)
{
    // Only a package made by an export of all databases carries the
    // metadata database that says which files are databases.
    if (!isIntactDbMember(staged(VORN_IMPORT_META_NAME))) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package has no metadata database, all db import refused.");
        return -1;
    }
    std::vector<std::string> names;
    if (stagedImportDbFiles(&names) != 0 || names.empty()) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package holds no database file, all db import refused.");
        return -1;
    }
    // The first database that fails ends the loop. Directories placed before it are listed in
    // made, and the caller removes them, so the import of all databases is all or nothing on disk.
    for (const std::string &n : names) {
        std::string type;
        u64 seq = importSeqOf(n.c_str());
        if (!isIntactDbMember(staged(n.c_str())) || resolveImportType(n.c_str(), n, &type) != 0 ||
            copyInto(vornImportDirs().storeDir, n.c_str(), n, seq, made) != 0) {
            return -1;
        }
        notePlacedCopy(n.c_str(), seq);
    }
    return 0;
}

// The serial number the package was exported under; a package without the
// file is taken as this system's own (packages of older releases).
s32 getSaveProductSN(const char *ownSn, std::string *sn)
{
    std::string path = staged(VORN_IMPORT_SN_FILE);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VORN_LOG_WARN("Fail to open file (%s). maybe it is old version package.", path.c_str());
        *sn = ownSn;
        return 0;
    }
    FILE *f = fdopen(fd, "r");
    // The stream takes over the descriptor only when fdopen succeeds, so on failure it must be
    // closed here.
    if (f == nullptr) {
        close(fd);
        return -1;
    }
    char line[kSnLineLen + 1];
    s32 ret = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "SN=", 3) == 0) {
            std::string v(line + 3);
            // Line ends are cut off so files with LF, CR LF or no line end compare alike: "SN=SN1"
            // yields "SN1" in each case.
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
                v.pop_back();
            }
            *sn = v;
            ret = 0;
            break;
        }
    }
    fclose(f);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: get Product SN failed.");
    }
    return ret;
}

s32 checkProductSN()
{
    char own[kSnLen] = {};
    if (vornImportEnv().productSN(own, sizeof(own)) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: Get sys Product SN failed, curProductSN[%s].", own);
        return -1;
    }
    std::string pkg;
    if (getSaveProductSN(own, &pkg) != 0) {
        return -1;
    }
    if (pkg.size() != strlen(own) || strncmp(pkg.c_str(), own, 32) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: productSN not match. cur:%s, import:%s.", own, pkg.c_str());
        return -1;
    }
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: productSN check pass %s.", own);
    return 0;
}

s32 stagePackage(u16 clientNode, const char *pkgPath)
{
    const VornImportEnv &env = vornImportEnv();
    const char *slash = strrchr(pkgPath, '/');
    // Only the last part of the client's path is used locally: /data/db1.tgz gives db1.tgz. A path
    // ending in a slash leaves nothing and is refused, as are the two directory names.
    std::string base = slash != nullptr ? slash + 1 : pkgPath;
    if (base.empty() || base == "." || base == "..") {
        return -1;
    }
    (void)vornRemoveTree(vornImportDirs().stageDir.c_str());
    // Made anew after the old tree is removed, so files of an earlier package cannot be taken for
    // members of this one.
    if (vornMkdir(vornImportDirs().stageDir.c_str()) != 0) {
        return -1;
    }
    if (env.fetch(clientNode, pkgPath, vornImportDirs().stageDir.c_str()) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server get sqlite file(%s) from %u:%s failed.", base.c_str(),
                     clientNode, pkgPath);
        return -1;
    }
    std::string packed = vornImportDirs().stageDir + "/" + base;
    // The packed file is removed whether or not unpacking worked, so it does not lie among the
    // members that are listed later.
    s32 ret = ZULT_CmdTar(packed.c_str(), vornImportDirs().stageDir.c_str(), 1);
    (void)remove(packed.c_str());
    if (ret != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server get db file from tar failed.ret:%d", ret);
        return -1;
    }
    return 0;
}

}  // namespace

// Binds the table to this server's own functions. The import code reaches the server's facts
// through these entries, so other functions can be put in their place.
void offerServerToImport(VornImportEnv &env)
{
    env.fetch = fetchOfServer;
    env.productSN = getClusterProductSN;
    env.existing = existingOfServer;
    env.typeKnown = isDBTypeExist;
    env.typeImportable = isDbObjSupportImportExport;
    env.nvramCopy = nvramCopyOfServer;
}

const VornImportDirs &vornImportDirs() { return s_dirs; }

// A null argument puts the default directories back.
void setVornImportDirs(const VornImportDirs *dirs)
{
    std::lock_guard<std::mutex> guard(s_dirsLock);
    s_dirs = dirs != nullptr ? *dirs : VornImportDirs {};
}

// Accepts a file in three steps, cheapest first: it must be a regular file and not a link, start
// with the SQLite header, and pass SQLite's own check.
bool isIntactDbMember(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package member(%s) is not a regular file.", path.c_str());
        return false;
    }
    // SQLite takes a file shorter than its header for an empty database, so
    // the header is looked at first.
    static const char kHeader[] = "SQLite format 3";
    // The array size counts the closing zero byte, giving 16 bytes, which is the full length of
    // the header string in an SQLite file.
    char head[sizeof(kHeader)] = {};
    FILE *f = fopen(path.c_str(), "rbe");
    bool headed = f != nullptr && fread(head, 1, sizeof(head), f) == sizeof(head) &&
                  memcmp(head, kHeader, sizeof(kHeader)) == 0;
    if (f != nullptr) {
        fclose(f);
    }
    if (!headed) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package member(%s) is not a database file.", path.c_str());
        return false;
    }
    sqlite3 *db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        // The check yields a single row "ok" for a sound database and rows describing problems
        // otherwise, so the first row decides.
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            ok = text != nullptr && strcmp(text, "ok") == 0;
        }
        sqlite3_finalize(stmt);
    }
    // Called after a failed open as well, because SQLite may hand out a handle even then, and it
    // must be released.
    sqlite3_close_v2(db);
    if (!ok) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package member(%s) is not an intact database.", path.c_str());
    }
    return ok;
}

std::string importInstDir(const std::string &media, const char *name, u64 seq)
{
    return media + "/" + name + "_" + std::to_string(seq);
}

// Estimates how many bytes a package unpacks to: the plain size for a file that is not gzip, and 0
// when it cannot be opened or is no regular file.
u64 importPkgSpan(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st {};
    unsigned char magic[2] = {};
    unsigned char tail[4] = {};
    bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    u64 size = read ? static_cast<u64>(st.st_size) : 0;
    // A gzip stream: a 10-byte header, the data, then CRC-32 and length.
    bool gzip = read && size >= 18 && pread(fd, magic, sizeof(magic), 0) == 2 && magic[0] == 0x1f &&
                magic[1] == 0x8b && pread(fd, tail, sizeof(tail), static_cast<off_t>(size - 4)) == 4;
    close(fd);
    if (!gzip) {
        return size;
    }
    // The last four bytes hold the unpacked length, lowest byte first, so 00 00 00 10 in hex reads
    // as 0x10000000, or 268435456.
    u64 span = static_cast<u64>(tail[0]) | static_cast<u64>(tail[1]) << 8 | static_cast<u64>(tail[2]) << 16 |
               static_cast<u64>(tail[3]) << 24;
    // The stored length is modulo 2^32, so it is raised until it is no smaller than the packed
    // file. A 5000000000-byte file storing 1000000000 gives 5294967296.
    while (span < size) {
        span += 1ULL << 32;
    }
    return span;
}

// A database served at sequence 4 gives 5, and one that does not exist gives 0. The result moves
// on once a new copy is served, so placing and removing agree only while the served copy stays the
// same.
u64 importSeqOf(const char *name)
{
    u64 seq = 0;
    std::string type;
    return vornImportEnv().existing(name, &seq, &type) ? seq + 1 : 0;
}

bool isImportDbName(const char *name) { return vornIsDbName(name); }

s32 stagedImportDbFiles(std::vector<std::string> *names)
{
    names->clear();
    const VornImportEnv &env = vornImportEnv();
    struct dirent **entries = nullptr;
    // Sorted by name, so the databases are handled in a repeatable order. A failed scan gives -1,
    // whereas a directory without databases gives 0 and an empty list.
    int n = scandir(vornImportDirs().stageDir.c_str(), &entries, nullptr, alphasort);
    if (n < 0) {
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const char *name = entries[i]->d_name;
        struct stat st {};
        std::string path = staged(name);
        // Directories and links fall out because lstat looks at the entry itself; the metadata
        // database is left out because it describes the others.
        bool candidate = strcmp(name, VORN_IMPORT_META_NAME) != 0 && isImportDbName(name) &&
                         lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (candidate) {
            // The type comes from the staged metadata database alone, so without that file no
            // member qualifies and the list stays empty.
            std::string type = stagedTypeOf(name);
            if (!type.empty() && env.typeImportable(type.c_str())) {
                names->push_back(name);
            } else {
                VORN_LOG_WARN("db name(%s) is not support import and export.", name);
            }
        }
        free(entries[i]);
    }
    free(entries);
    return 0;
}

// Finds the member to import as name: the one with that very name, or else the package's only
// database. A package holding just db1 can so be imported as db2.
s32 importPkgMemberOf(const char *name, std::string *member)
{
    struct stat st {};
    // Only presence is tested here; the caller checks the type and content of what was found.
    if (lstat(staged(name).c_str(), &st) == 0) {
        *member = name;
        return 0;
    }
    std::vector<std::string> names;
    if (stagedImportDbFiles(&names) != 0) {
        return -1;
    }
    // The virtual layer's metadata database is not counted, so a package holding it and one other
    // database still has a single candidate.
    names.erase(std::remove(names.begin(), names.end(), kVirMetaDbName), names.end());
    // Covers both no candidate and several; with several there is no way to tell which one was
    // meant.
    if (names.size() != 1) {
        std::string held;
        for (const std::string &n : names) {
            held += (held.empty() ? "" : ", ") + n;
        }
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: package holds no db(%s) but db(%s): name one of them.", name,
                     held.c_str());
        return -1;
    }
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: package db(%s) is imported as db(%s).", names[0].c_str(), name);
    *member = names[0];
    return 0;
}

s32 prepareImportDbFile(u16 clientNode, const char *pkgPath, const char *dbName, u32 option)
{
    // The database name matters only for option 0, so an import of all databases is accepted
    // whatever the name is.
    if (pkgPath == nullptr || option > VORN_IMPORT_ALL || (option == 0 && !isImportDbName(dbName))) {
        return -1;
    }
    // Staging must come first, as the serial number to compare lies inside the package.
    if (stagePackage(clientNode, pkgPath) != 0 || checkProductSN() != 0) {
        return -1;
    }
    std::vector<std::string> made;
    s32 ret = option == 0 ? importOneDb(dbName, &made) : importAllDbs(&made);
    // Only the refusal keeps its own code; other failures become -1, so the master sees three
    // outcomes.
    ret = ret == 0 || ret == VORN_ERR_REQ_REFUSED ? ret : -1;
    if (ret != 0) {
        // Nothing of a failed step stays behind.
        for (const std::string &dir : made) {
            if (vornRemoveTree(dir.c_str()) != 0) {
                VORN_LOG_ERR("VORN server rm file (%s)  failed.", dir.c_str());
            }
        }
    }
    return ret;
}

// On success the caller owns the returned archive and must free it, but only after its last use of
// the strings in info. On failure nothing is left to free.
ARCHIVE_OBJ_S *readImportReq(void *msg, u32 length, ImportReqInfo *info)
{
    ARCHIVE_OBJ_S *archive = msg != nullptr ? deserArchiveObj(msg, length) : nullptr;
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server proc export req fail, deserialize data failed.");
        return nullptr;
    }
    if (getDBInfoFromArch(archive, &info->path, &info->name, &info->option, &info->node) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server get db info from archive failed.");
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}

s32 cleanImportTmpFile(const char *dbName)
{
    std::vector<std::string> names;
    // These two names stand for all databases. The list is then rebuilt from the stage directory,
    // so the package must still be staged for its copies to be found.
    if (dbName != nullptr && (strcmp(dbName, "VORN_DB_DEFAULT_NAME") == 0 || strcmp(dbName, "vorn") == 0)) {
        if (stagedImportDbFiles(&names) != 0) {
            return -1;
        }
    } else if (isImportDbName(dbName)) {
        names.push_back(dbName);
    } else {
        return -1;
    }
    const VornImportDirs &dirs = vornImportDirs();
    s32 ret = 0;
    for (const std::string &name : names) {
        // The same rule that named the directory when it was placed: while sequence 4 is served,
        // only the directory ending in _5 is removed and the served one stays.
        u64 seq = importSeqOf(name.c_str());
        forgetPlacedCopy(name.c_str());
        for (const std::string &media : {dirs.storeDir, dirs.nvramDir}) {
            std::string dir = importInstDir(media, name.c_str(), seq);
            // A failed removal is remembered but does not stop the loop, so the other media and
            // databases are still cleaned.
            if (vornRemoveTree(dir.c_str()) != 0) {
                VORN_LOG_ERR("VORN server rm file (%s)  failed.", dir.c_str());
                ret = -1;
            }
        }
    }
    return ret;
}

namespace {

// A header that cannot be read or an unknown master counts as not from the master, so in doubt the
// step is refused.
bool isFromMaster(void *msg)
{
    RPM_INFO_S head {};
    u16 master = 0;
    return getRpmInfo(msg, &head) == 0 && vornServFacts().clsMasterId(&master) == 0 && head.sNid == master;
}

}  // namespace

// Gives the text to log when the step is refused, or null when it may run. The sender is judged
// first, so even a removal is accepted only from the master.
const char *importStepRefusal(bool fromMaster, u16 servState, u32 option)
{
    if (!fromMaster) {
        return "VORN_IMPORT_EXPORT: import step of a node that is not the master refused.";
    }
    // A copy is placed only by a server that serves: a request that reaches
    // a server still starting (sent before its restart, say) belongs to a
    // task that no longer counts on it, and a copy it placed would wait for
    // a record that never comes. Removing copies is always allowed.
    bool serving = servState == VORN_NORMAL_STATE || servState == VORN_UPGRADE_STATE;
    if (option != VORN_IMPORT_CLEAN && !serving) {
        return "VORN_IMPORT_EXPORT: server does not serve, fetch of package refused.";
    }
    return nullptr;
}

s32 procVornFetchImportReq(void *msg, u32 length)
{
    ImportReqInfo req;
    ARCHIVE_OBJ_S *archive = readImportReq(msg, length, &req);
    // Stays -1 for a request that is refused or cannot be read, since neither branch below runs
    // then.
    s32 ret = -1;
    const char *refused =
        archive != nullptr ? importStepRefusal(isFromMaster(msg), vornServFacts().servState(), req.option) : nullptr;
    if (refused != nullptr) {
        VORN_LOG_ERR("%s", refused);
    } else if (archive != nullptr && req.option == VORN_IMPORT_CLEAN) {
        ret = cleanImportTmpFile(req.name);
    } else if (archive != nullptr) {
        ret = prepareImportDbFile(req.node, req.path, req.name, req.option);
    }
    freeArchiveObj(archive);
    // Each path ends in this reply, so the master learns of a refused or unreadable request as
    // well as of a finished one.
    return replyImportRetToMaster(ret, msg, VORN_OP_FETCH_IMPORT_PKG);
}
