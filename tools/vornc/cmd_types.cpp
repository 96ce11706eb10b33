// vornc types: the database types the node knows, with each type's tables,
// keys and columns, from the node's object descriptions.
#include <stdio.h>

#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_objects.h"

namespace vornc {
namespace {

int cmdTypes(CommandArgs &a)
{
    if (!a.args.empty()) {
        return refuse("types takes no arguments", "types");
    }
    std::vector<ObjectType> types;
    std::string path = objectsPath();
    bool read = loadObjectTypes(path, &types) == 0;
    if (!read || types.empty()) {
        // On the host without a cluster the node's file is an empty mount
        // point: say why, not an empty list.
        const std::string &why = configError();
        fprintf(stderr, "vornc: %s %s (run vornc inside a node, or set VORN_OBJECTS_CONF)%s%s\n",
                read ? "no database type is described in" : "cannot read the object descriptions",
                path.c_str(), why.empty() ? "" : "; ", why.c_str());
        return EXIT_FAILED;
    }
    fputs(describeObjectTypes(types).c_str(), stdout);
    return EXIT_ANSWERED;
}

const CommandRows s_rows = {
    {"types",
     "types                    the database types (createdb NAME TYPE) with their tables,\n"
     "                           keys and columns, as this node describes them",
     cmdTypes, true},
};

}  // namespace
}  // namespace vornc
