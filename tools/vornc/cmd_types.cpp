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
    if (loadObjectTypes(path, &types) != 0) {
        fprintf(stderr, "vornc: cannot read the object descriptions %s (run vornc inside a node, or set "
                        "VORN_OBJECTS_CONF)\n", path.c_str());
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
