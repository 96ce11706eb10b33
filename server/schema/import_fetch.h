// Each server's part of an import (the "fetch pkg" step, opcode 57): the
// package is fetched from the client's node into the staging directory,
// unpacked, checked to come from this system, and its database files are
// copied (content only, regular files that are intact SQLite databases of an
// importable type) into new instance directories; the store's copy takes
// the staged file itself when both lie on one file system, an NVRAM copy is
// always a file of its own. A failure removes every directory the step made.
#ifndef VORN_SERVER_SCHEMA_IMPORT_FETCH_H
#define VORN_SERVER_SCHEMA_IMPORT_FETCH_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"

#define VORN_IMPORT_STAGE_DIR "/ORX/zozove_data/vorn_import"
#define VORN_IMPORT_META_NAME "vorn_metadata.db"
#define VORN_IMPORT_SN_FILE "ExportProductSN.ini"

// The directories the step works in; a test puts its own in.
struct VornImportDirs {
    std::string stageDir = VORN_IMPORT_STAGE_DIR;
    std::string storeDir = "/ORX/vorn/store";
    std::string nvramDir = "/ORX/vorn/nvram";
};
const VornImportDirs &vornImportDirs();
// Null restores the node's fixed directories.
void setVornImportDirs(const VornImportDirs *dirs);

// What the step needs from the node, in one record. A slot left absent
// answers as a node without that part: no file fetched, no serial number,
// no database or type known, no NVRAM copy. The composition root installs
// the server's answers (offerServerToImport).
struct VornImportEnv {
    // The package file from the client's node into dir: 0 or -1.
    s32 (*fetch)(u16 node, const char *path, const char *dir) = [](u16, const char *, const char *) { return -1; };
    s32 (*productSN)(char *sn, u32 len) = [](char *, u32) { return -1; };
    // A database this server has: true with its import sequence and type.
    bool (*existing)(const char *name, u64 *seq, std::string *type) = [](const char *, u64 *, std::string *) {
        return false;
    };
    bool (*typeKnown)(const char *type) = [](const char *) { return false; };
    bool (*typeImportable)(const char *type) = [](const char *) { return false; };
    // Whether an NVRAM copy is made for the type.
    bool (*nvramCopy)(const char *type) = [](const char *) { return false; };
};

// The server's answers, which the composition root installs.
void offerServerToImport(VornImportEnv &env);

inline const VornImportEnv &vornImportEnv() { return VornSubsysTable<VornImportEnv>::installed(); }
// Installs the record by the one rule of the subsystem tables: null slots
// keep their absent answer, and their count is returned.
inline u32 setVornImportEnv(const VornImportEnv &env) { return VornSubsysTable<VornImportEnv>::install(env); }

// The options of the step: the named database, every database of an
// all-databases export, or (sent only by the master, after a later step of
// the import failed) the removal of what an earlier fetch copied.
constexpr u32 VORN_IMPORT_SINGLE = 0;
constexpr u32 VORN_IMPORT_ALL = 1;
constexpr u32 VORN_IMPORT_CLEAN = 2;

// Stages and copies a package (VORN_IMPORT_SINGLE or VORN_IMPORT_ALL).
// 0, -1, or VORN_ERR_REQ_REFUSED when a database is named that the package
// does not hold while it holds several others.
s32 prepareImportDbFile(u16 clientNode, const char *pkgPath, const char *dbName, u32 option);
// Removes the instance directories (store and NVRAM) the copy step names for
// the database, or for every staged database file when the name stands for
// all databases. Never a served copy: its sequence is lower. 0 or -1.
s32 cleanImportTmpFile(const char *dbName);
// The staged file a single-database import of name copies: the member of
// that name, else the one database the package holds (a package exported
// under another name is imported under the name asked for). -1 (logged
// with the databases it holds) when it holds none of that name and not
// exactly one other.
s32 importPkgMemberOf(const char *name, std::string *member);
// A member of a package: a regular file (never a link) with a database
// header that opens read-only as an intact SQLite database (logged when not).
bool isIntactDbMember(const std::string &path);
// The instance directory of a database's copy: "<media>/<name>_<seq>".
std::string importInstDir(const std::string &media, const char *name, u64 seq);
// The sequence the imported copy of a database gets: its current one plus
// 1, or 0 for a database this server does not have.
u64 importSeqOf(const char *name);
// The bytes a package unpacks to, as far as the package tells before it is
// unpacked: a gzip stream records its length modulo 4 GiB in its last four
// bytes, taken at the least multiple that is not below the package's own
// size; a package that is no gzip stream counts its own size. 0 when the
// file cannot be read. A server's step takes its time unpacking, checking
// and copying those bytes, which a well compressed package hides.
u64 importPkgSpan(const char *path);
// A database an import may make: a name by the rule every create is admitted
// by (vornIsDbName), which refuses ".", "..", the package's serial-number file
// and the names of all databases.
bool isImportDbName(const char *name);
// The staged files that are database files of the package: every regular
// file besides the metadata database and the serial-number file whose type
// the staged metadata database gives and allows import.
s32 stagedImportDbFiles(std::vector<std::string> *names);
// The import request a message carries (the client's archive, which the
// master forwards unchanged to every server): the archive, which the caller
// frees and the texts point into, or null (logged) when it cannot be read.
struct ImportReqInfo {
    char *path = nullptr;
    char *name = nullptr;
    u32 option = 0;
    u16 node = 0;
};
ARCHIVE_OBJ_S *readImportReq(void *msg, u32 length, ImportReqInfo *info);
// Why a server refuses a step of the master's import (opcode 57) of the
// option: the text it logs, or null when it takes it. Only the master's
// task places and removes copies, and only a server that serves (normal or
// upgrade state, as the core names them) places one.
const char *importStepRefusal(bool fromMaster, u16 servState, u32 option);
// Handler of opcode 57 on every server; answers the master.
s32 procVornFetchImportReq(void *msg, u32 length);

#endif
