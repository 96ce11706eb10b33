// vornc versions: a node's state and the version each of its databases has
// applied, as the node reports them in its status answer.
#include <stdio.h>

#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_versions.h"

namespace vornc {
namespace {

int cmdVersions(CommandArgs &a)
{
    Reply r;
    s32 ret = Client::callQuery(a.node(), VORN_OP_QUERY_STATUS, a.timeout, &r);
    if (ret != 0) {
        return reportCall(ret, a);
    }
    NodeVersions v;
    if (decodeNodeVersions(r, &v) != 0) {
        printf("answer opcode %llu cannot be read\n", (unsigned long long)r.opcode);
        return EXIT_FAILED;
    }
    fputs(describeNodeVersions(v).c_str(), stdout);
    return EXIT_ANSWERED;
}

const CommandRows s_rows = {
    {"versions",
     "versions                 the node's state and each of its databases' applied version\n"
     "                           (use --node: every node answers for itself)",
     cmdVersions},
};

}  // namespace
}  // namespace vornc
