// The calls the server core makes into the outside libraries (product and
// cluster facts, NVRAM, the event proxy, the dirty-flag store). Production
// code goes straight to the libraries' functions, which are the defaults of
// this record; unit tests put their own doubles in with
// setVornOutsideForTest. This seam is the outside libraries' own, apart from
// the subsystem tables.
#ifndef VORN_SERVER_CORE_CORE_OUTSIDE_H
#define VORN_SERVER_CORE_CORE_OUTSIDE_H

#include "outside/dirtyflags/dirtyflags.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nvram/nvram.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/types.h"

struct VornOutsideCalls {
    // Cluster and product facts.
    s32 (*getClusterOnlineUpgradeState)(bool *upgrading) = ::getClusterOnlineUpgradeState;
    s32 (*isSysUpgradeFinish)(bool *finished) = ::isSysUpgradeFinish;
    s32 (*getClusterOnlineAndOfflineUpgradeState)(bool *upgrading) = ::getClusterOnlineAndOfflineUpgradeState;
    s32 (*getClusterUpgradeSrcVersion)(char *buffer, u32 size) = ::getClusterUpgradeSrcVersion;
    s32 (*getClusterEngineId)(u16 *engineId) = ::getClusterEngineId;
    // NVRAM.
    s32 (*getNvramState)(u32 *state) = ::getNvramState;
    // Event proxy.
    s32 (*regEventProxyNotify)(u32 eventId, EVENT_PROXY_NOTIFY_FUNC handler) = ::regEventProxyNotify;
    s32 (*unRegEventProxyNotify)(u32 eventId, EVENT_PROXY_NOTIFY_FUNC handler) = ::unRegEventProxyNotify;
    s32 (*sendVornClusterSysEvent)(u32 eventId) = ::sendVornClusterSysEvent;
    s32 (*sendVornErrorCodeEvent)(u32 errorCode, const void *data, u32 length) = ::sendVornErrorCodeEvent;
    // Cluster-wide store of the dirty flags.
    s32 (*setVornDirtyFlagSync)(const VORN_DIRTY_FLAG_VALID_S *block) = ::setVornDirtyFlagSync;
};

const VornOutsideCalls &vornOutside();
// Null restores the libraries' functions.
void setVornOutsideForTest(const VornOutsideCalls *calls);

#endif
