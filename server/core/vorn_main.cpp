// vorn_server: takes the single-instance lock, runs the init table and then
// waits for the cluster monitor's configure, handing free memory back to the
// system every 180 s.
#include "server/core/core_log.h"
#include "server/core/core_seam.h"
#include "server/core/serv_ext_ops.h"
#include "server/core/serv_init.h"

#ifdef VORN_HAVE_SENTINEL
#include "sentinel/sentinel.h"
#endif

#ifdef VORN_HAVE_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

namespace {
constexpr u32 VORN_SERV_MSG_ROW = 8;

// The monitor client library's calls, when the build links it. The library
// talks through the server's message interface (init-table row "init serv
// msg"); without that row it cannot register, so it is not bound.
void bindMonitorClient()
{
#ifdef VORN_HAVE_SENTINEL
    if (g_vornServInitFiniFlowable[VORN_SERV_MSG_ROW].doFunc == nullptr) {
        VORN_LOG_WARN("server message interface absent, cluster monitor client not bound.");
        return;
    }
    g_vornServExtOps.initClsMonCli = initClsMonCli;
    g_vornServExtOps.initVornMon = initVornMon;
    g_vornServExtOps.regVornMonOperSet = regVornMonOperSet;
    g_vornServExtOps.regGetVornOperDetailFunc = regGetVornOperDetailFunc;
    g_vornServExtOps.unregVornMonOperSet = unregVornMonOperSet;
    g_vornServExtOps.addClsMonOpToQueue = addClsMonOpToQueue;
    g_vornServExtOps.sendVornOperResultToVorn = sendVornOperResultToVorn;
    g_vornServExtOps.sendVornOperToVorn = sendVornOperToVorn;
#endif
}
}  // namespace

int main()
{
    bindMonitorClient();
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
