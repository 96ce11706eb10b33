#include "server/core/serv_ext_ops.h"

#include "outside/nvram/nvram.h"
#include "outside/sysfacts/sysfacts.h"

namespace {
VornServExtOps defaultOps()
{
    VornServExtOps ops {};
    ops.getClusterOnlineUpgradeState = getClusterOnlineUpgradeState;
    ops.isSysUpgradeFinish = isSysUpgradeFinish;
    ops.getClusterOnlineAndOfflineUpgradeState = getClusterOnlineAndOfflineUpgradeState;
    ops.getClusterUpgradeSrcVersion = getClusterUpgradeSrcVersion;
    ops.getClusterEngineId = getClusterEngineId;
    ops.getNvramState = getNvramState;
    return ops;
}
}  // namespace

VornServExtOps g_vornServExtOps = defaultOps();
