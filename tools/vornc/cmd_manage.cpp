// vornc commands of whole databases: export into a directory of this node,
// and the stop, start and restart of one database's instance on one node
// (answered with that node's id and result), and the dirty flag an import
// writes.
#include <stdio.h>

#include <algorithm>

#include "outside/nodefabric/node_identity.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_hints.h"
#include "tools/vornc/vornc_host.h"
#include "tools/vornc/vornc_package.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

// The name an export or a dirty-flag command gives for all databases.
constexpr const char *kAllDbName = "VORN_DB_DEFAULT_NAME";
// An export copies and packs whole databases; an instance command starts a
// consensus instance: both may take longer than a query. An export waits
// this long unless --timeout says otherwise.
constexpr u32 kExportTimeoutSec = 600;
constexpr u32 kInstanceTimeoutSec = 60;

// A directory without the slashes that end it ("/" stays).
std::string withoutEndSlash(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Virtual databases are opened under ids of their own, from this one down.
constexpr s32 kFirstVirtualDbId = -100;

// Whether the name is a virtual database's: an open answers its id.
bool isVirtualDatabase(const CommandArgs &a, const std::string &name)
{
    s32 dbId = 0;
    return openedDbId(a, name, &dbId) && dbId <= kFirstVirtualDbId;
}

int cmdExport(CommandArgs &a)
{
    const char *usage = "export DIR (DB | --all)";
    bool all = takeFlag(a.args, "--all");
    if (a.args.size() != (all ? 1u : 2u)) {
        return refuse("export needs a directory and a database name, or --all", usage);
    }
    std::string name = all ? kAllDbName : a.args[1];
    // The master puts the package into this directory of the node vornc
    // runs on: checked here first, so an export that cannot be delivered is
    // not made. A path the master refuses by its text goes to it as given.
    std::string dir = withoutEndSlash(a.args[0]);
    std::string why = whyPathRefused(dir).empty() ? whyNoDirectory(pathSeenHere(nodeRootHere(), dir)) : "";
    if (!why.empty()) {
        return refuse("no package can be put into " + dir + " on this node: " + why, usage);
    }
    if (!all && isVirtualDatabase(a, name)) {
        // Said as the server says the other kinds it does not export.
        printf("%s\n  %s\n", describeResultCode(VORN_ERR_NOT_DISK_DB).c_str(), virtualNotExported(name).c_str());
        return EXIT_FAILED;
    }
    (void)a.node();  // the node's own id names where the package goes
    Reply r;
    const unsigned node = getLocalNodeId();
    std::string package = (dir == "/" ? "" : dir) + "/" + name + ".tgz";
    std::string here = pathSeenHere(nodeRootHere(), package);
    const std::string place = describePlace(package, here, node);
    ARCHIVE_OBJ_S *request = createDbInfoArch(dir.c_str(), name.c_str(), all ? 1 : 0, VORN_OP_EXPORT);
    int rc = callLongOperation(a, VORN_OP_EXPORT, request, kExportTimeoutSec, &r, [&](bool lost) {
        return lost ? "the export did not complete: its master stopped serving before it answered. An export changes "
                      "no database; a package at " + place + " is not known to be this export's: export again once "
                      "a master serves"
                    : "the export did not complete in that time and may still run on the master. An export changes "
                      "no database; the master puts the package at " + place + " once it is made";
    });
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    s32 code = 0;
    printf("%s\n", describeAnswer(r).c_str());
    if (errorOfAnswer(r, &code)) {
        std::string more = exportRefusalHint(name, code);
        if (more.empty()) {
            more = explainPlaceRefusal(dir, code,
                                       "the master could not copy or pack the databases; its log names the step");
        }
        if (!more.empty()) {
            printf("  %s\n", more.c_str());
        }
        if (code == VORN_ERR_EXPORT_TRANSFER) {
            why = whyNoDirectory(pathSeenHere(nodeRootHere(), dir));
            printf("  the master made the package but could not put it into %s%s%s\n",
                   describePlace(dir, pathSeenHere(nodeRootHere(), dir), node).c_str(), why.empty() ? "" : ": ",
                   why.c_str());
        }
        return EXIT_FAILED;
    }
    why = whyNoPackage(here);
    if (!why.empty()) {
        // An answer of success is no package: say where it is missing.
        printf("but no package is at %s: %s\n", describePlace(package, here, node).c_str(), why.c_str());
        return EXIT_FAILED;
    }
    printf("package %s\n", describePlace(package, here, node).c_str());
    return EXIT_ANSWERED;
}

// The answer of an instance command: the node's import acknowledgement (its
// id and result), or an error answer.
int instanceCommand(CommandArgs &a, u64 opcode, const char *usage, u32 option, const char *name)
{
    Reply r;
    int rc = callArchiveFor(a, opcode, createProcInstanceArch(name, option, opcode), kInstanceTimeoutSec, &r);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    s32 code = 0;
    if (r.opcode == VORN_OP_ERROR && errorOfAnswer(r, &code)) {
        printf("%s\n", describeAnswer(r).c_str());
        return EXIT_FAILED;
    }
    ARCHIVE_OBJ_S *arch = deserArchiveObj(r.payload.data(), static_cast<u32>(r.payload.size()));
    u64 record = 0;
    s16 node = -1;
    s32 result = -1;
    bool read = arch != nullptr && IArchiveStartObjOper(arch, &record) == 0 && IArchiveImportAck(arch, &node, &result) == 0;
    freeArchiveObj(arch);
    if (!read) {
        fprintf(stderr, "vornc: the answer to %s cannot be read\n", usage);
        return EXIT_FAILED;
    }
    if (result != 0) {
        std::string why = opcode == VORN_OP_WRITE_DIRTY_FLAG ? "" : instanceRefusalHint(option, result);
        printf("node %d: %s%s%s\n", (int)node, describeResultCode(result).c_str(), why.empty() ? "" : "\n  ",
               why.c_str());
        return EXIT_FAILED;
    }
    printf("ok (node %d)\n", (int)node);
    return EXIT_ANSWERED;
}

int oneDbCommand(CommandArgs &a, u64 opcode, const char *usage)
{
    if (a.args.size() != 1) {
        return refuse("one database name is needed", usage);
    }
    return instanceCommand(a, opcode, usage, 0, a.args[0].c_str());
}

int cmdStopDb(CommandArgs &a) { return oneDbCommand(a, VORN_OP_STOP_INSTANCE, "stopdb NAME"); }
int cmdStartDb(CommandArgs &a) { return oneDbCommand(a, VORN_OP_START_INSTANCE, "startdb NAME"); }
int cmdRestartDb(CommandArgs &a) { return oneDbCommand(a, VORN_OP_RESTART_INSTANCE, "restartdb NAME"); }

int cmdDirtyFlag(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("dirtyflag takes no argument", "dirtyflag");
    }
    return instanceCommand(a, VORN_OP_WRITE_DIRTY_FLAG, "dirtyflag", 1, kAllDbName);
}

const CommandRows s_manageRows{
    {"export",
     "export DIR (DB | --all)   pack one or every exportable database into DIR/DB.tgz (DIR/VORN_DB_DEFAULT_NAME.tgz\n"
     "                           for --all) on the node vornc runs on (DIR: an absolute path)",
     cmdExport},
    {"stopdb", "stopdb NAME   stop a database's instance on the node (--node N)", cmdStopDb},
    {"startdb", "startdb NAME   start a stopped database's instance on the node", cmdStartDb},
    {"restartdb", "restartdb NAME   reload a database's record and start it anew on the node", cmdRestartDb},
    {"dirtyflag", "dirtyflag   mark every node's NVRAM copy invalid (what an import of all databases does)",
     cmdDirtyFlag},
};

}  // namespace
}  // namespace vornc
