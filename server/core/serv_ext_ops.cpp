/*
 * Builds the global table of calls into other subsystems before main runs. Slots backed by the
 * outside libraries and the session module get their functions here; the rest start out null.
 */
#include "server/core/serv_ext_ops.h"

#include "outside/dirtyflags/dirtyflags.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nvram/nvram.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/core/serv_session.h"

namespace {
VornServExtOps defaultOps()
{
    // The empty braces set every slot to null, so a slot not assigned below reads as empty and not
    // as a stray pointer.
    VornServExtOps ops {};
    ops.getClusterOnlineUpgradeState = getClusterOnlineUpgradeState;
    ops.isSysUpgradeFinish = isSysUpgradeFinish;
    ops.getClusterOnlineAndOfflineUpgradeState = getClusterOnlineAndOfflineUpgradeState;
    ops.getClusterUpgradeSrcVersion = getClusterUpgradeSrcVersion;
    ops.getClusterEngineId = getClusterEngineId;
    ops.getNvramState = getNvramState;
    ops.regEventProxyNotify = regEventProxyNotify;
    ops.unRegEventProxyNotify = unRegEventProxyNotify;
    ops.sendVornClusterSysEvent = sendVornClusterSysEvent;
    ops.sendVornErrorCodeEvent = sendVornErrorCodeEvent;
    ops.setVornDirtyFlagSync = setVornDirtyFlagSync;
    ops.renewAllSessionEpoch = renewVornServAllSessionEpoch;
    return ops;
}
}  // namespace

VornServExtOps g_vornServExtOps = defaultOps();
