// vornc command of import: a package made by export, on this node, brought
// into the cluster through the master (one database, or every database of an
// all-databases package).
#include <stdio.h>

#include <algorithm>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

// Every server fetches, unpacks and copies the package, and the databases
// restart: longer than any query.
constexpr u32 kImportTimeoutSec = 3600;

int cmdImport(CommandArgs &a)
{
    const char *usage = "import PACKAGE (DB | --all)";
    bool all = takeFlag(a.args, "--all");
    if (a.args.size() != (all ? 1u : 2u)) {
        return refuse("import needs a package path and a database name, or --all", usage);
    }
    const char *name = all ? "VORN_DB_DEFAULT_NAME" : a.args[1].c_str();
    return sendAndSay(a, VORN_OP_IMPORT, createDbInfoArch(a.args[0].c_str(), name, all ? 1 : 0, VORN_OP_IMPORT),
                      kImportTimeoutSec);
}

const CommandRows s_importRows{
    {"import", "import PACKAGE (DB | --all)   bring an exported package of this node into the cluster", cmdImport},
};

}  // namespace
}  // namespace vornc
