// vorn_server: composes the server from its subsystems, takes the
// single-instance lock, runs the init table and then waits for the cluster
// monitor's configure, handing free memory back to the system every 180 s.
#include <stdio.h>
#include <string.h>

#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"
#include "server/core/serv_init.h"
#include "server/main/vorn_compose.h"

#ifdef VORN_HAVE_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

namespace {

const char kUsage[] =
    "usage: vorn_server\n"
    "The database server of one node. It takes no arguments: its node, cluster\n"
    "map and object descriptions come from /etc/vorn-node.conf and\n"
    "/etc/vorn-objects.conf, its files live under /ORX, and it serves once the\n"
    "cluster monitor configures it. A local cluster runs one per node in its own\n"
    "namespaces: vorn_cluster up N.\n";

}  // namespace

int main(int argc, char **argv)
{
    // An argument is never a start: --help only prints, anything else is
    // refused before a file, lock or port is touched.
    if (argc > 1) {
        bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        if (!help) {
            fprintf(stderr, "vorn_server: unknown argument %s\n", argv[1]);
        }
        fputs(kUsage, help ? stdout : stderr);
        return help && argc == 2 ? 0 : 2;
    }
    if (composeVornServer() != 0) {
        fprintf(stderr, "vorn_server: a subsystem left slots absent that the composition does not expect.\n");
        return -1;
    }
    if (vornServStartUp() != 0) {
        return -1;
    }
    for (;;) {
#ifdef VORN_HAVE_TCMALLOC
        MallocExtension_ReleaseFreeMemory();
#endif
        VORN_LOG_DBG("VORN server release free memory.");
        vornSleepTicks(VORN_MEM_RELEASE_TICKS);
    }
}
