// vornc command of import: a package made by export, on this node, brought
// into the cluster through the master (one database, or every database of an
// all-databases package).
#include <stdio.h>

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

// Every server fetches, unpacks and copies the package, and the databases
// restart: longer than any query. An import waits this long unless --timeout
// says otherwise.
constexpr u32 kImportTimeoutSec = 3600;

// The database a server answered busy for, when the import's answer names
// one; else "".
std::string busyDbOfAnswer(const Reply &r)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(r.payload.data(), static_cast<u32>(r.payload.size()));
    u64 opcode = 0;
    char *name = nullptr;
    std::string busy;
    if (a != nullptr && IArchiveStartObjOper(a, &opcode) == 0 && IArchiveBusyDb(a, &name) == 0) {
        busy = name;
    }
    freeArchiveObj(a);
    return busy;
}

// Whether the cluster has a database of the name (an open finds it), so the
// answer can say whether the import replaced one.
bool databaseExists(const CommandArgs &a, const std::string &name)
{
    s32 dbId = 0;
    return openedDbId(a, name, &dbId);
}

int cmdImport(CommandArgs &a)
{
    const char *usage = "import PACKAGE (DB | --all)   (DB: the name the package's database takes)";
    bool all = takeFlag(a.args, "--all");
    if (a.args.size() != (all ? 1u : 2u)) {
        return refuse("import needs a package path and a database name, or --all", usage);
    }
    const char *name = all ? "VORN_DB_DEFAULT_NAME" : a.args[1].c_str();
    // Every server fetches the package from this file of the node vornc
    // runs on: checked here first. A path the master refuses by its text
    // goes to it as given.
    const std::string &package = a.args[0];
    std::string why = whyPathRefused(package).empty() ? whyNoPackage(pathSeenHere(nodeRootHere(), package)) : "";
    if (!why.empty()) {
        return refuse("no package to import at " + package + " on this node: " + why, usage);
    }
    ImportAsked asked;
    asked.all = all;
    asked.name = name;
    asked.existed = !all && databaseExists(a, asked.name);
    Reply r;
    const std::string held = all ? "every database of the package holds" : "the database " + asked.name + " holds";
    int rc = callLongOperation(
        a, VORN_OP_IMPORT, createDbInfoArch(package.c_str(), name, all ? 1 : 0, VORN_OP_IMPORT), kImportTimeoutSec,
        &r, [&](bool lost) {
            return lost ? "the import did not complete: its master stopped serving before it answered. Once a master "
                          "serves, " + held + " either its rows from before or the package's (a scan tells which): "
                          "import again to be sure"
                        : "the import did not complete in that time and may still run on the master: " + held +
                          " either its rows from before or the package's, and another import or restore is "
                          "answered busy (87) until it ends";
        });
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    s32 code = 0;
    printf("%s\n", describeAnswer(r).c_str());
    bool failed = errorOfAnswer(r, &code);
    // A refusal of the place comes before any step: its rule says why.
    std::string place = failed && r.opcode != VORN_OP_IMPORT ? explainPlaceRefusal(package, code, "") : "";
    if (!place.empty()) {
        printf("  %s\n", place.c_str());
    }
    std::string outcome = importOutcome(r.opcode, code, asked, r.opcode == VORN_OP_IMPORT ? busyDbOfAnswer(r) : "");
    if (!outcome.empty()) {
        printf("  %s\n", outcome.c_str());
    }
    return failed ? EXIT_FAILED : EXIT_ANSWERED;
}

const CommandRows s_importRows{
    {"import",
     "import PACKAGE (DB | --all)   bring a package made by export, a file on the node vornc runs on\n"
     "                           (PACKAGE: an absolute path), into the cluster; the package's database\n"
     "                           is imported as DB, whatever name it was exported under",
     cmdImport},
};

}  // namespace
}  // namespace vornc
