// vorn_server: composes the server from its subsystems, takes the
// single-instance lock, runs the init table and then waits for the cluster
// monitor's configure, handing free memory back to the system every 180 s.
#include <stdio.h>

#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"
#include "server/core/serv_init.h"
#include "server/main/vorn_compose.h"

#ifdef VORN_HAVE_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

int main()
{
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
        vornSeamSleepTicks(VORN_MEM_RELEASE_TICKS);
    }
}
